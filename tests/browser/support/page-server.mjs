// Serves the example page and its module (examples/web) over HTTP or HTTPS on 127.0.0.1, on a
// port of the system's choosing, as a web site would.
import { readFile } from 'node:fs/promises';
import http from 'node:http';
import https from 'node:https';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const EXAMPLE_DIR = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../../examples/web');

const FILES = {
  '/': ['index.html', 'text/html; charset=utf-8'],
  '/index.html': ['index.html', 'text/html; charset=utf-8'],
  '/orvane-relay.js': ['orvane-relay.js', 'text/javascript; charset=utf-8'],
};

// tls: { key, cert } in PEM for HTTPS; absent for plain HTTP.
export async function startPageServer({ tls } = {}) {
  const requests = [];
  const handler = async (request, response) => {
    const pathname = new URL(request.url, 'http://page').pathname;
    requests.push(`${request.method} ${pathname}`);
    const file = FILES[pathname];
    if (request.method !== 'GET' || !file) {
      response.writeHead(404, { 'content-type': 'text/plain' }).end('not found');
      return;
    }
    try {
      const body = await readFile(path.join(EXAMPLE_DIR, file[0]));
      response.writeHead(200, { 'content-type': file[1], 'cache-control': 'no-store' }).end(body);
    } catch (error) {
      response.writeHead(500, { 'content-type': 'text/plain' }).end(String(error));
    }
  };
  const server = tls ? https.createServer({ key: tls.key, cert: tls.cert }, handler) : http.createServer(handler);
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen({ host: '127.0.0.1', port: 0 }, resolve);
  });
  return {
    port: server.address().port,
    requests,
    close: () =>
      new Promise((resolve) => {
        server.closeAllConnections?.();
        server.close(() => resolve());
      }),
  };
}
