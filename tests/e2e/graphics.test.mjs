// The broadcast graphics in a real browser against the built program: the
// stream overlay follows the score, shows the result card after a result and
// the next bout's card between bouts, and the graphics delay holds a change
// for its length; the plain display address follows the operator's choice
// live, under the relay's "/live/..." prefix too; the operator page's
// "Affichage" section picks it. Then screenshots of every layout at
// 1920×1080 and 1080×1920 (the overlay also over a checkerboard) go to
// artifacts/graphics/ for review.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { SLOW_STEP_MS, startTavrin, sleep, postJson, fetchWithin } from './lib/tavrin.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const SHOTS = path.join(HERE, 'artifacts', 'graphics');
const CHROMIUM = process.env.TAVRIN_CHROMIUM || '/usr/bin/chromium';
const DEADLINE = SLOW_STEP_MS;

let svc, browser;
const control = (msg) => postJson(svc.base, '/api/control', msg);
const graphics = (params) => control({ action: 'graphics', ...params });

before(async () => {
  fs.mkdirSync(SHOTS, { recursive: true });
  svc = await startTavrin();
  browser = await chromium.launch({ executablePath: CHROMIUM });
});
after(async () => {
  await browser?.close();
  await svc?.stop();
});

const QUEUE = [
  { nameA: 'Amira Haddad', colorA: '#d32f2f', nameB: 'Jun Watanabe', colorB: '#1e88e5', rounds: 3, roundSeconds: 180, restSeconds: 60 },
  { nameA: 'Élodie Fontaine-Marchetti', colorA: '#ffeb3b', nameB: 'Σταύρος Παπαδόπουλος', colorB: '#00bcd4', rounds: 5, roundSeconds: 120, restSeconds: 60 },
];

// A fresh bout: the first of the queue at the ring, round 1, nothing decided.
async function freshBout(settings = {}) {
  await control({ action: 'clearResult' });
  await control({ action: 'reset' });
  await control({ action: 'setQueue', items: QUEUE, pos: 0 });
  await control({ action: 'nextBout' });
  await graphics({ layout: 'clock', corner: 'tl', transitions: true, delayMs: 0, resultSeconds: 20, nextSeconds: 10, ...settings });
}

// `bout`: members merged into every snapshot's bout before the page sees it,
// for what another part of the program fills (the judges' decision, knockdowns).
async function openPage(pathAndQuery, viewport = { width: 1920, height: 1080 }, bout = null) {
  const ctx = await browser.newContext({ viewport });
  const page = await ctx.newPage();
  if (bout) {
    await page.addInitScript((extra) => {
      addEventListener('tavrin:snapshot', (e) => { if (e.detail && e.detail.bout) Object.assign(e.detail.bout, extra); }, true);
    }, bout);
  }
  const problems = [];
  page.on('pageerror', (e) => problems.push(e.message));
  await page.goto(`${svc.base}${pathAndQuery}`);
  return { ctx, page, problems };
}
const text = (page, sel) => page.locator(sel).first().textContent({ timeout: DEADLINE });
async function waitFn(page, fn, arg, what) {
  await page.waitForFunction(fn, arg, { timeout: DEADLINE }).catch(() => { throw new Error(`timed out waiting for ${what}`); });
}
const shownCard = (page) => page.evaluate(() => document.querySelector('.ov') && document.querySelector('.ov').dataset.card);

test('the overlay follows the score, then the result card, then the next bout between bouts', async () => {
  await freshBout({ resultSeconds: 2, nextSeconds: 30 });
  const { ctx, page, problems } = await openPage('/graphiste?layout=overlay&corner=br');
  // Before round 1: the lower third with both names.
  await waitFn(page, () => document.querySelector('.ov')?.dataset.card === 'lower', null, 'the lower third');
  assert.match(await text(page, '.ov-lower'), /Amira Haddad.*Jun Watanabe/);
  assert.equal(await page.evaluate(() => document.querySelector('.ov-bug').dataset.corner), 'br');
  assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), 'rgba(0, 0, 0, 0)');

  await control({ action: 'start' });
  await waitFn(page, () => document.querySelector('.ov')?.dataset.card === '', null, 'the lower third to leave once the round runs');
  await control({ action: 'score', corner: 'A', field: 'pts', delta: 3 });
  await control({ action: 'score', corner: 'B', field: 'pts', delta: 1 });
  await waitFn(page, () => document.querySelector('.ov-row.a .ov-pt')?.textContent === '3' &&
    document.querySelector('.ov-row.b .ov-pt')?.textContent === '1', null, 'the score bug to show 3 – 1');
  assert.equal(await text(page, '.ov-row.a .ov-nm'), 'Amira Haddad');

  await control({ action: 'result', winner: 'B', method: 'tko' });
  await waitFn(page, () => document.querySelector('.ov')?.dataset.card === 'result', null, 'the result card');
  const card = await text(page, '.ov-result');
  assert.match(card, /Jun Watanabe/);
  assert.match(card, /TKO/);
  assert.match(card, /R1 · 0:0\d/);
  assert.match(card, /temps de combat/);
  // Between bouts, once the result has been shown: the next bout of the queue.
  await waitFn(page, () => document.querySelector('.ov')?.dataset.card === 'next', null, 'the next bout card');
  const next = await text(page, '.ov-next');
  assert.match(next, /Élodie Fontaine-Marchetti/);
  assert.match(next, /Σταύρος Παπαδόπουλος/);
  assert.match(next, /5 × 02:00/);
  assert.deepEqual(problems, []);
  await ctx.close();
});

const JUDGED = {
  knockdowns: { A: 0, B: 2 },
  judging: { decision: { kind: 'split', winner: 'B', totals: [
    { judge: 'j1', name: 'Dupont', A: 29, B: 28 }, { judge: 'j2', name: 'Okafor', A: 27, B: 30 }, { judge: 'j3', name: 'Lindqvist', A: 28, B: 29 }] } },
};

test('the judges’ totals on the result card and the knockdowns, where the bout carries them', async () => {
  await freshBout();
  await control({ action: 'start' });
  await control({ action: 'result', winner: 'B', method: 'decision' });
  const ov = await openPage('/graphiste?layout=overlay', undefined, JUDGED);
  await waitFn(ov.page, () => document.querySelector('.ov')?.dataset.card === 'result', null, 'the result card');
  assert.match(await text(ov.page, '.ov-result .ov-judges'), /Dupont\s*29 – 28.*Okafor\s*27 – 30.*Lindqvist\s*28 – 29/);
  const sb = await openPage('/graphiste?layout=scoreboard', undefined, JUDGED);
  await waitFn(sb.page, () => !!document.querySelector('.sb-result .sb-judges'), null, 'the scoreboard’s decision');
  assert.equal(await sb.page.evaluate(() => document.querySelector('.sb-corner.b .sb-mark.k').hidden), false);
  assert.match(await text(sb.page, '.sb-corner.b .sb-mark.k'), /KD\s*2/);
  // Without them, no knockdown mark and no judges.
  const plain = await openPage('/graphiste?layout=scoreboard');
  await waitFn(plain.page, () => !!document.querySelector('.sb-result:not([hidden])'), null, 'the result');
  assert.equal(await plain.page.evaluate(() => document.querySelector('.sb-corner.b .sb-mark.k').hidden), true);
  assert.equal(await plain.page.evaluate(() => document.querySelector('.sb-judges')), null);
  for (const p of [ov, sb, plain]) { assert.deepEqual(p.problems, []); await p.ctx.close(); }
});

test('the graphics delay holds the overlay’s changes for its length', async () => {
  await freshBout({ delayMs: 2000 });
  await control({ action: 'start' });
  const { ctx, page, problems } = await openPage('/graphiste?layout=overlay');
  await waitFn(page, () => document.querySelector('.ov-row.a .ov-pt')?.textContent === '0', null, 'the score bug');
  await sleep(2500);   // the page's first picture came at once; what follows waits out the delay
  const sent = Date.now();
  await control({ action: 'score', corner: 'A', field: 'pts', delta: 1 });
  const seenAt = await page.evaluate(() => new Promise((resolve) => {
    const pt = document.querySelector('.ov-row.a .ov-pt');
    const t0 = Date.now();
    const check = () => { if (pt.textContent === '1') resolve(Date.now()); else setTimeout(check, 20); };
    setTimeout(check, 0);
    setTimeout(() => resolve(-t0), 9000);
  }));
  assert.ok(seenAt > 0, 'the change never came');
  const held = seenAt - sent;
  assert.ok(held >= 1900, `the change came after ${held} ms, before the 2000 ms delay`);
  assert.ok(held < 4500, `the change came after ${held} ms, long after the delay`);
  // A venue scoreboard is never delayed.
  const sb = await openPage('/graphiste?layout=scoreboard');
  await waitFn(sb.page, () => document.querySelector('.sb-corner.a .sb-pts')?.textContent === '1', null, 'the scoreboard');
  const t1 = Date.now();
  await control({ action: 'score', corner: 'A', field: 'pts', delta: 1 });
  await waitFn(sb.page, () => document.querySelector('.sb-corner.a .sb-pts')?.textContent === '2', null, 'the scoreboard to follow');
  assert.ok(Date.now() - t1 < 1900, 'the scoreboard waited out the overlay’s delay');
  assert.deepEqual(problems, []);
  await sb.ctx.close();
  await ctx.close();
});

test('the plain address follows the operator’s choice, also under the relay prefix', async () => {
  await freshBout();
  for (const pathAndQuery of ['/graphiste', '/live/4242/graphiste']) {
    const { ctx, page, problems } = await openPage(pathAndQuery);
    await waitFn(page, () => !document.body.classList.contains('boot'), null, 'the display');
    assert.equal(await page.evaluate(() => document.getElementById('gfx').hidden), true, 'today’s clock by default');
    await graphics({ layout: 'scoreboard' });
    await waitFn(page, () => !!document.querySelector('.sb') && !document.getElementById('gfx').hidden, null, 'the scoreboard');
    assert.equal(await text(page, '.sb-corner.a .sb-name'), 'Amira Haddad');
    await graphics({ layout: 'overlay' });
    await waitFn(page, () => !!document.querySelector('.ov-bug'), null, 'the overlay');
    await graphics({ layout: 'clock' });
    await waitFn(page, () => document.getElementById('gfx').hidden && getComputedStyle(document.getElementById('stage')).display !== 'none', null, 'the clock again');
    // An address that names its layout keeps it.
    const fixed = await ctx.newPage();
    await fixed.goto(`${svc.base}${pathAndQuery}?layout=full`);
    await waitFn(fixed, () => !!document.querySelector('.sb'), null, 'layout=full as the scoreboard');
    assert.deepEqual(problems, [], pathAndQuery);
    await ctx.close();
  }
});

test('the operator page’s Affichage section picks the layout and writes the addresses out', async () => {
  await freshBout();
  const { ctx, page, problems } = await openPage('/', { width: 1280, height: 780 });
  await page.waitForSelector('#conn.live', { timeout: DEADLINE });
  await page.click('[data-tab="style"]');
  await page.waitForSelector('#graphicsPanel .seg button[data-v="scoreboard"]', { timeout: DEADLINE });
  await page.click('#graphicsPanel .seg button[data-v="scoreboard"]');
  const snap = async () => (await fetchWithin(`${svc.base}/api/control`, { method: 'POST', body: '{}' })).json();
  for (let i = 0; i < 100 && (await snap()).bout.graphics.layout !== 'scoreboard'; i++) await sleep(50);
  assert.equal((await snap()).bout.graphics.layout, 'scoreboard');
  await page.click('#graphicsPanel .seg button[data-v="br"]');
  await waitFn(page, () => [...document.querySelectorAll('#graphicsPanel code')].some((c) => c.textContent.endsWith('/graphiste?layout=overlay&corner=br')),
    null, 'the overlay address with its corner');
  const urls = await page.evaluate(() => [...document.querySelectorAll('#graphicsPanel code')].map((c) => c.textContent));
  assert.ok(urls.some((u) => u.endsWith('/graphiste?layout=scoreboard')), urls.join(' '));
  assert.ok(urls.some((u) => u.endsWith('/graphiste?layout=overlay&caspar=1&corner=br')), urls.join(' '));
  await page.locator('#graphicsPanel').screenshot({ path: path.join(SHOTS, 'operator-affichage.png') });
  assert.deepEqual(problems, []);
  await ctx.close();
});

test('CasparCG template form: hidden until play(), update() sets the corner, stop() hides it (next() turns the break: see the sponsor shots)', async () => {
  await freshBout();
  const { ctx, page, problems } = await openPage('/graphiste?layout=overlay&caspar=1');
  await page.waitForSelector('.ov', { state: 'attached', timeout: DEADLINE });
  for (const f of ['play', 'stop', 'next', 'update']) assert.equal(await page.evaluate((n) => typeof window[n], f), 'function', f);
  assert.equal(await page.evaluate(() => document.querySelector('.ov').classList.contains('ov-off')), true);
  await page.evaluate(() => window.play());
  assert.equal(await page.evaluate(() => document.querySelector('.ov').classList.contains('ov-off')), false);
  await page.evaluate(() => window.update('<templateData><componentData id="corner"><data id="text" value="bl"/></componentData></templateData>'));
  await waitFn(page, () => document.querySelector('.ov-bug').dataset.corner === 'bl', null, 'the corner from update()');
  await page.evaluate(() => window.update('{"corner":"tr"}'));
  await waitFn(page, () => document.querySelector('.ov-bug').dataset.corner === 'tr', null, 'the corner from JSON data');
  await page.evaluate(() => window.stop());
  assert.equal(await page.evaluate(() => document.querySelector('.ov').classList.contains('ov-off')), true);
  assert.deepEqual(problems, []);
  await ctx.close();
});

// ---- screenshots for review ----

const CHECKER = 'repeating-conic-gradient(#bdbdbd 0 25%, #7a7a7a 0 50%) 0 0 / 80px 80px';
const SIZES = { landscape: { width: 1920, height: 1080 }, portrait: { width: 1080, height: 1920 } };

async function shoot(name, query, size, prepare, checker = false, bout = null) {
  const { ctx, page, problems } = await openPage('/graphiste' + query, SIZES[size], bout);
  await waitFn(page, () => !document.body.classList.contains('boot'), null, 'the display');
  if (prepare) await prepare(page);
  if (checker) await page.evaluate((bg) => { document.documentElement.style.setProperty('background', bg, 'important'); }, CHECKER);
  await sleep(900);   // transitions over
  await page.screenshot({ path: path.join(SHOTS, `${name}-${size}.png`), omitBackground: !checker });
  // Nothing cut: every fitted name, and the clock, within its box.
  const cut = await page.evaluate(() => [...document.querySelectorAll('#gfx .gfx-fit, #gfx .sb-clock')]
    .filter((e) => e.checkVisibility() && e.clientWidth && (e.scrollWidth > e.clientWidth + 1 || e.scrollHeight > e.clientHeight + 3))
    .map((e) => `${e.className}: "${e.textContent}" ${e.scrollWidth}×${e.scrollHeight} in ${e.clientWidth}×${e.clientHeight}`));
  assert.deepEqual(cut, [], `${name} ${size}`);
  assert.deepEqual(problems, [], name);
  await ctx.close();
}

test('screenshots of every layout', async () => {
  // Long and non-Latin names, a light corner colour (darkened for white text), a side timer.
  await freshBout();
  await control({ action: 'setCoins', coins: { A: { name: 'Maximilian-Alexander von Hohenberg-Wittelsbach', color: '#ffeb3b' }, B: { name: 'عبد الرحمن بن محمد الهاشمي', color: '#64b5f6' } } });
  await control({ action: 'start' });
  await control({ action: 'score', corner: 'A', field: 'pts', delta: 7 });
  await control({ action: 'score', corner: 'A', field: 'warn', delta: 1 });
  await control({ action: 'score', corner: 'B', field: 'pts', delta: 12 });
  await control({ action: 'score', corner: 'B', field: 'pen', delta: 2 });
  for (const size of Object.keys(SIZES)) {
    await shoot('clock', '?layout=clock', size);
    await shoot('scoreboard', '?layout=scoreboard', size);
    await shoot('overlay-bug', '?layout=overlay&corner=tl', size, null, true);
  }
  await control({ action: 'timerStart', timer: 'A' });
  for (const size of Object.keys(SIZES)) await shoot('scoreboard-timer', '?layout=scoreboard', size);
  await control({ action: 'timerReset', timer: 'A' });
  await control({ action: 'result', winner: 'A', method: 'decision' });
  for (const size of Object.keys(SIZES)) {
    await shoot('scoreboard-result', '?layout=scoreboard', size);
    await shoot('overlay-result', '?layout=overlay&corner=tr', size, null, true);
    await shoot('scoreboard-decision', '?layout=scoreboard', size, null, false, JUDGED);
    await shoot('overlay-decision', '?layout=overlay&corner=tr', size, null, true, JUDGED);
  }
  await graphics({ resultSeconds: 1 });
  for (const size of Object.keys(SIZES)) {
    await shoot('overlay-next', '?layout=overlay&corner=bl', size, (p) => waitFn(p, () => document.querySelector('.ov')?.dataset.card === 'next', null, 'next'), true);
    await shoot('overlay-next-transparent', '?layout=overlay&corner=bl', size, (p) => waitFn(p, () => document.querySelector('.ov')?.dataset.card === 'next', null, 'next'));
  }
  // A sponsor image in the break loop (turned to with next()).
  const logo = '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 400 160"><rect width="400" height="160" rx="18" fill="#1b2a49"/>' +
    '<circle cx="80" cy="80" r="48" fill="#f5a623"/><text x="150" y="100" font-family="sans-serif" font-size="56" font-weight="700" fill="#fff">ACME</text></svg>';
  const up = await (await fetchWithin(`${svc.base}/api/sponsors`, { method: 'POST', body: logo })).json();
  assert.equal(up.ok, true);
  for (const size of Object.keys(SIZES)) {
    await shoot('overlay-sponsor', '?layout=overlay&corner=bl', size, async (p) => {
      await waitFn(p, () => document.querySelector('.ov')?.dataset.card === 'next', null, 'next');
      await p.evaluate(() => window.next());
      await waitFn(p, () => document.querySelector('.ov')?.dataset.card === 'sponsor', null, 'the sponsor image');
    }, true);
  }
  await postJson(svc.base, '/api/sponsors/delete', { file: up.file });
  await freshBout();
  await control({ action: 'setCoins', coins: { A: { name: 'Maximilian-Alexander von Hohenberg-Wittelsbach' }, B: { name: 'Σταύρος Παπαδόπουλος' } } });
  for (const size of Object.keys(SIZES)) await shoot('overlay-lower', '?layout=overlay&corner=br', size, null, true);
});
