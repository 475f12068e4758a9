// The clock files against the built program: exporting switched on through
// "/api/control", a round started, and clock.txt followed on disk from one
// displayed second to the next, as a video mixer reading it would see it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { GaveUp, SLOW_STEP_MS, postJson, startTavrin as start, startXvfb, tavrinBin, waitFor } from './lib/tavrin.mjs';

const have = (cmd) => spawnSync('sh', ['-c', `command -v ${cmd}`]).status === 0;
const BIN = fs.existsSync(tavrinBin());

// The program without its window; `display` lets it show folder dialogs.
async function startTavrin(display) {
  const t = await start({ env: { DISPLAY: display, WAYLAND_DISPLAY: undefined } });
  return { ...t, data: t.dataDir };
}

const control = (base, body) => postJson(base, '/api/control', body);

const readOrNull = (p) => {
  try {
    return fs.readFileSync(p, 'utf8');
  } catch {
    return null;
  }
};
const toSeconds = (display) => {
  const [m, s] = display.split(':').map(Number);
  return m * 60 + s;
};

test('clock.txt follows the running clock second by second', { skip: !BIN && 'the program is not built' }, async () => {
  const t = await startTavrin();
  try {
    const dir = path.join(t.data, 'broadcast', 'clock');
    const snap = await control(t.base, { action: 'export', enabled: true, formats: ['txt', 'csv', 'json', 'xml'], exportDir: dir });
    assert.equal(snap.exportActive, true);
    assert.equal(snap.exportDir, dir);
    const txt = path.join(dir, 'clock.txt');
    assert.equal(await waitFor('the first clock.txt', () => readOrNull(txt), 5000), '05:00');

    await control(t.base, { action: 'start' });
    // Every content seen is whole ("MM:SS"), and the values step down one second at a time.
    const seen = [];
    await waitFor('three changes of clock.txt', () => {
      const v = readOrNull(txt);
      assert.match(v, /^\d{2,}:\d{2}$/);
      if (seen[seen.length - 1] !== v) seen.push(v);
      return seen.length >= 4;
    }, 8000);
    for (let i = 1; i < seen.length; i++) assert.equal(toSeconds(seen[i - 1]) - toSeconds(seen[i]), 1, seen.join(' '));

    // The other files carry the same clock; the downloads read them with LF line ends.
    const csv = await (await fetch(`${t.base}/api/export/csv`)).text();
    const [header, row, rest] = csv.split('\n');
    assert.equal(header, 'display,phase,round,totalRounds,minutes,seconds,timeLeftMs,countMode,timestamp');
    assert.match(row, /^\d{2}:\d{2},running,1,3,\d{2},\d{2},\d+,countdown,\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}$/);
    assert.equal(rest, '');
    assert.ok(fs.readFileSync(path.join(dir, 'clock.csv'), 'utf8').endsWith('\r\n'));
    const json = await (await fetch(`${t.base}/api/export/json`)).json();
    assert.equal(json.length, 1);
    assert.deepEqual(Object.keys(json[0]), header.split(','));
    assert.equal(typeof json[0].minutes, 'number');
    const xml = await (await fetch(`${t.base}/api/export/xml`)).text();
    assert.match(xml, /^<\?xml version="1.0" encoding="UTF-8"\?>\n<clock><display>\d{2}:\d{2}<\/display><phase>running<\/phase>/);

  } finally {
    await t.stop();
  }
});

const TITLE = "Choisir le dossier d'export Tavrin";
const noDialog = !BIN ? 'the program is not built' : !(have('Xvfb') && have('xdotool') && have('zenity')) && 'needs Xvfb, xdotool and zenity';

test('the zenity dialog opens in the given folder and its choice becomes the export folder', { skip: noDialog }, async () => {
  const x = await startXvfb();
  const t = await startTavrin(x.display);
  // Each call has a limit of its own, so that one stuck call cannot outlast the wait around it.
  const xdo = (...args) => spawnSync('xdotool', args, { env: { ...process.env, DISPLAY: x.display }, encoding: 'utf8', timeout: 10000 });
  try {
    const current = path.join(t.data, 'chosen folder');
    fs.mkdirSync(current);
    const browse = (body) =>
      fetch(`${t.base}/api/export/browse`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });

    // The dialog's window, or a failure that names the service's answer when
    // that came first (the dialog never opened) and the program's output.
    const dialog = async (what, answer) => {
      let answered = null;
      answer.then((r) => r.clone().text()).then((b) => (answered = b), (e) => (answered = String(e)));
      try {
        return await waitFor(what, () => {
          if (answered !== null) throw new GaveUp(`the service answered before a dialog showed: ${answered}`);
          return xdo('search', '--name', TITLE).stdout.trim().split('\n')[0];
        }, SLOW_STEP_MS);
      } catch (e) {
        throw new Error(`${e.message}\n--- program output ---\n${t.output()}`);
      }
    };

    // Confirmed: the dialog opened in `current`, so accepting it picks that folder.
    let answer = browse({ current });
    let win = await dialog('the dialog', answer);
    assert.equal(xdo('getwindowname', win).stdout.trim(), TITLE);
    // The dialog needs a moment to take its keyboard focus after mapping.
    await waitFor('the choice', async () => {
      xdo('windowfocus', '--sync', win);
      xdo('key', '--window', win, 'Return');
      return xdo('search', '--name', TITLE).status !== 0;
    }, SLOW_STEP_MS);
    const chosen = await (await answer).json();
    assert.deepEqual(chosen, { ok: true, dir: current, error: '' });
    const snap = await control(t.base, { action: 'export' });
    assert.equal(snap.exportDir, current);

    // Escape cancels.
    answer = browse({});
    win = await dialog('the dialog again', answer);
    await waitFor('the dialog to close', async () => {
      xdo('windowfocus', '--sync', win);
      xdo('key', '--window', win, 'Escape');
      return xdo('search', '--name', TITLE).status !== 0;
    }, SLOW_STEP_MS);
    assert.deepEqual(await (await answer).json(), { ok: false, dir: '', error: 'cancelled' });
  } finally {
    await t.stop();
    x.proc.kill();
  }
});
