// A WebSocket echo server on port 8083 of a loopback address: the relays' target. It sends every
// message back as it came (text as text, binary as binary) and records what it saw.
import { createHash } from 'node:crypto';
import net from 'node:net';
import { WebSocketServer } from 'ws';

import { isListening } from './helper-process.mjs';

export const TARGET_PORT = 8083;

function listen(host) {
  return new Promise((resolve, reject) => {
    const server = new WebSocketServer({ host, port: TARGET_PORT, maxPayload: 64 * 1024 * 1024 });
    server.once('listening', () => resolve(server));
    server.once('error', reject);
  });
}

// Listens on the first of `hosts` whose port 8083 is free (other runs on this machine may hold
// 127.0.0.2:8083).
export async function startEchoServer(hosts = ['127.0.0.2', '127.0.0.12', '127.0.0.22']) {
  let server;
  let host;
  const failures = [];
  for (const candidate of hosts) {
    try {
      server = await listen(candidate);
      host = candidate;
      break;
    } catch (error) {
      failures.push(`${candidate}: ${error.message}`);
    }
  }
  if (!server) throw new Error(`no echo server could listen on port ${TARGET_PORT}: ${failures.join('; ')}`);

  const connections = [];
  server.on('connection', (socket, request) => {
    const record = {
      hostHeader: request.headers.host,
      origin: request.headers.origin,
      messages: [],
      closed: false,
    };
    connections.push(record);
    socket.on('message', (data, isBinary) => {
      record.messages.push({
        binary: isBinary,
        length: data.length,
        sha256: createHash('sha256').update(data).digest('hex'),
      });
      socket.send(data, { binary: isBinary });
    });
    socket.on('close', () => {
      record.closed = true;
    });
  });

  return {
    host,
    connections,
    close: () =>
      new Promise((resolve) => {
        for (const client of server.clients) client.terminate();
        server.close(() => resolve());
      }),
  };
}

// A loopback address where port 8083 refuses connections: a relay target that cannot be reached.
export async function findRefusingHost(hosts = ['127.0.0.3', '127.0.0.13', '127.0.0.23']) {
  for (const host of hosts) {
    if (!(await isListening(host, TARGET_PORT))) return host;
  }
  throw new Error(`every one of ${hosts.join(', ')} accepts connections on port ${TARGET_PORT}`);
}

// Whether a TCP connection to 127.0.0.1:port is refused (as opposed to accepted or timing out).
export function connectionRefused(port, timeoutMs = 2000) {
  return new Promise((resolve) => {
    const socket = net.connect({ host: '127.0.0.1', port });
    const done = (refused) => {
      socket.destroy();
      resolve(refused);
    };
    socket.setTimeout(timeoutMs, () => done(false));
    socket.once('connect', () => done(false));
    socket.once('error', (error) => done(error.code === 'ECONNREFUSED'));
  });
}
