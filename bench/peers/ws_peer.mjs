// Comparator for the fan-out benchmark: the stack a web-based timer would use,
// Node with the `ws` package. It broadcasts the same snapshot bytes as the
// service, at the same ~30 Hz, to every connected client, the way the `ws`
// documentation broadcasts (wss.clients.forEach(c => c.send(data))).
//
// The snapshot template is one compact snapshot taken from a running service
// (--template-from ws://127.0.0.1:PORT/ws, its first broadcast frame) or read
// from a file (--template FILE). Before every broadcast its "serverTime"
// digits are replaced by Date.now(), so the load generator measures
// publish-to-receipt latency exactly as it does against the service. A client
// gets one snapshot on connecting, as it does from the service. An incoming
// {"action":"start"} sets "phase" to "running" and broadcasts at once (the
// service wakes its tick loop after an action in the same way).
//
//   node bench/peers/ws_peer.mjs --port P (--template-from URL | --template FILE) [--hz 30]
//   node bench/peers/ws_peer.mjs --template-from URL --dump FILE
//
// `ws` comes from the end-to-end tests' node_modules (tests/e2e/package.json
// and its committed package-lock.json), so the peer runs the same pinned
// version and needs no install of its own.
import { createRequire } from 'node:module';
import { readFileSync, writeFileSync } from 'node:fs';

const require = createRequire(new URL('../../tests/e2e/package.json', import.meta.url));
const { WebSocket, WebSocketServer } = require('ws');

function arg(name, dflt) {
  const i = process.argv.indexOf(name);
  return i >= 0 && i + 1 < process.argv.length ? process.argv[i + 1] : dflt;
}

const port = Number(arg('--port', '0'));
const hz = Number(arg('--hz', '30'));
const periodMs = Math.max(1, Math.round(1000 / hz));

function captureTemplate(url) {
  return new Promise((resolve, reject) => {
    const c = new WebSocket(url, { perMessageDeflate: false });
    let n = 0;
    const timer = setTimeout(() => { c.terminate(); reject(new Error('no snapshot from ' + url)); }, 5000);
    c.on('message', (data) => {
      // The first message is the spaced greeting; the next ones are broadcasts.
      if (++n < 2) return;
      clearTimeout(timer);
      c.close();
      resolve(Buffer.from(data).toString('utf8'));
    });
    c.on('error', (e) => { clearTimeout(timer); reject(e); });
  });
}

let text;
if (arg('--template')) text = readFileSync(arg('--template'), 'utf8').trim();
else if (arg('--template-from')) text = await captureTemplate(arg('--template-from'));
else { console.error('ws_peer: --template or --template-from is required'); process.exit(2); }
// --dump FILE: only write the captured template (the frame payload for tsend) and exit.
if (arg('--dump')) { writeFileSync(arg('--dump'), text); process.exit(0); }

const stMatch = /"serverTime":(\d+)/.exec(text);
if (!stMatch) { console.error('ws_peer: template has no serverTime'); process.exit(2); }
const phaseMatch = /"phase":"([a-z]+)"/.exec(text);
let phase = phaseMatch ? phaseMatch[1] : 'ready';

function snapshotBytes() {
  let s = text.replace(/"serverTime":\d+/, '"serverTime":' + Date.now());
  if (phaseMatch) s = s.replace(/"phase":"[a-z]+"/, '"phase":"' + phase + '"');
  return Buffer.from(s, 'utf8');
}

const wss = new WebSocketServer({ host: '127.0.0.1', port, perMessageDeflate: false, clientTracking: true });

function broadcast() {
  const data = snapshotBytes();
  wss.clients.forEach((c) => { if (c.readyState === WebSocket.OPEN) c.send(data, { binary: false }); });
}

wss.on('connection', (ws) => {
  ws.send(snapshotBytes(), { binary: false });
  ws.on('message', (data) => {
    try {
      const m = JSON.parse(data.toString('utf8'));
      if (m && m.action === 'start') { phase = 'running'; broadcast(); }
      else if (m && (m.action === 'stop' || m.action === 'reset')) { phase = 'ready'; broadcast(); }
    } catch { /* not an action */ }
  });
  ws.on('error', () => {});
});

wss.on('listening', () => {
  console.log(`ws_peer: listening on 127.0.0.1:${wss.address().port}, ${text.length} bytes at ${hz} Hz`);
});

// Same rhythm as the tick loop: a pass, then the period.
function tick() { broadcast(); setTimeout(tick, periodMs); }
setTimeout(tick, periodMs);

for (const sig of ['SIGINT', 'SIGTERM']) process.on(sig, () => { wss.close(); process.exit(0); });
