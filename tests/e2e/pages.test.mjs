// The operator page and the display page in a real browser (Debian's chromium,
// driven by playwright-core) against the built program: one bout run from the
// operator page while the display follows it, the event-stream fall-back
// when WebSocket is unavailable, and the bout at the ring (a side timer, a
// result, undo). Screenshots go to artifacts/ for review.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { SLOW_STEP_MS, startTavrin, sleep, postJson, waitFor } from './lib/tavrin.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const ARTIFACTS = path.join(HERE, 'artifacts');
const CHROMIUM = process.env.TAVRIN_CHROMIUM || '/usr/bin/chromium';
// Generous: the browser and the service share a loaded CI machine, and a page's
// first paint in a browser that has just started is a slow step; speed belongs to the benchmarks.
const DEADLINE = SLOW_STEP_MS;
const XSS = '<img src=x onerror=alert(1)>';

// Control actions posted from this machine, as a second operator would.
const control = (msg) => postJson(svc.base, '/api/control', msg);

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

// Collects page errors and any dialog (an executed alert would open one).
function watch(page, problems) {
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('dialog', async (d) => { problems.push(`dialog: ${d.message()}`); await d.dismiss(); });
}

// An operator page in a context of its own, live: { ctx, page }.
async function operatorPage(problems, viewport = { width: 1280, height: 780 }) {
  const ctx = await browser.newContext({ viewport });
  const page = await ctx.newPage();
  watch(page, problems);
  await page.goto(`${svc.base}/`);
  await page.waitForSelector('#conn.live', { timeout: DEADLINE });
  return { ctx, page };
}

const digits = (page, sel) => page.locator(sel).textContent();
async function waitText(page, sel, pred, what) {
  const end = Date.now() + DEADLINE;
  let last;
  while (Date.now() < end) {
    last = await page.locator(sel).textContent();
    if (pred(last)) return last;
    await sleep(50);
  }
  throw new Error(`timed out waiting for ${what} (last: ${JSON.stringify(last)})`);
}
const secondsOf = (t) => { const m = /^(\d+):(\d\d)$/.exec(t || ''); return m ? +m[1] * 60 + +m[2] : NaN; };
const hasClass = (page, cls) => page.evaluate((c) => document.body.classList.contains(c), cls);
// The main control drops a second press within 400 ms (a double tap); a test that
// means two presses waits until the first one's guard is over.
async function guardOver(page) {
  await page.waitForFunction(() => !document.getElementById('mainBtn').classList.contains('taken'), null, { timeout: DEADLINE });
}
async function clickMain(page) { await guardOver(page); await page.click('#mainBtn'); }
async function pressMain(page, key) { await guardOver(page); await page.keyboard.press(key); }
async function waitClass(page, cls, what) {
  await page.waitForFunction((c) => document.body.classList.contains(c), cls, { timeout: DEADLINE })
    .catch(() => { throw new Error(`timed out waiting for ${what} (body class ${cls})`); });
}

test('one bout across the operator page and the display page', async () => {
  await control({ action: 'reset' });
  // Two windows side by side: each page in a context of its own, so both stay visible and animate.
  const opCtx = await browser.newContext({ viewport: { width: 1280, height: 780 } });
  const dispCtx = await browser.newContext({ viewport: { width: 1920, height: 1080 } });
  const problems = [];
  // The display records every digit text it shows once it is revealed, from its first frame.
  await dispCtx.addInitScript(() => {
    window.__shown = [];
    const look = () => {
      const b = document.body, d = document.getElementById('digits');
      if (b && d && !b.classList.contains('boot')) window.__shown.push(d.textContent);
      requestAnimationFrame(look);
    };
    requestAnimationFrame(look);
  });
  const op = await opCtx.newPage();
  const disp = await dispCtx.newPage();
  watch(op, problems);
  watch(disp, problems);
  await op.goto(`${svc.base}/`);
  await disp.goto(`${svc.base}/graphiste?layout=full`);
  await op.waitForSelector('#conn.live', { timeout: DEADLINE });
  await disp.waitForFunction(() => !document.body.classList.contains('boot'), null, { timeout: DEADLINE });
  const first = await disp.evaluate(() => window.__shown.slice());
  assert.ok(first.length > 0 && first.every((t) => /^\d{2,}:\d\d$/.test(t)), `display's first frames show a time: ${first.slice(0, 3)}`);

  // Settings from the operator page: two rounds of 0:30 with a 0:15 rest.
  await op.fill('#inRounds', '2');
  await op.fill('#inRound', '0:30');
  await op.fill('#inRest', '0:15');
  await op.click('#applySettings');
  await waitText(disp, '#digits', (t) => t === '00:30', 'the display to show the new round length');
  await waitText(disp, '#round', (t) => t === 'R1 / 2', 'the display round indicator');

  // Start on the operator page: the display runs.
  await clickMain(op);
  await waitText(op, '#mainLbl', (t) => t === 'Pause', 'the main button to offer Pause');
  await waitText(disp, '#digits', (t) => secondsOf(t) < 30, 'the display clock to run');
  assert.equal(await hasClass(disp, 'ph-running'), true);

  // Pause and resume: the display stands still, then runs on.
  await clickMain(op);
  await waitClass(disp, 'ph-paused', 'the display to see the pause');
  const held = await digits(disp, '#digits');
  await sleep(1300);
  assert.equal(await digits(disp, '#digits'), held, 'a paused clock stands still');
  assert.equal(await op.locator('#phaseLabel').textContent(), 'Pause');
  await clickMain(op);
  await waitText(disp, '#digits', (t) => secondsOf(t) < secondsOf(held), 'the display to run again after resume');

  // Space toggles the clock, even with the focus on a button, which it does not press.
  const blueWarn = op.locator('.corner').nth(1).locator('button[data-f="warn"][data-d="1"]');
  await blueWarn.focus();
  await pressMain(op, 'Space');
  await waitClass(op, 'ph-paused', 'Space to pause');
  await waitClass(disp, 'ph-paused', 'the display to follow Space');
  await pressMain(op, 'Space');
  await waitClass(op, 'ph-running', 'Space to resume');
  await sleep(300);
  assert.equal(await op.locator('.corner').nth(1).locator('.ctr.warn .val').textContent(), '0', 'Space did not press the focused button');

  // A point for the red corner shows on the display's corner bar; a fast double press is not lost.
  const plus = op.locator('.corner').first().locator('button[data-f="pts"][data-d="1"]');
  await plus.click();
  await waitText(disp, '#cornerL .pt', (t) => t === '1', 'the red point on the display');
  await plus.click();
  await plus.click();
  await waitText(disp, '#cornerL .pt', (t) => t === '3', 'both quick points on the display');
  assert.equal(await op.locator('.corner').first().locator('.ctr.pts .val').textContent(), '3');
  assert.equal(await disp.locator('#cornerR .pt').textContent(), '0', 'the blue corner is untouched');

  // A corner named like markup renders as text on both pages.
  const name = op.locator('.corner').first().locator('input[type=text]');
  await name.fill(XSS);
  await name.press('Enter');
  await waitText(disp, '#cornerL .nm', (t) => t === XSS, 'the markup-like name as text on the display');
  assert.equal(await disp.locator('#cornerL img').count(), 0);
  assert.equal(await op.locator('img[src="x"]').count(), 0);
  assert.equal(await name.inputValue(), XSS);

  // A style change reaches the display: the digits' computed colour.
  await op.click('button[data-tab="style"]');
  await op.locator('#inColor').evaluate((e) => { e.value = '#ff8800'; e.dispatchEvent(new Event('input', { bubbles: true })); });
  await disp.waitForFunction(() => getComputedStyle(document.getElementById('digits')).color === 'rgb(255, 136, 0)', null, { timeout: DEADLINE });
  // Back to the default white, the digits show the phase again: green while the round runs.
  await control({ action: 'style', color: '#ffffff' });
  await disp.waitForFunction(() => getComputedStyle(document.getElementById('digits')).color === 'rgb(62, 224, 127)', null, { timeout: DEADLINE });

  // Screenshots for review, mid-round, with a score and the style panel chosen.
  await disp.screenshot({ path: path.join(ARTIFACTS, 'display-1920x1080.png') });
  for (const [w, h] of [[1280, 780], [768, 1024]]) {
    await op.setViewportSize({ width: w, height: h });
    // Back to the top, and still there a moment later (a smooth scroll from a tab may still be settling).
    for (let tries = 0; tries < 20; tries++) {
      await op.evaluate(() => window.scrollTo({ top: 0, behavior: 'instant' }));
      await sleep(300);
      if ((await op.evaluate(() => window.scrollY)) === 0) break;
    }
    await op.screenshot({ path: path.join(ARTIFACTS, `operator-${w}x${h}.png`) });
  }
  await op.setViewportSize({ width: 1280, height: 780 });

  // The rest of the bout: -1:00 leaves 5 s; the end flash, the rest, round 2, the end of the match.
  await op.click('.adjust button[data-delta="-60"]');
  await waitClass(disp, 'ph-flash', 'the end flash on the display');
  assert.equal(await disp.locator('#phase').textContent(), 'Fin du round');
  assert.equal(await disp.locator('#digits').evaluate((e) => getComputedStyle(e).animationName), 'flash');
  await waitClass(disp, 'ph-rest', 'the rest on the display');
  assert.equal(await disp.locator('#phase').textContent(), 'Repos');
  await op.click('.adjust button[data-delta="-60"]');
  await waitText(disp, '#round', (t) => t === 'R2 / 2', 'round 2 to be ready');
  await waitText(op, '#mainLbl', (t) => t === 'Démarrer', 'the main button to offer the next round');
  await clickMain(op);
  await waitClass(disp, 'ph-running', 'round 2 to run');
  await op.click('.adjust button[data-delta="-60"]');
  await waitClass(disp, 'ph-finished', 'the end of the match on the display');
  assert.equal(await disp.locator('#phase').textContent(), 'Match terminé');
  assert.equal(await op.locator('#phaseLabel').textContent(), 'Match terminé');
  await op.click('button[data-tab="history"]');
  const hist = await op.locator('#hist li .l').allTextContents();
  assert.deepEqual(hist, ['Round 1', 'Repos', 'Round 2']);
  // The times that really passed: each phase was cut short by the adjustments above.
  const real = (await op.locator('#hist li .d').allTextContents()).map(secondsOf);
  assert.ok(real[0] < 30 && real[1] < 15 && real[2] < 30, `real times, not the planned 00:30 / 00:15 / 00:30: ${real}`);

  // Reset needs a hold: a tap does nothing, a held press clears the history.
  await op.locator('#resetBtn').click();
  await sleep(400);
  assert.equal(await op.locator('#hist li').count(), 3, 'a tap on reset does not reset');
  // The press is held until the reset shows: a busy page runs its hold timer late, and a
  // release that came first would cancel the hold.
  await op.locator('#resetBtn').hover();
  await op.mouse.down();
  await waitClass(op, 'ph-ready', 'the reset while the press is held');
  await op.mouse.up();
  await op.waitForFunction(() => document.querySelectorAll('#hist li:not(.empty)').length === 0, null, { timeout: DEADLINE });

  assert.deepEqual(problems, []);
  await opCtx.close();
  await dispCtx.close();
});

test('the pages follow the clock over the event stream when WebSocket fails', async () => {
  await control({ action: 'reset' });
  await control({ action: 'settings', durationSec: 120, rounds: 3, rest: 60 });
  const noWs = () => {
    window.WebSocket = class {
      constructor() {
        this.readyState = 0;
        setTimeout(() => {
          this.readyState = 3;
          this.onerror && this.onerror(new Event('error'));
          this.onclose && this.onclose(new CloseEvent('close', { code: 1006 }));
        }, 5);
      }
      send() { throw new Error('not open'); }
      close() {}
    };
  };
  // Every WebSocket the pages make fails at once, as behind a proxy that refuses upgrades.
  const opCtx = await browser.newContext(), dispCtx = await browser.newContext();
  await opCtx.addInitScript(noWs);
  await dispCtx.addInitScript(noWs);
  const problems = [];
  const op = await opCtx.newPage();
  const disp = await dispCtx.newPage();
  watch(op, problems);
  watch(disp, problems);
  await op.goto(`${svc.base}/`);
  await disp.goto(`${svc.base}/graphiste`);
  await op.waitForSelector('#conn.live', { timeout: DEADLINE });
  assert.equal(await op.locator('#conn').textContent(), 'En direct (flux)');
  await waitText(disp, '#digits', (t) => t === '02:00', 'the display over the event stream');

  // Control from the fall-back page goes through POST /api/control.
  await clickMain(op);
  await waitText(disp, '#digits', (t) => secondsOf(t) < 120, 'the display to run over the event stream');
  const a = secondsOf(await digits(disp, '#digits'));
  await waitText(disp, '#digits', (t) => secondsOf(t) < a, 'the display to keep counting');
  await control({ action: 'pause' });
  await waitClass(disp, 'ph-paused', 'the pause over the event stream');
  assert.equal(await hasClass(disp, 'stale'), false, 'the fall-back counts as live');
  assert.deepEqual(problems, []);
  await opCtx.close();
  await dispCtx.close();
});

test('a shortcut reassigned in the dialog is saved and drives the clock; the language preference applies', async () => {
  await control({ action: 'reset' });
  await control({ action: 'settings', durationSec: 180, rounds: 3, rest: 60 });
  const problems = [];
  const { ctx, page: op } = await operatorPage(problems);
  try {
    await op.click('button[data-tab="settings"]');
    await op.click('#editKeys');
    await op.click('button[data-capture="action"]');
    await op.keyboard.press('KeyP');
    await waitText(op, '#dlgAction', (t) => t === 'P', 'the new key in the dialog');
    const prefs = await (await fetch(`${svc.base}/api/prefs`)).json();
    assert.equal(prefs.shortcuts.action, 'KeyP');
    assert.equal(prefs.shortcuts.reset, 'KeyR');
    // The other action's key is refused for this one.
    await op.click('button[data-capture="action"]');
    await op.keyboard.press('KeyR');
    await waitText(op, '#keysMsg', (t) => t.length > 0, 'the refusal of a key already in use');
    assert.equal((await (await fetch(`${svc.base}/api/prefs`)).json()).shortcuts.action, 'KeyP');
    await op.click('#keysClose');
    assert.equal(await op.locator('#kbdAction').textContent(), 'P');

    // P now starts and pauses; Space no longer does.
    await op.locator('body').click({ position: { x: 5, y: 700 } });
    await op.keyboard.press('Space');
    await sleep(500);
    assert.equal(await hasClass(op, 'ph-ready'), true, 'Space is no longer the shortcut');
    await pressMain(op, 'KeyP');
    await waitClass(op, 'ph-running', 'P to start the round');
    await pressMain(op, 'KeyP');
    await waitClass(op, 'ph-paused', 'P to pause');
  } finally {
    await postJson(svc.base, '/api/prefs', { shortcuts: { action: 'Space', reset: 'KeyR' }, language: 'en' });
  }
  try {
    // A page opened while the preference says English speaks English. It is opened the way the
    // relay serves it, under /live/<room>/, and keeps that prefix on its requests.
    const en = await ctx.newPage();
    watch(en, problems);
    await en.goto(`${svc.base}/live/4242/`);
    await en.waitForSelector('#conn.live', { timeout: DEADLINE });
    await waitText(en, '#mainLbl', (t) => t === 'Resume', 'the English main button');
    assert.equal(await en.locator('#stopLbl').textContent(), 'Stop');
    assert.equal(await en.locator('#phaseLabel').textContent(), 'Paused');
    assert.equal(await en.locator('#kbdAction').textContent(), 'Space');
  } finally {
    await postJson(svc.base, '/api/prefs', { language: 'fr' });
  }
  assert.deepEqual(problems, []);
  await ctx.close();
});

test('a display that loses the service says so instead of showing a clock that looks live', async () => {
  const own = await startTavrin();
  const ctx = await browser.newContext({ viewport: { width: 960, height: 540 } });
  const disp = await ctx.newPage();
  try {
    // A first snapshot that comes late (a busy machine, a slow link): the page
    // shows up live, not with the word of a check made before it came.
    const late = await ctx.newPage();
    await late.routeWebSocket(/\/ws/, async (ws) => { await sleep(1200); ws.connectToServer(); });
    await late.goto(`${own.base}/graphiste`);
    await late.waitForFunction(() => !document.body.classList.contains('boot'), null, { timeout: DEADLINE });
    assert.equal(await hasClass(late, 'stale'), false, 'a late first snapshot shows as not live');
    await late.close();

    await disp.goto(`${own.base}/graphiste`);
    await disp.waitForFunction(() => !document.body.classList.contains('boot'), null, { timeout: DEADLINE });
    assert.equal(await hasClass(disp, 'stale'), false);
    assert.equal(await disp.locator('#badge').isVisible(), false, 'no badge while live');
    await own.stop();
    await waitClass(disp, 'stale', 'the display to mark its clock as not live');
    assert.equal(await disp.locator('#badge').isVisible(), true);
    assert.match(await disp.locator('#badge').textContent(), /Reconnexion|Hors ligne/);
    await disp.waitForFunction(() => +getComputedStyle(document.getElementById('digits')).opacity < 0.5, null, { timeout: DEADLINE });
  } finally {
    await own.stop();
    await ctx.close();
  }
});

test('pages opened from the network links carry the token on every request', async (t) => {
  const net = await (await fetch(`${svc.base}/api/network`)).json();
  const i = net.ips.findIndex((ip) => !ip.startsWith('127.'));
  if (i < 0) { t.skip('this machine has no network address besides loopback'); return; }
  // Through a non-loopback address every request needs the token.
  const port = new URL(svc.base).port;
  const lanBase = `http://${net.ips[i]}:${port}`;
  assert.equal((await fetch(`${lanBase}/api/network`)).status, 403, 'the address really is checked');
  const opUrl = net.urls_arbitre[i].replace(':8765/', `:${port}/`);
  const dispUrl = net.urls_graphiste[i].replace(':8765/', `:${port}/`);
  await control({ action: 'reset' });
  await control({ action: 'settings', durationSec: 90, rounds: 3, rest: 60 });
  const opCtx = await browser.newContext({ viewport: { width: 1280, height: 780 } });
  const dispCtx = await browser.newContext({ viewport: { width: 960, height: 540 } });
  const problems = [];
  const op = await opCtx.newPage(), disp = await dispCtx.newPage();
  watch(op, problems);
  watch(disp, problems);
  const refused = [];
  for (const p of [op, disp]) p.on('response', (r) => { if (r.status() === 403) refused.push(r.url()); });
  await op.goto(opUrl);
  await disp.goto(dispUrl);
  await op.waitForSelector('#conn.live', { timeout: DEADLINE });
  assert.equal(await op.locator('#conn').textContent(), 'En direct', 'live over the WebSocket, not the fall-back');
  await waitText(disp, '#digits', (t) => t === '01:30', 'the display opened from its link');
  await clickMain(op);
  await waitText(disp, '#digits', (t) => secondsOf(t) < 90, 'the display to run, started from the remote operator page');
  const snap = await control({ action: 'pause' });
  assert.equal(snap.connStatus.lan.connected, true, 'the pages registered as "lan"');
  // The tools behind the access check answer the page too: network links with their QR codes, downloads.
  await op.click('button[data-tab="network"]');
  await op.waitForFunction(() => [...document.querySelectorAll('#netLinks img')].some((im) => im.complete && im.naturalWidth > 0), null, { timeout: DEADLINE });
  const dl = await op.evaluate(async () => (await fetch(document.getElementById('dlCsv').href)).status);
  assert.equal(dl, 200);
  assert.deepEqual(refused, []);
  assert.deepEqual(problems, []);
  await opCtx.close();
  await dispCtx.close();
});

test('two operator pages scoring at the same moment lose no change', async () => {
  await control({ action: 'reset' });
  await control({ action: 'setCoins', coins: { A: { pts: 0, warn: 0, pen: 0 }, B: { pts: 0, warn: 0, pen: 0 } } });
  const problems = [];
  const { ctx: laptop, page: a } = await operatorPage(problems);
  const { ctx: tablet, page: b } = await operatorPage(problems, { width: 768, height: 1024 });
  const redPoint = a.locator('.corner').first().locator('button[data-f="pts"][data-d="1"]');
  const blueWarn = b.locator('.corner').nth(1).locator('button[data-f="warn"][data-d="1"]');
  // Ten taps on each device, side by side, as fast as the browser goes.
  await Promise.all([
    (async () => { for (let i = 0; i < 10; i++) await redPoint.click(); })(),
    (async () => { for (let i = 0; i < 10; i++) await blueWarn.click(); })(),
  ]);
  for (const [page, sel, what] of [[a, '.corner >> nth=0 >> .ctr.pts .val', 'red points'], [b, '.corner >> nth=1 >> .ctr.warn .val', 'blue warnings'],
    [b, '.corner >> nth=0 >> .ctr.pts .val', 'red points on the other device'], [a, '.corner >> nth=1 >> .ctr.warn .val', 'blue warnings on the other device']])
    await waitText(page, sel, (t) => t === '10', what);
  const snap = await control({ action: 'pause' });
  assert.deepEqual([snap.coins.A.pts, snap.coins.B.warn, snap.coins.A.warn, snap.coins.B.pts], [10, 10, 0, 0]);
  assert.deepEqual([Object.keys(snap).length, ...Object.keys(snap).slice(28)], [30, 'connStatus', 'bout'], 'the 29 members, then bout');
  assert.deepEqual(problems, []);
  await laptop.close();
  await tablet.close();
});

test('a double tap starts the round without pausing it; stop and presets ask first mid-bout', async () => {
  await control({ action: 'reset' });
  await control({ action: 'settings', durationSec: 180, rounds: 3, rest: 60 });
  const problems = [];
  const { ctx, page: op } = await operatorPage(problems);
  const phase = async () => (await control({ action: 'ping' })).phase;

  // Two taps and two Space presses: the second of each pair comes as soon as
  // the first one's effect shows (so a second action would be the opposite
  // one), inside the guard's 400 ms: one action each. Each pair is fired inside
  // the page: presses sent one by one from here can land more than 400 ms apart
  // on a loaded machine, and are then rightly two actions. The ring that shows
  // the taken press lasts only the guard's 400 ms, which a loaded machine can
  // spend between the tap and a later look: the page notes when it appears.
  const pressTwice = (how, cls) => op.evaluate(([how, cls]) => new Promise((resolve) => {
    const press = () => {
      if (how === 'tap') document.getElementById('mainBtn').click();
      else for (const type of ['keydown', 'keyup']) {
        document.body.dispatchEvent(new KeyboardEvent(type, { key: ' ', code: 'Space', bubbles: true }));
      }
    };
    const t0 = performance.now();
    const seen = new MutationObserver(() => {
      if (!document.body.classList.contains(cls)) return;
      seen.disconnect();
      press();
      resolve(performance.now() - t0);
    });
    seen.observe(document.body, { attributes: true, attributeFilter: ['class'] });
    press();
  }), [how, cls]);
  await op.locator('#mainBtn').evaluate((b) => {
    window.takenShown = false;
    new MutationObserver(() => {
      if (b.classList.contains('taken')) window.takenShown = true;
    }).observe(b, { attributes: true, attributeFilter: ['class'] });
  });
  const tapGap = await pressTwice('tap', 'ph-running');
  assert.ok(tapGap < 400, `the second tap came ${tapGap} ms after the first, past the guard`);
  assert.equal(await op.evaluate(() => window.takenShown), true, 'the taken press is shown');
  await guardOver(op);
  assert.equal(await phase(), 'running', 'the second tap did not pause');
  await op.locator('body').click({ position: { x: 5, y: 700 } });
  const keyGap = await pressTwice('key', 'ph-paused');
  assert.ok(keyGap < 400, `the second Space came ${keyGap} ms after the first, past the guard`);
  await guardOver(op);
  assert.equal(await phase(), 'paused', 'the second Space did not resume');

  // A preset mid-bout asks; cancelling keeps the match as it is, confirming changes it.
  await op.click('button[data-tab="settings"]');
  const pro = op.locator('#presets button[data-id="pPro"]');
  await pro.click();
  await op.waitForSelector('#askDlg[open]', { timeout: DEADLINE });
  assert.match(await op.locator('#askText').textContent(), /12 × 3:00/);
  await op.click('#askNo');
  await sleep(300);
  assert.equal((await control({ action: 'ping' })).totalRounds, 3, 'a cancelled preset changes nothing');
  await pro.click();
  await op.click('#askYes');
  await waitText(op, '#subFormat', (t) => t.startsWith('12 ×'), 'the confirmed preset');

  // Stop says what it does, and stops only when confirmed.
  await op.click('#stopBtn');
  await op.waitForSelector('#askDlg[open]', { timeout: DEADLINE });
  assert.equal(await op.locator('#askTitle').textContent(), 'Terminer le round ? Le temps restant est perdu');
  await op.click('#askNo');
  await sleep(300);
  assert.equal(await phase(), 'paused', 'a cancelled stop stops nothing');
  await op.click('#stopBtn');
  await op.click('#askYes');
  await waitClass(op, 'ph-ready', 'the confirmed stop');
  assert.deepEqual(problems, []);
  await ctx.close();
});

test('the portrait display keeps names readable and follows a language switch within a second', async () => {
  await control({ action: 'reset' });
  await control({ action: 'setCoins', coins: { A: { name: 'Marguerite' }, B: { name: 'Bartholomé' } } });
  const dispCtx = await browser.newContext({ viewport: { width: 1080, height: 1920 } });
  const problems = [];
  const disp = await dispCtx.newPage();
  watch(disp, problems);
  const { ctx: opCtx, page: op } = await operatorPage(problems);
  try {
    await disp.goto(`${svc.base}/graphiste?layout=full`);
    // layout=full is the venue scoreboard (the broadcast graphics' module).
    await waitText(disp, '.sb-corner.a .sb-name', (t) => t === 'Marguerite', 'the red name on the display');
    await waitText(disp, '.sb-phase', (t) => t === 'Prêt', 'the French phase label');
    for (const id of ['a', 'b']) {
      const box = await disp.locator(`.sb-corner.${id} .sb-name`).evaluate((e) => ({ w: e.clientWidth, sw: e.scrollWidth, em: parseFloat(getComputedStyle(e).fontSize) }));
      assert.ok(box.sw <= box.w, `${id}: a ten-letter name is not cut (${box.sw} > ${box.w})`);
      assert.ok(box.w > 5 * box.em, `${id}: the name's box is wider than a few letters (${box.w} px at ${box.em} px)`);
    }
    // The band text reads against its band: at least 4.5:1 for white on the default corner colours.
    const ratios = await disp.evaluate(() => ['a', 'b'].map((id) => {
      const [r, g, b] = getComputedStyle(document.querySelector(`.sb-corner.${id}`)).backgroundColor.match(/\d+/g).map(Number);
      const f = (c) => { c /= 255; return c <= 0.03928 ? c / 12.92 : Math.pow((c + 0.055) / 1.055, 2.4); };
      return 1.05 / (0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b) + 0.05);
    }));
    for (const r of ratios) assert.ok(r >= 4.5, `band contrast ${r.toFixed(2)}:1`);

    await op.click('#langSeg button[data-lang="en"]');
    const switched = Date.now();
    await disp.waitForFunction(() => document.querySelector('.sb-phase').textContent === 'Ready', null, { timeout: 1000 })
      .catch(() => { throw new Error(`the display still speaks French ${Date.now() - switched} ms after the switch`); });
  } finally {
    await postJson(svc.base, '/api/prefs', { language: 'fr' });
  }
  assert.deepEqual(problems, []);
  await dispCtx.close();
  await opCtx.close();
});

// The bout at the ring: a round with a side timer, a result at stoppage that the
// display shows with the winner's name and colour, then undo from the operator page.
test('a side timer, a result at stoppage on the display, then undo', async () => {
  const state = () => control({});
  const until = (page, fn, arg) => page.waitForFunction(fn, arg, { timeout: DEADLINE });
  await control({ action: 'reset' });
  await control({ action: 'settings', durationSec: 300, rounds: 3, rest: 60 });
  await control({ action: 'setCoins', coins: { A: { name: 'Coin Rouge', color: '#E24B4A' }, B: { name: 'Coin Bleu', color: '#64b5f6' } } });
  const problems = [];
  const opCtx = await browser.newContext({ viewport: { width: 1280, height: 780 } });
  const dispCtx = await browser.newContext({ viewport: { width: 1920, height: 1080 } });
  const op = await opCtx.newPage(), disp = await dispCtx.newPage();
  watch(op, problems);
  watch(disp, problems);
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
    fought: document.querySelector('#result .rt').textContent,
    bg: getComputedStyle(document.querySelector('#result .rcard')).backgroundColor,
    digits: document.getElementById('digits').textContent,
    over: [...document.querySelectorAll('#digits, #phase, .tchip')].filter((e) => e.checkVisibility()).map((e) => e.id || e.className),
  }));
  assert.equal(shown.name, 'Coin Rouge');
  assert.equal(shown.how, 'KO');
  assert.match(shown.fought, /^R1 · \d+:\d\d temps de combat$/);
  assert.deepEqual(shown.over, [], 'no clock, no phase word and no stopped side timer beside the result');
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

  // Stopping begins a new bout: the record of this one tells the round as it went
  // (rewritten since the result, which wrote it first).
  const number = (await state()).bout.number;
  await control({ action: 'stop' });
  const rec = await waitFor('the record of the stopped bout', async () => {
    const name = (await state()).bout.records.filter((n) => n.endsWith('.json')).pop();
    const r = name && await (await fetch(`${svc.base}/api/bout/${name}`)).json();
    return r && r.number === number && r.periods.length && r.periods[0].end === 'stop' ? r : null;
  }, DEADLINE);
  assert.deepEqual(rec.periods.map((p) => [p.type, p.round, p.end]), [['combat', 1, 'stop']]);
  assert.equal(rec.result, 'none', 'the undone result is not in it');
  assert.deepEqual(problems, []);
  await opCtx.close();
  await dispCtx.close();
});

test('the about box names the version of the build, from the name in the top bar', async () => {
  const version = /^project\(tavrin VERSION (\S+?)[ )]/m.exec(fs.readFileSync(path.join(HERE, '../../CMakeLists.txt'), 'utf8'))[1];
  const problems = [];
  const { ctx, page } = await operatorPage(problems);
  try {
    await page.click('#aboutBtn');
    await waitText(page, '#aboutVer', (t) => t === version, `the version ${version} in the about box`);
    assert.equal(await page.locator('#aboutDlg').evaluate((d) => d.open), true);
    await page.click('#aboutClose');
    assert.equal(await page.locator('#aboutDlg').evaluate((d) => d.open), false);
    // From the keyboard as well.
    await page.focus('#aboutBtn');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.getElementById('aboutDlg').open, null, { timeout: DEADLINE });
  } finally {
    await ctx.close();
  }
  assert.deepEqual(problems, []);
});

// The first press on a top-bar button, held as long as a person holds it, opens
// its panel: the sound button goes at that press (it unlocks the sound), and the
// buttons right of it must not move under the pointer meanwhile. At the window's
// smallest, usual and a wide size, the bar fits the window.
test('the top bar fits the window and the first press on its buttons opens their panels', async () => {
  const sizes = [{ width: 900, height: 600 }, { width: 1280, height: 780 }, { width: 1440, height: 900 }];
  const buttons = [['#showPanelBtn', '#showPanel'], ['#controlPanelBtn', '#controlPanel']];
  for (const viewport of sizes) {
    for (const [button, panel] of buttons) {
      const what = `${button} at ${viewport.width}x${viewport.height}`;
      const problems = [];
      const { ctx, page } = await operatorPage(problems, viewport);
      try {
        assert.equal(await page.evaluate(() => document.documentElement.scrollWidth), viewport.width, `${what}: the page is wider than the window`);
        assert.equal(await page.isVisible('#soundUnlock'), true, `${what}: the sound is locked until the first press`);
        const box = await page.locator(button).boundingBox();
        await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
        await page.mouse.down();
        await sleep(120);
        await page.mouse.up();
        await page.waitForSelector(`${panel}[open]`, { timeout: DEADLINE }).catch(() => { throw new Error(`${what}: the first press opened no panel`); });
        assert.equal(await page.isVisible('#soundUnlock'), false, `${what}: the press unlocked the sound`);
      } finally {
        await ctx.close();
      }
      assert.deepEqual(problems, [], what);
    }
  }
});
