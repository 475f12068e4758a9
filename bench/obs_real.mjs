// The clock in a real OBS Studio: how long after the console's shown second
// changes OBS renders it, pushed over obs-websocket 5 (TAVRIN_OBS_URL) into a
// Text (FreeType 2) input "Tavrin clock", and read by a second text input from
// the `fields` export's fields/clock.txt (the file path, which OBS polls).
//
// OBS is Debian's obs-studio (obs-websocket 5 built in), headless under Xvfb
// with software GL, in a network namespace of its own that has only loopback
// when this runs as root (OBS tries the internet at start). What OBS renders
// is read with GetSourceScreenshot, one request after another on each input,
// and matched against OBS's own renderings of every MM:SS of the run, taken
// before the round starts. The console's shown seconds come from its changes
// feed: a value appears at the deadline minus the seconds it shows. A run: a
// round with a pause and a resume in it, its rest, the next round's start.
//
//   node bench/obs_real.mjs [--bin build/tavrin] [--round-s 20 (10 at least)] [--rest-s 10] [--json]
// (--json: one more line, the figures as JSON, for the end-to-end test)
// Prints "obs_real_push_ms p50=… p95=… max=… n=… skipped=… obs_behind=…
// obs_render_skipped=…" (until a screenshot's answer shows the value; a value
// never drawn while OBS's renderer skipped frames is "behind", not skipped;
// the render frames OBS skipped in the run; _low_ms: until that screenshot was
// asked for, the lower bound; _held_ms: until OBS's GetInputSettings answers
// the new text), the same for "obs_real_file_ms", the screenshot interval
// and OBS's frame time; or
// "obs_real skipped: <why>" when OBS cannot run here (scripts/install-obs).
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { createRequire } from 'node:module';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const args = process.argv.slice(2);
const opt = (name, dflt) => { const i = args.indexOf(name); return i >= 0 ? args[i + 1] : dflt; };
const BIN = path.resolve(ROOT, opt('--bin', 'build/tavrin'));
const ROUND_S = Number(opt('--round-s', '20'));
const REST_S = Number(opt('--rest-s', '10'));

// Into a network namespace with loopback alone, where the system lets us.
// Its X server's socket folder is its own there too: X clients reach a server
// by its abstract socket, which is per network namespace, so a server in here
// takes a display number one outside may hold, and on the shared folder would
// replace (then, ending, remove) that server's socket file.
if (!process.env.TAVRIN_OBS_NETNS && process.platform === 'linux') {
  const inside = 'ip link set lo up && mkdir -p /tmp/.X11-unix && mount -t tmpfs -o mode=1777 tmpfs /tmp/.X11-unix';
  const ns = ['-n', '-m', '--propagation', 'private', 'sh', '-c'];
  const probe = spawnSync('unshare', [...ns, inside]);
  if (probe.status === 0) {
    const r = spawnSync('unshare', [...ns, `${inside} && exec "$0" "$@"`, process.execPath, ...process.argv.slice(1)],
      { stdio: 'inherit', env: { ...process.env, TAVRIN_OBS_NETNS: '1' } });
    process.exit(r.status ?? 1);
  }
  console.log('# obs_real: no network namespace here (not root); OBS runs on the host network');
}

const { obsMissing, startObs, addTextInput, screenshot } = await import(path.join(ROOT, 'tests/e2e/lib/obs.mjs'));
const { startTavrin, postJson, sleep, waitFor } = await import(path.join(ROOT, 'tests/e2e/lib/tavrin.mjs'));
const require = createRequire(path.join(ROOT, 'tests/e2e/package.json'));
const WebSocket = require('ws');

const why = obsMissing();
if (why) { console.log(`obs_real skipped: ${why}`); process.exit(0); }
if (!fs.existsSync(BIN)) { console.log(`obs_real skipped: ${BIN} not built`); process.exit(0); }

const mmss = (s) => `${String(Math.floor(s / 60)).padStart(2, '0')}:${String(s % 60).padStart(2, '0')}`;
const secsOf = (t) => { const [m, s] = t.split(':').map(Number); return m * 60 + s; };
const q = (xs, p) => xs[Math.min(xs.length - 1, Math.floor(p * xs.length))];
const stats = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  if (!s.length) return 'n=0';
  return `p50=${q(s, 0.5).toFixed(1)} p95=${q(s, 0.95).toFixed(1)} max=${s[s.length - 1].toFixed(1)} n=${s.length}`;
};

const obs = await startObs();
const client = obs.client;
let svc = null;
try {
  const video = await client.request('GetVideoSettings');
  const frameMs = (1000 * video.fpsDenominator) / video.fpsNumerator;
  process.env.TAVRIN_BIN = BIN;
  svc = await startTavrin({ env: { TAVRIN_OBS_URL: `ws://127.0.0.1:${obs.port}`, TAVRIN_OBS_PASSWORD: obs.password } });
  await postJson(svc.base, '/api/control', { action: 'settings', durationSec: ROUND_S, rounds: 2, rest: REST_S });
  await postJson(svc.base, '/api/control', { action: 'export', enabled: true, formats: ['fields'] });
  const file = path.join(svc.dataDir, 'exports', 'fields', 'clock.txt');
  await waitFor('fields/clock.txt', () => fs.existsSync(file), 10000);
  // The file's text as OBS will read it, so the renderings below are of the same text.
  const fileText = (v) => fs.readFileSync(file, 'utf8').replace(/\d\d:\d\d/, v);

  await addTextInput(client, 'Tavrin clock', { text: mmss(ROUND_S) });
  await addTextInput(client, 'Reference', { text: mmss(ROUND_S) });
  await addTextInput(client, 'Tavrin clock file', { from_file: true, text_file: file });

  // OBS's renderings of every value of the run, for either input's text.
  const values = new Set();
  for (let s = 0; s <= Math.max(ROUND_S, REST_S); s++) values.add(mmss(s));
  const refs = new Map();
  let prev = null;
  for (const v of values) {
    for (const text of new Set([v, fileText(v)])) {
      await client.request('SetInputSettings', { inputName: 'Reference', inputSettings: { text } });
      // Once OBS has drawn frames since the change (on a starved machine its
      // renderer can be seconds behind, and a still picture of the text before
      // would pass for this one's), until the rendering has moved on from the
      // previous text and holds still.
      const drawn = (await client.request('GetStats')).renderTotalFrames + 3;
      await waitFor(`OBS to draw frames after ${JSON.stringify(text)}`, async () => (await client.request('GetStats')).renderTotalFrames >= drawn, 15000, 10);
      const img = await waitFor(`OBS to render ${JSON.stringify(text)}`, async () => {
        const a = await screenshot(client, 'Reference');
        if (a === prev) return null;
        await sleep(3 * frameMs);
        return (await screenshot(client, 'Reference')) === a ? a : null;
      }, 10000, 10);
      if (refs.has(img) && refs.get(img) !== v) throw new Error(`${v} and ${refs.get(img)} render alike`);
      refs.set(img, v);
      prev = img;
    }
  }
  await client.request('RemoveInput', { inputName: 'Reference' });
  // Both inputs show the round's length before anything starts.
  for (const name of ['Tavrin clock', 'Tavrin clock file']) {
    await waitFor(`${name} to show ${mmss(ROUND_S)}`, async () => refs.get(await screenshot(client, name)) === mmss(ROUND_S), 15000, 50);
  }

  // The console's shown values, from its changes feed.
  const events = [];
  const feed = new WebSocket(`ws://127.0.0.1:${svc.port}/ws?feed=changes`);
  let feeding = true;
  feed.on('message', (d) => {
    // The values of the run end where the sampling does: a snapshot still on
    // its way as the feed closes would be one no screenshot was taken for.
    if (!feeding) return;
    const s = JSON.parse(String(d));
    if (typeof s.display !== 'string' || !/^\d\d:\d\d$/.test(s.display)) return;
    const last = events[events.length - 1];
    if (last && last.text === s.display) return;
    const moving = s.phase === 'running' || s.phase === 'rest';
    const at = moving ? s.serverTime + s.timeLeftMs - secsOf(s.display) * 1000 : s.serverTime;
    events.push({ text: s.display, at, phase: s.phase });
  });
  await new Promise((r) => feed.once('open', r));

  // What each input shows, as often as OBS answers.
  const samples = { 'Tavrin clock': [], 'Tavrin clock file': [] };
  let sampling = true, unknown = 0;
  // When OBS holds the pushed text in the input's settings (before it renders it).
  const held = [];
  const heldLoop = (async () => {
    while (sampling) {
      const sent = Date.now();
      const r = await client.request('GetInputSettings', { inputName: 'Tavrin clock' });
      held.push({ sent, at: Date.now(), text: r.inputSettings.text });
    }
  })();
  // OBS's own count of the frames its renderer fell behind on (a starved
  // machine): a second it did not draw then is its renderer's, not the push's.
  const lag = [];
  const lagLoop = (async () => {
    while (sampling) {
      const st = await client.request('GetStats');
      lag.push({ at: Date.now(), skipped: st.renderSkippedFrames });
      await sleep(100);
    }
  })();
  const loops = Object.keys(samples).map(async (name) => {
    while (sampling) {
      const sent = Date.now();
      const img = await screenshot(client, name);
      const text = refs.get(img);
      if (text === undefined) unknown++;
      samples[name].push({ sent, at: Date.now(), text });
    }
  });

  const control = (action) => postJson(svc.base, '/api/control', { action });
  const t0 = Date.now();
  await sleep(1000);
  await control('start');
  await sleep(ROUND_S * 500 + 300);
  await control('pause');
  await sleep(2000);
  await control('resume');
  // The rest of the round, the rest, and the next round's first seconds.
  await waitFor('the rest to end', () => {
    const rest = events.findIndex((e) => e.phase === 'rest');
    return rest >= 0 && events.slice(rest).some((e) => e.phase === 'ready');
  }, (ROUND_S + REST_S + 15) * 1000, 50);
  await control('start');
  await sleep(4500);
  sampling = false;
  feeding = false;
  await Promise.all([...loops, heldLoop, lagLoop]);
  feed.close();

  // Each console value against the first screenshot that shows it; a value
  // whose successor shows first, or that shows only more than LATE_MS after
  // it changed (a later stretch that shows the same text: a round and a rest
  // share values), was skipped.
  const LATE_MS = 5000;
  // Render frames OBS skipped from `from` to `to` (from its counts around them).
  const lagged = (from, to) => {
    const before = lag.filter((x) => x.at <= from).at(-1) || lag[0];
    const after = lag.find((x) => x.at >= to) || lag.at(-1);
    return before && after ? after.skipped - before.skipped : 0;
  };
  // A value not seen is skipped; on a drawing (`drawn`), `behind` instead
  // when OBS's renderer itself skipped frames while it was the console's value.
  const measure = (list, drawn = false) => {
    const lat = [], low = [], skipped = [], behind = [];
    let p = 0;
    const moves = events.filter((e) => e.at >= t0 + 900);  // from the first start on
    for (let i = 0; i < moves.length; i++) {
      const e = moves[i], nextText = moves[i + 1] && moves[i + 1].text;
      let j = p;
      while (j < list.length && list[j].text !== e.text && list[j].at <= e.at + LATE_MS) j++;
      if (j < list.length && list[j].text !== e.text) j = list.length;
      let k = p;
      while (nextText && k < list.length && list[k].text !== nextText) k++;
      if (j >= list.length || (nextText && k < j)) {
        const until = moves[i + 1] ? moves[i + 1].at : e.at + 1000;
        (drawn && lagged(e.at, until) > 0 ? behind : skipped).push(e.text);
        continue;
      }
      lat.push(list[j].at - e.at);
      low.push(Math.max(0, list[j].sent - e.at));
      p = j;
    }
    return { lat, low, skipped, behind };
  };
  const gaps = [];
  for (const list of Object.values(samples)) for (let i = 1; i < list.length; i++) gaps.push(list[i].at - list[i - 1].at);
  gaps.sort((a, b) => a - b);
  const push = measure(samples['Tavrin clock'], true);
  const fileM = measure(samples['Tavrin clock file'], true);
  console.log(`obs_real_version ${(await client.request('GetVersion')).obsVersion} websocket ${(await client.request('GetVersion')).obsWebSocketVersion}`);
  console.log(`obs_real_frame_ms ${frameMs.toFixed(1)}`);
  console.log(`obs_real_values n=${events.filter((e) => e.at >= t0 + 900).length} screenshots=${samples['Tavrin clock'].length + samples['Tavrin clock file'].length} unmatched=${unknown} interval_ms p50=${q(gaps, 0.5)} p95=${q(gaps, 0.95)}`);
  const heldM = measure(held);
  console.log(`obs_real_push_ms ${stats(push.lat)} skipped=${push.skipped.length}${push.skipped.length ? ` (${push.skipped.join(' ')})` : ''}` +
    ` obs_behind=${push.behind.length}${push.behind.length ? ` (${push.behind.join(' ')})` : ''} obs_render_skipped=${lag.length ? lag.at(-1).skipped - lag[0].skipped : 0}`);
  console.log(`obs_real_push_low_ms ${stats(push.low)}`);
  console.log(`obs_real_push_held_ms ${stats(heldM.lat)} skipped=${heldM.skipped.length}`);
  console.log(`obs_real_file_ms ${stats(fileM.lat)} skipped=${fileM.skipped.length}${fileM.skipped.length ? ` (${fileM.skipped.join(' ')})` : ''}`);
  if (args.includes('--json')) {
    const values = events.filter((e) => e.at >= t0 + 900).map((e) => e.text);
    console.log(JSON.stringify({ values, unmatched: unknown, push, file: fileM, held: heldM, frameMs }));
  } else if (process.env.BENCH_VERBOSE) {
    // What each input showed, change by change, against the console's values.
    const changes = (list) => list.filter((x, i) => i === 0 || x.text !== list[i - 1].text).map((x) => [x.at - t0, x.text]);
    console.log(JSON.stringify({ events: events.map((e) => [e.at - t0, e.text, e.phase]), push: changes(samples['Tavrin clock']),
      file: changes(samples['Tavrin clock file']) }));
  }
} finally {
  if (svc) await svc.stop();
  await obs.stop();
}
