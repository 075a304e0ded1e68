// End-to-end in headless Firefox ESR (Debian's, driven by Puppeteer over WebDriver BiDi): the
// shared scenarios on a page from another loopback origin, then a "public" https site. Firefox
// has local network access checks: a public page's requests to 127.0.0.1 wait for the user's
// answer to a prompt (the loopback-network permission). WebSockets are not checked in this
// version, only fetch.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import { firefoxPage, launchFirefox, openFirefox } from './support/firefox.mjs';
import { fetchStatus, pageState, permissionState, tryConnectRelay, tryOpenRelay } from './support/in-page.mjs';
import { EXAMPLE_PATH, startPageServer } from './support/page-server.mjs';
import { checkExchange, describeLoopbackPage, HELPER_ORIGIN, startRecorder, useHelperAndTargets } from './support/scenarios.mjs';
import { makeCertificate } from './support/tls.mjs';

const PERMISSION = 'loopback-network';
// How long a test lets a held request wait before openRelay gives up.
const HELD_MS = 3_000;

const suite = useHelperAndTargets();

// Connections the recorder saw: Firefox may open one, but sends no byte of a blocked request.
function assertNothingSent(connections) {
  assert.deepEqual(connections.filter((connection) => connection.bytes > 0), [], 'a blocked request reached the wire');
}

describeLoopbackPage(suite, () => openFirefox());

describe('a page on a public https site', () => {
  const SITE_NAME = 'orvane-page.test';
  let site;
  let browser;
  let origin;
  let recorder;

  // The site's name resolves to 127.0.0.1, and Firefox is told that this server (127.0.0.1 and
  // its port) is on the public internet, so its local network access checks apply to the page's
  // requests to 127.0.0.1. The certificate is a throw-away one the session accepts.
  before(async () => {
    site = await startPageServer({ tls: makeCertificate(SITE_NAME) });
    origin = `https://${SITE_NAME}:${site.port}`;
    recorder = await startRecorder();
    browser = await launchFirefox({
      acceptInsecureCerts: true,
      prefs: {
        'network.dns.localDomains': SITE_NAME,
        'network.lna.address_space.public.override': `127.0.0.1:${site.port}`,
      },
    });
  }, { timeout: 120_000 });

  after(async () => {
    await browser?.close();
    await recorder?.close();
    await site?.close();
  });

  // A page in a context of its own; `state` sets the loopback-network permission for the origin
  // ('granted' or 'denied'), as the user's answer to the prompt would.
  async function openPage(state) {
    const context = await browser.createBrowserContext();
    if (state) await context.setPermission(origin, { permission: { name: PERMISSION }, state });
    const page = firefoxPage(await context.newPage());
    await page.goto(`${origin}${EXAMPLE_PATH}`);
    assert.deepEqual(await page.evaluate(pageState), { href: `${origin}${EXAMPLE_PATH}`, isSecureContext: true });
    return { context, page };
  }

  test('unanswered, Firefox holds the request for its prompt: openRelay times out, nothing was sent', { timeout: 60_000 }, async (t) => {
    const { context, page } = await openPage();
    try {
      assert.equal(await page.evaluate(permissionState, PERMISSION), 'prompt');
      const started = Date.now();
      const result = await page.evaluate(tryOpenRelay, { host: suite.echo.host, timeoutMs: HELD_MS });
      assert.equal(result.error?.code, 'timeout', JSON.stringify(result));
      assert.ok(Date.now() - started >= HELD_MS - 100);

      // The same request to a recording server on loopback: Firefox connects (it learns the
      // address space from the connection) but holds the request, so not one byte of it arrives.
      const known = recorder.connections.length;
      const held = await page.evaluate(tryOpenRelay, { host: suite.echo.host, helper: `http://127.0.0.1:${recorder.port}`, timeoutMs: HELD_MS });
      assert.equal(held.error?.code, 'timeout', JSON.stringify(held));
      assertNothingSent(recorder.connections.slice(known));
      t.diagnostic(`held for the ${PERMISSION} prompt: ${result.error.message}`);
    } finally {
      await context.close();
    }
  });

  test('with the permission denied: helper-unreachable with Firefox\'s NetworkError, nothing was sent', { timeout: 60_000 }, async (t) => {
    const { context, page } = await openPage('denied');
    try {
      assert.equal(await page.evaluate(permissionState, PERMISSION), 'denied');
      const result = await page.evaluate(tryOpenRelay, { host: suite.echo.host });
      assert.equal(result.error?.code, 'helper-unreachable', JSON.stringify(result));
      assert.equal(result.error.cause, 'TypeError: NetworkError when attempting to fetch resource.');

      const known = recorder.connections.length;
      assert.match((await page.evaluate(fetchStatus, `http://127.0.0.1:${recorder.port}/`)).error ?? '', /NetworkError/);
      await sleep(200);
      assertNothingSent(recorder.connections.slice(known));
      t.diagnostic(`denied: ${result.error.cause}`);
    } finally {
      await context.close();
    }
  });

  test('with the permission granted, every byte comes back', { timeout: 120_000 }, async () => {
    const { context, page } = await openPage('granted');
    try {
      assert.equal(await page.evaluate(permissionState, PERMISSION), 'granted');
      await checkExchange(suite, page, origin);
    } finally {
      await context.close();
    }
  });

  test('the WebSocket to a relay port is not checked: it opens without the permission', { timeout: 60_000 }, async (t) => {
    const { context, page } = await openPage();
    try {
      const mark = suite.helper.mark();
      // The page cannot ask the helper itself without the permission; this test asks for it.
      const answer = await fetch(`${HELPER_ORIGIN}/wsproxy`, { method: 'POST', body: JSON.stringify({ host: suite.echo.host }) });
      assert.equal(answer.status, 200);
      const { port } = await answer.json();
      const result = await page.evaluate(tryConnectRelay, { port });
      assert.equal(result.opened, `ws://127.0.0.1:${port}/`, JSON.stringify(result));
      await suite.helper.waitForLine(`Client connected on proxy port ${port}`, { since: mark });
      t.diagnostic(`the WebSocket from ${origin} opened without the ${PERMISSION} permission`);
    } finally {
      await context.close();
    }
  });
});

suite.testCleanStop();
