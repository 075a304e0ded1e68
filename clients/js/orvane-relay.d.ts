// Types of orvane-relay: reach a TCP service from a web page through the Orvane helper.

/** The helper's base URL unless the `helper` option says otherwise: `http://127.0.0.1:45510`. */
export declare const DEFAULT_HELPER: string;
/** The bound of each step unless `timeoutMs` says otherwise: 10000 ms, the relay's own deadline. */
export declare const DEFAULT_TIMEOUT_MS: number;

/** Which failure a {@link RelayError} reports. */
export type RelayErrorCode =
  /** The request did not reach the helper: it is not running, or the browser blocked it. */
  | 'helper-unreachable'
  /** The helper answered 400: the host was not a JSON string. */
  | 'bad-request'
  /** The helper answered 503: all its relay ports are in use. */
  | 'no-free-port'
  /** Any other answer; `status` holds the HTTP status. */
  | 'unexpected-answer'
  /** The WebSocket closed or failed before it opened. */
  | 'relay-failed'
  /** No outcome within `timeoutMs`. */
  | 'timeout';

/** The error every failure of this module rejects with. */
export declare class RelayError extends Error {
  constructor(code: RelayErrorCode, message: string, details?: { cause?: unknown; status?: number; port?: number });
  readonly name: 'RelayError';
  readonly code: RelayErrorCode;
  /** The HTTP status of the helper's answer, for `bad-request`, `no-free-port` and `unexpected-answer`. */
  readonly status?: number;
  /** The relay port, for failures after the helper gave one. */
  readonly port?: number;
}

/** What this module needs of a WebSocket: the browser's, or the `ws` package's in Node.js. */
export interface RelayWebSocket {
  readonly url: string;
  readonly readyState: number;
  close(code?: number, reason?: string): void;
  addEventListener(type: string, listener: (event: any) => void): void;
  removeEventListener(type: string, listener: (event: any) => void): void;
}

/** The instance type of the global `WebSocket` where the environment declares one (the DOM). */
export type GlobalWebSocket = typeof globalThis extends { WebSocket: abstract new (...args: any[]) => infer I } ? I : RelayWebSocket;

/** A WebSocket class: `new WebSocketClass(url)` or `new WebSocketClass(url, protocols)`. */
export type WebSocketClass<S extends RelayWebSocket = RelayWebSocket> = new (url: string, protocols?: string | string[]) => S;

export interface RequestOptions {
  /** The helper's base URL. Default {@link DEFAULT_HELPER}. */
  helper?: string;
  /** Bound of the request, in milliseconds. Default {@link DEFAULT_TIMEOUT_MS}. */
  timeoutMs?: number;
}

export interface ConnectOptions<S extends RelayWebSocket = GlobalWebSocket> {
  /** Bound of the opening handshake, in milliseconds. Default {@link DEFAULT_TIMEOUT_MS}. */
  timeoutMs?: number;
  /** Subprotocols passed to the WebSocket. */
  protocols?: string | string[];
  /** The WebSocket class to use. Default the global `WebSocket` (Node.js 20 has none). */
  WebSocket?: WebSocketClass<S>;
}

export type RelayOptions<S extends RelayWebSocket = GlobalWebSocket> = RequestOptions & ConnectOptions<S>;

/** Asks the helper for a relay to port 8083 of `host`; resolves with the relay's port. */
export declare function requestRelay(host: string, options?: RequestOptions): Promise<number>;

/** Opens `ws://127.0.0.1:port`; resolves with the WebSocket once it is open. */
export declare function connectRelay<S extends RelayWebSocket = GlobalWebSocket>(port: number, options?: ConnectOptions<S>): Promise<S>;

/** {@link requestRelay}, then {@link connectRelay}: resolves with an open WebSocket to port 8083 of `host`. */
export declare function openRelay<S extends RelayWebSocket = GlobalWebSocket>(host: string, options?: RelayOptions<S>): Promise<S>;
