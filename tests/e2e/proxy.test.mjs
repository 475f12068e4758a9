// The console behind Debian's nginx with the example configuration of
// deploy/proxy (only its port, name and upstream filled in), both on loopback:
// the pages, "/ws" with a client we did not write (a fragmented action
// included), the event stream passed on event by event, and the token still
// needed by everyone who comes through the proxy. Then the operator page in
// chromium through the proxy.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import WebSocket from 'ws';
import { chromium } from 'playwright-core';
import { startTavrin, freePort, waitFor, fetchWithin, followState, SLOW_STEP_MS } from './lib/tavrin.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const EXAMPLE = path.resolve(HERE, '../../deploy/proxy/tavrin-nginx.conf');
const NGINX = process.env.TAVRIN_NGINX || '/usr/sbin/nginx';
const CHROMIUM = process.env.TAVRIN_CHROMIUM || '/usr/bin/chromium';
const NAME = 'tavrin.test';

const accepts = (port) => new Promise((resolve) => {
  const s = net.connect(port, '127.0.0.1', () => { s.destroy(); resolve(true); });
  s.once('error', () => resolve(false));
});

// nginx with the example site: its own prefix, pid and logs in a temporary folder.
async function startProxy(upstreamPort, port) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tavrin-proxy-'));
  let site = fs.readFileSync(EXAMPLE, 'utf8');
  // The directives themselves (a line of their own), not their mentions in comments.
  for (const [from, to] of [
    [/^(\s*)listen 80;$/m, `$1listen 127.0.0.1:${port};`],
    [/^(\s*)server_name tavrin\.example\.org;$/m, `$1server_name ${NAME};`],
    [/^(\s*)proxy_pass http:\/\/127\.0\.0\.1:8765;$/m, `$1proxy_pass http://127.0.0.1:${upstreamPort};`],
  ]) {
    assert.match(site, from, 'the example keeps its directive');
    site = site.replace(from, to);
  }
  fs.writeFileSync(path.join(dir, 'site.conf'), site);
  fs.writeFileSync(path.join(dir, 'nginx.conf'), `worker_processes 1;
daemon off;
pid ${dir}/nginx.pid;
error_log ${dir}/error.log warn;
events { worker_connections 256; }
http {
  access_log off;
  client_body_temp_path ${dir}/body;
  proxy_temp_path ${dir}/proxy;
  fastcgi_temp_path ${dir}/fastcgi;
  uwsgi_temp_path ${dir}/uwsgi;
  scgi_temp_path ${dir}/scgi;
  include ${dir}/site.conf;
}
`);
  const child = spawn(NGINX, ['-p', dir, '-e', `${dir}/error.log`, '-c', `${dir}/nginx.conf`], { stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  child.stdout.on('data', (d) => { out += d; });
  child.stderr.on('data', (d) => { out += d; });
  const stop = async () => {
    if (child.exitCode === null && child.signalCode === null) {
      const ended = new Promise((resolve) => child.once('exit', resolve));
      child.kill('SIGTERM');
      await ended;
    }
    fs.rmSync(dir, { recursive: true, force: true });
  };
  try {
    await waitFor('nginx to accept connections', async () => {
      if (child.exitCode !== null) throw new Error(`nginx ended: ${out}`);
      return accepts(port);
    }, SLOW_STEP_MS);
  } catch (e) {
    let log = '';
    try { log = fs.readFileSync(path.join(dir, 'error.log'), 'utf8'); } catch (_) { /* none written */ }
    await stop();
    throw new Error(`${e.message}\n--- nginx ---\n${out}${log}`);
  }
  return { port, host: `${NAME}:${port}`, stop };
}

// One request to the proxy naming the public host, as a browser there would.
function request(proxy, pathAndQuery, { method = 'GET', headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port: proxy.port, method, path: pathAndQuery,
      headers: { Host: proxy.host, ...headers } }, (res) => {
      let data = '';
      res.setEncoding('utf8');
      res.on('data', (d) => { data += d; });
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: data }));
    });
    req.setTimeout(5000, () => req.destroy(new Error(`${method} ${pathAndQuery}: no answer`)));
    req.once('error', reject);
    req.end(body);
  });
}

let t, proxy, tok;
before(async () => {
  // The console names the proxy's port as its public host, so that port is chosen first.
  const port = await freePort();
  t = await startTavrin({ env: { TAVRIN_PUBLIC_HOST: `${NAME}:${port}` } });
  proxy = await startProxy(t.port, port);
});
after(async () => {
  if (proxy) await proxy.stop();
  if (t) await t.stop();
});

test('through the proxy: pages, the token gate, the event stream unbuffered, /ws with fragments', async () => {
  tok = (await (await fetchWithin(`${t.base}/api/network`)).json()).controlToken;
  const origin = `http://${proxy.host}`;

  // Pages and open routes answer through the proxy; "Host $host" drops the port and is accepted.
  const page = await request(proxy, '/');
  assert.equal(page.status, 200);
  assert.match(page.headers['content-type'], /^text\/html/);
  // Every route but the pages wants the token from the proxy's side.
  assert.equal((await request(proxy, '/api/ping')).status, 403);
  assert.equal((await request(proxy, `/api/ping?tok=${tok}`)).body, '{"ok":true}');
  const head = await request(proxy, `/api/ping?tok=${tok}`, { method: 'HEAD' });
  assert.equal(head.status, 200);
  assert.equal(head.body, '');

  // Everyone through the proxy is a LAN device: no token, no answer; with it, served.
  for (const p of ['/api/state', '/api/network', '/api/tunnel/status']) {
    assert.equal((await request(proxy, p)).status, 403, p);
  }
  const post = (q, headers = {}) => request(proxy, `/api/control${q}`, { method: 'POST',
    headers: { 'Content-Type': 'application/json', Origin: origin, ...headers }, body: '{"action":"reset"}' });
  assert.equal((await post('')).status, 403);
  assert.equal((await post('', { 'X-Forwarded-For': '127.0.0.1' })).status, 403, 'a forged client address does not help');
  assert.equal((await post(`?tok=${tok}`)).status, 200);
  // Straight to the console from this machine, the operator needs none.
  assert.equal((await fetchWithin(`${t.base}/api/network`)).status, 200);

  // The event stream: each event passed on as it is written, not gathered into lumps.
  const arrivals = await new Promise((resolve, reject) => {
    const seen = [];
    const req = http.get({ host: '127.0.0.1', port: proxy.port, path: `/api/state?tok=${tok}`, headers: { Host: proxy.host } }, (res) => {
      if (res.statusCode !== 200) { reject(new Error(`event stream: ${res.statusCode}`)); return; }
      assert.match(res.headers['content-type'], /^text\/event-stream/);
      res.setEncoding('utf8');
      let events = 0;
      res.on('data', (d) => {
        const n = d.split('\n\n').length - 1;
        events += n;
        seen.push(n);
        if (events >= 15) { req.destroy(); resolve(seen); }
      });
    });
    req.setTimeout(10000, () => req.destroy(new Error('the event stream stalled')));
    req.once('error', (e) => { if (e.code !== 'ECONNRESET') reject(e); });
  });
  // About ten events a second: buffered, they would come several to a read.
  const alone = arrivals.filter((n) => n === 1).length;
  assert.ok(alone >= 0.7 * arrivals.length, `events per read: ${arrivals.join(',')}`);

  // /ws through the proxy, with the token; refused without it.
  const refused = await new Promise((resolve) => {
    const ws = new WebSocket(`ws://127.0.0.1:${proxy.port}/ws`, { headers: { Host: proxy.host }, origin });
    ws.once('unexpected-response', (_req, res) => { resolve(res.statusCode); ws.terminate(); });
    ws.once('open', () => { resolve(101); ws.close(); });
    ws.once('error', () => {});
  });
  assert.equal(refused, 403);
  const ws = new WebSocket(`ws://127.0.0.1:${proxy.port}/ws?tok=${tok}`, { headers: { Host: proxy.host }, origin });
  const messages = [];
  ws.on('message', (data) => messages.push(data.toString('utf8')));
  const closed = new Promise((resolve) => ws.once('close', (code) => resolve(code)));
  await new Promise((resolve, reject) => { ws.once('open', resolve); ws.once('error', reject); });
  await waitFor('the first snapshot', () => messages.length > 0, 5000);
  assert.ok(messages[0].startsWith('{"phase": "'), messages[0].slice(0, 30));
  // An action in two fragments is one message, applied once whole.
  ws.send('{"action":', { fin: false });
  ws.send('"start"}', { fin: true });
  await followState(t.base, (s) => s.phase === 'running', 5000);
  // The closing handshake passes the proxy: our close is answered with its code.
  ws.close(4000);
  assert.equal(await closed, 4000);
});

test('the operator page in chromium through the proxy', async () => {
  assert.ok(proxy && tok, 'the first test set the proxy up');
  const browser = await chromium.launch({ executablePath: CHROMIUM, args: [`--host-resolver-rules=MAP ${NAME} 127.0.0.1`] });
  try {
    const page = await browser.newPage();
    const frames = [];
    page.on('websocket', (w) => w.on('framereceived', (f) => frames.push(String(f.payload))));
    const r = await page.goto(`http://${proxy.host}/?tok=${tok}`);
    assert.equal(r.status(), 200);
    // The page's own WebSocket through the proxy carries snapshots.
    await waitFor('snapshots on the page\'s WebSocket', () => frames.some((f) => f.startsWith('{"phase"')), SLOW_STEP_MS);
  } finally {
    await browser.close();
  }
});
