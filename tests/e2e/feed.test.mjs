// The pages on the changes feed in a real browser: the display page asks for
// "feed=changes", receives about one snapshot a second while the clock runs,
// and still shows every second at the service's own moment, and every point
// as soon as the service has it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { chromium } from 'playwright-core';
import { SLOW_STEP_MS, startTavrin, postJson, waitFor } from './lib/tavrin.mjs';

const CHROMIUM = process.env.TAVRIN_CHROMIUM || '/usr/bin/chromium';
// How far the page may be from the service: a shown second against its moment
// on the service's clock, a point against the snapshot that first had it.
const WITHIN_MS = 100;

// A service with a 60-s round set, and a display-sized page in chromium for
// `body`; both end with it.
async function withDisplayPage(body) {
  const svc = await startTavrin();
  const browser = await chromium.launch({ executablePath: CHROMIUM });
  try {
    const control = (msg) => postJson(svc.base, '/api/control', msg);
    await control({ action: 'reset' });
    await control({ action: 'settings', durationSec: 60 });
    const ctx = await browser.newContext({ viewport: { width: 1920, height: 1080 } });
    await body({ svc, control, ctx, page: await ctx.newPage() });
    await ctx.close();
  } finally {
    await browser.close();
    await svc.stop();
  }
}

// A response header by its name in any case.
const headerOf = (headers, name) => Object.entries(headers || {}).find(([k]) => k.toLowerCase() === name)?.[1];

test('a display on the changes feed shows each second and each point within 100 ms of the service', async () => {
  await withDisplayPage(async ({ svc, control, ctx, page }) => {
    const sockets = [];
    page.on('websocket', (ws) => {
      const s = { url: ws.url(), frames: [] };
      ws.on('framereceived', () => s.frames.push(Date.now()));
      sockets.push(s);
    });
    const problems = [];
    page.on('pageerror', (e) => problems.push(e.message));
    // The browser offers compression and the service takes it: the page reads compressed snapshots.
    const cdp = await ctx.newCDPSession(page);
    await cdp.send('Network.enable');
    const answers = [];
    cdp.on('Network.webSocketHandshakeResponseReceived', (e) => answers.push(e.response.headers));
    await page.goto(`${svc.base}/graphiste?layout=full`);
    await page.waitForFunction(() => document.getElementById('digits').textContent === '01:00', null, { timeout: SLOW_STEP_MS });
    assert.equal(sockets.length, 1);
    assert.match(sockets[0].url, /\/ws\?feed=changes$/);
    assert.match(headerOf(answers[0], 'sec-websocket-extensions') || '',
      /^permessage-deflate; server_no_context_takeover; client_no_context_takeover/);

    // Every change of the clock's digits and of corner A's points, with the time it was made.
    await page.evaluate(() => {
      window.seen = [];
      const digits = document.getElementById('digits'), pts = document.getElementById('cornerL').children[1];
      let last = '';
      new MutationObserver(() => {
        const now = Date.now(), v = digits.textContent + ' ' + pts.textContent;
        if (v !== last) window.seen.push([now, digits.textContent, pts.textContent]);
        last = v;
      }).observe(document.body, { subtree: true, childList: true, characterData: true });
    });
    const started = await control({ action: 'start' });
    assert.equal(started.phase, 'running');
    const deadline = started.serverTime + started.timeLeftMs;
    const shownAt = (sec) => deadline - sec * 1000;  // when the service starts to show `sec`
    // A point in the middle of a second.
    await waitFor('00:58 on the page', () => page.evaluate(() => document.getElementById('digits').textContent === '00:58'),
      SLOW_STEP_MS);
    await new Promise((r) => setTimeout(r, 400));
    const scored = await control({ action: 'score', corner: 'A', field: 'pts', delta: 1 });
    assert.equal(scored.coins.A.pts, 1);
    await waitFor('00:55 on the page', () => page.evaluate(() => document.getElementById('digits').textContent === '00:55'),
      SLOW_STEP_MS);
    const framesWhileRunning = sockets[0].frames.filter((t) => t >= started.serverTime).length;
    const seen = await page.evaluate(() => window.seen);

    // Each second from 00:59 to 00:55, in order, each at the service's moment.
    const changes = [];
    for (const [t, d] of seen) if (!changes.length || changes[changes.length - 1][1] !== d) changes.push([t, d]);
    const secs = changes.map(([, d]) => d).filter((d) => d !== '01:00');
    assert.deepEqual(secs, ['00:59', '00:58', '00:57', '00:56', '00:55']);
    for (const [t, d] of changes) {
      if (d === '01:00') continue;
      const sec = Number(d.slice(3));
      assert.ok(Math.abs(t - shownAt(sec)) <= WITHIN_MS, `${d} shown ${t - shownAt(sec)} ms from the service`);
    }
    // The point: no later than WITHIN_MS after the service's snapshot that had it.
    const point = seen.find(([, , p]) => p === '1');
    assert.ok(point, JSON.stringify(seen));
    assert.ok(point[0] - scored.serverTime <= WITHIN_MS, `the point shown ${point[0] - scored.serverTime} ms after the service`);
    // About one snapshot a second (and the point), not 30.
    const runningS = (Date.now() - started.serverTime) / 1000;
    assert.ok(framesWhileRunning <= 3 * runningS, `${framesWhileRunning} frames in ${runningS.toFixed(1)} s`);
    assert.deepEqual(problems, []);
  });
});

test('a page without WebSocket reads the event stream gzip-compressed and still shows each second', async () => {
  await withDisplayPage(async ({ svc, control, ctx, page }) => {
    await page.addInitScript(() => { window.WebSocket = undefined; });  // the fallback, as behind a proxy that refuses upgrades
    const cdp = await ctx.newCDPSession(page);
    await cdp.send('Network.enable');
    const streams = [];
    cdp.on('Network.responseReceived', (e) => {
      if (e.response.url.includes('/api/state')) streams.push({ url: e.response.url, headers: e.response.headers });
    });
    await page.goto(`${svc.base}/graphiste?layout=full`);
    await page.waitForFunction(() => document.getElementById('digits').textContent === '01:00', null, { timeout: SLOW_STEP_MS });
    await control({ action: 'start' });
    await waitFor('00:58 on the page', () => page.evaluate(() => document.getElementById('digits').textContent === '00:58'),
      SLOW_STEP_MS);
    assert.ok(streams.length >= 1);
    assert.match(streams[0].url, /\/api\/state\?feed=changes/);
    assert.equal(headerOf(streams[0].headers, 'content-encoding'), 'gzip');
  });
});
