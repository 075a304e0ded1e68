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
