// The live link and clock shared by the operator and display pages: WebSocket
// with the event-stream fall-back, the page clock, and the shown-time rules. An ES module,
// imported by both pages' modules (relative to itself, so under the page's prefix).
function rawQueryValue(name) {
  let v = '';
  for (const p of location.search.slice(1).split('&')) {
    const i = p.indexOf('=');
    if (i > 0 && p.slice(0, i) === name) v = p.slice(i + 1);
  }
  return v;
}
export const RAW_TOK = rawQueryValue('tok');
// A named device's key (a judge's phone, a viewer's screen): every request carries it.
export const RAW_KEY = rawQueryValue('key');
// Pages may live under a prefix: "/live/<digits>" on the console, "/live/ROOM_ID" (16 URL-safe
// characters) on the relay. Every request keeps it.
export const PREFIX = (location.pathname.match(/^\/live\/(?:\d+|[A-Za-z0-9_-]{16})(?=\/|$)/) || [''])[0];
// Served by the relay: HTTPS under a room's prefix (the console itself speaks plain HTTP).
export const REMOTE = location.protocol === 'https:' && /^\/live\/[A-Za-z0-9_-]{16}$/.test(PREFIX);
export const HOST = location.hostname;
export const CATEGORY = REMOTE ? 'tunnel'
  : (HOST === '127.0.0.1' || HOST === 'localhost' || HOST === '[::1]' || HOST === '::1') ? 'local'
  : location.pathname.startsWith('/live/') ? 'tunnel' : 'lan';
// The pages' own images (favicon, logo) are named in data-asset and fetched under the prefix: a
// relative path would miss it where the page address has no trailing slash ("/live/ROOM_ID").
for (const e of document.querySelectorAll('[data-asset]')) {
  e.setAttribute(e.tagName === 'LINK' ? 'href' : 'src', PREFIX + '/assets/' + e.dataset.asset);
}

export function api(path) {
  let p = PREFIX + path;
  if (RAW_TOK) p += (p.includes('?') ? '&' : '?') + 'tok=' + RAW_TOK;
  if (RAW_KEY) p += (p.includes('?') ? '&' : '?') + 'key=' + RAW_KEY;
  return p;
}
// Named on the window too, as when this was a classic script: for scripts that are not modules.
globalThis.REMOTE = REMOTE;
// The page hooks that further page features build on (both pages offer them):
// window.tavrinApi(path), the path with the page's prefix and key; window.tavrinSend(msg), one
// action message on the page's live link (false when it cannot reach the service); and a
// "tavrin:snapshot" event on the window for each snapshot the page takes in.
window.tavrinApi = api;
export function offerHooks(live) { window.tavrinSend = (msg) => live.send(msg); }
// The last one stays named (window.tavrinLastSnapshot) for a module that starts after it came.
export function announceSnapshot(s) { window.tavrinLastSnapshot = s; dispatchEvent(new CustomEvent('tavrin:snapshot', { detail: s })); }
// A name from the state as the pages show it. One that holds direction controls (an override
// such as U+202E, embeddings, isolates, marks) is isolated (U+2068 ... U+2069), so it turns
// nothing around it; isolates it held itself are dropped, so it cannot end the enclosure
// early. Any other name is shown as it is; the stored text is unchanged either way.
export const BIDI_CONTROLS = /[\u061C\u200E\u200F\u202A-\u202E\u2066-\u2069]/;
export function isoText(v) {
  const t = String(v == null ? '' : v);
  return BIDI_CONTROLS.test(t) ? '\u2068' + t.replace(/[\u2066-\u2069]/g, '') + '\u2069' : t;
}
// A colour from the state as a style value: only what the browser takes as a colour.
export function cssColor(v, fallback) { return typeof v === 'string' && CSS.supports('color', v) ? v : fallback; }
export function absUrl(path) { return location.origin + api(path); }
export function nowLocal() { return performance.timeOrigin + performance.now(); }

// Live state. status(): 'live' | 'reconnecting' | 'offline' | 'refused' (the service answers
// but turns this page's key away), or under the relay 'consoleGone' (the relay's word that the
// console's link is gone) and 'relayResuming' (the relay is getting the room back from another
// node or from Redis), until the next snapshot; via(): 'ws' | 'sse'; device(): the id the
// service gave this page's session ('' until it is known), which names the page's own changes.
// onSnapshot(snapshot, text) gets the snapshots that change something beyond the clock's
// own ticking, and one every 5 s in any case; onBeat() every other one (the clock runs
// on from the last anchor). onPrefs(message): the service's word that the preferences
// changed ({"action":"prefs",...}). onStatus() whenever status(), via() or canSend() may have
// changed: pages redraw their connection badge from it instead of asking on a timer.
export function Live(onSnapshot, onPrefs, onBeat, onStatus) {
  const WS_FAILS_BEFORE_SSE = 3, STALE_MS = 4000, OFFLINE_MS = 10000, WS_PROBE_MS = 30000;
  let ws = null, es = null, wsFails = 0, attempt = 0, pingTimer = 0, retryTimer = 0, probeTimer = 0;
  let lastMsg = 0, started = nowLocal(), via = 'ws', wsOpenedAt = 0, sseStartedAt = 0;
  let relayWord = '', relayWordAt = 0;
  let device = '', sseDevice = '', refused = false, probing = false;
  const FULL_EVERY_MS = 5000;
  let lastStill = null, lastDeadline = NaN, lastFull = -1e9, lastCounting = false;

  // The service publishes 30 times a second; most of those only move the time fields.
  // Such a snapshot is not parsed: the same still part, the same deadline, and a full
  // one less than FULL_EVERY_MS ago.
  function unchanged(text) {
    if (typeof text !== 'string' || nowLocal() - lastFull >= FULL_EVERY_MS || stillPart(text) !== lastStill) return false;
    const t = /"serverTime": ?(\d+)/.exec(text), l = /"timeLeftMs": ?(\d+)/.exec(text);
    return !!(t && l) && Math.abs((lastCounting ? +t[1] : 0) + +l[1] - lastDeadline) < 50;
  }
  function notify() { if (onStatus) onStatus(); }
  function handle(text) {
    const r = take(text);
    notify();
    return r;
  }
  function take(text) {
    if (unchanged(text)) { lastMsg = nowLocal(); if (onBeat) onBeat(); return true; }
    let m;
    try { m = JSON.parse(text); } catch (e) { return false; }
    if (!m || typeof m !== 'object') return false;
    // The relay's word on the room: never a sign that the console is live.
    if (m.action === 'relayState') {
      relayWord = m.console === 'gone' ? 'consoleGone' : m.relay === 'resuming' ? 'relayResuming' : '';
      relayWordAt = nowLocal();
      return false;
    }
    lastMsg = nowLocal();
    if (m.action === 'pong') return false;
    if (m.action === 'prefs') { if (onPrefs) onPrefs(m); return false; }
    if (m.action === 'device') { if (typeof m.device === 'string') device = m.device; return false; }
    if (typeof m.phase !== 'string') return false;
    lastFull = nowLocal(); lastStill = stillPart(text); refused = false;
    // Standing still, the deadline is the time left itself: it stays put as well.
    lastCounting = m.phase === 'running' || m.phase === 'rest';
    lastDeadline = (lastCounting ? +m.serverTime || 0 : 0) + (+m.timeLeftMs || 0);
    onSnapshot(m, text);
    return true;
  }

  function connectWs() {
    clearTimeout(retryTimer);
    let sock, gotSnapshot = false, done = false;
    try {
      sock = new WebSocket((location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host + api('/ws?feed=changes'));
    } catch (e) { return afterWsEnd(false); }
    ws = sock;
    sock.onopen = () => {
      device = '';                      // each session has its own id, sent after its first snapshot
      wsOpenedAt = nowLocal();
      sock.send(JSON.stringify({ action: 'register', category: CATEGORY }));
      clearInterval(pingTimer);
      pingTimer = setInterval(() => { if (sock.readyState === 1) sock.send('{"action":"ping"}'); }, 10000);
      notify();
    };
    sock.onmessage = (ev) => {
      if (typeof ev.data !== 'string') return;
      if (handle(ev.data) && !gotSnapshot) {
        gotSnapshot = true; wsFails = 0; attempt = 0; via = 'ws';
        if (es) { es.close(); es = null; }
        clearTimeout(probeTimer);
      }
    };
    const end = () => {
      if (done) return;
      done = true;
      if (ws === sock) { ws = null; clearInterval(pingTimer); }
      afterWsEnd(gotSnapshot);
      notify();
    };
    sock.onerror = end;
    sock.onclose = end;
  }

  function afterWsEnd(hadSnapshot) {
    if (!hadSnapshot) wsFails++;
    if (wsFails >= WS_FAILS_BEFORE_SSE) {
      if (!es) startSse();
      clearTimeout(probeTimer);
      probeTimer = setTimeout(connectWs, WS_PROBE_MS);   // keep trying the better road in the background
      return;
    }
    const pause = Math.min(8000, 400 * Math.pow(1.8, attempt++)) * (0.8 + Math.random() * 0.4);
    retryTimer = setTimeout(connectWs, pause);
  }

  function startSse() {
    via = 'sse';
    sseStartedAt = nowLocal();
    // Actions posted from here name the device the service gives this page.
    fetch(api('/api/device'), { cache: 'no-store' }).then(r => r.ok ? r.json() : null)
      .then((d) => { if (d && typeof d.device === 'string') sseDevice = d.device; }, () => {});
    let src;
    try { src = new EventSource(api('/api/state?feed=changes')); } catch (e) { return; }
    es = src;
    src.onmessage = (ev) => {
      if (!handle(ev.data) || src.probed) return;
      // The service answers again: see at once whether the WebSocket does too (after a restart it will).
      src.probed = true;
      if (!(ws && ws.readyState <= 1)) { clearTimeout(probeTimer); probeTimer = setTimeout(connectWs, 500); }
    };
    src.onerror = () => {
      if (src.readyState === 2 && es === src) {   // refused outright: try again after a pause
        es = null;
        setTimeout(() => { if (!es && !(ws && ws.readyState === 1)) startSse(); }, 3000);
      }
    };
  }

  // While nothing arrives, an empty control request every few seconds (it changes nothing)
  // tells a service that is gone from one that refuses this page's key (403).
  function probe() {
    if (probing) return;
    probing = true;
    fetch(api('/api/control'), { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{}', cache: 'no-store' })
      .then((r) => { refused = r.status === 403; }, () => { refused = false; })
      .finally(() => { probing = false; notify(); });
  }

  // A connection that stays silent is treated as dead: the service publishes at least every 1.5 s.
  // While messages keep coming nothing here can change before the last one is STALE_MS old, so
  // the watch sleeps until then (at rest it wakes every few seconds, not every second); once the
  // link is quiet it looks every second.
  let probeAt = 0, watchTimer = 0;
  function watch() {
    clearTimeout(watchTimer);
    const now = nowLocal(), limit = STALE_MS * 1.5;
    if (now - (lastMsg || started) > STALE_MS && now - probeAt > 3000) { probeAt = now; probe(); }
    if (ws && ws.readyState === 1 && now - Math.max(lastMsg, wsOpenedAt, relayWordAt) > limit) ws.close();
    else if (es && !(ws && ws.readyState <= 1) && now - Math.max(lastMsg, sseStartedAt) > limit) { es.close(); es = null; startSse(); }
    notify();
    const fresh = lastMsg && now - lastMsg < STALE_MS && !(relayWord && relayWordAt >= lastMsg);
    watchTimer = setTimeout(watch, fresh ? Math.max(50, lastMsg + STALE_MS + 20 - now) : 1000);
  }
  watchTimer = setTimeout(watch, 1000);

  connectWs();

  return {
    status() {
      if (relayWord && relayWordAt >= lastMsg) return relayWord;
      const age = nowLocal() - (lastMsg || started);
      if (lastMsg && age < STALE_MS) return 'live';
      if (refused) return 'refused';
      return age < OFFLINE_MS ? 'reconnecting' : 'offline';
    },
    via() { return via; },
    device() { return ws && ws.readyState === 1 ? device : via === 'sse' ? sseDevice : ''; },
    // Whether an action can reach the service now: an open WebSocket (a quiet one is closed
    // after a few seconds), or the live event stream with its posts.
    canSend() { return (!!ws && ws.readyState === 1) || (via === 'sse' && !!es && this.status() === 'live'); },
    // Control actions: over the WebSocket when it is open, else posted while the event stream
    // is live; the answer is a snapshot. Without a live link nothing is sent (false): a tap is
    // not taken for done when it cannot reach the service.
    send(msg) {
      if (ws && ws.readyState === 1) {
        try { ws.send(JSON.stringify(msg)); return Promise.resolve(true); } catch (e) { /* closing: post it instead */ }
      }
      if (!this.canSend()) return Promise.resolve(false);
      if (sseDevice && msg && typeof msg === 'object') msg = Object.assign({ device: sseDevice }, msg);
      // A CSV import goes as the file itself: a posted JSON body is held to 64 KiB, an import may
      // be 256 KiB. A file that is not UTF-8 goes as its own bytes, which the service reads.
      const csvBytes = msg && msg.action === 'importQueue' && typeof msg.csvBase64 === 'string'
        ? Uint8Array.from(atob(msg.csvBase64), (c) => c.charCodeAt(0)) : null;
      const post = msg && msg.action === 'importQueue' && (typeof msg.csv === 'string' || csvBytes)
        ? fetch(api('/api/queue/import'), { method: 'POST', headers: { 'Content-Type': csvBytes ? 'text/csv' : 'text/csv; charset=utf-8' }, body: csvBytes || msg.csv })
        : fetch(api('/api/control'), { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(msg) });
      return post
        .then(r => r.ok ? r.text() : Promise.reject(new Error(String(r.status))))
        .then(t => { handle(t); return true; }, () => false);
    }
  };
}

// ---- the clock: anchored on each snapshot, counted locally in between ----
export function Clock() {
  let snap = null, deadline = 0, offset = 0, samples = [];
  return {
    anchor(s) {
      snap = s;
      const t = nowLocal();
      if (typeof s.serverTime === 'number' && isFinite(s.serverTime)) {
        const o = s.serverTime - t;
        // The least delayed snapshot gives the best estimate of the offset; a jump of the
        // server's clock (or of ours) starts the estimate again.
        if (samples.length && Math.abs(o - offset) > 1000) samples = [];
        samples.push({ o, t });
        while (samples.length > 64 || (samples.length > 1 && t - samples[0].t > 10000)) samples.shift();
        offset = -Infinity;
        for (const x of samples) if (x.o > offset) offset = x.o;
        const left = typeof s.timeLeftMs === 'number' ? s.timeLeftMs : 0;
        deadline = s.serverTime + left;
      }
    },
    snap() { return snap; },
    // The service's wall clock as estimated here, for its deadlines (side timers, undo).
    serverNow() { return isFinite(offset) ? nowLocal() + offset : nowLocal(); },
    counting() { return !!snap && (snap.phase === 'running' || snap.phase === 'rest'); },
    remainingMs() {
      if (!snap) return 0;
      if (this.counting()) return Math.max(0, deadline - (nowLocal() + offset));
      return typeof snap.timeLeftMs === 'number' ? Math.max(0, snap.timeLeftMs) : 0;
    },
    // Seconds to show: the time left, or the elapsed seconds in count-up mode.
    shownSeconds() {
      const s = snap;
      if (!s) return 0;
      if (this.counting()) {
        const R = this.remainingMs();
        if (s.countMode === 'countup') return Math.max(0, Math.floor(((+s.totalTime || 0) * 1000 - R) / 1000));
        return Math.ceil(R / 1000);
      }
      if (typeof s.minutes === 'number' && typeof s.seconds === 'number') return s.minutes * 60 + s.seconds;
      return +s.timeLeft || 0;
    }
  };
}

export function fmt(sec) {
  sec = Math.max(0, Math.floor(sec));
  const m = Math.floor(sec / 60), r = sec % 60;
  return (m < 10 ? '0' : '') + m + ':' + (r < 10 ? '0' : '') + r;
}
// The snapshot's text without what moves every tick (the time fields, the connection
// report): two snapshots with the same rest show the same page but for the clock.
const MOVING = /"(?:serverTime|timeLeftMs|timeLeft|minutes|seconds|display|lastSeenAgo)": ?(?:"[^"]*"|[^,}]*)/g;
export function stillPart(text) { return typeof text === 'string' ? text.replace(MOVING, '') : ''; }
// Milliseconds until the shown seconds change (1000 at most), for a timer instead of a frame loop.
export function msToNextSecond(clock) {
  const s = clock.snap(), R = clock.remainingMs();
  if (!s || !clock.counting()) return 1000;
  const part = s.countMode === 'countup' ? 1000 - (((+s.totalTime || 0) * 1000 - R) % 1000 + 1000) % 1000 : R % 1000;
  return Math.max(1, Math.min(1000, part || 1000)) + 2;
}
export function phaseKey(s) {
  if (!s) return 'ready';
  if (s.phase === 'ended') return s.finished ? 'finished' : 'flash';
  return (s.phase === 'running' || s.phase === 'paused' || s.phase === 'rest') ? s.phase : 'ready';
}
