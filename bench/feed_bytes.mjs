// What one window costs on the wire, per feed and per phase: messages/s and
// bytes/s (what the window's socket read: WebSocket frames as they arrived,
// compressed or not, pings included; for TLS, the bytes within it) of a
// window on the default feed ("/ws") and of windows on the changes feed
// ("/ws?feed=changes"), one offering compressed messages as browsers do (the
// `ws` package's default) and one not, of the relay link's uplink (what the
// console pushes up, read by a stand-in relay that agrees to compression),
// and of remote windows through `deploy/relay/relay-local --nodes 2` (on
// node 2, the console linked to node 1), with and without the offer; then the
// service's CPU with 10 windows open and the clock standing, 10 on the
// changes feed against 10 on the default feed.
//
//   node bench/feed_bytes.mjs [build-dir] [--compare other/tavrin] [--seconds 10] [--no-relay-local]
//
// --compare measures a second binary the same way (the build of main, say; a
// binary that does not know the changes feed gives the default feed on both
// windows). Every run talks only to 127.0.0.1, starts its own services and
// relays, and ends by itself.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { createRequire } from 'node:module';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const require = createRequire(path.join(ROOT, 'tests/e2e/package.json'));
const WebSocket = require('ws');
const { startTavrin, postJson, sleep, waitFor, fetchWithin } = await import(path.join(ROOT, 'tests/e2e/lib/tavrin.mjs'));
const fake = await import(path.join(ROOT, 'tests/e2e/lib/fake_relay.mjs'));
const relayLocal = await import(path.join(ROOT, 'tests/e2e/lib/relay.mjs'));

const args = process.argv.slice(2);
const opt = (name, dflt) => { const i = args.indexOf(name); return i >= 0 ? args.splice(i, 2)[1] : dflt; };
const flag = (name) => { const i = args.indexOf(name); if (i >= 0) args.splice(i, 1); return i >= 0; };
const COMPARE = opt('--compare', '');
const SECONDS = +opt('--seconds', 10);
const NO_RELAY_LOCAL = flag('--no-relay-local');
const BUILD = path.resolve(ROOT, args[0] || 'build');
const SETTLE_MS = 1500;

// Each phase is measured once the undo offers its setup made (a reset, a new
// round length) have ended, as a clock standing or running shows it; the
// last row is a paused clock with such an offer shown (its 10 s: the offer
// makes each snapshot longer and adds one at its end).
const PHASES = {
  ready: [{ action: 'reset' }],
  running: [{ action: 'reset' }, { action: 'settings', durationSec: 900 }, { action: 'start' }],
  paused: [{ action: 'reset' }, { action: 'settings', durationSec: 900 }, { action: 'start' }, { action: 'pause' }],
  'paused, undo offer shown': [{ action: 'reset' }, { action: 'settings', durationSec: 900 }, { action: 'start' }, { action: 'pause' },
    { action: 'settings', durationSec: 901 }],
};
const OFFERED = new Set(['paused, undo offer shown']);

// A meter over one socket: the text messages it delivered and the bytes it
// read (socket.bytesRead), from start() to stop().
function meter() {
  let on = false, msgs = 0, b0 = 0, t0 = 0;
  const m = {
    socket: null,
    add() { if (on) msgs++; },
    start() { on = true; msgs = 0; b0 = m.socket.bytesRead; t0 = Date.now(); },
    stop() {
      on = false;
      const s = (Date.now() - t0) / 1000;
      return { msgs: msgs / s, bytes: (m.socket.bytesRead - b0) / s };
    },
  };
  return m;
}

// A window: offers compressed messages, as browsers do, unless told not to.
function openWs(url, m, perMessageDeflate = true) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(url, { perMessageDeflate });
    ws.on('message', (d, bin) => { if (!bin) m.add(); });
    ws.once('error', reject);
    ws.once('open', () => { m.socket = ws._socket; resolve(ws); });
  });
}

// CPU time of each thread of the process, in ns (schedstat: finer than the tick counters).
function cpuNs(pid) {
  const ns = new Map();
  for (const t of fs.readdirSync(`/proc/${pid}/task`)) {
    try { ns.set(t, Number(fs.readFileSync(`/proc/${pid}/task/${t}/schedstat`, 'utf8').split(' ')[0])); } catch { /* thread gone */ }
  }
  return ns;
}
// The CPU time between two readings: per thread, so a thread that ends in
// between (a closed window's session) takes its whole count out of neither.
function cpuDelta(a, b) {
  let ns = 0;
  for (const [t, v] of b) ns += v - (a.get(t) || 0);
  return ns;
}

async function setPhase(base, phase) {
  for (const m of PHASES[phase]) await postJson(base, '/api/control', m);
  if (!OFFERED.has(phase)) {
    // An older binary's snapshot may have no undo list: nothing to wait for.
    await waitFor('the setup\'s undo offers to end', async () => {
      const s = await postJson(base, '/api/control', {});
      return !s.bout || !Array.isArray(s.bout.undo) || s.bout.undo.length === 0;
    }, 15000, 100);
  }
  await sleep(SETTLE_MS);
}

async function linkTo(svc) {
  await postJson(svc.base, '/api/tunnel/start', {});
  return waitFor('an active relay link', async () => {
    const s = await (await fetchWithin(`${svc.base}/api/tunnel/status`)).json();
    if (s.error) throw new Error(s.error);
    return s.active ? s : null;
  }, 15000);
}

// Direct windows and the uplink, per phase; then the CPU with 10 windows.
async function direct(bin) {
  process.env.TAVRIN_BIN = bin;
  const pki = fake.makePki();
  const relay = await fake.startRelay(pki, { perMessageDeflate: true });
  const svc = await startTavrin({ env: { SSL_CERT_FILE: pki.caFile, SSL_CERT_DIR: undefined, TAVRIN_RELAY_HOST: `localhost:${relay.port}` } });
  const out = {};
  try {
    await linkTo(svc);
    const up = meter();
    up.socket = relay.links[0].ws._socket;
    out.uplinkCompressed = relay.links[0].ws.extensions !== '';
    relay.links[0].ws.on('message', (d, bin) => { if (!bin) up.add(); });
    const every = meter(), changes = meter(), changesPlain = meter();
    const ws = [await openWs(`ws://127.0.0.1:${svc.port}/ws`, every), await openWs(`ws://127.0.0.1:${svc.port}/ws?feed=changes`, changes),
      await openWs(`ws://127.0.0.1:${svc.port}/ws?feed=changes`, changesPlain, false)];
    out.windowCompressed = ws[1].extensions !== '';
    for (const phase of Object.keys(PHASES)) {
      await setPhase(svc.base, phase);
      for (const m of [every, changes, changesPlain, up]) m.start();
      await sleep(SECONDS * 1000);
      out[phase] = { every: every.stop(), changes: changes.stop(), changesPlain: changesPlain.stop(), uplink: up.stop() };
    }
    for (const w of ws) w.close();
    await postJson(svc.base, '/api/tunnel/stop', {});
    // The service's CPU with the clock standing and 10 windows of one feed.
    await setPhase(svc.base, 'ready');
    for (const [name, q] of [['changes', '?feed=changes'], ['every', '']]) {
      const ten = [];
      for (let i = 0; i < 10; i++) ten.push(await openWs(`ws://127.0.0.1:${svc.port}/ws${q}`, meter()));
      await sleep(SETTLE_MS);
      const a = cpuNs(svc.child.pid), t0 = Date.now();
      await sleep(SECONDS * 1000);
      const b = cpuNs(svc.child.pid), dt = (Date.now() - t0) / 1000;
      out[`cpu10_${name}`] = (100 * cpuDelta(a, b)) / 1e9 / dt;
      for (const w of ten) w.close();
    }
  } finally {
    await svc.stop();
    await relay.close();
    fs.rmSync(pki.dir, { recursive: true, force: true });
  }
  return out;
}

// A remote window on node 2 of relay-local, the console linked to node 1.
async function remote(bin) {
  process.env.TAVRIN_BIN = bin;
  const relay = await relayLocal.startRelay({ nodes: 2 });
  let svc;
  const out = {};
  try {
    svc = await startTavrin({ env: { SSL_CERT_FILE: relay.caFile, SSL_CERT_DIR: undefined, TAVRIN_RELAY_HOST: relay.host } });
    const st = await linkTo(svc);
    const m = /\/live\/([A-Za-z0-9_-]{16})\?tok=([A-Za-z0-9_-]+)$/.exec(st.url);
    const wins = [];
    for (const perMessageDeflate of [true, false]) {
      const win = meter();
      const w = await relayLocal.openWindow(relay, relay.ports[1], `/live/${m[1]}/ws?tok=${m[2]}`, { perMessageDeflate });
      win.socket = w.ws._socket;
      w.ws.on('message', (d, isBin) => { if (!isBin) win.add(); });
      wins.push({ win, w });
    }
    out.compressed = wins[0].w.ws.extensions !== '';
    for (const phase of Object.keys(PHASES)) {
      await setPhase(svc.base, phase);
      for (const { win } of wins) win.start();
      await sleep(SECONDS * 1000);
      out[phase] = { offered: wins[0].win.stop(), plain: wins[1].win.stop() };
    }
    for (const { w } of wins) w.ws.close();
  } finally {
    await svc?.stop();
    await relay.stop();
  }
  return out;
}

const fmt = (r) => `${r.msgs.toFixed(1)} msg/s, ${(r.bytes / 1000).toFixed(2)} KB/s`;
const builds = [['this tree', path.join(BUILD, 'tavrin')]];
if (COMPARE) builds.push(['compared', path.resolve(COMPARE)]);
const results = [];
for (const [label, bin] of builds) {
  const d = await direct(bin);
  const r = NO_RELAY_LOCAL ? null : await remote(bin);
  results.push([label, d, r]);
  console.error(`${label}: ${JSON.stringify({ d, r })}`);
}
for (const [label, d, r] of results)
  console.log(`${label}: compression agreed by the changes-feed window: ${d.windowCompressed}, by the uplink: ${d.uplinkCompressed}, ` +
    `by the remote window: ${r ? r.compressed : 'not run'}`);
console.log('| binary | phase | window, default feed | window, changes feed | window, changes feed, no compression offered | relay link uplink | remote window via relay-local --nodes 2 | remote window, no compression offered |');
console.log('|---|---|---|---|---|---|---|---|');
for (const [label, d, r] of results)
  for (const phase of Object.keys(PHASES))
    console.log(`| ${label} | ${phase} | ${fmt(d[phase].every)} | ${fmt(d[phase].changes)} | ${fmt(d[phase].changesPlain)} | ${fmt(d[phase].uplink)} | ` +
      `${r ? fmt(r[phase].offered) : 'not run'} | ${r ? fmt(r[phase].plain) : 'not run'} |`);
console.log('');
console.log('| binary | service CPU, 10 windows, clock standing: changes feed | default feed |');
console.log('|---|---|---|');
for (const [label, d] of results) console.log(`| ${label} | ${d.cpu10_changes.toFixed(3)} % | ${d.cpu10_every.toFixed(3)} % |`);
