// The bout at the ring in a real browser (Debian's chromium, driven by
// playwright-core) against the built program: a round with a side timer, a
// result at stoppage that the display page shows with the winner's name and
// colour, then undo from the operator page. Screenshots go to artifacts/.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { SLOW_STEP_MS, startTavrin, postJson } from './lib/tavrin.mjs';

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

const state = () => postJson(svc.base, '/api/control', {});
const until = (page, fn, arg) => page.waitForFunction(fn, arg, { timeout: DEADLINE });

test('a side timer, a result at stoppage on the display, then undo', async () => {
  const problems = [];
  const opCtx = await browser.newContext({ viewport: { width: 1280, height: 780 } });
  const dispCtx = await browser.newContext({ viewport: { width: 1920, height: 1080 } });
  const op = await opCtx.newPage(), disp = await dispCtx.newPage();
  for (const p of [op, disp]) p.on('pageerror', (e) => problems.push(e.message));
  await op.goto(`${svc.base}/`);
  await disp.goto(`${svc.base}/graphiste?layout=full`);
  await op.waitForSelector('#conn.live', { timeout: DEADLINE });
  await until(disp, () => !document.body.classList.contains('boot'));

  // The round runs; the red corner's injury timeout starts from its tile and pauses it.
  await op.click('#mainBtn');
  await until(disp, () => document.body.classList.contains('ph-running'));
  await op.click('.stimer[data-timer="A"] .tgo');
  await until(disp, () => document.body.classList.contains('ph-paused'));
  await until(disp, () => /^0[01]:\d\d$/.test(document.querySelector('.tchip[data-id="A"] .tv')?.textContent || ''));
  assert.match(await op.locator('.stimer[data-timer="A"]').getAttribute('class'), /running/);

  // The result: the red corner by KO, recorded where the clock stands.
  const held = (await state()).display;
  await op.click('#resultBtn');
  await op.click('#winnerSeg [data-w="A"]');
  await op.click('#methodSeg [data-m="ko"]');
  await op.click('#resultYes');
  await until(disp, () => !document.getElementById('result').hidden);
  const shown = await disp.evaluate(() => ({
    name: document.querySelector('#result .rn').textContent,
    how: document.querySelector('#result .rm').textContent,
    bg: getComputedStyle(document.querySelector('#result .rcard')).backgroundColor,
    digits: document.getElementById('digits').textContent,
  }));
  assert.equal(shown.name, 'Coin Rouge');
  assert.match(shown.how, /^KO · R1 · \d\d:\d\d$/);
  assert.match(shown.bg, /^rgb\((\d+), (\d+), (\d+)\)$/);
  const [r, g, b] = shown.bg.match(/\d+/g).map(Number);
  assert.ok(r > g * 2 && r > b * 2, `the red corner's colour: ${shown.bg}`);
  assert.equal(shown.digits, held, 'the clock keeps the time it stood at');
  const snap = await state();
  assert.equal(snap.bout.result.winner, 'A');
  assert.equal(snap.bout.timers[0].state, 'stopped', 'the result stops the side timer');

  // A medical check after the stoppage: the neutral timer runs beside the result.
  await op.click('.stimer[data-timer="N"] .tgo');
  await until(disp, () => !!document.querySelector('.tchip[data-id="N"]'));
  await disp.screenshot({ path: path.join(ARTIFACTS, 'ring-display-1920x1080.png') });
  await op.evaluate(() => window.scrollTo(0, 0));
  await op.screenshot({ path: path.join(ARTIFACTS, 'ring-operator-1280x780.png') });
  await op.setViewportSize({ width: 390, height: 844 });
  await op.screenshot({ path: path.join(ARTIFACTS, 'ring-operator-390x844.png'), fullPage: true });
  await op.setViewportSize({ width: 1280, height: 780 });

  // Undo, offered for 10 s after the result, brings back the bout as it stood before it.
  await op.click('#undoBtn');
  await until(disp, () => document.getElementById('result').hidden);
  const back = await state();
  assert.equal(back.bout.result, null);
  assert.equal(back.bout.timers[0].state, 'running', 'the timeout runs on as before the result');
  assert.equal(back.phase, 'paused');
  await until(op, () => document.getElementById('undoBar').hidden);

  // The history tells the round as it went.
  await postJson(svc.base, '/api/control', { action: 'stop' });
  await op.click('[data-tab="history"]');
  await until(op, () => /Round 1/.test(document.getElementById('hist').textContent));
  assert.deepEqual(problems, []);
  await opCtx.close();
  await dispCtx.close();
});
