// What the headless-Chromium scripts share: finding and launching the
// browser, opening the web console, the step lines they print, and the
// bound on their run time.
// Requiring this loads puppeteer-core (from NODE_PATH): a script that
// skips when it is missing wraps the require.
'use strict';

const fs = require('fs');
const path = require('path');
const puppeteer = require('puppeteer-core');

// "step NAME [RESULT...]" on stdout, for the side that watches the script.
function step(...words) {
  process.stdout.write('step ' + words.join(' ') + '\n');
}

function check(ok, what) {
  if (!ok) throw new Error(what);
}

function findOnPath(name) {
  for (const dir of (process.env.PATH || '').split(':')) {
    const p = path.join(dir || '.', name);
    try {
      fs.accessSync(p, fs.constants.X_OK);
      return p;
    } catch (e) { /* next */ }
  }
  return '';
}

// Chromium on PATH, or exits 77 (the skip code) when there is none.
function chromiumOrSkip() {
  const chromium = findOnPath('chromium');
  if (!chromium) {
    process.stdout.write('skip: chromium is not on PATH\n');
    process.exit(77);
  }
  return chromium;
}

// Headless Chromium with its own profile (also its HOME). insecure: accept
// any certificate, for a bridge with a self-signed one.
function launch(chromium, profile, { insecure = false } = {}) {
  const args = [
    '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--disable-breakpad', '--no-default-browser-check',
    '--disable-domain-reliability', '--disable-client-side-phishing-detection',
    // Nothing may be looked up or fetched beyond the loopback address.
    '--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1',
  ];
  if (insecure) args.push('--ignore-certificate-errors');
  if (process.getuid() === 0) args.push('--no-sandbox'); // the sandbox refuses to run as root
  const options = { executablePath: chromium, headless: true, pipe: true, userDataDir: profile, args,
    env: { ...process.env, HOME: profile } };
  if (insecure) options.acceptInsecureCerts = true;
  return puppeteer.launch(options);
}

// A new page on the web console at url, 1100 wide and `height` high, once
// it shows its connection open; page.errors collects what its scripts throw
// and the errors on its console. Chromium reports a 404 or 500 of /status
// there, which the page answers by hiding the client list: not an error.
async function openConsole(browser, url, height, waitMs) {
  const page = await browser.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e && e.message ? e.message : e)));
  page.on('console', (m) => {
    if (m.type() === 'error' && !/\/status$/.test(m.location().url || '')) errors.push(m.text());
  });
  await page.setViewport({ width: 1100, height });
  await page.goto(url, { waitUntil: 'load', timeout: waitMs });
  await page.waitForFunction(() => document.getElementById('state').dataset.state === 'open',
    { timeout: waitMs, polling: 50 });
  page.errors = errors;
  return page;
}

function noErrors(page) {
  check(page.errors.length === 0, 'errors in the page: ' + page.errors.join(' | '));
}

// Runs main; a throw prints "fail: ..." and exits 1, and so does a run
// longer than limitMs (none: no bound here, the caller keeps one). Once
// main is done the script ends, whatever handle is still open.
function run(main, limitMs) {
  const deadline = limitMs ? setTimeout(() => {
    process.stdout.write('fail: the browser steps took too long\n');
    process.exit(1);
  }, limitMs) : null;
  main().then(() => {
    if (deadline) clearTimeout(deadline);
    process.exit(0);
  }, (e) => {
    process.stdout.write('fail: ' + (e && e.stack ? e.stack : e) + '\n');
    process.exit(1);
  });
}

module.exports = { step, check, chromiumOrSkip, launch, openConsole, noErrors, run };
