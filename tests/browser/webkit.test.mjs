// End-to-end in WebKit: WebKitGTK's MiniBrowser under Xvfb, driven by Selenium through
// WebKitWebDriver. The shared scenarios on a page from another loopback origin, then an https
// page. WebKit has no local network access checks (no address spaces, no prompt), but it blocks
// http:// and ws:// requests from an https page as mixed content, loopback included.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import { fetchStatus, pageState, tryConnectRelay, tryOpenRelay } from './support/in-page.mjs';
import { EXAMPLE_PATH, startPageServer } from './support/page-server.mjs';
import { describeLoopbackPage, HELPER_ORIGIN, startRecorder, useHelperAndTargets } from './support/scenarios.mjs';
import { makeCertificate } from './support/tls.mjs';
import { openWebKit } from './support/webkit.mjs';

const suite = useHelperAndTargets();

describeLoopbackPage(suite, () => openWebKit());

// Where an https page is served from does not change what WebKit does with its requests to
// 127.0.0.1 (it has no address spaces), so the page is served from https://127.0.0.1 with a
// throw-away certificate the session accepts.
describe('a page on an https site', () => {
  let site;
  let engine;
  let page;
  let origin;
  let recorder;

  before(async () => {
    site = await startPageServer({ tls: makeCertificate('127.0.0.1') });
    origin = `https://127.0.0.1:${site.port}`;
    recorder = await startRecorder();
    engine = await openWebKit({ acceptInsecureCerts: true });
    page = engine.page;
    await page.goto(`${origin}${EXAMPLE_PATH}`);
    assert.deepEqual(await page.evaluate(pageState), { href: `${origin}${EXAMPLE_PATH}`, isSecureContext: true });
  }, { timeout: 120_000 });

  after(async () => {
    await engine?.close();
    await recorder?.close();
    await site?.close();
  });

  test('the request to the helper is blocked as mixed content: helper-unreachable, nothing sent', { timeout: 60_000 }, async (t) => {
    const result = await page.evaluate(tryOpenRelay, { host: suite.echo.host });
    assert.equal(result.error?.code, 'helper-unreachable', JSON.stringify(result));
    assert.equal(result.error.cause, 'TypeError: Load failed');

    // Blocked before any connection: a recording server on loopback sees none ...
    const known = recorder.connections.length;
    const blocked = await page.evaluate(tryOpenRelay, { host: suite.echo.host, helper: `http://127.0.0.1:${recorder.port}` });
    assert.equal(blocked.error?.code, 'helper-unreachable', JSON.stringify(blocked));
    await sleep(300);
    assert.deepEqual(recorder.connections.slice(known), []);
    // ... while an https request to the same loopback address loads: the scheme is blocked, not
    // the address.
    assert.deepEqual(await page.evaluate(fetchStatus, `${origin}/clients/js/orvane-relay.js`), { status: 200 });
    t.diagnostic(`blocked: ${result.error.cause}`);
  });

  test('a ws:// WebSocket to a relay port is blocked too: relay-failed, the relay stays unused', { timeout: 60_000 }, async () => {
    const mark = suite.helper.mark();
    // The page cannot ask the helper itself; this test asks for it.
    const answer = await fetch(`${HELPER_ORIGIN}/wsproxy`, { method: 'POST', body: JSON.stringify({ host: suite.echo.host }) });
    assert.equal(answer.status, 200);
    const { port } = await answer.json();
    const known = suite.echo.connections.length;

    const result = await page.evaluate(tryConnectRelay, { port });
    assert.equal(result.error?.code, 'relay-failed', JSON.stringify(result));
    assert.equal(result.error.port, port);
    await sleep(1_000);
    assert.ok(!suite.linesSince(mark).includes(`Client connected on proxy port ${port}`), 'the blocked WebSocket reached the relay');
    assert.equal(suite.echo.connections.length, known);

    const before = recorder.connections.length;
    const blocked = await page.evaluate(tryConnectRelay, { port: recorder.port });
    assert.equal(blocked.error?.code, 'relay-failed', JSON.stringify(blocked));
    await sleep(300);
    assert.deepEqual(recorder.connections.slice(before), []);
  });
});

suite.testCleanStop();
