// The hooks both pages offer to the page features built on them, in a real browser against
// the built program: the "tavrin:snapshot" event for each snapshot the page takes in,
// window.tavrinSend(message) on the page's live link, and window.tavrinApi(path) with the
// page's prefix and key. Each page is opened under a "/live/<digits>" prefix too, where its
// stylesheet and modules come from under that prefix.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { chromium } from 'playwright-core';
import { SLOW_STEP_MS, startTavrin, postJson } from './lib/tavrin.mjs';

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

const PAGES = [
  { name: 'operator page', path: '/', prefix: '', live: '#conn.live' },
  { name: 'display page', path: '/graphiste', prefix: '', live: 'body:not(.boot)' },
  { name: 'operator page under a prefix', path: '/live/7', prefix: '/live/7', live: '#conn.live' },
  { name: 'display page under a prefix', path: '/live/7/graphiste.html', prefix: '/live/7', live: 'body:not(.boot)' },
];

for (const p of PAGES) {
  test(`${p.name}: snapshot events, tavrinSend and tavrinApi`, async () => {
    await postJson(svc.base, '/api/control', { action: 'reset' });
    const ctx = await browser.newContext();
    const page = await ctx.newPage();
    const problems = [];
    page.on('pageerror', (e) => problems.push(e.message));
    // Every request the page makes for its own files, to see that they keep the prefix.
    const assets = [];
    page.on('request', (r) => { const u = new URL(r.url()); if (u.pathname.includes('/assets/')) assets.push(u.pathname); });
    await ctx.addInitScript(() => {
      window.__phases = [];
      addEventListener('tavrin:snapshot', (e) => window.__phases.push(e.detail && e.detail.phase));
    });
    try {
      await page.goto(`${svc.base}${p.path}`);
      await page.waitForSelector(p.live, { timeout: SLOW_STEP_MS });
      // Styled: the stylesheet applied (a page without it has a white, static body).
      assert.notEqual(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), 'rgba(0, 0, 0, 0)');
      assert.ok(assets.length > 2 && assets.every((a) => a.startsWith(`${p.prefix}/assets/`)), assets.join(' '));

      await page.waitForFunction(() => window.__phases.includes('ready'), null, { timeout: SLOW_STEP_MS });
      assert.equal(await page.evaluate(() => window.tavrinSend({ action: 'start' })), true);
      await page.waitForFunction(() => window.__phases.includes('running'), null, { timeout: SLOW_STEP_MS });
      assert.equal(await page.evaluate(() => window.tavrinSend({ action: 'pause' })), true);
      await page.waitForFunction(() => window.__phases.includes('paused'), null, { timeout: SLOW_STEP_MS });

      assert.equal(await page.evaluate(() => window.tavrinApi('/api/ping')), `${p.prefix}/api/ping`);
      assert.deepEqual(problems, []);
    } finally {
      await ctx.close();
    }
  });
}

test('tavrinApi keeps the page key, after a query of its own too', async () => {
  const page = await browser.newPage();
  try {
    await page.goto(`${svc.base}/live/12/graphiste?layout=full&tok=abc_DEF-1`);
    await page.waitForFunction(() => typeof window.tavrinApi === 'function', null, { timeout: SLOW_STEP_MS });
    assert.deepEqual(await page.evaluate(() => [window.tavrinApi('/api/prefs'), window.tavrinApi('/api/bout/x.json?dl=1')]),
      ['/live/12/api/prefs?tok=abc_DEF-1', '/live/12/api/bout/x.json?dl=1&tok=abc_DEF-1']);
  } finally {
    await page.close();
  }
});
