// The relay as a new admin sets it up: a copy of the project in a fresh Debian
// root (debootstrap), `bash deploy/relay/install --host ... --cert ... --key
// ... --redis local` run there as root exactly as deploy/relay/README.md says
// (apt installs what is missing, the node is built from the copy, nginx and
// Redis set up), then the console of this build links to it and a remote
// window is served its page and its snapshots and runs the clock. A second run
// changes nothing and restarts nothing. Run by `make relay-install-test`,
// which sets TAVRIN_DEB_CACHE (the folder where the base root is kept, shared
// with the package's install test); skipped elsewhere.
//
// No systemd runs in the root: a stand-in systemctl (lib/systemctl-standin)
// starts the services as their unit files say, without systemd's sandboxing.
// The root shares this machine's network: nginx takes ports 443 and 80, the
// node 8790 and Redis 6379 on loopback, so the test is skipped when any of
// them is taken. Every step has a time limit.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import WebSocket from 'ws';
import { fetchWithin, followState, postJson, startTavrin, waitFor } from './lib/tavrin.mjs';
import { MINUTE, ROOT_ENV, assertNothingLeftIn, freshRoot, inRoot, mustRun, processesIn, rootSkipReason } from './lib/debian_root.mjs';
import { httpsRequest } from './lib/relay.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const TREE = path.resolve(HERE, '../..');
const CACHE = process.env.TAVRIN_DEB_CACHE;
const PORTS = [443, 80, 8790, 6379];
// As root's login shell has it on Debian: the admin's own tools in /usr/local come first.
const ADMIN_ENV = { ...ROOT_ENV, PATH: '/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin' };

const taken = (port) => new Promise((resolve) => {
  const s = net.connect(port, '127.0.0.1', () => { s.destroy(); resolve(true); });
  s.once('error', () => resolve(false));
});
async function skipReason() {
  if (!CACHE) return 'no cache folder given (make relay-install-test runs this test)';
  const r = rootSkipReason(['openssl', 'git', 'tar']);
  if (r) return r;
  for (const p of PORTS) if (await taken(p)) return `port ${p} is taken on this machine`;
  return false;
}

function openssl(dir, args) {
  mustRun('openssl', args, MINUTE, { cwd: dir });
}
// A CA and a certificate for localhost: what --cert/--key take (certbot's files on a real server).
function makeCertificates(dir) {
  const EC = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes'];
  openssl(dir, ['req', '-x509', ...EC, '-keyout', 'ca.key', '-out', 'ca.crt', '-days', '2', '-subj', '/CN=Tavrin install test CA',
    '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign']);
  openssl(dir, ['req', '-new', ...EC, '-keyout', 'privkey.pem', '-out', 'server.csr', '-subj', '/CN=localhost']);
  fs.writeFileSync(path.join(dir, 'server.ext'), 'subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n');
  openssl(dir, ['x509', '-req', '-in', 'server.csr', '-CA', 'ca.crt', '-CAkey', 'ca.key', '-CAcreateserial',
    '-out', 'fullchain.pem', '-days', '2', '-extfile', 'server.ext']);
}

// The project's files as a checkout has them (what git tracks, and new files not ignored), into `dest`.
function copyTree(dest) {
  const list = mustRun('git', ['-C', TREE, 'ls-files', '-z', '--cached', '--others', '--exclude-standard'], MINUTE).stdout
    .split('\0').filter((f) => f && fs.existsSync(path.join(TREE, f)));
  fs.mkdirSync(dest, { recursive: true });
  mustRun('tar', ['-C', TREE, '--null', '-T', '-', '-cf', path.join(dest, '..', 'tree.tar')], 2 * MINUTE, { input: list.join('\0') });
  mustRun('tar', ['-C', dest, '-xf', path.join(dest, '..', 'tree.tar')], 2 * MINUTE);
  fs.rmSync(path.join(dest, '..', 'tree.tar'));
}

// The install's build uses as many jobs as it sees processors: JOBS of the make target bounds them.
function boundedCpus(cmd) {
  const jobs = Number(process.env.JOBS || 0);
  if (!jobs) return cmd;
  const cpus = spawnSync('nproc', { encoding: 'utf8' }).stdout.trim();
  return Number(cpus) > jobs ? ['taskset', '-c', `0-${jobs - 1}`, ...cmd] : cmd;
}

test('deploy/relay/install sets the relay up on a fresh Debian root; the console links and a window gets its page and its snapshots',
  { skip: await skipReason(), timeout: 40 * MINUTE }, async () => {
    const { work, root } = freshRoot(CACHE);
    let console_, passed = false;
    try {
      // What a fresh server has and a chroot does not: services are started by systemctl, not by the
      // packages' scripts (the usual chroot policy), and systemctl is the stand-in.
      fs.writeFileSync(path.join(root, 'usr/sbin/policy-rc.d'), '#!/bin/sh\nexit 101\n', { mode: 0o755 });
      fs.copyFileSync(path.join(HERE, 'lib/systemctl-standin'), path.join(root, 'usr/local/sbin/systemctl'));
      fs.chmodSync(path.join(root, 'usr/local/sbin/systemctl'), 0o755);
      copyTree(path.join(root, 'root/tavrin'));
      const certs = path.join(work, 'certs');
      fs.mkdirSync(certs);
      makeCertificates(certs);
      fs.mkdirSync(path.join(root, 'root/certs'), { mode: 0o700 });
      for (const f of ['fullchain.pem', 'privkey.pem']) fs.copyFileSync(path.join(certs, f), path.join(root, 'root/certs', f));

      const install = ['bash', '/root/tavrin/deploy/relay/install', '--host', 'localhost',
        '--cert', '/root/certs/fullchain.pem', '--key', '/root/certs/privkey.pem', '--redis', 'local'];
      const t0 = Date.now();
      const first = inRoot(root, boundedCpus(install), 20 * MINUTE, ADMIN_ENV);
      const installMs = Date.now() - t0;
      assert.match(first.stdout, /^install: relay ready at https:\/\/localhost\/ /m, first.stdout + first.stderr);
      console.log(`# first install: ${(installMs / 1000).toFixed(0)} s`);

      // What it left: our site only, the node's service run by its own user, Redis with a password
      // and no persistence, and no secret readable by others.
      const file = (p) => fs.readFileSync(path.join(root, p), 'utf8');
      assert.ok(!fs.existsSync(path.join(root, 'etc/nginx/sites-enabled/default')), "Debian's default site still enabled");
      assert.match(file('etc/systemd/system/tavrin-relay.service'), /^User=tavrin-relay$/m);
      assert.match(file('etc/passwd'), /^tavrin-relay:x:\d+:\d+:.*:\/usr\/sbin\/nologin$/m);
      const redisConf = file('etc/redis/redis.conf');
      assert.match(redisConf, /^requirepass [0-9a-f]{64}$/m);
      assert.match(redisConf, /^save ""$/m);
      for (const secret of ['etc/tavrin-relay/redis.url', 'etc/tavrin-relay/redis.password']) {
        assert.equal(fs.statSync(path.join(root, secret)).mode & 0o007, 0, `${secret} readable by others`);
      }
      const node = await (await fetchWithin('http://127.0.0.1:8790/status')).json();
      assert.equal(node.redis, 'up', 'the node linked to the local Redis');

      // Port 80: everything to HTTPS, with HSTS; nginx names no version.
      const plain = await fetchWithin('http://localhost/live/AAAAAAAAAAAAAAAA?tok=x', { redirect: 'manual' });
      assert.equal(plain.status, 301);
      assert.equal(plain.headers.get('location'), 'https://localhost/live/AAAAAAAAAAAAAAAA?tok=x');
      assert.match(plain.headers.get('strict-transport-security') || '', /max-age=\d+/);
      assert.equal(plain.headers.get('server'), 'nginx');

      // The console of this build, told where the relay is and to trust its CA, links from its page.
      console_ = await startTavrin({ env: { SSL_CERT_FILE: path.join(certs, 'ca.crt'), SSL_CERT_DIR: undefined, TAVRIN_RELAY_HOST: 'localhost' } });
      const t = console_;
      assert.deepEqual(await postJson(t.base, '/api/tunnel/start', {}), { ok: true });
      const st = await waitFor('the relay link to become active', async () => {
        const s = await (await fetchWithin(`${t.base}/api/tunnel/status`)).json();
        if (s.error) throw new Error(s.error);
        return s.active ? s : null;
      }, 30000);
      const m = /^https:\/\/localhost(?::443)?\/live\/([A-Za-z0-9_-]{16})\?tok=([A-Za-z0-9_-]{32})$/.exec(st.url);
      assert.ok(m, st.url);
      const [, room, tok] = m;

      // The page, as the installed copy of the pages has it, and its HSTS header.
      const relay = { ca: fs.readFileSync(path.join(certs, 'ca.crt')) };
      const page = await httpsRequest(relay, 443, `/live/${room}?tok=${tok}`);
      assert.equal(page.status, 200);
      assert.equal(page.body, fs.readFileSync(path.join(TREE, 'resources/minuteur_combat.html'), 'utf8'));
      assert.match(page.headers['strict-transport-security'] || '', /max-age=\d+/);
      assert.equal((await httpsRequest(relay, 443, `/live/${room}/graphiste`)).status, 200);

      // A remote window: the console's snapshots, and its start runs the console's clock.
      const ws = new WebSocket(`wss://localhost/live/${room}/ws?tok=${tok}`, { ca: relay.ca, handshakeTimeout: 5000 });
      const snaps = [];
      ws.on('message', (d) => { const s = JSON.parse(d.toString()); if (typeof s.phase === 'string') snaps.push(s); });
      await new Promise((resolve, reject) => { ws.once('open', resolve); ws.once('error', reject); });
      try {
        await waitFor('a snapshot through the installed relay', () => snaps.length > 0, 10000);
        ws.send(JSON.stringify({ action: 'start' }));
        await followState(t.base, (s) => s.phase === 'running', 10000);
        await waitFor('a running snapshot through the relay', () => snaps.some((s) => s.phase === 'running'), 10000);
      } finally {
        ws.terminate();
      }
      // A wrong key is refused.
      assert.equal((await httpsRequest(relay, 443, `/live/${room}/ws?tok=${crypto.randomBytes(24).toString('base64url')}`,
        { headers: { Upgrade: 'websocket', Connection: 'Upgrade', 'Sec-WebSocket-Key': crypto.randomBytes(16).toString('base64'), 'Sec-WebSocket-Version': '13' } })).status, 403);

      // A second run, as after an update with nothing new: nothing restarted or reloaded, and the link kept.
      const nodePid = fs.readFileSync(path.join(root, 'run/standin/tavrin-relay.pid'), 'utf8').trim();
      const t1 = Date.now();
      const again = inRoot(root, boundedCpus(install), 20 * MINUTE, ADMIN_ENV);
      console.log(`# second install: ${((Date.now() - t1) / 1000).toFixed(0)} s`);
      assert.doesNotMatch(again.stdout, /restarting|reloading|installing/, again.stdout);
      assert.match(again.stdout, /relay ready/);
      assert.equal(fs.readFileSync(path.join(root, 'run/standin/tavrin-relay.pid'), 'utf8').trim(), nodePid, 'the node was restarted');
      const still = await (await fetchWithin(`${t.base}/api/tunnel/status`)).json();
      assert.equal(still.active, true);
      passed = true;
    } finally {
      await console_?.stop();
      // What the services said, when something failed.
      if (!passed) {
        for (const log of ['var/log/standin-tavrin-relay.log', 'var/log/standin-nginx.log', 'var/log/standin-redis-server.log',
          'var/log/redis/redis-server.log', 'var/log/nginx/error.log', 'var/log/nginx/tavrin-relay.error.log']) {
          const p = path.join(root, log);
          if (fs.existsSync(p)) console.log(`# ${log}:\n${fs.readFileSync(p, 'utf8').split('\n').slice(-20).map((l) => `#   ${l}`).join('\n')}`);
        }
      }
      // The services end with the root.
      for (const pid of processesIn(root)) { try { process.kill(Number(pid), 'SIGKILL'); } catch { /* gone */ } }
      await waitFor('the services to end', () => processesIn(root).length === 0, 10000, 100).catch(() => {});
      assertNothingLeftIn(root);
      fs.rmSync(work, { recursive: true, force: true });
    }
  });
