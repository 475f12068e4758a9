// The Debian package as a new user meets it: installed with apt into a fresh
// Debian root (debootstrap), `tavrin --version`, a headless start as an
// ordinary user that answers "/api/ping" and serves the installed pages, then
// removal, which leaves none of the package's files. Run by `make deb-test`,
// which sets TAVRIN_DEB (the package) and TAVRIN_DEB_CACHE (the build folder,
// where the base root is kept for the next run); skipped elsewhere.
//
// The Debian mirror is the one this machine's own apt sources name for its
// release. The root is entered with chroot inside a mount namespace of its
// own, so /proc, mounted there for the program, vanishes with the namespace.
// Every step has a time limit.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { ADDRESS_LINE, fetchWithin, waitFor } from './lib/tavrin.mjs';
import { MINUTE, ROOT_ENV, assertNothingLeftIn, freshRoot, have, inRoot, mustRun, processesIn, rootArgs, rootSkipReason, run } from './lib/debian_root.mjs';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const DEB = process.env.TAVRIN_DEB;
const CACHE = process.env.TAVRIN_DEB_CACHE;

function skipReason() {
  if (!DEB) return 'no package given (make deb-test builds one and runs this test)';
  if (!fs.existsSync(DEB)) return `no package at ${DEB}`;
  if (!have('dpkg-deb')) return 'dpkg-deb is missing (scripts/install-deps installs it)';
  return rootSkipReason();
}

test('the package installs with apt on a fresh Debian root, starts headless for a new user, and removes cleanly', { skip: skipReason(), timeout: 40 * MINUTE }, async () => {
  const field = (name) => mustRun('dpkg-deb', ['-f', DEB, name], MINUTE).stdout.trim();
  const version = /^project\(tavrin VERSION (\d+\.\d+\.\d+)\b/m.exec(fs.readFileSync(path.join(ROOT, 'CMakeLists.txt'), 'utf8'))[1];
  assert.equal(field('Version'), version);
  assert.match(field('Depends'), /\blibc6\b/);
  assert.match(field('Depends'), /\blibssl3\b/);
  assert.doesNotMatch(field('Depends'), /webkit|gtk/, 'the web view is not required');
  if (spawnSync('dpkg-deb', ['-c', DEB], { encoding: 'utf8' }).stdout.includes('libtavrin-webview.so'))
    assert.match(field('Recommends'), /\blibwebkit2gtk-4\.1-0\b/);

  // Debian's own checks of a package: no error and no warning.
  if (have('lintian')) {
    const lint = run('lintian', ['--tag-display-limit', '0', DEB], 5 * MINUTE);
    assert.deepEqual(lint.stdout.split('\n').filter((l) => /^[EW]: /.test(l)), [], lint.stdout);
  }

  const { work, root } = freshRoot(CACHE || path.dirname(DEB));
  try {
    const inside = `/tmp/${path.basename(DEB)}`;
    fs.copyFileSync(DEB, path.join(root, inside));

    // As a new user would: apt resolves the dependencies from the mirror. The
    // recommended web view is left out, so the start below is browser mode on
    // a machine without it.
    inRoot(root, ['apt-get', 'update', '-q'], 10 * MINUTE);
    inRoot(root, ['apt-get', 'install', '-y', '-q', '--no-install-recommends', inside], 15 * MINUTE);
    assert.equal(inRoot(root, ['tavrin', '--version'], MINUTE).stdout, `tavrin ${version}\n`);
    const files = fs.readFileSync(path.join(root, 'var/lib/dpkg/info/tavrin.list'), 'utf8').split('\n').filter(Boolean);
    for (const f of ['/usr/bin/tavrin', '/usr/share/tavrin/minuteur_combat.html', '/usr/share/applications/tavrin.desktop',
      '/usr/share/icons/hicolor/48x48/apps/tavrin.png', '/usr/share/man/man1/tavrin.1.gz', '/usr/share/doc/tavrin/copyright'])
      assert.ok(files.includes(f), `${f} in the package`);

    // A headless start as an ordinary user: packaged mode, the pages from
    // /usr/share/tavrin, the data in the user's ~/.local/share/Tavrin.
    inRoot(root, ['useradd', '--create-home', '--shell', '/bin/sh', 'timekeeper'], MINUTE);
    const ids = inRoot(root, ['sh', '-c', 'echo "$(id -u timekeeper):$(id -g timekeeper)"'], MINUTE).stdout.trim();
    const env = { PATH: '/usr/bin:/bin', HOME: '/home/timekeeper', TAVRIN_HEADLESS: '1', TAVRIN_PORT: '0' };
    // A process group of its own, so that Ctrl+C reaches the program inside.
    const child = spawn('unshare', rootArgs(root, ids, ['env', '-i', ...Object.entries(env).map(([k, v]) => `${k}=${v}`), 'tavrin']), {
      env: ROOT_ENV, stdio: ['ignore', 'pipe', 'pipe'], detached: true,
    });
    let out = '';
    child.stdout.on('data', (d) => (out += d));
    child.stderr.on('data', (d) => (out += d));
    const ended = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
    try {
      const m = await waitFor('the address line', () => {
        if (child.exitCode !== null) throw new Error(`tavrin ended: ${out}`);
        return ADDRESS_LINE.exec(out);
      }, MINUTE, 50);
      const base = `http://127.0.0.1:${m[1]}`;
      const ping = await fetchWithin(`${base}/api/ping`);
      assert.equal(await ping.text(), '{"ok":true}');
      assert.equal(ping.headers.get('server'), `Tavrin/${version}`);
      const page = await fetchWithin(`${base}/`);
      assert.equal(await page.text(), fs.readFileSync(path.join(root, 'usr/share/tavrin/minuteur_combat.html'), 'utf8'));
      assert.ok(fs.statSync(path.join(root, 'home/timekeeper/.local/share/Tavrin/exports')).isDirectory());
    } finally {
      process.kill(-child.pid, 'SIGINT');
      const gone = await waitFor('the program to end on Ctrl+C', () => processesIn(root).length === 0, 15000, 100).catch(() => false);
      if (!gone) process.kill(-child.pid, 'SIGKILL');
      await ended;
    }

    // Removal leaves none of the package's files; the user's data stay.
    inRoot(root, ['apt-get', 'purge', '-y', '-q', 'tavrin'], 5 * MINUTE);
    const status = run('unshare', rootArgs(root, null, ['dpkg-query', '-W', '-f=${Status}', 'tavrin']), MINUTE, { env: ROOT_ENV });
    assert.doesNotMatch(status.stdout, /installed/);
    const left = files.filter((f) => {
      const p = path.join(root, f);
      return fs.existsSync(p) && !fs.statSync(p).isDirectory();
    });
    assert.deepEqual(left, [], 'files left after removal');
    assert.ok(!fs.existsSync(path.join(root, 'usr/share/tavrin')), '/usr/share/tavrin removed');
    assert.ok(fs.existsSync(path.join(root, 'home/timekeeper/.local/share/Tavrin/exports')), "the user's data kept");
  } finally {
    assertNothingLeftIn(root);
    fs.rmSync(work, { recursive: true, force: true });
  }
});
