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

  // A file that reads neither as UTF-8 nor as Windows-1252 (0x81 is no character of it) is
  // refused, with its row; the good one fills the queue.
  await op.page.setInputFiles('#csvFile', { name: 'bad.csv', mimeType: 'text/csv',
    buffer: Buffer.concat([Buffer.from('nameA,nameB,rounds,roundSeconds,restSeconds\nA,B,3,180,60\n'), Buffer.from([0x4a, 0x81, 0x2c, 0x42, 0x2c, 0x33, 0x0a])]) });
  await op.page.waitForSelector('#impTable:not([hidden]) td', { timeout: SLOW_STEP_MS });
  assert.equal(await op.page.locator('#impTable tbody td').first().textContent(), '3');
  await op.page.setInputFiles('#csvFile', { name: 'card.csv', mimeType: 'text/csv', buffer: Buffer.from(CSV) });
  await op.page.waitForSelector('#queueList li:nth-child(2) .qb', { timeout: SLOW_STEP_MS });
  await op.page.waitForFunction(() => document.getElementById('impTable').hidden, null, { timeout: SLOW_STEP_MS });
  assert.equal(await op.page.locator('#impMsg').textContent(), '2 combats importés.', 'no refusal left over from the file before');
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

// ---- the card in use: the flow from one bout to the next, in both languages ----

// Every text a person can see on the page (and its title, tooltips, placeholders and labels
// read aloud), then the words of the other language's table that this language's never uses.
// `names` (the fighters') belong to no language.
async function foreignWords(page, lang, names = []) {
  return page.evaluate(([lang, names]) => {
    const other = lang === 'fr' ? 'en' : 'fr';
    const words = (t) => (String(t).toLowerCase().match(/[\p{L}’']{4,}/gu) || []).map((w) => w.replace(/^[’']+|[’']+$/g, ''));
    const mine = new Set(Object.values(TAVRIN_TEXTS[lang]).flatMap(words));
    const theirs = new Set(Object.values(TAVRIN_TEXTS[other]).flatMap(words).filter((w) => !mine.has(w)));
    const seen = [document.title];
    const walk = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let n; (n = walk.nextNode());) {
      const e = n.parentElement;
      // .mono and .fname hold machine text (paths, addresses, file names, keys), the same in every language;
      // a language's own name is written in that language (lang="...")
      if (e && !e.closest('script, style, svg, .mono, .fname, [lang]:not(html)') && n.textContent.trim() && e.checkVisibility()) seen.push(n.textContent.trim());
    }
    for (const e of document.querySelectorAll('input[type="text"]')) if (e.checkVisibility() && e.value) seen.push(e.value);
    for (const e of document.querySelectorAll('[title], [placeholder], [aria-label]')) {
      if (!e.checkVisibility() || e.closest('[lang]:not(html)')) continue;
      for (const a of ['title', 'placeholder', 'aria-label']) if (e.getAttribute(a)) seen.push(e.getAttribute(a));
    }
    const found = new Set();
    for (let t of seen) {
      for (const n of names) t = t.split(n).join(' ');
      for (const w of words(t)) if (theirs.has(w)) found.add(`${w} (in "${t}")`);
      // French letters in English text (the test's names have none)
      if (lang === 'en' && /[éèêàâçôûùîïœ«»]/i.test(t)) found.add(`accent (in "${t}")`);
      // and the other language's decimal sign
      const plain = t.replace(/\b\d{1,3}(\.\d{1,3}){3}\b/g, '');    // an IPv4 address is no number
      if (lang === 'en' ? /\d,\d/.test(plain) : /\d\.\d/.test(plain)) found.add(`number (in "${t}")`);
    }
    return [...found];
  }, [lang, names]);
}

// The operator page shown whole in one language: each panel, each dialog; what is not in it.
async function walkOperator(page, lang, names) {
  const found = [];
  const look = async (where) => { for (const w of await foreignWords(page, lang, names)) found.push(`${where}: ${w}`); };
  await page.click(`.top .langseg button[data-lang="${lang}"]`);
  await page.waitForFunction((l) => document.documentElement.lang === l, lang);
  await page.click('button[data-tab="settings"]');
  for (const [open, dlg] of [['#resultBtn', '#resultDlg'], ['#timerCfgBtn', '#timerDlg'], ['#helpBtn', '#helpDlg'], ['#editKeys', '#keysDlg'], ['#mainBtn', '#askDlg']]) {
    await page.evaluate(() => window.scrollTo(0, 0));
    await page.click(open);
    await page.waitForSelector(`${dlg}[open]`);
    await look(dlg);
    await page.keyboard.press('Escape');
    await page.waitForSelector(`${dlg}:not([open])`, { state: 'attached' });
  }
  for (const tab of ['settings', 'style', 'export', 'network', 'relay', 'history', 'card']) {
    await page.click(`button[data-tab="${tab}"]`);
    await look(tab);
  }
  return found;
}

test('the card at the ring: a result, the main button to "Bout suivant", the result card, bout 2 clean; both languages', async () => {
  const problems = [];
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tavrin-flow-'));
  const own = await startTavrin({ dataDir: dir });
  const st = async () => (await fetchWithin(`${own.base}/api/control`, { method: 'POST', body: '{}' })).json();
  try {
    const op = await openPage(`${own.base}/`, { width: 1280, height: 780 }, problems);
    const disp = await openPage(`${own.base}/graphiste?layout=full`, { width: 1920, height: 1080 }, problems);
    await op.page.waitForSelector('#conn.live', { timeout: SLOW_STEP_MS });
    await disp.page.waitForFunction(() => !document.body.classList.contains('boot'), null, { timeout: SLOW_STEP_MS });

    // French Excel's "CSV (séparateur: point-virgule)": Windows-1252, read and said so.
    await op.page.click('button[data-tab="card"]');
    const cp1252 = Buffer.from('nameA;nameB;rounds;roundSeconds;restSeconds\r\nLéa Roy;Eva Lind;2;60;30\r\nAna Silva;Mia Chen;2;60;30\r\n', 'latin1');
    await op.page.setInputFiles('#csvFile', { name: 'card.csv', mimeType: 'text/csv', buffer: cp1252 });
    await op.page.waitForSelector('#queueList li:nth-child(2) .qb', { timeout: SLOW_STEP_MS });
    assert.match(await op.page.locator('#queueList').textContent(), /Léa Roy — Eva Lind/);
    assert.match(await op.page.locator('#impMsg').textContent(), /^2 combats importés\. Fichier converti depuis Windows-1252\.$/);

    // Bout 1 from the queue, started, then stopped by a KO recorded in the dialog.
    await op.page.click('#nextBout');
    await waitFor('bout 1 loaded', async () => (await st()).coins.A.name === 'Léa Roy', SLOW_STEP_MS);
    // Tabbing into a name and typing a space adds to the name instead of replacing it.
    await op.page.waitForFunction(() => document.querySelector('.corner input[type="text"]').value === 'Léa Roy', null, { timeout: SLOW_STEP_MS });
    await op.page.focus('#advToggle');
    await op.page.keyboard.press('Tab');
    await op.page.keyboard.press('Space');
    const nameField = op.page.locator('.corner input[type="text"]').first();
    assert.equal(await nameField.inputValue(), 'Léa Roy ');
    await nameField.blur();
    await op.page.evaluate(() => window.scrollTo(0, 0));
    await op.page.click('#mainBtn');
    await waitFor('bout 1 running', async () => (await st()).phase === 'running', SLOW_STEP_MS);
    await op.page.click('#resultBtn');
    await op.page.click('#winnerSeg [data-w="A"]');
    await op.page.click('#methodSeg [data-m="ko"]');
    await op.page.click('#resultYes');
    await waitFor('the result', async () => (await st()).bout.result?.winner === 'A', SLOW_STEP_MS);
    // Its undo is offered on this page, over none of the ring's buttons.
    await op.page.waitForSelector('#undoBar:not([hidden])', { timeout: SLOW_STEP_MS });
    const covered = await op.page.evaluate(() => {
      const u = document.getElementById('undoBar').getBoundingClientRect();
      return [...document.querySelectorAll('.main button')].filter((b) => {
        const r = b.getBoundingClientRect();
        return r.width > 0 && r.left < u.right && r.right > u.left && r.top < u.bottom && r.bottom > u.top;
      }).map((b) => b.getAttribute('aria-label') || b.id || b.textContent);
    });
    assert.deepEqual(covered, [], 'the undo bar leaves every button of the ring free');
    // A judge's phone is offered nothing of it. The operator's point, then the judge's on the
    // same counter: the operator's offer says another device changed it since; the judge's is the judge's.
    const judge = await openPage(`${own.base}/`, { width: 390, height: 844 }, problems);
    await judge.page.waitForSelector('#conn.live', { timeout: SLOW_STEP_MS });
    assert.equal(await judge.page.locator('#undoBar').isVisible(), false);
    const plusA = 'button[data-k="A"][data-f="pts"][data-d="1"]';
    await op.page.click(plusA);
    await op.page.waitForFunction(() => document.getElementById('undoWhat').textContent === 'Score modifié', null, { timeout: SLOW_STEP_MS });
    await judge.page.click(plusA);
    await op.page.waitForFunction(() => document.getElementById('undoWhat').textContent === 'Modifié depuis sur un autre appareil' && document.getElementById('undoBtn').hidden, null, { timeout: SLOW_STEP_MS });
    await op.page.screenshot({ path: path.join(ARTIFACTS, 'flow-undo-blocked-1280x780.png') });
    await judge.page.waitForSelector('#undoBar:not([hidden]) #undoBtn:not([hidden])', { timeout: SLOW_STEP_MS });
    await judge.ctx.close();
    assert.equal((await st()).coins.A.pts, 2);

    // The display (layout=full: the venue scoreboard): the result card in the winner's colour,
    // the time fought labelled; no clock.
    await disp.page.waitForSelector('.sb-result:not([hidden])', { timeout: SLOW_STEP_MS });
    const card = await disp.page.evaluate(() => ({
      label: document.querySelector('.sb-result .sb-rl').textContent, name: document.querySelector('.sb-result .sb-rn').textContent,
      how: document.querySelector('.sb-result .sb-rm').textContent, fought: document.querySelector('.sb-result .sb-rt').textContent,
      bg: getComputedStyle(document.querySelector('.sb-result')).backgroundColor,
      clock: document.querySelector('.sb-clock').checkVisibility() || document.querySelector('.sb-phase').checkVisibility(),
    }));
    assert.deepEqual([card.label, card.name, card.how, card.clock], ['Vainqueur', 'Léa Roy', 'KO', false]);
    assert.match(card.fought, /^R1 · 0:\d\d temps de combat$/);
    const [r, g, b] = card.bg.match(/\d+/g).map(Number);
    assert.ok(r > g * 2 && r > b * 2, `the red corner's colour: ${card.bg}`);
    await disp.page.screenshot({ path: path.join(ARTIFACTS, 'flow-result-1920x1080.png') });
    await disp.page.setViewportSize({ width: 1080, height: 1920 });
    await disp.page.screenshot({ path: path.join(ARTIFACTS, 'flow-result-1080x1920.png') });

    // The main button leads to the next bout; Space asks first, and a second reflex Space
    // only closes the note: the result stands.
    await op.page.waitForFunction(() => document.getElementById('mainLbl').textContent === 'Bout suivant', null, { timeout: SLOW_STEP_MS });
    await op.page.screenshot({ path: path.join(ARTIFACTS, 'flow-operator-result-1280x780.png') });
    await op.page.keyboard.press('Space');
    await op.page.waitForSelector('#askDlg[open]');
    assert.equal(await op.page.locator('#askTitle').textContent(), 'Bout suivant');
    const note = await op.page.locator('#askText').textContent();
    assert.match(note, /^La fiche du combat n° 1 est écrite d’abord, avec son résultat\. Ensuite au ring : Ana Silva — Mia Chen, round 1\.$/);
    await op.page.screenshot({ path: path.join(ARTIFACTS, 'flow-next-note-1280x780.png') });
    await op.page.keyboard.press('Space');     // a reflex press: it lands on the note's "Annuler"
    await op.page.waitForSelector('#askDlg:not([open])', { state: 'attached' });
    assert.equal((await st()).bout.result?.winner, 'A', 'a reflex press keeps the result');

    // Both languages with a result standing: nothing of the other one on either page.
    const names = ['Léa Roy', 'Eva Lind'];
    const unmatched = await op.page.evaluate(() => {
      const [fr, en] = [TAVRIN_TEXTS.fr, TAVRIN_TEXTS.en];
      return [...Object.keys(fr).filter((k) => !(k in en)), ...Object.keys(en).filter((k) => !(k in fr))];
    });
    assert.deepEqual(unmatched, [], 'every text in both languages');
    assert.deepEqual(await walkOperator(op.page, 'en', names), []);
    await disp.page.waitForFunction(() => document.documentElement.lang === 'en', null, { timeout: SLOW_STEP_MS });
    assert.deepEqual(await foreignWords(disp.page, 'en', names), []);
    assert.match(await disp.page.locator('.sb-result .sb-rt').textContent(), /^R1 · 0:\d\d time fought$/);
    await disp.page.screenshot({ path: path.join(ARTIFACTS, 'flow-result-en-1080x1920.png') });
    await op.page.click('#mainBtn');
    await op.page.waitForSelector('#askDlg[open]');
    await op.page.screenshot({ path: path.join(ARTIFACTS, 'flow-next-note-en-1280x780.png') });
    await op.page.keyboard.press('Escape');
    assert.deepEqual(await walkOperator(op.page, 'fr', names), []);
    await disp.page.waitForFunction(() => document.documentElement.lang === 'fr', null, { timeout: SLOW_STEP_MS });
    assert.deepEqual(await foreignWords(disp.page, 'fr', names), []);

    // Confirmed: bout 1's record first, then bout 2 clean at round 1, and it starts.
    await op.page.evaluate(() => window.scrollTo(0, 0));
    await op.page.click('#mainBtn');
    await op.page.click('#askYes');
    await waitFor('bout 2 at the ring', async () => (await st()).coins.A.name === 'Ana Silva', SLOW_STEP_MS);
    const s2 = await st();
    assert.deepEqual([s2.bout.number, s2.bout.result, s2.bout.log.length, s2.history.length, s2.phase, s2.currentRound],
      [2, null, 0, 0, 'ready', 1]);
    assert.ok(s2.bout.timers.every((t) => t.state === 'idle'), 'the side timers start over');
    await disp.page.waitForSelector('.sb-result[hidden]', { state: 'attached', timeout: SLOW_STEP_MS });
    await op.page.waitForFunction(() => document.getElementById('mainLbl').textContent === 'Démarrer' && document.getElementById('resultCard').hidden, null, { timeout: SLOW_STEP_MS });
    await op.page.waitForFunction(() => !document.getElementById('mainBtn').classList.contains('taken'), null, { timeout: SLOW_STEP_MS });
    await op.page.keyboard.press('Space');
    await waitFor('bout 2 running', async () => (await st()).phase === 'running', SLOW_STEP_MS);
    await disp.page.waitForFunction(() => document.querySelector('.sb').classList.contains('ph-running') && document.querySelector('.sb-clock').checkVisibility(), null, { timeout: SLOW_STEP_MS });
    assert.deepEqual(problems, []);
    await Promise.all([op.ctx.close(), disp.ctx.close()]);
  } finally {
    await own.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('a restart: the phone\'s page says "Pas connecté" and takes no tap, then comes back by itself; the display says a bout waits to resume', async () => {
  const problems = [];
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tavrin-restart-'));
  let own = await startTavrin({ dataDir: dir });
  const port = own.port;
  const st = async () => (await fetchWithin(`${own.base}/api/control`, { method: 'POST', body: '{}' })).json();
  try {
    // The phone opens its link from the network panel: through the machine's own address where it
    // has one, where every request needs the device's key.
    const net = await (await fetchWithin(`${own.base}/api/network`)).json();
    const i = net.ips.findIndex((ip) => !ip.startsWith('127.'));
    const phoneUrl = i >= 0 ? net.urls_arbitre[i].replace(/:\d+\//, `:${port}/`) : `${own.base}/`;
    const phone = await openPage(phoneUrl, { width: 390, height: 844 }, problems);
    const disp = await openPage(`${own.base}/graphiste`, { width: 1920, height: 1080 }, problems);
    await phone.page.waitForSelector('#conn.live', { timeout: SLOW_STEP_MS });
    await postJson(own.base, '/api/control', { action: 'setCoins', coins: { A: { name: 'Ana Silva', color: '#E24B4A' }, B: { name: 'Mia Chen', color: '#64b5f6' } } });
    await postJson(own.base, '/api/control', { action: 'start' });
    await postJson(own.base, '/api/control', { action: 'score', corner: 'B', field: 'pts', delta: 3 });
    const recoveryFile = path.join(dir, 'tavrin_recovery.json');
    await waitFor('the recovery file to hold the bout under way', () => {
      try { const f = JSON.parse(fs.readFileSync(recoveryFile, 'utf8')); return f.state.phase === 'running' && f.state.coins.B.pts === 3; } catch { return false; }
    }, SLOW_STEP_MS);
    own.child.kill('SIGKILL');
    await waitFor('the program gone', () => own.child.exitCode !== null || own.child.signalCode !== null, SLOW_STEP_MS);

    // Said loudly over the controls; a tap is not counted on the page.
    await phone.page.waitForSelector('#offLock:not([hidden])', { timeout: SLOW_STEP_MS });
    assert.match(await phone.page.locator('#offLock').textContent(), /^Pas connecté/);
    await phone.page.screenshot({ path: path.join(ARTIFACTS, 'restart-phone-offline-390x844.png') });
    const ptsA = () => phone.page.locator('.corner').first().locator('.ctr.pts .val').textContent();
    const before = await ptsA();
    await phone.page.locator('.corner button[data-k="A"][data-f="pts"][data-d="1"]').dispatchEvent('click');
    assert.equal(await ptsA(), before, 'no tap counted while the service is gone');

    // The program again, on the same port: the page is back by itself, and its taps count.
    own = await startTavrin({ dataDir: dir, port });
    await phone.page.waitForSelector('#offLock[hidden]', { state: 'attached', timeout: SLOW_STEP_MS });
    await phone.page.waitForSelector('#conn.live', { timeout: SLOW_STEP_MS });
    await phone.page.locator('.corner button[data-k="A"][data-f="pts"][data-d="1"]').dispatchEvent('click');
    await waitFor('the phone\'s tap at the service', async () => (await st()).coins.A.pts === 1, SLOW_STEP_MS);

    // While the offer to resume waits, the display says so instead of a fresh clock.
    await disp.page.waitForSelector('#wait:not([hidden])', { timeout: SLOW_STEP_MS });
    assert.match(await disp.page.locator('#wait').textContent(), /^Combat interrompuAna Silva — Mia ChenR1 \/ 3 · \d\d:\d\d restantEn attente de reprise à la table$/);
    assert.equal(await disp.page.locator('#digits').isVisible(), false);
    await disp.page.screenshot({ path: path.join(ARTIFACTS, 'restart-display-waiting-1920x1080.png') });
    await disp.page.setViewportSize({ width: 1080, height: 1920 });
    await disp.page.screenshot({ path: path.join(ARTIFACTS, 'restart-display-waiting-1080x1920.png') });

    // The offer on the operator page, in each language with nothing of the other.
    const op = await openPage(`${own.base}/`, { width: 1280, height: 780 }, problems);
    await op.page.waitForSelector('#recoverBox:not([hidden])', { timeout: SLOW_STEP_MS });
    for (const lang of ['en', 'fr']) {
      await op.page.click(`.top .langseg button[data-lang="${lang}"]`);
      await disp.page.waitForFunction((l) => document.documentElement.lang === l, lang, { timeout: SLOW_STEP_MS });
      assert.deepEqual(await foreignWords(op.page, lang), [], `operator page, ${lang}`);
      assert.deepEqual(await foreignWords(disp.page, lang), [], `display page, ${lang}`);
      if (lang === 'en') await op.page.screenshot({ path: path.join(ARTIFACTS, 'restart-recovery-en-1280x780.png') });
    }
    await op.page.click('#recoverYes');
    await disp.page.waitForSelector('#wait[hidden]', { state: 'attached', timeout: SLOW_STEP_MS });
    assert.equal((await st()).coins.B.pts, 3);

    // "Nouveaux liens" on the console: the phone's key is refused from then on, and its page says so.
    if (i >= 0) {
      await op.page.click('button[data-tab="network"]');
      await op.page.click('#renewLinks');
      await op.page.click('#askYes');
      await op.page.waitForFunction(() => document.getElementById('renewMsg').classList.contains('ok'), null, { timeout: SLOW_STEP_MS });
      await phone.page.waitForFunction(() => !document.getElementById('offLock').hidden && /^Accès refusé/.test(document.getElementById('offHint').textContent), null, { timeout: SLOW_STEP_MS });
      await phone.page.screenshot({ path: path.join(ARTIFACTS, 'restart-phone-refused-390x844.png') });
    }
    assert.deepEqual(problems, []);
    await Promise.all([op.ctx.close(), phone.ctx.close(), disp.ctx.close()]);
  } finally {
    await own.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
