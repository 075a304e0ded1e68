// End-to-end: a web page in headless Chromium asks the helper for a relay with fetch (which sends
// a CORS preflight first, since the body is JSON), opens a WebSocket through the relay to an echo
// server on port 8083 of a loopback address, and gets every byte back. Pages are served by this
// test from a loopback origin and from a "public" https site; both use examples/web as is.
//
// The helper binary comes from ORVANE_HELPER_BINARY (default: the dev build). It is started once
// for the whole file on the fixed control port and stopped with SIGTERM at the end.
import assert from 'node:assert/strict';
import net from 'node:net';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { fileURLToPath } from 'node:url';

import { launchChromium } from './support/browser.mjs';
import { connectionRefused, findRefusingHost, startEchoServer, TARGET_PORT } from './support/echo-server.mjs';
import { CONTROL_PORT, HelperProcess, SHUTDOWN_LINE } from './support/helper-process.mjs';
import { exchangeThroughRelay, requestRelayPort, tryConnectRelay, tryOpenRelay } from './support/in-page.mjs';
import { header, recordNetwork } from './support/network-log.mjs';
import { startPageServer } from './support/page-server.mjs';
import { makeCertificate } from './support/tls.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const BINARY = process.env.ORVANE_HELPER_BINARY || path.resolve(HERE, '../../build/dev/daemon/orvane_helper');
const HELPER_ORIGIN = `http://127.0.0.1:${CONTROL_PORT}`;
const RELAY_LIFETIME_MS = 10_000;
const BINARY_SIZE = 4 * 1024 * 1024 + 123;
const TEXTS = ['hello through the relay: ünïcødé ✓ 🛰', 'and the last one, after the binary message'];
const CORS_HEADERS = {
  'access-control-allow-origin': '*',
  'access-control-allow-headers': 'Content-Type',
  'access-control-allow-methods': 'GET, POST, OPTIONS',
  'access-control-allow-private-network': 'true',
};

let helper;
let echo;
let refusingHost;

before(async () => {
  helper = await HelperProcess.start(BINARY);
  echo = await startEchoServer();
  refusingHost = await findRefusingHost();
}, { timeout: 200_000 });

after(async () => {
  await echo?.close();
  helper?.kill();
});

// Lines the helper printed since `mark` (from helper.mark()).
function linesSince(mark) {
  return helper.stdoutLines.slice(mark);
}

// Runs exchangeThroughRelay in the page and checks, from all three sides, that the relay carried
// the messages unchanged: the page compares what came back, the echo server saw the same bytes on a
// connection made to the relay port, and the helper printed the relay's lines.
async function checkExchange(page, pageOrigin) {
  const mark = helper.mark();
  const known = echo.connections.length;
  const result = await page.evaluate(exchangeThroughRelay, {
    host: echo.host,
    texts: TEXTS,
    binarySize: BINARY_SIZE,
    timeoutMs: 60_000,
  });
  assert.equal(result.error, undefined, `openRelay failed: ${JSON.stringify(result.error)}`);
  const port = Number(new URL(result.url).port);
  assert.ok(port >= 8000 && port <= 8999, `relay port ${port} outside 8000..8999`);
  assert.equal(result.url, `ws://127.0.0.1:${port}/`);

  assert.deepEqual(result.echoTypes, ['string', 'binary', 'string']);
  assert.deepEqual(result.texts, TEXTS);
  assert.equal(result.binaryLength, BINARY_SIZE);
  assert.equal(result.firstDifference, -1, 'the binary echo differs from what was sent');
  assert.equal(result.echoedSha256, result.sentSha256);
  assert.ok(result.close, 'the WebSocket did not close within 10 s of close()');

  // The echo server listens on another address than the relay port: reaching it proves the relay.
  const connections = echo.connections.slice(known);
  assert.equal(connections.length, 1, 'expected exactly one WebSocket connection at the echo server');
  const [connection] = connections;
  assert.equal(connection.hostHeader, `127.0.0.1:${port}`);
  assert.equal(connection.origin, pageOrigin);
  assert.deepEqual(
    connection.messages.map(({ binary, length }) => ({ binary, length })),
    [
      { binary: false, length: Buffer.byteLength(TEXTS[0]) },
      { binary: true, length: BINARY_SIZE },
      { binary: false, length: Buffer.byteLength(TEXTS[1]) },
    ],
  );
  assert.equal(connection.messages[1].sha256, result.sentSha256);

  await helper.waitForLine(`Client disconnected from proxy port ${port}`, { since: mark, timeoutMs: 15_000 });
  const lines = linesSince(mark);
  assert.ok(lines.includes(`Client connected on proxy port ${port}`), lines.join('\n'));
  assert.deepEqual(lines.filter((line) => /error|Failed/.test(line)), []);
  return { port, result };
}

function escapeRegExp(text) {
  return text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}

async function freeLoopbackPort() {
  const server = net.createServer();
  await new Promise((resolve) => server.listen({ host: '127.0.0.1', port: 0 }, resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

describe('a page served from another loopback origin', () => {
  let site;
  let browser;
  let page;
  let origin;
  const pageErrors = [];

  before(async () => {
    site = await startPageServer();
    origin = `http://127.0.0.1:${site.port}`;
    browser = await launchChromium();
    const context = await browser.newContext();
    page = await context.newPage();
    page.on('pageerror', (error) => pageErrors.push(error.message));
    await page.goto(`${origin}/`);
  }, { timeout: 90_000 });

  after(async () => {
    await browser?.close();
    await site?.close();
  });

  test('exchanges text and a 4 MiB binary message through a relay, byte for byte', { timeout: 120_000 }, async () => {
    await checkExchange(page, origin);
  });

  test('the example page connects, sends, shows the echo and disconnects', { timeout: 60_000 }, async () => {
    await page.goto(`${origin}/`);
    const mark = helper.mark();
    await page.fill('#host', echo.host);
    await page.click('#connect');
    const connected = page.locator('#log div', { hasText: /^connected through ws:\/\/127\.0\.0\.1:\d+\/$/ });
    await connected.waitFor({ timeout: 20_000 });
    const port = Number((await connected.textContent()).match(/:(\d+)\/$/)[1]);
    await page.fill('#message', 'typed into the example page');
    await page.click('#send');
    await page.locator('#log div.received', { hasText: /^< typed into the example page$/ }).waitFor({ timeout: 20_000 });
    assert.equal(await page.locator('#log div.sent').count(), 1);
    await page.click('#disconnect');
    await page.locator('#log div', { hasText: /^closed \(code \d+\)$/ }).waitFor({ timeout: 20_000 });
    assert.equal(await page.isEnabled('#connect'), true);
    await helper.waitForLine(`Client disconnected from proxy port ${port}`, { since: mark, timeoutMs: 15_000 });
  });

  test('the example page reports a relay that cannot reach its target', { timeout: 60_000 }, async () => {
    await page.goto(`${origin}/`);
    const mark = helper.mark();
    await page.fill('#host', refusingHost);
    await page.click('#connect');
    await page.locator('#log div.error', { hasText: /^failed \(relay-failed\): / }).waitFor({ timeout: 20_000 });
    assert.equal(await page.isEnabled('#connect'), true);
    assert.equal(await page.isDisabled('#send'), true);
    await helper.waitForLine(new RegExp(`^Failed to reach ${escapeRegExp(refusingHost)}:${TARGET_PORT}: `), { since: mark });
  });

  test('target unreachable: openRelay rejects with relay-failed, the relay wrote nothing', { timeout: 60_000 }, async () => {
    const mark = helper.mark();
    const result = await page.evaluate(tryOpenRelay, { host: refusingHost });
    assert.equal(result.opened, undefined, `the WebSocket opened: ${result.opened}`);
    assert.equal(result.error.code, 'relay-failed');
    assert.equal(result.error.name, 'RelayError');
    assert.equal(result.error.isRelayError, true);
    const { port } = result.error;
    assert.ok(port >= 8000 && port <= 8999, `relay port ${port}`);
    const failure = await helper.waitForLine(new RegExp(`^Failed to reach ${escapeRegExp(refusingHost)}:${TARGET_PORT}: `), {
      since: mark,
      timeoutMs: 10_000,
    });
    assert.match(failure, /\(os error 111\)$/, 'expected connection refused');
    const lines = linesSince(mark);
    const connected = lines.indexOf(`Client connected on proxy port ${port}`);
    assert.ok(connected >= 0 && connected < lines.indexOf(failure), lines.join('\n'));
  });

  test('a relay port used after its 10 seconds refuses the connection: relay-failed', { timeout: 60_000 }, async () => {
    const mark = helper.mark();
    const port = await page.evaluate(requestRelayPort, { host: echo.host });
    assert.ok(port >= 8000 && port <= 8999, `relay port ${port}`);
    await sleep(RELAY_LIFETIME_MS + 2_000);
    const result = await page.evaluate(tryConnectRelay, { port });
    assert.equal(result.opened, undefined, `the WebSocket opened: ${result.opened}`);
    assert.equal(result.error.code, 'relay-failed');
    assert.equal(result.error.port, port);
    assert.equal(await connectionRefused(port), true, `127.0.0.1:${port} did not refuse a connection`);
    assert.ok(!linesSince(mark).includes(`Client connected on proxy port ${port}`), linesSince(mark).join('\n'));
  });

  test('a body the helper refuses (host not a string): bad-request with status 400', { timeout: 30_000 }, async () => {
    const result = await page.evaluate(tryOpenRelay, { host: 8083 });
    assert.equal(result.error?.code, 'bad-request', JSON.stringify(result));
    assert.equal(result.error.status, 400);
  });

  test('no helper listening: helper-unreachable', { timeout: 30_000 }, async () => {
    const port = await freeLoopbackPort();
    const result = await page.evaluate(tryOpenRelay, { host: echo.host, helper: `http://127.0.0.1:${port}` });
    assert.equal(result.error?.code, 'helper-unreachable', JSON.stringify(result));
    assert.equal(result.error.isRelayError, true);
  });

  test('no uncaught errors in the page', () => {
    assert.deepEqual(pageErrors, []);
  });
});

describe('a page on a public https site', () => {
  const SITE_NAME = 'orvane-page.test';
  let site;
  let browser;
  let origin;

  // Chromium is told that the page's server (127.0.0.1 and its port) is on the public internet, so
  // its local network access checks apply to the page's requests to 127.0.0.1.
  before(async () => {
    site = await startPageServer({ tls: makeCertificate(SITE_NAME) });
    origin = `https://${SITE_NAME}:${site.port}`;
    browser = await launchChromium([
      `--host-resolver-rules=MAP ${SITE_NAME} 127.0.0.1`,
      `--ip-address-space-overrides=127.0.0.1:${site.port}=public`,
      '--ignore-certificate-errors',
    ]);
  }, { timeout: 90_000 });

  after(async () => {
    await browser?.close();
    await site?.close();
  });

  async function openPage(permissions) {
    const context = await browser.newContext({ ignoreHTTPSErrors: true });
    if (permissions) await context.grantPermissions(permissions, { origin });
    const page = await context.newPage();
    const network = await recordNetwork(context, page);
    await page.goto(`${origin}/`);
    return { context, page, network };
  }

  test('without the local network permission, Chromium blocks the preflight before it is sent', { timeout: 60_000 }, async (t) => {
    const { context, page, network } = await openPage();
    try {
      const document = network.document(`${origin}/`);
      assert.equal(document?.resourceIPAddressSpace, 'Public', 'the address space override did not apply');
      assert.equal(await page.evaluate(() => isSecureContext), true);

      const result = await page.evaluate(tryOpenRelay, { host: echo.host });
      assert.equal(result.error?.code, 'helper-unreachable', JSON.stringify(result));

      const requests = network.requestsTo(`${HELPER_ORIGIN}/`);
      const preflight = requests.find((request) => request.preflight);
      assert.ok(preflight, JSON.stringify(requests));
      assert.equal(preflight.method, 'OPTIONS');
      assert.equal(preflight.failure?.corsError, 'LocalNetworkAccessPermissionDenied', JSON.stringify(preflight));
      assert.equal(preflight.sentOnTheWire, false, 'the blocked preflight reached the network');
      t.diagnostic(`blocked preflight: ${JSON.stringify(preflight.failure)}`);
    } finally {
      await context.close();
    }
  });

  test('with local-network-access granted, the preflight passes and every byte comes back', { timeout: 120_000 }, async (t) => {
    const { context, page, network } = await openPage(['local-network-access']);
    try {
      await checkExchange(page, origin);

      const requests = network.requestsTo(`${HELPER_ORIGIN}/wsproxy`);
      const preflight = requests.find((request) => request.preflight);
      const post = requests.find((request) => request.method === 'POST');
      assert.ok(preflight && post, JSON.stringify(requests));

      // What Chromium sent: an OPTIONS preflight for a cross-origin POST with a JSON content type.
      assert.equal(preflight.method, 'OPTIONS');
      assert.equal(header(preflight.requestHeaders, 'Origin'), origin);
      assert.equal(header(preflight.requestHeaders, 'Access-Control-Request-Method'), 'POST');
      assert.equal(header(preflight.requestHeaders, 'Access-Control-Request-Headers'), 'content-type');
      assert.equal(preflight.clientSecurityState?.initiatorIPAddressSpace, 'Public');
      assert.equal(preflight.clientSecurityState?.initiatorIsSecureContext, true);
      assert.equal(preflight.resourceIPAddressSpace, 'Loopback');

      // What the helper answered, and that it let the POST through.
      assert.equal(preflight.status, 200);
      for (const [name, value] of Object.entries(CORS_HEADERS)) {
        assert.equal(header(preflight.responseHeaders, name), value, `preflight answer's ${name}`);
      }
      assert.equal(post.status, 200);
      assert.equal(post.failure, undefined);
      assert.equal(header(post.requestHeaders, 'Content-Type'), 'application/json');
      assert.equal(header(post.responseHeaders, 'access-control-allow-origin'), '*');

      t.diagnostic(`preflight request headers: ${JSON.stringify(preflight.requestHeaders)}`);
      t.diagnostic(`client security state: ${JSON.stringify(preflight.clientSecurityState)}`);
      t.diagnostic(`preflight answer: ${preflight.status} ${JSON.stringify(preflight.responseHeaders)}`);
      t.diagnostic(
        `browser asked for private network access: ${header(preflight.requestHeaders, 'Access-Control-Request-Private-Network') ?? 'no'}`,
      );
    } finally {
      await context.close();
    }
  });

  test('without the permission, a WebSocket to a relay port is blocked too: relay-failed', { timeout: 60_000 }, async (t) => {
    const { context, page, network } = await openPage();
    try {
      const mark = helper.mark();
      // The page cannot ask the helper itself (its fetch is blocked); this test asks for it.
      const answer = await fetch(`${HELPER_ORIGIN}/wsproxy`, { method: 'POST', body: JSON.stringify({ host: echo.host }) });
      assert.equal(answer.status, 200);
      const { port } = await answer.json();
      const known = echo.connections.length;

      const result = await page.evaluate(tryConnectRelay, { port });
      assert.equal(result.error?.code, 'relay-failed', JSON.stringify(result));
      const socket = network.requestsTo(`ws://127.0.0.1:${port}`)[0];
      assert.match(socket?.failure?.errorText ?? '', /ERR_BLOCKED_BY_LOCAL_NETWORK_ACCESS_CHECKS/, JSON.stringify(socket));
      assert.equal(echo.connections.length, known, 'a WebSocket handshake reached the echo server');

      // Chromium checks the address space once the TCP connection is up, so the relay may have
      // taken that connection as its one client; record what happened.
      await sleep(1_000);
      const consumed = linesSince(mark).includes(`Client connected on proxy port ${port}`);
      t.diagnostic(`blocked WebSocket: ${socket.failure.errorText}; relay ${consumed ? 'was used up by the blocked connection' : 'stayed unused'}`);
    } finally {
      await context.close();
    }
  });
});

test('the helper stops with status 0 on SIGTERM and reported no errors', { timeout: 30_000 }, async () => {
  const status = await helper.stop();
  assert.deepEqual(status, { code: 0, signal: null }, helper.describe());
  const lines = helper.stdoutLines;
  assert.equal(lines.at(-1), SHUTDOWN_LINE, helper.describe());
  assert.equal(helper.stderr, '', helper.describe());
});
