// orvane-relay: reach a TCP service from a web page through the Orvane helper.
//
// The helper runs on this machine and listens on http://127.0.0.1:45510. Asked with
// POST /wsproxy and the JSON body {"host": "H"}, it opens a one-shot relay on a loopback port and
// answers {"success": true, "port": N}. The first client that connects to 127.0.0.1:N within
// 10 seconds is joined, byte for byte, to port 8083 of H. A WebSocket server on H:8083 is
// therefore reached with `new WebSocket('ws://127.0.0.1:' + N)`.
//
//   import { openRelay, RelayError } from 'orvane-relay';
//
//   try {
//     const socket = await openRelay('192.0.2.10');    // an open WebSocket to 192.0.2.10:8083
//     socket.onmessage = (event) => console.log(event.data);
//     socket.send('hello');
//   } catch (error) {
//     if (error instanceof RelayError) console.log(error.code, error.message);
//   }
//
// Exports:
//   openRelay(host, options)    requestRelay, then connectRelay; resolves with the open WebSocket
//   requestRelay(host, options) asks the helper for a relay; resolves with its port number
//   connectRelay(port, options) opens ws://127.0.0.1:port; resolves once the WebSocket is open
//   RelayError                  the Error every failure rejects with; `code` says which:
//     'helper-unreachable'  the request did not reach the helper: it is not running, or the
//                           browser blocked the request to the local network
//     'bad-request'         the helper answered 400: the host was not a JSON string
//     'no-free-port'        the helper answered 503: all its relay ports are in use
//     'unexpected-answer'   any other answer (`status` holds the HTTP status)
//     'relay-failed'        the WebSocket closed or failed before it opened: the relay could
//                           not reach H:8083, nothing there speaks WebSocket, or the browser
//                           blocked the connection; or the relay this package asked for on that
//                           port had expired (10 seconds) or was used already, and nothing was
//                           connected (see below)
//     'timeout'             no outcome within `timeoutMs`
//   The browser's own error, where it gave one, is the RelayError's `cause`.
//
// Options: `helper` is the helper's base URL (default http://127.0.0.1:45510); `timeoutMs` bounds
// each step (default 10000 ms, the relay's own deadline); `protocols` is passed to the WebSocket;
// `WebSocket` is the WebSocket class to use (default the global one; Node.js 20 has none, pass
// the `ws` package's). No dependencies; works with fetch, AbortController and WebSocket.

export const DEFAULT_HELPER = 'http://127.0.0.1:45510';
export const DEFAULT_TIMEOUT_MS = 10000;

// A relay takes one client within 10 seconds. Once it has ended or expired, its port goes back to
// the helper's pool, and any program on the machine, another user's too, may listen on it: a
// page that connected then would hand its bytes to whoever holds the port. So connectRelay never
// connects to a port whose relay, asked for through this package, has expired or has been used:
// it rejects at once. The deadline counts from when the request was sent (the helper counts from
// its answer, a little later), less a margin for the connection to get there.
const RELAY_LIFETIME_MS = 10000;
const CONNECT_MARGIN_MS = 500;
const grantedRelays = new Map();  // port -> { deadline, used }

export class RelayError extends Error {
  constructor(code, message, details = {}) {
    super(message, details.cause === undefined ? undefined : { cause: details.cause });
    this.name = 'RelayError';
    this.code = code;
    if (details.status !== undefined) this.status = details.status;
    if (details.port !== undefined) this.port = details.port;
  }
}

export async function requestRelay(host, { helper = DEFAULT_HELPER, timeoutMs = DEFAULT_TIMEOUT_MS } = {}) {
  const url = helper.replace(/\/+$/, '') + '/wsproxy';
  const sentAt = Date.now();
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), timeoutMs);
  let response;
  let text;
  try {
    response = await fetch(url, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ host }),
      signal: abort.signal,
    });
    text = await response.text();
  } catch (error) {
    if (abort.signal.aborted) {
      throw new RelayError('timeout', `the helper at ${helper} did not answer within ${timeoutMs} ms`, { cause: error });
    }
    if (response !== undefined) {
      throw new RelayError('unexpected-answer', `the helper's answer could not be read: ${error.message}`, { cause: error, status: response.status });
    }
    throw new RelayError('helper-unreachable',
      `cannot reach the Orvane helper at ${helper}: is it running? (the browser may also have blocked the request to the local network)`,
      { cause: error });
  } finally {
    clearTimeout(timer);
  }

  if (response.status === 400) {
    throw new RelayError('bad-request', 'the helper refused the request (400): the host must be a string', { status: 400 });
  }
  if (response.status === 503) {
    throw new RelayError('no-free-port', 'the helper has no free relay port (503); try again later', { status: 503 });
  }
  let answer;
  try {
    answer = JSON.parse(text);
  } catch {
    answer = undefined;
  }
  const port = answer?.port;
  if (response.status !== 200 || answer?.success !== true || !Number.isInteger(port) || port < 1 || port > 65535) {
    throw new RelayError('unexpected-answer', `unexpected answer from the helper (${response.status}): ${text.slice(0, 200)}`, { status: response.status });
  }
  grantedRelays.set(port, { deadline: sentAt + RELAY_LIFETIME_MS - CONNECT_MARGIN_MS, used: false });
  return port;
}

// The WebSocket class from the options, else the global one. Checked before a relay is asked for,
// so that a missing class does not use up a relay.
function webSocketClass(options) {
  const WebSocketClass = options.WebSocket ?? globalThis.WebSocket;
  if (typeof WebSocketClass !== 'function') {
    throw new TypeError('no WebSocket class: pass one as the WebSocket option (in Node.js, the ws package\'s WebSocket)');
  }
  return WebSocketClass;
}

export function connectRelay(port, options = {}) {
  const { timeoutMs = DEFAULT_TIMEOUT_MS, protocols } = options;
  return new Promise((resolve, reject) => {
    const WebSocketClass = webSocketClass(options);
    const url = 'ws://127.0.0.1:' + port;
    const granted = grantedRelays.get(port);
    if (granted !== undefined) {
      if (granted.used || Date.now() > granted.deadline) {
        grantedRelays.delete(port);
        reject(new RelayError('relay-failed',
          `the relay on port ${port} ${granted.used ? 'was used already' : 'has expired'}: not connecting, since another program may hold the port by now; ask for a new relay`,
          { port }));
        return;
      }
      granted.used = true;
    }
    let socket;
    try {
      socket = protocols === undefined ? new WebSocketClass(url) : new WebSocketClass(url, protocols);
    } catch (error) {
      reject(new RelayError('relay-failed', `cannot open ${url}: ${error.message}`, { cause: error, port }));
      return;
    }
    let settled = false;
    const settle = (error) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      socket.removeEventListener('open', onOpen);
      socket.removeEventListener('error', onError);
      socket.removeEventListener('close', onClose);
      if (error) {
        // Closing a socket that is still connecting raises one more error event; an EventEmitter
        // based class (ws) throws an error event nobody listens to.
        socket.addEventListener('error', () => {});
        if (socket.readyState !== 3 /* CLOSED */) socket.close();
        reject(error);
      } else {
        resolve(socket);
      }
    };
    const onOpen = () => settle();
    const failed = (how, cause) => new RelayError('relay-failed',
      `the relay on port ${port} ${how} before the WebSocket opened: the target may be unreachable, not a WebSocket server, or the relay expired`,
      { port, cause });
    const onError = (event) => settle(failed('failed', event?.error));
    const onClose = (event) => settle(failed(`closed (code ${event.code})`));
    const timer = setTimeout(() => settle(new RelayError('timeout', `the WebSocket on port ${port} did not open within ${timeoutMs} ms`, { port })), timeoutMs);
    socket.addEventListener('open', onOpen);
    socket.addEventListener('error', onError);
    socket.addEventListener('close', onClose);
  });
}

export async function openRelay(host, options = {}) {
  webSocketClass(options);
  const port = await requestRelay(host, options);
  return connectRelay(port, options);
}
