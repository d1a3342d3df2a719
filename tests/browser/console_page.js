// Drives the web console in headless Chromium for console_test.cpp, which
// owns the bridge and its COM side. Each finished step prints "step NAME";
// a failure prints "fail: ..." and exits 1. Between the steps the C++ side
// acts: it checks COM, writes to it, and restarts the bridge.
//
// node console_page.js CHROMIUM PROFILE_DIR URL FILE_TO_SEND SCREENSHOT
'use strict';

const puppeteer = require('puppeteer-core');

const [chromium, profile, url, filePath, shotPath] = process.argv.slice(2);
const STEP_WAIT = 60000;
// What the C++ side writes to COM ends with this line, its first word red.
const RED_WORD = 'error';
const LAST_LINE = 'error: motor stalled (code 7)';

function step(name) {
  process.stdout.write('step ' + name + '\n');
}

// The terminal's text as the DOM renderer shows it, one line per row.
function rowsText() {
  const rows = document.querySelector('.xterm-rows');
  return rows ? Array.from(rows.children, (r) => r.textContent).join('\n') : '';
}

// The connection state the page shows is `want`.
function stateIs(want) {
  return document.getElementById('state').dataset.state === want;
}

// Functions handed to the page travel as text: they use nothing from here.
function waitState(page, want) {
  return page.waitForFunction(stateIs, { timeout: STEP_WAIT, polling: 100 }, want);
}

async function main() {
  const args = [
    '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--disable-breakpad', '--no-default-browser-check',
    '--disable-domain-reliability', '--disable-client-side-phishing-detection',
    // Nothing may be looked up or fetched beyond the loopback address.
    '--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1',
    '--ignore-certificate-errors',
  ];
  if (process.getuid() === 0) args.push('--no-sandbox'); // the sandbox refuses to run as root
  const browser = await puppeteer.launch({
    executablePath: chromium, headless: true, pipe: true, userDataDir: profile, args,
    acceptInsecureCerts: true, env: { ...process.env, HOME: profile },
  });
  try {
    await drive(browser);
  } finally {
    await browser.close();
  }
}

async function drive(browser) {
  const page = await browser.newPage();
  const scriptErrors = [];
  const consoleErrors = [];
  page.on('pageerror', (e) => scriptErrors.push(String(e && e.message ? e.message : e)));
  // A bridge without a status page answers the page's look at /status with
  // 404, which Chromium reports; the page hides the client list then.
  page.on('console', (m) => {
    if (m.type() === 'error' && !/\/status$/.test(m.location().url || '')) consoleErrors.push(m.text());
  });
  await page.setViewport({ width: 960, height: 540 });

  // Loads with the terminal drawn by xterm.js, connected, and the far side
  // in the title, with nothing refused by the policy or thrown.
  await page.goto(url, { waitUntil: 'load', timeout: STEP_WAIT });
  await waitState(page, 'open');
  await page.waitForFunction(() => document.title.startsWith('Tarvelin: '), { timeout: STEP_WAIT });
  const plain = await page.$eval('#notice', (n) => !n.hidden);
  if (plain) throw new Error('the page has no xterm.js: ' + (await page.$eval('#notice', (n) => n.textContent)));
  if (!(await page.$('.xterm-rows'))) throw new Error('no DOM-rendered terminal rows');
  if (scriptErrors.length || consoleErrors.length)
    throw new Error('errors on load: ' + scriptErrors.concat(consoleErrors).join(' | '));
  step('loaded');

  // Typed text and Enter (CR by default), shown by the local echo.
  await page.click('#echo');
  await page.focus('.xterm-helper-textarea');
  await page.keyboard.type('hello-from-page');
  await page.keyboard.press('Enter');
  await page.waitForFunction(`(${rowsText})().includes('hello-from-page')`, { timeout: STEP_WAIT, polling: 100 });
  step('typed');

  // The C++ side writes red text and a plain tail to COM.
  await page.waitForFunction(`(${rowsText})().includes('${LAST_LINE}')`,
    { timeout: STEP_WAIT, polling: 100 }).catch(async (e) => {
    throw new Error(e.message + '; the terminal shows: ' + (await page.evaluate(rowsText)));
  });
  const colour = await page.evaluate((t) => {
    const spans = Array.from(document.querySelectorAll('.xterm-rows span'));
    const red = spans.find((s) => s.textContent === t);
    const plain = spans.find((s) => s.textContent.includes('motor stalled'));
    const rgb = (s) => (s ? getComputedStyle(s).color.match(/\d+/g).map(Number) : null);
    return { cls: red ? red.className : '', red: rgb(red), plain: rgb(plain) };
  }, RED_WORD);
  // Red as the palette has it, applied through the style xterm.js writes at
  // run time: the policy must let that style through.
  const [r, g, b] = colour.red || [0, 0, 0];
  if (!colour.cls.includes('xterm-fg-1') || !(r > 150 && g < 100 && b < 100) || !colour.plain ||
      JSON.stringify(colour.red) === JSON.stringify(colour.plain))
    throw new Error('the text is not shown red: ' + JSON.stringify(colour));
  await page.screenshot({ path: shotPath });
  if (scriptErrors.length || consoleErrors.length)
    throw new Error('errors: ' + scriptErrors.concat(consoleErrors).join(' | '));
  step('coloured');

  // The C++ side restarts the bridge on the same port; the page finds it
  // again by itself. Chromium reports each refused attempt on its console:
  // from here on only script errors count.
  await waitState(page, 'closed');
  step('dropped');
  await waitState(page, 'open');
  await page.select('#eol', 'crlf');
  await page.focus('.xterm-helper-textarea');
  await page.keyboard.type('again');
  await page.keyboard.press('Enter');
  step('reconnected');

  // A file through the button's file chooser.
  const [chooser] = await Promise.all([page.waitForFileChooser({ timeout: STEP_WAIT }), page.click('#send-file')]);
  await chooser.accept([filePath]);
  await page.waitForFunction(() => / sent$/.test(document.getElementById('progress-text').textContent),
    { timeout: STEP_WAIT, polling: 100 }).catch(async (e) => {
    throw new Error(e.message + '; progress: ' + (await page.$eval('#progress-text', (n) => n.textContent)));
  });
  step('file-sent');
  if (scriptErrors.length) throw new Error('script errors: ' + scriptErrors.join(' | '));
  step('done');
}

const deadline = setTimeout(() => {
  process.stdout.write('fail: the browser steps took too long\n');
  process.exit(1);
}, 4 * STEP_WAIT);

main().then(() => {
  clearTimeout(deadline);
}, (e) => {
  process.stdout.write('fail: ' + (e && e.stack ? e.stack : e) + '\n');
  process.exit(1);
});
