// The Windows installer under Wine, used as a venue's laptop would: a silent
// per-user install, the installed tavrin.exe started headless, then a silent
// uninstall that keeps the data folder. Run by scripts/windows-test, which sets
// TAVRIN_RUNNER (Wine, with a prefix of its own) and TAVRIN_INSTALLER; skipped
// everywhere else.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { ADDRESS_LINE, fetchWithin, waitFor } from './lib/tavrin.mjs';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const RUNNER = process.env.TAVRIN_RUNNER;
const INSTALLER = process.env.TAVRIN_INSTALLER;
const PREFIX = process.env.WINEPREFIX;
const skip = !(RUNNER && INSTALLER && PREFIX) && 'not the Windows installer under Wine';
const VERSION = /^project\(tavrin VERSION (\d+\.\d+\.\d+)\b/m.exec(fs.readFileSync(path.join(ROOT, 'CMakeLists.txt'), 'utf8'))[1];
const UNINST_KEY = 'HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Tavrin';
// Wine starts a program in a second or two; an installer unpacking takes a few more.
const STEP_MS = 120000;

function wine(args, env = {}) {
  const r = spawnSync(RUNNER, args, { encoding: 'utf8', timeout: STEP_MS, env: { ...process.env, ...env } });
  return { status: r.status, stdout: (r.stdout || '').replace(/\r\n/g, '\n'), stderr: r.stderr || '' };
}

// A Windows path of the prefix (C:\...) as a path of this machine.
function unixPath(winPath) {
  assert.match(winPath, /^[Cc]:\\/);
  return path.join(PREFIX, 'drive_c', ...winPath.slice(3).split('\\'));
}

// The value of a registry value, or null when the key or value is missing.
function regValue(key, name) {
  const r = wine(['reg.exe', 'query', key, '/v', name]);
  if (r.status !== 0) return null;
  const m = new RegExp(`^\\s*${name}\\s+REG_\\w+\\s+(.*)$`, 'm').exec(r.stdout);
  return m ? m[1].trim() : null;
}

test('silent per-user install, the installed program answers, silent uninstall keeps the data unless asked', { skip }, async () => {
  const localAppData = wine(['cmd.exe', '/c', 'echo %LOCALAPPDATA%']).stdout.trim();
  const appData = unixPath(localAppData);
  const programDir = path.join(appData, 'Programs', 'Tavrin');
  const dataDir = path.join(appData, 'Tavrin');

  // Install: no question asked, nothing needing an administrator.
  const inst = wine([INSTALLER, '/S']);
  assert.equal(inst.status, 0, inst.stderr);
  for (const f of ['tavrin.exe', 'uninstall.exe', 'resources/minuteur_combat.html', 'resources/graphiste.html'])
    assert.ok(fs.existsSync(path.join(programDir, f)), f);
  assert.equal(regValue(UNINST_KEY, 'DisplayVersion'), VERSION);
  assert.equal(regValue(UNINST_KEY, 'DisplayName'), 'Tavrin');
  assert.match(regValue(UNINST_KEY, 'UninstallString') || '', /uninstall\.exe"$/i);
  const startMenu = unixPath(wine(['cmd.exe', '/c', 'echo %APPDATA%']).stdout.trim());
  const startLink = path.join(startMenu, 'Microsoft', 'Windows', 'Start Menu', 'Programs', 'Tavrin.lnk');
  const desktopLink = path.join(unixPath(wine(['cmd.exe', '/c', 'echo %USERPROFILE%']).stdout.trim()), 'Desktop', 'Tavrin.lnk');
  assert.ok(fs.existsSync(startLink), 'Start menu shortcut');
  assert.ok(fs.existsSync(desktopLink), 'Desktop shortcut (ticked by default)');

  // The installed program: packaged mode, its data in LOCALAPPDATA\Tavrin.
  const child = spawn(RUNNER, [path.join(programDir, 'tavrin.exe')], {
    env: { ...process.env, TAVRIN_HEADLESS: '1', TAVRIN_PORT: '0' },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let out = '';
  child.stdout.on('data', (d) => (out += d));
  child.stderr.on('data', (d) => (out += d));
  const ended = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
  try {
    const port = Number((await waitFor('the address line', () => ADDRESS_LINE.exec(out), STEP_MS))[1]);
    const r = await fetchWithin(`http://127.0.0.1:${port}/api/ping`);
    assert.equal(await r.text(), '{"ok":true}');
    assert.equal(r.headers.get('server'), `Tavrin/${VERSION}`);
    assert.ok(fs.statSync(path.join(dataDir, 'exports')).isDirectory(), 'the data folder and its exports');
    // The only tavrin.exe of this prefix: a close request ends it in good order.
    assert.equal(wine(['taskkill', '/IM', 'tavrin.exe']).status, 0);
    assert.equal(await Promise.race([ended, new Promise((resolve) => setTimeout(() => resolve('late'), 15000))]), 0);
  } finally {
    if (child.exitCode === null) child.kill('SIGKILL');
  }
  fs.writeFileSync(path.join(dataDir, 'tavrin_config.json'), '{"language": "en"}\n');

  // Uninstall: the uninstaller runs from a copy in the temporary folder and
  // returns before it is done, so its work is waited for.
  const un = wine([path.join(programDir, 'uninstall.exe'), '/S']);
  assert.equal(un.status, 0, un.stderr);
  await waitFor('the program folder to go', () => !fs.existsSync(programDir), STEP_MS, 200);
  await waitFor('the uninstall entry to go', () => regValue(UNINST_KEY, 'DisplayName') === null, STEP_MS, 500);
  assert.ok(!fs.existsSync(startLink), 'Start menu shortcut removed');
  assert.ok(!fs.existsSync(desktopLink), 'Desktop shortcut removed');
  assert.equal(fs.readFileSync(path.join(dataDir, 'tavrin_config.json'), 'utf8'), '{"language": "en"}\n', 'the data folder kept');
  assert.ok(fs.existsSync(path.join(dataDir, 'exports')));

  // Asked for, the uninstaller removes the data folder as well.
  assert.equal(wine([INSTALLER, '/S']).status, 0);
  assert.ok(fs.existsSync(path.join(programDir, 'tavrin.exe')));
  assert.equal(wine([path.join(programDir, 'uninstall.exe'), '/S', '/REMOVEDATA']).status, 0);
  await waitFor('the program folder to go', () => !fs.existsSync(programDir), STEP_MS, 200);
  await waitFor('the data folder to go', () => !fs.existsSync(dataDir), STEP_MS, 200);
});
