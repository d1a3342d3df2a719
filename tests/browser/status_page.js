// The web console's client list, timestamps and Save in headless
// Chromium: each case starts "the server", loads the console from it,
// makes the server report or print something and checks what the page
// shows or downloads. Prints "step NAME" per finished check; a failure
// prints "fail: ..." and exits 1; exits 77 when Chromium or the node
// modules are missing.
//
// node status_page.js EMBED_DIR [SCREENSHOT [PROGRAM]]
//
// The server under test is made by startServer below; today that is the
// stand-in of control_server.js. Another one needs the members url, emit
// (what the device prints: a string as a text frame, a Buffer as a binary
// one), dropData, statusHits and close; the client-list cases also need
// setStatus, which only a stand-in has (the real program reports its own
// clients, so those cases would connect them instead), and the options
// status and auth. With PROGRAM, one more case runs the list against the
// real program (realServer: url, emit, close), connecting its clients.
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

const [embedDir, shotPath, programPath] = process.argv.slice(2);
const STEP_WAIT = 20000;
const KEEP = 4 * 1048576; // what Save keeps
const GREETING = 'fake device ready\r\n'; // what the stand-in sends each data socket first

function startServer(options) {
  return fakeServer.start({ root: embedDir, ...options });
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// A 404 or 500 of /status is what some cases are about.
function open(browser, server) {
  return openConsole(browser, server.url, 600, STEP_WAIT);
}

// ---- the client list ----

function client(slot, kind, peer, role, bytesIn, bytesOut, suspended, user) {
  return { slot, kind, peer, role, ...(user ? { user } : {}), since: '2026-12-18T21:49:03.512Z', bytes_in: bytesIn, bytes_out: bytesOut,
    suspended };
}

function status(clients) {
  return {
    version: '1.0.0',
    com: { path: '/dev/ttyFAKE', kind: 'serial', settings: { speed: 115200, data: 8, parity: 'none', stop: '1',
      flow: 'none' }, state: 'open' },
    uptime_s: 3723, bytes_from_com: 4096, bytes_to_com: 17, clients, cut_behind: 1,
  };
}

// What the list shows, read in the page.
function listView() {
  const panel = document.getElementById('clients');
  const rows = Array.from(document.querySelectorAll('#clients-rows tr'), (tr) => ({
    cells: Array.from(tr.children, (td) => td.textContent), suspended: tr.dataset.suspended,
  }));
  return { hidden: panel.hidden, open: panel.open, summary: document.getElementById('clients-summary').textContent,
    rows };
}

async function waitList(page, want, what) {
  const fn = `(${want})((${listView})())`;
  await page.waitForFunction(fn, { timeout: STEP_WAIT, polling: 50 }).catch(async () => {
    throw new Error('the list never showed ' + what + ': ' + JSON.stringify(await page.evaluate(listView)));
  });
}

async function clientList(browser) {
  const three = [
    client(1, 'WS', '127.0.0.1:40112', 'rw', 17, 4096, false, 'ann'),
    client(4, 'TLS', '[::1]:40200', 'ro', 0, 4096, false),
    client(7, 'TELNET', '192.0.2.7:23', 'ro', 2048, 1536, true),
  ];
  const server = await startServer({ status: status(three) });
  const page = await open(browser, server);
  try {
    await waitList(page, (v) => !v.hidden && v.rows.length === 3, 'three clients');
    const v = await page.evaluate(listView);
    const cells = v.rows.map((r) => r.cells.filter((c, i) => i !== 5)); // "since" is local time
    check(JSON.stringify(cells) === JSON.stringify([
      ['1', 'WS', '127.0.0.1:40112', 'ann', 'read-write', '17 B', '4.0 KiB', ''],
      ['4', 'TLS', '[::1]:40200', '', 'view only', '0 B', '4.0 KiB', ''],
      ['7', 'TELNET', '192.0.2.7:23', '', 'view only', '2.0 KiB', '1.5 KiB', 'suspended'],
    ]), 'the rows: ' + JSON.stringify(v.rows));
    check(v.rows[2].suspended === 'true' && v.rows[0].suspended === 'false',
      'suspended marks: ' + JSON.stringify(v.rows));
    // The local time of 21:49:03.512Z, as the page's zone has it.
    const since = await page.evaluate(() => new Date('2026-12-18T21:49:03.512Z').toTimeString().slice(0, 8));
    check(v.rows.every((r) => r.cells[5] === since), 'since is not ' + since + ': ' + JSON.stringify(v.rows));
    check(v.summary === '3 clients \u00b7 /dev/ttyFAKE open \u00b7 up 1 h 2 min \u00b7 4.0 KiB from the device, ' +
      '17 B to it \u00b7 1 cut for falling behind', 'the summary: ' + v.summary);
    // A table with named columns, and the panel reachable as a disclosure.
    const named = [];
    const walk = (n) => { if (n.name) named.push(n.role + ' ' + n.name); (n.children || []).forEach(walk); };
    walk(await page.accessibility.snapshot({ interestingOnly: false }));
    for (const want of ['columnheader Peer', 'columnheader User', 'columnheader Kind', 'cell [::1]:40200', 'DisclosureTriangle 3 clients'])
      check(named.some((n) => n.startsWith(want)), 'no ' + want + ' in the accessibility tree: ' + named.join(', '));
    check(server.statusHits().every((h) => h.site === 'same-origin'), 'a look that is not same-origin: ' +
      JSON.stringify(server.statusHits()));
    step('three-clients');
    if (shotPath) await page.screenshot({ path: shotPath });

    // Nothing is looked at until the server says the clients changed.
    const before = server.statusHits().length;
    await sleep(3000);
    check(server.statusHits().length === before, 'looked at /status unasked: ' + JSON.stringify(server.statusHits()));
    // Refreshed: a client leaves, another is suspended no more, one comes.
    server.setStatus(status([
      client(1, 'WSS', '127.0.0.1:40112', 'rw', 18, 8192, false),
      client(7, 'TELNET', '192.0.2.7:23', 'ro', 2048, 1536, false),
      client(9, 'UDP', '192.0.2.9:5000', 'rw', 1, 1, false),
    ]));
    await waitList(page, (v) => v.rows.length === 3 && v.rows[0].cells[1] === 'WSS' && v.rows[1].cells[8] === '' &&
      v.rows[2].cells[1] === 'UDP', 'the refreshed list');
    check(server.statusHits().length === before + 1, 'one look for one change: ' +
      JSON.stringify(server.statusHits()));
    step('refreshed');

    // A failing status hides the list; it comes back with the status.
    server.setStatus(false);
    await waitList(page, (v) => v.hidden, 'nothing on a 500');
    server.setStatus(status([client(2, 'RAW', '10.0.0.2:1000', 'rw', 0, 0, false)]));
    await waitList(page, (v) => !v.hidden && v.rows.length === 1 && v.summary.startsWith('1 client \u00b7'),
      'one client');
    // Gone with the data socket, back when it reconnects.
    server.dropData();
    await waitList(page, (v) => v.hidden, 'nothing while disconnected');
    await page.waitForFunction(() => document.getElementById('state').dataset.state === 'open',
      { timeout: STEP_WAIT, polling: 50 });
    await waitList(page, (v) => !v.hidden && v.rows.length === 1, 'the client after the reconnect');
    page.errors = page.errors.filter((e) => !/WebSocket/.test(e));
    noErrors(page);
    step('hidden-and-back');
  } finally {
    await page.close();
    await server.close();
  }
}

// Behind a login the list comes with the page's own credentials.
async function signedIn(browser) {
  const server = await startServer({ status: status([client(3, 'WSS', '127.0.0.1:1', 'rw', 0, 0, false)]),
    auth: 'ann:secret' });
  const page = await browser.newPage();
  try {
    await page.authenticate({ username: 'ann', password: 'secret' });
    await page.goto(server.url, { waitUntil: 'load', timeout: STEP_WAIT });
    await page.waitForFunction(() => document.getElementById('state').dataset.state === 'open',
      { timeout: STEP_WAIT, polling: 50 });
    await waitList(page, (v) => !v.hidden && v.rows.length === 1 && v.rows[0].cells[1] === 'WSS', 'the client');
    check(server.statusHits().some((h) => h.auth), 'no look at /status carried the login: ' +
      JSON.stringify(server.statusHits()));
    step('signed-in');
  } finally {
    await page.close();
    await server.close();
  }
}

// A server without /status: the console looks as before and stops asking.
async function noStatus(browser) {
  const server = await startServer({});
  const page = await open(browser, server);
  try {
    await sleep(4500);
    const v = await page.evaluate(listView);
    check(v.hidden, 'the list shows without /status: ' + JSON.stringify(v));
    check(server.statusHits().length === 1, 'asked a 404 again: ' + JSON.stringify(server.statusHits()));
    noErrors(page);
    step('no-status');
  } finally {
    await page.close();
    await server.close();
  }
}

// The real program as a WebSocket server on a FIFO pair it makes (-I):
// the device's end is ours (we write DIR/com.r, read DIR/com.w).
async function realServer(program) {
  const net = require('net');
  const { spawn } = require('child_process');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvelin-real-'));
  const port = await new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.on('error', reject);
    probe.listen(0, '127.0.0.1', () => { const p = probe.address().port; probe.close(() => resolve(p)); });
  });
  const com = path.join(dir, 'com');
  const child = spawn(program, ['-lp', String(port), '-w', '-E', '-I', com], { cwd: dir, stdio: 'ignore' });
  const gone = new Promise((resolve) => child.on('exit', resolve));
  let toDevice = null;
  let fromDevice = null;
  const stop = async () => {
    if (child.exitCode === null) child.kill('SIGTERM');
    // A timer left pending would keep Node running after the last step.
    let timer = null;
    await Promise.race([gone, new Promise((resolve) => { timer = setTimeout(resolve, STEP_WAIT); })]);
    clearTimeout(timer);
    if (child.exitCode === null) child.kill('SIGKILL');
    for (const fd of [toDevice, fromDevice]) if (fd !== null) fs.closeSync(fd);
    fs.rmSync(dir, { recursive: true, force: true });
  };
  try {
    for (let waited = 0; !fs.existsSync(com + '.w'); waited += 50) {
      check(waited < STEP_WAIT && child.exitCode === null, 'the program made no FIFO pair');
      await sleep(50);
    }
    // Both ends in the order the program opens them: .r, then .w.
    toDevice = await new Promise((resolve, reject) => fs.open(com + '.r', 'w', (e, fd) => (e ? reject(e) : resolve(fd))));
    fromDevice = await new Promise((resolve, reject) => fs.open(com + '.w', 'r', (e, fd) => (e ? reject(e) : resolve(fd))));
    const url = 'http://127.0.0.1:' + port + '/';
    for (let waited = 0; ; waited += 100) {
      const up = await fetch(url + 'info').then((r) => r.ok, () => false);
      if (up) break;
      check(waited < STEP_WAIT, 'the program never answered');
      await sleep(100);
    }
    return { url, com, emit: (text) => fs.writeSync(toDevice, text), close: stop };
  } catch (e) {
    await stop();
    throw e;
  }
}

// The page's own data socket and a raw client as the real program lists
// them, with what went to each.
async function realProgram(browser) {
  const net = require('net');
  const server = await realServer(programPath);
  const page = await open(browser, server);
  let raw = null;
  try {
    const own = (v) => v.rows.filter((r) => r.cells[1] === 'WS' && r.cells[4] === 'read-write' &&
      /^127\.0\.0\.1:\d+$/.test(r.cells[2]));
    await waitList(page, (v) => !v.hidden && v.rows.some((r) => r.cells[1] === 'WS'), 'the page itself');
    const v = await page.evaluate(listView);
    check(own(v).length >= 1, 'the page is not a read-write WS client: ' + JSON.stringify(v.rows));
    check(v.summary.includes(server.com + ' open'), 'the summary: ' + v.summary);
    server.emit('real-device\r\n');
    await waitList(page, (v) => v.rows.some((r) => r.cells[1] === 'WS' && r.cells[7] === '13 B'),
      '13 bytes out to the page');
    raw = net.connect(Number(new URL(server.url).port), '127.0.0.1');
    await new Promise((resolve, reject) => { raw.on('connect', resolve); raw.on('error', reject); });
    raw.write('raw!');
    // The predicate runs in the page: the peer goes in as text.
    const peer = JSON.stringify('127.0.0.1:' + raw.localPort);
    await waitList(page, `(v) => v.rows.some((r) => r.cells[1] === 'RAW' && r.cells[6] === '4 B' &&
      r.cells[2] === ${peer})`, 'the raw client with its 4 bytes in');
    // The page got what the raw client typed too (forwarding).
    await waitList(page, (v) => v.rows.some((r) => r.cells[1] === 'WS' && r.cells[7] === '17 B'),
      '17 bytes out to the page');
    raw.destroy();
    raw = null;
    await waitList(page, (v) => !v.rows.some((r) => r.cells[1] === 'RAW'), 'the raw client gone');
    noErrors(page);
    step('real-program');
  } finally {
    if (raw) raw.destroy();
    await page.close();
    await server.close();
  }
}

// ---- timestamps ----

function rowsText() {
  const rows = document.querySelector('.xterm-rows');
  return rows ? Array.from(rows.children, (r) => r.textContent.replace(/\s+$/, '')).filter((t) => t).join('\n') : '';
}

async function waitRows(page, pred, what) {
  await page.waitForFunction(`(${pred})((${rowsText})())`, { timeout: STEP_WAIT, polling: 50 }).catch(async () => {
    throw new Error('the terminal never showed ' + what + ': ' + JSON.stringify(await page.evaluate(rowsText)));
  });
}

async function timestamps(browser) {
  const server = await startServer({});
  const page = await open(browser, server);
  try {
    await waitRows(page, (t) => t === 'fake device ready', 'the greeting');
    server.emit('pre'); // a line begun before the toggle stays as it began
    await waitRows(page, (t) => t.endsWith('pre'), 'pre');
    await page.click('#stamps');
    const before = await page.evaluate(() => Date.now());
    // Lines across chunks, in text and binary frames, a UTF-8 character
    // split between two binary frames, and an empty line.
    server.emit('tail\r\none\r\ntw');
    server.emit('o\r\n');
    server.emit(Buffer.from('three\r\ngr\xc3', 'latin1'));
    server.emit(Buffer.from('\xbc\xc3\x9fe\r\n', 'latin1'));
    server.emit('\r\nlast');
    await waitRows(page, (t) => t.endsWith('last'), 'the stamped lines');
    const after = await page.evaluate(() => Date.now());
    const rows = (await page.evaluate(rowsText)).split('\n');
    const S = '(\\d\\d):(\\d\\d):(\\d\\d)\\.(\\d\\d\\d) ';
    const want = ['fake device ready', '^pretail$', '^' + S + 'one$', '^' + S + 'two$', '^' + S + 'three$',
      '^' + S + 'grüße$', '^' + S.slice(0, -1) + '$' /* its blank trimmed */, '^' + S + 'last$'];
    check(rows.length === want.length && rows.slice(1).every((r, i) => new RegExp(want[i + 1]).test(r)),
      'the rows: ' + JSON.stringify(rows));
    // Local time, between the toggle and the last row.
    const times = await page.evaluate((list) => list.map((text) => {
      const [h, m, s, ms] = text.slice(0, 12).split(/[:.]/).map(Number);
      const d = new Date();
      d.setHours(h, m, s, ms);
      return d.getTime();
    }), rows.slice(2));
    check(times.every((t) => t >= before - 1000 && t <= after + 1000), 'stamps outside ' + before + '..' + after +
      ': ' + JSON.stringify(rows));
    step('stamped');

    await page.click('#stamps');
    server.emit('\r\nplain\r\n');
    await waitRows(page, (t) => t.endsWith('plain'), 'plain');
    const last = (await page.evaluate(rowsText)).split('\n').pop();
    check(last === 'plain', 'a stamp with the toggle off: ' + JSON.stringify(last));
    step('unstamped');
    // The line ended while the toggle was off: the next one is stamped.
    await page.click('#stamps');
    server.emit('again');
    await waitRows(page, (t) => t.endsWith('again'), 'again');
    const again = (await page.evaluate(rowsText)).split('\n').pop();
    check(new RegExp('^' + S + 'again$').test(again), 'no stamp on the first line after turning it on: ' +
      JSON.stringify(again));
    noErrors(page);
    step('stamped-again');
  } finally {
    await page.close();
    await server.close();
  }
}

// ---- Save ----

// Clicks Save with downloads going to a fresh directory; the file's name and bytes.
async function saved(browser, page) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvelin-save-'));
  try {
    const cdp = await browser.target().createCDPSession();
    await cdp.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: dir });
    await page.click('#save');
    for (let waited = 0; waited < STEP_WAIT; waited += 50) {
      const done = fs.readdirSync(dir).filter((n) => !n.endsWith('.crdownload'));
      if (done.length > 0 && fs.readdirSync(dir).length === 1) {
        await cdp.detach();
        return { name: done[0], bytes: fs.readFileSync(path.join(dir, done[0])) };
      }
      await sleep(50);
    }
    throw new Error('no download in ' + STEP_WAIT + ' ms: ' + JSON.stringify(fs.readdirSync(dir)));
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

async function save(browser) {
  const server = await startServer({});
  const page = await open(browser, server);
  try {
    // Every byte value in a binary frame, UTF-8 in a text frame.
    const sent = [Buffer.from(GREETING)];
    const all = Buffer.alloc(256);
    for (let i = 0; i < 256; ++i) all[i] = i;
    const text = 'h\u00e9llo \u20ac \ud83d\ude00\r\n';
    server.emit(all);
    server.emit(text);
    sent.push(all, Buffer.from(text, 'utf8'));
    await waitRows(page, (t) => t.includes('llo'), 'the text');
    const first = await saved(browser, page);
    check(/^tarvelin-\d{8}-\d{6}\.log$/.test(first.name), 'the file name ' + first.name);
    check(first.bytes.equals(Buffer.concat(sent)), 'saved ' + first.bytes.length + ' bytes, not the ' +
      Buffer.concat(sent).length + ' received');
    step('saved');

    // Past the bound: the last 4 MiB, cut anywhere.
    for (let k = 0; k < 21; ++k) {
      let lines = '';
      for (let i = 0; lines.length < 250000; ++i) lines += 'piece ' + k + ' line ' + i + ' ' + 'x'.repeat(k) + '\r\n';
      const piece = Buffer.from(lines);
      server.emit(k % 2 ? piece : piece.toString());
      sent.push(piece);
    }
    server.emit('end-of-pieces\r\n');
    sent.push(Buffer.from('end-of-pieces\r\n'));
    await waitRows(page, (t) => t.endsWith('end-of-pieces'), 'the last piece');
    const whole = Buffer.concat(sent);
    check(whole.length > KEEP + 500000, 'sent only ' + whole.length);
    const second = await saved(browser, page);
    check(second.bytes.equals(whole.subarray(whole.length - KEEP)), 'saved ' + second.bytes.length +
      ' bytes, not the last ' + KEEP + ' of ' + whole.length);
    // Every byte value holds escape sequences xterm.js's parser complains about.
    page.errors = page.errors.filter((e) => !/^xterm\.js: Parsing error/.test(e));
    noErrors(page);
    step('saved-last-4-mib');
  } finally {
    await page.close();
    await server.close();
  }
}

async function main() {
  const chromium = chromiumOrSkip();
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvelin-status-'));
  const browser = await launch(chromium, profile);
  try {
    await clientList(browser);
    await noStatus(browser);
    await signedIn(browser);
    await timestamps(browser);
    await save(browser);
    if (programPath) await realProgram(browser);
    step('done');
  } finally {
    await browser.close();
    fs.rmSync(profile, { recursive: true, force: true });
  }
}

run(main, 10 * STEP_WAIT);
