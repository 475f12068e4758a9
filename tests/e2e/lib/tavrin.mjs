// Starting and stopping the built program for end-to-end tests.
//
// startTavrin() runs $TAVRIN_BIN (through $TAVRIN_RUNNER when that is set,
// for instance Wine for the Windows program) on a free port with a temporary data folder
// (TAVRIN_PORT, TAVRIN_DATA_DIR; TAVRIN_HEADLESS so no browser or window is
// opened unless a test asks for one), waits until "/api/ping" answers, and
// gives back a handle whose stop() interrupts the program (SIGINT), kills it
// after a deadline (SIGKILL) and removes the temporary folder. Node 18 APIs only.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const HERE = path.dirname(fileURLToPath(import.meta.url));

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The deadline for a step whose length is the machine's, not the program's: a
// process starting or ending, a first paint, a browser or a dialog coming up
// under Xvfb. These take a few seconds on a cold or busy machine; the deadline
// is there to end a test that hangs, not to time the step.
export const SLOW_STEP_MS = 30000;

// The built program: $TAVRIN_BIN (set by CTest), else the default build folder.
export function tavrinBin() {
  return process.env.TAVRIN_BIN || path.resolve(HERE, '../../../build/tavrin');
}

// A TCP port that was free a moment ago on 127.0.0.1.
export function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// Thrown by a waitFor() condition when what it waits for can no longer come
// (the process it waits on has ended): the wait ends at once with this error.
export class GaveUp extends Error {}

// Polls fn() until it gives a truthy value (which is returned) or the time is
// up (which throws, naming `what` and the last value or error seen).
export async function waitFor(what, fn, timeoutMs = 10000, everyMs = 20) {
  const end = Date.now() + timeoutMs;
  let last;
  while (Date.now() < end) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) {
      if (e instanceof GaveUp) throw e;
      last = e;
    }
    await sleep(everyMs);
  }
  throw new Error(`timed out waiting for ${what} (last: ${last && last.message ? last.message : last})`);
}

// fetch with a time limit (AbortController works on Node 18).
export async function fetchWithin(url, options = {}, limitMs = 5000) {
  const ac = new AbortController();
  const timer = setTimeout(() => ac.abort(), limitMs);
  try {
    return await fetch(url, { ...options, signal: ac.signal });
  } finally {
    clearTimeout(timer);
  }
}

function exited(child) {
  return child.exitCode !== null || child.signalCode !== null;
}

function waitExit(child, ms) {
  if (exited(child)) return Promise.resolve(true);
  return new Promise((resolve) => {
    const timer = setTimeout(() => resolve(false), ms);
    child.once('exit', () => {
      clearTimeout(timer);
      resolve(true);
    });
  });
}

// The line on which the program tells the address it serves (the Windows
// console ends it with CR LF).
export const ADDRESS_LINE = /\[Tavrin\] Serveur : http:\/\/127\.0\.0\.1:(\d+)\/\r?\n/;

/**
 * Starts the program and waits until it answers.
 * options.env: extra environment (a value of undefined removes a variable);
 * options.dataDir: a data folder to use (kept at stop); options.port (by
 * default the program picks a free port itself and tells it on its address
 * line, so that no other process on a busy machine can take it in between);
 * options.readyMs: how long to wait for "/api/ping" (default SLOW_STEP_MS);
 * options.args: command-line arguments.
 * Returns { port, base, dataDir, child, output(), stop() }.
 */
export async function startTavrin(options = {}) {
  const ownDir = !options.dataDir;
  const dataDir = options.dataDir || fs.mkdtempSync(path.join(os.tmpdir(), 'tavrin-e2e-'));
  const env = { ...process.env, TAVRIN_PORT: String(options.port || 0), TAVRIN_DATA_DIR: dataDir, TAVRIN_HEADLESS: '1' };
  for (const [k, v] of Object.entries(options.env || {})) {
    if (v === undefined) delete env[k];
    else env[k] = String(v);
  }
  const runner = process.env.TAVRIN_RUNNER;
  const args = options.args || [];
  const child = runner
    ? spawn(runner, [tavrinBin(), ...args], { env, stdio: ['ignore', 'pipe', 'pipe'] })
    : spawn(tavrinBin(), args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  child.stdout.on('data', (d) => { out += d; });
  child.stderr.on('data', (d) => { out += d; });
  let spawnError = null;
  child.once('error', (e) => { spawnError = e; });

  const handle = {
    port: Number(env.TAVRIN_PORT),
    base: '',
    dataDir,
    child,
    output: () => out,
    async stop(graceMs = 5000) {
      if (!exited(child) && !spawnError) {
        child.kill('SIGINT');
        if (!(await waitExit(child, graceMs))) {
          child.kill('SIGKILL');
          await waitExit(child, 5000);
        }
      }
      if (ownDir) fs.rmSync(dataDir, { recursive: true, force: true });
    },
  };

  try {
    await waitFor('the program to answer /api/ping', async () => {
      if (spawnError) throw new GaveUp(spawnError.message);
      if (exited(child)) throw new GaveUp(`the program ended early (${child.exitCode ?? child.signalCode})`);
      if (!handle.port) {
        const m = ADDRESS_LINE.exec(out);
        if (!m) return false;
        handle.port = Number(m[1]);
      }
      handle.base = `http://127.0.0.1:${handle.port}`;
      const r = await fetchWithin(`${handle.base}/api/ping`, {}, 1000);
      return r.status === 200 && (await r.text()) === '{"ok":true}';
    }, options.readyMs || SLOW_STEP_MS, 50);
  } catch (e) {
    await handle.stop(1000);
    if (spawnError) throw spawnError;
    throw new Error(`${e.message}\n--- program output ---\n${out}`);
  }
  return handle;
}

// An X server of our own on a free display number: { proc, display }. It must not
// reset when its last client leaves (-noreset): the tests' short xdotool calls come
// and go, and a program connecting while the server regenerates is turned away
// ("cannot open display"), which zenity reports as a cancel.
export async function startXvfb(screen = '1280x800x24') {
  const proc = spawn('Xvfb', ['-displayfd', '3', '-noreset', '-screen', '0', screen, '-nolisten', 'tcp'], {
    stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
  });
  let num = '';
  let err = '';
  proc.stdio[3].on('data', (d) => (num += d));
  proc.stderr.on('data', (d) => (err += d));
  try {
    await waitFor('Xvfb to tell its display', () => {
      if (exited(proc)) throw new Error(`Xvfb ended (${proc.exitCode ?? proc.signalCode}): ${err}`);
      return /\d+\n/.test(num);
    }, SLOW_STEP_MS, 50);
  } catch (e) {
    proc.kill();
    throw e;
  }
  return { proc, display: `:${num.trim()}` };
}

// POST a JSON body; the parsed JSON answer.
export async function postJson(base, pathAndQuery, body) {
  const r = await fetchWithin(`${base}${pathAndQuery}`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
  });
  if (r.status !== 200) throw new Error(`POST ${pathAndQuery}: ${r.status}`);
  return r.json();
}

// Follows the event stream "/api/state" and calls onSnapshot(snapshot) for
// every event until it returns true; resolves with that snapshot. Rejects
// after limitMs, or when the stream ends first.
export async function followState(base, onSnapshot, limitMs = 10000, query = '') {
  const ac = new AbortController();
  const timer = setTimeout(() => ac.abort(), limitMs);
  try {
    const r = await fetch(`${base}/api/state${query}`, { signal: ac.signal });
    if (r.status !== 200) throw new Error(`/api/state: ${r.status}`);
    const decoder = new TextDecoder();
    let buf = '';
    for await (const chunk of r.body) {
      buf += decoder.decode(chunk, { stream: true });
      let end;
      while ((end = buf.indexOf('\n\n')) >= 0) {
        const event = buf.slice(0, end);
        buf = buf.slice(end + 2);
        if (!event.startsWith('data: ')) throw new Error(`unexpected event: ${event.slice(0, 80)}`);
        const snap = JSON.parse(event.slice(6));
        if (onSnapshot(snap)) return snap;
      }
    }
    throw new Error('the event stream ended');
  } finally {
    clearTimeout(timer);
    ac.abort();
  }
}
