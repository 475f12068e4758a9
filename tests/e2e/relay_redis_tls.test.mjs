// Relay nodes sharing rooms through Redis over TLS (rediss://): Debian's
// redis-server on a TLS port with a certificate made here by a throwaway CA.
// Two nodes that trust that CA share a room both ways (snapshots out, actions
// back); a node given a Redis whose certificate it must not trust (another
// CA, or the right CA for another name) never brings its link up, says why,
// and never learns the room. The nodes are run straight (plain HTTP and
// WebSocket on their loopback ports): nginx has no part in the Redis link.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import WebSocket from 'ws';
import { freePort, waitFor, sleep } from './lib/tavrin.mjs';

const NODE_BIN = process.env.TAVRIN_RELAY_BIN || path.resolve(process.env.TAVRIN_BUILD_DIR || '../../build', 'tavrin-relay');
const have = (cmd) => spawnSync('sh', ['-c', `command -v ${cmd}`]).status === 0;

function skipReason() {
  if (!fs.existsSync(NODE_BIN)) return `no relay node at ${NODE_BIN}`;
  for (const cmd of ['redis-server', 'openssl']) if (!have(cmd)) return `${cmd} is missing (scripts/install-deps installs it)`;
  return false;
}

function openssl(dir, args) {
  const r = spawnSync('openssl', args, { cwd: dir, encoding: 'utf8' });
  assert.equal(r.status, 0, `openssl ${args.join(' ')}: ${r.stderr}`);
}
const EC = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes'];
// A CA: name.crt, name.key.
function makeCa(dir, name) {
  openssl(dir, ['req', '-x509', ...EC, '-keyout', `${name}.key`, '-out', `${name}.crt`, '-days', '2', '-subj', `/CN=${name}`,
    '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign']);
}
// A server certificate for `san` (an openssl subjectAltName value) signed by `ca`: name.crt, name.key.
function makeServerCert(dir, name, ca, san) {
  openssl(dir, ['req', '-new', ...EC, '-keyout', `${name}.key`, '-out', `${name}.csr`, '-subj', `/CN=${name}`]);
  fs.writeFileSync(path.join(dir, `${name}.ext`), `subjectAltName=${san}\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n`);
  openssl(dir, ['x509', '-req', '-in', `${name}.csr`, '-CA', `${ca}.crt`, '-CAkey', `${ca}.key`, '-CAcreateserial',
    '-out', `${name}.crt`, '-days', '2', '-extfile', `${name}.ext`]);
}

// A Redis on a TLS port only (no plain port), with a password.
async function startTlsRedis(dir, cert, password) {
  const port = await freePort();
  const conf = path.join(dir, `redis-${cert}.conf`);
  fs.writeFileSync(conf, [`port 0`, `tls-port ${port}`, `bind 127.0.0.1`, `tls-cert-file ${dir}/${cert}.crt`,
    `tls-key-file ${dir}/${cert}.key`, `tls-ca-cert-file ${dir}/ca.crt`, 'tls-auth-clients no', `requirepass ${password}`,
    'save ""', 'appendonly no', `dir ${dir}`, `logfile ${dir}/redis-${cert}.log`, 'daemonize no', ''].join('\n'));
  const child = spawn('redis-server', [conf], { stdio: 'ignore' });
  // Up once it accepts TCP on its TLS port.
  await waitFor(`redis (${cert}) listening`, () => {
    if (child.exitCode !== null) throw new Error(`redis-server ended: ${fs.readFileSync(path.join(dir, `redis-${cert}.log`), 'utf8')}`);
    return fs.existsSync(path.join(dir, `redis-${cert}.log`)) && /Ready to accept connections/.test(fs.readFileSync(path.join(dir, `redis-${cert}.log`), 'utf8'));
  }, 10000, 50);
  return { port, child };
}

// One relay node on a free loopback port, its Redis address in the environment (never on the
// command line), trusting `trust` (a CA file) alone.
async function startNode(name, redisUrl, trust) {
  const port = await freePort();
  const child = spawn(NODE_BIN, ['--listen', `127.0.0.1:${port}`, '--node-id', name], {
    stdio: ['ignore', 'pipe', 'pipe'],
    env: { PATH: process.env.PATH, TAVRIN_RELAY_REDIS: redisUrl, SSL_CERT_FILE: trust, SSL_CERT_DIR: '/nonexistent' },
  });
  let log = '';
  child.stdout.on('data', (d) => { log += d; });
  child.stderr.on('data', (d) => { log += d; });
  await waitFor(`${name} listening`, () => {
    if (child.exitCode !== null) throw new Error(`${name} ended: ${log}`);
    return log.includes('relay node listening');
  }, 10000);
  return { name, port, child, log: () => log };
}
const status = async (node) => (await fetch(`http://127.0.0.1:${node.port}/status`)).json();

// A console linked to `node`: pushes {"seq":n} every 50 ms, keeps what comes down.
function fakeConsole(node, room, tok) {
  return new Promise((resolve, reject) => {
    const c = { seq: 0, down: [] };
    const ws = new WebSocket(`ws://127.0.0.1:${node.port}/relay/upstream/${room}?tok=${tok}`);
    ws.once('error', reject);
    ws.on('message', (d) => c.down.push(d.toString()));
    ws.once('open', () => {
      c.timer = setInterval(() => ws.send(JSON.stringify({ phase: 'ready', seq: ++c.seq })), 50);
      c.stop = () => { clearInterval(c.timer); ws.terminate(); };
      resolve(c);
    });
  });
}
// A window on `node`: resolves with the socket and what it received, or rejects with the HTTP status.
function openWindow(node, room, key) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(`ws://127.0.0.1:${node.port}/live/${room}/ws?tok=${key}`);
    const seqs = [];
    ws.on('message', (d) => { const m = JSON.parse(d.toString()); if (typeof m.seq === 'number') seqs.push(m.seq); });
    ws.once('unexpected-response', (req, res) => { req.destroy(); reject(Object.assign(new Error(`refused ${res.statusCode}`), { status: res.statusCode })); });
    ws.once('error', reject);
    ws.once('open', () => resolve({ ws, seqs }));
  });
}

test('two nodes share a room over Redis with TLS; a Redis certificate the node must not trust is refused', { skip: skipReason(), timeout: 120000 }, async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tavrin-rediss-'));
  const procs = [];
  let cons;
  try {
    makeCa(dir, 'ca');
    makeCa(dir, 'stranger');
    makeServerCert(dir, 'redis', 'ca', 'DNS:localhost,IP:127.0.0.1');
    makeServerCert(dir, 'elsewhere', 'ca', 'DNS:elsewhere.invalid');
    makeServerCert(dir, 'forged', 'stranger', 'DNS:localhost,IP:127.0.0.1');
    const password = crypto.randomBytes(18).toString('hex');
    const good = await startTlsRedis(dir, 'redis', password);
    const misnamed = await startTlsRedis(dir, 'elsewhere', password);
    const forged = await startTlsRedis(dir, 'forged', password);
    procs.push(good.child, misnamed.child, forged.child);
    const url = (port) => `rediss://:${password}@localhost:${port}`;
    const ca = path.join(dir, 'ca.crt');

    const a = await startNode('node-a', url(good.port), ca);
    const b = await startNode('node-b', url(good.port), ca);
    procs.push(a.child, b.child);
    await waitFor('both Redis links up', async () => (await status(a)).redis === 'up' && (await status(b)).redis === 'up', 10000, 50);

    // The room: its console on node A, a window on node B, which hears of it through Redis.
    const room = crypto.randomBytes(12).toString('base64url');
    const tok = crypto.randomBytes(24).toString('base64url');
    cons = await fakeConsole(a, room, tok);
    const win = await waitFor('the room known on node B', async () => {
      try { return await openWindow(b, room, tok); } catch (e) { if (e.status === 403) return null; throw e; }
    }, 5000, 100);
    await waitFor('snapshots on node B', () => win.seqs.length >= 5, 5000);
    // In order and never twice. A snapshot may be passed over when a newer one of
    // the room is already waiting (only the newest is worth sending), so the
    // numbers need not be consecutive on a busy machine; the newest arrives.
    const seen = win.seqs.slice();
    assert.ok(seen.every((n, i) => i === 0 || n > seen[i - 1]), `snapshots in order: ${seen.join(',')}`);
    const sent = cons.seq;
    await waitFor(`snapshot ${sent} (or a newer one) on node B`, () => win.seqs.some((n) => n >= sent), 5000);
    win.ws.send('{"action":"start"}');
    await waitFor('the action down on node A', () => cons.down.some((m) => m === '{"action":"start"}'), 5000);
    win.ws.close();

    // The refusals: a Redis whose certificate is of another CA, or of the right CA for another name.
    for (const [what, redis, reason] of [
      ['a certificate of another CA', forged, /certificate verify failed|unable to get local issuer|self.signed/i],
      ['a certificate for another name', misnamed, /certificate verify failed|hostname mismatch/i],
    ]) {
      const n = await startNode(`node-${redis === forged ? 'forged' : 'misnamed'}`, url(redis.port), ca);
      procs.push(n.child);
      await waitFor(`${what}: the refusal logged`, () => reason.test(n.log()), 10000, 50);
      // Long enough for an accepted link to come up and hear the room's announcements.
      await sleep(1500);
      assert.equal((await status(n)).redis, 'down', what);
      await assert.rejects(openWindow(n, room, tok), (e) => e.status === 403, `${what}: the room reached the node`);
      assert.ok(!n.log().includes(password), `${what}: the password in the log`);
      n.child.kill('SIGTERM');
    }
    // Through it all, node B still fed by the room over TLS.
    assert.equal((await status(b)).redis, 'up');
    for (const n of [a, b]) assert.ok(!n.log().includes(password), `${n.name}: the password in the log`);
  } finally {
    cons?.stop();
    for (const p of procs) if (p.exitCode === null) p.kill('SIGKILL');
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
