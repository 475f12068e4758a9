// A real OBS Studio for the benchmark and the end-to-end test of the OBS push:
// Debian's obs-studio (obs-websocket 5 built in), started under an X server of
// our own with software GL and a home folder of its own, its websocket server
// on a free loopback port with a password (OBS reads those settings from
// global.ini, section [OBSWebSocket]), and a small obs-websocket 5 client.
//
// obsMissing() says why OBS cannot run here (null when it can). startObs()
// gives { port, password, client, log(), stop() }.
import { spawn, spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import { freePort, sleep, startXvfb, waitFor, SLOW_STEP_MS } from './tavrin.mjs';

const require = createRequire(path.join(path.dirname(fileURLToPath(import.meta.url)), '../package.json'));
const WebSocket = require('ws');

const which = (cmd) => spawnSync('sh', ['-c', `command -v ${cmd}`]).status === 0;

export function obsMissing() {
  if (process.platform !== 'linux') return 'OBS is driven under Xvfb on Linux only';
  if (!which('obs')) return 'obs is not installed (bash scripts/install-obs)';
  if (!which('Xvfb')) return 'Xvfb is not installed (bash scripts/install-deps)';
  const plugin = ['/usr/lib/x86_64-linux-gnu/obs-plugins/obs-websocket.so', '/usr/lib/obs-plugins/obs-websocket.so'];
  if (!plugin.some((p) => fs.existsSync(p))) return 'this OBS has no obs-websocket plugin';
  return null;
}

// obs-websocket 5's authentication string for a Hello's salt and challenge.
export function obsAuth(password, salt, challenge) {
  const sha = (t) => crypto.createHash('sha256').update(t).digest('base64');
  return sha(sha(password + salt) + challenge);
}

// One identified obs-websocket 5 session: request(type, data) resolves with the
// response's responseData, or rejects with the request status's comment.
export async function obsClient(port, password) {
  const ws = new WebSocket(`ws://127.0.0.1:${port}`);
  const pending = new Map();
  let next = 1;
  await new Promise((resolve, reject) => {
    ws.once('error', reject);
    ws.once('close', (code) => reject(new Error(`OBS closed the session (${code})`)));
    ws.on('message', (d) => {
      const m = JSON.parse(String(d));
      if (m.op === 0) {
        const auth = m.d.authentication;
        const identify = { rpcVersion: 1, eventSubscriptions: 0 };
        if (auth) identify.authentication = obsAuth(password, auth.salt, auth.challenge);
        ws.send(JSON.stringify({ op: 1, d: identify }));
      } else if (m.op === 2) {
        resolve();
      } else if (m.op === 7) {
        const p = pending.get(m.d.requestId);
        if (!p) return;
        pending.delete(m.d.requestId);
        if (m.d.requestStatus.result) p.resolve(m.d.responseData || {});
        else p.reject(new Error(`${m.d.requestType}: ${m.d.requestStatus.code} ${m.d.requestStatus.comment || ''}`));
      }
    });
  });
  return {
    request(requestType, requestData = {}) {
      const requestId = String(next++);
      return new Promise((resolve, reject) => {
        pending.set(requestId, { resolve, reject });
        ws.send(JSON.stringify({ op: 6, d: { requestType, requestId, requestData } }));
      });
    },
    close() { ws.close(); },
  };
}

export async function startObs(options = {}) {
  const password = options.password || crypto.randomBytes(12).toString('hex');
  const port = await freePort();
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'tavrin-obs-'));
  const conf = path.join(home, '.config', 'obs-studio');
  fs.mkdirSync(conf, { recursive: true });
  // FirstRun: no auto-configuration wizard; no update check, no tray, no alerts.
  fs.writeFileSync(path.join(conf, 'global.ini'), [
    '[General]', 'FirstRun=true', 'EnableAutoUpdates=false', '',
    '[BasicWindow]', 'SysTrayEnabled=false', '',
    '[OBSWebSocket]', 'FirstLoad=false', 'ServerEnabled=true', `ServerPort=${port}`, 'AlertsEnabled=false',
    'AuthRequired=true', `ServerPassword=${password}`, '',
  ].join('\n'));
  const x = await startXvfb(options.screen || '1280x800x24');
  const obs = spawn('obs', ['--disable-shutdown-check', '--multi', '--disable-updater'], {
    env: { ...process.env, HOME: home, DISPLAY: x.display, LIBGL_ALWAYS_SOFTWARE: '1', QT_QPA_PLATFORM: 'xcb' },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let out = '';
  obs.stdout.on('data', (d) => { out += d; });
  obs.stderr.on('data', (d) => { out += d; });
  const stop = async () => {
    if (obs.exitCode === null && obs.signalCode === null) {
      obs.kill('SIGTERM');
      for (let i = 0; i < 100 && obs.exitCode === null && obs.signalCode === null; i++) await sleep(50);
      if (obs.exitCode === null && obs.signalCode === null) obs.kill('SIGKILL');
    }
    x.proc.kill();
    fs.rmSync(home, { recursive: true, force: true });
  };
  let client;
  try {
    client = await waitFor('OBS to answer on its websocket', async () => {
      if (obs.exitCode !== null || obs.signalCode !== null) throw new Error(`OBS ended (${obs.exitCode ?? obs.signalCode})`);
      if (!/WebSocketServer::Start\] Server started/.test(out)) return null;
      return obsClient(port, password);
    }, options.readyMs || SLOW_STEP_MS * 2, 200);
  } catch (e) {
    await stop();
    throw new Error(`${e.message}\n--- OBS output ---\n${out.slice(-4000)}`);
  }
  return {
    port, password, client, log: () => out,
    async stop() { client.close(); await stop(); },
  };
}

// A Text (FreeType 2) input in the current program scene, in a fixed font,
// with `settings` on top (text, or from_file and text_file).
export async function addTextInput(client, inputName, settings) {
  const { currentProgramSceneName } = await client.request('GetCurrentProgramScene');
  await client.request('CreateInput', {
    sceneName: currentProgramSceneName, inputName, inputKind: 'text_ft2_source_v2',
    inputSettings: { font: { face: 'DejaVu Sans Mono', style: 'Book', size: 72, flags: 0 }, ...settings },
  });
}

// What OBS renders of a source now: its screenshot, as the PNG's base64 text.
export async function screenshot(client, sourceName, width = 240) {
  const r = await client.request('GetSourceScreenshot', { sourceName, imageFormat: 'png', imageWidth: width });
  return r.imageData;
}
