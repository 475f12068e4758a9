// The relay link of the built program against a relay made of Node's https
// server and the `ws` package: a test CA and a server certificate for
// localhost are made by the `openssl` command into a temporary folder and
// trusted by the program through SSL_CERT_FILE; TAVRIN_RELAY_HOST names the
// relay's port. The link is started and stopped through the HTTP routes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import { WebSocketServer } from 'ws';
import { startTavrin, waitFor, fetchWithin, postJson } from './lib/tavrin.mjs';

function openssl(args, cwd) {
  const r = spawnSync('openssl', args, { cwd, encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`openssl ${args.join(' ')}: ${r.stderr}`);
}

// A CA and a server certificate for localhost/127.0.0.1, made now.
function makePki() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tavrin-relay-pki-'));
  const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes'];
  openssl(['req', '-x509', ...ec, '-keyout', 'ca.key', '-out', 'ca.pem', '-days', '2', '-subj', '/CN=Tavrin E2E CA',
    '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign'], dir);
  openssl(['req', '-new', ...ec, '-keyout', 'server.key', '-out', 'server.csr', '-subj', '/CN=localhost'], dir);
  fs.writeFileSync(path.join(dir, 'server.ext'),
    'subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n' +
    'keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n');
  openssl(['x509', '-req', '-in', 'server.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial',
    '-out', 'server.pem', '-days', '2', '-extfile', 'server.ext'], dir);
  return {
    dir,
    caFile: path.join(dir, 'ca.pem'),
    key: fs.readFileSync(path.join(dir, 'server.key')),
    cert: fs.readFileSync(path.join(dir, 'server.pem')),
  };
}

// The fake relay: upstream WebSocket links on "/relay/upstream/", 200 for the
// room's public URL.
async function startRelay(pki) {
  const server = https.createServer({ key: pki.key, cert: pki.cert }, (req, res) => {
    res.writeHead(req.url.startsWith('/live/') ? 200 : 404, { 'Content-Length': '0' });
    res.end();
  });
  const wss = new WebSocketServer({ noServer: true });
  const links = [];
  server.on('upgrade', (req, socket, head) => {
    if (!req.url.startsWith('/relay/upstream/')) {
      socket.destroy();
      return;
    }
    wss.handleUpgrade(req, socket, head, (ws) => {
      const link = { ws, url: req.url, host: req.headers.host, messages: [], closed: false };
      ws.on('message', (data, isBinary) => link.messages.push({ text: data.toString('utf8'), isBinary }));
      ws.on('close', () => { link.closed = true; });
      links.push(link);
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    port: server.address().port,
    links,
    async close() {
      for (const l of links) l.ws.terminate();
      wss.close();
      await new Promise((resolve) => server.close(resolve));
    },
  };
}

test('relay link: snapshots go up, remote actions come down, stop is final', async () => {
  const pki = makePki();
  const relay = await startRelay(pki);
  const t = await startTavrin({
    env: { SSL_CERT_FILE: pki.caFile, SSL_CERT_DIR: undefined, TAVRIN_RELAY_HOST: `localhost:${relay.port}` },
  });
  try {
    const before = await (await fetchWithin(`${t.base}/api/tunnel/status`)).json();
    assert.deepEqual(before, { active: false, pending: false, url: '', error: '', info: '' });

    assert.deepEqual(await postJson(t.base, '/api/tunnel/start', {}), { ok: true });
    const link = await waitFor('the upstream link', () => relay.links[0], 15000);
    const status = await waitFor('an active link', async () => {
      const s = await (await fetchWithin(`${t.base}/api/tunnel/status`)).json();
      return s.active ? s : null;
    });
    const m = /^https:\/\/localhost:(\d+)\/live\/([A-Za-z0-9_-]+)\?tok=([A-Za-z0-9_-]+)$/.exec(status.url);
    assert.ok(m, status.url);
    assert.equal(Number(m[1]), relay.port);
    assert.equal(link.url, `/relay/upstream/${m[2]}?tok=${m[3]}`);
    assert.equal(link.host, `localhost:${relay.port}`);  // a port other than 443 is part of Host
    assert.equal(status.info, `\u2713 Relais actif \u2014 https://localhost:${relay.port}/live/${m[2]}`);

    // The first push is the current snapshot, compact, as text.
    const first = await waitFor('the first snapshot', () => link.messages[0]);
    assert.equal(first.isBinary, false);
    const snap = JSON.parse(first.text);
    assert.equal(first.text, JSON.stringify(snap));
    assert.equal(snap.phase, 'ready');
    assert.equal(snap.vpsHost, `localhost:${relay.port}`);

    // A remote start runs the clock; the snapshots coming up show it running.
    link.ws.send(JSON.stringify({ action: 'start' }));
    const snapshots = () => link.messages.map((x) => JSON.parse(x.text));
    const firstRunning = await waitFor('a running snapshot', () => snapshots().find((s) => s.phase === 'running'), 5000);
    const later = await waitFor('the clock to move on', () =>
      snapshots().find((s) => s.phase === 'running' && s.timeLeftMs < firstRunning.timeLeftMs - 900),
    5000);
    assert.ok(later.serverTime > firstRunning.serverTime);
    assert.equal(later.tunnelStatus, 'active');

    // A ping from the relay gets its pong.
    const pong = new Promise((resolve) => link.ws.once('pong', (data) => resolve(data.toString())));
    link.ws.ping('abc');
    assert.equal(await pong, 'abc');

    // Stop: the link closes, the status is final.
    assert.deepEqual(await postJson(t.base, '/api/tunnel/stop', {}), { ok: true });
    await waitFor('the link to close', () => link.closed, 5000);
    const after = await (await fetchWithin(`${t.base}/api/tunnel/status`)).json();
    assert.deepEqual(after, { active: false, pending: false, url: '', error: '', info: '' });
    const log = await (await fetchWithin(`${t.base}/api/tunnel/log`)).json();
    assert.ok(log.lines.some((l) => l.endsWith(`Connect\u00e9 au relais (localhost:${relay.port})`)), JSON.stringify(log));
    assert.equal(log.logFile, path.join(t.dataDir, 'tavrin_relay.log'));
    assert.equal(relay.links.length, 1);
  } finally {
    await t.stop();
    await relay.close();
    fs.rmSync(pki.dir, { recursive: true, force: true });
  }
});
