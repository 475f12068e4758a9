// The console's clock in a real OBS Studio (Debian's obs-studio, obs-websocket
// 5 built in, headless under Xvfb): the push over obs-websocket reaches OBS
// and OBS renders every second of a round, of its pause and resume, of the
// rest and of the next round's start, in order, none skipped; the `fields`
// file is read by OBS's own text source. Runs the OBS benchmark in a short
// form (bench/obs_real.mjs) and checks what it saw, never its timings.
// Skipped, with the reason, where OBS cannot run (scripts/install-obs).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { obsMissing } from './lib/obs.mjs';
import { tavrinBin } from './lib/tavrin.mjs';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const missing = obsMissing();

test('OBS shows every second the console pushes, in order', { skip: missing || false, timeout: 240000 }, () => {
  const r = spawnSync(process.execPath, [path.join(ROOT, 'bench/obs_real.mjs'), '--bin', path.resolve(tavrinBin()), '--round-s', '10', '--rest-s', '4', '--json'],
    { encoding: 'utf8', timeout: 200000 });
  assert.equal(r.status, 0, `${r.stdout}\n${r.stderr}`);
  const line = r.stdout.trim().split('\n').pop();
  assert.ok(line.startsWith('{'), r.stdout);
  const out = JSON.parse(line);
  // The run: 00:09 … 00:00 of round 1 with a pause inside, the rest's
  // 00:04 … 00:01, then "ready" at 00:10 and round 2 from 00:09 on.
  const round = ['00:09', '00:08', '00:07', '00:06', '00:05', '00:04', '00:03', '00:02', '00:01', '00:00'];
  assert.deepEqual(out.values.slice(0, 10), round);
  assert.deepEqual(out.values.slice(10, 16), ['00:04', '00:03', '00:02', '00:01', '00:10', '00:09']);
  assert.ok(out.values.length >= 18, out.values.join(' '));
  assert.equal(out.unmatched, 0, 'every screenshot is one of OBS\'s renderings of a value');
  // Every second rendered, but for one drawn late while OBS's own renderer fell
  // behind (it skipped frames then: a starved machine); the push itself is
  // checked by the input's settings below.
  assert.deepEqual(out.push.skipped, [], 'pushed: every second rendered');
  assert.equal(out.push.lat.length + out.push.behind.length, out.values.length);
  assert.deepEqual(out.held.skipped, [], 'every second in the input\'s settings');
  // OBS's file reader polls once a second: it may miss a second, never all.
  assert.ok(out.file.lat.length >= out.values.length / 2, `the file source followed: ${out.file.lat.length} of ${out.values.length}`);
});
