// The web console's line bar in headless Chromium: each case starts "the
// server" with the options it needs, loads the console from it and works
// the bar, checking what reaches the device side. Prints "step NAME" per
// finished check; a failure prints "fail: ..." and exits 1; exits 77 when
// Chromium or the node modules are missing.
//
// node control_page.js EMBED_DIR [SCREENSHOT]
// node control_page.js --bridge URL MODEM_FILE
//   the real bridge on a pty under the ioctl recorder (line_bar_test.cpp):
//   the bar changes the speed and DTR (the caller checks the device), and
//   the lamps follow the recorder's modem file, which this script writes.
//
// The server under test is made by startServer below; today that is the
// stand-in of control_server.js. Another one (the bridge on a pty) needs
// only the same members: url, line, waitLine, waitBreak, data, waitData,
// setModem, device, error, dropControl, controlOpens, close; requests is
// optional (only a stand-in sees the page's messages themselves).
'use strict';

const fs = require('fs');
const os = require('os');
const path = require('path');

let common, fakeServer;
try {
  common = require('./browser_common.js');
  fakeServer = require('./control_server.js');
} catch (e) {
  process.stdout.write('skip: ' + e.message + '\n');
  process.exit(77);
}
const { step, check, chromiumOrSkip, launch, run, openConsole, noErrors } = common;

const bridgeMode = process.argv[2] === '--bridge';
const [embedDir, shotPath] = bridgeMode ? [] : process.argv.slice(2);
const [bridgeUrl, modemFile] = bridgeMode ? process.argv.slice(3) : [];
const STEP_WAIT = 20000;
const FIFO_REASON = 'line control on a FIFO pair: answered, not applied';

function startServer(options) {
  return fakeServer.start({ root: embedDir, ...options });
}

// What the bar shows, read in the page.
function barView() {
  const $ = (id) => document.getElementById(id);
  const lamps = {};
  for (const name of ['cts', 'dsr', 'cd', 'ri']) lamps[name] = $(name).dataset.on === 'true';
  return {
    hidden: $('line').hidden, disabled: $('line-set').disabled, note: $('line-note').textContent,
    error: $('line-error').textContent, speed: $('speed').value, custom: $('speed-custom').value,
    customShown: !$('speed-custom').hidden, data: $('data').value, parity: $('parity').value,
    stop: $('stop').value, flow: $('flow').value, dtr: $('dtr').getAttribute('aria-pressed'),
    rts: $('rts').getAttribute('aria-pressed'), lamps, role: $('role').hidden ? '' : $('role').textContent,
    device: $('device').hidden ? '' : $('device').textContent, sendFile: $('send-file').disabled,
  };
}

// Waits until want(view) holds in the page; the last view goes with a failure.
async function waitBar(page, want, what) {
  const fn = `(${want})((${barView})())`;
  await page.waitForFunction(fn, { timeout: STEP_WAIT, polling: 50 }).catch(async () => {
    throw new Error('the bar never showed ' + what + ': ' + JSON.stringify(await page.evaluate(barView)));
  });
}

// The stand-in has no /status unless a case gives it one.
function open(browser, server) {
  return openConsole(browser, server.url, 500, STEP_WAIT);
}

async function typeInTerminal(page, text) {
  await page.focus('.xterm-helper-textarea');
  await page.keyboard.type(text);
  await page.keyboard.press('Enter');
}

// A serial line this client controls: every control of the bar.
async function serialLine(browser) {
  const server = await startServer({});
  const page = await open(browser, server);
  try {
    await waitBar(page, (v) => !v.hidden && !v.disabled && v.speed === '115200', 'the line');
    const v = await page.evaluate(barView);
    check(v.data === '8' && v.parity === 'none' && v.stop === '1' && v.flow === 'none' && v.dtr === 'true' &&
      v.rts === 'true' && v.note === '' && !v.customShown, 'the line as sent: ' + JSON.stringify(v));
    check(JSON.stringify(v.lamps) === JSON.stringify({ cts: true, dsr: false, cd: true, ri: false }),
      'the lamps as sent: ' + JSON.stringify(v.lamps));
    // Each control is named for assistive technology, the toggles say their state.
    const named = {};
    const walk = (n) => { if (n.name) named[n.role + ' ' + n.name] = n; (n.children || []).forEach(walk); };
    walk(await page.accessibility.snapshot({ interestingOnly: true }));
    for (const want of ['combobox Speed', 'combobox Data', 'combobox Parity', 'combobox Stop', 'combobox Flow',
      'button Break'])
      check(named[want], 'no ' + want + ' in the accessibility tree: ' + Object.keys(named).join(', '));
    check(named['button DTR'] && named['button DTR'].pressed === true && named['button RTS'] &&
      named['button RTS'].pressed === true, 'DTR and RTS are not pressed toggles: ' + Object.keys(named).join(', '));
    step('shown');

    await page.select('#speed', '9600');
    await server.waitLine((l) => l.speed === 9600, 'speed 9600');
    if (server.requests) {
      const sets = server.requests().filter((m) => m.type === 'set');
      check(sets.length === 1 && JSON.stringify(sets[0]) === '{"type":"set","speed":9600}',
        'one set of the speed alone: ' + JSON.stringify(sets));
    }
    step('speed');

    // A rate the list does not have, typed into the field.
    await page.select('#speed', 'custom');
    await page.waitForFunction(() => document.activeElement === document.getElementById('speed-custom'),
      { timeout: STEP_WAIT });
    await page.evaluate(() => { document.getElementById('speed-custom').value = ''; });
    await page.keyboard.type('250000');
    await page.keyboard.press('Enter');
    await server.waitLine((l) => l.speed === 250000, 'speed 250000');
    await waitBar(page, (v) => v.speed === 'custom' && v.customShown && v.custom === '250000', 'the custom speed');
    step('custom-speed');

    await page.select('#data', '7');
    await page.select('#parity', 'even');
    await page.select('#stop', '2');
    await server.waitLine((l) => l.data === 7 && l.parity === 'even' && l.stop === '2', '7E2');
    await page.select('#flow', 'hardware');
    await server.waitLine((l) => l.flow === 'hardware', 'hardware flow control');
    await waitBar(page, (v) => v.data === '7' && v.parity === 'even' && v.stop === '2' && v.flow === 'hardware',
      '7E2 with hardware flow');
    step('frame');

    await page.click('#dtr');
    await server.waitLine((l) => l.dtr === false, 'DTR off');
    await waitBar(page, (v) => v.dtr === 'false' && v.rts === 'true', 'DTR off');
    await page.click('#rts');
    await server.waitLine((l) => l.rts === false, 'RTS off');
    await page.click('#dtr');
    await server.waitLine((l) => l.dtr === true, 'DTR on again');
    await waitBar(page, (v) => v.dtr === 'true' && v.rts === 'false', 'DTR on, RTS off');
    step('dtr-rts');

    await page.click('#break');
    await server.waitBreak(250);
    step('break');

    server.setModem({ cts: false, dsr: true, cd: false, ri: true });
    await waitBar(page, (v) => !v.lamps.cts && v.lamps.dsr && !v.lamps.cd && v.lamps.ri, 'the new modem lines');
    const said = await page.$eval('#ri', (n) => n.textContent);
    check(said === 'RI on', 'the RI lamp reads "' + said + '"');
    step('lamps');

    server.device(true);
    await waitBar(page, (v) => v.device === 'device gone', 'device gone');
    server.device(false);
    await waitBar(page, (v) => v.device === 'device back', 'device back');
    server.error('speed not taken');
    await waitBar(page, (v) => v.error === 'speed not taken', 'the error');
    step('device');

    await typeInTerminal(page, 'typed-here');
    await server.waitData('typed-here\r');
    step('typed');
    if (shotPath) await page.screenshot({ path: shotPath });

    // The server drops the control connection: the page finds it again.
    const opens = server.controlOpens();
    server.dropControl();
    await page.waitForFunction(() => document.getElementById('line-set').disabled, { timeout: STEP_WAIT, polling: 20 })
      .catch(() => {}); // the reconnect may come before a poll sees the gap
    for (let waited = 0; server.controlOpens() === opens && waited < STEP_WAIT; waited += 50)
      await new Promise((r) => setTimeout(r, 50));
    check(server.controlOpens() > opens, 'no second control connection');
    await waitBar(page, (v) => !v.disabled && v.note === '' && v.speed === 'custom' && v.custom === '250000',
      'the line again');
    // Chromium reports the dropped socket on its console; script errors still count.
    page.errors = page.errors.filter((e) => !/WebSocket/.test(e));
    noErrors(page);
    step('reconnected');
  } finally {
    await page.close();
    await server.close();
  }
}

// The bar is shown but takes no input; the reason says why.
async function inactive(browser, options, reason, name) {
  const server = await startServer(options);
  const page = await open(browser, server);
  try {
    await waitBar(page, (v) => !v.hidden, 'the line');
    await waitBar(page, `(v) => v.disabled && v.note === ${JSON.stringify(reason)}`, 'the reason ' + reason);
    const before = server.line();
    await page.click('#dtr').catch(() => {});
    await page.click('#break').catch(() => {});
    await new Promise((r) => setTimeout(r, 300));
    check(JSON.stringify(server.line()) === JSON.stringify(before) && (!server.requests || server.requests().length === 0),
      'an inactive bar sent: ' + JSON.stringify(server.requests ? server.requests() : server.line()));
    noErrors(page);
    step(name);
    return { server, page };
  } catch (e) {
    await page.close();
    await server.close();
    throw e;
  }
}

async function viewOnly(browser) {
  const { server, page } = await inactive(browser, { role: { role: 'ro', user: 'eve', writer: 'ann' } },
    'view only: the line is not yours to change', 'ro-bar');
  try {
    await waitBar(page, (v) => v.role === 'view only \u00b7 ann writes' && v.sendFile, 'the view-only badge');
    await typeInTerminal(page, 'viewer-typed');
    await new Promise((r) => setTimeout(r, 500));
    check(!server.data().includes('viewer'), 'a viewer\'s keys reached the device: ' + JSON.stringify(server.data()));
    noErrors(page);
    step('ro-input');
  } finally {
    await page.close();
    await server.close();
  }
}

// The terminal's text as the DOM renderer shows it, one line per row.
function rowsText() {
  const rows = document.querySelector('.xterm-rows');
  return rows ? Array.from(rows.children, (r) => r.textContent).join('\n') : '';
}

// A data socket that drops and reconnects: with a history (the stand-in
// sends its greeting to every new data socket, as the history's start)
// the page shows it once; without one it keeps what it showed. The
// writer's own page says it writes.
async function reconnect(browser) {
  for (const history of [true, false]) {
    const server = await startServer({ role: { role: 'rw', user: '', writer: '127.0.0.1:1', writing: true, history } });
    const page = await open(browser, server);
    try {
      await waitBar(page, (v) => v.role === 'read-write', 'the writer\'s own role');
      await page.waitForFunction(`(${rowsText})().includes('fake device ready')`, { timeout: STEP_WAIT, polling: 50 });
      server.emit('line one\r\n');
      await page.waitForFunction(`(${rowsText})().includes('line one')`, { timeout: STEP_WAIT, polling: 50 });
      server.dropData();
      const want = history ? `!t.includes('line one') && t.includes('fake device ready')`
        : `t.split('fake device ready').length === 3`;
      await page.waitForFunction(`((t) => ${want})((${rowsText})())`,
        { timeout: STEP_WAIT, polling: 50 }).catch(async () => {
        throw new Error('after the reconnect: ' + JSON.stringify(await page.evaluate(rowsText)));
      });
      await new Promise((r) => setTimeout(r, 500));
      const text = await page.evaluate(rowsText);
      check(text.split('fake device ready').length === (history ? 2 : 3), 'shown: ' + JSON.stringify(text));
      check(text.includes('line one') === !history, 'the earlier line: ' + JSON.stringify(text));
      page.errors = page.errors.filter((e) => !/WebSocket/.test(e));
      noErrors(page);
      step(history ? 'history-once' : 'kept-without-history');
    } finally {
      await page.close();
      await server.close();
    }
  }
}

// A server whose /control is just one more data socket (as before line
// control): the bar stays hidden and nothing goes there.
async function withoutControl(browser) {
  const server = await startServer({ absent: true });
  const page = await open(browser, server);
  try {
    await typeInTerminal(page, 'plain-console');
    await server.waitData('plain-console\r');
    await new Promise((r) => setTimeout(r, 500));
    const v = await page.evaluate(barView);
    check(v.hidden && v.role === '', 'the bar shows without /control: ' + JSON.stringify(v));
    check(!server.data().includes('"type"'), 'the page spoke on a data socket: ' + JSON.stringify(server.data()));
    noErrors(page);
    step('no-control');
  } finally {
    await page.close();
    await server.close();
  }
}

// The bar against the real bridge: what it shows is what the device has.
async function bridgeLine(browser) {
  const page = await open(browser, { url: bridgeUrl });
  try {
    await waitBar(page, (v) => !v.hidden && !v.disabled && v.speed === '115200' && v.note === '', 'the line');
    await waitBar(page, (v) => v.lamps.cts && v.lamps.dsr && !v.lamps.cd && !v.lamps.ri, 'CTS and DSR on');
    step('shown');
    await page.select('#speed', '9600');
    await waitBar(page, (v) => v.speed === '9600', 'speed 9600 in effect');
    step('speed');
    await page.click('#dtr');
    await waitBar(page, (v) => v.dtr === 'false', 'DTR off in effect');
    step('dtr');
    fs.writeFileSync(modemFile, 'CD RI\n');
    await waitBar(page, (v) => !v.lamps.cts && !v.lamps.dsr && v.lamps.cd && v.lamps.ri, 'CD and RI on');
    step('lamps');
    noErrors(page);
  } finally {
    await page.close();
  }
}

async function main() {
  const chromium = chromiumOrSkip();
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvelin-control-'));
  const browser = await launch(chromium, profile);
  try {
    if (bridgeMode) {
      await bridgeLine(browser);
      step('done');
      return;
    }
    await serialLine(browser);
    const fifo = await inactive(browser, { serial: false }, FIFO_REASON, 'fifo');
    await fifo.page.close();
    await fifo.server.close();
    const held = await inactive(browser, { control: 'no' }, 'line control is held by another client or not allowed here',
      'held');
    await held.page.close();
    await held.server.close();
    await viewOnly(browser);
    await withoutControl(browser);
    await reconnect(browser);
    step('done');
  } finally {
    await browser.close();
    fs.rmSync(profile, { recursive: true, force: true });
  }
}

run(main, 10 * STEP_WAIT);
