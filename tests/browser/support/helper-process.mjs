// Starts the helper binary as a child process, collects its console lines and stops it.
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import net from 'node:net';
import { setTimeout as sleep } from 'node:timers/promises';

export const CONTROL_PORT = 45510;
export const LISTENING_LINE = `Orvane helper listening on http://127.0.0.1:${CONTROL_PORT}`;
export const SHUTDOWN_LINE = 'Shutdown signal received, stopping Orvane helper';

// Resolves true when nothing accepts connections on host:port (refused), false when something does.
export function isListening(host, port, timeoutMs = 2000) {
  return new Promise((resolve) => {
    const socket = net.connect({ host, port });
    const done = (listening) => {
      socket.destroy();
      resolve(listening);
    };
    socket.setTimeout(timeoutMs, () => done(true));
    socket.once('connect', () => done(true));
    socket.once('error', () => done(false));
  });
}

// The control port is fixed and other test runs on this machine use it too: wait, bounded, until
// nobody listens on it.
export async function waitUntilFree(port, { timeoutMs = 150_000, intervalMs = 1000 } = {}) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    if (!(await isListening('127.0.0.1', port))) return;
    if (Date.now() >= deadline) {
      throw new Error(`127.0.0.1:${port} is still taken after ${timeoutMs} ms (another helper or test run?)`);
    }
    await sleep(intervalMs);
  }
}

export class HelperProcess {
  #child;
  #exit;
  #out = '';
  #err = '';
  #waiters = new Set();

  constructor(binary) {
    if (!existsSync(binary)) throw new Error(`no helper binary at ${binary}`);
    // With setpriv the helper gets SIGTERM if this process dies without stopping it, so that a
    // crashed test run never leaves the fixed port taken.
    const viaSetpriv = existsSync('/usr/bin/setpriv');
    const [command, args] = viaSetpriv
      ? ['/usr/bin/setpriv', ['--pdeathsig', 'SIGTERM', '--', binary]]
      : [binary, []];
    // Started by hand, as a person would: never under the service manager this test runs under (a
    // container's or a CI unit's), whose notification socket would otherwise take its stop for a
    // hand-over of its relays.
    const env = { ...process.env };
    for (const name of ['NOTIFY_SOCKET', 'LISTEN_PID', 'LISTEN_FDS', 'LISTEN_FDNAMES', 'FDSTORE']) {
      delete env[name];
    }
    this.#child = spawn(command, args, { stdio: ['ignore', 'pipe', 'pipe'], env });
    this.#exit = new Promise((resolve) => {
      this.#child.once('exit', (code, signal) => resolve({ code, signal }));
      this.#child.once('error', (error) => resolve({ code: null, signal: null, error }));
    });
    this.#child.stdout.setEncoding('utf8').on('data', (chunk) => {
      this.#out += chunk;
      this.#notify();
    });
    this.#child.stderr.setEncoding('utf8').on('data', (chunk) => {
      this.#err += chunk;
      this.#notify();
    });
    this.#exit.then(() => this.#notify());
    process.once('exit', () => this.kill());
  }

  get pid() {
    return this.#child.pid;
  }
  get stdout() {
    return this.#out;
  }
  get stderr() {
    return this.#err;
  }
  // Complete lines only: a line counts once its newline has arrived.
  get stdoutLines() {
    const lines = this.#out.split('\n');
    lines.pop();
    return lines;
  }
  get exited() {
    return this.#child.exitCode !== null || this.#child.signalCode !== null;
  }

  #notify() {
    for (const waiter of this.#waiters) waiter();
  }

  // The number of complete stdout lines so far: pass it as `since` to look only at later lines.
  mark() {
    return this.stdoutLines.length;
  }

  // Resolves with the first complete stdout line from line `since` on that matches (a string
  // matches exactly); rejects after timeoutMs or when the helper exits first.
  waitForLine(pattern, { since = 0, timeoutMs = 10_000 } = {}) {
    const matches = (line) => (typeof pattern === 'string' ? line === pattern : pattern.test(line));
    return new Promise((resolve, reject) => {
      const check = () => {
        const line = this.stdoutLines.slice(since).find(matches);
        if (line !== undefined) return finish(null, line);
        if (this.exited) return finish(new Error(`the helper exited before printing ${pattern}\n${this.describe()}`));
      };
      const finish = (error, line) => {
        clearTimeout(timer);
        this.#waiters.delete(check);
        error ? reject(error) : resolve(line);
      };
      const timer = setTimeout(
        () => finish(new Error(`no line ${pattern} from the helper within ${timeoutMs} ms\n${this.describe()}`)),
        timeoutMs,
      );
      this.#waiters.add(check);
      check();
    });
  }

  // Starts the helper once the control port is free; retries (bounded) when another run took the
  // port between the check and the start.
  static async start(binary, { attempts = 3, startTimeoutMs = 20_000 } = {}) {
    let last;
    for (let attempt = 1; attempt <= attempts; ++attempt) {
      await waitUntilFree(CONTROL_PORT);
      const helper = new HelperProcess(binary);
      try {
        await helper.waitForLine(LISTENING_LINE, { timeoutMs: startTimeoutMs });
        return helper;
      } catch (error) {
        last = error;
        helper.kill();
        await helper.#exit;
        if (!/Address already in use/.test(helper.stderr)) break;
      }
    }
    throw last;
  }

  // SIGTERM, then the exit status (bounded; SIGKILL after timeoutMs).
  async stop(timeoutMs = 15_000) {
    if (!this.exited) this.#child.kill('SIGTERM');
    let timer;
    const timeout = new Promise((resolve) => {
      timer = setTimeout(() => resolve(null), timeoutMs);
    });
    const status = await Promise.race([this.#exit, timeout]);
    clearTimeout(timer);
    if (status === null) {
      this.kill();
      throw new Error(`the helper did not stop within ${timeoutMs} ms of SIGTERM\n${this.describe()}`);
    }
    return status;
  }

  kill() {
    if (!this.exited) this.#child.kill('SIGKILL');
  }

  describe() {
    return `--- helper stdout ---\n${this.#out}--- helper stderr ---\n${this.#err}---`;
  }
}
