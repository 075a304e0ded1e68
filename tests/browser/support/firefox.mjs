// Launches Debian's Firefox ESR (/usr/bin/firefox-esr) headless through Puppeteer, which drives it
// over WebDriver BiDi with no driver binary of its own. Puppeteer makes a fresh profile for every
// launch with its own preferences against background traffic; the ones below add to them.
import puppeteer from 'puppeteer-core';

export const FIREFOX = process.env.ORVANE_FIREFOX || '/usr/bin/firefox-esr';

const QUIET_PREFS = {
  'app.update.enabled': false,
  'browser.safebrowsing.malware.enabled': false,
  'browser.safebrowsing.phishing.enabled': false,
  'datareporting.policy.dataSubmissionEnabled': false,
  'network.captive-portal-service.enabled': false,
  'network.connectivity-service.enabled': false,
  'network.dns.disablePrefetch': true,
  'network.prefetch-next': false,
  'toolkit.telemetry.enabled': false,
};

// prefs: more preferences for this launch (Firefox reads them at start only).
export function launchFirefox({ prefs = {}, acceptInsecureCerts = false } = {}) {
  return puppeteer.launch({
    browser: 'firefox',
    executablePath: FIREFOX,
    headless: true,
    acceptInsecureCerts,
    extraPrefsFirefox: { ...QUIET_PREFS, ...prefs },
    protocolTimeout: 120_000,
    timeout: 60_000,
  });
}

// The shared scenarios' view of a Firefox page (see scenarios.mjs).
// Firefox also reports failed connections as page errors: a WebSocket that cannot connect
// ("Firefox can’t establish a connection to the server at ws://...") and a request that did not
// reach the helper ("Cross-Origin Request Blocked: ... (Reason: CORS request did not succeed)").
// The failure scenarios cause those on purpose, so they are kept apart from uncaught errors of the
// page's own script.
export function firefoxPage(page) {
  const errors = [];
  const connectionErrors = [];
  page.on('pageerror', (error) => {
    (/^(Firefox can’t establish a connection to the server at wss?:\/\/|Cross-Origin Request Blocked: )/.test(error.message) ? connectionErrors : errors).push(error.message);
  });
  return {
    raw: page,
    errors,
    connectionErrors,
    goto: (url) => page.goto(url, { timeout: 30_000 }),
    evaluate: (fn, arg) => page.evaluate(fn, arg),
    fill: (selector, text) => page.locator(selector).setTimeout(10_000).fill(text),
    click: (selector) => page.locator(selector).setTimeout(10_000).click(),
  };
}

export async function openFirefox(options) {
  const browser = await launchFirefox(options);
  const page = firefoxPage(await browser.newPage());
  return { name: 'Firefox', version: await browser.version(), browser, page, close: () => browser.close() };
}
