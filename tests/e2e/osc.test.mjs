// OSC in and out with an OSC library we did not write (osc-min): actions in
// (with the key as first argument), feedback out on change and throttled, a
// host that is not listed refused, the settings from the operator's machine.
import assert from 'node:assert/strict';
import dgram from 'node:dgram';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { fromBuffer, toBuffer } from 'osc-min';

import { writeDeviceKeys } from './lib/devices.mjs';
import { fetchWithin, sleep, startTavrin, waitFor } from './lib/tavrin.mjs';

function freeUdpPort() {
  return new Promise((resolve, reject) => {
    const s = dgram.createSocket('udp4');
    s.once('error', reject);
    s.bind(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// A feedback listener: every message it hears, in order, with its time.
async function listener() {
  const sock = dgram.createSocket('udp4');
  const heard = [];
  sock.on('message', (buf) => {
    try {
      const m = fromBuffer(buf);
      heard.push({ address: m.address, value: m.args[0] && m.args[0].value, at: Date.now() });
    } catch {
      heard.push({ address: 'invalid', at: Date.now() });
    }
  });
  await new Promise((r) => sock.bind(0, '127.0.0.1', r));
  return { sock, heard, port: sock.address().port, last: (a) => heard.filter((h) => h.address === a).at(-1) };
}

// Sends one OSC message to the console from `source` (127.0.0.1 by default).
async function send(port, address, args, source = '127.0.0.1') {
  const sock = dgram.createSocket('udp4');
  await new Promise((r) => sock.bind(0, source, r));
  const buf = toBuffer({ address, args });
  await new Promise((r, j) => sock.send(Buffer.from(buf.buffer, buf.byteOffset, buf.byteLength), port, '127.0.0.1', (e) => (e ? j(e) : r())));
  sock.close();
}

let tavrin, key, oscPort, fb, dataDir;
const int = (value) => ({ type: 'integer', value });

before(async () => {
  dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'tavrin-osc-'));
  [{ key }] = writeDeviceKeys(dataDir, [{ name: 'Régie OSC', role: 'control' }]);
  oscPort = await freeUdpPort();
  fb = await listener();
  tavrin = await startTavrin({
    dataDir,
    env: { TAVRIN_OSC_PORT: oscPort, TAVRIN_OSC_FEEDBACK: `127.0.0.1:${fb.port}` },
  });
  await waitFor('OSC listening', async () => (await osc()).state === 'listening');
});

after(async () => {
  fb && fb.sock.close();
  if (tavrin) await tavrin.stop();
  fs.rmSync(dataDir, { recursive: true, force: true });
});

const osc = async () => (await fetchWithin(`${tavrin.base}/api/osc`)).json();
const state = async () => (await (await fetchWithin(`${tavrin.base}/api/v1/state?key=${key}`)).json()).snapshot;

test('feedback: every value at once to a new target, then each change', async () => {
  await waitFor('the first values', () => fb.last('/tavrin/clock') && fb.last('/tavrin/bout'));
  assert.equal(fb.last('/tavrin/clock').value, '05:00');
  assert.equal(fb.last('/tavrin/phase').value, 'ready');
  assert.equal(fb.last('/tavrin/round').value, 1);
  assert.equal(fb.last('/tavrin/rounds').value, 3);
  assert.equal(fb.last('/tavrin/name/A').value, 'Coin Rouge');
  assert.equal(fb.last('/tavrin/score/B/pen').value, 0);
  assert.equal(fb.last('/tavrin/timer/N').value, '02:00');
  assert.equal(fb.last('/tavrin/last10').value, 0);
  for (const a of ['/tavrin/name/B', '/tavrin/score/A/pts', '/tavrin/timer/A', '/tavrin/timer/B', '/tavrin/result'])
    assert.ok(fb.last(a), a);
});

test('actions in: buttons and any action with its JSON parameters', async () => {
  await send(oscPort, '/tavrin/adjust', [key, int(10)]);
  await waitFor('the round length', async () => (await state()).roundDuration === 310);
  await waitFor('the clock feedback', () => fb.last('/tavrin/clock')?.value === '05:10');
  await send(oscPort, '/tavrin/settings', [key, JSON.stringify({ rounds: 5 })]);
  await waitFor('the rounds feedback', () => fb.last('/tavrin/rounds')?.value === 5);
  await send(oscPort, '/tavrin/score/A/pts', [key, 2.0]);
  await waitFor('the score feedback', () => fb.last('/tavrin/score/A/pts')?.value === 2);
  await send(oscPort, '/tavrin/timer/N/start', [key]);
  await waitFor('the neutral timer runs', async () => (await state()).bout.timers[2].state === 'running');
  await send(oscPort, '/tavrin/timer/N/reset', [key]);
  await send(oscPort, '/tavrin/toggle', [key]);
  await waitFor('the phase feedback', () => fb.last('/tavrin/phase')?.value === 'running');
  await send(oscPort, '/tavrin/pause', [key]);
  await waitFor('paused', () => fb.last('/tavrin/phase')?.value === 'paused');
  await send(oscPort, '/tavrin/result/A/ko', [key]);
  await waitFor('the result feedback', () => fb.last('/tavrin/result')?.value);
  const s = await state();
  assert.equal(s.bout.result.winner, 'A');
});

test('no more than 10 messages a second per address, the last value always sent', async () => {
  const from = fb.heard.length;
  const t0 = Date.now();
  for (let i = 0; i < 40; i++) await send(oscPort, '/tavrin/score/B/warn', [key, int(1)]);
  await waitFor('the last value', () => fb.last('/tavrin/score/B/warn')?.value === 40);
  const elapsed = Date.now() - t0;
  const sent = fb.heard.slice(from).filter((h) => h.address === '/tavrin/score/B/warn');
  // 10 a second, one more for the window the run starts in.
  assert.ok(sent.length <= Math.ceil(elapsed / 100) + 1, `${sent.length} in ${elapsed} ms`);
  // The values between went out as they came within the gaps: fewer sends than changes.
  assert.ok(sent.length < 40, `${sent.length} sends for 40 changes`);
});

test('refused: no key, a wrong key, a host that is not listed', async () => {
  const before = await osc();
  const pts = (await state()).coins.B.pts;
  await send(oscPort, '/tavrin/score/B/pts', [int(1)]);
  await send(oscPort, '/tavrin/score/B/pts', ['wrong-key', int(1)]);
  // 127.0.0.2 is another host to the console: not listed, so dropped before it is read.
  await send(oscPort, '/tavrin/score/B/pts', [key, int(1)], '127.0.0.2');
  await waitFor('the refusals counted', async () => {
    const now = await osc();
    return now.refusedKey === before.refusedKey + 2 && now.refusedHost === before.refusedHost + 1;
  });
  assert.equal((await osc()).lastRefused, '127.0.0.2');
  await sleep(200);
  assert.equal((await state()).coins.B.pts, pts);
});

test('the operator lists a host; the settings are kept; other devices may not change them', async () => {
  const r = await fetchWithin(`${tavrin.base}/api/osc`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ allow: ['127.0.0.2'] }),
  });
  const answer = await r.json();
  assert.equal(answer.ok, true, answer.error);
  await waitFor('listening again', async () => (await osc()).state === 'listening');
  const pts = (await state()).coins.B.pts;
  await send(oscPort, '/tavrin/score/B/pts', [key, int(1)], '127.0.0.2');
  await waitFor('the listed host acts', async () => (await state()).coins.B.pts === pts + 1);
  // Saved with the preferences: the file holds it (the run's port and
  // target came from the environment and are kept as the form sent them).
  await waitFor('the preferences file', () => {
    const prefs = JSON.parse(fs.readFileSync(path.join(dataDir, 'tavrin_config.json'), 'utf8'));
    return prefs.osc && prefs.osc.allow[0] === '127.0.0.2';
  });
  // A page of another site cannot change what the port lets in.
  const foreign = await fetchWithin(`${tavrin.base}/api/osc`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', Origin: 'http://evil.example' },
    body: JSON.stringify({ allow: ['0.0.0.0'] }),
  });
  assert.equal(foreign.status, 403);
  const bad = await (await fetchWithin(`${tavrin.base}/api/osc`, { method: 'POST', body: JSON.stringify({ port: 0 }) })).json();
  assert.equal(bad.ok, false);
  assert.equal(bad.allow[0], '127.0.0.2');
});
