// The Windows program (tavrin.exe) under Wine, in browser mode: what a
// timekeeper's laptop does with it. Run by scripts/windows-test (with a
// display, so that the program's hidden window takes close requests), which sets
// TAVRIN_RUNNER (Wine), TAVRIN_BIN (tavrin.exe) and TAVRIN_TRUST_CA_TOOL (the
// tool that makes a CA trusted in the run's own, temporary Wine prefix).
// Skipped everywhere else.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import WebSocket from 'ws';
import { makePki, startRelay } from './lib/fake_relay.mjs';
import { fetchWithin, postJson, startTavrin, waitFor } from './lib/tavrin.mjs';

const RUNNER = process.env.TAVRIN_RUNNER;
const ON_WINE = !!RUNNER && /\.exe$/i.test(process.env.TAVRIN_BIN || '');
const skip = !ON_WINE && 'not the Windows program under Wine';
// Wine starts a program in a second or two; a first start in a fresh prefix takes longer.
const READY_MS = 60000;

const isSpaced = (t) => t.startsWith('{"phase": "');
const isCompact = (t) => t.startsWith('{"phase":"') && !t.includes('": ') && !t.includes('", "');

function exited(child) {
  return child.exitCode !== null || child.signalCode !== null;
}

test('browser mode: the operator page, live snapshots, an action, clock.txt every second, a close request', { skip }, async () => {
  const t = await startTavrin({ readyMs: READY_MS });
  let ws;
  try {
    const page = await fetchWithin(`${t.base}/`);
    assert.equal(page.status, 200);
    assert.match(page.headers.get('content-type'), /^text\/html/);
    assert.match(await page.text(), /<html/i);

    const messages = [];
    ws = new WebSocket(`ws://127.0.0.1:${t.port}/ws`);
    // Snapshots only: the service's own messages (the page's device id) are not snapshots.
    ws.on('message', (data, isBinary) => {
      const text = isBinary ? '' : data.toString('utf8');
      if (text && !text.startsWith('{"action"')) messages.push(text);
    });
    await new Promise((resolve, reject) => { ws.once('open', resolve); ws.once('error', reject); });
    await waitFor('the first snapshot and ten more', () => messages.length >= 11, 10000);
    assert.ok(isSpaced(messages[0]), messages[0].slice(0, 40));
    for (const m of messages.slice(1, 11)) assert.ok(isCompact(m), m.slice(0, 40));

    // Actions over the WebSocket: exporting on, then the round started.
    ws.send(JSON.stringify({ action: 'export', enabled: true, formats: ['txt', 'csv'] }));
    ws.send(JSON.stringify({ action: 'start' }));
    const running = await waitFor('a running snapshot with exporting on', () => {
      const s = JSON.parse(messages.at(-1));
      return s.phase === 'running' && s.exportActive ? s : null;
    }, 10000);
    assert.ok(running.timeLeftMs <= 300000);

    // clock.txt in the data folder's "exports", rewritten once per displayed second.
    const txt = path.join(t.dataDir, 'exports', 'clock.txt');
    const seen = [];
    await waitFor('four values of clock.txt', () => {
      let v = null;
      try { v = fs.readFileSync(txt, 'utf8'); } catch { /* not there yet, or being replaced */ }
      if (v !== null && (seen.length === 0 || seen.at(-1).v !== v)) seen.push({ v, at: Date.now() });
      return seen.length >= 4;
    }, 15000, 20);
    for (const s of seen) assert.match(s.v, /^0[45]:[0-5]\d$/);
    const gaps = seen.slice(2).map((s, i) => s.at - seen[i + 1].at);
    for (const g of gaps) assert.ok(g > 500 && g < 1600, `clock.txt changed after ${g} ms`);

    // The GUI program has no console: a close request ("taskkill" without
    // /F, as at the end of a session) ends it, and in good order.
    const closed = spawnSync(RUNNER, ['taskkill', '/IM', path.basename(process.env.TAVRIN_BIN)], { encoding: 'utf8', timeout: 60000 });
    assert.equal(closed.status, 0, closed.stdout + closed.stderr);
    await waitFor('the program to end on a close request', () => exited(t.child), 15000, 50);
    assert.equal(t.child.exitCode, 0);
  } finally {
    if (ws) ws.terminate();
    await t.stop();
  }
});

test('a start-up failure (the port taken): status 1, its reason on stderr and in the data folder\'s start-up log', { skip }, async () => {
  const blocker = net.createServer();
  await new Promise((resolve) => blocker.listen(0, '0.0.0.0', resolve));
  const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'tavrin-e2e-fail-'));
  try {
    // Headless: the error box a user would see is left out.
    const env = { ...process.env, TAVRIN_PORT: String(blocker.address().port), TAVRIN_DATA_DIR: dataDir, TAVRIN_HEADLESS: '1' };
    const r = spawnSync(RUNNER, [process.env.TAVRIN_BIN], { env, encoding: 'utf8', timeout: READY_MS });
    assert.equal(r.status, 1, r.stdout + r.stderr);
    const line = `[Tavrin] Impossible d'ouvrir le port ${blocker.address().port} (0.0.0.0) : `;
    assert.ok(r.stderr.includes(line), r.stderr);
    const log = fs.readFileSync(path.join(dataDir, 'tavrin_startup.log'), 'utf8');
    assert.match(log, /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC /);
    assert.ok(log.includes(line), log);
  } finally {
    blocker.close();
    fs.rmSync(dataDir, { recursive: true, force: true });
  }
});

// The PE header's subsystem: 2 is a GUI program (no console window), 3 a console one.
test('tavrin.exe is a Windows GUI program with the build\'s version', { skip }, () => {
  const exe = fs.readFileSync(process.env.TAVRIN_BIN);
  const pe = exe.readUInt32LE(0x3c);
  assert.equal(exe.toString('latin1', pe, pe + 4), 'PE\0\0');
  assert.equal(exe.readUInt16LE(pe + 24), 0x20b, 'a 64-bit optional header');
  assert.equal(exe.readUInt16LE(pe + 24 + 68), 2);
  // Its version resource names the build's version (the file's properties, the installer).
  const version = /^project\(tavrin VERSION (\S+?)[ )]/m.exec(fs.readFileSync(new URL('../../CMakeLists.txt', import.meta.url), 'utf8'))[1];
  const key = exe.indexOf(Buffer.from('ProductVersion\0', 'utf16le'));
  assert.ok(key > 0, 'a ProductVersion in the version resource');
  const value = exe.indexOf(Buffer.from(`${version}\0`, 'utf16le'), key);
  assert.ok(value > key && value - key < 64, `ProductVersion ${version}`);
});

test('relay link under Wine: the test CA trusted for this run, the link becomes active and carries actions', { skip }, async () => {
  const tool = process.env.TAVRIN_TRUST_CA_TOOL;
  assert.ok(tool && fs.existsSync(tool), `the trust tool: ${tool}`);
  const pki = makePki();
  const relay = await startRelay(pki);
  const env = { TAVRIN_RELAY_HOST: `localhost:${relay.port}` };
  const statusOf = async (t) => (await fetchWithin(`${t.base}/api/tunnel/status`)).json();
  let t = await startTavrin({ readyMs: READY_MS, env });
  try {
    // Not trusted yet: the certificate is refused, with the reason.
    assert.deepEqual(await postJson(t.base, '/api/tunnel/start', {}), { ok: true });
    const refused = await waitFor('a refused certificate', async () => {
      const s = await statusOf(t);
      return s.error ? s : null;
    }, 20000);
    assert.match(refused.error, /^certificate verify failed: /);
    assert.equal(relay.links.length, 0);
    await t.stop();

    // Trusted (Wine's chain engine reads the trust store when a program starts).
    const trusted = spawnSync(RUNNER, [tool, pki.caFile], { encoding: 'utf8' });
    assert.equal(trusted.status, 0, trusted.stderr);
    t = await startTavrin({ readyMs: READY_MS, env });
    assert.deepEqual(await postJson(t.base, '/api/tunnel/start', {}), { ok: true });
    const link = await waitFor('the upstream link', () => relay.links[0], 20000);
    const status = await waitFor('an active link', async () => {
      const s = await statusOf(t);
      return s.active ? s : null;
    }, 20000);
    assert.match(status.url, new RegExp(`^https://localhost:${relay.port}/live/[A-Za-z0-9_-]+\\?tok=`));
    const first = await waitFor('the first snapshot', () => link.messages[0]);
    assert.ok(isCompact(first.text), first.text.slice(0, 40));

    // A remote start runs the clock, and the snapshots coming up show it.
    link.ws.send(JSON.stringify({ action: 'start' }));
    await waitFor('a running snapshot up the link', () =>
      link.messages.some((m) => JSON.parse(m.text).phase === 'running'), 5000);

    assert.deepEqual(await postJson(t.base, '/api/tunnel/stop', {}), { ok: true });
    await waitFor('the link to close', () => link.closed, 10000);
  } finally {
    await t.stop();
    await relay.close();
    fs.rmSync(pki.dir, { recursive: true, force: true });
  }
});
