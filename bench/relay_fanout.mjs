// Remote fan-out load generator: N windows on WebSocket URLs (round-robin
// over the given list: the console's own "/ws", or the relay's
// "/live/ROOM_ID/ws?tok=..." on several nodes), each counting the snapshots it
// receives that were published after a warm-up, and the publish-to-receipt latency of each (this
// machine's clock minus the snapshot's serverTime). Clients are spread over
// worker threads; the warm-up starts once every window is open (connect_ms:
// how long opening them all took). Prints one summary line:
//
//   share_per_client min=.. mean=..  latency_ms p50=.. p99=..  snapshots=..  clients=..  connect_ms=..
//
// The share is each window's count of distinct snapshots over the number
// published during the window (the union of every window's serverTimes).
//
//   node bench/relay_fanout.mjs --url wss://localhost:P/live/R/ws?tok=T [--url ...] --clients 1000
//        [--seconds 5] [--warmup 1.5] [--threads 4] [--ca FILE]
import { Worker, isMainThread, parentPort, workerData } from 'node:worker_threads';
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(HERE, '../tests/e2e/package.json'));
const WebSocket = require('ws');

if (isMainThread) {
  const args = { url: [], clients: 1000, seconds: 5, warmup: 1.5, threads: 4, ca: '' };
  for (let i = 2; i < process.argv.length; i += 2) {
    const k = process.argv[i].replace(/^--/, ''), v = process.argv[i + 1];
    if (k === 'url') args.url.push(v);
    else if (k in args) args[k] = typeof args[k] === 'number' ? Number(v) : v;
    else { console.error(`relay_fanout: unknown option ${k}`); process.exit(2); }
  }
  if (!args.url.length) { console.error('relay_fanout: --url needed'); process.exit(2); }
  const ca = args.ca ? fs.readFileSync(args.ca, 'utf8') : '';
  // Every window connects first (TLS handshakes take long under load); the
  // warm-up and the measured window start once all are open, so no snapshot is
  // measured while handshakes still compete with it.
  const connectFrom = Date.now();
  const per = Math.ceil(args.clients / args.threads);
  const workers = Array.from({ length: args.threads }, (_, w) => {
    const first = w * per, count = Math.max(0, Math.min(per, args.clients - first));
    return new Worker(fileURLToPath(import.meta.url), { workerData: { urls: args.url, first, count, ca } });
  });
  const next = (worker) => new Promise((resolve, reject) => { worker.once('message', resolve); worker.once('error', reject); });
  await Promise.all(workers.map(next));
  const connectMs = Date.now() - connectFrom;
  const measureFrom = Date.now() + args.warmup * 1000;
  const measureTo = measureFrom + args.seconds * 1000;
  const done = workers.map(next);
  for (const w of workers) w.postMessage({ measureFrom, measureTo });
  const results = await Promise.all(done);
  const union = new Set();
  const counts = [], lat = [];
  let failed = 0;
  for (const r of results) {
    for (const c of r.clients) {
      if (c.failed) { failed++; counts.push(null); continue; }
      for (const t of c.times) union.add(t);
      counts.push(c.times.length);
    }
    for (const v of r.lat) lat.push(v);
  }
  const shares = counts.map((n) => (n === null || !union.size ? 0 : n / union.size));
  lat.sort((a, b) => a - b);
  const q = (p) => (lat.length ? lat[Math.min(lat.length - 1, Math.floor(p * lat.length))] : NaN);
  const min = shares.length ? Math.min(...shares) : 0, mean = shares.reduce((a, b) => a + b, 0) / (shares.length || 1);
  console.log(`share_per_client min=${min.toFixed(4)} mean=${mean.toFixed(4)}  latency_ms p50=${q(0.5)} p99=${q(0.99)}` +
    `  snapshots=${union.size}  clients=${counts.length}  failed=${failed}  samples=${lat.length}  connect_ms=${connectMs}`);
  process.exit(0);
} else {
  const { urls, first, count, ca } = workerData;
  const clients = [], lat = [];
  const sleepUntil = (t) => new Promise((r) => setTimeout(r, Math.max(0, t - Date.now())));
  let measureFrom = Infinity, measureTo = -Infinity;
  await Promise.all(Array.from({ length: count }, (_, i) => new Promise((resolve) => {
    const url = urls[(first + i) % urls.length];
    const c = { times: [], failed: false };
    clients.push(c);
    const ws = new WebSocket(url, ca ? { ca, perMessageDeflate: false } : { perMessageDeflate: false });
    c.ws = ws;
    let seen = new Set();
    ws.on('message', (data, isBinary) => {
      const now = Date.now();
      if (isBinary) return;
      const m = /"serverTime":(\d+)/.exec(data.toString());
      if (!m) return;
      // The window is on publish time, so a snapshot published inside it counts for every window.
      const t = Number(m[1]);
      if (t < measureFrom || t > measureTo || seen.has(t)) return;
      seen.add(t);
      c.times.push(t);
      lat.push(now - t);
    });
    ws.once('open', resolve);
    ws.once('error', () => { c.failed = true; resolve(); });
  })));
  parentPort.postMessage({ connected: true });
  ({ measureFrom, measureTo } = await new Promise((resolve) => parentPort.once('message', resolve)));
  await sleepUntil(measureTo + 1000);  // late receipts of the last snapshots still count
  for (const c of clients) c.ws.terminate();
  parentPort.postMessage({ clients: clients.map((c) => ({ times: c.times, failed: c.failed })), lat });
}
