// Serves the example page as a web site would, over HTTP or HTTPS on 127.0.0.1 on a port of the
// system's choosing: /examples/web/ from the tree, and /clients/js/ (where the page's import map
// points) from the package as installed from its packed tarball, never from the source folder.
// A file the tarball lacks is a 404 here, and the page fails.
import { readFile, stat } from 'node:fs/promises';
import http from 'node:http';
import https from 'node:https';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const EXAMPLE_DIR = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../../examples/web');
export const EXAMPLE_PATH = '/examples/web/';

// The folder npm installed the packed package into (scripts/browser-test sets it).
export function installedPackageDir() {
  const dir = process.env.ORVANE_RELAY_PACKAGE;
  if (!dir) throw new Error('ORVANE_RELAY_PACKAGE is not set: run the suite with scripts/browser-test, which packs and installs the package');
  return dir;
}

const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.ts': 'text/plain; charset=utf-8', '.json': 'application/json' };

function fileFor(pathname, packageDir) {
  if (pathname === EXAMPLE_PATH || pathname === `${EXAMPLE_PATH}index.html`) return path.join(EXAMPLE_DIR, 'index.html');
  const inPackage = pathname.match(/^\/clients\/js\/([A-Za-z0-9._-]+)$/);
  if (inPackage && !inPackage[1].startsWith('.')) return path.join(packageDir, inPackage[1]);
  return null;
}

// tls: { key, cert } in PEM for HTTPS; absent for plain HTTP.
export async function startPageServer({ tls } = {}) {
  const packageDir = installedPackageDir();
  const requests = [];
  const handler = async (request, response) => {
    const pathname = new URL(request.url, 'http://page').pathname;
    const file = request.method === 'GET' ? fileFor(pathname, packageDir) : null;
    const found = file !== null && (await stat(file).then((s) => s.isFile(), () => false));
    requests.push({ method: request.method, pathname, status: found ? 200 : 404 });
    if (!found) {
      response.writeHead(404, { 'content-type': 'text/plain' }).end('not found');
      return;
    }
    try {
      const body = await readFile(file);
      const type = TYPES[path.extname(file)] ?? 'application/octet-stream';
      response.writeHead(200, { 'content-type': type, 'cache-control': 'no-store' }).end(body);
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
