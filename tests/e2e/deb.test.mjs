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

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const DEB = process.env.TAVRIN_DEB;
const CACHE = process.env.TAVRIN_DEB_CACHE;
const MINUTE = 60000;

const have = (cmd) => spawnSync('sh', ['-c', `command -v ${cmd}`]).status === 0;

function osRelease() {
  try {
    return Object.fromEntries(fs.readFileSync('/etc/os-release', 'utf8').split('\n')
      .map((l) => /^(\w+)=("?)(.*)\2$/.exec(l)).filter(Boolean).map((m) => [m[1], m[3]]));
  } catch {
    return {};
  }
}

// The first "deb" source of this machine for its own Debian release with the
// "main" component: { uri, suite }, or null.
function debianMirror(codename) {
  const entries = [];
  const dir = '/etc/apt/sources.list.d';
  const files = ['/etc/apt/sources.list', ...(fs.existsSync(dir) ? fs.readdirSync(dir).sort().map((f) => path.join(dir, f)) : [])];
  for (const f of files) {
    let text;
    try { text = fs.readFileSync(f, 'utf8'); } catch { continue; }
    if (f.endsWith('.sources')) {
      for (const stanza of text.split(/\n\s*\n/)) {
        const field = (name) => (new RegExp(`^${name}:\\s*(.*)$`, 'mi').exec(stanza) || [])[1]?.trim().split(/\s+/) || [];
        if (/^enabled:\s*no/mi.test(stanza) || !field('Types').includes('deb')) continue;
        for (const uri of field('URIs')) entries.push({ uri, suites: field('Suites'), components: field('Components') });
      }
    } else if (f.endsWith('.list')) {
      for (const line of text.split('\n')) {
        const m = /^\s*deb\s+(?:\[[^\]]*\]\s+)?(\S+)\s+(\S+)\s+(.*)$/.exec(line);
        if (m) entries.push({ uri: m[1], suites: [m[2]], components: m[3].trim().split(/\s+/) });
      }
    }
  }
  const e = entries.find((x) => x.suites.includes(codename) && x.components.includes('main') && /^https?:\/\//.test(x.uri));
  return e ? { uri: e.uri, suite: codename } : null;
}

const CODENAME = osRelease().VERSION_CODENAME || '';
const MIRROR = CODENAME ? debianMirror(CODENAME) : null;

function skipReason() {
  if (!DEB) return 'no package given (make deb-test builds one and runs this test)';
  if (!fs.existsSync(DEB)) return `no package at ${DEB}`;
  if (process.getuid() !== 0) return 'debootstrap and chroot need root';
  for (const cmd of ['debootstrap', 'unshare', 'chroot', 'dpkg-deb']) {
    if (!have(cmd)) return `${cmd} is missing (scripts/install-deps installs it)`;
  }
  if (!MIRROR) return `no Debian mirror for "${CODENAME}" in this machine's apt sources`;
  return false;
}

function run(cmd, args, limitMs, options = {}) {
  const r = spawnSync(cmd, args, { encoding: 'utf8', timeout: limitMs, killSignal: 'SIGKILL', ...options });
  if (r.error) throw new Error(`${cmd} ${args.join(' ')}: ${r.error.message}`);
  return r;
}

function mustRun(cmd, args, limitMs, options) {
  const r = run(cmd, args, limitMs, options);
  assert.equal(r.status, 0, `${cmd} ${args.join(' ')} ended with ${r.status ?? r.signal}\n${r.stdout}\n${r.stderr}`);
  return r;
}

// The base root, made once and kept beside the package; a half-made one (a run
// that was stopped) is made again.
function baseRoot() {
  const base = path.join(CACHE || path.dirname(DEB), `debian-${MIRROR.suite}-root`);
  const stamp = `${base}.ok`;
  if (fs.existsSync(stamp) && fs.readFileSync(stamp, 'utf8') === `${MIRROR.uri} ${MIRROR.suite}\n`) return base;
  fs.rmSync(base, { recursive: true, force: true });
  fs.rmSync(stamp, { force: true });
  mustRun('debootstrap', ['--variant=minbase', MIRROR.suite, base, MIRROR.uri], 15 * MINUTE);
  fs.writeFileSync(stamp, `${MIRROR.uri} ${MIRROR.suite}\n`);
  return base;
}

// A command inside `root`, in a mount namespace of its own with /proc mounted.
// `user` runs it as that user ("uid:gid").
function rootArgs(root, user, cmd) {
  const chroot = user ? `exec chroot --userspec=${user} "$0" "$@"` : 'exec chroot "$0" "$@"';
  return ['--mount', '--propagation', 'private', '--fork', '--', 'sh', '-c', `mount -t proc proc "$0/proc" && ${chroot}`, root, ...cmd];
}
const ROOT_ENV = { PATH: '/usr/sbin:/usr/bin:/sbin:/bin', LANG: 'C.UTF-8', DEBIAN_FRONTEND: 'noninteractive', HOME: '/root' };
const inRoot = (root, cmd, limitMs) => mustRun('unshare', rootArgs(root, null, cmd), limitMs, { env: ROOT_ENV });

// The processes whose root folder is `root`.
function processesIn(root) {
  return fs.readdirSync('/proc').filter((p) => /^\d+$/.test(p)).filter((p) => {
    try { return fs.readlinkSync(`/proc/${p}/root`) === root; } catch { return false; }
  });
}

// No mount and no process may be left in `dir` before it is removed.

function assertNothingLeftIn(dir) {
  assert.deepEqual(processesIn(dir), [], 'processes left in the test root');
  const mounts = fs.readFileSync('/proc/self/mountinfo', 'utf8').split('\n').map((l) => l.split(' ')[4]).filter(Boolean);
  assert.deepEqual(mounts.filter((m) => m === dir || m.startsWith(dir + '/')), [], 'mounts left in the test root');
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

  const base = baseRoot();
  const work = fs.mkdtempSync(path.join(CACHE || path.dirname(DEB), 'deb-test-'));
  const root = path.join(work, 'root');
  try {
    mustRun('cp', ['-a', base, root], 5 * MINUTE);
    fs.copyFileSync('/etc/resolv.conf', path.join(root, 'etc/resolv.conf'));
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
