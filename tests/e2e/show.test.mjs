// The show integrations against the built program: an obs-websocket 5
// stand-in (Hello, Identify with a password, SetInputSettings, a drop), a
// vMix stand-in that records its requests, and automation targets, one of
// which never answers.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { WebSocketServer } from 'ws';
import { chromium } from 'playwright-core';
import { postJson, startTavrin, tavrinBin, waitFor } from './lib/tavrin.mjs';

const BIN = fs.existsSync(tavrinBin());
const skip = !BIN && 'the program is not built';
const control = (base, body) => postJson(base, '/api/control', body);
const sha256b64 = (text) => crypto.createHash('sha256').update(text).digest('base64');

// An obs-websocket 5 server as far as the console uses it.
async function obsStandIn(password) {
  const wss = new WebSocketServer({ host: '127.0.0.1', port: 0 });
  await new Promise((r) => wss.once('listening', r));
  const state = { identified: 0, refused: 0, requests: [], sockets: [] };
  wss.on('connection', (ws) => {
    state.sockets.push(ws);
    const salt = crypto.randomBytes(16).toString('base64');
    const challenge = crypto.randomBytes(16).toString('base64');
    ws.send(JSON.stringify({ op: 0, d: { obsWebSocketVersion: '5.1.0', rpcVersion: 1, authentication: { challenge, salt } } }));
    ws.on('message', (data) => {
      const m = JSON.parse(String(data));
      if (m.op === 1) {
        const want = sha256b64(sha256b64(password + salt) + challenge);
        if (m.d.authentication !== want) {
          state.refused++;
          ws.close(4009, 'Authentication failed.');
          return;
        }
        state.identified++;
        ws.send(JSON.stringify({ op: 2, d: { negotiatedRpcVersion: 1 } }));
      } else if (m.op === 6) {
        state.requests.push(m.d);
        ws.send(JSON.stringify({ op: 7, d: { requestType: m.d.requestType, requestId: m.d.requestId, requestStatus: { result: true, code: 100 } } }));
      }
    });
  });
  const texts = (input) => state.requests.filter((r) => r.requestType === 'SetInputSettings' && r.requestData.inputName === input).map((r) => r.requestData.inputSettings.text);
  return { wss, state, texts, url: `ws://127.0.0.1:${wss.address().port}`, close: () => new Promise((r) => wss.close(r)) };
}

// An HTTP server that records every request.
async function recorder() {
  const seen = [];
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (d) => { body += d; });
    req.on('end', () => {
      seen.push({ method: req.method, url: req.url, body, headers: req.headers, at: Date.now() });
      res.end('ok');
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { seen, url: `http://127.0.0.1:${server.address().port}`, close: () => new Promise((r) => server.close(r)) };
}

test('OBS: Identify with the password, a SetInputSettings for each change, again after a drop', { skip }, async () => {
  const password = 'pw-' + crypto.randomBytes(6).toString('hex');
  const obs = await obsStandIn(password);
  const t = await startTavrin({ env: { TAVRIN_OBS_URL: obs.url, TAVRIN_OBS_PASSWORD: password } });
  try {
    await waitFor('the clock in OBS', () => obs.texts('Tavrin clock').at(-1) === '05:00', 10000);
    // Every value once, one request each, the last in the map's order being "next".
    await waitFor('every value in OBS', () => obs.texts('Tavrin next').length === 1, 5000);
    assert.equal(obs.state.identified, 1);
    assert.equal(obs.texts('Tavrin nameA').at(-1), 'Coin Rouge');
    assert.equal(obs.texts('Tavrin round').at(-1), 'Round 1/3');
    const status = await (await fetch(`${t.base}/api/show`)).json();
    assert.equal(status.obs.status.state, 'connected');
    assert.equal(status.obs.status.text, 'OBS connecté');
    assert.equal(status.obs.passwordSet, true);
    assert.equal(JSON.stringify(status).includes(password), false, 'the password is never shown');

    const before = obs.texts('Tavrin clock').length;
    await control(t.base, { action: 'start' });
    await waitFor('04:59 in OBS', () => obs.texts('Tavrin clock').includes('04:59'), 5000);
    await control(t.base, { action: 'score', corner: 'A', field: 'pts', delta: 1 });
    await waitFor('the score in OBS', () => obs.texts('Tavrin ptsA').at(-1) === '1', 5000);
    // Only changes are sent: one request per shown second, not one per tick.
    const clock = obs.texts('Tavrin clock').slice(before);
    assert.equal(new Set(clock).size, clock.length, clock.join(' '));

    // OBS drops the connection: the console comes back and sends the values again.
    for (const s of obs.state.sockets) s.terminate();
    const sent = obs.state.requests.length;
    await waitFor('a second Identify', () => obs.state.identified === 2, 10000);
    await waitFor('the values again', () => obs.state.requests.slice(sent).some((r) => r.requestData.inputName === 'Tavrin nameA'), 5000);

    // A wrong password: refused, shown as an error, never logged.
    await postJson(t.base, '/api/show/obs', { url: obs.url, password: 'wrong' });
    await waitFor('the refusal', () => obs.state.refused >= 1, 5000);
    await waitFor('the error state', async () => {
      const s = await (await fetch(`${t.base}/api/show`)).json();
      return s.obs.status.state === 'error' && /mot de passe/.test(s.obs.status.error);
    }, 5000);
    assert.equal(t.output().includes(password), false);
    const saved = fs.readFileSync(path.join(t.dataDir, 'tavrin_show.json'), 'utf8');
    assert.equal(saved.includes('wrong') || saved.includes(password), false, 'no password in the settings file');
  } finally {
    await t.stop();
    await obs.close();
  }
});

test('vMix: the data source routes and the push of changed values', { skip }, async () => {
  const vmix = await recorder();
  const t = await startTavrin();
  try {
    const j = await (await fetch(`${t.base}/api/vmix.json`)).json();
    assert.equal(j.length, 1);
    assert.equal(j[0]['Clock.Text'], '05:00');
    assert.equal(j[0]['NameB.Text'], 'Coin Bleu');
    assert.ok('Result.Text' in j[0] && 'TimerN.Text' in j[0] && 'PtsA.Text' in j[0]);
    const x = await (await fetch(`${t.base}/api/vmix.xml`)).text();
    assert.match(x, /^<\?xml version="1.0" encoding="UTF-8"\?>\n<data><row><Clock\.Text>05:00<\/Clock\.Text><Round\.Text>Round 1\/3<\/Round\.Text>/);
    // Access as the export downloads: a page on another origin is refused.
    const refused = await fetch(`${t.base}/api/vmix.json`, { headers: { Origin: 'http://evil.example' } });
    assert.equal(refused.status, 403);

    const answer = await postJson(t.base, '/api/show/vmix', { url: vmix.url, input: 'Score title' });
    assert.equal(answer.ok, true);
    const setText = (field) => vmix.seen.map((r) => new URL(r.url, vmix.url).searchParams)
      .filter((q) => q.get('Function') === 'SetText' && q.get('SelectedName') === field && q.get('Input') === 'Score title')
      .map((q) => q.get('Value'));
    await waitFor('the clock in vMix', () => setText('Clock.Text').at(-1) === '05:00', 5000);
    await control(t.base, { action: 'setCoins', advMode: true, coins: { A: { name: 'Zoë & Co' } } });
    await waitFor('the name in vMix', () => setText('NameA.Text').at(-1) === 'Zoë & Co', 5000);
    assert.equal(setText('NameB.Text').length, 1, 'an unchanged value is sent once');
  } finally {
    await t.stop();
    await vmix.close();
  }
});

test('automations: each event once, placeholders filled, a dead target held to 2 s without holding the others', { skip }, async () => {
  const alive = await recorder();
  // Accepts and never answers.
  const held = [];
  const dead = net.createServer((s) => held.push(s));
  await new Promise((r) => dead.listen(0, '127.0.0.1', r));
  const t = await startTavrin();
  try {
    // No rule: nothing is sent.
    await control(t.base, { action: 'start' });
    await control(t.base, { action: 'pause' });
    await control(t.base, { action: 'stop' });
    const rules = [
      { when: 'roundStart', action: { type: 'http', url: `http://127.0.0.1:${dead.address().port}/hook`, body: 'x' } },
      { when: 'roundStart', action: { type: 'http', method: 'POST', url: `${alive.url}/start?who={{nameA}}`, headers: { 'X-Round': '{{round}}' }, body: '{"clock":"{{clock}}","b":"{{nameB}}"}' } },
      { when: 'pause', action: { type: 'http', method: 'GET', url: `${alive.url}/pause?clock={{clock}}` } },
      { when: 'bogus', action: { type: 'http', url: alive.url } },
    ];
    const answer = await postJson(t.base, '/api/show/automations', { rules });
    assert.equal(answer.ok, true);
    assert.equal(answer.automations.rules.length, 3, 'an unknown event is left out');
    assert.equal(alive.seen.length, 0);
    const saved = JSON.parse(fs.readFileSync(path.join(t.dataDir, 'tavrin_automations.json'), 'utf8'));
    assert.equal(saved.rules.length, 3);

    await control(t.base, { action: 'setCoins', coins: { A: { name: 'Ana Díaz' } } });
    const t0 = Date.now();
    await control(t.base, { action: 'start' });
    await waitFor('the round start hook', () => alive.seen.length >= 1, 5000);
    assert.ok(alive.seen[0].at - t0 < 1500, `not held behind the dead target (${alive.seen[0].at - t0} ms)`);
    const start = alive.seen[0];
    assert.equal(start.method, 'POST');
    assert.equal(new URL(start.url, alive.url).searchParams.get('who'), 'Ana Díaz');
    assert.equal(start.headers['x-round'], 'Round 1/3');
    assert.deepEqual(JSON.parse(start.body), { clock: '05:00', b: 'Coin Bleu' });

    await control(t.base, { action: 'pause' });
    await waitFor('the pause hook', () => alive.seen.length >= 2, 5000);
    assert.equal(alive.seen[1].method, 'GET');
    assert.match(new URL(alive.seen[1].url, alive.url).searchParams.get('clock'), /^0[45]:\d{2}$/);

    const last = await waitFor('the dead target given up', async () => {
      const s = await (await fetch(`${t.base}/api/show`)).json();
      return s.automations.last.find((e) => !e.ok) || false;
    }, 6000);
    assert.equal(last.event, 'roundStart');
    assert.ok(last.ms >= 1900 && last.ms < 3000, `held to 2 s (${last.ms} ms)`);
    assert.equal(alive.seen.length, 2, 'each event once');
  } finally {
    await t.stop();
    for (const s of held) s.destroy();
    await new Promise((r) => dead.close(r));
    await alive.close();
  }
});

const CHROMIUM = process.env.TAVRIN_CHROMIUM || '/usr/bin/chromium';
const noBrowser = skip || (!fs.existsSync(CHROMIUM) && 'needs chromium');

test('the broadcast panel of the operator page shows the OBS state and edits the automations', { skip: noBrowser }, async () => {
  const obs = await obsStandIn('secret');
  const alive = await recorder();
  const t = await startTavrin({ env: { TAVRIN_OBS_URL: obs.url, TAVRIN_OBS_PASSWORD: 'secret' } });
  const browser = await chromium.launch({ executablePath: CHROMIUM });
  try {
    const page = await browser.newPage({ viewport: { width: 1280, height: 780 } });
    const problems = [];
    page.on('pageerror', (e) => problems.push(e.message));
    await page.goto(t.base + '/');
    await page.waitForSelector('#showPanelBtn .shw-dot.connected', { timeout: 15000 });
    await page.click('#showPanelBtn');
    await page.waitForSelector('dialog#showPanel[open]');
    const heading = await page.textContent('#showPanel h3');
    assert.match(heading, /connecté/);
    // A rule made in the panel is saved and fires.
    await page.click('#showAddRule');
    const rule = page.locator('#showPanel .rule').first();
    await rule.locator('select').first().selectOption('roundStart');
    await rule.locator('input').nth(1).fill(`${alive.url}/go?c={{clock}}`);
    await page.click('#showSaveRules');
    await waitFor('the rule saved', () => fs.existsSync(path.join(t.dataDir, 'tavrin_automations.json')), 5000);
    await control(t.base, { action: 'start' });
    await waitFor('the hook', () => alive.seen.length === 1, 5000);
    await waitFor('the send listed', async () => (await page.locator('#showLast tr').count()) >= 1, 8000);
    await page.screenshot({ path: path.join(path.dirname(new URL(import.meta.url).pathname), 'artifacts', 'show-panel.png') });
    assert.deepEqual(problems, []);
  } finally {
    await browser.close();
    await t.stop();
    await obs.close();
    await alive.close();
  }
});
