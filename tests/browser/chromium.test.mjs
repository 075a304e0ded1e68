// End-to-end in headless Chromium (Debian's, driven by Playwright): a page asks the helper for
// relays with fetch (a CORS preflight first, since the body is JSON) and talks through them with
// WebSockets, using the package as installed from its packed tarball. The shared scenarios run on
// a page from another loopback origin; then a "public" https site shows Chromium's local network
// access checks, with and without the permission.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import { chromiumPage, launchChromium, openChromium } from './support/chromium.mjs';
import { permissionState, tryConnectRelay, tryOpenRelay } from './support/in-page.mjs';
import { header, recordNetwork } from './support/network-log.mjs';
import { EXAMPLE_PATH, startPageServer } from './support/page-server.mjs';
import { checkExchange, describeLoopbackPage, HELPER_ORIGIN, useHelperAndTargets } from './support/scenarios.mjs';
import { makeCertificate } from './support/tls.mjs';

const CORS_HEADERS = {
  'access-control-allow-origin': '*',
  'access-control-allow-headers': 'Content-Type',
  'access-control-allow-methods': 'GET, POST, OPTIONS',
  'access-control-allow-private-network': 'true',
};

const suite = useHelperAndTargets();

describeLoopbackPage(suite, () => openChromium());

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
    await page.goto(`${origin}${EXAMPLE_PATH}`);
    return { context, page, network };
  }

  test('without the local network permission, Chromium blocks the preflight before it is sent', { timeout: 60_000 }, async (t) => {
    const { context, page, network } = await openPage();
    try {
      const document = network.document(`${origin}${EXAMPLE_PATH}`);
      assert.equal(document?.resourceIPAddressSpace, 'Public', 'the address space override did not apply');
      assert.equal(await page.evaluate(() => isSecureContext), true);

      const result = await page.evaluate(tryOpenRelay, { host: suite.echo.host });
      assert.equal(result.error?.code, 'helper-unreachable', JSON.stringify(result));
      assert.equal(result.error.cause, 'TypeError: Failed to fetch');
      for (const name of ['local-network-access', 'loopback-network']) {
        t.diagnostic(`Permissions API, ${name}: ${await page.evaluate(permissionState, name)}`);
      }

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
      await checkExchange(suite, chromiumPage(page), origin);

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
      const mark = suite.helper.mark();
      // The page cannot ask the helper itself (its fetch is blocked); this test asks for it.
      const answer = await fetch(`${HELPER_ORIGIN}/wsproxy`, { method: 'POST', body: JSON.stringify({ host: suite.echo.host }) });
      assert.equal(answer.status, 200);
      const { port } = await answer.json();
      const known = suite.echo.connections.length;

      const result = await page.evaluate(tryConnectRelay, { port });
      assert.equal(result.error?.code, 'relay-failed', JSON.stringify(result));
      const socket = network.requestsTo(`ws://127.0.0.1:${port}`)[0];
      assert.match(socket?.failure?.errorText ?? '', /ERR_BLOCKED_BY_LOCAL_NETWORK_ACCESS_CHECKS/, JSON.stringify(socket));
      assert.equal(suite.echo.connections.length, known, 'a WebSocket handshake reached the echo server');

      // Chromium checks the address space once the TCP connection is up, so the relay may have
      // taken that connection as its one client; record what happened.
      await sleep(1_000);
      const consumed = suite.linesSince(mark).includes(`Client connected on proxy port ${port}`);
      t.diagnostic(`blocked WebSocket: ${socket.failure.errorText}; relay ${consumed ? 'was used up by the blocked connection' : 'stayed unused'}`);
    } finally {
      await context.close();
    }
  });
});

suite.testCleanStop();
