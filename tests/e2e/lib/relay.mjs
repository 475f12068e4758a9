// A real local relay (deploy/relay/relay-local: the relay node behind nginx,
// Redis for several nodes) for end-to-end tests, and the clients that speak to it
// trusting its throwaway CA. Node 18 APIs only.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import https from 'node:https';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import zlib from 'node:zlib';
import WebSocket from 'ws';
import { SLOW_STEP_MS, waitFor } from './tavrin.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
export const RELAY_LOCAL = path.resolve(HERE, '../../../deploy/relay/relay-local');

function portFree(port) {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.once('error', () => resolve(false));
    s.listen(port, '127.0.0.1', () => s.close(() => resolve(true)));
  });
}

// count consecutive TCP ports on 127.0.0.1 that were free a moment ago.
async function freePorts(count) {
  for (let tries = 0; tries < 50; tries++) {
    const base = 20000 + Math.floor(Math.random() * 40000);
    let ok = true;
    for (let i = 0; i < count && ok; i++) ok = await portFree(base + i);
    if (ok) return base;
  }
  throw new Error('no free ports');
}

function exited(child) {
  return child.exitCode !== null || child.signalCode !== null;
}

/**
 * Starts relay-local and waits for its "relay ready: ..." line.
 * options: nodes (default 1), roomTtl (seconds), connPerAddr, redis (Redis even for one
 * node), headTime (seconds a request head may take).
 * Returns { port, ports, host, caFile, ca, dir, output(), stop() }; stop()
 * sends SIGTERM and waits for relay-local to have stopped everything.
 */
export async function startRelay(options = {}) {
  const nodes = options.nodes || 1;
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tavrin-relay-'));
  const args = ['--dir', dir, '--nodes', String(nodes)];
  if (options.roomTtl) args.push('--room-ttl', String(options.roomTtl));
  if (options.connPerAddr) args.push('--conn-per-addr', String(options.connPerAddr));
  if (options.redis) args.push('--redis');
  if (options.headTime) args.push('--head-time', String(options.headTime));
  for (let attempt = 0; ; attempt++) {
    const port = await freePorts(nodes);
    const child = spawn(RELAY_LOCAL, ['--port', String(port), ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    child.stdout.on('data', (d) => { out += d; });
    child.stderr.on('data', (d) => { out += d; });
    const stop = async () => {
      if (!exited(child)) {
        child.kill('SIGTERM');
        await waitFor('relay-local to stop', () => exited(child), 10000);
      }
    };
    try {
      // A slow step: relay-local makes its certificates and starts Redis,
      // the nodes and nginx one process after another (on a
      // machine running two test suites at once: 9 to 14 s).
      const line = await waitFor('relay ready', () => {
        if (exited(child)) throw new Error(`relay-local ended: ${out}`);
        return /^relay ready: .*$/m.exec(out)?.[0];
      }, SLOW_STEP_MS);
      const caFile = path.join(dir, 'ca.crt');
      return {
        port,
        ports: Array.from({ length: nodes }, (_, i) => port + i),
        host: `localhost:${port}`,
        readyLine: line,
        caFile,
        ca: fs.readFileSync(caFile),
        dir,
        output: () => out,
        async stop() {
          await stop();
          fs.rmSync(dir, { recursive: true, force: true });
        },
      };
    } catch (e) {
      await stop();
      // A port taken between the check and nginx's bind: try other ports.
      if (attempt < 3 && /Address already in use/.test(out)) continue;
      fs.rmSync(dir, { recursive: true, force: true });
      throw e;
    }
  }
}

// One HTTPS request trusting the relay's CA: { status, headers, body }.
export function httpsRequest(relay, port, pathAndQuery, { method = 'GET', headers = {}, body, limitMs = 5000 } = {}) {
  return new Promise((resolve, reject) => {
    const req = https.request({ host: '127.0.0.1', servername: 'localhost', port, path: pathAndQuery, method, headers, ca: relay.ca },
      (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks).toString('utf8') }));
      });
    req.setTimeout(limitMs, () => req.destroy(new Error(`${method} ${pathAndQuery}: no answer in ${limitMs} ms`)));
    req.on('error', reject);
    if (body !== undefined) req.write(body);
    req.end();
  });
}

/**
 * A remote window's WebSocket to the relay. Resolves once open with
 * { ws, messages: [{ text, at }] }; rejects with the HTTP status when the
 * upgrade is refused. Like a browser, it offers compressed messages unless
 * perMessageDeflate is false.
 */
export function openWindow(relay, port, pathAndQuery, { perMessageDeflate = true } = {}) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(`wss://localhost:${port}${pathAndQuery}`, { ca: relay.ca, handshakeTimeout: 5000, perMessageDeflate });
    const messages = [];
    ws.on('message', (data, isBinary) => { if (!isBinary) messages.push({ text: data.toString('utf8'), at: Date.now() }); });
    ws.once('unexpected-response', (req, res) => {
      const err = new Error(`upgrade refused: ${res.statusCode}`);
      err.status = res.statusCode;
      req.destroy();
      reject(err);
    });
    ws.once('error', reject);
    ws.once('open', () => resolve({ ws, messages }));
  });
}

/**
 * Follows an event stream through the relay and calls onData(parsed JSON) for
 * every event until it returns true; resolves with { status, value }. A
 * refused stream resolves at once with its status.
 */
// With `gzip`, the stream is asked for gzip-compressed and read through a gunzip
// stream (each event must come out as soon as its bytes arrive); the result
// says which Content-Encoding came.
export function followEvents(relay, port, pathAndQuery, onData, limitMs = 10000, { gzip = false } = {}) {
  return new Promise((resolve, reject) => {
    const headers = { Accept: 'text/event-stream', ...(gzip ? { 'Accept-Encoding': 'gzip' } : {}) };
    const req = https.get({ host: '127.0.0.1', servername: 'localhost', port, path: pathAndQuery, ca: relay.ca,
      headers }, (res) => {
      if (res.statusCode !== 200) { res.resume(); resolve({ status: res.statusCode }); return; }
      const encoding = res.headers['content-encoding'] || '';
      const body = encoding === 'gzip' ? res.pipe(zlib.createGunzip()) : res;
      let buf = '';
      body.setEncoding('utf8');
      body.on('error', reject);
      body.on('data', (chunk) => {
        buf += chunk;
        let end;
        while ((end = buf.indexOf('\n\n')) >= 0) {
          const event = buf.slice(0, end);
          buf = buf.slice(end + 2);
          const data = event.split('\n').filter((l) => l.startsWith('data: ')).map((l) => l.slice(6)).join('\n');
          if (!data) continue;
          if (onData(JSON.parse(data))) { req.destroy(); resolve({ status: 200, value: JSON.parse(data), encoding }); return; }
        }
      });
      body.on('end', () => reject(new Error('the event stream ended')));
    });
    req.setTimeout(limitMs, () => req.destroy(new Error(`event stream: nothing in ${limitMs} ms`)));
    req.on('error', reject);
  });
}
