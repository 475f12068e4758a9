// The operator page's control surfaces panel in a real browser (Debian's
// chromium): a control key made there works on the keyed API and stops
// working once revoked there; the OSC settings saved there take effect.
import assert from 'node:assert/strict';
import dgram from 'node:dgram';
import { after, before, test } from 'node:test';
import { chromium } from 'playwright-core';

import { fetchWithin, startTavrin, waitFor } from './lib/tavrin.mjs';

const CHROMIUM = process.env.TAVRIN_CHROMIUM || '/usr/bin/chromium';
let tavrin, browser;

before(async () => {
  tavrin = await startTavrin();
  browser = await chromium.launch({ executablePath: CHROMIUM });
});

after(async () => {
  if (browser) await browser.close();
  if (tavrin) await tavrin.stop();
});

async function openPanel() {
  const page = await browser.newPage({ viewport: { width: 1280, height: 780 } });
  const problems = [];
  page.on('pageerror', (e) => problems.push(e.message));
  await page.goto(`${tavrin.base}/`);
  await page.click('#controlPanelBtn');
  await page.waitForSelector('#controlPanel[open]');
  return { page, problems };
}

test('a key made in the panel acts on the keyed API until it is revoked there', async () => {
  const { page, problems } = await openPanel();
  await page.fill('#controlPanel input[maxlength="40"]', 'Companion');
  await page.click('#controlPanel >> text=Créer une clé');
  const key = (await page.textContent('#controlPanel .key')).trim();
  assert.match(key, /^[A-Za-z0-9_-]{22,}$/);
  const r = await fetchWithin(`${tavrin.base}/api/v1/score/A/pts/+1?key=${key}`);
  assert.equal(r.status, 200);
  assert.equal((await r.json()).snapshot.coins.A.pts, 1);
  // Listed by name only: the key itself is never shown again.
  await page.click('#controlPanel >> text=Fermer');
  await page.click('#controlPanelBtn');
  await page.waitForSelector('#controlPanel >> text=Companion');
  assert.equal(await page.locator('#controlPanel .key').count(), 0);
  await page.click('#controlPanel >> text=Révoquer');
  await waitFor('the key refused', async () => (await fetchWithin(`${tavrin.base}/api/v1/state?key=${key}`)).status === 403);
  assert.deepEqual(problems, []);
  await page.close();
});

test('OSC is switched on, and off, from the panel', async () => {
  const { page, problems } = await openPanel();
  assert.equal((await (await fetchWithin(`${tavrin.base}/api/osc`)).json()).state, 'off');
  await page.check('#controlPanel input[type=checkbox] >> nth=0');
  await page.fill('#controlPanel input[type=number]', '0');
  await page.click('#controlPanel >> text=Enregistrer');
  // A port outside 1..65535 is refused with its reason, and nothing changes.
  await page.waitForSelector('#controlPanel >> text=port must be 1 to 65535');
  assert.equal((await (await fetchWithin(`${tavrin.base}/api/osc`)).json()).enabled, false);
  // The form keeps what the operator wrote.
  assert.equal(await page.isChecked('#controlPanel input[type=checkbox] >> nth=0'), true);
  // A port that was free a moment ago.
  const port = await new Promise((resolve) => {
    const s = dgram.createSocket('udp4');
    s.bind(0, '127.0.0.1', () => { const p = s.address().port; s.close(() => resolve(p)); });
  });
  await page.fill('#controlPanel input[type=number]', String(port));
  await page.click('#controlPanel >> text=Enregistrer');
  await waitFor('OSC listening', async () => {
    const s = await (await fetchWithin(`${tavrin.base}/api/osc`)).json();
    return s.state === 'listening' && s.boundPort === port;
  });
  await page.uncheck('#controlPanel input[type=checkbox] >> nth=0');
  await page.click('#controlPanel >> text=Enregistrer');
  await waitFor('OSC off', async () => (await (await fetchWithin(`${tavrin.base}/api/osc`)).json()).state === 'off');
  assert.deepEqual(problems, []);
  await page.close();
});
