// The web console: a terminal on the device behind the bridge, over a
// WebSocket to the host and port this page came from, the serial line's
// bar over a second one at /control and the client list from GET /status
// where the server offers them.
// Served behind xterm.js in one script, hence strict mode inside the
// function only.
(() => {
  'use strict';
  const $ = (id) => document.getElementById(id);
  const ui = {
    bridging: $('bridging'), state: $('state'), eol: $('eol'), echo: $('echo'), clear: $('clear'),
    stamps: $('stamps'), save: $('save'), sendFile: $('send-file'), file: $('file'), progress: $('progress'),
    progressText: $('progress-text'),
    notice: $('notice'), terminal: $('terminal'), role: $('role'), device: $('device'),
    line: $('line'), lineSet: $('line-set'), speed: $('speed'), speedCustom: $('speed-custom'), data: $('data'),
    parity: $('parity'), stop: $('stop'), flow: $('flow'), dtr: $('dtr'), rts: $('rts'), brk: $('break'),
    lineNote: $('line-note'), lineError: $('line-error'),
    lamps: { cts: $('cts'), dsr: $('dsr'), cd: $('cd'), ri: $('ri') },
    clients: $('clients'), clientsSummary: $('clients-summary'), clientsRows: $('clients-rows'),
  };
  const LINE_ENDS = { cr: '\r', lf: '\n', crlf: '\r\n' };
  const FILE_PIECE = 16384;           // bytes per binary frame of a file
  const FILE_QUEUE = 256 * 1024;      // most bytes left queued in the socket while a file goes out
  const RETRY_FIRST = 500;            // ms before the first reconnect; doubles up to RETRY_LAST
  const RETRY_LAST = 10000;
  const BREAK_MS = 250;
  const KEEP = 4 * 1048576;           // the last bytes received that "Save" downloads

  // ---- the terminal: xterm.js, or plain text in a build without it ----

  function xtermTerminal(el) {
    const term = new Terminal({ cursorBlink: true, scrollback: 5000, fontSize: 14, theme: { background: '#1e1e1e' },
      fontFamily: 'ui-monospace, "DejaVu Sans Mono", "Liberation Mono", monospace' });
    term.open(el);
    const fit = () => {
      const probe = document.createElement('span');
      probe.className = 'probe';
      probe.style.fontFamily = term.options.fontFamily;
      probe.style.fontSize = term.options.fontSize + 'px';
      probe.textContent = 'W'.repeat(32);
      el.appendChild(probe);
      const cell = probe.getBoundingClientRect();
      probe.remove();
      const cw = cell.width / 32, ch = Math.ceil(cell.height);
      if (cw <= 0 || ch <= 0) return;
      const cols = Math.max(20, Math.floor((el.clientWidth - 16) / cw));
      const rows = Math.max(5, Math.floor((el.clientHeight - 8) / ch));
      if (cols !== term.cols || rows !== term.rows) term.resize(cols, rows);
    };
    return {
      write: (data) => term.write(data),
      clear: () => term.clear(),
      focus: () => term.focus(),
      // onBinary carries bytes as characters 0..255 (some mouse reports).
      onInput: (send) => { term.onData((s) => send(s, false)); term.onBinary((s) => send(s, true)); },
      readOnly: (on) => { term.options.disableStdin = on; },
      fit,
    };
  }

  // Text only: escape sequences are dropped, bytes decoded as UTF-8.
  function plainTerminal(el) {
    const out = document.createElement('pre');
    out.className = 'plain';
    out.tabIndex = 0;
    el.appendChild(out);
    const decoder = new TextDecoder('utf-8');
    const LIMIT = 200000;
    let text = '', esc = 0; // 0 text, 1 after ESC, 2 in CSI, 3 in OSC
    let viewOnly = false;
    const keys = { Enter: '\r', Backspace: '\x7f', Tab: '\t', Escape: '\x1b', ArrowUp: '\x1b[A',
      ArrowDown: '\x1b[B', ArrowRight: '\x1b[C', ArrowLeft: '\x1b[D', Home: '\x1b[H', End: '\x1b[F', Delete: '\x1b[3~' };
    const show = (s) => {
      for (const c of s) {
        const code = c.codePointAt(0);
        if (esc === 1) esc = c === '[' ? 2 : c === ']' ? 3 : 0;
        else if (esc === 2) { if (code >= 0x40 && code <= 0x7e) esc = 0; }
        else if (esc === 3) { if (c === '\x07' || c === '\x1b') esc = 0; }
        else if (c === '\x1b') esc = 1;
        else if (c === '\b') text = text.slice(0, -1);
        else if (c === '\n' || c === '\t' || code >= 0x20) text += c;
      }
      if (text.length > LIMIT) text = text.slice(text.length - LIMIT / 2);
      out.textContent = text;
      out.scrollTop = out.scrollHeight;
    };
    return {
      write: (data) => show(typeof data === 'string' ? data : decoder.decode(data, { stream: true })),
      clear: () => { text = ''; out.textContent = ''; },
      focus: () => out.focus(),
      onInput: (send) => {
        out.addEventListener('keydown', (e) => {
          if (viewOnly) return;
          let s = keys[e.key];
          if (!s && e.ctrlKey && !e.altKey && e.key.length === 1 && /[a-z]/i.test(e.key))
            s = String.fromCharCode(e.key.toUpperCase().charCodeAt(0) - 64);
          else if (!s && !e.ctrlKey && !e.metaKey && e.key.length === 1) s = e.key;
          if (!s) return;
          e.preventDefault();
          send(s, false);
        });
        out.addEventListener('paste', (e) => {
          e.preventDefault();
          if (viewOnly) return;
          send(e.clipboardData.getData('text').replace(/\r?\n/g, '\r'), false);
        });
      },
      readOnly: (on) => { viewOnly = on; },
      fit: () => {},
    };
  }

  const hasXterm = typeof Terminal === 'function';
  const term = hasXterm ? xtermTerminal(ui.terminal) : plainTerminal(ui.terminal);
  if (!hasXterm) {
    ui.notice.textContent = 'This build of tarvelin has no xterm.js (it was built with TARVELIN_WEB_XTERM=OFF, ' +
      'without npm): the console shows plain text, without colours or cursor control.';
    ui.notice.hidden = false;
  }

  // ---- what arrives: kept for "Save", shown with or without timestamps ----

  const pad = (n, width) => String(n).padStart(width, '0');
  const size = (n) => (n < 1024 ? n + ' B' : n < 1048576 ? (n / 1024).toFixed(1) + ' KiB' : (n / 1048576).toFixed(1) + ' MiB');

  // The last KEEP bytes received, as they came: one ring, taken on the
  // first byte. Text frames arrived as UTF-8, which encode() gives back.
  const kept = (() => {
    const encoder = new TextEncoder();
    let ring = null;
    let end = 0;   // where the next byte goes
    let total = 0; // bytes ever kept; at KEEP or more the ring is full
    return {
      add: (data) => {
        let bytes = typeof data === 'string' ? encoder.encode(data) : data;
        if (bytes.length === 0) return;
        if (bytes.length > KEEP) bytes = bytes.subarray(bytes.length - KEEP);
        if (!ring) ring = new Uint8Array(KEEP);
        const first = Math.min(bytes.length, KEEP - end);
        ring.set(bytes.subarray(0, first), end);
        ring.set(bytes.subarray(first), 0);
        end = (end + bytes.length) % KEEP;
        total += bytes.length;
      },
      // Oldest first; a Blob copies them.
      parts: () => (!ring ? [] : total < KEEP ? [ring.subarray(0, end)] : [ring.subarray(end), ring.subarray(0, end)]),
    };
  })();

  function save() {
    const d = new Date();
    const name = 'tarvelin-' + d.getFullYear() + pad(d.getMonth() + 1, 2) + pad(d.getDate(), 2) + '-' +
      pad(d.getHours(), 2) + pad(d.getMinutes(), 2) + pad(d.getSeconds(), 2) + '.log';
    const link = document.createElement('a');
    link.href = URL.createObjectURL(new Blob(kept.parts(), { type: 'text/plain' }));
    link.download = name;
    document.body.appendChild(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(link.href), 60000);
  }

  // Shows what arrived; with timestamps on, each line starts with the
  // local time its first byte came at. A line starts behind a line feed
  // (not a lone CR, which a progress line rewrites itself with), and is
  // stamped only when its first byte is there, whichever chunk brings it.
  let lineStart = true;
  function show(data) {
    const LF = typeof data === 'string' ? '\n' : 10;
    const n = data.length;
    if (n === 0) return;
    if (!ui.stamps.checked) {
      lineStart = data[n - 1] === LF;
      term.write(data);
      return;
    }
    const d = new Date();
    const stamp = pad(d.getHours(), 2) + ':' + pad(d.getMinutes(), 2) + ':' + pad(d.getSeconds(), 2) + '.' +
      pad(d.getMilliseconds(), 3) + ' ';
    for (let i = 0; i < n;) {
      if (lineStart) term.write(stamp);
      const lf = data.indexOf(LF, i);
      const end = lf < 0 ? n : lf + 1;
      term.write(typeof data === 'string' ? data.slice(i, end) : data.subarray(i, end));
      lineStart = lf >= 0;
      i = end;
    }
  }

  function received(data) {
    kept.add(data);
    show(data);
  }

  // ---- the connection ----

  const base = (location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host;
  // This page's mark on both its sockets: the server pairs its /control
  // socket with its data socket, so that the page is told its own role.
  const mark = (() => {
    const bytes = new Uint8Array(12);
    crypto.getRandomValues(bytes);
    return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
  })();
  const url = base + '/';
  let opened = false; // the data socket was open before
  let ws = null;
  let retry = RETRY_FIRST;
  let retryTimer = 0;

  function setState(state, text) {
    ui.state.dataset.state = state;
    ui.state.textContent = text;
  }

  function showBridging() {
    fetch('/info', { cache: 'no-store' })
      .then((r) => (r.ok ? r.text() : ''))
      .then((text) => {
        ui.bridging.textContent = text;
        document.title = text ? 'Tarvelin: ' + text : 'Tarvelin';
      })
      .catch(() => {});
  }

  function connect() {
    retryTimer = 0;
    setState('connecting', 'connecting to ' + url);
    const socket = new WebSocket(url + '?page=' + mark);
    socket.binaryType = 'arraybuffer';
    ws = socket;
    socket.onopen = () => {
      retry = RETRY_FIRST;
      // A server with a history sends it again from its start: shown
      // once, not behind what the page already shows.
      if (opened && control.history()) {
        term.clear();
        lineStart = true;
      }
      opened = true;
      setState('open', 'connected to ' + url);
      showBridging();
      control.resume();
      status.start();
    };
    socket.onmessage = (e) => received(typeof e.data === 'string' ? e.data : new Uint8Array(e.data));
    socket.onclose = () => {
      if (ws !== socket) return;
      ws = null;
      status.stop();
      const wait = retry;
      retry = Math.min(retry * 2, RETRY_LAST);
      setState('closed', 'disconnected; reconnecting in ' + (wait / 1000).toFixed(1) + ' s');
      retryTimer = setTimeout(connect, wait);
    };
  }

  const isOpen = () => ws !== null && ws.readyState === WebSocket.OPEN;

  // ---- line control: a second WebSocket at /control ----

  // The server tells the line, the modem lines, the device's state and this
  // client's role; the page asks for changes and shows only what the server
  // reports back. A server without /control may take the socket as one
  // more data connection: nothing is sent on it before a message of this
  // protocol came, and the first other message ends it until the data
  // socket opens again.
  const control = (() => {
    const controlUrl = base + '/control?page=' + mark;
    const FIFO_REASON = 'line control on a FIFO pair: answered, not applied';
    const TYPES = ['line', 'modem', 'device', 'role', 'clients', 'error'];
    let socket = null;
    let spoken = false;    // this socket has had a message of the protocol
    let line = null;       // the last line message
    let readOnly = false;  // the last role message said "ro"
    let history = false;   // the server sends a new data socket its history first
    let retry = RETRY_FIRST;
    let timer = 0;
    let backTimer = 0;
    let errorTimer = 0;

    const message = (data) => {
      if (typeof data !== 'string') return null;
      try {
        const m = JSON.parse(data);
        return m !== null && typeof m === 'object' && TYPES.includes(m.type) ? m : null;
      } catch (e) {
        return null;
      }
    };

    // Why the bar takes no input now, or '' when it does.
    const reason = () => {
      if (!spoken || !socket || socket.readyState !== WebSocket.OPEN) return 'line control disconnected; reconnecting';
      if (!line) return 'no line reported yet';
      if (!line.serial) return FIFO_REASON;
      if (readOnly) return 'view only: the line is not yours to change';
      if (line.control !== 'yes') return 'line control is held by another client or not allowed here';
      return '';
    };

    const showActive = () => {
      if (!line) return;
      const why = reason();
      ui.lineSet.disabled = why !== '';
      ui.line.dataset.active = why === '' ? 'true' : 'false';
      ui.lineNote.textContent = why;
    };

    const pick = (select, value) => {
      const text = String(value);
      if (Array.from(select.options).some((o) => o.value === text)) select.value = text;
    };

    const showLine = () => {
      const speed = String(line.speed);
      if (Array.from(ui.speed.options).some((o) => o.value === speed)) {
        ui.speed.value = speed;
        ui.speedCustom.hidden = true;
      } else {
        ui.speed.value = 'custom';
        ui.speedCustom.hidden = false;
        if (document.activeElement !== ui.speedCustom) ui.speedCustom.value = speed;
      }
      pick(ui.data, line.data);
      pick(ui.parity, line.parity);
      pick(ui.stop, line.stop);
      pick(ui.flow, line.flow);
      ui.dtr.setAttribute('aria-pressed', line.dtr ? 'true' : 'false');
      ui.rts.setAttribute('aria-pressed', line.rts ? 'true' : 'false');
      ui.brk.dataset.on = line.break ? 'true' : 'false';
      ui.line.hidden = false;
      showActive();
    };

    const showModem = (m) => {
      for (const name of Object.keys(ui.lamps)) {
        if (typeof m[name] !== 'boolean') continue;
        const lamp = ui.lamps[name];
        lamp.dataset.on = m[name] ? 'true' : 'false';
        lamp.lastElementChild.textContent = m[name] ? ' on' : ' off';
      }
    };

    const showDevice = (state) => {
      clearTimeout(backTimer);
      ui.device.dataset.state = state;
      ui.device.textContent = state === 'gone' ? 'device gone' : 'device back';
      ui.device.hidden = false;
      if (state !== 'gone') backTimer = setTimeout(() => { ui.device.hidden = true; }, 3000);
    };

    const showRole = (m) => {
      readOnly = m.role !== 'rw';
      history = m.history === true;
      const writer = typeof m.writer === 'string' ? m.writer : '';
      const writes = writer ? writer + ' writes' : 'nobody writes';
      // The page's own role always; who else writes when it is not this page.
      if (readOnly) ui.role.textContent = 'view only \u00b7 ' + writes;
      else if (m.writing === true || !writer || writer === m.user) ui.role.textContent = 'read-write';
      else ui.role.textContent = 'read-write \u00b7 ' + writes;
      ui.role.hidden = false;
      ui.role.title = m.user ? 'signed in as ' + m.user : '';
      term.readOnly(readOnly);
      ui.sendFile.disabled = readOnly;
      showActive();
    };

    const showError = (text) => {
      clearTimeout(errorTimer);
      ui.lineError.textContent = String(text);
      errorTimer = setTimeout(() => { ui.lineError.textContent = ''; }, 10000);
    };

    const onMessage = (e) => {
      const m = message(e.data);
      if (!m) {
        if (!spoken) e.target.close(); // not this protocol: wait for the data socket's next open
        return;
      }
      // The socket tells later changes of the client list only: a change
      // between the data socket's first look and this socket's start is
      // looked for once here.
      if (!spoken) status.look();
      spoken = true;
      retry = RETRY_FIRST;
      if (m.type === 'line') {
        line = m;
        showLine();
        // The top bar and the title name the line in effect.
        showBridging();
      } else if (m.type === 'modem') {
        showModem(m);
      } else if (m.type === 'device') {
        showDevice(m.state);
      } else if (m.type === 'role') {
        showRole(m);
      } else if (m.type === 'clients') {
        status.look();
      } else {
        showError(m.text);
      }
    };

    function connect() {
      clearTimeout(timer);
      timer = 0;
      const s = new WebSocket(controlUrl);
      socket = s;
      spoken = false;
      s.onmessage = onMessage;
      s.onclose = () => {
        if (socket !== s) return;
        socket = null;
        const wasSpoken = spoken;
        spoken = false;
        showActive();
        // A working control connection lost is tried again as the data
        // socket would; one that never spoke waits for the data socket.
        if (!wasSpoken) return;
        const wait = retry;
        retry = Math.min(retry * 2, RETRY_LAST);
        timer = setTimeout(connect, wait);
      };
    }

    const send = (m) => {
      if (reason() !== '') return;
      socket.send(JSON.stringify(m));
    };

    const sendSpeed = (text) => {
      const speed = Number(text);
      if (Number.isInteger(speed) && speed >= 1 && speed <= 4294967295) send({ type: 'set', speed });
      else showError('not a speed: ' + text);
    };
    ui.speed.addEventListener('change', () => {
      if (ui.speed.value !== 'custom') {
        ui.speedCustom.hidden = true;
        sendSpeed(ui.speed.value);
        return;
      }
      ui.speedCustom.hidden = false;
      if (line && !ui.speedCustom.value) ui.speedCustom.value = String(line.speed);
      ui.speedCustom.focus();
      ui.speedCustom.select();
    });
    ui.speedCustom.addEventListener('change', () => sendSpeed(ui.speedCustom.value));
    ui.data.addEventListener('change', () => send({ type: 'set', data: Number(ui.data.value) }));
    ui.parity.addEventListener('change', () => send({ type: 'set', parity: ui.parity.value }));
    ui.stop.addEventListener('change', () => send({ type: 'set', stop: ui.stop.value }));
    ui.flow.addEventListener('change', () => send({ type: 'set', flow: ui.flow.value }));
    ui.dtr.addEventListener('click', () => send({ type: 'dtr', on: !(line && line.dtr) }));
    ui.rts.addEventListener('click', () => send({ type: 'rts', on: !(line && line.rts) }));
    ui.brk.addEventListener('click', () => send({ type: 'break', ms: BREAK_MS }));

    return {
      // The data socket is open, so the server is there: the control
      // socket follows at once unless it is connected.
      resume: () => {
        if (!socket) connect();
      },
      viewOnly: () => readOnly,
      history: () => history,
    };
  })();

  // ---- the client list from GET /status ----

  // Looked at when the data socket opens and whenever the /control socket
  // says the clients changed, with the page's own credentials. The list is
  // hidden while the answer is not a status; a 404 (a server without the
  // page) ends the looking until the data socket next opens.
  const status = (() => {
    let running = false;
    let round = 0; // a look that ends after stop() or a newer look changes nothing

    const hide = () => { ui.clients.hidden = true; };

    const duration = (s) => {
      const h = Math.floor(s / 3600), m = Math.floor((s % 3600) / 60);
      return h > 0 ? h + ' h ' + m + ' min' : m > 0 ? m + ' min ' + (s % 60) + ' s' : s + ' s';
    };

    const since = (iso) => {
      const d = new Date(iso);
      if (isNaN(d.getTime())) return String(iso);
      return pad(d.getHours(), 2) + ':' + pad(d.getMinutes(), 2) + ':' + pad(d.getSeconds(), 2);
    };

    const cell = (row, text, cls, title) => {
      const td = document.createElement('td');
      td.textContent = text;
      if (cls) td.className = cls;
      if (title) td.title = title;
      row.appendChild(td);
    };

    const showStatus = (s) => {
      const clients = s.clients.filter((c) => c !== null && typeof c === 'object');
      const com = s.com && typeof s.com === 'object' ? s.com : {};
      const parts = [clients.length === 1 ? '1 client' : clients.length + ' clients'];
      if (typeof com.path === 'string') parts.push(com.path + ' ' + (com.state === 'gone' ? 'gone' : 'open'));
      if (Number.isFinite(s.uptime_s)) parts.push('up ' + duration(s.uptime_s));
      if (Number.isFinite(s.bytes_from_com) && Number.isFinite(s.bytes_to_com))
        parts.push(size(s.bytes_from_com) + ' from the device, ' + size(s.bytes_to_com) + ' to it');
      if (s.cut_behind > 0) parts.push(s.cut_behind + ' cut for falling behind');
      ui.clientsSummary.textContent = parts.join(' \u00b7 ');
      const rows = clients.map((c) => {
        const row = document.createElement('tr');
        row.dataset.suspended = c.suspended === true ? 'true' : 'false';
        cell(row, String(c.slot));
        cell(row, String(c.kind));
        cell(row, String(c.peer), 'peer');
        cell(row, typeof c.user === 'string' ? c.user : '');
        cell(row, c.role === 'rw' ? 'read-write' : 'view only');
        cell(row, since(c.since), '', String(c.since));
        cell(row, Number.isFinite(c.bytes_in) ? size(c.bytes_in) : '', 'num');
        cell(row, Number.isFinite(c.bytes_out) ? size(c.bytes_out) : '', 'num');
        cell(row, c.suspended === true ? 'suspended' : '');
        return row;
      });
      ui.clientsRows.replaceChildren(...rows);
      ui.clients.hidden = false;
    };

    // One request at a time: a look asked for while one is out is made
    // once that answer is in (a 404 then ends the asking for good).
    let asking = false;
    let askAgain = false;
    const look = async () => {
      if (!running) return;
      if (asking) {
        askAgain = true;
        return;
      }
      asking = true;
      const mine = ++round;
      let answer = null;
      let absent = false;
      try {
        const r = await fetch('/status', { cache: 'no-store', credentials: 'same-origin' });
        absent = r.status === 404;
        if (r.ok) answer = await r.json();
      } catch (e) {
        answer = null;
      }
      asking = false;
      if (absent) running = false;
      if (running && mine === round) {
        if (answer !== null && typeof answer === 'object' && Array.isArray(answer.clients)) showStatus(answer);
        else hide();
      } else if (absent) {
        hide();
      }
      if (askAgain) {
        askAgain = false;
        look();
      }
    };

    return {
      start: () => {
        if (running) return;
        running = true;
        look();
      },
      stop: () => {
        running = false;
        ++round;
        hide();
      },
      look,
    };
  })();

  // ---- what the user sends ----

  function localEcho(s) {
    term.write(s.replace(/\r\n|\r|\n/g, '\r\n').replace(/\x7f/g, '\b \b'));
  }

  term.onInput((s, binary) => {
    if (!isOpen() || control.viewOnly()) return;
    if (binary) {
      const bytes = new Uint8Array(s.length);
      for (let i = 0; i < s.length; ++i) bytes[i] = s.charCodeAt(i) & 0xff;
      ws.send(bytes);
      return;
    }
    const data = s.replace(/\r/g, LINE_ENDS[ui.eol.value] || '\r');
    ws.send(data);
    if (ui.echo.checked) localEcho(data);
  });

  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

  function fileProgress(done, file, note) {
    ui.progress.hidden = false;
    ui.progress.value = file.size ? done / file.size : 1;
    ui.progressText.textContent = file.name + ': ' + size(done) + ' of ' + size(file.size) + (note ? ', ' + note : '');
  }

  // Streams the file in binary frames, keeping the socket's queue short so
  // that a large file never sits in memory whole.
  async function sendFile(file) {
    const socket = ws;
    if (control.viewOnly()) {
      ui.progressText.textContent = file.name + ': not sent, view only';
      return;
    }
    if (!isOpen()) {
      ui.progressText.textContent = file.name + ': not sent, not connected';
      return;
    }
    ui.sendFile.disabled = true;
    let done = 0;
    try {
      while (done < file.size) {
        while (socket.readyState === WebSocket.OPEN && socket.bufferedAmount > FILE_QUEUE) await sleep(10);
        if (socket.readyState !== WebSocket.OPEN) break;
        const piece = await file.slice(done, done + FILE_PIECE).arrayBuffer();
        socket.send(piece);
        done += piece.byteLength;
        fileProgress(done, file, '');
      }
      while (socket.readyState === WebSocket.OPEN && socket.bufferedAmount > 0) await sleep(10);
      fileProgress(done, file, done === file.size && socket.readyState === WebSocket.OPEN ? 'sent' : 'stopped: connection lost');
    } catch (err) {
      fileProgress(done, file, 'stopped: ' + err.message);
    } finally {
      ui.sendFile.disabled = false;
    }
  }

  ui.sendFile.addEventListener('click', () => ui.file.click());
  ui.file.addEventListener('change', () => {
    const file = ui.file.files[0];
    ui.file.value = '';
    if (file) sendFile(file);
    term.focus();
  });
  ui.clear.addEventListener('click', () => { term.clear(); term.focus(); });
  ui.save.addEventListener('click', () => { save(); term.focus(); });
  ui.stamps.addEventListener('change', () => term.focus());
  ui.eol.addEventListener('change', () => term.focus());
  ui.echo.addEventListener('change', () => term.focus());
  window.addEventListener('resize', () => term.fit());
  // The bars and the client list come and go above the terminal.
  if (typeof ResizeObserver === 'function') new ResizeObserver(() => term.fit()).observe(ui.terminal);

  term.fit();
  term.focus();
  showBridging();
  connect();
})();
