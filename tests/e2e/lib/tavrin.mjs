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

/**
 * Starts the program and waits until it answers.
 * options.env: extra environment (a value of undefined removes a variable);
 * options.dataDir: a data folder to use (kept at stop); options.port;
 * options.readyMs: how long to wait for "/api/ping" (default 15 s);
 * options.args: command-line arguments.
 * Returns { port, base, dataDir, child, output(), stop() }.
 */
export async function startTavrin(options = {}) {
  const port = options.port || (await freePort());
  const ownDir = !options.dataDir;
  const dataDir = options.dataDir || fs.mkdtempSync(path.join(os.tmpdir(), 'tavrin-e2e-'));
  const env = { ...process.env, TAVRIN_PORT: String(port), TAVRIN_DATA_DIR: dataDir, TAVRIN_HEADLESS: '1' };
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

  const base = `http://127.0.0.1:${port}`;
  const handle = {
    port,
    base,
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
      if (spawnError) throw spawnError;
      if (exited(child)) throw new Error(`the program ended early (${child.exitCode ?? child.signalCode}): ${out}`);
      const r = await fetchWithin(`${base}/api/ping`, {}, 1000);
      return r.status === 200 && (await r.text()) === '{"ok":true}';
    }, options.readyMs || 15000, 50);
  } catch (e) {
    await handle.stop(1000);
    if (spawnError) throw spawnError;
    throw new Error(`${e.message}\n--- program output ---\n${out}`);
  }
  return handle;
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
