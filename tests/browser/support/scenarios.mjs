// The scenarios every engine runs: the helper and the relay targets around a test file, the check
// of one exchange through a relay, and the page served from another loopback origin (the package,
// the example page through its controls, and the failures a page can meet, each with its code).
// An engine gives a page with goto, evaluate(fn, arg), fill, click and errors (null where the
// engine cannot collect uncaught page errors).
import assert from 'node:assert/strict';
import net from 'node:net';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { fileURLToPath } from 'node:url';

import { connectionRefused, findRefusingHost, startEchoServer, TARGET_PORT } from './echo-server.mjs';
import { CONTROL_PORT, HelperProcess, SHUTDOWN_LINE } from './helper-process.mjs';
import { exchangeThroughRelay, isEnabled, readLog, requestRelayPort, tryConnectRelay, tryOpenRelay } from './in-page.mjs';
import { EXAMPLE_PATH, startPageServer } from './page-server.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
export const BINARY = process.env.ORVANE_HELPER_BINARY || path.resolve(HERE, '../../../build/dev/daemon/orvane_helper');
export const HELPER_ORIGIN = `http://127.0.0.1:${CONTROL_PORT}`;
export const RELAY_LIFETIME_MS = 10_000;
export const BINARY_SIZE = 4 * 1024 * 1024 + 123;
export const TEXTS = ['hello through the relay: ünïcødé ✓ 🛰', 'and the last one, after the binary message'];

export function escapeRegExp(text) {
  return text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}

export async function freeLoopbackPort() {
  const server = net.createServer();
  await new Promise((resolve) => server.listen({ host: '127.0.0.1', port: 0 }, resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

// A loopback TCP server that records every connection and what arrived on it, and answers nothing:
// where a page's request is aimed at it, it shows whether the browser let anything onto the wire.
export async function startRecorder() {
  const connections = [];
  const sockets = [];
  const server = net.createServer((socket) => {
    sockets.push(socket);
    const record = { bytes: 0, head: '' };
    connections.push(record);
    socket.on('data', (chunk) => {
      if (record.bytes < 64) record.head += chunk.subarray(0, 64 - record.bytes).toString('latin1');
      record.bytes += chunk.length;
    });
    socket.on('error', () => {});
  });
  await new Promise((resolve) => server.listen({ host: '127.0.0.1', port: 0 }, resolve));
  return {
    port: server.address().port,
    connections,
    close: () =>
      new Promise((resolve) => {
        server.close(() => resolve());
        for (const socket of sockets) socket.destroy();
      }),
  };
}

// Starts the helper and the targets before the file's tests and stops them after; the last test
// of the file checks the helper stopped cleanly. Returns the live objects as getters.
export function useHelperAndTargets() {
  const state = {};
  before(async () => {
    state.helper = await HelperProcess.start(BINARY);
    state.echo = await startEchoServer();
    state.refusingHost = await findRefusingHost();
  }, { timeout: 200_000 });

  after(async () => {
    await state.echo?.close();
    state.helper?.kill();
  });

  return {
    get helper() {
      return state.helper;
    },
    get echo() {
      return state.echo;
    },
    get refusingHost() {
      return state.refusingHost;
    },
    // Console lines the helper printed since `mark` (from helper.mark()).
    linesSince(mark) {
      return state.helper.stdoutLines.slice(mark);
    },
    // Registered last in a file: SIGTERM, exit status 0, the shutdown line, nothing on stderr.
    testCleanStop() {
      test('the helper stops with status 0 on SIGTERM and reported no errors', { timeout: 30_000 }, async () => {
        const { helper } = state;
        const status = await helper.stop();
        assert.deepEqual(status, { code: 0, signal: null }, helper.describe());
        assert.equal(helper.stdoutLines.at(-1), SHUTDOWN_LINE, helper.describe());
        assert.equal(helper.stderr, '', helper.describe());
      });
    },
  };
}

// Runs exchangeThroughRelay in the page and checks, from all three sides, that the relay carried
// the messages unchanged: the page compares what came back, the echo server saw the same bytes on a
// connection made to the relay port, and the helper printed the relay's lines.
export async function checkExchange(suite, page, pageOrigin) {
  const { helper, echo } = suite;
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
  const lines = suite.linesSince(mark);
  assert.ok(lines.includes(`Client connected on proxy port ${port}`), lines.join('\n'));
  assert.deepEqual(lines.filter((line) => /error|Failed/.test(line)), []);
  return { port, result };
}

// Waits (bounded) for a line of the example page's log that matches `pattern` and has `kind`.
export async function waitForLogLine(page, pattern, { kind, timeoutMs = 20_000 } = {}) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const lines = await page.evaluate(readLog);
    const line = lines.find((candidate) => pattern.test(candidate.text) && (kind === undefined || candidate.kind === kind));
    if (line) return line.text;
    if (Date.now() > deadline) {
      assert.fail(`no log line ${pattern}${kind ? ` (${kind})` : ''} within ${timeoutMs} ms; the log:\n${lines.map((l) => l.text).join('\n')}`);
    }
    await sleep(200);
  }
}

// The page served from another loopback origin (http://127.0.0.1:port): what every engine must
// let through. `open` launches the engine and resolves with { name, version, page, close }.
export function describeLoopbackPage(suite, open) {
  describe('a page served from another loopback origin', () => {
    let site;
    let engine;
    let page;
    let origin;

    before(async () => {
      site = await startPageServer();
      origin = `http://127.0.0.1:${site.port}`;
      engine = await open();
      page = engine.page;
      await page.goto(`${origin}${EXAMPLE_PATH}`);
    }, { timeout: 120_000 });

    after(async () => {
      await engine?.close();
      await site?.close();
    });

    test('exchanges text and a 4 MiB + 123-byte binary message through a relay, byte for byte', { timeout: 120_000 }, async (t) => {
      t.diagnostic(`${engine.name} ${engine.version}`);
      await checkExchange(suite, page, origin);
      // Everything the page loaded came from the packed package or the example folder.
      assert.deepEqual(
        site.requests.filter((request) => request.status !== 200 && request.pathname !== '/favicon.ico'),
        [],
      );
      assert.ok(site.requests.some((request) => request.pathname === '/clients/js/orvane-relay.js' && request.status === 200));
    });

    test('the example page connects, sends, shows the echo and disconnects', { timeout: 90_000 }, async () => {
      const { helper, echo } = suite;
      await page.goto(`${origin}${EXAMPLE_PATH}`);
      const mark = helper.mark();
      await page.fill('#host', echo.host);
      await page.click('#connect');
      const connected = await waitForLogLine(page, /^connected through ws:\/\/127\.0\.0\.1:\d+\/$/);
      const port = Number(connected.match(/:(\d+)\/$/)[1]);
      await page.fill('#message', 'typed into the example page');
      await page.click('#send');
      await waitForLogLine(page, /^< typed into the example page$/, { kind: 'received' });
      assert.equal((await page.evaluate(readLog)).filter((line) => line.kind === 'sent').length, 1);
      await page.click('#disconnect');
      await waitForLogLine(page, /^closed \(code \d+\)$/);
      assert.equal(await page.evaluate(isEnabled, '#connect'), true);
      await helper.waitForLine(`Client disconnected from proxy port ${port}`, { since: mark, timeoutMs: 15_000 });
    });

    test('the example page reports a relay that cannot reach its target', { timeout: 60_000 }, async () => {
      const { helper, refusingHost } = suite;
      await page.goto(`${origin}${EXAMPLE_PATH}`);
      const mark = helper.mark();
      await page.fill('#host', refusingHost);
      await page.click('#connect');
      await waitForLogLine(page, /^failed \(relay-failed\): /, { kind: 'error' });
      assert.equal(await page.evaluate(isEnabled, '#connect'), true);
      assert.equal(await page.evaluate(isEnabled, '#send'), false);
      await helper.waitForLine(new RegExp(`^Failed to reach ${escapeRegExp(refusingHost)}:${TARGET_PORT}: `), { since: mark });
    });

    test('target unreachable: openRelay rejects with relay-failed, the relay wrote nothing', { timeout: 60_000 }, async (t) => {
      const { helper, refusingHost } = suite;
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
      const lines = suite.linesSince(mark);
      const connected = lines.indexOf(`Client connected on proxy port ${port}`);
      assert.ok(connected >= 0 && connected < lines.indexOf(failure), lines.join('\n'));
      t.diagnostic(`${engine.name}: ${result.error.message}`);
    });

    test('a relay port used after its 10 seconds refuses the connection: relay-failed', { timeout: 60_000 }, async () => {
      const { helper, echo } = suite;
      const mark = helper.mark();
      const port = await page.evaluate(requestRelayPort, { host: echo.host });
      assert.ok(port >= 8000 && port <= 8999, `relay port ${port}`);
      await sleep(RELAY_LIFETIME_MS + 2_000);
      const result = await page.evaluate(tryConnectRelay, { port });
      assert.equal(result.opened, undefined, `the WebSocket opened: ${result.opened}`);
      assert.equal(result.error.code, 'relay-failed');
      assert.equal(result.error.port, port);
      assert.equal(await connectionRefused(port), true, `127.0.0.1:${port} did not refuse a connection`);
      assert.ok(!suite.linesSince(mark).includes(`Client connected on proxy port ${port}`), suite.linesSince(mark).join('\n'));
    });

    test('a body the helper refuses (host not a string): bad-request with status 400', { timeout: 30_000 }, async () => {
      const result = await page.evaluate(tryOpenRelay, { host: 8083 });
      assert.equal(result.error?.code, 'bad-request', JSON.stringify(result));
      assert.equal(result.error.status, 400);
    });

    test('no helper listening: helper-unreachable, with the browser\'s own error', { timeout: 30_000 }, async (t) => {
      const port = await freeLoopbackPort();
      const result = await page.evaluate(tryOpenRelay, { host: suite.echo.host, helper: `http://127.0.0.1:${port}` });
      assert.equal(result.error?.code, 'helper-unreachable', JSON.stringify(result));
      assert.equal(result.error.isRelayError, true);
      assert.match(result.error.cause ?? '', /^TypeError: /);
      t.diagnostic(`${engine.name}: ${result.error.cause}`);
    });

    test('no uncaught errors in the page', (t) => {
      if (page.errors === null) {
        t.skip(`${engine.name}'s driver does not report page errors`);
        return;
      }
      assert.deepEqual(page.errors, []);
      for (const message of new Set(page.connectionErrors ?? [])) t.diagnostic(`${engine.name} reported: ${message}`);
    });
  });
}
