// The end-to-end tests' stand-in relay (the console side of the link only): a test CA and a server certificate for
// localhost/127.0.0.1 made by the `openssl` command into a temporary folder,
// and a relay made of Node's https server and the `ws` package.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import { WebSocketServer } from 'ws';

function openssl(args, cwd) {
  const r = spawnSync('openssl', args, { cwd, encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`openssl ${args.join(' ')}: ${r.stderr}`);
}

// A CA and a server certificate for localhost/127.0.0.1, made now.
export function makePki() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tavrin-relay-pki-'));
  const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes'];
  openssl(['req', '-x509', ...ec, '-keyout', 'ca.key', '-out', 'ca.pem', '-days', '2', '-subj', '/CN=Tavrin E2E CA',
    '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign'], dir);
  openssl(['req', '-new', ...ec, '-keyout', 'server.key', '-out', 'server.csr', '-subj', '/CN=localhost'], dir);
  fs.writeFileSync(path.join(dir, 'server.ext'),
    'subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n' +
    'keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n');
  openssl(['x509', '-req', '-in', 'server.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial',
    '-out', 'server.pem', '-days', '2', '-extfile', 'server.ext'], dir);
  return {
    dir,
    caFile: path.join(dir, 'ca.pem'),
    key: fs.readFileSync(path.join(dir, 'server.key')),
    cert: fs.readFileSync(path.join(dir, 'server.pem')),
  };
}

// The fake relay: upstream WebSocket links on "/relay/upstream/", 200 for the
// room's public URL. It declines compressed messages (as an older relay node
// does) unless perMessageDeflate is true.
export async function startRelay(pki, { perMessageDeflate = false } = {}) {
  const server = https.createServer({ key: pki.key, cert: pki.cert }, (req, res) => {
    res.writeHead(req.url.startsWith('/live/') ? 200 : 404, { 'Content-Length': '0' });
    res.end();
  });
  const wss = new WebSocketServer({ noServer: true, perMessageDeflate });
  const links = [];
  server.on('upgrade', (req, socket, head) => {
    if (!req.url.startsWith('/relay/upstream/')) {
      socket.destroy();
      return;
    }
    wss.handleUpgrade(req, socket, head, (ws) => {
      const link = { ws, url: req.url, host: req.headers.host, messages: [], closed: false };
      ws.on('message', (data, isBinary) => link.messages.push({ text: data.toString('utf8'), isBinary }));
      ws.on('close', () => { link.closed = true; });
      links.push(link);
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    port: server.address().port,
    links,
    async close() {
      for (const l of links) l.ws.terminate();
      wss.close();
      await new Promise((resolve) => server.close(resolve));
    },
  };
}
