// The clock files against the built program: exporting switched on through
// "/api/control", a round started, and clock.txt followed on disk from one
// displayed second to the next, as a video mixer reading it would see it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

const BIN = process.env.TAVRIN_BIN;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function waitFor(what, fn, timeoutMs) {
  const end = Date.now() + timeoutMs;
  let last;
  while (Date.now() < end) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    await sleep(20);
  }
  throw new Error(`timed out waiting for ${what} (last: ${last})`);
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

async function startTavrin() {
  const port = await freePort();
  const data = fs.mkdtempSync(path.join(os.tmpdir(), 'tavrin-export-'));
  const env = { ...process.env, TAVRIN_PORT: String(port), TAVRIN_DATA_DIR: data, TAVRIN_HEADLESS: '1' };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const child = spawn(BIN, [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  child.stdout.on('data', (d) => (output += d));
  child.stderr.on('data', (d) => (output += d));
  const exited = new Promise((r) => child.once('exit', r));
  const base = `http://127.0.0.1:${port}`;
  await waitFor('the service', async () => (await fetch(`${base}/api/ping`)).ok, 15000).catch((e) => {
    child.kill('SIGKILL');
    throw new Error(`${e.message}\n${output}`);
  });
  return {
    base,
    data,
    async stop() {
      child.kill('SIGTERM');
      const t = setTimeout(() => child.kill('SIGKILL'), 5000);
      await exited;
      clearTimeout(t);
      fs.rmSync(data, { recursive: true, force: true });
    },
  };
}

async function control(base, body) {
  const r = await fetch(`${base}/api/control`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
  });
  assert.equal(r.status, 200);
  return r.json();
}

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

test('clock.txt follows the running clock second by second', { skip: !BIN && 'TAVRIN_BIN not set' }, async () => {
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
