// The package against the real helper (ORVANE_HELPER_BINARY, default the dev build) on its fixed
// port, and real targets on port 8083 of loopback addresses: a WebSocket echo server (the ws
// package), a server that accepts and never answers, and an address that refuses. Node.js 20 has
// no global WebSocket, so the tests pass ws's class as the WebSocket option.
import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
import { readFile } from 'node:fs/promises';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { fileURLToPath } from 'node:url';

import WebSocket, { WebSocketServer } from 'ws';

import { HelperProcess, isListening } from '../../../tests/browser/support/helper-process.mjs';
import { connectRelay, DEFAULT_HELPER, openRelay, RelayError, requestRelay } from '../orvane-relay.js';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const ROOT = path.resolve(HERE, '../../..');
const BINARY = process.env.ORVANE_HELPER_BINARY || path.join(ROOT, 'build/dev/daemon/orvane_helper');
const TARGET_PORT = 8083;
const RELAY_PORTS = { first: 8000, last: 8999 };
const RELAY_LIFETIME_MS = 10_000;

// Listens on port 8083 of the first of `hosts` where that port is free (another run may hold one).
async function listenOnTargetPort(hosts, makeServer) {
  const failures = [];
  for (const host of hosts) {
    const server = makeServer();
    try {
      await new Promise((resolve, reject) => {
        server.once('listening', resolve);
        server.once('error', reject);
        server.listen(TARGET_PORT, host);
      });
      return { host, server };
    } catch (error) {
      failures.push(`${host}: ${error.message}`);
    }
  }
  throw new Error(`no free port ${TARGET_PORT} on ${hosts.join(', ')}: ${failures.join('; ')}`);
}

// A WebSocket echo server: every message goes back as it came, text as text, binary as binary.
function startEcho(hosts) {
  const wss = new WebSocketServer({ noServer: true, maxPayload: 16 * 1024 * 1024 });
  return listenOnTargetPort(hosts, () =>
    http.createServer().on('upgrade', (request, socket, head) => {
      wss.handleUpgrade(request, socket, head, (client) => {
        client.on('message', (data, isBinary) => client.send(data, { binary: isBinary }));
      });
    }));
}

function closeServer(server) {
  return new Promise((resolve) => {
    server.closeAllConnections?.();
    server.close(() => resolve());
  });
}

// A local port where nothing listens.
async function closedPort() {
  const server = net.createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  await closeServer(server);
  return port;
}

// Rejects unless `promise` rejects with a RelayError of `code`; returns that error.
async function rejectsWith(promise, code) {
  const error = await promise.then(
    (value) => assert.fail(`resolved with ${value?.url ?? value} instead of failing with ${code}`),
    (reason) => reason,
  );
  assert.ok(error instanceof RelayError, `not a RelayError: ${error?.stack ?? error}`);
  assert.ok(error instanceof Error);
  assert.equal(error.name, 'RelayError');
  assert.equal(error.code, code, `${error.code}: ${error.message}`);
  return error;
}

let helper;
let echo;
let silent;
const silentSockets = [];
let refusingHost;

before(async () => {
  helper = await HelperProcess.start(BINARY);
  echo = await startEcho(['127.0.0.4', '127.0.0.14', '127.0.0.24']);
  // Accepts and keeps the connection, never answering: a WebSocket handshake through it hangs.
  silent = await listenOnTargetPort(['127.0.0.5', '127.0.0.15', '127.0.0.25'], () =>
    net.createServer((socket) => {
      const record = { socket, received: '', ended: false };
      silentSockets.push(record);
      socket.setEncoding('latin1');
      socket.on('data', (chunk) => (record.received += chunk));
      socket.on('end', () => (record.ended = true));
      socket.on('error', () => {});
    }));
  for (const host of ['127.0.0.3', '127.0.0.13', '127.0.0.23']) {
    if (!(await isListening(host, TARGET_PORT))) {
      refusingHost = host;
      break;
    }
  }
  assert.ok(refusingHost, 'every candidate address accepts on port 8083');
}, { timeout: 200_000 });

after(async () => {
  for (const { socket } of silentSockets) socket.destroy();
  if (silent) await closeServer(silent.server);
  if (echo) await closeServer(echo.server);
  if (helper) {
    const status = await helper.stop();
    assert.deepEqual(status, { code: 0, signal: null }, helper.describe());
    assert.equal(helper.stderr, '', helper.describe());
  }
});

test('the package version is the helper version: package.json, CMake project() and GET /version', async () => {
  const pkg = JSON.parse(await readFile(path.join(HERE, '../package.json'), 'utf8'));
  const cmake = await readFile(path.join(ROOT, 'CMakeLists.txt'), 'utf8');
  const projectVersion = cmake.match(/^project\(\s*orvane_helper\s+VERSION\s+([0-9.]+)/m)?.[1];
  assert.ok(projectVersion, 'no project(orvane_helper VERSION ...) in CMakeLists.txt');
  const answer = await fetch(`${DEFAULT_HELPER}/version`);
  assert.equal(answer.status, 200);
  assert.deepEqual(await answer.json(), { version: projectVersion });
  assert.equal(pkg.version, projectVersion);
});

test('openRelay with the ws class: text, a 4 MiB + 123-byte binary message and text come back exactly', { timeout: 60_000 }, async () => {
  const mark = helper.mark();
  const socket = await openRelay(echo.host, { WebSocket });
  assert.ok(socket instanceof WebSocket);
  const port = Number(new URL(socket.url).port);
  assert.ok(port >= RELAY_PORTS.first && port <= RELAY_PORTS.last, socket.url);

  const inbox = [];
  socket.on('message', (data, isBinary) => inbox.push({ data, isBinary }));
  const binary = randomBytes(4 * 1024 * 1024 + 123);
  const texts = ['ünïcødé through the relay ✓', 'the last one'];
  socket.send(texts[0]);
  socket.send(binary);
  socket.send(texts[1]);
  const deadline = Date.now() + 30_000;
  while (inbox.length < 3 && Date.now() < deadline && socket.readyState === WebSocket.OPEN) await sleep(20);
  assert.equal(inbox.length, 3, 'not every message came back within 30 s');
  assert.deepEqual(inbox.map((m) => m.isBinary), [false, true, false]);
  assert.equal(inbox[0].data.toString('utf8'), texts[0]);
  assert.equal(inbox[2].data.toString('utf8'), texts[1]);
  assert.equal(inbox[1].data.length, binary.length);
  const sha = (bytes) => createHash('sha256').update(bytes).digest('hex');
  assert.equal(sha(inbox[1].data), sha(binary));

  const closed = new Promise((resolve) => socket.once('close', resolve));
  socket.close(1000, 'done');
  await closed;
  await helper.waitForLine(`Client disconnected from proxy port ${port}`, { since: mark, timeoutMs: 15_000 });
});

test('without a WebSocket class (Node.js 20 has no global one) openRelay rejects before asking for a relay', async (t) => {
  if (globalThis.WebSocket !== undefined) {
    t.skip(`Node.js ${process.version} has a global WebSocket`);
    return;
  }
  const mark = helper.mark();
  await assert.rejects(openRelay(echo.host), { name: 'TypeError', message: /WebSocket option/ });
  await assert.rejects(connectRelay(8000), { name: 'TypeError', message: /WebSocket option/ });
  await sleep(200);
  assert.deepEqual(helper.stdoutLines.slice(mark), []);
});

describe('each failure rejects with its code', () => {
  test('400: a host that is not a string is bad-request, with the status', async () => {
    const error = await rejectsWith(requestRelay(8083), 'bad-request');
    assert.equal(error.status, 400);
  });

  test('503: with every relay port taken the helper has none free: no-free-port', { timeout: 60_000 }, async () => {
    // This test holds 127.0.0.1:8000-8999 itself (a port something else holds is taken anyway).
    const held = [];
    try {
      for (let port = RELAY_PORTS.first; port <= RELAY_PORTS.last; ++port) {
        const server = net.createServer();
        const ok = await new Promise((resolve) => {
          server.once('error', () => resolve(false));
          server.listen({ host: '127.0.0.1', port, exclusive: true }, () => resolve(true));
        });
        if (ok) held.push(server);
      }
      const error = await rejectsWith(requestRelay(echo.host), 'no-free-port');
      assert.equal(error.status, 503);
    } finally {
      await Promise.all(held.map(closeServer));
    }
    // Once the ports are free again, relays are given out again.
    const port = await requestRelay(echo.host);
    assert.ok(port >= RELAY_PORTS.first && port <= RELAY_PORTS.last);
    (await connectRelay(port, { WebSocket })).close();
  });

  test('no helper listening: helper-unreachable, with the fetch error as cause', async () => {
    const error = await rejectsWith(requestRelay(echo.host, { helper: `http://127.0.0.1:${await closedPort()}` }), 'helper-unreachable');
    assert.ok(error.cause instanceof Error, String(error.cause));
  });

  test('any other answer: unexpected-answer with its status (404 for another path)', async () => {
    const error = await rejectsWith(requestRelay(echo.host, { helper: `${DEFAULT_HELPER}/elsewhere` }), 'unexpected-answer');
    assert.equal(error.status, 404);
  });

  test('a helper that never answers: timeout after timeoutMs', { timeout: 20_000 }, async () => {
    const held = [];
    const mute = net.createServer((socket) => held.push(socket));
    await new Promise((resolve) => mute.listen(0, '127.0.0.1', resolve));
    try {
      const started = Date.now();
      await rejectsWith(requestRelay(echo.host, { helper: `http://127.0.0.1:${mute.address().port}`, timeoutMs: 1000 }), 'timeout');
      assert.ok(Date.now() - started < 5000, 'the timeout did not bound the request');
    } finally {
      for (const socket of held) socket.destroy();
      await closeServer(mute);
    }
  });

  test('a target that never answers the WebSocket handshake: timeout, with the relay port', { timeout: 20_000 }, async () => {
    const mark = helper.mark();
    const known = silentSockets.length;
    const error = await rejectsWith(openRelay(silent.host, { WebSocket, timeoutMs: 1500 }), 'timeout');
    assert.ok(error.port >= RELAY_PORTS.first && error.port <= RELAY_PORTS.last);
    // The handshake went through the relay; giving up closed the socket, and the relay passed the
    // end on to the target.
    const deadline = Date.now() + 10_000;
    while (!silentSockets[known]?.ended && Date.now() < deadline) await sleep(50);
    const target = silentSockets[known];
    assert.ok(target, 'the relay never connected to the target');
    assert.match(target.received, /^GET \/ HTTP\/1\.1\r\n[^]*\r\nupgrade: websocket\r\n/i);
    assert.equal(target.ended, true, 'the target never saw the end of the abandoned handshake');
    target.socket.destroy();
    await helper.waitForLine(`Client disconnected from proxy port ${error.port}`, { since: mark, timeoutMs: 10_000 });
  });

  test('a target that refuses: relay-failed, with the relay port', { timeout: 20_000 }, async () => {
    const mark = helper.mark();
    const error = await rejectsWith(openRelay(refusingHost, { WebSocket }), 'relay-failed');
    assert.ok(error.port >= RELAY_PORTS.first && error.port <= RELAY_PORTS.last);
    await helper.waitForLine(new RegExp(`^Failed to reach ${refusingHost.replaceAll('.', '\\.')}:${TARGET_PORT}: .*\\(os error 111\\)$`), { since: mark });
  });

  test('a relay past its 10 seconds, or used already: relay-failed, and nothing connects', { timeout: 40_000 }, async () => {
    // Any program may hold such a port by now: the package must not even try it.
    let made = 0;
    class CountingWebSocket extends WebSocket {
      constructor(...args) {
        made += 1;
        super(...args);
      }
    }
    const late = await requestRelay(echo.host);
    await sleep(RELAY_LIFETIME_MS);
    const expired = await rejectsWith(connectRelay(late, { WebSocket: CountingWebSocket }), 'relay-failed');
    assert.equal(expired.port, late);
    assert.match(expired.message, /has expired/);
    assert.equal(made, 0, 'an expired relay port was connected to');

    const socket = await openRelay(echo.host, { WebSocket: CountingWebSocket });
    const port = Number(new URL(socket.url).port);
    socket.close();
    const again = await rejectsWith(connectRelay(port, { WebSocket: CountingWebSocket }), 'relay-failed');
    assert.match(again.message, /was used already/);
    assert.equal(made, 1, 'a used relay port was connected to again');
  });
});
