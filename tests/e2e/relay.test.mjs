// The relay link of the built program against a relay made of Node's https
// server and the `ws` package: a test CA and a server certificate for
// localhost are made by the `openssl` command into a temporary folder and
// trusted by the program through SSL_CERT_FILE; TAVRIN_RELAY_HOST names the
// relay's port. The link is started and stopped through the HTTP routes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { makePki, startRelay } from './lib/fake_relay.mjs';
import { startTavrin, waitFor, fetchWithin, postJson } from './lib/tavrin.mjs';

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

test('relay link: with a relay that agrees to compression, the snapshots go up compressed and decode to the same text', async () => {
  const pki = makePki();
  const relay = await startRelay(pki, { perMessageDeflate: true });
  const t = await startTavrin({
    env: { SSL_CERT_FILE: pki.caFile, SSL_CERT_DIR: undefined, TAVRIN_RELAY_HOST: `localhost:${relay.port}` },
  });
  try {
    await postJson(t.base, '/api/tunnel/start', {});
    const link = await waitFor('the upstream link', () => relay.links[0], 15000);
    assert.equal(link.ws.extensions, 'permessage-deflate');
    await waitFor('an active link', async () => (await (await fetchWithin(`${t.base}/api/tunnel/status`)).json()).active);
    const read0 = link.ws._socket.bytesRead, n0 = link.messages.length;
    link.ws.send(JSON.stringify({ action: 'start' }));
    await waitFor('four more snapshots', () => link.messages.length >= n0 + 4, 8000);
    const texts = link.messages.slice(n0, n0 + 4).map((m) => m.text);
    for (const x of texts) assert.equal(x, JSON.stringify(JSON.parse(x)));
    assert.ok(texts.some((x) => JSON.parse(x).phase === 'running'));
    // Read off the socket: well under the texts' own length.
    const read = link.ws._socket.bytesRead - read0;
    const plain = link.messages.slice(n0).reduce((a, m) => a + m.text.length + 8, 0);
    assert.ok(read < plain * 0.7, `${read} bytes read for ${plain} bytes of frames`);
  } finally {
    await t.stop();
    await relay.close();
    fs.rmSync(pki.dir, { recursive: true, force: true });
  }
});
