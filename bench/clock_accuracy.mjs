// Clock accuracy: how late the service publishes the "running" -> "ended"
// transition after the round's deadline, and whether a long round drifts.
//
// One WebSocket client (the `ws` package of the end-to-end tests) sets the
// round length, starts rounds one after another (no rest, so each round's
// flash leads straight to "ready") and watches every broadcast snapshot. The
// deadline of a running round is serverTime + timeLeftMs of its snapshots
// (the service computes both from the same clock read); the lateness of a
// round's end is the serverTime of the first "ended" snapshot minus that
// deadline, and the receipt lateness is the client's receive time minus it.
// Drift is taken on one long round: (receipt of "ended") - (receipt of the
// first "running") - the round length. Both receipts carry the same delivery
// delay, so what remains is the clock's own error over the round.
//
//   node bench/clock_accuracy.mjs --port P [--rounds 20] [--round-s 10] [--long-s 180]
//   (--long-s 0 skips the long round)
import { createRequire } from 'node:module';

const require = createRequire(new URL('../tests/e2e/package.json', import.meta.url));
const { WebSocket } = require('ws');

function arg(name, dflt) {
  const i = process.argv.indexOf(name);
  return i >= 0 && i + 1 < process.argv.length ? process.argv[i + 1] : dflt;
}
const port = Number(arg('--port', '0'));
const rounds = Number(arg('--rounds', '20'));
const roundS = Number(arg('--round-s', '10'));
const longS = Number(arg('--long-s', '180'));
if (!port || rounds < 0 || rounds > 1000 || roundS < 10 || longS < 0 || longS > 3600) {
  console.error('usage: clock_accuracy.mjs --port P [--rounds N] [--round-s S>=10] [--long-s S]');
  process.exit(2);
}

const ws = new WebSocket(`ws://127.0.0.1:${port}/ws`, { perMessageDeflate: false });
const send = (o) => ws.send(JSON.stringify(o));

let waiter = null;  // { pred, resolve }
ws.on('message', (data) => {
  const at = Date.now();
  let s;
  try { s = JSON.parse(data.toString('utf8')); } catch { return; }
  if (waiter && waiter.pred(s, at)) { const w = waiter; waiter = null; w.resolve({ s, at }); }
});
const waitFor = (pred, ms) => new Promise((resolve, reject) => {
  const t = setTimeout(() => reject(new Error('clock_accuracy: timed out')), ms);
  waiter = { pred, resolve: (v) => { clearTimeout(t); resolve(v); } };
});

// One round of `len` seconds: returns { pubLate, recvLate, drift }.
async function round(len) {
  send({ action: 'stop' });
  send({ action: 'settings', durationSec: len, rounds: 99, rest: 0 });
  await waitFor((s) => s.phase === 'ready' && s.roundDuration === len, 5000);
  send({ action: 'start' });
  const first = await waitFor((s) => s.phase === 'running', 5000);
  let deadline = first.s.serverTime + first.s.timeLeftMs;
  let consistent = true;
  const end = await waitFor((s) => {
    if (s.phase === 'running') {
      if (s.serverTime + s.timeLeftMs !== deadline) consistent = false;
      return false;
    }
    return s.phase === 'ended';
  }, len * 1000 + 10000);
  return {
    pubLate: end.s.serverTime - deadline,
    recvLate: end.at - deadline,
    drift: end.at - first.at - len * 1000,
    consistent,
  };
}

const pct = (v, q) => { const a = [...v].sort((x, y) => x - y); return a[Math.min(a.length - 1, Math.floor(q * (a.length - 1)))]; };

ws.on('open', async () => {
  try {
    const pub = [], recv = [];
    let consistent = true;
    for (let i = 0; i < rounds; i++) {
      const r = await round(roundS);
      pub.push(r.pubLate); recv.push(r.recvLate); consistent &&= r.consistent;
    }
    if (rounds > 0) {
      console.log(`rounds=${rounds} round_s=${roundS} deadline_consistent=${consistent}`);
      console.log(`end_published_late_ms p50=${pct(pub, 0.5)} p99=${pct(pub, 0.99)} max=${Math.max(...pub)}`);
      console.log(`end_received_late_ms p50=${pct(recv, 0.5)} p99=${pct(recv, 0.99)} max=${Math.max(...recv)}`);
    }
    if (longS > 0) {
      const r = await round(longS);
      console.log(`long_round_s=${longS} drift_ms=${r.drift} end_published_late_ms=${r.pubLate} deadline_consistent=${r.consistent}`);
    }
    send({ action: 'stop' });
    ws.close();
    setTimeout(() => process.exit(0), 100);
  } catch (e) {
    console.error(String(e));
    process.exit(1);
  }
});
ws.on('error', (e) => { console.error('clock_accuracy:', e.message); process.exit(1); });
