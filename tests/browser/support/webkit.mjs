// Drives WebKitGTK's MiniBrowser through WebKitWebDriver (Debian webkit2gtk-driver) over W3C
// WebDriver with Selenium. WebKitGTK has no headless mode: the browser gets a display of its own
// from Xvfb. Both helper processes die with this process (setpriv --pdeathsig).
import { spawn } from 'node:child_process';
import { existsSync, readdirSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

import { Builder, By } from 'selenium-webdriver';

import { isListening } from './helper-process.mjs';

export const WEBKIT_DRIVER = process.env.ORVANE_WEBKIT_DRIVER || '/usr/bin/WebKitWebDriver';

// MiniBrowser lives under the multiarch library folder, e.g. /usr/lib/x86_64-linux-gnu.
export function findMiniBrowser() {
  if (process.env.ORVANE_MINIBROWSER) return process.env.ORVANE_MINIBROWSER;
  for (const entry of readdirSync('/usr/lib')) {
    const candidate = path.join('/usr/lib', entry, 'webkit2gtk-4.1', 'MiniBrowser');
    if (existsSync(candidate)) return candidate;
  }
  throw new Error('no MiniBrowser under /usr/lib/*/webkit2gtk-4.1 (Debian package webkit2gtk-driver)');
}

function spawnTied(command, args, options) {
  const viaSetpriv = existsSync('/usr/bin/setpriv');
  const child = viaSetpriv
    ? spawn('/usr/bin/setpriv', ['--pdeathsig', 'SIGTERM', '--', command, ...args], options)
    : spawn(command, args, options);
  let output = '';
  for (const stream of [child.stdout, child.stderr]) stream?.setEncoding('utf8').on('data', (chunk) => (output += chunk));
  const exited = new Promise((resolve) => {
    child.once('exit', (code, signal) => resolve({ code, signal }));
    child.once('error', (error) => resolve({ error }));
  });
  return { child, exited, output: () => output };
}

async function stopProcess(process, timeoutMs = 10_000) {
  if (process.child.exitCode !== null || process.child.signalCode !== null) return;
  process.child.kill('SIGTERM');
  const stopped = await Promise.race([process.exited.then(() => true), sleep(timeoutMs).then(() => false)]);
  if (!stopped) process.child.kill('SIGKILL');
}

// Xvfb picks a free display number itself and writes it to the descriptor -displayfd names.
async function startXvfb() {
  const xvfb = spawnTied('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x1024x24', '-nolisten', 'tcp'], {
    stdio: ['ignore', 'pipe', 'pipe', 'pipe'],
  });
  let timer;
  const display = await Promise.race([
    new Promise((resolve) => xvfb.child.stdio[3].once('data', (data) => resolve(`:${String(data).trim()}`))),
    xvfb.exited.then((status) => Promise.reject(new Error(`Xvfb exited (${JSON.stringify(status)}): ${xvfb.output()}`))),
    new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`Xvfb gave no display within 15 s: ${xvfb.output()}`)), 15_000);
    }),
  ]).finally(() => clearTimeout(timer));
  return { ...xvfb, display };
}

async function freePort() {
  const server = net.createServer();
  await new Promise((resolve) => server.listen({ host: '127.0.0.1', port: 0 }, resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

async function startDriver(display) {
  const port = await freePort();
  const driver = spawnTied(WEBKIT_DRIVER, [`--port=${port}`], {
    stdio: ['ignore', 'pipe', 'pipe'],
    env: { ...process.env, DISPLAY: display },
  });
  const deadline = Date.now() + 15_000;
  while (!(await isListening('127.0.0.1', port, 1000))) {
    if (driver.child.exitCode !== null || Date.now() > deadline) {
      await stopProcess(driver);
      throw new Error(`WebKitWebDriver did not listen on ${port}: ${driver.output()}`);
    }
    await sleep(100);
  }
  return { ...driver, url: `http://127.0.0.1:${port}` };
}

// Runs `fn(arg)` (an async function, self-contained) in the page and resolves with its result.
function evaluateIn(driver, fn, arg) {
  const script = `const done = arguments[arguments.length - 1];
    Promise.resolve(arguments[0]).then(${fn}).then(done, (error) => done({ __thrown: String(error && error.stack || error) }));`;
  return driver.executeAsyncScript(script, arg === undefined ? null : arg).then((result) => {
    if (result && typeof result === 'object' && '__thrown' in result) throw new Error(`in the page: ${result.__thrown}`);
    return result;
  });
}

// The shared scenarios' view of the WebKit page (see scenarios.mjs). WebKitWebDriver has no log
// endpoint, so uncaught page errors are not collected (errors: null).
export function webkitPage(driver) {
  return {
    raw: driver,
    errors: null,
    goto: (url) => driver.get(url),
    evaluate: (fn, arg) => evaluateIn(driver, fn, arg),
    fill: async (selector, text) => {
      const element = await driver.findElement(By.css(selector));
      await element.clear();
      await element.sendKeys(text);
    },
    click: async (selector) => (await driver.findElement(By.css(selector))).click(),
  };
}

// Xvfb, WebKitWebDriver and a MiniBrowser session on them. acceptInsecureCerts lets the session
// load the test's https page with its throw-away certificate.
export async function openWebKit({ acceptInsecureCerts = false } = {}) {
  const binary = findMiniBrowser();
  const xvfb = await startXvfb();
  let driverProcess;
  let driver;
  try {
    driverProcess = await startDriver(xvfb.display);
    driver = await new Builder()
      .usingServer(driverProcess.url)
      .withCapabilities({
        browserName: 'MiniBrowser',
        acceptInsecureCerts,
        'webkitgtk:browserOptions': { binary, args: ['--automation'] },
      })
      .build();
    await driver.manage().setTimeouts({ script: 120_000, pageLoad: 30_000 });
  } catch (error) {
    if (driverProcess) await stopProcess(driverProcess);
    await stopProcess(xvfb);
    throw new Error(`${error.message}\n--- WebKitWebDriver ---\n${driverProcess?.output() ?? ''}`);
  }
  const capabilities = await driver.getCapabilities();
  return {
    name: 'WebKit',
    version: `MiniBrowser ${capabilities.get('browserVersion')}`,
    page: webkitPage(driver),
    close: async () => {
      await Promise.race([driver.quit().catch(() => {}), sleep(15_000)]);
      await stopProcess(driverProcess);
      await stopProcess(xvfb);
    },
  };
}
