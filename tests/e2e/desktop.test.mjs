// The desktop program as a whole: its native window on a virtual X display,
// browser mode without a display or without the window module, and the
// installed (packaged) program.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { EventEmitter } from 'node:events';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { ADDRESS_LINE, SLOW_STEP_MS, startXvfb, waitFor as pollFor } from './lib/tavrin.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const BIN = process.env.TAVRIN_BIN;
const BUILD = process.env.TAVRIN_BUILD_DIR ?? (BIN ? path.dirname(BIN) : undefined);
const MODULE = BIN ? path.join(path.dirname(BIN), 'libtavrin-webview.so') : '';
const ARTIFACTS = path.join(HERE, 'artifacts');
const TITLE = '\u23F1 Tavrin';

const have = (cmd) => spawnSync('sh', ['-c', `command -v ${cmd}`]).status === 0;
// Some checks start a process (xdotool, a screenshot): poll them every 100 ms.
const waitFor = (what, fn, timeoutMs) => pollFor(what, fn, timeoutMs, 100);

function tempDir(name) {
  return fs.mkdtempSync(path.join(os.tmpdir(), `tavrin-${name}-`));
}

// Environment for a child: ours minus any display, plus `extra`.
function childEnv(extra) {
  const env = { ...process.env };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  delete env.TAVRIN_HEADLESS;
  return { ...env, ...extra };
}

// Starts the program; collects its output and its end.
function startTavrin(bin, env) {
  const child = spawn(bin, [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  const out = { stdout: '', stderr: '' };
  child.stdout.on('data', (d) => (out.stdout += d));
  child.stderr.on('data', (d) => (out.stderr += d));
  const ended = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  return { child, out, ended };
}

// The program's end, or null when it has not ended within `ms`.
async function endedWithin(run, ms) {
  let timer;
  const late = new Promise((resolve) => { timer = setTimeout(() => resolve(null), ms); });
  try {
    return await Promise.race([run.ended, late]);
  } finally {
    clearTimeout(timer);
  }
}

async function stop(run) {
  if (run.child.exitCode === null && run.child.signalCode === null) {
    run.child.kill('SIGKILL');
    await run.ended;
  }
}

// The first snapshot of the event stream.
async function firstSnapshot(port) {
  const ctl = new AbortController();
  const timer = setTimeout(() => ctl.abort(), 3000);
  try {
    const res = await fetch(`http://127.0.0.1:${port}/api/state`, { signal: ctl.signal });
    if (res.status !== 200) return null;
    const reader = res.body.getReader();
    const dec = new TextDecoder();
    let text = '';
    for (;;) {
      const { value, done } = await reader.read();
      if (done) return null;
      text += dec.decode(value, { stream: true });
      const m = /data: (.*)\n\n/.exec(text);
      if (m) return JSON.parse(m[1]);
    }
  } finally {
    clearTimeout(timer);
    ctl.abort();
  }
}

function mapsOf(pid) {
  return fs.readFileSync(`/proc/${pid}/maps`, 'utf8');
}

function assertNoGtk(pid) {
  const libs = mapsOf(pid)
    .split('\n')
    .filter((l) => /lib(gtk|gdk|webkit|javascriptcore)/i.test(l));
  assert.deepEqual(libs, [], 'browser mode maps no GTK or WebKit library');
}

// Programs under test pick a free port themselves (TAVRIN_PORT=0) and tell it
// on their address line, so no port is ever raced for.
async function printedPort(run, timeoutMs = SLOW_STEP_MS) {
  const m = await waitFor('the address line', () => ADDRESS_LINE.exec(run.out.stdout), timeoutMs);
  return Number(m[1]);
}

const addressLine = (port) => `[Tavrin] Serveur : http://127.0.0.1:${port}/`;
const countLines = (text, line) => text.split('\n').filter((l) => l === line).length;

// A screen with room around the 1280x780 main window.
const SCREEN = '1400x900x24';

// A fake "xdg-open" first on PATH: records what the program asked to open.
function fakeOpener(dir) {
  const bin = path.join(dir, 'fakebin');
  fs.mkdirSync(bin);
  const log = path.join(dir, 'opened.txt');
  fs.writeFileSync(path.join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$*" >> '${log}'\n`, { mode: 0o755 });
  return { PATH: `${bin}:${process.env.PATH}`, log };
}


// A connection to the X server of `display` as Xlib and xcb make one: by its
// abstract socket, which only the server holding that display number can have.
// The socket file of the same name is not the server's own: a server that ends
// removes the file of its number, and one started on that number at that moment
// (the other tests start and end theirs all the time) loses its file, or finds
// another server's there. Node cannot name an abstract socket: a short Python
// bridge connects, and the protocol's bytes go through its standard input and
// output. Gives { write, destroy, ended } and "data" events.
const X_BRIDGE = `
import os, socket, sys, threading
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.connect("\\0/tmp/.X11-unix/X" + sys.argv[1])
def up():
    while True:
        d = os.read(0, 65536)
        if not d:
            break
        s.sendall(d)
threading.Thread(target=up, daemon=True).start()
while True:
    d = s.recv(65536)
    if not d:
        break
    os.write(1, d)
`;
function connectX(display) {
  const bridge = spawn('python3', ['-c', X_BRIDGE, display.replace(':', '')], { stdio: ['pipe', 'pipe', 'pipe'] });
  let err = '';
  bridge.stderr.on('data', (d) => (err += d));
  const sock = new EventEmitter();
  bridge.stdout.on('data', (d) => sock.emit('data', d));
  sock.write = (bytes) => bridge.stdin.write(bytes);
  sock.destroy = () => bridge.kill();
  sock.ended = new Promise((resolve) => bridge.once('exit', (code, signal) => resolve(`the X connection ended (${code ?? signal}): ${err}`)));
  return sock;
}

// Asks a window to close the way a window manager does: a WM_DELETE_WINDOW
// client message, sent over the X11 protocol (Xvfb runs no window manager, and
// destroying the window from outside is not what a user's close does).
async function requestClose(display, windowId) {
  const sock = connectX(display);
  let buf = Buffer.alloc(0);
  const waiters = [];
  sock.on('data', (d) => {
    buf = Buffer.concat([buf, d]);
    while (waiters.length && buf.length >= waiters[0].n(buf)) {
      const w = waiters.shift();
      const n = w.n(buf);
      w.resolve(buf.subarray(0, n));
      buf = buf.subarray(n);
    }
  });
  const read = (n) => Promise.race([
    new Promise((resolve) => {
      waiters.push({ n, resolve });
      sock.emit('data', Buffer.alloc(0));
    }),
    sock.ended.then((why) => Promise.reject(new Error(why))),
  ]);
  const pad4 = (n) => (n + 3) & ~3;
  // Connection setup: little-endian, protocol 11.0, no authorisation.
  const setup = Buffer.alloc(12);
  setup.write('l', 0);
  setup.writeUInt16LE(11, 2);
  sock.write(setup);
  const reply = await read((b) => (b.length < 8 ? Infinity : 8 + 4 * b.readUInt16LE(6)));
  assert.equal(reply[0], 1, 'X connection accepted');
  const internAtom = async (name) => {
    const req = Buffer.alloc(8 + pad4(name.length));
    req[0] = 16; // InternAtom
    req.writeUInt16LE(req.length / 4, 2);
    req.writeUInt16LE(name.length, 4);
    req.write(name, 8, 'latin1');
    sock.write(req);
    const r = await read(() => 32);
    assert.equal(r[0], 1, `InternAtom ${name}`);
    return r.readUInt32LE(8);
  };
  const protocols = await internAtom('WM_PROTOCOLS');
  const deleteWindow = await internAtom('WM_DELETE_WINDOW');
  const ev = Buffer.alloc(44);
  ev[0] = 25; // SendEvent, no propagation, empty event mask
  ev.writeUInt16LE(11, 2);
  ev.writeUInt32LE(windowId, 4);
  ev[12] = 33; // ClientMessage
  ev[13] = 32; // format
  ev.writeUInt32LE(windowId, 16);
  ev.writeUInt32LE(protocols, 20);
  ev.writeUInt32LE(deleteWindow, 24);
  sock.write(ev);
  const sync = Buffer.alloc(4);
  sync[0] = 43; // GetInputFocus: its reply means the event went through
  sync.writeUInt16LE(1, 2);
  sock.write(sync);
  const r = await read(() => 32);
  sock.destroy();
  assert.equal(r[0], 1, 'SendEvent accepted');
}

const noBin = !BIN || !fs.existsSync(BIN);

test('native window: title, live page, screenshot, closing ends the process', { skip: noBin || !fs.existsSync(MODULE) || !have('Xvfb') || !have('xdotool') }, async () => {
  const x = await startXvfb(SCREEN);
  const data = tempDir('window');
  const run = startTavrin(BIN, childEnv({ DISPLAY: x.display, TAVRIN_PORT: '0', TAVRIN_DATA_DIR: data }));
  const xdo = (...args) => spawnSync('xdotool', args, { env: { ...process.env, DISPLAY: x.display }, encoding: 'utf8' });
  try {
    const win = await waitFor(`a window named "${TITLE}"`, () => {
      const r = xdo('search', '--onlyvisible', '--name', `^${TITLE}$`);
      return r.status === 0 && r.stdout.trim().split('\n')[0];
    }, SLOW_STEP_MS);
    assert.equal(xdo('getwindowname', win).stdout.trim(), TITLE);
    assert.match(xdo('getwindowgeometry', win).stdout, /Geometry: 1280x780/);
    assert.equal(run.child.exitCode, null, 'still running');
    const port = await printedPort(run);

    // The operator page inside the window holds its live connection.
    await waitFor('connStatus.local.connected', async () => (await firstSnapshot(port))?.connStatus?.local?.connected === true, SLOW_STEP_MS);

    // Until the page has painted, the window shows only its background colour:
    // a screen of a few colours, where the painted page has text, borders and
    // smoothed edges. WebKit paints in software here, and its first paint after
    // the page went live takes long on a cold or busy machine, so that wait has
    // the slow-step deadline. The screenshot is then kept once two shots in a
    // row agree (the page settled) or, for a page that keeps moving, painted.
    const shots = tempDir('shots');
    const [prev, cur] = [path.join(shots, 'prev.png'), path.join(shots, 'cur.png')];
    let painted = false;
    const shoot = () => {
      if (fs.existsSync(cur)) fs.renameSync(cur, prev);
      const im = spawnSync('import', ['-display', x.display, '-window', 'root', cur]);
      if (im.status !== 0) throw new Error(`import: ${im.stderr}`);
      painted = Number(spawnSync('identify', ['-format', '%k', cur], { encoding: 'utf8' }).stdout) > 64;
      return painted;
    };
    await waitFor('a painted page in a screenshot', shoot, SLOW_STEP_MS);
    await waitFor('a settled page in a screenshot', () => {
      if (!shoot()) return false;
      const diff = spawnSync('compare', ['-metric', 'AE', prev, cur, 'null:'], { encoding: 'utf8' });
      return diff.stderr.trim() === '0';
    }, 10000).catch((e) => {
      if (!painted) throw e;
    });
    fs.mkdirSync(ARTIFACTS, { recursive: true });
    fs.copyFileSync(cur, path.join(ARTIFACTS, 'desktop-main-window.png'));
    fs.rmSync(shots, { recursive: true, force: true });

    await requestClose(x.display, Number(win));
    const end = await endedWithin(run, SLOW_STEP_MS);
    assert.deepEqual(end, { code: 0, signal: null }, `closing the window ends the program; stderr: ${run.out.stderr}`);
    assert.equal(countLines(run.out.stdout, addressLine(port)), 1);
  } finally {
    await stop(run);
    x.proc.kill();
    fs.rmSync(data, { recursive: true, force: true });
  }
});

test('native window: Ctrl+C in the console ends the program quietly', { skip: noBin || !fs.existsSync(MODULE) || !have('Xvfb') || !have('xdotool') }, async () => {
  const x = await startXvfb(SCREEN);
  const data = tempDir('window-int');
  const run = startTavrin(BIN, childEnv({ DISPLAY: x.display, TAVRIN_PORT: '0', TAVRIN_DATA_DIR: data }));
  try {
    await waitFor('the main window', () => {
      const r = spawnSync('xdotool', ['search', '--onlyvisible', '--name', `^${TITLE}$`], { env: { ...process.env, DISPLAY: x.display } });
      return r.status === 0;
    }, SLOW_STEP_MS);
    run.child.kill('SIGINT');
    assert.deepEqual(await endedWithin(run, SLOW_STEP_MS), { code: 0, signal: null }, run.out.stderr);
  } finally {
    await stop(run);
    x.proc.kill();
    fs.rmSync(data, { recursive: true, force: true });
  }
});

test('window module: bridge calls open one display window (launcher_test under Xvfb)', { skip: noBin || !fs.existsSync(MODULE) || !have('Xvfb') || !BUILD || !fs.existsSync(path.join(BUILD, 'tests', 'launcher_test')) }, async () => {
  const x = await startXvfb(SCREEN);
  try {
    const r = spawnSync(path.join(BUILD, 'tests', 'launcher_test'), ['--gtest_filter=WebviewModule.*'], {
      env: { ...childEnv({ DISPLAY: x.display, TAVRIN_WEBVIEW_MODULE: MODULE }) },
      encoding: 'utf8',
      timeout: 120000,
    });
    assert.equal(r.status, 0, r.stdout + r.stderr);
    assert.match(r.stdout, /\[  PASSED  \] 1 test/);
    assert.doesNotMatch(r.stdout, /SKIPPED/);
  } finally {
    x.proc.kill();
  }
});

// Browser mode: prints its address once, serves, maps no GTK, ends quietly on SIGINT.
async function browserMode(bin, extraEnv, { expectOpened, expectNoGtk = true }) {
  const data = tempDir('browser');
  const opener = fakeOpener(data);
  const run = startTavrin(bin, childEnv({ TAVRIN_PORT: '0', TAVRIN_DATA_DIR: data, PATH: opener.PATH, ...extraEnv }));
  try {
    const port = await printedPort(run);
    const res = await fetch(`http://127.0.0.1:${port}/`);
    assert.equal(res.status, 200);
    assert.match(await res.text(), /<html|<!doctype/i);
    if (expectNoGtk) assertNoGtk(run.child.pid);
    if (expectOpened) {
      // The opener's line once it is whole: the file is there from the moment
      // the opener opens it, before its line is written.
      const opened = await waitFor('the browser opener', () => fs.existsSync(opener.log) && /\n$/.test(fs.readFileSync(opener.log, 'utf8')), SLOW_STEP_MS)
        .then(() => fs.readFileSync(opener.log, 'utf8'));
      assert.equal(opened, `http://127.0.0.1:${port}/\n`);
    } else {
      assert.equal(fs.existsSync(opener.log), false, 'no browser without a display');
    }
    run.child.kill('SIGINT');
    const end = await endedWithin(run, SLOW_STEP_MS);
    assert.deepEqual(end, { code: 0, signal: null });
    assert.equal(countLines(run.out.stdout, addressLine(port)), 1, run.out.stdout);
    return run.out;
  } finally {
    await stop(run);
    fs.rmSync(data, { recursive: true, force: true });
  }
}

test('browser mode without a display', { skip: noBin }, async () => {
  const out = await browserMode(BIN, {}, { expectOpened: false });
  assert.equal(out.stderr, '', 'ends quietly');
});

test('browser mode without the window module (display set)', { skip: noBin }, async () => {
  // A copy of the program with its pages but without the module beside it.
  const dir = tempDir('nomodule');
  try {
    fs.copyFileSync(BIN, path.join(dir, 'tavrin'));
    fs.chmodSync(path.join(dir, 'tavrin'), 0o755);
    fs.cpSync(path.join(BUILD, 'resources'), path.join(dir, 'resources'), { recursive: true });
    const out = await browserMode(path.join(dir, 'tavrin'), { DISPLAY: ':77' }, { expectOpened: true });
    assert.equal(out.stderr, '');
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('browser mode when the display cannot be opened', { skip: noBin || !fs.existsSync(MODULE) }, async () => {
  // The module loads but finds no X server: browser mode, with one note.
  const out = await browserMode(BIN, { DISPLAY: ':78' }, { expectOpened: true, expectNoGtk: false });
  assert.match(out.stderr, /\[Tavrin\] Fenêtre native indisponible/);
});

test('browser mode with the operator page missing: address printed, no browser', { skip: noBin }, async () => {
  // A copy of the program without its pages: "/" answers 404 until the probe gives up.
  const dir = tempDir('nopages');
  const opener = fakeOpener(dir);
  fs.copyFileSync(BIN, path.join(dir, 'tavrin'));
  fs.chmodSync(path.join(dir, 'tavrin'), 0o755);
  const run = startTavrin(path.join(dir, 'tavrin'), childEnv({ DISPLAY: ':76', TAVRIN_PORT: '0', TAVRIN_DATA_DIR: path.join(dir, 'data'), PATH: opener.PATH }));
  try {
    const t0 = Date.now();
    const port = await printedPort(run);
    assert.ok(Date.now() - t0 >= 7500, 'printed once the probe gave up');
    assert.equal((await fetch(`http://127.0.0.1:${port}/`)).status, 404);
    assert.equal(fs.existsSync(opener.log), false, 'no browser for a service that is not ready');
    run.child.kill('SIGINT');
    assert.deepEqual(await endedWithin(run, SLOW_STEP_MS), { code: 0, signal: null });
    assert.equal(countLines(run.out.stdout, addressLine(port)), 1);
  } finally {
    await stop(run);
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('TAVRIN_HEADLESS: no window and no browser even with a display', { skip: noBin }, async () => {
  const out = await browserMode(BIN, { DISPLAY: ':79', TAVRIN_HEADLESS: '1' }, { expectOpened: false });
  assert.equal(out.stderr, '');
});

// A start-up failure: one line on standard error, the same line with its time
// in the start-up log (in the data folder, or in the temporary folder when the
// data folder is what cannot be made), a failure status, no address line.
const STARTUP_FAILURES = [
  { what: 'the port taken on every IPv4 address', port: true, line: (port) => new RegExp(`^\\[Tavrin\\].*${port}`), logIn: 'data' },
  { what: 'the port taken, on a desktop', port: true, desktop: true, line: (port) => new RegExp(`^\\[Tavrin\\].*${port}`), logIn: 'data' },
  { what: 'a data folder that cannot be made', blockData: true, line: () => /^\[Tavrin\] Impossible de créer le dossier de données /, logIn: 'tmp' },
];
for (const c of STARTUP_FAILURES) {
  test(`a start-up failure (${c.what}) prints one line, logs it and ends with a failure status`, { skip: noBin || (c.desktop && !BUILD) }, async () => {
    const blocker = net.createServer();
    await new Promise((r) => blocker.listen(0, '0.0.0.0', r));
    const taken = blocker.address().port;
    const dir = tempDir('fail');
    const tmp = path.join(dir, 'tmp');
    fs.mkdirSync(tmp);
    let data = path.join(dir, 'data');
    if (c.blockData) {
      fs.writeFileSync(path.join(dir, 'file'), 'in the way');
      data = path.join(dir, 'file', 'data');
    }
    // On a desktop the user is told in an error box (zenity): a fake one
    // records what it was asked to show. The program is a copy without the
    // window module, whose note would be a second line.
    let bin = BIN;
    const desktop = {};
    const boxLog = path.join(dir, 'box.txt');
    if (c.desktop) {
      bin = path.join(dir, 'tavrin');
      fs.copyFileSync(BIN, bin);
      fs.chmodSync(bin, 0o755);
      fs.cpSync(path.join(BUILD, 'resources'), path.join(dir, 'resources'), { recursive: true });
      fs.mkdirSync(path.join(dir, 'fakebin'));
      fs.writeFileSync(path.join(dir, 'fakebin', 'zenity'), `#!/bin/sh\nprintf '%s\\n' "$@" > '${boxLog}'\n`, { mode: 0o755 });
      Object.assign(desktop, { DISPLAY: ':79', PATH: `${path.join(dir, 'fakebin')}:${process.env.PATH}` });
    }
    const run = startTavrin(bin, childEnv({ TAVRIN_PORT: String(c.port ? taken : 0), TAVRIN_DATA_DIR: data, TMPDIR: tmp, ...desktop }));
    try {
      const end = await endedWithin(run, SLOW_STEP_MS);
      assert.deepEqual(end, { code: 1, signal: null });
      const lines = run.out.stderr.trim().split('\n');
      assert.equal(lines.length, 1, run.out.stderr);
      assert.match(lines[0], c.line(taken));
      assert.doesNotMatch(run.out.stdout, /Serveur :/);
      const log = path.join(c.logIn === 'data' ? data : tmp, 'tavrin_startup.log');
      const logged = fs.readFileSync(log, 'utf8');
      assert.match(logged, /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC /);
      assert.equal(logged.slice(24), lines[0] + '\n');
      if (c.desktop) {
        const shown = lines[0].replace(/^\[Tavrin\] /, '');
        assert.equal(fs.readFileSync(boxLog, 'utf8'), `--error\n--no-markup\n--title=Tavrin\n--text=${shown}\n\nJournal : ${log}\n`);
      } else {
        assert.equal(fs.existsSync(boxLog), false, 'no error box without a desktop');
      }
    } finally {
      await stop(run);
      blocker.close();
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });
}

test('installed program runs in packaged mode', { skip: noBin || !BUILD || !have('cmake') }, async () => {
  const prefix = tempDir('prefix');
  const home = tempDir('home');
  try {
    const inst = spawnSync('cmake', ['--install', BUILD, '--prefix', prefix], { encoding: 'utf8' });
    assert.equal(inst.status, 0, inst.stdout + inst.stderr);
    for (const f of ['bin/tavrin', 'share/tavrin/minuteur_combat.html', 'share/tavrin/graphiste.html', 'share/applications/tavrin.desktop'])
      assert.ok(fs.existsSync(path.join(prefix, f)), f);
    assert.match(fs.readFileSync(path.join(prefix, 'share/applications/tavrin.desktop'), 'utf8'), /^Exec=tavrin$/m);
    assert.ok(fs.existsSync(path.join(prefix, 'share/icons/hicolor/256x256/apps/tavrin.png')), 'icon');
    for (const size of [16, 22, 24, 32, 48, 64, 128, 256])
      assert.ok(fs.existsSync(path.join(prefix, `share/icons/hicolor/${size}x${size}/apps/tavrin.png`)), `icon ${size}`);
    assert.match(fs.readFileSync(path.join(prefix, 'share/man/man1/tavrin.1'), 'utf8'), /^\.TH TAVRIN 1 /);
    const installedModule = path.join(prefix, 'lib/tavrin/libtavrin-webview.so');
    if (fs.existsSync(MODULE)) {
      assert.ok(fs.existsSync(installedModule), 'window module in the private library folder');
      // Found there: with a display that cannot be opened, the module loads and says so.
      const out = await browserMode(path.join(prefix, 'bin', 'tavrin'), { DISPLAY: ':78', HOME: home }, { expectOpened: true, expectNoGtk: false });
      assert.match(out.stderr, /\[Tavrin\] Fenêtre native indisponible \(pas d'affichage\)/);
    }

    const env = childEnv({ TAVRIN_PORT: '0', HOME: home });
    delete env.TAVRIN_DATA_DIR;
    delete env.LOCALAPPDATA;
    delete env.XDG_DATA_HOME;
    const run = startTavrin(path.join(prefix, 'bin', 'tavrin'), env);
    try {
      const port = await printedPort(run);
      const page = await (await fetch(`http://127.0.0.1:${port}/`)).text();
      assert.equal(page, fs.readFileSync(path.join(prefix, 'share/tavrin/minuteur_combat.html'), 'utf8'));
      // Packaged mode keeps its data in the user's data folder.
      assert.ok(fs.existsSync(path.join(home, '.local/share/Tavrin/exports')));
      run.child.kill('SIGTERM');
      assert.deepEqual(await endedWithin(run, SLOW_STEP_MS), { code: 0, signal: null });
      assert.equal(run.out.stderr, '');
    } finally {
      await stop(run);
    }
  } finally {
    fs.rmSync(prefix, { recursive: true, force: true });
    fs.rmSync(home, { recursive: true, force: true });
  }
});
