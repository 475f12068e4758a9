// What the pages cost while nothing moves: the operator page in "ready" and the display
// page in "running" (with --cases all: every state below), each alone in headless
// chromium for a window of 10 s, measured with
// the DevTools Performance.getMetrics counters (TaskDuration: main-thread busy time;
// ProcessTime: CPU time of the whole page process; LayoutCount and RecalcStyleCount, per
// second, show whether anything is redrawn). The pages of this tree are measured
// beside those of a git revision ("main" by default), served by the same binary from a
// copy of it next to that revision's resources/.
//
//   node bench/pages_cpu.mjs [build-dir] [--rev main] [--rounds 3] [--seconds 10] [--cases all | --only 'operator ready,phone running']
//
// Every run talks only to 127.0.0.1, starts its own services and ends by itself.
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { createRequire } from 'node:module';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const require = createRequire(path.join(ROOT, 'tests/e2e/package.json'));
const { chromium } = require('playwright-core');
const { startTavrin, postJson, sleep } = await import(path.join(ROOT, 'tests/e2e/lib/tavrin.mjs'));

const args = process.argv.slice(2);
const opt = (name, dflt) => { const i = args.indexOf(name); return i >= 0 ? args.splice(i, 2)[1] : dflt; };
const REV = opt('--rev', 'main');
const ROUNDS = +opt('--rounds', 3);
const SECONDS = +opt('--seconds', 10);
const CASE_SET = opt('--cases', '');
// Cases by their page and phase, comma-separated: "operator undo offer,phone running".
const ONLY = opt('--only', '').split(',').map((x) => x.trim()).filter(Boolean);
const WARMUP_MS = 3000;
const BUILD = path.resolve(ROOT, args[0] || 'build');
const CHROMIUM = process.env.TAVRIN_CHROMIUM || '/usr/bin/chromium';

// The binary beside the revision's pages: development mode serves resources/ next to it.
function revisionCopy() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tavrin-pages-'));
  fs.copyFileSync(path.join(BUILD, 'tavrin'), path.join(dir, 'tavrin'));
  fs.chmodSync(path.join(dir, 'tavrin'), 0o755);
  const files = execFileSync('git', ['-C', ROOT, 'ls-tree', '-r', '--name-only', REV, 'resources/'], { encoding: 'utf8' })
    .split('\n').filter(Boolean);
  for (const f of files) {
    const out = path.join(dir, f);
    fs.mkdirSync(path.dirname(out), { recursive: true });
    fs.writeFileSync(out, execFileSync('git', ['-C', ROOT, 'show', `${REV}:${f}`], { maxBuffer: 64 << 20 }));
  }
  return dir;
}

const RUN = (sec) => [{ action: 'reset' }, { action: 'settings', durationSec: sec }, { action: 'start' }];
const OPERATOR = { width: 1280, height: 780 }, DISPLAY = { width: 1920, height: 1080 }, PHONE = { width: 390, height: 844 };
// --cases all: every state the pages rest in; the default is the first two.
const ALL_CASES = [
  { page: 'operator', phase: 'ready', url: '/', view: OPERATOR, setup: [{ action: 'reset' }] },
  { page: 'display', phase: 'running', url: '/graphiste?layout=full', view: DISPLAY, setup: RUN(900) },
  { page: 'operator', phase: 'running', url: '/', view: OPERATOR, setup: RUN(900) },
  // The undo offer lasts 10 s from the point: the window fits inside it.
  { page: 'operator', phase: 'undo offer', url: '/', view: OPERATOR, setup: [{ action: 'reset' }], maxSeconds: 6,
    before: [{ action: 'score', corner: 'A', field: 'pts', delta: 1 }] },
  { page: 'operator', phase: 'paused', url: '/', view: OPERATOR, setup: [...RUN(900), { action: 'pause' }] },
  { page: 'display', phase: 'ready', url: '/graphiste', view: DISPLAY, setup: [{ action: 'reset' }] },
  { page: 'display full', phase: 'ready', url: '/graphiste?layout=full', view: DISPLAY, setup: [{ action: 'reset' }] },
  { page: 'phone', phase: 'running', url: '/', view: PHONE, setup: RUN(900) },
  // The broadcast graphics: the stream overlay (score bug, lower third before round 1).
  { page: 'overlay', phase: 'ready', url: '/graphiste?layout=overlay', view: DISPLAY, setup: [{ action: 'reset' }] },
  { page: 'overlay', phase: 'running', url: '/graphiste?layout=overlay', view: DISPLAY, setup: RUN(900) },
];
const CASES = ONLY.length ? ALL_CASES.filter((c) => ONLY.includes(`${c.page} ${c.phase}`))
  : CASE_SET === 'all' ? ALL_CASES : ALL_CASES.slice(0, 2);

async function measure(browser, bin, c) {
  process.env.TAVRIN_BIN = bin;  // read by startTavrin
  const svc = await startTavrin();
  const ctx = await browser.newContext({ viewport: c.view });
  try {
    for (const m of c.setup) await postJson(svc.base, '/api/control', m);
    // A setting changed in the setup is offered for undo for 10 s: the state measured is the one after it.
    const s = await postJson(svc.base, '/api/control', {});
    if (s.bout && s.bout.undo) await sleep(Math.max(0, s.bout.undo.expiresTs - s.serverTime) + 200);
    const page = await ctx.newPage();
    await page.goto(svc.base + c.url);
    await sleep(WARMUP_MS);
    for (const m of c.before || []) await postJson(svc.base, '/api/control', m);
    const seconds = Math.min(SECONDS, c.maxSeconds || SECONDS);
    const cdp = await ctx.newCDPSession(page);
    await cdp.send('Performance.enable', { timeDomain: 'timeTicks' });
    const read = async () => Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]));
    const a = await read();
    await sleep(seconds * 1000);
    const b = await read();
    const dt = b.Timestamp - a.Timestamp;
    return { main: (100 * (b.TaskDuration - a.TaskDuration)) / dt, proc: (100 * (b.ProcessTime - a.ProcessTime)) / dt,
      layouts: (b.LayoutCount - a.LayoutCount) / dt, styles: (b.RecalcStyleCount - a.RecalcStyleCount) / dt };
  } finally {
    await ctx.close();
    await svc.stop();
  }
}

const median = (xs) => { const s = [...xs].sort((x, y) => x - y); const n = s.length; return n % 2 ? s[(n - 1) / 2] : (s[n / 2 - 1] + s[n / 2]) / 2; };

const copy = revisionCopy();
const browser = await chromium.launch({ executablePath: CHROMIUM });
const results = {};
try {
  for (let r = 0; r < ROUNDS; r++) {
    // The two versions alternate, and so does which one goes first.
    const both = [['new', path.join(BUILD, 'tavrin')], ['today', path.join(copy, 'tavrin')]];
    const order = r % 2 ? both.reverse() : both;
    for (const c of CASES) {
      for (const [which, bin] of order) {
        const m = await measure(browser, bin, c);
        const key = `${c.page} ${c.phase}|${which}`;
        (results[key] ||= []).push(m);
        console.error(`round ${r + 1}: ${c.page} ${c.phase} ${which}: main ${m.main.toFixed(2)} %, process ${m.proc.toFixed(2)} %, layouts ${m.layouts.toFixed(2)}/s, styles ${m.styles.toFixed(2)}/s`);
      }
    }
  }
} finally {
  await browser.close();
  fs.rmSync(copy, { recursive: true, force: true });
}

// Main thread and whole page process, % of a core.
const TARGETS = {
  'operator ready': [0.3, 1], 'operator running': [0.8, 2], 'operator undo offer': [0.8, 2], 'operator paused': [0.3, 1],
  'display ready': [0.3, 1], 'display full ready': [0.3, 1], 'display running': [0.8, 2.5], 'phone running': [0.8, 2],
  'overlay ready': [0.3, 1], 'overlay running': [0.8, 2.5],
};
console.log(`| page and phase | pages | main-thread share | whole page process | layouts/s, style recalcs/s | target | verdict |`);
console.log(`|---|---|---|---|---|---|---|`);
for (const c of CASES) {
  const name = `${c.page} ${c.phase}`, [tm, tp] = TARGETS[name];
  for (const which of ['new', 'today']) {
    const xs = results[`${name}|${which}`];
    const main = median(xs.map((x) => x.main)), proc = median(xs.map((x) => x.proc));
    const lay = median(xs.map((x) => x.layouts)), sty = median(xs.map((x) => x.styles));
    const label = which === 'new' ? 'this tree' : REV;
    const verdict = which === 'new' ? (main <= tm && proc <= tp ? 'met' : '**missed**') : '';
    console.log(`| ${name} | ${label} | ${main.toFixed(2)} % | ${proc.toFixed(2)} % | ${lay.toFixed(2)}, ${sty.toFixed(2)} | ${which === 'new' ? `≤ ${tm} % / ≤ ${tp} %` : ''} | ${verdict} |`);
  }
}
