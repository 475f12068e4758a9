// Two bouts of a card in a real browser against the built program: the queue
// imported from a spreadsheet's CSV on the operator page, bout 1 loaded and
// started, "Bout suivant" writing bout 1's record, the display announcing
// bout 2; then the program killed in the middle of bout 2 and, at the next
// start, the bout resumed from the operator page's offer.
// Screenshots go to artifacts/ for review.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { SLOW_STEP_MS, startTavrin, waitFor, postJson, fetchWithin } from './lib/tavrin.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const ARTIFACTS = path.join(HERE, 'artifacts');
const CHROMIUM = process.env.TAVRIN_CHROMIUM || '/usr/bin/chromium';

// As a spreadsheet saves it: a byte-order mark, semicolons, CR LF.
const CSV = '\uFEFFnameA;colorA;nameB;colorB;rounds;roundSeconds;restSeconds\r\n' +
  'Léa Martin;#E24B4A;Sofia Diaz;#64b5f6;3;2:00;60\r\n' +
  '"Karim ""K"" Benali";#c0392b;Tom Weber;#2e86de;5;180;60\r\n';

let dataDir, svc, browser;
before(async () => {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'tavrin-card-'));
  svc = await startTavrin({ dataDir });
  browser = await chromium.launch({ executablePath: CHROMIUM });
});
after(async () => {
  await browser?.close();
  await svc?.stop();
  fs.rmSync(dataDir, { recursive: true, force: true });
});

const state = async () => (await fetchWithin(`${svc.base}/api/control`, { method: 'POST', body: '{}' })).json();

async function openPage(url, viewport, problems) {
  const ctx = await browser.newContext({ viewport });
  const page = await ctx.newPage();
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  await page.goto(url);
  return { ctx, page };
}

test('two bouts from the queue: bout 1 on record, bout 2 announced, then resumed after a crash', async () => {
  const problems = [];
  const op = await openPage(`${svc.base}/`, { width: 1280, height: 780 }, problems);
  const disp = await openPage(`${svc.base}/graphiste`, { width: 1920, height: 1080 }, problems);
  await op.page.waitForSelector('#conn.live', { timeout: SLOW_STEP_MS });
  await op.page.click('button[data-tab="card"]');

  // A file that is not UTF-8 is refused on the page, row by row; the good one fills the queue.
  await op.page.setInputFiles('#csvFile', { name: 'bad.csv', mimeType: 'text/csv',
    buffer: Buffer.concat([Buffer.from('nameA,nameB,rounds,roundSeconds,restSeconds\nA,B,3,180,60\n'), Buffer.from([0x4a, 0xe9, 0x2c, 0x42, 0x2c, 0x33, 0x0a])]) });
  await op.page.waitForSelector('#impTable:not([hidden]) td', { timeout: SLOW_STEP_MS });
  assert.equal(await op.page.locator('#impTable tbody td').first().textContent(), '3');
  await op.page.setInputFiles('#csvFile', { name: 'card.csv', mimeType: 'text/csv', buffer: Buffer.from(CSV) });
  await op.page.waitForSelector('#queueList li:nth-child(2) .qb', { timeout: SLOW_STEP_MS });
  assert.match(await op.page.locator('#queueList').textContent(), /Karim "K" Benali — Tom Weber/);

  // Bout 1: loaded, announced, started, scored, then "Bout suivant" (confirmed, since it is under way).
  const ann = disp.page.locator('#announce');
  await disp.page.waitForFunction(() => !document.body.classList.contains('boot'), null, { timeout: SLOW_STEP_MS });
  assert.equal(await ann.isVisible(), false, 'no announcement before a bout comes from the queue');
  await op.page.click('#nextBout');
  await waitFor('bout 1 announced', async () => (await ann.textContent()) === 'Coin rouge Léa Martin — Coin bleu Sofia Diaz' && ann.isVisible(), SLOW_STEP_MS);
  await op.page.click('#mainBtn');
  await waitFor('bout 1 running', async () => (await state()).phase === 'running', SLOW_STEP_MS);
  await waitFor('the announcement gone once round 1 runs', async () => !(await ann.isVisible()), SLOW_STEP_MS);
  await postJson(svc.base, '/api/control', { action: 'score', corner: 'A', field: 'pts', delta: 2 });
  await op.page.click('#nextBout');
  await op.page.click('#askYes');
  await op.page.waitForSelector('#records a[download="bout-1.json"]', { timeout: SLOW_STEP_MS });
  await op.page.evaluate(() => window.scrollTo(0, document.body.scrollHeight));
  await op.page.screenshot({ path: path.join(ARTIFACTS, 'card-panel-1280x780.png') });

  // Bout 1's record, downloaded, and on disk whatever the clock files' switch.
  const rec = await (await fetchWithin(`${svc.base}/api/bout/bout-1.json`)).json();
  assert.equal(rec.number, 1);
  assert.deepEqual([rec.corners.A.name, rec.corners.B.name], ['Léa Martin', 'Sofia Diaz']);
  assert.deepEqual(rec.format, { rounds: 3, roundSeconds: 120, restSeconds: 60 });
  assert.deepEqual(rec.actions.map((a) => a.action), ['nextBout', 'start', 'score']);
  assert.equal(rec.periods.length, 1);
  assert.equal(rec.periods[0].type, 'combat');
  assert.equal(rec.final.A.pts, 2);
  assert.equal(rec.result, 'none');
  const csv = fs.readFileSync(path.join(dataDir, 'exports', 'bout-1.csv'), 'utf8');
  // What a spreadsheet opens: a byte-order mark, semicolons, local times beside the milliseconds.
  assert.match(csv, /^\uFEFFkind;time;ts;round;real;realMs;/);
  assert.match(csv, /\r\nbout;\d{4}-\d\d-\d\d \d\d:\d\d:\d\d;\d+;(;){14}Léa Martin \/ Sofia Diaz;/);

  // Bout 2 announced on the display with its own names and colours; scores cleared.
  await waitFor('bout 2 announced', async () => (await ann.textContent()) === 'Coin rouge Karim "K" Benali — Coin bleu Tom Weber', SLOW_STEP_MS);
  const s2 = await state();
  assert.deepEqual([s2.bout.number, s2.coins.A.pts, s2.totalRounds, s2.roundDuration], [2, 0, 5, 180]);
  await disp.page.screenshot({ path: path.join(ARTIFACTS, 'card-announce-1920x1080.png') });
  const phone = await openPage(`${svc.base}/`, { width: 390, height: 844 }, problems);
  await phone.page.waitForSelector('#conn.live', { timeout: SLOW_STEP_MS });
  await phone.page.click('button[data-tab="card"]');
  await phone.page.evaluate(() => document.querySelector('[data-panel="card"] .queue').scrollIntoView({ block: 'start' }));
  await phone.page.screenshot({ path: path.join(ARTIFACTS, 'card-panel-390x844.png') });

  // Bout 2 under way, then the program is killed: no chance to save anything more.
  await postJson(svc.base, '/api/control', { action: 'start' });
  await postJson(svc.base, '/api/control', { action: 'score', corner: 'B', field: 'pts', delta: 4 });
  const recoveryFile = path.join(dataDir, 'tavrin_recovery.json');
  await waitFor('the recovery file to hold bout 2 under way', () => {
    try { const f = JSON.parse(fs.readFileSync(recoveryFile, 'utf8')); return f.state.phase === 'running' && f.state.coins.B.pts === 4; } catch { return false; }
  }, SLOW_STEP_MS);
  svc.child.kill('SIGKILL');
  await waitFor('the program gone', () => svc.child.exitCode !== null || svc.child.signalCode !== null, SLOW_STEP_MS);
  await Promise.all([op.ctx.close(), disp.ctx.close(), phone.ctx.close()]);

  svc = await startTavrin({ dataDir });
  const fresh = await state();
  assert.deepEqual([fresh.phase, fresh.coins.A.name, fresh.coins.B.pts], ['ready', 'Coin Rouge', 0], 'the default start state');
  const again = await openPage(`${svc.base}/`, { width: 1280, height: 780 }, problems);
  await again.page.waitForSelector('#recoverBox:not([hidden])', { timeout: SLOW_STEP_MS });
  assert.equal(await again.page.locator('#recoverWho').textContent(), 'Karim "K" Benali — Tom Weber');
  await again.page.screenshot({ path: path.join(ARTIFACTS, 'card-recovery-1280x780.png') });
  const small = await openPage(`${svc.base}/`, { width: 390, height: 844 }, problems);
  await small.page.waitForSelector('#recoverBox:not([hidden])', { timeout: SLOW_STEP_MS });
  await small.page.screenshot({ path: path.join(ARTIFACTS, 'card-recovery-390x844.png') });
  await again.page.click('#recoverYes');
  await waitFor('bout 2 back, paused', async () => (await state()).phase === 'paused', SLOW_STEP_MS);
  const back = await state();
  assert.deepEqual([back.currentRound, back.coins.A.name, back.coins.B.pts, back.bout.number, back.bout.queue.pos], [1, 'Karim "K" Benali', 4, 2, 2]);
  assert.ok(back.timeLeftMs > 0 && back.timeLeftMs <= 180000);
  await again.page.waitForSelector('#recoverBox[hidden]', { state: 'attached', timeout: SLOW_STEP_MS });
  await Promise.all([again.ctx.close(), small.ctx.close()]);
  assert.deepEqual(problems, []);
});
