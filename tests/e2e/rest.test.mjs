// The pages at rest: with the clock standing, a snapshot that changes nothing they show must
// not make them write to the document (an equal text, class or attribute written again still
// restyles the page, and at rest that is all the page would spend its time on). Each page is
// watched with a MutationObserver across two snapshots it takes in; counts, not timings.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { chromium } from 'playwright-core';
import { SLOW_STEP_MS, startTavrin, postJson, waitFor } from './lib/tavrin.mjs';

const CHROMIUM = process.env.TAVRIN_CHROMIUM || '/usr/bin/chromium';

let svc, browser;
before(async () => {
  svc = await startTavrin();
  browser = await chromium.launch({ executablePath: CHROMIUM });
});
after(async () => {
  await browser?.close();
  await svc?.stop();
});

// The service's load figures in the operator's top bar move by themselves: they are what the
// page shows changing, and the only writes allowed.
const PAGES = [
  { name: 'operator page', path: '/', view: { width: 1280, height: 780 }, live: '#conn.live', moving: ['perf', 'perfCpu', 'perfRam'] },
  { name: 'display page', path: '/graphiste', view: { width: 1920, height: 1080 }, live: 'body.st-live', moving: [] },
  { name: 'venue scoreboard', path: '/graphiste?layout=full', view: { width: 1920, height: 1080 }, live: 'body.st-live', moving: [] },
  { name: 'stream overlay', path: '/graphiste?layout=overlay', view: { width: 1920, height: 1080 }, live: 'body.st-live', moving: [] },
];

test('the pages at rest write nothing to the document across two snapshots', async () => {
  await postJson(svc.base, '/api/control', { action: 'reset' });
  const opened = await Promise.all(PAGES.map(async (p) => {
    const ctx = await browser.newContext({ viewport: p.view });
    const page = await ctx.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message));
    await page.goto(svc.base + p.path);
    await page.waitForSelector(p.live, { timeout: SLOW_STEP_MS });
    // The first snapshots bring the page up (texts, the dots once this window is counted):
    // the watch starts after the first snapshot that finds the page drawn.
    await page.evaluate(() => new Promise((resolve) => addEventListener('tavrin:snapshot', () => setTimeout(resolve, 50), { once: true })));
    await page.evaluate((moving) => {
      window.restWrites = [];
      window.restSnapshots = 0;
      addEventListener('tavrin:snapshot', () => { window.restSnapshots++; });
      const skip = (n) => { for (let e = n; e; e = e.parentNode) if (e.id && moving.includes(e.id)) return true; return false; };
      new MutationObserver((list) => {
        for (const m of list) {
          if (skip(m.target)) continue;
          const t = m.target.nodeType === 1 ? m.target : m.target.parentNode;
          window.restWrites.push(`${m.type} ${m.attributeName || ''} on ${t ? t.tagName + (t.id ? '#' + t.id : '') + (t.className ? '.' + String(t.className).replace(/ /g, '.') : '') : '?'}`);
        }
      }).observe(document, { subtree: true, childList: true, attributes: true, characterData: true });
    }, p.moving);
    return { p, ctx, page, errors };
  }));
  try {
    const writes = {}, none = {};
    for (const { p, page, errors } of opened) {
      await waitFor(`two snapshots on the ${p.name}`, () => page.evaluate(() => window.restSnapshots >= 2), SLOW_STEP_MS, 200);
      writes[p.name] = await page.evaluate(() => window.restWrites);
      none[p.name] = [];
      assert.deepEqual(errors, [], `the ${p.name} threw`);
    }
    assert.deepEqual(writes, none, 'a page rewrote its document at rest');
    // The operator's own window is counted among the local ones, and its dot says so before the watch.
    const op = opened[0].page;
    assert.equal(await op.locator('#dotLocal').evaluate((e) => e.classList.contains('on')), true);
  } finally {
    for (const o of opened) await o.ctx.close();
  }
});
