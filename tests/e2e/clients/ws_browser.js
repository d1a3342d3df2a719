// Headless Chromium as a WebSocket client of the bridge, driven by
// puppeteer-core, for ws_clients_test.cpp, which owns the bridge and its
// COM side. Each finished step prints "step NAME"; a failure prints
// "fail: ..." and exits 1.
//
//   node ws_browser.js CHROMIUM PROFILE_DIR URL FILE
//
// Steps: "open"; "sent" (FILE went out as one ArrayBuffer); "shown" (the
// page received the text "21.5 °C"); "quiet" (no close or error event
// meanwhile); "closed" (the page closed with 1000 and the bridge answered).
'use strict';

const fs = require('fs');
const { step, launch, run } = require('../../browser/browser_common.js');

const [chromium, profile, url, filePath] = process.argv.slice(2);
const STEP_WAIT = 60000;

// Runs in the page: one socket, and a log of what it saw.
function connect(wsUrl) {
  window.seen = { text: '', binary: 0, events: [] };
  const ws = new WebSocket(wsUrl);
  ws.binaryType = 'arraybuffer';
  ws.onopen = () => window.seen.events.push('open');
  ws.onerror = () => window.seen.events.push('error');
  ws.onclose = (e) => window.seen.events.push('close ' + e.code + (e.wasClean ? ' clean' : ''));
  ws.onmessage = (e) => {
    if (typeof e.data === 'string') window.seen.text += e.data;
    else window.seen.binary += e.data.byteLength;
  };
  window.ws = ws;
}

async function main() {
  const browser = await launch(chromium, profile);
  try {
    await drive(browser);
  } finally {
    await browser.close();
  }
}

async function drive(browser) {
  const page = await browser.newPage();
  const events = () => page.evaluate(() => window.seen.events.join(', '));
  await page.evaluate(connect, url);
  await page.waitForFunction(() => window.seen.events.includes('open'), { timeout: STEP_WAIT });
  step('open');

  await page.evaluate((b64) => {
    const raw = atob(b64);
    const buf = new Uint8Array(raw.length);
    for (let i = 0; i < raw.length; i++) buf[i] = raw.charCodeAt(i);
    window.ws.send(buf.buffer);
  }, fs.readFileSync(filePath).toString('base64'));
  await page.waitForFunction(() => window.ws.bufferedAmount === 0, { timeout: STEP_WAIT, polling: 50 });
  step('sent');

  await page.waitForFunction(() => window.seen.text.includes('21.5 \u00b0C') || window.seen.events.length > 1,
    { timeout: STEP_WAIT, polling: 20 });
  const text = await page.evaluate(() => window.seen.text);
  if (!text.includes('21.5 \u00b0C')) throw new Error('text "' + text + '", events: ' + (await events()));
  step('shown');

  await new Promise((r) => setTimeout(r, 500));
  if ((await events()) !== 'open') throw new Error('events: ' + (await events()));
  step('quiet');

  await page.evaluate(() => window.ws.close(1000));
  await page.waitForFunction(() => window.seen.events.length > 1, { timeout: STEP_WAIT });
  const all = await events();
  if (all !== 'open, close 1000 clean') throw new Error('events: ' + all);
  step('closed');
}

run(main);
