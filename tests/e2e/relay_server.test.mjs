// The built program linked to a real local relay (deploy/relay/relay-local:
// the relay node behind nginx, on loopback): remote windows over WebSocket and the event
// stream, actions sent down, the token gate, the public URL's health answer;
// then two relay nodes sharing the room through Redis; then the operator page
// in chromium through the relay.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import tls from 'node:tls';
import zlib from 'node:zlib';
import { chromium } from 'playwright-core';
import { startTavrin, waitFor, fetchWithin, postJson, followState } from './lib/tavrin.mjs';
import { startRelay, httpsRequest, openWindow, followEvents } from './lib/relay.mjs';

const CHROMIUM = process.env.TAVRIN_CHROMIUM || '/usr/bin/chromium';
const WRONG = 'A'.repeat(32);

// The console linked to the relay; resolves with { t, room, tok }.
async function linkedConsole(relay) {
  const t = await startTavrin({ env: { SSL_CERT_FILE: relay.caFile, SSL_CERT_DIR: undefined, TAVRIN_RELAY_HOST: relay.host } });
  try {
    assert.deepEqual(await postJson(t.base, '/api/tunnel/start', {}), { ok: true });
    const st = await waitFor('the relay link to become active', async () => {
      const s = await (await fetchWithin(`${t.base}/api/tunnel/status`)).json();
      if (s.error) throw new Error(s.error);
      return s.active ? s : null;
    }, 15000);
    const m = /^https:\/\/localhost:(\d+)\/live\/([A-Za-z0-9_-]{16})\?tok=([A-Za-z0-9_-]{32})$/.exec(st.url);
    assert.ok(m, st.url);
    assert.equal(Number(m[1]), relay.port);
    return { t, room: m[2], tok: m[3] };
  } catch (e) {
    await t.stop();
    throw e;
  }
}
const accepts = (port) => new Promise((resolve) => {
  const s = net.connect(port, '127.0.0.1', () => { s.destroy(); resolve(true); });
  s.once('error', () => resolve(false));
});
// A window as raw TLS bytes, offering compression as browsers do: the 101
// head as written, and every frame as it came (RSV1, payload unmasked,
// compressed ones still compressed), so the test sees what is on the wire.
function rawWindow(relay, port, pathAndQuery) {
  return new Promise((resolve, reject) => {
    const s = tls.connect({ host: '127.0.0.1', port, servername: 'localhost', ca: relay.ca }, () => {
      s.write(`GET ${pathAndQuery} HTTP/1.1\r\nHost: localhost:${port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n` +
        `Sec-WebSocket-Key: ${crypto.randomBytes(16).toString('base64')}\r\nSec-WebSocket-Version: 13\r\n` +
        'Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits\r\n\r\n');
    });
    const w = { head: null, frames: [], sock: s };
    let buf = Buffer.alloc(0);
    s.on('data', (d) => {
      buf = Buffer.concat([buf, d]);
      if (w.head === null) {
        const end = buf.indexOf('\r\n\r\n');
        if (end < 0) return;
        w.head = buf.subarray(0, end).toString('latin1');
        buf = buf.subarray(end + 4);
        resolve(w);
      }
      for (;;) {
        if (buf.length < 2) return;
        let len = buf[1] & 127, at = 2;
        if (len === 126) { if (buf.length < 4) return; len = buf.readUInt16BE(2); at = 4; }
        else if (len === 127) { if (buf.length < 10) return; len = Number(buf.readBigUInt64BE(2)); at = 10; }
        if (buf.length < at + len) return;
        w.frames.push({ fin: !!(buf[0] & 0x80), rsv1: !!(buf[0] & 0x40), opcode: buf[0] & 15, payload: buf.subarray(at, at + len) });
        buf = buf.subarray(at + len);
      }
    });
    s.once('error', reject);
  });
}
// A compressed message: raw deflate ended by a sync flush whose 00 00 FF FF the sender took off.
const inflated = (f) => zlib.inflateRawSync(Buffer.concat([f.payload, Buffer.from([0, 0, 0xff, 0xff])]),
  { finishFlush: zlib.constants.Z_SYNC_FLUSH }).toString('utf8');

const snapshots = (w) => w.messages.map((m) => JSON.parse(m.text)).filter((s) => typeof s.phase === 'string');
const consolePhase = (t, phase) => followState(t.base, (s) => s.phase === phase, 10000);

test('one relay node: windows watch and control the console, only with its token', async () => {
  const relay = await startRelay({ roomTtl: 2 });
  let linked;
  try {
    assert.equal(relay.readyLine, `relay ready: TAVRIN_RELAY_HOST=localhost:${relay.port} SSL_CERT_FILE=${relay.caFile}`);
    linked = await linkedConsole(relay);
    const { t, room, tok } = linked;
    const P = relay.port;

    // The newest snapshot at once, then the changes feed that the console pushes up: at rest,
    // a heartbeat every 1.5 s (not 30 snapshots a second).
    const opened = Date.now();
    const w = await openWindow(relay, P, `/live/${room}/ws?tok=${tok}`);
    await waitFor('the first snapshot', () => snapshots(w).length > 0, 3000);
    assert.ok(w.messages[0].at - opened < 3000);
    assert.equal(snapshots(w)[0].phase, 'ready');
    const n0 = w.messages.length, t0 = Date.now();
    await waitFor('three seconds of snapshots', () => Date.now() - t0 >= 3000, 4000);
    const rest = w.messages.slice(n0).map((m) => JSON.parse(m.text));
    assert.ok(rest.length >= 1 && rest.length <= 3, `snapshots in 3 s at rest: ${rest.length}`);
    for (let i = 1; i < rest.length; i++) assert.ok(rest[i].serverTime - rest[i - 1].serverTime >= 1500, 'heartbeats 1.5 s apart');

    // The pages' keep-alive ping is answered by the relay.
    w.ws.send('{"action":"ping"}');
    await waitFor('the pong', () => w.messages.some((m) => m.text === '{"action":"pong"}'), 3000);

    // Start and pause from the window reach the console.
    w.ws.send(JSON.stringify({ action: 'start' }));
    await consolePhase(t, 'running');
    await waitFor('a running snapshot through the relay', () => snapshots(w).some((s) => s.phase === 'running'), 5000);
    // Running: every shown second reaches the window, in order.
    const seconds = () => [...new Set(snapshots(w).filter((s) => s.phase === 'running').map((s) => s.timeLeft))];
    await waitFor('three shown seconds through the relay', () => seconds().length >= 4, 8000);
    const got = seconds();
    for (let i = 1; i < got.length; i++) assert.equal(got[i], got[i - 1] - 1, `shown seconds: ${got}`);
    w.ws.send(JSON.stringify({ action: 'pause' }));
    await consolePhase(t, 'paused');

    // The event stream carries the same snapshots; the POST fall-back sends an action down.
    const ev = await followEvents(relay, P, `/live/${room}/api/state?tok=${tok}`, (s) => s.phase === 'paused');
    assert.equal(ev.status, 200);
    const posted = await httpsRequest(relay, P, `/live/${room}/api/control?tok=${tok}`,
      { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{"action":"resume"}' });
    assert.ok(posted.status === 201 || posted.status === 202, `POST control: ${posted.status}`);
    await consolePhase(t, 'running');
    await followEvents(relay, P, `/live/${room}/api/state?tok=${tok}`, (s) => s.phase === 'running');

    // The pages' other calls get an empty object; the pages and their assets are served.
    const prefs = await httpsRequest(relay, P, `/live/${room}/api/prefs?tok=${tok}`);
    assert.equal(prefs.status, 200);
    assert.deepEqual(JSON.parse(prefs.body), {});
    for (const [p, type] of [[`/live/${room}`, 'text/html'], [`/live/${room}/graphiste?tok=${tok}`, 'text/html'],
      [`/live/${room}/assets/favicon.png`, 'image/png'], [`/live/${room}/assets/tavrin-live.js?v=1`, 'javascript']]) {
      const r = await httpsRequest(relay, P, p);
      assert.equal(r.status, 200, p);
      assert.ok(String(r.headers['content-type']).includes(type), `${p}: ${r.headers['content-type']}`);
    }

    // A wrong, missing or crafted token sees nothing and controls nothing.
    const bad = [`tok=${WRONG}`, '', `tok=${tok}x`, `tok=${tok.slice(0, 31)}%2F`, `tok=${tok.slice(0, 31)}/`];
    for (const q of bad) {
      await assert.rejects(openWindow(relay, P, `/live/${room}/ws?${q}`), (e) => e.status === 403, `ws ${q}`);
      assert.equal((await followEvents(relay, P, `/live/${room}/api/state?${q}`, () => true)).status, 403, `sse ${q}`);
      const r = await httpsRequest(relay, P, `/live/${room}/api/control?${q}`, { method: 'POST', body: '{"action":"pause"}' });
      assert.equal(r.status, 403, `control ${q}`);
    }
    // Another room's id with the right token reaches nothing either.
    const other = room.slice(1) + (room[0] === 'a' ? 'b' : 'a');
    await assert.rejects(openWindow(relay, P, `/live/${other}/ws?tok=${tok}`), (e) => e.status === 403);
    assert.equal((await httpsRequest(relay, P, `/live/${other}`)).status, 404);
    await consolePhase(t, 'running');  // none of the above paused the clock

    // The display link carries a watching key: the room's snapshots, no control.
    const watch = await (await fetchWithin(`${t.base}/api/tunnel/watch`)).json();
    const wm = /^https:\/\/localhost:\d+\/live\/([A-Za-z0-9_-]{16})\/graphiste\?tok=([A-Za-z0-9_-]{43})$/.exec(watch.url);
    assert.ok(wm && wm[1] === room && wm[2] !== tok, watch.url);
    assert.equal((await httpsRequest(relay, P, new URL(watch.url).pathname + new URL(watch.url).search)).status, 200);
    const watcher = await openWindow(relay, P, `/live/${room}/ws?tok=${wm[2]}`);
    await waitFor('snapshots for the watching key', () => snapshots(watcher).length > 0, 3000);
    watcher.ws.send(JSON.stringify({ action: 'pause' }));
    const refusedPost = await httpsRequest(relay, P, `/live/${room}/api/control?tok=${wm[2]}`, { method: 'POST', body: '{"action":"pause"}' });
    assert.equal(refusedPost.status, 403);
    // The control key's pause and resume pass after it, and the clock is left running: the
    // watcher's pause was not applied (the node-level test counts every message sent down).
    w.ws.send(JSON.stringify({ action: 'pause' }));
    await consolePhase(t, 'paused');
    w.ws.send(JSON.stringify({ action: 'resume' }));
    await consolePhase(t, 'running');
    watcher.ws.terminate();

    // The public URL answers 200 while the console pushes, and stops once it is gone.
    assert.equal((await httpsRequest(relay, P, `/live/${room}`)).status, 200);
    w.ws.terminate();
    await t.stop();
    linked = null;
    await waitFor('the public URL to stop answering 200', async () =>
      (await httpsRequest(relay, P, `/live/${room}`)).status !== 200, 15000, 200);
    await assert.rejects(openWindow(relay, P, `/live/${room}/ws?tok=${tok}`), (e) => e.status === 403);
  } finally {
    await linked?.t.stop();
    await relay.stop();
  }
});

test('device keys through the relay: a judge hands in a card, a viewer controls nothing, a revoked key is shut out', async () => {
  const relay = await startRelay({ roomTtl: 2 });
  let linked;
  try {
    linked = await linkedConsole(relay);
    const { t, room } = linked;
    const P = relay.port;
    const judge = await postJson(t.base, '/api/devices', { name: 'Juge relais', role: 'judge' });
    const viewer = await postJson(t.base, '/api/devices', { name: 'Écran distant', role: 'viewer' });
    assert.equal(judge.relayUrl, `https://localhost:${P}/live/${room}/juge?tok=${judge.key}`);
    await postJson(t.base, '/api/control', { action: 'settings', rules: '10-point-must', durationSec: 10, rest: 0 });
    await postJson(t.base, '/api/control', { action: 'start' });
    await postJson(t.base, '/api/control', { action: 'adjustTime', delta: -600 });
    await followState(t.base, (s) => s.currentRound === 2 && s.phase === 'ready', 20000);
    // The console names the keys to the relay as it makes them: the windows get in.
    const j = await waitFor('the judge key known to the relay', async () => {
      try { return await openWindow(relay, P, `/live/${room}/ws?tok=${judge.key}`); } catch (e) { if (e.status === 403) return null; throw e; }
    }, 5000);
    const v = await openWindow(relay, P, `/live/${room}/ws?tok=${viewer.key}`);
    await waitFor('snapshots for both', () => snapshots(j).length && snapshots(v).length, 5000);
    v.ws.send(JSON.stringify({ action: 'settings', rounds: 9 }));
    j.ws.send(JSON.stringify({ action: 'scorecard', round: 1, A: 10, B: 9 }));
    j.ws.send(JSON.stringify({ action: 'pause' }));
    const seen = await followState(t.base, (s) => s.bout.judging.judges[0]?.rounds.length === 1, 10000);
    assert.equal(seen.bout.judging.decision, null);
    assert.notEqual(seen.totalRounds, 9, 'a viewer changes nothing');
    const cards = await (await fetchWithin(`${t.base}/api/judging`)).json();
    assert.deepEqual(cards.judges[0].cards, [{ round: 1, A: 10, B: 9 }]);
    // Refused actions are shown, naming the relay.
    await waitFor('the refusal shown', async () => {
      const s = await postJson(t.base, '/api/control', {});
      return s.bout.refused && s.bout.refused.param === 'role' && s.bout.refused.road === 'relay';
    }, 5000);
    // Revoked: the relay is told at once.
    const del = await fetchWithin(`${t.base}/api/devices/${judge.id}`, { method: 'DELETE' });
    assert.equal(del.status, 200);
    await waitFor('the judge key refused by the relay', async () => {
      try { const w = await openWindow(relay, P, `/live/${room}/ws?tok=${judge.key}`); w.ws.close(); return null; } catch (e) { return e.status === 403; }
    }, 5000);
    j.ws.close();
    v.ws.close();
  } finally {
    await linked?.t.stop();
    await relay.stop();
  }
});

test('two relay nodes and Redis: a window on node 2 watches and controls the console linked to node 1', async () => {
  const relay = await startRelay({ nodes: 2 });
  let linked;
  try {
    linked = await linkedConsole(relay);
    const { t, room, tok } = linked;
    const node2 = relay.ports[1];
    // Node 2 hears of the console through Redis a moment after it linked to node 1.
    await waitFor('the room on node 2', async () => (await httpsRequest(relay, node2, `/live/${room}`)).status === 200, 5000, 50);
    const w = await openWindow(relay, node2, `/live/${room}/ws?tok=${tok}`);
    await waitFor('a snapshot on node 2', () => snapshots(w).length > 0, 5000);
    w.ws.send(JSON.stringify({ action: 'start' }));
    await consolePhase(t, 'running');
    await waitFor('the running clock on node 2', () => snapshots(w).some((s) => s.phase === 'running'), 5000);
    await assert.rejects(openWindow(relay, node2, `/live/${room}/ws?tok=${WRONG}`), (e) => e.status === 403);

    // Compressed messages through nginx, for the windows that offer them (browsers, and `ws` by
    // default), with no context carried either way; plain ones for a window that does not.
    const agreed = 'permessage-deflate; server_no_context_takeover; client_no_context_takeover';
    assert.equal(w.ws.extensions, 'permessage-deflate');  // `ws` names the extensions agreed
    const plain = await openWindow(relay, node2, `/live/${room}/ws?tok=${tok}`, { perMessageDeflate: false });
    assert.equal(plain.ws.extensions, '');
    const raw = await rawWindow(relay, node2, `/live/${room}/ws?tok=${tok}`);
    assert.match(raw.head, /^HTTP\/1\.1 101 /);
    assert.match(raw.head, new RegExp(`\r\nsec-websocket-extensions: ${agreed}\r\n`, 'i'));
    await waitFor('four snapshots in the raw window', () => raw.frames.filter((f) => f.opcode === 1).length >= 4, 8000);
    const texts = raw.frames.filter((f) => f.opcode === 1);
    for (const f of texts) {
      assert.ok(f.fin && f.rsv1, 'every snapshot compressed');
      assert.ok(f.payload.length < inflated(f).length, `${f.payload.length} bytes for ${inflated(f).length}`);
    }
    // Each compressed snapshot decodes to the very text the plain window gets.
    const decoded = texts.map(inflated);
    assert.ok(decoded.every((x) => typeof JSON.parse(x).phase === 'string'));
    await waitFor('the same snapshots in the plain window', () => decoded.every((x) => plain.messages.some((m) => m.text === x)), 5000);
    assert.ok(snapshots(plain).some((x) => x.phase === 'running'));
    raw.sock.destroy();
    plain.ws.close();
    w.ws.close();
  } finally {
    await linked?.t.stop();
    // SIGTERM stops everything relay-local started: both nodes and Redis.
    const redisPort = Number(fs.readFileSync(path.join(relay.dir, "redis/port"), "utf8"));
    await relay.stop();
    for (const port of [...relay.ports, redisPort]) assert.equal(await accepts(port), false, `port ${port} still open`);
  }
});

test('the operator page through the relay goes live, greys what is local only, and Space starts the clock; the display follows; both say when the console stops', async () => {
  const relay = await startRelay();
  let linked, browser;
  try {
    linked = await linkedConsole(relay);
    const { t, room, tok } = linked;
    // The relay's certificate comes from the test CA, which the console trusts through
    // SSL_CERT_FILE; the browser is told to accept it.
    browser = await chromium.launch({ executablePath: CHROMIUM });
    const ctx = await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 1280, height: 780 } });
    const page = await ctx.newPage();
    const problems = [];
    page.on('pageerror', (e) => problems.push(e.message));
    const failed = [];
    page.on('response', (r) => { if (r.status() >= 400) failed.push(`${r.status()} ${r.url()}`); });
    await page.goto(`https://localhost:${relay.port}/live/${room}?tok=${tok}`);
    await page.waitForFunction(() => document.querySelector('#conn')?.classList.contains('live'), null, { timeout: 20000 });
    assert.equal(await page.evaluate(() => REMOTE), true);
    // Favicon and logo under the room's prefix.
    const icon = await page.evaluate(() => document.querySelector('link[rel~="icon"]').href);
    assert.equal(icon, `https://localhost:${relay.port}/live/${room}/assets/favicon.png`);
    assert.equal(await page.evaluate(() => document.querySelector('.brand img').naturalWidth > 0), true);
    // What only the console's machine can do is greyed out, with its reason.
    assert.equal(await page.locator('#browseDir').isDisabled(), true);
    assert.equal(await page.locator('#perf').isVisible(), false);
    assert.ok((await page.locator('[data-remote]').count()) >= 4);
    assert.match(await page.locator('[data-remote]').first().textContent(), /console/);

    await page.keyboard.press('Space');
    await consolePhase(t, 'running');
    await page.waitForFunction(() => document.body.classList.contains('ph-running'), null, { timeout: 20000 });
    // The display page through the relay follows the running clock too.
    const disp = await ctx.newPage();
    disp.on('pageerror', (e) => problems.push(e.message));
    await disp.goto(`https://localhost:${relay.port}/live/${room}/graphiste?tok=${tok}`);
    await disp.waitForFunction(() => document.body.classList.contains('ph-running') && !document.body.classList.contains('stale'),
      null, { timeout: 20000 });
    assert.deepEqual(problems, []);
    assert.deepEqual(failed, []);

    // The console stops: both pages say so within 2 s, and neither shows the room live again.
    await linked.t.stop();
    linked = null;
    const stoppedAt = Date.now();
    await page.waitForFunction(() => document.querySelector('#conn').textContent === 'Console hors ligne', null, { timeout: 2000 });
    await disp.waitForFunction(() => document.querySelector('#badge').textContent === 'Console hors ligne', null, { timeout: 2000 });
    assert.ok(Date.now() - stoppedAt < 2500);
    const shown = new Set();
    for (const until = Date.now() + 3000; Date.now() < until;) {
      shown.add(await page.locator('#conn').textContent());
      await new Promise((r) => setTimeout(r, 100));  // sampling the badge, not waiting for a state
    }
    assert.ok(!shown.has('En direct'), [...shown].join(', '));
  } finally {
    await browser?.close();
    await linked?.t.stop();
    await relay.stop();
  }
});
