// Launches Debian's Chromium (/usr/bin/chromium) headless through Playwright. Playwright never
// downloads a browser here: it drives the one given by executablePath.
import { chromium } from 'playwright-core';

export const CHROMIUM = process.env.ORVANE_CHROMIUM || '/usr/bin/chromium';

// Flags for running as root in a container, without any traffic of the browser's own. Playwright
// gives every launch a fresh, temporary --user-data-dir of its own (it refuses one in `args`).
export const BASE_FLAGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

export function launchChromium(extraFlags = []) {
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: [...BASE_FLAGS, ...extraFlags],
    timeout: 60_000,
  });
}

// The shared scenarios' view of a Chromium page (see scenarios.mjs).
export function chromiumPage(page) {
  const errors = [];
  page.on('pageerror', (error) => errors.push(error.message));
  return {
    raw: page,
    errors,
    goto: (url) => page.goto(url, { timeout: 30_000 }),
    evaluate: (fn, arg) => page.evaluate(fn, arg),
    fill: (selector, text) => page.fill(selector, text, { timeout: 10_000 }),
    click: (selector) => page.click(selector, { timeout: 10_000 }),
  };
}

// A browser with one page, as the shared scenarios want it.
export async function openChromium(extraFlags = []) {
  const browser = await launchChromium(extraFlags);
  const context = await browser.newContext();
  const page = chromiumPage(await context.newPage());
  return { name: 'Chromium', version: browser.version(), page, close: () => browser.close() };
}
