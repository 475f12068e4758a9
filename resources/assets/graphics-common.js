// What the broadcast graphics' layouts share: their texts, the time format,
// the corners' colours made safe for white text, fitting names into their
// boxes, and a clock anchored on snapshots that can run some seconds behind.
// Values from the state reach the page as text or through style setters only.

import { TEXTS as PAGE_TEXTS } from './texts.js?v=3';

export const TEXTS = {
  fr: {
    red: 'Coin rouge', blue: 'Coin bleu', round: 'R', of: ' / ', warn: 'Avert.', pen: 'Pén.', kd: 'KD',
    ready: 'Prêt', running: 'Combat', paused: 'Pause', rest: 'Repos', flash: 'Fin du round', finished: 'Match terminé',
    winner: 'Vainqueur', result: 'Résultat', draw: 'Match nul', noWinner: 'Sans vainqueur', fought: 'temps combattu',
    next: 'Prochain combat', boutNo: 'Combat n° {n}', rounds: '{r} × {d}', judges: 'Juges', total: 'Total',
    vs: 'contre', injury: 'Temps mort', neutral: 'Neutre',
    methods: { ko: 'KO', tko: 'TKO / RSC', decision: 'Aux points', dq: 'Disqualification', submission: 'Soumission',
      retirement: 'Abandon', walkover: 'Forfait', nc: 'Sans décision', other: '' },
  },
  en: {
    red: 'Red corner', blue: 'Blue corner', round: 'R', of: ' / ', warn: 'Warn.', pen: 'Pen.', kd: 'KD',
    ready: 'Ready', running: 'Fight', paused: 'Paused', rest: 'Rest', flash: 'End of round', finished: 'Match over',
    winner: 'Winner', result: 'Result', draw: 'Draw', noWinner: 'No winner', fought: 'time fought',
    next: 'Next bout', boutNo: 'Bout {n}', rounds: '{r} × {d}', judges: 'Judges', total: 'Total',
    vs: 'vs', injury: 'Time-out', neutral: 'Neutral',
    methods: { ko: 'KO', tko: 'TKO / RSC', decision: 'Decision', dq: 'Disqualification', submission: 'Submission',
      retirement: 'Retirement', walkover: 'Walkover', nc: 'No contest', other: '' },
  },
};
// The page's language, as the display page sets it on <html lang>. The words
// the pages already have come from their shared table (texts.js), so the layouts say what the rest of the display says.
const SHARED = { red: 'redCorner', blue: 'blueCorner', round: 'roundShort', warn: 'warn', pen: 'pen', ready: 'ready',
  running: 'running', paused: 'paused', rest: 'rest', flash: 'flash', finished: 'finished', winner: 'resultWinner',
  result: 'resultTitle', draw: 'draw', noWinner: 'noWinner', fought: 'fought', boutNo: 'boutNo',
  injury: 'timerA', neutral: 'timerN' };
const METHOD_KEYS = { ko: 'mKo', tko: 'mTko', decision: 'mDecision', dq: 'mDq', submission: 'mSubmission',
  retirement: 'mRetirement', walkover: 'mWalkover', nc: 'mNc' };
const merged = {};
export function texts() {
  const lang = document.documentElement.lang === 'en' ? 'en' : 'fr';
  if (merged[lang]) return merged[lang];
  const own = TEXTS[lang], table = PAGE_TEXTS[lang];
  const t = Object.assign({}, own, { methods: Object.assign({}, own.methods) });
  if (table) {
    for (const [k, key] of Object.entries(SHARED)) if (typeof table[key] === 'string') t[k] = table[key];
    for (const [m, key] of Object.entries(METHOD_KEYS)) if (typeof table[key] === 'string') t.methods[m] = table[key];
  }
  merged[lang] = t;
  return t;
}
export function tpl(s, vars) { return s.replace(/\{(\w+)\}/g, (_, k) => String(vars[k])); }

// The service calls the corners "Coin Rouge" and "Coin Bleu" until they have names.
export function cornerName(c, key) {
  const n = c && typeof c.name === 'string' ? c.name : '';
  const t = texts();
  if (n === 'Coin Rouge') return t.red;
  if (n === 'Coin Bleu') return t.blue;
  if (n === '') return key === 'A' ? t.red : t.blue;
  return isolate(n);
}
// A name with direction controls is isolated so it turns nothing around it.
const BIDI = /[\u061C\u200E\u200F\u202A-\u202E\u2066-\u2069]/;
export function isolate(v) {
  const t = String(v == null ? '' : v);
  return BIDI.test(t) ? '\u2068' + t.replace(/[\u2066-\u2069]/g, '') + '\u2069' : t;
}

export function fmt(sec) {
  sec = Math.max(0, Math.floor(sec));
  const m = Math.floor(sec / 60), r = sec % 60;
  return (m < 10 ? '0' : '') + m + ':' + (r < 10 ? '0' : '') + r;
}
// "1:42": the time fought in a round, minutes without padding.
export function fought(ms) {
  const s = Math.floor(Math.max(0, ms) / 1000);
  return Math.floor(s / 60) + ':' + String(s % 60).padStart(2, '0');
}

// White text needs 4.5:1 against its background (with a margin for shading):
// a corner colour too light for it is darkened, keeping its hue. The display's
// own rule, the same numbers.
function luminance(r, g, b) {
  const f = (c) => { c /= 255; return c <= 0.03928 ? c / 12.92 : Math.pow((c + 0.055) / 1.055, 2.4); };
  return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
}
export function shade(color, fallback = '#2a2a2a') {
  const v = typeof color === 'string' ? color.trim() : '';
  const m = /^#([0-9a-f]{2})([0-9a-f]{2})([0-9a-f]{2})$/i.exec(v) || /^#([0-9a-f])([0-9a-f])([0-9a-f])$/i.exec(v);
  if (!m) return v && CSS.supports('color', v) ? v : fallback;
  let [r, g, b] = m.slice(1).map((h) => parseInt(h.length === 1 ? h + h : h, 16));
  for (let i = 0; i < 40 && 1.05 / (luminance(r, g, b) + 0.05) < 4.8; i++) { r *= 0.95; g *= 0.95; b *= 0.95; }
  return 'rgb(' + Math.round(r) + ',' + Math.round(g) + ',' + Math.round(b) + ')';
}

// Shrinks a text until it fits its box, never cutting it: the largest size
// (px) is given; the box's width bounds it, and on `lines` lines at most (a
// name breaks between its words, never inside one). Called when the text or
// the frame changes, never per frame. `boxH` (px), when given, bounds its
// height as well.
export function fitText(el, maxPx, minPx = 6, lines = 1, boxH = 0) {
  if (!el || !el.isConnected) return;
  el.style.whiteSpace = lines > 1 ? 'normal' : 'nowrap';
  el.style.overflowWrap = 'normal';
  const fits = (px) => {
    el.style.fontSize = px + 'px';
    const w = el.clientWidth;
    if (!w) return true;
    if (el.scrollWidth > w + 1) return false;
    if (boxH && el.scrollHeight > boxH) return false;
    if (lines === 1) return true;
    const lh = parseFloat(getComputedStyle(el).lineHeight) || px * 1.2;
    return el.scrollHeight <= lh * lines + 2;
  };
  if (fits(maxPx)) return;
  let lo = minPx, hi = maxPx;
  for (let i = 0; i < 9 && hi - lo > 0.5; i++) {
    const mid = (lo + hi) / 2;
    if (fits(mid)) lo = mid; else hi = mid;
  }
  el.style.fontSize = Math.floor(lo * 10) / 10 + 'px';
}

export function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text != null) e.textContent = text;
  return e;
}
// Sets a text only when it changes; true when it did.
export function setText(e, text) {
  if (e.textContent === text) return false;
  e.textContent = text;
  return true;
}

// Sets a background colour only when it changes: the same value set again
// would still cost the page a style pass.
export function setBg(e, color) {
  if (e.__gfxBg === color) return;
  e.__gfxBg = color;
  e.style.backgroundColor = color;
}

export function phaseKey(s) {
  if (!s) return 'ready';
  if (s.phase === 'ended') return s.finished ? 'finished' : 'flash';
  return s.phase === 'running' || s.phase === 'paused' || s.phase === 'rest' ? s.phase : 'ready';
}

// The clock of the applied snapshot. `lagMs` puts it that far in the past,
// for a display whose changes are held back: the snapshot applied arrived
// lagMs ago, and the clock shows what it showed then.
export function Clock() {
  let snap = null, deadline = 0, offset = -Infinity, samples = [];
  const local = () => performance.timeOrigin + performance.now();
  return {
    // A snapshot as it arrives (for the offset), before it is applied.
    sample(s, at) {
      if (typeof s.serverTime !== 'number') return;
      const o = s.serverTime - at;
      if (samples.length && Math.abs(o - offset) > 1000) samples = [];
      samples.push({ o, t: at });
      while (samples.length > 64 || (samples.length > 1 && at - samples[0].t > 10000)) samples.shift();
      offset = -Infinity;
      for (const x of samples) if (x.o > offset) offset = x.o;
    },
    anchor(s) {
      snap = s;
      deadline = (typeof s.serverTime === 'number' ? s.serverTime : 0) + (typeof s.timeLeftMs === 'number' ? s.timeLeftMs : 0);
    },
    snap() { return snap; },
    serverNow(lagMs = 0) { return local() - lagMs + (isFinite(offset) ? offset : 0); },
    counting() { return !!snap && (snap.phase === 'running' || snap.phase === 'rest'); },
    remainingMs(lagMs = 0) {
      if (!snap) return 0;
      if (this.counting()) return Math.max(0, deadline - this.serverNow(lagMs));
      return typeof snap.timeLeftMs === 'number' ? Math.max(0, snap.timeLeftMs) : 0;
    },
    shownSeconds(lagMs = 0) {
      const s = snap;
      if (!s) return 0;
      if (this.counting()) {
        const R = this.remainingMs(lagMs);
        if (s.countMode === 'countup') return Math.max(0, Math.floor(((+s.totalTime || 0) * 1000 - R) / 1000));
        return Math.ceil(R / 1000);
      }
      if (typeof s.minutes === 'number' && typeof s.seconds === 'number') return s.minutes * 60 + s.seconds;
      return +s.timeLeft || 0;
    },
    // Milliseconds until the shown seconds change.
    msToNext(lagMs = 0) {
      if (!this.counting()) return Infinity;
      const R = this.remainingMs(lagMs);
      const part = snap.countMode === 'countup' ? 1000 - (((+snap.totalTime || 0) * 1000 - R) % 1000 + 1000) % 1000 : R % 1000;
      return Math.max(1, Math.min(1000, part || 1000)) + 2;
    },
  };
}

// The side timers a layout shows (bout.timers), as the display shows them:
// running ones, and stopped or just ended ones while no result stands.
export function visibleTimers(s, now) {
  const b = s && s.bout;
  const ts = b && Array.isArray(b.timers) ? b.timers : [];
  const decided = !!(b && b.result && typeof b.result === 'object');
  return ts.filter((t) => t && (t.state === 'running' ||
    (!decided && (t.state === 'stopped' || (t.state === 'ended' && now - (+t.endedTs || 0) < 8000)))));
}
export function timerText(t, now) {
  const left = t.state === 'running' ? Math.max(0, (+t.endTs || 0) - now) : Math.max(0, +t.timeLeftMs || 0);
  return t.mode === 'up' ? fmt(Math.floor(Math.max(0, (+t.lengthMs || 0) - left) / 1000)) : fmt(Math.ceil(left / 1000));
}

// Knockdowns of a corner, where the bout counts them: a number, or null. The
// snapshot always carries bout.knockdowns; they count under the 10-point-must
// rules, or once either corner has one.
export function knockdowns(s, key) {
  const b = s && s.bout;
  const cands = [b && b.knockdowns, b && b.judging && b.judging.knockdowns];
  const counted = (c) => (b && b.judging && b.judging.system === '10-point-must') ||
    ['A', 'B'].some((k) => typeof c[k] === 'number' && c[k] > 0);
  for (const c of cands) {
    if (c && typeof c === 'object' && typeof c[key] === 'number' && counted(c)) return c[key];
  }
  const corner = s && s.coins && s.coins[key];
  if (corner && typeof corner.kd === 'number') return corner.kd;
  return null;
}

// The judges' totals of an announced decision (bout.judging.decision with
// its totals, one per judge: {"judge","name","A","B"}): [{label, A, B}], or
// [] while no decision stands.
export function judgesTotals(s) {
  const d = s && s.bout && s.bout.judging && s.bout.judging.decision;
  if (!d || typeof d !== 'object') return [];
  const num = (v) => (typeof v === 'number' && isFinite(v) ? v : null);
  const list = Array.isArray(d.totals) ? d.totals : [];
  const rows = [];
  list.forEach((c, i) => {
    if (!c || typeof c !== 'object' || num(c.A) == null || num(c.B) == null) return;
    const label = typeof c.name === 'string' && c.name ? isolate(c.name) : typeof c.judge === 'string' && c.judge ? isolate(c.judge) : String(i + 1);
    rows.push({ label, A: c.A, B: c.B });
  });
  return rows;
}

// The result's "R2 · 1:42" with its "time fought" label, and the judges'
// totals, as both layouts show them; `p` is the layout's class prefix.
export function resultWhen(r, t, p, tag, valueCls) {
  const ms = typeof r.elapsedMs === 'number' ? r.elapsedMs : null;
  const when = el(tag, p + '-rt');
  when.append(el('span', valueCls, t.round + (+r.round || 1) + ' · ' + (ms == null ? String(r.elapsed || '') : fought(ms))),
    ' ', el('span', p + '-rtl', t.fought));
  return when;
}
export function judgesBlock(rows, p, lineTag) {
  const box = el('div', p + '-judges');
  for (const row of rows) {
    const line = el(lineTag, p + '-jrow' + (row.total ? ' total' : ''));
    line.append(el('span', p + '-jl', row.label), el('span', p + '-jv', row.A + ' – ' + row.B));
    box.append(line);
  }
  return box;
}
