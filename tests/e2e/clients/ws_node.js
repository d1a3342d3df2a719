// Node's ws as a client of the bridge, for ws_clients_test.cpp.
//
//   node ws_node.js URL send FILE   sends FILE as one binary message, then
//                                   waits for the text "done" and closes
//   node ws_node.js URL recv FILE   takes messages until they hold as many
//                                   bytes as FILE, compares, and closes
//
// Prints "open", then "sent" or "match", then "closed CODE"; a failure
// prints "fail: ..." and exits 1.
'use strict';

const fs = require('fs');
const WebSocket = require('ws');

const [url, mode, file] = process.argv.slice(2);
const data = fs.readFileSync(file);

function fail(why) {
  process.stdout.write('fail: ' + why + '\n');
  process.exit(1);
}

const ws = new WebSocket(url, { maxPayload: 0, perMessageDeflate: false });
const parts = [];
let got = 0;

ws.on('open', () => {
  process.stdout.write('open\n');
  if (mode === 'send') {
    ws.send(data, { binary: true }, (err) => {
      if (err) fail('send: ' + err.message);
      process.stdout.write('sent\n');
    });
  }
});

ws.on('message', (msg, isBinary) => {
  if (mode === 'send') {
    if (!isBinary && msg.toString() === 'done') ws.close(1000);
    return;
  }
  parts.push(msg);
  got += msg.length;
  if (got < data.length) return;
  const all = Buffer.concat(parts);
  if (all.length !== data.length) fail('got ' + all.length + ' bytes of ' + data.length);
  for (let i = 0; i < all.length; i++) {
    if (all[i] !== data[i]) fail('first difference at byte ' + i);
  }
  process.stdout.write('match\n');
  ws.close(1000);
});

ws.on('error', (e) => fail('error: ' + e.message));
ws.on('close', (code) => {
  process.stdout.write('closed ' + code + '\n');
  process.exit(code === 1000 ? 0 : 1);
});
