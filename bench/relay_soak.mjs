// Relay soak generator: ROOMS rooms, each with a console (a WebSocket client
// pushing numbered snapshots every EVERY ms) that links to a random node, stays
// 5-30 s, goes for 2-10 s and comes back, and WINDOWS page-like windows spread
// over the nodes (each reconnects 200-400 ms after an end or a refusal). The
// rooms are split over THREADS worker threads. At the end it prints, over all
// live stretches of all rooms: the share of the snapshots that the windows got
// from their first one of each stretch to the stretch's last, the windows
// dropped while their console was linked, and the worst share of one room.
//
//   node relay_soak.mjs --ports P0,P1 --ca FILE [--rooms 100] [--windows 20]
//        [--seconds 600] [--every 33] [--threads 4]
import { Worker, isMainThread, parentPort, workerData } from 'node:worker_threads';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

// The ws package of the end-to-end tests.
const require = createRequire(path.join(path.dirname(fileURLToPath(import.meta.url)), '../tests/e2e/package.json'));
const WebSocket = require('ws');

function args() {
  const a = { rooms: 100, windows: 20, seconds: 600, every: 33, threads: 4 };
  const v = process.argv.slice(2);
  for (let i = 0; i < v.length; i += 2) {
    const k = v[i].replace(/^--/, '');
    a[k] = k === 'ports' ? v[i + 1].split(',').map(Number) : k === 'ca' ? v[i + 1] : Number(v[i + 1]);
  }
  return a;
}

const rand = (lo, hi) => lo + Math.random() * (hi - lo);

function runRooms({ rooms, windows, seconds, every, ports, ca }) {
  const caPem = fs.readFileSync(ca);
  const endAt = Date.now() + seconds * 1000;
  const stats = { expected: 0, got: 0, drops: 0, stretches: 0, worst: 1, links: 0, refusedLinks: 0 };
  const all = [];
  for (let r = 0; r < rooms; r++) {
    const room = crypto.randomBytes(12).toString('base64url');
    const tok = crypto.randomBytes(24).toString('base64url');
    const R = { room, tok, seq: 0, linked: false, stretch: null, stretches: [], wins: [] };
    all.push(R);
    // The console: on for 5-30 s, off for 2-10 s, on a random node each time.
    const on = () => {
      if (Date.now() > endAt) return;
      const ws = new WebSocket(`wss://localhost:${ports[Math.floor(Math.random() * ports.length)]}/relay/upstream/${room}?tok=${tok}`, { ca: caPem });
      let timer = null, opened = false;
      ws.on('open', () => {
        opened = true;
        stats.links++;
        R.linked = true;
        R.stretch = { first: R.seq + 1, last: R.seq };
        R.stretches.push(R.stretch);
        timer = setInterval(() => { R.seq++; R.stretch.last = R.seq; ws.send(`{"phase":"running","seq":${R.seq}}`); }, every);
        // The last snapshot counted is the last one sent before the close.
        setTimeout(() => { clearInterval(timer); ws.close(); }, rand(5000, 30000));
      });
      ws.on('unexpected-response', (req) => { stats.refusedLinks++; req.destroy(); setTimeout(on, 500); });
      ws.on('error', () => {});
      ws.on('close', () => {
        if (opened) { clearInterval(timer); R.linked = false; R.stretch = null; setTimeout(on, rand(2000, 10000)); }
      });
    };
    on();
    for (let w = 0; w < windows; w++) {
      const W = { seqs: new Set(), port: ports[w % ports.length] };
      R.wins.push(W);
      const connect = () => {
        if (Date.now() > endAt) return;
        let ended = false;
        const again = () => { if (!ended) { ended = true; setTimeout(connect, rand(200, 400)); } };
        const ws = new WebSocket(`wss://localhost:${W.port}/live/${room}/ws?tok=${tok}`, { ca: caPem });
        ws.on('message', (d) => {
          const t = d.toString();
          const m = /"seq":(\d+)/.exec(t);
          if (m) W.seqs.add(Number(m[1]));
        });
        ws.on('close', () => { if (R.linked && Date.now() < endAt) stats.drops++; again(); });
        ws.on('unexpected-response', (req) => { req.destroy(); again(); });
        ws.on('error', () => again());
      };
      setTimeout(connect, rand(0, 1000));
    }
  }
  return new Promise((resolve) => setTimeout(() => {
    for (const R of all) {
      let e = 0, g = 0;
      // Stretches that ended before the last 2 s (the windows had time to get their tail).
      for (const s of R.stretches) {
        if (s.last < s.first || s === R.stretch) continue;
        stats.stretches++;
        for (const W of R.wins) {
          let first = 0;
          for (let q = s.first; q <= s.last; q++) if (W.seqs.has(q)) { first = q; break; }
          if (!first) continue;  // this window was not there during this stretch
          for (let q = first; q <= s.last; q++) { e++; if (W.seqs.has(q)) g++; }
        }
      }
      stats.expected += e;
      stats.got += g;
      if (e) stats.worst = Math.min(stats.worst, g / e);
    }
    resolve(stats);
  }, seconds * 1000 + 2000));
}

if (isMainThread) {
  const a = args();
  const per = Math.ceil(a.rooms / a.threads);
  const jobs = [];
  for (let t = 0; t < a.threads; t++) {
    const rooms = Math.min(per, a.rooms - t * per);
    if (rooms <= 0) break;
    jobs.push(new Promise((resolve, reject) => {
      const w = new Worker(new URL(import.meta.url), { workerData: { ...a, rooms } });
      w.once('message', resolve);
      w.once('error', reject);
    }));
  }
  const parts = await Promise.all(jobs);
  const s = parts.reduce((x, y) => ({
    expected: x.expected + y.expected, got: x.got + y.got, drops: x.drops + y.drops, stretches: x.stretches + y.stretches,
    worst: Math.min(x.worst, y.worst), links: x.links + y.links, refusedLinks: x.refusedLinks + y.refusedLinks,
  }));
  console.log(`soak rooms=${a.rooms} windows=${a.rooms * a.windows} seconds=${a.seconds} stretches=${s.stretches} links=${s.links} ` +
    `refused_links=${s.refusedLinks} share=${(s.got / Math.max(1, s.expected)).toFixed(5)} worst_room=${s.worst.toFixed(5)} drops_while_linked=${s.drops}`);
  process.exit(0);
} else {
  parentPort.postMessage(await runRooms(workerData));
}
