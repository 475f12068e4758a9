// A fresh Debian root for install tests, made with debootstrap from the
// Debian mirror this machine's own apt sources name for its release, and kept
// (the base root) in a cache folder for the next run; each test works on a
// copy. Commands run inside with chroot in a mount namespace of their own, so
// /proc, mounted there, vanishes with the namespace. Root only. Used by the
// package's install test and the relay's.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

export const MINUTE = 60000;

export const have = (cmd) => spawnSync('sh', ['-c', `command -v ${cmd}`]).status === 0;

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
export const MIRROR = CODENAME ? debianMirror(CODENAME) : null;

// Why a Debian root cannot be made here, or false.
export function rootSkipReason(extraCommands = []) {
  if (process.getuid() !== 0) return 'debootstrap and chroot need root';
  for (const cmd of ['debootstrap', 'unshare', 'chroot', ...extraCommands]) {
    if (!have(cmd)) return `${cmd} is missing (scripts/install-deps installs it)`;
  }
  if (!MIRROR) return `no Debian mirror for "${CODENAME}" in this machine's apt sources`;
  return false;
}

export function run(cmd, args, limitMs, options = {}) {
  const r = spawnSync(cmd, args, { encoding: 'utf8', timeout: limitMs, killSignal: 'SIGKILL', maxBuffer: 64 << 20, ...options });
  if (r.error) throw new Error(`${cmd} ${args.join(' ')}: ${r.error.message}`);
  return r;
}

export function mustRun(cmd, args, limitMs, options) {
  const r = run(cmd, args, limitMs, options);
  assert.equal(r.status, 0, `${cmd} ${args.join(' ')} ended with ${r.status ?? r.signal}\n${r.stdout}\n${r.stderr}`);
  return r;
}

// The base root, made once and kept in `cache`; a half-made one (a run that
// was stopped) is made again.
export function baseRoot(cache) {
  const base = path.join(cache, `debian-${MIRROR.suite}-root`);
  const stamp = `${base}.ok`;
  if (fs.existsSync(stamp) && fs.readFileSync(stamp, 'utf8') === `${MIRROR.uri} ${MIRROR.suite}\n`) return base;
  fs.rmSync(base, { recursive: true, force: true });
  fs.rmSync(stamp, { force: true });
  fs.mkdirSync(cache, { recursive: true });
  mustRun('debootstrap', ['--variant=minbase', MIRROR.suite, base, MIRROR.uri], 15 * MINUTE);
  fs.writeFileSync(stamp, `${MIRROR.uri} ${MIRROR.suite}\n`);
  return base;
}

// A fresh copy of the base root in a new folder of `cache`: { work, root }, with this machine's
// resolver settings (apt reaches the mirror from inside).
export function freshRoot(cache) {
  const base = baseRoot(cache);
  const work = fs.mkdtempSync(path.join(cache, 'root-test-'));
  const root = path.join(work, 'root');
  mustRun('cp', ['-a', base, root], 5 * MINUTE);
  fs.copyFileSync('/etc/resolv.conf', path.join(root, 'etc/resolv.conf'));
  return { work, root };
}

// A command inside `root`, in a mount namespace of its own with /proc mounted.
// `user` runs it as that user ("uid:gid").
export function rootArgs(root, user, cmd) {
  const chroot = user ? `exec chroot --userspec=${user} "$0" "$@"` : 'exec chroot "$0" "$@"';
  return ['--mount', '--propagation', 'private', '--fork', '--', 'sh', '-c', `mount -t proc proc "$0/proc" && ${chroot}`, root, ...cmd];
}
export const ROOT_ENV = { PATH: '/usr/sbin:/usr/bin:/sbin:/bin', LANG: 'C.UTF-8', DEBIAN_FRONTEND: 'noninteractive', HOME: '/root' };
export const inRoot = (root, cmd, limitMs, env = ROOT_ENV) => mustRun('unshare', rootArgs(root, null, cmd), limitMs, { env });

// The processes whose root folder is `root`.
export function processesIn(root) {
  return fs.readdirSync('/proc').filter((p) => /^\d+$/.test(p)).filter((p) => {
    try { return fs.readlinkSync(`/proc/${p}/root`) === root; } catch { return false; }
  });
}

// No mount and no process may be left in `dir` before it is removed.
export function assertNothingLeftIn(dir) {
  assert.deepEqual(processesIn(dir), [], 'processes left in the test root');
  const mounts = fs.readFileSync('/proc/self/mountinfo', 'utf8').split('\n').map((l) => l.split(' ')[4]).filter(Boolean);
  assert.deepEqual(mounts.filter((m) => m === dir || m.startsWith(dir + '/')), [], 'mounts left in the test root');
}
