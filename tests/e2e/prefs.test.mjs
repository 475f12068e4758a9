// Preferences that cannot be written: the operator page applies the change
// for this session and says, in the operator's language, that it was not
// saved, with the system's reason. The preferences file's name is taken by a
// folder, so every save fails while the program runs normally.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { startTavrin, tavrinBin } from './lib/tavrin.mjs';

const CHROMIUM = process.env.TAVRIN_CHROMIUM || '/usr/bin/chromium';
const DEADLINE = 20000;
const skip = !fs.existsSync(tavrinBin()) ? 'the program is not built' : !fs.existsSync(CHROMIUM) && 'needs chromium';

test('a change that cannot be saved is applied and shown as not saved', { skip }, async () => {
  const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'tavrin-e2e-prefs-'));
  fs.mkdirSync(path.join(dataDir, 'tavrin_config.json'));
  const svc = await startTavrin({ dataDir });
  const browser = await chromium.launch({ executablePath: CHROMIUM });
  try {
    const page = await browser.newPage({ viewport: { width: 1280, height: 780 } });
    const problems = [];
    page.on('pageerror', (e) => problems.push(e.message));
    await page.goto(`${svc.base}/`);
    await page.waitForSelector('#conn.live', { timeout: DEADLINE });

    // A shortcut: applied, and the dialog says it was not kept.
    await page.click('button[data-tab="settings"]');
    await page.click('#editKeys');
    await page.click('button[data-capture="action"]');
    await page.keyboard.press('KeyP');
    await page.waitForFunction(() => document.getElementById('keysMsg').textContent.includes('non enregistré'), null,
      { timeout: DEADLINE });
    assert.match(await page.locator('#keysMsg').textContent(), /^Appliqué pour cette session seulement, non enregistré : Is a directory$/);
    assert.equal(await page.locator('#keysMsg').getAttribute('class'), 'msg err');
    assert.equal(await page.locator('#dlgAction').textContent(), 'P');
    const prefs = await (await fetch(`${svc.base}/api/prefs`)).json();
    assert.equal(prefs.shortcuts.action, 'KeyP', 'the change holds for this run');
    await page.click('#keysClose');

    // An export folder: set, and not remembered.
    const folder = path.join(dataDir, 'clips');
    await page.click('button[data-tab="export"]');
    await page.fill('#inDir', folder);
    await page.click('#setDir');
    await page.waitForFunction(() => document.getElementById('dirMsg').textContent.includes('non enregistré'), null,
      { timeout: DEADLINE });
    assert.equal(await page.locator('#dirMsg').textContent(),
      `Dossier défini : ${folder} — Appliqué pour cette session seulement, non enregistré : Is a directory`);
    assert.ok(fs.statSync(folder).isDirectory());

    // The language: switched, with a notice in the new language.
    await page.click('button[data-lang="en"]');
    await page.waitForFunction(() => document.getElementById('toast').textContent.includes('not saved'), null,
      { timeout: DEADLINE });
    assert.equal(await page.locator('#toast').textContent(), 'Applied for this session only, not saved: Is a directory');
    assert.deepEqual(problems, []);
  } finally {
    await browser.close();
    await svc.stop();
    fs.rmSync(dataDir, { recursive: true, force: true });
  }
});
