// How soon the show integrations carry each new second of the clock: the OBS
// push (to an obs-websocket 5 stand-in on loopback) and the fields file
// fields/clock.txt (read every 5 ms), measured from the moment the console's
// shown second changes (the round's deadline minus the seconds shown). Also
// counts rewrites of clock.txt whose modification time, in whole seconds,
// equals the previous one's (a reader polling whole seconds would miss them).
//
//   node bench/show_latency.mjs --bin build/tavrin [--seconds 20]
// Prints "obs_push_ms p50=… p95=… max=… n=…", "fields_file_ms …",
// "clock_txt_same_second n=… of …".
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

const require = createRequire(path.join(path.dirname(fileURLToPath(import.meta.url)), '../tests/e2e/package.json'));
const { WebSocketServer } = require('ws');

const arg = (name, dflt) => { const i = process.argv.indexOf(name); return i > 0 ? process.argv[i + 1] : dflt; };
const BIN = arg('--bin', 'build/tavrin');
const SECONDS = Number(arg('--seconds', '20'));
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const sha = (t) => crypto.createHash('sha256').update(t).digest('base64');
const stats = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const q = (p) => s[Math.min(s.length - 1, Math.floor(p * s.length))];
  return `p50=${q(0.5).toFixed(1)} p95=${q(0.95).toFixed(1)} max=${s[s.length - 1].toFixed(1)} n=${s.length}`;
};

const wss = new WebSocketServer({ host: '127.0.0.1', port: 0 });
await new Promise((r) => wss.once('listening', r));
const arrivals = [];
wss.on('connection', (ws) => {
  const salt = 's', challenge = 'c';
  ws.send(JSON.stringify({ op: 0, d: { rpcVersion: 1, authentication: { salt, challenge } } }));
  ws.on('message', (d) => {
    const m = JSON.parse(String(d));
    if (m.op === 1) ws.send(JSON.stringify({ op: 2, d: { negotiatedRpcVersion: 1 } }));
    if (m.op === 6 && m.d.requestData.inputName === 'Tavrin clock') arrivals.push({ text: m.d.requestData.inputSettings.text, at: Date.now() });
    if (m.op === 6) ws.send(JSON.stringify({ op: 7, d: { requestId: m.d.requestId, requestStatus: { result: true, code: 100 } } }));
  });
});
const data = fs.mkdtempSync(path.join(os.tmpdir(), 'tavrin-bench-show-'));
const child = spawn(BIN, [], { env: { ...process.env, TAVRIN_PORT: '0', TAVRIN_DATA_DIR: data, TAVRIN_HEADLESS: '1',
  TAVRIN_OBS_URL: `ws://127.0.0.1:${wss.address().port}`, TAVRIN_OBS_PASSWORD: 'pw' }, stdio: ['ignore', 'pipe', 'pipe'] });
let out = '';
child.stdout.on('data', (d) => { out += d; });
let base = '';
for (let i = 0; i < 400 && !base; i++) { const m = out.match(/Serveur : (http:\/\/127\.0\.0\.1:\d+)\//); if (m) base = m[1]; else await sleep(20); }
const post = async (body) => (await fetch(`${base}/api/control`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) })).json();
try {
  const dir = path.join(data, 'exports');
  await post({ action: 'export', enabled: true, formats: ['txt', 'fields'] });
  await sleep(1500);
  const snap = await post({ action: 'start' });
  const end = snap.serverTime + snap.timeLeftMs;  // the round's deadline
  const changeAt = (text) => { const [m, s] = text.split(':').map(Number); return end - (m * 60 + s) * 1000; };
  const fileLat = [];
  let last = null, lastMtime = null, same = 0, rewrites = 0;
  const stop = Date.now() + SECONDS * 1000;
  while (Date.now() < stop) {
    let t = null;
    try { t = fs.readFileSync(path.join(dir, 'fields', 'clock.txt'), 'utf8'); } catch {}
    if (t && t !== last && last !== null) fileLat.push(Date.now() - changeAt(t));
    if (t) last = t;
    try {
      const m = Math.floor(fs.statSync(path.join(dir, 'clock.txt')).mtimeMs / 1000);
      const txt = fs.readFileSync(path.join(dir, 'clock.txt'), 'utf8');
      if (lastMtime && txt !== lastMtime.txt) { rewrites++; if (m === lastMtime.m) same++; }
      lastMtime = { m, txt };
    } catch {}
    await sleep(5);
  }
  const obs = arrivals.filter((a) => a.text !== '05:00' && a.at > Date.now() - SECONDS * 1000 - 2000).map((a) => a.at - changeAt(a.text));
  console.log(`obs_push_ms ${stats(obs)}`);
  console.log(`fields_file_ms ${stats(fileLat)}`);
  if (process.env.BENCH_VERBOSE) console.log(fileLat.join(" "), obs.join(" "));
  console.log(`clock_txt_same_second n=${same} of ${rewrites}`);
} finally {
  child.kill('SIGINT');
  wss.close();
  await sleep(300);
  fs.rmSync(data, { recursive: true, force: true });
}
