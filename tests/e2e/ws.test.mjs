// Live push against the built program, with the `ws` package as a WebSocket
// client we did not write: many pages at once, an action seen by all of them,
// and a page that stops reading while the others keep their pace.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import WebSocket from 'ws';
import { postJson, sleep, startTavrin, waitFor } from './lib/tavrin.mjs';

// One page: every message kept with its arrival time.
function openPage(port) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(`ws://127.0.0.1:${port}/ws`);
    const page = { ws, messages: [], closed: false };
    ws.on('message', (data, isBinary) => {
      if (!isBinary) page.messages.push({ at: Date.now(), text: data.toString('utf8') });
    });
    ws.on('close', () => (page.closed = true));
    ws.once('open', () => resolve(page));
    ws.once('error', reject);
  });
}

const isSpaced = (t) => t.startsWith('{"phase": "');
const isCompact = (t) => t.startsWith('{"phase":"') && !t.includes('": ') && !t.includes('", "');
const serverTime = (t) => Number(/"serverTime":(\d+)/.exec(t)[1]);

let svc;
before(async () => {
  svc = await startTavrin();
});
after(async () => {
  if (svc) await svc.stop();
});

test('50 pages: a spaced first snapshot, then compact ones at about 30 a second; start reaches all', async () => {
  const pages = await Promise.all(Array.from({ length: 50 }, () => openPage(svc.port)));
  try {
    await waitFor('first snapshots', () => pages.every((p) => p.messages.length > 0), 10000);
    for (const p of pages) {
      assert.ok(isSpaced(p.messages[0].text), p.messages[0].text.slice(0, 40));
      assert.equal(JSON.parse(p.messages[0].text).phase, 'ready');
    }
    const from = pages.map((p) => p.messages.length);
    const t0 = Date.now();
    await sleep(3000);
    const secs = (Date.now() - t0) / 1000;
    pages.forEach((p, i) => {
      const later = p.messages.slice(from[i]);
      for (const m of later) assert.ok(isCompact(m.text), m.text.slice(0, 40));
      const rate = later.length / secs;
      assert.ok(rate > 20 && rate < 40, `page ${i}: ${rate.toFixed(1)} snapshots/s`);
    });

    // One page starts the round; every page sees it running.
    pages[17].ws.send(JSON.stringify({ action: 'start' }));
    await waitFor(
      'every page to see "running"',
      () => pages.every((p) => p.messages.length > 0 && p.messages.at(-1).text.startsWith('{"phase":"running"')),
      10000,
    );
    pages[3].ws.send(JSON.stringify({ action: 'reset' }));
    await waitFor('the reset', () => pages.every((p) => p.messages.at(-1).text.startsWith('{"phase":"ready"')), 10000);
  } finally {
    for (const p of pages) p.ws.terminate();
  }
});

test('a page that stops reading is dropped and the others keep their pace', async () => {
  const pages = await Promise.all(Array.from({ length: 20 }, () => openPage(svc.port)));
  const stalled = await openPage(svc.port);
  try {
    await waitFor('first snapshots', () => pages.every((p) => p.messages.length > 0), 10000);
    // The stalled page declares itself, so its drop shows in everyone's connStatus.
    stalled.ws.send(JSON.stringify({ action: 'register', category: 'tunnel' }));
    const tunnelConnected = (p) => /"tunnel":\{"connected":true/.test(p.messages.at(-1).text);
    await waitFor('the tunnel page in connStatus', () => pages.every(tunnelConnected), 10000);
    await waitFor('the register to reach the service', () => stalled.messages.length > 1, 5000);
    // From here on the stalled page reads nothing; at about 25 kB/s of
    // snapshots its receive window and the service's bound on unsent bytes
    // fill within some ten seconds, and the send limit runs from then.
    stalled.ws._socket.pause();
    const t0 = Date.now();
    const from = pages.map((p) => p.messages.length);
    await waitFor('the stalled page to be dropped', () => pages.every((p) => !tunnelConnected(p)), 30000);
    const dropAfter = Date.now() - t0;
    await sleep(1000);
    const secs = (Date.now() - t0) / 1000;
    pages.forEach((p, i) => {
      const during = p.messages.slice(from[i]);
      const rate = during.length / secs;
      assert.ok(rate > 20, `page ${i}: ${rate.toFixed(1)} snapshots/s while a page stalled`);
      // No freeze: a page held up by the stalled one would wait out its send
      // limit (2 s). Half of it tells that apart from a loaded machine, where
      // a slow reader lawfully skips to the newest snapshot.
      let worst = 0;
      for (let k = 1; k < during.length; k++)
        worst = Math.max(worst, serverTime(during[k].text) - serverTime(during[k - 1].text));
      assert.ok(worst < 1000, `page ${i}: a ${worst} ms hole in server time`);
    });
    assert.ok(dropAfter < 30000);
    // The stalled page's stream was closed by the service (no close frame).
    stalled.ws._socket.resume();
    await waitFor('the stalled page to see its connection end', () => stalled.closed, 15000);
  } finally {
    for (const p of [...pages, stalled]) p.ws.terminate();
  }
});

test('two pages sending score actions at once: every one counts; a new language reaches every page', async () => {
  const [a, b] = await Promise.all([openPage(svc.port), openPage(svc.port)]);
  try {
    await waitFor('first snapshots', () => a.messages.length > 0 && b.messages.length > 0, 10000);
    const last = (p) => JSON.parse(p.messages.at(-1).text);
    const before = last(a).coins;
    // 100 taps from each page, interleaved on the wire: the same red counter from both.
    for (let i = 0; i < 100; i++) {
      a.ws.send(JSON.stringify({ action: 'score', corner: 'A', field: 'pts', delta: 1 }));
      b.ws.send(JSON.stringify({ action: 'score', corner: 'A', field: 'pts', delta: 1 }));
      b.ws.send(JSON.stringify({ action: 'score', corner: 'B', field: 'pen', delta: 1 }));
    }
    const want = [before.A.pts + 200, before.B.pen + 100];
    const scores = (p) => { const c = last(p).coins; return [c.A.pts, c.B.pen]; };
    await waitFor('both pages to see all 300 taps', () => [a, b].every((p) => scores(p)[0] === want[0] && scores(p)[1] === want[1]), 10000);
    assert.deepEqual([Object.keys(last(a)).length, ...Object.keys(last(a)).slice(28)], [30, 'connStatus', 'bout'], 'the 29 members, then bout');

    const from = [a, b].map((p) => p.messages.length);
    assert.equal((await postJson(svc.base, '/api/prefs', { language: 'en' })).language, 'en');
    await waitFor('the language message on both pages', () => [a, b].every((p, i) =>
      p.messages.slice(from[i]).some((m) => m.text === '{"action":"prefs","language":"en"}')), 10000);
  } finally {
    await postJson(svc.base, '/api/prefs', { language: 'fr' });
    a.ws.close();
    b.ws.close();
  }
});
