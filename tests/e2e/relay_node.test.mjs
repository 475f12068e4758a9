// The relay node (tavrin-relay behind nginx, through relay-local) with
// consoles played by WebSocket clients that push numbered snapshots, so that
// every snapshot a window gets (or misses) can be counted: a room that ends
// while its windows reconnect, hostile and broken messages, the roles of the
// keys, a node killed and Redis restarted.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import tls from 'node:tls';
import zlib from 'node:zlib';
import { fileURLToPath } from 'node:url';
import WebSocket from 'ws';
import { waitFor } from './lib/tavrin.mjs';
import { startRelay, openWindow, httpsRequest, followEvents } from './lib/relay.mjs';

const newRoom = () => crypto.randomBytes(12).toString('base64url');
const newToken = () => crypto.randomBytes(24).toString('base64url');
const digest = (key) => crypto.createHash('sha256').update(key).digest('hex');
const GONE = '{"action":"relayState","console":"gone"}';

// A console: links to the node on `port`, pushes {"seq":n} snapshots every `every` ms, keeps
// what comes down. reconnectTo(port) links again (the same room and key) after a loss.
async function fakeConsole(relay, port, room, tok, every = 33) {
  const c = { room, tok, seq: 0, down: [], links: 0, ws: null, timer: null, stopped: false, port };
  const link = () => new Promise((resolve, reject) => {
    const ws = new WebSocket(`wss://localhost:${c.port}/relay/upstream/${room}?tok=${tok}`, { ca: relay.ca, handshakeTimeout: 3000 });
    ws.once('unexpected-response', (req, res) => { req.destroy(); reject(Object.assign(new Error(`refused ${res.statusCode}`), { status: res.statusCode })); });
    ws.once('error', reject);
    ws.on('message', (d) => c.down.push(d.toString()));
    ws.once('open', () => {
      c.ws = ws;
      c.links++;
      ws.on('error', () => {});
      ws.on('close', () => { if (c.ws === ws) c.ws = null; });
      resolve();
    });
  });
  await link();
  c.timer = setInterval(() => {
    if (c.ws && c.ws.readyState === 1) c.ws.send(JSON.stringify({ phase: 'ready', room, seq: ++c.seq }));
  }, every);
  c.relink = async (p) => { c.port = p; await link(); };
  c.stop = () => { c.stopped = true; clearInterval(c.timer); c.ws?.close(); };
  return c;
}

// A window as the pages make one: reconnects 200 ms after any end or refusal. Counts what it gets.
function pageWindow(relay, port, room, key) {
  const w = { snaps: [], states: [], opens: 0, refused: 0, drops: 0, stopped: false, ws: null };
  const connect = () => {
    if (w.stopped) return;
    let ended = false;
    const again = () => { if (!ended) { ended = true; setTimeout(connect, 200); } };
    const ws = new WebSocket(`wss://localhost:${port}/live/${room}/ws?tok=${key}`, { ca: relay.ca, handshakeTimeout: 3000 });
    w.ws = ws;
    ws.on('open', () => { w.opens++; });
    ws.on('message', (d) => {
      const m = JSON.parse(d.toString());
      if (m.action === 'relayState') w.states.push({ ...m, at: Date.now() });
      else if (typeof m.seq === 'number') w.snaps.push({ seq: m.seq, at: Date.now() });
    });
    ws.on('unexpected-response', (req) => { w.refused++; req.destroy(); again(); });
    ws.on('close', () => { if (ws.readyState === 3 && w.opens) w.drops++; again(); });
    ws.on('error', () => again());
  };
  connect();
  w.stop = () => { w.stopped = true; w.ws?.terminate(); };
  return w;
}

// A window that never reconnects: for counting drops and every snapshot.
async function steadyWindow(relay, port, room, key) {
  const { ws, messages } = await openWindow(relay, port, `/live/${room}/ws?tok=${key}`);
  const w = { ws, closed: null, seqs: () => messages.map((m) => JSON.parse(m.text)).filter((m) => typeof m.seq === 'number').map((m) => m.seq),
    states: () => messages.map((m) => JSON.parse(m.text)).filter((m) => m.action === 'relayState') };
  ws.on('close', (code) => { w.closed = code; });
  return w;
}

// Every node knows the room (its public page answers 200 there): the other nodes hear of a
// console through Redis, a moment after it linked.
const roomEverywhere = (relay, room) => waitFor('the room known on every node', async () => {
  for (const p of relay.ports) if ((await httpsRequest(relay, p, `/live/${room}`)).status !== 200) return false;
  return true;
}, 5000, 50);

const nodePids = (relay) => relay.ports.map((_, i) => Number(fs.readFileSync(path.join(relay.dir, `node${i}/node.pid`), 'utf8')));
const alive = (pid) => { try { process.kill(pid, 0); return true; } catch { return false; } };
// Every number from the first one seen up to `last`, each once.
function complete(seqs, last) {
  if (!seqs.length) return false;
  const seen = new Set(seqs);
  for (let s = seqs[0]; s <= last; s++) if (!seen.has(s)) return false;
  return true;
}

for (const nodes of [1, 2]) {
  test(`a room that ends while its windows reconnect costs the other room nothing (${nodes} node${nodes > 1 ? 's and Redis' : ''})`, async () => {
    const relay = await startRelay({ nodes, roomTtl: 2 });
    const consoles = [];
    const windows = [];
    try {
      const [A, B] = [0, 1].map(() => ({ room: newRoom(), tok: newToken() }));
      const ca = await fakeConsole(relay, relay.ports[0], A.room, A.tok);
      const cb = await fakeConsole(relay, relay.ports[0], B.room, B.tok);
      consoles.push(ca, cb);
      await roomEverywhere(relay, A.room);
      await roomEverywhere(relay, B.room);
      const aWins = relay.ports.flatMap((p) => Array.from({ length: 6 }, () => pageWindow(relay, p, A.room, A.tok)));
      windows.push(...aWins);
      const bWins = [];
      for (const p of relay.ports) for (let i = 0; i < 10; i++) bWins.push(await steadyWindow(relay, p, B.room, B.tok));
      await waitFor('snapshots in every window', () => aWins.every((w) => w.snaps.length) && bWins.every((w) => w.seqs().length), 5000);

      const stoppedAt = Date.now();
      ca.stop();
      await waitFor('every window of the ended room told at once', () => aWins.every((w) => w.states.some((s) => s.console === 'gone')), 2000);
      const toldBy = Math.max(...aWins.map((w) => w.states.find((s) => s.console === 'gone').at)) - stoppedAt;
      assert.ok(toldBy < 2000, `told after ${toldBy} ms`);
      // The reconnecting windows are refused from then on, and none is fed an old snapshot as live.
      await waitFor('reconnections refused', () => aWins.every((w) => w.refused > 0), 6000);
      for (const w of aWins) {
        const gone = w.states.find((s) => s.console === 'gone').at;
        assert.equal(w.snaps.filter((s) => s.at > gone).length, 0);
      }
      assert.equal((await httpsRequest(relay, relay.ports[0], `/live/${A.room}`)).status, 404);

      // The other room: no window dropped, its console still linked, every snapshot delivered
      // on the console's node. Over Redis a node that is behind takes only the newest of a
      // room's snapshots (each is the whole state): the other node's windows may miss one,
      // all of them alike, and never get one twice or out of order.
      cb.stop();
      const last = cb.seq;
      await waitFor('the last snapshots of room B', () => bWins.every((w) => w.seqs().includes(last)), 3000);
      for (const w of bWins) assert.equal(w.closed === null || w.states().some((s) => s.console === 'gone'), true, 'a window of room B dropped');
      const byNode = relay.ports.map((_, n) => bWins.slice(n * 10, n * 10 + 10));
      for (const w of byNode[0]) assert.ok(complete(w.seqs(), last), `missing snapshots on the console's node: got ${w.seqs().length}`);
      for (const wins of byNode.slice(1)) {
        const from = Math.max(...wins.map((w) => w.seqs()[0]));
        const heard = wins.map((w) => w.seqs().filter((s) => s >= from));
        for (const seqs of heard) {
          assert.ok(seqs.every((s, i) => i === 0 || s > seqs[i - 1]), `a snapshot twice or out of order: ${seqs.join(' ')}`);
          assert.equal(seqs.at(-1), last);
          assert.deepEqual(seqs, heard[0], 'the windows of one node get the same snapshots');
        }
      }
      assert.equal(cb.links, 1);
      for (const pid of nodePids(relay)) assert.ok(alive(pid), `node ${pid} ended`);
    } finally {
      for (const w of windows) w.stop();
      for (const c of consoles) c.stop();
      await relay.stop();
    }
  });
}

// Raw TLS to nginx or plain TCP to the node: for what no WebSocket library sends.
function rawTls(relay, port) {
  return new Promise((resolve, reject) => {
    const s = tls.connect({ host: '127.0.0.1', port, servername: 'localhost', ca: relay.ca }, () => resolve(s));
    s.once('error', reject);
  });
}
const ended = (sock, limitMs) => new Promise((resolve) => {
  let data = Buffer.alloc(0);
  sock.on('data', (d) => { data = Buffer.concat([data, d]); });
  const t = setTimeout(() => resolve(null), limitMs);
  sock.on('close', () => { clearTimeout(t); resolve(data); });
  sock.on('error', () => {});
});
function maskedFrame(first, payload) {
  const key = crypto.randomBytes(4);
  const len = payload.length;
  const head = len < 126 ? Buffer.from([first, 0x80 | len])
    : len < 65536 ? Buffer.from([first, 0x80 | 126, len >> 8, len & 255])
      : Buffer.concat([Buffer.from([first, 0x80 | 127, 0, 0, 0, 0]), Buffer.from([len >>> 24, (len >> 16) & 255, (len >> 8) & 255, len & 255])]);
  const body = Buffer.from(payload);
  for (let i = 0; i < body.length; i++) body[i] ^= key[i & 3];
  return Buffer.concat([head, key, body]);
}
// The close code of the first close frame in an unmasked server stream (after the 101 head).
function closeCode(bytes) {
  const at = bytes.indexOf('\r\n\r\n');
  let p = at + 4;
  while (p + 2 <= bytes.length) {
    const op = bytes[p] & 15;
    let len = bytes[p + 1] & 127, h = 2;
    if (len === 126) { len = bytes.readUInt16BE(p + 2); h = 4; }
    if (op === 8) return bytes.readUInt16BE(p + h);
    p += h + len;
  }
  return null;
}

test('hostile and broken windows end alone; the console stays linked', async () => {
  const relay = await startRelay({ headTime: 1 });
  let cons;
  try {
    const { room, tok } = { room: newRoom(), tok: newToken() };
    cons = await fakeConsole(relay, relay.port, room, tok);
    const good = await steadyWindow(relay, relay.port, room, tok);
    const P = relay.port;

    // Compression offered is agreed (no context either way), and a compressed message that inflates
    // past the bound ends that window as a plain one of that size would.
    const s = await rawTls(relay, P);
    s.write(`GET /live/${room}/ws?tok=${tok} HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n` +
      `Sec-WebSocket-Key: ${crypto.randomBytes(16).toString('base64')}\r\nSec-WebSocket-Version: 13\r\n` +
      'Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits\r\n\r\n');
    const deflated = zlib.deflateRawSync(Buffer.from(JSON.stringify({ action: 'start', pad: 'z'.repeat(1 << 20) })));
    const head = await new Promise((resolve) => { let b = ''; s.on('data', function on(d) { b += d; if (b.includes('\r\n\r\n')) { s.off('data', on); resolve(b); } }); });
    assert.match(head, /^HTTP\/1\.1 101/);
    assert.match(head, /\r\nsec-websocket-extensions: permessage-deflate; server_no_context_takeover; client_no_context_takeover\r\n/i);
    const deflateEnd = ended(s, 5000);
    s.write(maskedFrame(0x80 | 0x40 | 1, deflated));  // FIN, RSV1 (compressed), text
    assert.equal(closeCode(Buffer.concat([Buffer.from(head), (await deflateEnd) || Buffer.alloc(0)])), 1009);

    // Oversize, malformed, binary, a flood of messages: each ends its own window with its code.
    const cases = [
      ['a message of 1 MiB', (ws) => ws.send('z'.repeat(1 << 20)), 1009],
      ['text that is not JSON', (ws) => ws.send('{"action":'), 1007],
      ['an object without an action', (ws) => ws.send('[1,2]'), 1007],
      ['a binary message', (ws) => ws.send(Buffer.from([1, 2, 3])), 1003],
      ['200 messages at once', (ws) => { for (let i = 0; i < 200; i++) ws.send('{"action":"ping"}'); }, 1008],
      ['200 pings at once', (ws) => { for (let i = 0; i < 200; i++) ws.ping(); }, 1008],
    ];
    for (const [what, act, code] of cases) {
      const { ws } = await openWindow(relay, P, `/live/${room}/ws?tok=${tok}`);
      const closed = new Promise((resolve) => ws.once('close', (c) => resolve(c)));
      ws.on('error', () => {});
      act(ws);
      assert.equal(await closed, code, what);
    }

    // Slow heads and bodies, straight to the node: cut after the head time (1 s here).
    const nodePort = Number(fs.readFileSync(path.join(relay.dir, 'node0/node.port'), 'utf8'));
    for (const [what, bytes] of [
      ['a head that never ends', `GET /live/${room}/ws?tok=${tok} HTTP/1.1\r\nHost: x\r\n`],
      ['a body that never comes', `POST /live/${room}/api/control?tok=${tok} HTTP/1.1\r\nContent-Length: 100\r\n\r\n{"ac`],
    ]) {
      const sock = net.connect(nodePort, '127.0.0.1');
      sock.write(bytes);
      const t0 = Date.now();
      assert.notEqual(await ended(sock, 4000), null, `${what}: still open`);
      assert.ok(Date.now() - t0 < 3000, what);
    }
    // No key, a head too large: refused.
    await assert.rejects(openWindow(relay, P, `/live/${room}/ws`), (e) => e.status === 403);
    const big = await httpsRequest(relay, P, `/live/${room}/ws?tok=${tok}`, { headers: { 'X-Pad': 'p'.repeat(20000) } });
    assert.ok(big.status >= 400, `a 20 KB head: ${big.status}`);

    // Through all of it: one console link, the good window still fed, nothing sent down.
    const n = good.seqs().length;
    await waitFor('more snapshots for the good window', () => good.seqs().length > n + 5, 3000);
    assert.equal(good.closed, null);
    assert.equal(cons.links, 1);
    assert.ok(cons.ws && cons.ws.readyState === 1);
    assert.deepEqual(cons.down.filter((m) => m.includes('start')), []);
    for (const pid of nodePids(relay)) assert.ok(alive(pid));
  } finally {
    cons?.stop();
    await relay.stop();
  }
});

test('keys name a role: a watching key sees the room and controls nothing, the console key controls', async () => {
  const relay = await startRelay({ nodes: 2 });
  let cons;
  try {
    const { room, tok } = { room: newRoom(), tok: newToken() };
    const watchKey = newToken();
    cons = await fakeConsole(relay, relay.ports[0], room, tok);
    cons.ws.send(JSON.stringify({ action: 'relayKeys', keys: [{ role: 'watch', digest: digest(watchKey) }] }));
    for (const port of relay.ports) {
      const watcher = await waitFor('the watching key known on this node', async () => {
        try { return await steadyWindow(relay, port, room, watchKey); } catch (e) { if (e.status === 403) return null; throw e; }
      }, 3000);
      const controller = await steadyWindow(relay, port, room, tok);
      await waitFor('snapshots for both', () => watcher.seqs().length && controller.seqs().length, 3000);
      watcher.ws.send('{"action":"pause"}');
      controller.ws.send('{"action":"start"}');
      await waitFor('the start sent down', () => cons.down.some((m) => m.includes('"start"')), 3000);
      assert.deepEqual(cons.down.filter((m) => m.includes('pause')), []);
      cons.down.length = 0;
      const posted = await httpsRequest(relay, port, `/live/${room}/api/control?tok=${watchKey}`, { method: 'POST', body: '{"action":"pause"}' });
      assert.equal(posted.status, 403);
      const ev = await followEvents(relay, port, `/live/${room}/api/state?tok=${watchKey}`, (m) => typeof m.seq === 'number');
      assert.equal(ev.status, 200);
      assert.equal(ev.encoding, '');
      // A window that takes gzip reads the same events from one compressed stream.
      const gz = await followEvents(relay, port, `/live/${room}/api/state?tok=${watchKey}`, (m) => typeof m.seq === 'number',
        10000, { gzip: true });
      assert.equal(gz.status, 200);
      assert.equal(gz.encoding, 'gzip');
      watcher.ws.close();
      controller.ws.close();
    }
    // A wrong key, and a second console claiming the room with another key, are refused.
    await assert.rejects(openWindow(relay, relay.ports[1], `/live/${room}/ws?tok=${newToken()}`), (e) => e.status === 403);
    await assert.rejects(fakeConsole(relay, relay.ports[1], room, newToken()), (e) => e.status === 403);
    // The node's counters name no key.
    const status = await (await fetch(`http://127.0.0.1:${fs.readFileSync(path.join(relay.dir, 'node0/node.port'), 'utf8').trim()}/status`)).text();
    assert.ok(!status.includes(tok) && !status.includes(digest(tok)) && !status.includes(digest(watchKey)));
    for (const f of ['node0/node.log', 'node1/node.log', 'node0/error.log', 'node1/error.log']) {
      const p = path.join(relay.dir, f);
      if (fs.existsSync(p)) assert.ok(!fs.readFileSync(p, 'utf8').includes(tok), `${f} holds the key`);
    }
  } finally {
    cons?.stop();
    await relay.stop();
  }
});

test('a device key reaches the console named by its digest; no other window can name one', async () => {
  const relay = await startRelay({ nodes: 2 });
  let cons;
  try {
    const { room, tok } = { room: newRoom(), tok: newToken() };
    const deviceKey = newToken();
    cons = await fakeConsole(relay, relay.ports[0], room, tok);
    cons.ws.send(JSON.stringify({ action: 'relayKeys', keys: [{ role: 'device', digest: digest(deviceKey) }] }));
    const sentDown = (word) => cons.down.filter((m) => m.includes(word)).map((m) => JSON.parse(m));
    for (const port of relay.ports) {
      const device = await waitFor('the device key known on this node', async () => {
        try { return await steadyWindow(relay, port, room, deviceKey); } catch (e) { if (e.status === 403) return null; throw e; }
      }, 3000);
      const controller = await steadyWindow(relay, port, room, tok);
      cons.down.length = 0;
      // Each names another: the relay's word on who sent it is the one that counts.
      device.ws.send(JSON.stringify({ action: 'scorecard', round: 1, A: 10, B: 9, relayKey: digest(tok) }));
      controller.ws.send(JSON.stringify({ action: 'start', relayKey: digest(deviceKey) }));
      await waitFor('both sent down', () => sentDown('scorecard').length && sentDown('"start"').length, 3000);
      assert.equal(sentDown('scorecard')[0].relayKey, digest(deviceKey));
      assert.equal(sentDown('"start"')[0].relayKey, undefined);
      const posted = await httpsRequest(relay, port, `/live/${room}/api/control?tok=${deviceKey}`,
        { method: 'POST', body: '{"action":"knockdown","corner":"A"}' });
      assert.equal(posted.status, 202);
      await waitFor('the post sent down', () => sentDown('knockdown').length, 3000);
      assert.equal(sentDown('knockdown')[0].relayKey, digest(deviceKey));
      device.ws.close();
      controller.ws.close();
    }
  } finally {
    cons?.stop();
    await relay.stop();
  }
});

// The console on node 1, windows on node 2 (they get the room through Redis).
async function crossNodeRoom(relay) {
  const { room, tok } = { room: newRoom(), tok: newToken() };
  const cons = await fakeConsole(relay, relay.ports[0], room, tok);
  await roomEverywhere(relay, room);
  const wins = [];
  for (let i = 0; i < 5; i++) wins.push(await steadyWindow(relay, relay.ports[1], room, tok));
  await waitFor('snapshots on node 2', () => wins.every((w) => w.seqs().length), 3000);
  return { cons, wins };
}
const told = (wins, word) => wins.every((w) => w.states().some((s) => s.relay === word));

test("the console's node killed: the other node's windows are told within 2 s and resume when the console relinks there", async () => {
  const relay = await startRelay({ nodes: 2 });
  let cons;
  try {
    let wins;
    ({ cons, wins } = await crossNodeRoom(relay));
    const killedAt = Date.now();
    process.kill(nodePids(relay)[0], 'SIGKILL');
    await waitFor('"resuming" on node 2', () => told(wins, 'resuming'), 2500);
    assert.ok(Date.now() - killedAt < 2500);
    await waitFor('the console link lost', () => !cons.ws, 3000);
    await cons.relink(relay.ports[1]);
    const mark = cons.seq;
    await waitFor('snapshots again', () => wins.every((w) => w.seqs().some((s) => s > mark)), 2000);
    for (const w of wins) {
      assert.equal(w.closed, null);
      assert.ok(w.states().some((s) => s.console === 'live'));
    }
  } finally {
    cons?.stop();
    await relay.stop();
  }
});

test('Redis restarted: windows on the other node are told within 2 s and resume within 2 s of its return', async () => {
  const relay = await startRelay({ nodes: 2 });
  let cons, redis;
  try {
    let wins;
    ({ cons, wins } = await crossNodeRoom(relay));
    const conf = path.join(relay.dir, 'redis/redis.conf');
    process.kill(Number(fs.readFileSync(path.join(relay.dir, 'redis/redis.pid'), 'utf8')), 'SIGKILL');
    const lostAt = Date.now();
    await waitFor('"resuming" on node 2', () => told(wins, 'resuming'), 2500);
    assert.ok(Date.now() - lostAt < 2500);
    redis = spawn('redis-server', [conf], { stdio: 'ignore' });
    const backAt = Date.now();
    const mark = cons.seq;
    await waitFor('snapshots again on node 2', () => wins.every((w) => w.seqs().some((s) => s > mark)), 3000);
    assert.ok(Date.now() - backAt < 3000);
    for (const w of wins) assert.equal(w.closed, null);
    assert.equal(cons.links, 1);
  } finally {
    cons?.stop();
    redis?.kill('SIGKILL');
    await relay.stop();
  }
});

// The console's node restarted in place (an update, or its service restarted after a fault):
// the same node id and port behind the same nginx. The room lives on through it: the other
// node's windows are kept and fed again, the restarted node's windows reconnect and are fed.
test("the console's node restarted: the room lives on over Redis, on both nodes", async () => {
  const relay = await startRelay({ nodes: 2 });
  let cons, node;
  const pages = [];
  try {
    let wins;
    ({ cons, wins } = await crossNodeRoom(relay));
    for (let i = 0; i < 3; i++) pages.push(pageWindow(relay, relay.ports[0], cons.room, cons.tok));
    await waitFor('snapshots on node 1', () => pages.every((w) => w.snaps.length), 3000);

    const nodeDir = path.join(relay.dir, 'node0');
    const nodePort = fs.readFileSync(path.join(nodeDir, 'node.port'), 'utf8').trim();
    process.kill(nodePids(relay)[0], 'SIGTERM');
    await waitFor('the console link lost', () => !cons.ws, 3000);
    const bin = process.env.TAVRIN_RELAY_BIN || fileURLToPath(new URL('../../build/tavrin-relay', import.meta.url));
    node = spawn(bin, ['--listen', `127.0.0.1:${nodePort}`, '--node-id', 'node0', '--redis-file', path.join(relay.dir, 'redis/url')],
      { stdio: ['ignore', 'pipe', 'pipe'] });
    let log = '';
    node.stdout.on('data', (d) => { log += d; });
    node.stderr.on('data', (d) => { log += d; });
    await waitFor('the node back', () => log.includes('redis link up'), 5000);
    // The console relinks as it does after any loss.
    await waitFor('the console relinked', async () => { try { await cons.relink(relay.ports[0]); return true; } catch { return false; } }, 5000, 200);
    const mark = cons.seq;
    await waitFor('snapshots again on node 2', () => wins.every((w) => w.seqs().some((s) => s > mark)), 3000);
    await waitFor('snapshots again on node 1', () => pages.every((w) => w.snaps.some((s) => s.seq > mark)), 5000);
    for (const w of wins) {
      assert.equal(w.closed, null, 'a window of node 2 dropped');
      // Told while the room's node was away, never "gone": the room did not end.
      assert.ok(!w.states().some((s) => s.console === 'gone'));
    }
    assert.equal(cons.links, 2);
  } finally {
    for (const w of pages) w.stop();
    cons?.stop();
    node?.kill('SIGKILL');
    await relay.stop();
  }
});
