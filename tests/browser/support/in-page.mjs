// Functions that run inside the page (passed to the engine's evaluate, so each is self-contained
// and async). They import the package by its name through the example page's import map, as a page
// author would, and report failures as plain values: the RelayError's code, status and port, and
// the browser's own error (the cause) as text.

// Opens a relay to `host` with openRelay, sends a text message, a binary message of `binarySize`
// random bytes and a second text message back to back, and compares the three echoes with what was
// sent. Then closes the WebSocket and waits for its close event.
export async function exchangeThroughRelay({ host, texts, binarySize, timeoutMs }) {
  const { openRelay } = await import('orvane-relay');
  const hex = (buffer) => Array.from(new Uint8Array(buffer), (b) => b.toString(16).padStart(2, '0')).join('');
  const sha256 = async (bytes) => hex(await crypto.subtle.digest('SHA-256', bytes));
  const describe = (error) => ({ name: error.name, code: error.code, message: error.message, status: error.status, port: error.port, cause: error.cause === undefined ? undefined : String(error.cause) });

  let socket;
  try {
    socket = await openRelay(host);
  } catch (error) {
    return { error: describe(error) };
  }
  socket.binaryType = 'arraybuffer';
  const inbox = [];
  let wake = () => {};
  socket.addEventListener('message', (event) => {
    inbox.push(event.data);
    wake();
  });
  const closed = new Promise((resolve) => {
    socket.addEventListener('close', (event) => resolve({ code: event.code, wasClean: event.wasClean }));
  });
  const deadline = Date.now() + timeoutMs;
  const next = async () => {
    while (inbox.length === 0) {
      if (Date.now() > deadline || socket.readyState === WebSocket.CLOSED) return undefined;
      await new Promise((resolve) => {
        wake = resolve;
        setTimeout(resolve, 100);
      });
    }
    return inbox.shift();
  };

  const binary = new Uint8Array(binarySize);
  for (let offset = 0; offset < binarySize; offset += 65536) {
    crypto.getRandomValues(binary.subarray(offset, Math.min(offset + 65536, binarySize)));
  }
  socket.send(texts[0]);
  socket.send(binary);
  socket.send(texts[1]);
  const echoes = [await next(), await next(), await next()];

  const back = echoes[1] instanceof ArrayBuffer ? new Uint8Array(echoes[1]) : null;
  let firstDifference = -1;
  if (back) {
    const common = Math.min(back.length, binary.length);
    for (let i = 0; i < common; ++i) {
      if (back[i] !== binary[i]) {
        firstDifference = i;
        break;
      }
    }
    if (firstDifference === -1 && back.length !== binary.length) firstDifference = common;
  }
  const result = {
    url: socket.url,
    echoTypes: echoes.map((echo) => (echo instanceof ArrayBuffer ? 'binary' : typeof echo)),
    texts: [echoes[0], echoes[2]],
    binaryLength: back ? back.length : null,
    firstDifference,
    sentSha256: await sha256(binary),
    echoedSha256: back ? await sha256(back) : null,
  };
  socket.close(1000, 'done');
  result.close = await Promise.race([closed, new Promise((resolve) => setTimeout(() => resolve(null), 10000))]);
  return result;
}

// openRelay, and only whether it opened or how it failed.
export async function tryOpenRelay({ host, helper, timeoutMs }) {
  const { openRelay, RelayError } = await import('orvane-relay');
  const options = {};
  if (helper !== undefined) options.helper = helper;
  if (timeoutMs !== undefined) options.timeoutMs = timeoutMs;
  try {
    const socket = await openRelay(host, options);
    const url = socket.url;
    socket.close();
    return { opened: url };
  } catch (error) {
    return {
      error: {
        name: error.name,
        code: error.code,
        message: error.message,
        status: error.status,
        port: error.port,
        cause: error.cause === undefined ? undefined : String(error.cause),
        isRelayError: error instanceof RelayError && error instanceof Error,
      },
    };
  }
}

export async function requestRelayPort({ host }) {
  const { requestRelay } = await import('orvane-relay');
  return requestRelay(host);
}

export async function tryConnectRelay({ port, timeoutMs }) {
  const { connectRelay } = await import('orvane-relay');
  try {
    const socket = await connectRelay(port, timeoutMs === undefined ? {} : { timeoutMs });
    const url = socket.url;
    socket.close();
    return { opened: url };
  } catch (error) {
    return { error: { name: error.name, code: error.code, message: error.message, port: error.port, cause: error.cause === undefined ? undefined : String(error.cause) } };
  }
}

// The example page's log lines, with their kind (sent, received, error or none).
export async function readLog() {
  return Array.from(document.querySelectorAll('#log div'), (line) => ({ text: line.textContent, kind: line.className }));
}

export async function isEnabled(selector) {
  return !document.querySelector(selector).disabled;
}

export async function pageState() {
  return { href: location.href, isSecureContext };
}

// What the Permissions API says of `name`, or why it could not say.
export async function permissionState(name) {
  try {
    return (await navigator.permissions.query({ name })).state;
  } catch (error) {
    return `query failed: ${error}`;
  }
}

// A plain fetch from the page: its status, or the browser's error as text.
export async function fetchStatus(url) {
  try {
    return { status: (await fetch(url, { cache: 'no-store' })).status };
  } catch (error) {
    return { error: String(error) };
  }
}
