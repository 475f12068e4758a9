// The Companion module's class, run by a stand-in for Companion's host,
// against a real running Tavrin: an action reaches the console, a variable
// follows the clock, a feedback follows the phase, a wrong key shows the
// failure status, and a lost console shows the link lost.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { startTavrin, waitFor, fetchWithin } from '../../../tests/e2e/lib/tavrin.mjs';
import { writeDeviceKeys } from '../../../tests/e2e/lib/devices.mjs';
import { FakeCompanionHost } from './host.mjs';

let tavrin;
let key;
const hosts = [];

before(async () => {
  const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'tavrin-companion-'));
  [{ key }] = writeDeviceKeys(dataDir, [{ name: 'Companion', role: 'control' }]);
  tavrin = await startTavrin({ dataDir });
});

after(async () => {
  for (const h of hosts) await h.stop();
  if (tavrin) {
    const dir = tavrin.dataDir;
    await tavrin.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

async function moduleWith(config) {
  const host = new FakeCompanionHost();
  hosts.push(host);
  await host.start();
  await host.init(config);
  return host;
}

async function press(host, actionId, options) {
  const r = await host.runAction(actionId, options);
  assert.equal(r.success, true, r.errorMessage);
}

const state = async () => (await (await fetchWithin(`${tavrin.base}/api/v1/state?key=${key}`)).json()).snapshot;

test('the module defines its config, actions, variables, feedbacks and presets', async () => {
  const host = await moduleWith({ host: '127.0.0.1', port: tavrin.port, key });
  const fields = await host.getConfigFields();
  assert.deepEqual(fields.fields.map((f) => f.id), ['host', 'port', 'key']);
  const actions = host.definitions.actions.map((a) => a.id);
  for (const a of ['start', 'pause', 'resume', 'toggle', 'adjust', 'score', 'timer', 'result', 'clear_result', 'next_bout'])
    assert.ok(actions.includes(a), a);
  const variables = host.definitions.variables.map((v) => v.id);
  for (const v of ['display', 'phase', 'round', 'total_rounds', 'name_a', 'name_b', 'pts_a', 'pen_b', 'timer_n', 'bout_number', 'next_bout', 'relay'])
    assert.ok(variables.includes(v), v);
  const feedbacks = host.definitions.feedbacks.map((f) => f.id);
  assert.deepEqual(feedbacks, ['phase', 'last10', 'timer_running', 'result_recorded', 'relay_active', 'connection_lost']);
  // Every preset runs an action the module has and watches feedbacks it has.
  for (const p of host.definitions.presets) {
    for (const step of p.steps) for (const a of step.down) assert.ok(actions.includes(a.actionId), `${p.id}: ${a.actionId}`);
    for (const f of p.feedbacks) assert.ok(feedbacks.includes(f.feedbackId), `${p.id}: ${f.feedbackId}`);
  }
  assert.ok(host.definitions.presets.some((p) => p.style.text.includes('$(tavrin:display)')));
  await host.stop();
});

test('actions reach the console, variables follow the clock, feedbacks follow the phase', async () => {
  const host = await moduleWith({ host: '127.0.0.1', port: tavrin.port, key });
  await waitFor('the module connected', () => host.lastStatus()?.status === 'ok');
  await host.watchFeedbacks({
    running: { feedbackId: 'phase', options: { phase: 'running' } },
    paused: { feedbackId: 'phase', options: { phase: 'paused' } },
    timerA: { feedbackId: 'timer_running', options: { timer: 'A' } },
    lost: { feedbackId: 'connection_lost' },
  });
  await waitFor('the first feedback values', () => host.feedbackValues.running === false && host.feedbackValues.lost === false);
  await waitFor('the clock variable', () => host.variables.display === '05:00' && host.variables.phase === 'ready');

  await press(host, 'settings', { rounds: 2, durationSec: 60, rest: 30 });
  await waitFor('the round length reached the console', async () => (await state()).roundDuration === 60);
  await waitFor('the variables', () => host.variables.display === '01:00' && host.variables.total_rounds === 2);

  await press(host, 'toggle');
  await waitFor('the console runs', async () => (await state()).phase === 'running');
  await waitFor('the running feedback', () => host.feedbackValues.running === true);
  // The clock variable moves with the console's clock.
  await waitFor('the clock variable moves', () => host.variables.display === '00:59', 5000);

  await press(host, 'toggle');
  await waitFor('the paused feedback', () => host.feedbackValues.paused === true && host.feedbackValues.running === false);

  await press(host, 'score', { corner: 'B', field: 'pts', delta: 2 });
  await waitFor('the score variable', () => host.variables.pts_b === 2);
  await press(host, 'timer', { timer: 'A', op: 'start' });
  await waitFor('the side timer feedback', () => host.feedbackValues.timerA === true);
  // An action on the live link is sent, not answered: the console records it a moment later.
  await press(host, 'result', { winner: 'B', method: 'tko' });
  const s = await waitFor('the result recorded', async () => { const st = await state(); return st.bout.result && st; });
  assert.equal(s.coins.B.pts, 2);
  assert.deepEqual([s.bout.result.winner, s.bout.result.method], ['B', 'tko']);
  await host.stop();
});

test('a wrong key shows the authentication failure, and its actions do not act', async () => {
  const host = await moduleWith({ host: '127.0.0.1', port: tavrin.port, key: 'not-a-key-of-this-console' });
  await waitFor('the failure status', () => host.lastStatus()?.status === 'authentication_failure');
  assert.equal(host.lastStatus().message, 'invalid key');
  // Its actions do not act either (they go by the keyed API while the link is down).
  const before = (await state()).coins.A.pts;
  const r = await host.runAction('score', { corner: 'A', field: 'pts', delta: 1 });
  assert.equal(r.success, false);
  assert.match(r.errorMessage, /invalid key/);
  assert.equal((await state()).coins.A.pts, before);
  // With no key at all the config itself is incomplete.
  await host.updateConfig({ host: '127.0.0.1', port: tavrin.port, key: '' });
  await waitFor('the config status', () => host.lastStatus()?.status === 'bad_config');
  await host.stop();
});

test('a key revoked on the console ends the session: the module shows the failure', async () => {
  // A key made through the console's devices API, as the operator page makes it.
  const made = await (await fetchWithin(`${tavrin.base}/api/devices`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ name: 'Stream Deck', role: 'control' }),
  })).json();
  assert.ok(made.key, JSON.stringify(made));
  const host = await moduleWith({ host: '127.0.0.1', port: tavrin.port, key: made.key });
  await waitFor('connected', () => host.lastStatus()?.status === 'ok');
  const r = await fetchWithin(`${tavrin.base}/api/devices/${made.id}`, { method: 'DELETE' });
  assert.equal(r.status, 200);
  await waitFor('the failure status', () => host.lastStatus()?.status === 'authentication_failure', 20000);
  await host.stop();
});

test('a console that goes away shows the link lost, and the module comes back', async () => {
  const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'tavrin-companion-'));
  const [{ key: k }] = writeDeviceKeys(dataDir, [{ name: 'Companion', role: 'control' }]);
  let other = await startTavrin({ dataDir });
  const port = other.port;
  const host = await moduleWith({ host: '127.0.0.1', port, key: k });
  await waitFor('connected', () => host.lastStatus()?.status === 'ok');
  await host.watchFeedbacks({ lost: { feedbackId: 'connection_lost' } });
  await waitFor('not lost', () => host.feedbackValues.lost === false);
  await other.stop();
  await waitFor('the lost feedback', () => host.feedbackValues.lost === true && host.variables.connected === 'no');
  assert.notEqual(host.lastStatus().status, 'ok');
  other = await startTavrin({ dataDir, port });
  try {
    await waitFor('reconnected', () => host.lastStatus()?.status === 'ok' && host.feedbackValues.lost === false, 20000);
  } finally {
    await host.stop();
    await other.stop();
    fs.rmSync(dataDir, { recursive: true, force: true });
  }
});
