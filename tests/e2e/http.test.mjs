// A short bout over plain HTTP against the built program: settings and start
// posted to "/api/control", the clock followed over the event stream with
// fetch until it runs and moves, then the host information routes.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startTavrin, postJson, followState, fetchWithin } from './lib/tavrin.mjs';

let t;
before(async () => { t = await startTavrin(); });
after(async () => { if (t) await t.stop(); });

test('a bout started over HTTP runs and its clock moves on the event stream', async () => {
  const configured = await postJson(t.base, '/api/control',
    { action: 'settings', durationSec: 30, rounds: 2, rest: 10 });
  assert.equal(configured.phase, 'ready');
  assert.equal(configured.roundDuration, 30);
  assert.equal(configured.totalRounds, 2);
  assert.equal(configured.restDuration, 10);

  const started = await postJson(t.base, '/api/control', { action: 'start' });
  assert.equal(started.phase, 'running');

  let first = null;
  const moved = await followState(t.base, (s) => {
    assert.equal(typeof s.timeLeftMs, 'number');
    if (s.phase !== 'running') return false;
    if (!first) { first = s; return false; }
    return s.timeLeftMs < first.timeLeftMs && s.serverTime > first.serverTime;
  }, 10000);
  assert.ok(moved.timeLeftMs <= 30000 && moved.timeLeftMs > 0, `time left ${moved.timeLeftMs}`);

  const paused = await postJson(t.base, '/api/control', { action: 'pause' });
  assert.equal(paused.phase, 'paused');
  const stopped = await postJson(t.base, '/api/control', { action: 'stop' });
  assert.equal(stopped.phase, 'ready');
});

test('the network report lists this machine with token links', async () => {
  const r = await fetchWithin(`${t.base}/api/network`);
  assert.equal(r.status, 200);
  assert.equal(r.headers.get('content-type'), 'application/json');
  const n = await r.json();
  assert.deepEqual(Object.keys(n), ['ips', 'nics', 'port', 'urls_arbitre', 'urls_graphiste', 'controlToken']);
  assert.equal(n.port, t.port);
  assert.ok(n.ips.length >= 1);
  assert.equal(n.nics.length, n.ips.length);
  n.ips.forEach((ip, i) => {
    assert.ok(!ip.startsWith('127.') || n.nics[i].name === 'Local', ip);
    assert.equal(n.urls_arbitre[i], `http://${ip}:${t.port}/?tok=${n.controlToken}`);
    assert.equal(n.urls_graphiste[i], `http://${ip}:${t.port}/graphiste?tok=${n.controlToken}`);
  });

  const q = await fetchWithin(`${t.base}/api/network/qr.svg?i=0&page=arbitre`);
  assert.equal(q.status, 200);
  assert.equal(q.headers.get('content-type'), 'image/svg+xml');
  assert.match(await q.text(), /<svg[^>]*viewBox/);
});

test('the load sample reports processor and memory use', async () => {
  const r = await fetchWithin(`${t.base}/api/perf`);
  assert.equal(r.status, 200);
  const p = await r.json();
  assert.deepEqual(Object.keys(p), ['cpu_pct', 'ram_mb']);
  assert.equal(typeof p.cpu_pct, 'number');
  assert.equal(typeof p.ram_mb, 'number');
  assert.ok(p.ram_mb > 0);
  assert.equal(Math.round(p.ram_mb * 10) / 10, p.ram_mb, 'one decimal');
});

test('a foreign origin is refused without the token, admitted with it', async () => {
  // fetch sets Origin itself only in browsers; here it is an ordinary header.
  const refused = await fetchWithin(`${t.base}/api/network`, { headers: { Origin: 'http://evil.example' } });
  assert.equal(refused.status, 403);
  assert.equal(refused.headers.get('access-control-allow-origin'), null);
  const net = await (await fetchWithin(`${t.base}/api/network`)).json();
  const ok = await fetchWithin(`${t.base}/api/network?tok=${net.controlToken}`,
    { headers: { Origin: 'http://evil.example' } });
  assert.equal(ok.status, 200);
  const post = await fetchWithin(`${t.base}/api/control`, {
    method: 'POST', headers: { Origin: 'http://evil.example' }, body: '{"action":"start"}',
  });
  assert.equal(post.status, 403);
  assert.equal(await post.text(), '{"error":"invalid or missing token"}');
});
