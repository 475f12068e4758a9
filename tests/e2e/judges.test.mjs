// Judges at the ring in a real browser: two judge phones (390×844) joined by
// device links made in the operator page's "Appareils" panel hand in their
// cards over two rounds, one of them corrects a card, the operator announces
// the decision, and a viewer device's display shows it. The viewer's stream
// carries no points before the announcement.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { SLOW_STEP_MS, startTavrin, postJson, waitFor, fetchWithin } from './lib/tavrin.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const ARTIFACTS = path.join(HERE, 'artifacts');
const CHROMIUM = process.env.TAVRIN_CHROMIUM || '/usr/bin/chromium';
const DEADLINE = SLOW_STEP_MS;

let svc, browser;
before(async () => {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  svc = await startTavrin();
  browser = await chromium.launch({ executablePath: CHROMIUM });
});
after(async () => {
  await browser?.close();
  await svc?.stop();
});

const control = (msg) => postJson(svc.base, '/api/control', msg);
const state = async (query = '') => (await fetchWithin(`${svc.base}/api/control${query}`, {
  method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{}' })).json();

function watch(page, problems) {
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
}

// A device made in the operator page's panel: its link, pointed at this machine.
async function makeDevice(op, name, role) {
  await op.fill('#tvdName', name);
  await op.selectOption('#tvdRole', role);
  await op.click('#tvdCreate');
  await op.waitForFunction((n) => (document.getElementById('tvdMade').textContent || '').startsWith(n), name, { timeout: DEADLINE });
  const url = new URL(await op.locator('#tvdUrl').textContent());
  assert.equal(await op.locator('#tvdQr').isVisible(), true, 'the link comes with its QR code');
  return `${svc.base}${url.pathname}${url.search}`;
}

async function phone(url, problems) {
  const ctx = await browser.newContext({ viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true });
  const page = await ctx.newPage();
  watch(page, problems);
  await page.goto(url);
  await page.waitForSelector('#conn.live', { timeout: DEADLINE });
  return { ctx, page };
}

// Runs the round at the ring to its end: started, cut to its last 5 s, waited out.
async function fightRound(round) {
  await control({ action: 'start' });
  await control({ action: 'adjustTime', delta: -600 });
  await waitFor(`the end of round ${round}`, async () => {
    const s = await state();
    // The next round ready (its end flash over), or the last one finished.
    return (s.phase === 'ended' && s.finished && s.currentRound === round) || (s.phase === 'ready' && s.currentRound === round + 1) ? s : null;
  }, DEADLINE, 100);
}

async function handIn(page, round, label) {
  await page.waitForFunction((r) => [...document.querySelectorAll('#rounds button')].some((b) => b.textContent.startsWith('R' + r)),
    round, { timeout: DEADLINE });
  await page.locator('#rounds button', { hasText: 'R' + round }).click();
  await page.locator('#scores button, #even', { hasText: label }).first().click();
  await page.click('#send');
  await page.waitForFunction(([r, l]) => (document.getElementById('mine').textContent || '').includes('R' + r + ' ' + l),
    [round, label], { timeout: DEADLINE });
}

test('two judges, two rounds, one correction, the decision on the display', async () => {
  const problems = [];
  await control({ action: 'settings', rules: '10-point-must', rounds: 2, durationSec: 10, rest: 0 });
  const opCtx = await browser.newContext({ viewport: { width: 1280, height: 780 } });
  const op = await opCtx.newPage();
  watch(op, problems);
  await op.goto(`${svc.base}/`);
  await op.waitForSelector('#conn.live', { timeout: DEADLINE });
  await op.click('#tvdOpen');
  const judge1 = await makeDevice(op, 'Juge Martin', 'judge');
  const judge2 = await makeDevice(op, 'Juge Okafor', 'judge');
  const screen = await makeDevice(op, 'Écran salle', 'viewer');
  assert.match(judge1, /\/juge\?key=[A-Za-z0-9_-]{32}$/);
  assert.match(screen, /\/graphiste\?key=/);

  const p1 = await phone(judge1, problems), p2 = await phone(judge2, problems);
  await p1.page.waitForFunction(() => document.getElementById('who').textContent.includes('Martin'), null, { timeout: DEADLINE });
  const dispCtx = await browser.newContext({ viewport: { width: 1280, height: 720 } });
  const disp = await dispCtx.newPage();
  watch(disp, problems);
  await disp.goto(screen);
  await disp.waitForFunction(() => !document.body.classList.contains('boot'), null, { timeout: DEADLINE });

  await fightRound(1);
  await handIn(p1.page, 1, '10–9');
  await handIn(p2.page, 1, '9–10');
  // The second judge corrects the card before the round is locked.
  await handIn(p2.page, 1, '10–10');
  await control({ action: 'lockRound', round: 1 });
  await p2.page.waitForFunction(() => document.querySelector('#rounds button').classList.contains('locked'), null, { timeout: DEADLINE });
  assert.equal(await p2.page.locator('#send').isDisabled(), true, 'a locked round takes no more cards');

  await fightRound(2);
  await handIn(p1.page, 2, '10–9');
  // The operator sees who is missing, by name.
  await op.waitForFunction(() => (document.getElementById('tvdMissing') || {}).textContent?.includes('Juge Okafor (R2)'), null, { timeout: DEADLINE });
  await handIn(p2.page, 2, '10–8');
  await p1.page.screenshot({ path: path.join(ARTIFACTS, 'judge-phone.png') });

  // Before the announcement, what a viewer receives holds no points.
  const viewerKey = new URL(screen).searchParams.get('key');
  const refused = await fetchWithin(`${svc.base}/api/control?key=${viewerKey}`, {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{"action":"announceDecision"}' });
  assert.equal(refused.status, 403, 'a viewer announces nothing');
  const viewerSnap = await (async () => {
    const r = await fetchWithin(`${svc.base}/api/state?key=${viewerKey}`, {}, 5000);
    const reader = r.body.getReader();
    let text = '';
    while (!text.includes('\n\n')) text += new TextDecoder().decode((await reader.read()).value);
    reader.cancel();
    return JSON.parse(text.slice(text.indexOf('data: ') + 6, text.indexOf('\n\n')));
  })();
  const j = viewerSnap.bout.judging;
  assert.equal(j.decision, null);
  assert.deepEqual(j.judges.map((x) => Object.keys(x)), [['id', 'name', 'rounds'], ['id', 'name', 'rounds']]);
  assert.deepEqual(j.judges.map((x) => x.rounds), [[1, 2], [1, 2]]);

  await op.waitForFunction(() => !document.getElementById('tvdAnnounce').disabled, null, { timeout: DEADLINE });
  await op.click('#tvdAnnounce');
  // 20–18 and 20–18 after the correction (without it, 19–19: a majority decision).
  await disp.waitForFunction(() => !document.getElementById('tavrinDecision').hidden, null, { timeout: DEADLINE });
  const shown = await disp.locator('#tavrinDecision').textContent();
  assert.match(shown, /Décision unanime/);
  assert.match(shown, /Juge Martin20–18/);
  assert.match(shown, /Juge Okafor20–18/);
  const s = await state();
  assert.equal(await disp.locator('#tavrinWinner').textContent(), s.coins.A.name);
  const colour = await disp.locator('#tavrinWinner').evaluate((e) => getComputedStyle(e).color);
  const rgb = await disp.evaluate((c) => { const e = document.createElement('i'); e.style.color = c; document.body.append(e); const v = getComputedStyle(e).color; e.remove(); return v; }, s.coins.A.color);
  assert.equal(colour, rgb, 'the winner in their colour');
  assert.equal(s.bout.result.method, 'decision');
  assert.equal(s.bout.result.winner, 'A');
  await disp.screenshot({ path: path.join(ARTIFACTS, 'decision-display.png') });
  await p1.page.waitForFunction(() => !document.getElementById('decision').hidden, null, { timeout: DEADLINE });
  assert.deepEqual(problems, []);
  await Promise.all([opCtx.close(), p1.ctx.close(), p2.ctx.close(), dispCtx.close()]);
});
