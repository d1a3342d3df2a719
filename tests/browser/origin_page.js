// Headless Chromium as a browser with a page from elsewhere, for
// origin_test.cpp, which owns the bridge and its COM side. A page served
// here from another local port tries the bridge's WebSocket and posts to
// its port; then the page the bridge serves itself opens its WebSocket.
// Each finished step prints "step NAME RESULT"; a failure prints
// "fail: ..." and exits 1.
//
// node origin_page.js CHROMIUM PROFILE_DIR BRIDGE_PORT FOREIGN_PORT
'use strict';

const http = require('http');
const { step, launch, run } = require('./browser_common.js');

const [chromium, profile, bridgePort, foreignPort] = process.argv.slice(2);
const STEP_WAIT = 60000;
const BRIDGE = '127.0.0.1:' + bridgePort;

// Runs in the page: opens the WebSocket and sends `say` once it is open.
// "open" when the message went out, else "closed CODE".
function tryWebSocket(url, say) {
  return new Promise((resolve) => {
    const ws = new WebSocket(url);
    ws.onopen = () => {
      ws.send(say);
      const drained = () => {
        if (ws.bufferedAmount > 0) return setTimeout(drained, 20);
        ws.close(1000);
        resolve('open');
      };
      drained();
    };
    ws.onclose = (e) => resolve('closed ' + e.code);
  });
}

// The statuses Chromium reports on the page's console for a refused
// handshake and for a failed load (a no-cors response hides its status
// from the page itself). The report may come after the page's own events.
function watchStatuses(page) {
  const seen = { ws: [], http: [] };
  page.on('console', (m) => {
    const text = m.text();
    let found = /WebSocket handshake: Unexpected response code: (\d+)/.exec(text);
    if (found) seen.ws.push(found[1]);
    found = /responded with a status of (\d+)/.exec(text);
    if (found) seen.http.push(found[1]);
  });
  return seen;
}

// The first entry of `list`, waiting up to 5 s for it; "none".
async function firstOf(list) {
  for (let waited = 0; list.length === 0 && waited < 5000; waited += 50)
    await new Promise((r) => setTimeout(r, 50));
  return list.length > 0 ? list[0] : 'none';
}

function serveForeignPage() {
  const server = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end('<!doctype html><title>somewhere else</title><p>another site</p>');
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(Number(foreignPort), '127.0.0.1', () => resolve(server));
  });
}

async function main() {
  const server = await serveForeignPage();
  const browser = await launch(chromium, profile);
  try {
    await drive(browser);
  } finally {
    await browser.close();
    server.close();
    server.closeAllConnections(); // and the keep-alive ones close() would wait for
  }
}

async function drive(browser) {
  const page = await browser.newPage();
  const scriptErrors = [];
  page.on('pageerror', (e) => scriptErrors.push(String(e && e.message ? e.message : e)));
  const seen = watchStatuses(page);

  // Another site's page, as any page the user might visit.
  await page.goto('http://127.0.0.1:' + foreignPort + '/', { waitUntil: 'load', timeout: STEP_WAIT });
  const foreign = await page.evaluate(tryWebSocket, 'ws://' + BRIDGE + '/', 'from-foreign-page');
  step('foreign-ws', foreign === 'open' ? foreign : foreign + ' ' + (await firstOf(seen.ws)));
  // What any page may send anywhere without asking: a no-cors POST.
  const posted = await page.evaluate((url) =>
    fetch(url, { method: 'POST', mode: 'no-cors', body: 'INJECT-FROM-PAGE' }).then((r) => r.type, (e) => 'error ' + e),
    'http://' + BRIDGE + '/');
  step('foreign-fetch', posted + ' ' + (await firstOf(seen.http)));

  // The web console itself: its own connection opens, and so does one more.
  await page.goto('http://' + BRIDGE + '/', { waitUntil: 'load', timeout: STEP_WAIT });
  await page.waitForFunction(() => document.getElementById('state').dataset.state === 'open',
    { timeout: STEP_WAIT, polling: 100 });
  const own = await page.evaluate(tryWebSocket, 'ws://' + BRIDGE + '/', 'from-own-page');
  step('own-ws', own);
  if (scriptErrors.length) throw new Error('script errors: ' + scriptErrors.join(' | '));
  step('done', 'ok');
}

run(main, 4 * STEP_WAIT);
