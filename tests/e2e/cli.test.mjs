// The program's command line and its one version: `--version` and the Server
// header give the version of the build (CMakeLists.txt), CHANGELOG.md starts
// at it, `--help` lists every setting the README's table documents, and an
// unknown option starts nothing. Runs the Windows program too when
// TAVRIN_RUNNER (Wine) is set.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { fetchWithin, startTavrin, tavrinBin } from './lib/tavrin.mjs';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const BIN = tavrinBin();
const RUNNER = process.env.TAVRIN_RUNNER;
const skip = !fs.existsSync(BIN) && `no program at ${BIN}`;

const VERSION = /^project\(tavrin VERSION (\d+\.\d+\.\d+)\b/m.exec(fs.readFileSync(path.join(ROOT, 'CMakeLists.txt'), 'utf8'))[1];

function run(...args) {
  const r = RUNNER
    ? spawnSync(RUNNER, [BIN, ...args], { encoding: 'utf8', timeout: 120000 })
    : spawnSync(BIN, args, { encoding: 'utf8', timeout: 30000 });
  // The Windows console ends its lines with CR LF.
  return { status: r.status, stdout: (r.stdout || '').replace(/\r\n/g, '\n'), stderr: (r.stderr || '').replace(/\r\n/g, '\n') };
}

test('one version: --version, the Server header and the changelog give the build\'s', { skip }, async () => {
  for (const arg of ['--version', '-V']) {
    const r = run(arg);
    assert.equal(r.status, 0, r.stderr);
    assert.equal(r.stdout, `tavrin ${VERSION}\n`);
  }
  const changelog = fs.readFileSync(path.join(ROOT, 'CHANGELOG.md'), 'utf8');
  assert.equal(/^## \[(\d+\.\d+\.\d+)\]/m.exec(changelog)[1], VERSION, 'the newest changelog entry');

  const t = await startTavrin({ readyMs: RUNNER ? 60000 : undefined });
  try {
    const r = await fetchWithin(`${t.base}/api/ping`);
    assert.equal(r.headers.get('server'), `Tavrin/${VERSION}`);
  } finally {
    await t.stop();
  }
});

test('--help lists every setting of the README and the options', { skip }, () => {
  const readme = fs.readFileSync(path.join(ROOT, 'README.md'), 'utf8');
  const table = readme.split('\n## Settings\n')[1].split('\n## ')[0];
  const settings = [...table.matchAll(/^\| `([A-Z_]+)` \|/gm)].map((m) => m[1]);
  assert.ok(settings.length >= 4, `settings found in the README: ${settings}`);
  for (const arg of ['--help', '-h']) {
    const r = run(arg);
    assert.equal(r.status, 0, r.stderr);
    for (const name of [...settings, '--help', '--version']) assert.match(r.stdout, new RegExp(`^\\s+(?:-\\w, )?${name}\\b`, 'm'), name);
  }
});

test('an unknown option ends with status 2 and starts nothing', { skip }, () => {
  for (const arg of ['--port', 'x', '--versio']) {
    const r = run(arg);
    assert.equal(r.status, 2, `${arg}: ${r.stdout}${r.stderr}`);
    assert.equal(r.stderr, `tavrin: unknown option ${arg} (tavrin --help lists the options)\n`);
    assert.doesNotMatch(r.stdout, /Serveur :/);
  }
});
