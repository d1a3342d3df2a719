// A stand-in for the bridge's WebSocket port, for control_page.js and
// status_page.js: it serves the embedded console files with the bridge's
// headers, takes the data WebSocket at /, speaks the line-control protocol
// at /control over a simulated device line and, when given one, answers
// GET /status. Test-only; loopback only.
'use strict';

const fs = require('fs');
const http = require('http');
const path = require('path');
const { WebSocketServer } = require('ws');

// The embedded files as web/embed.cmake puts them together.
const FILES = {
  '/': ['index', 'text/html; charset=utf-8'],
  '/console.js': ['script', 'text/javascript; charset=utf-8'],
  '/console.css': ['style', 'text/css; charset=utf-8'],
  '/favicon.svg': ['icon', 'image/svg+xml'],
};

// The policy the bridge sends, so that the page is tried under it.
function policy(host) {
  return "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self'; " +
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'; connect-src 'self' ws://" + host + ' wss://' + host;
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// options: root (the embed directory), serial (false: a FIFO pair),
// control ('yes' | 'no'), role (null: no role message; else { role, user,
// writer }), absent (true: /control is one more data socket, as on a
// server that has no line control), status (null: /status is 404, as on a
// server without it; else the object it answers, changed by setStatus;
// false: a 500), auth ('user:password': every request and upgrade needs
// it by HTTP Basic, as with --auth).
async function start(options) {
  const opts = { serial: true, control: 'yes', role: null, absent: false, status: null, auth: null, ...options };
  const authorized = (req) =>
    !opts.auth || req.headers.authorization === 'Basic ' + Buffer.from(opts.auth).toString('base64');
  const files = {};
  for (const [p, [name, type]] of Object.entries(FILES))
    files[p] = { type, body: fs.readFileSync(path.join(opts.root, name)) };

  const line = {
    type: 'line', serial: opts.serial, applied: opts.serial, speed: 115200, data: 8, parity: 'none', stop: '1',
    flow: 'none', dtr: true, rts: true, break: false, control: opts.control,
  };
  const modem = { type: 'modem', cts: true, dsr: false, cd: true, ri: false };
  const state = {
    requests: [],     // what the page sent on /control, parsed
    breaks: [],       // ms of each break asked for
    data: '',         // what reached "the device" through any data socket, as latin1
    controlOpens: 0,
    controls: new Set(),
    datas: new Set(),
    status: opts.status,
    statusHits: [], // per GET /status: when (ms since start) and its Sec-Fetch-Site
  };
  const born = Date.now();

  const server = http.createServer((req, res) => {
    const file = req.method === 'GET' ? files[req.url] : undefined;
    const head = { 'Cache-Control': 'no-cache', 'X-Content-Type-Options': 'nosniff',
      'Content-Security-Policy': policy(req.headers.host || '') };
    if (req.url === '/status')
      state.statusHits.push({ at: Date.now() - born, site: req.headers['sec-fetch-site'] || '', auth: authorized(req) });
    if (!authorized(req)) {
      res.writeHead(401, { ...head, 'WWW-Authenticate': 'Basic realm="tarvelin", charset="UTF-8"',
        'Content-Type': 'text/plain; charset=utf-8' });
      res.end('401 Unauthorized\n');
    } else if (req.url === '/status' && state.status !== null) {
      if (state.status === false) {
        res.writeHead(500, { ...head, 'Content-Type': 'text/plain; charset=utf-8' });
        res.end('500 Internal Server Error\n');
      } else {
        res.writeHead(200, { ...head, 'Content-Type': 'application/json' });
        res.end(JSON.stringify(state.status));
      }
    } else if (req.url === '/info') {
      res.writeHead(200, { ...head, 'Content-Type': 'text/plain; charset=utf-8' });
      res.end(opts.serial ? '/dev/ttyFAKE 115200 8N1' : 'FIFO /tmp/fake');
    } else if (file) {
      res.writeHead(200, { ...head, 'Content-Type': file.type });
      res.end(file.body);
    } else {
      res.writeHead(404, { ...head, 'Content-Type': 'text/plain; charset=utf-8' });
      res.end('404 Not Found\n');
    }
  });
  const wss = new WebSocketServer({ noServer: true });
  const broadcast = (m) => {
    const text = JSON.stringify(m);
    for (const c of state.controls) c.send(text);
  };

  const serveData = (ws) => {
    state.datas.add(ws);
    ws.on('close', () => state.datas.delete(ws));
    ws.on('message', (d) => { state.data += Buffer.from(d).toString('latin1'); });
    ws.send('fake device ready\r\n');
  };

  const serveControl = (ws) => {
    state.controlOpens += 1;
    state.controls.add(ws);
    ws.on('close', () => state.controls.delete(ws));
    ws.on('message', (d, binary) => {
      let m = null;
      try {
        m = binary ? null : JSON.parse(String(d));
      } catch (e) {
        m = null;
      }
      if (!m || typeof m !== 'object') {
        ws.send(JSON.stringify({ type: 'error', text: 'malformed message' }));
        return;
      }
      state.requests.push(m);
      if (opts.control !== 'yes' || !opts.serial || (opts.role && opts.role.role !== 'rw')) {
        ws.send(JSON.stringify(line)); // refused: answered with what is in effect
        return;
      }
      if (m.type === 'set') {
        for (const k of ['speed', 'data', 'parity', 'stop', 'flow']) if (k in m) line[k] = m[k];
      } else if (m.type === 'dtr' || m.type === 'rts') {
        line[m.type] = m.on === true;
      } else if (m.type === 'break') {
        state.breaks.push(m.ms);
      }
      broadcast(line);
    });
    ws.send(JSON.stringify(line));
    ws.send(JSON.stringify(modem));
    if (opts.role) ws.send(JSON.stringify({ type: 'role', ...opts.role }));
  };

  server.on('upgrade', (req, socket, head) => {
    // The page marks both its sockets with a query.
    const at = req.url.split('?')[0];
    const where = at === '/control' && !opts.absent ? 'control' : at === '/' || at === '/control' ? 'data' : '';
    if (!authorized(req)) {
      socket.end('HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm="tarvelin"\r\nContent-Length: 0\r\n\r\n');
      return;
    }
    if (!where) {
      socket.end('HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n');
      return;
    }
    wss.handleUpgrade(req, socket, head, (ws) => (where === 'control' ? serveControl(ws) : serveData(ws)));
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });

  // Waits until pred() holds, polling; throws with `what` after ms.
  const waitFor = async (pred, what, ms = 10000) => {
    for (let waited = 0; waited < ms; waited += 20) {
      if (pred()) return;
      await sleep(20);
    }
    throw new Error('the server saw no ' + what);
  };

  return {
    url: 'http://127.0.0.1:' + server.address().port + '/',
    // The device side, as the tests see it.
    line: () => ({ ...line }),
    waitLine: (pred, what) => waitFor(() => pred(line), what),
    waitBreak: (ms) => waitFor(() => state.breaks.includes(ms), 'break of ' + ms + ' ms'),
    data: () => state.data,
    waitData: (text) => waitFor(() => state.data.includes(text), JSON.stringify(text) + ' from the page'),
    setModem: (lines) => { Object.assign(modem, lines); broadcast(modem); },
    device: (gone) => broadcast({ type: 'device', state: gone ? 'gone' : 'back' }),
    error: (text) => broadcast({ type: 'error', text }),
    // Ends every control connection, as a server restart would.
    dropControl: () => { for (const c of state.controls) c.terminate(); },
    controlOpens: () => state.controlOpens,
    // What "the device" prints: a string goes as a text frame, a Buffer as
    // a binary one, to every data socket.
    emit: (data) => { for (const c of state.datas) c.send(data, { binary: typeof data !== 'string' }); },
    dataSockets: () => state.datas.size,
    // Ends every data connection, as a server restart would.
    dropData: () => { for (const c of state.datas) c.terminate(); },
    // The /status answer from now on (null: 404, false: 500); the pages
    // are told over /control that the clients changed, as the server does.
    setStatus: (s) => { state.status = s; broadcast({ type: 'clients' }); },
    statusHits: () => state.statusHits.slice(),
    // Only the fake can tell what the page sent on /control.
    requests: () => state.requests.slice(),
    // close() alone waits for the browser's keep-alive connections to go
    // idle and time out: end them too.
    close: () => {
      for (const c of wss.clients) c.terminate();
      const closed = new Promise((resolve) => server.close(resolve));
      server.closeAllConnections();
      return closed;
    },
  };
}

module.exports = { start };
