// Records, through the DevTools protocol, what Chromium did with the requests a page made to a
// given origin: the CORS preflight and the request itself, the headers on the wire, the address
// spaces Chromium assigned, and why a request failed. This shows what the browser required.
const EVENTS = [
  'Network.requestWillBeSent',
  'Network.requestWillBeSentExtraInfo',
  'Network.responseReceived',
  'Network.responseReceivedExtraInfo',
  'Network.loadingFailed',
  'Network.webSocketCreated',
  'Network.webSocketFrameError',
];

export async function recordNetwork(context, page) {
  const session = await context.newCDPSession(page);
  const byId = new Map();
  const entry = (id) => {
    if (!byId.has(id)) byId.set(id, { requestId: id, sentOnTheWire: false });
    return byId.get(id);
  };
  const handlers = {
    'Network.requestWillBeSent': (event) => {
      const record = entry(event.requestId);
      record.url = event.request.url;
      record.method = event.request.method;
      record.preflight = event.initiator?.type === 'preflight';
    },
    'Network.requestWillBeSentExtraInfo': (event) => {
      const record = entry(event.requestId);
      record.sentOnTheWire = true;
      record.requestHeaders = event.headers;
      record.clientSecurityState = event.clientSecurityState;
    },
    'Network.responseReceived': (event) => {
      const record = entry(event.requestId);
      record.status = event.response.status;
      record.type = event.type;
    },
    'Network.responseReceivedExtraInfo': (event) => {
      const record = entry(event.requestId);
      record.responseHeaders = event.headers;
      record.resourceIPAddressSpace = event.resourceIPAddressSpace;
    },
    'Network.loadingFailed': (event) => {
      const record = entry(event.requestId);
      record.type = event.type;
      record.failure = { errorText: event.errorText, corsError: event.corsErrorStatus?.corsError };
    },
    'Network.webSocketCreated': (event) => {
      const record = entry(event.requestId);
      record.url = event.url;
      record.method = 'WebSocket';
    },
    'Network.webSocketFrameError': (event) => {
      entry(event.requestId).failure = { errorText: event.errorMessage };
    },
  };
  for (const name of EVENTS) session.on(name, handlers[name]);
  await session.send('Network.enable');
  return {
    // Every record whose URL starts with `prefix`, in the order the page made the requests.
    requestsTo: (prefix) => [...byId.values()].filter((record) => record.url?.startsWith(prefix)),
    document: (url) => [...byId.values()].find((record) => record.url === url && record.method === 'GET'),
    detach: () => session.detach().catch(() => {}),
  };
}

// Header lookup without regard to case.
export function header(headers, name) {
  if (!headers) return undefined;
  const key = Object.keys(headers).find((candidate) => candidate.toLowerCase() === name.toLowerCase());
  return key === undefined ? undefined : headers[key];
}
