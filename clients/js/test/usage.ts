// Typed use of the package as a page author writes it: `tsc --noEmit` checks the declarations
// against it (the @ts-expect-error lines must stay errors). Imported by name, so the package's
// own `exports` and `types` resolve it.
import WebSocketNode from 'ws';
import {
  connectRelay,
  DEFAULT_HELPER,
  DEFAULT_TIMEOUT_MS,
  openRelay,
  RelayError,
  requestRelay,
  type RelayErrorCode,
  type RelayOptions,
} from 'orvane-relay';

export async function inAPage(host: string): Promise<void> {
  const options: RelayOptions = { helper: DEFAULT_HELPER, timeoutMs: DEFAULT_TIMEOUT_MS, protocols: ['chat'] };
  try {
    // In a page the default is the DOM's WebSocket, with all of its members.
    const socket: WebSocket = await openRelay(host, options);
    socket.binaryType = 'arraybuffer';
    socket.onmessage = (event: MessageEvent) => console.log(event.data);
    socket.send(new Uint8Array([1, 2, 3]));
  } catch (error) {
    if (error instanceof RelayError) {
      const code: RelayErrorCode = error.code;
      const status: number | undefined = error.status;
      const port: number | undefined = error.port;
      console.log(code, status, port, error.message, error.cause);
      // @ts-expect-error not one of the codes
      if (error.code === 'refused') return;
    }
  }
}

export async function inNode(host: string): Promise<void> {
  // In Node.js 20 the ws package's class is passed in, and the socket is one of its instances.
  const socket: WebSocketNode = await openRelay(host, { WebSocket: WebSocketNode });
  socket.on('message', (data: WebSocketNode.RawData, isBinary: boolean) => console.log(data, isBinary));
  const port: number = await requestRelay(host, { timeoutMs: 5000 });
  const second: WebSocketNode = await connectRelay(port, { WebSocket: WebSocketNode, timeoutMs: 5000 });
  second.close(1000, 'done');
}

export function misuse(): void {
  // @ts-expect-error the host is a string
  void requestRelay(8083);
  // @ts-expect-error the port is a number
  void connectRelay('8000');
  // @ts-expect-error not an option
  void openRelay('192.0.2.10', { port: 8083 });
  // @ts-expect-error not a RelayErrorCode
  new RelayError('refused', 'no');
}
