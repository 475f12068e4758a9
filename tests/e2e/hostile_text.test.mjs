// A corner name with a right-to-left override and a colour that names an
// image, in a real browser: the display shows the name
// isolated (nothing around it turns) and never fetches the image; the
// operator page's card line shows the name isolated too.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { SLOW_STEP_MS, startTavrin, postJson } from './lib/tavrin.mjs';

const CHROMIUM = process.env.TAVRIN_CHROMIUM || '/usr/bin/chromium';
const RLO = '\u202E', FSI = '\u2068', PDI = '\u2069';

let dataDir, svc, browser;
before(async () => {
  dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'tavrin-hostile-'));
  svc = await startTavrin({ dataDir });
  browser = await chromium.launch({ executablePath: CHROMIUM });
});
after(async () => {
  await browser?.close();
  await svc?.stop();
  fs.rmSync(dataDir, { recursive: true, force: true });
});

test('an overriding name is shown isolated and an image colour is never fetched', async () => {
  const ctx = await browser.newContext({ viewport: { width: 1280, height: 720 } });
  const page = await ctx.newPage();
  const fetched = [];
  page.on('request', (r) => { if (/x\.png/.test(r.url())) fetched.push(r.url()); });
  await page.goto(`${svc.base}/graphiste?layout=full`);
  const name = `Round ${RLO}1`;
  await postJson(svc.base, '/api/control', { action: 'setCoins', advMode: true,
    coins: { A: { name, color: 'url(//127.0.0.1:9/x.png)' }, B: { name: 'Bo', color: '#64b5f6' } } });
  await postJson(svc.base, '/api/control', { action: 'style', bgColor: 'url(//127.0.0.1:9/x.png)' });
  const shown = page.locator('#cornerL .nm');
  await page.waitForFunction((n) => document.querySelector('#cornerL .nm')?.textContent.includes(n), name, { timeout: SLOW_STEP_MS });
  assert.equal(await shown.textContent(), FSI + name + PDI);
  const state = await postJson(svc.base, '/api/control', {});
  assert.equal(state.coins.A.name, name, 'the text is stored as sent');
  assert.equal(state.coins.A.color, '#E24B4A', 'a colour that is no CSS colour is not taken');
  assert.equal(state.bgColor, '#000000');

  const op = await ctx.newPage();
  await op.goto(`${svc.base}/`);
  await op.waitForSelector('#conn.live', { timeout: SLOW_STEP_MS });
  await op.click('button[data-tab="card"]');
  await op.waitForFunction((n) => document.querySelector('#boutNo')?.textContent.includes(n), name, { timeout: SLOW_STEP_MS });
  assert.ok((await op.locator('#boutNo').textContent()).includes(FSI + name + PDI));
  assert.deepEqual(fetched, []);
  await ctx.close();
});
