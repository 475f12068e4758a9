// The ring: the side timers (injury per corner, neutral), the undo offer, the result at
// stoppage and its dialog, the side timers' settings, and the rest's +30 s.
import { fmt, isoText, cssColor, phaseKey } from './tavrin-live.js?v=3';
import { T, $, body, el, S, live, tpl, clock, setIf, shown, bout, ringResult, dialogOpen, cornerOf, tint, mmssMs, parseMmss } from './op-common.js?v=3';
import { Sound } from './op-sound.js?v=3';

export const METHODS = [['ko', 'mKo'], ['tko', 'mTko'], ['decision', 'mDecision'], ['dq', 'mDq'], ['submission', 'mSubmission'],
  ['retirement', 'mRetirement'], ['walkover', 'mWalkover'], ['nc', 'mNc'], ['other', 'mOther']];
const TIMER_IDS = ['A', 'B', 'N'];
// Side timers: time left counted here from the service's deadline between snapshots.
const timerEls = {};
function timerLeft(t) { return t.state === 'running' ? Math.max(0, (+t.endTs || 0) - clock.serverNow()) : Math.max(0, +t.timeLeftMs || 0); }
function timerShown(t) {
  const left = timerLeft(t), len = +t.lengthMs || 0;
  return t.mode === 'up' ? fmt(Math.floor(Math.max(0, len - left) / 1000)) : fmt(Math.ceil(left / 1000));
}
export function buildTimers() {
  const host = $('sideTimers');
  for (const id of TIMER_IDS) {
    const b = el('div', 'stimer'); b.dataset.timer = id;
    const l = el('span', 'tl'), v = el('span', 'tv num', '02:00'), go = el('button', 'tgo'), rs = el('button', 'trs');
    go.innerHTML = '<svg><use href="#i-play"/></svg>'; rs.innerHTML = '<svg><use href="#i-reset"/></svg>';
    go.addEventListener('click', () => toggleTimer(id));
    rs.addEventListener('click', () => live.send({ action: 'timerReset', timer: id }));
    b.append(l, v, go, rs); host.append(b);
    timerEls[id] = { b, l, v, go, rs };
  }
}
function timerOf(id) { const ts = bout().timers; return Array.isArray(ts) ? ts.find(t => t && t.id === id) : null; }
export function toggleTimer(id) {
  const t = timerOf(id); if (!t) return;
  live.send({ action: t.state === 'running' ? 'timerStop' : 'timerStart', timer: id });
}
function timerLabel(id) { return id === 'N' ? T.timerN : T.timerA + ' · ' + isoText(cornerOf(id).name); }
// The tile names its corner (its colour says the rest); the full label is its title.
function timerShort(id) { return id === 'N' ? T.timerN : isoText(cornerOf(id).name); }
let seenEnded = null, ringTimer = 0;
function renderTimers() {
  let moving = false;
  const ended = {};
  for (const id of TIMER_IDS) {
    const t = timerOf(id), e = timerEls[id]; if (!t || !e) continue;
    const color = id === 'N' ? '#9a9a9a' : cornerOf(id).color;
    setIf('tc' + id, color, c => { e.b.style.setProperty('--tc', c); e.b.style.setProperty('--tcs', tint(c, .28)); });
    setIf('tl' + id, timerShort(id) + (t.mode === 'up' ? ' ↑' : ''), v => { e.l.textContent = v; e.b.title = timerLabel(id); });
    setIf('ts' + id, t.state + '|' + timerLabel(id), () => { const st = t.state;
      for (const c of ['running', 'stopped', 'ended', 'idle']) e.b.classList.toggle(c, st === c);
      e.b.classList.toggle('used', st !== 'idle');
      e.go.firstChild.firstChild.setAttribute('href', st === 'running' ? '#i-pause' : '#i-play');
      e.go.setAttribute('aria-label', timerLabel(id) + ' — ' + (st === 'running' ? T.timerStop : T.timerStart));
      e.rs.setAttribute('aria-label', timerLabel(id) + ' — ' + T.timerReset);
    });
    const txt = timerShown(t);
    if (e.v.textContent !== txt) e.v.textContent = txt;
    if (t.state === 'running') moving = true;
    ended[id] = +t.endedTs || 0;
  }
  // A side timer's end plays the round-end signal (once, on the snapshot that first shows it).
  if (seenEnded) for (const id of TIMER_IDS) if (ended[id] && ended[id] !== seenEnded[id]) Sound.play('end');
  seenEnded = ended;
  return moving;
}

// Undo: offered while the service's deadline for it has not passed.
const UNDO_WHAT = { score: 'uScore', setCoins: 'uScore', stop: 'uStop', reset: 'uReset', settings: 'uSettings', result: 'uResult', skipRest: 'uSkipRest', nextBout: 'uNextBout', newBout: 'uNewBout' };
// The service lists every open offer with the device that made the change; this page offers
// only its own, the latest. One that another device has since overtaken says so instead.
function undoOffer() {
  const list = bout().undo, me = live ? live.device() : '', now = clock.serverNow();
  if (!Array.isArray(list) || !me) return null;
  for (let i = list.length - 1; i >= 0; i--) {
    const u = list[i];
    if (u && typeof u === 'object' && u.device === me && now < +u.expiresTs) return u;
  }
  return null;
}
// The bar empties on the compositor: one transition per offer, started when it is first shown,
// in steps of 250 ms (a smooth one redraws the layer at every frame for 10 s).
let undoRunning = null;
function renderUndo() {
  const u = undoOffer();
  // Written only when they change: an equal value written again still restyles the page.
  const put = (e, key, v) => { if (e[key] !== v) e[key] = v; };
  put($('undoBar'), 'hidden', !u);
  if (!u) { undoRunning = null; return 0; }
  const blocked = u.blockedBy != null;     // any device but this one, the console's own posts ("") too
  $('undoBar').classList.toggle('blocked', blocked);
  put($('undoBtn'), 'hidden', blocked);
  put($('undoWhat'), 'textContent', blocked ? T.undoBlocked : T[UNDO_WHAT[u.what]] || T.undo);
  const left = Math.max(0, +u.expiresTs - clock.serverNow()), span = Math.max(1, +u.expiresTs - +u.ts);
  if (undoRunning !== u.id) {
    undoRunning = u.id;
    const f = $('undoFill');
    f.style.transition = 'none';
    f.style.transform = 'scaleX(' + (left / span).toFixed(3) + ')';
    void f.offsetWidth;  // the start value first, then the transition from it
    // One step a second: the compositor redraws the bar once per step.
    f.style.transition = 'transform ' + Math.round(left) + 'ms steps(' + Math.max(1, Math.round(left / 1000)) + ', end)';
    f.style.transform = 'scaleX(0)';
  }
  return Math.max(1, left);
}
export function doUndo() { const u = undoOffer(); if (u && u.blockedBy == null) live.send({ action: 'undo', id: u.id }); }
$('undoBtn').addEventListener('click', doUndo);

// Four times a second while a side timer runs; at the end of an undo offer; nothing otherwise.
export function ringTick() {
  clearTimeout(ringTimer); ringTimer = 0;
  if (!S) return;
  const moving = renderTimers(), offered = renderUndo();
  if (moving) ringTimer = setTimeout(ringTick, 250);
  else if (offered) ringTimer = setTimeout(ringTick, offered + 20);
}

// The result.
export function resultWho(r) {
  if (r.winner === 'A' || r.winner === 'B') return tpl(T.winnerIs, { n: isoText(cornerOf(r.winner).name) });
  return r.winner === 'draw' ? T.draw : T.noWinner;
}
export function methodText(r) {
  const m = METHODS.find(x => x[0] === r.method);
  const name = m && m[0] !== 'other' ? T[m[1]] : '';
  return [name, typeof r.text === 'string' && r.text ? isoText(r.text) : ''].filter(Boolean).join(' — ');
}
// "R2 · 1:41", the round and the time fought in it.
export function foughtText(r) { return T.roundShort + (+r.round || 1) + ' · ' + (typeof r.elapsedMs === 'number' ? mmssMs(r.elapsedMs) : String(r.elapsed || '')); }
function resultLine(r) { return [methodText(r), foughtText(r) + ' ' + T.fought].filter(Boolean).join(' · '); }
function renderResult() {
  const r = ringResult(), card = $('resultCard');
  // Drawn on every snapshot: only what changed is written (an equal value written again still restyles).
  if (card.hidden !== !r) card.hidden = !r;
  body.classList.toggle('has-result', !!r);
  if (!r) return;
  const color = r.winner === 'A' || r.winner === 'B' ? cssColor(cornerOf(r.winner).color, '#f2f2f2') : '#f2f2f2';
  const prop = (k, v) => { if (card.style.getPropertyValue(k) !== v) card.style.setProperty(k, v); };
  const text = (id, v) => { if ($(id).textContent !== v) $(id).textContent = v; };
  prop('--rc', color); prop('--rcs', tint(color, .22));
  text('resultWho', resultWho(r));
  text('resultHow', resultLine(r));
}
let pickW = null, pickM = null;
function renderResultDlg() {
  for (const b of $('winnerSeg').children) {
    const w = b.dataset.w;
    if (w === 'A' || w === 'B') { b.textContent = isoText(cornerOf(w).name); b.style.setProperty('--wc', cssColor(cornerOf(w).color, '#f2f2f2')); }
    b.setAttribute('aria-pressed', String(w === pickW));
  }
  for (const b of $('methodSeg').children) b.setAttribute('aria-pressed', String(b.dataset.m === pickM));
  const text = $('resultText').value.trim();
  $('resultYes').disabled = !pickW || !pickM || (pickM === 'other' && !text);
  if (!S) return;
  // What will be recorded: the round, and the clock's time (it stops there).
  const pk = phaseKey(S), left = clock.remainingMs(), len = (+S.totalTime || 0) * 1000;
  const fought = pk === 'running' || pk === 'paused' ? Math.max(0, len - left) : pk === 'ready' ? 0 : (+S.roundDuration || 0) * 1000;
  $('resultAt').textContent = tpl(pk === 'running' ? T.resultAtRun : T.resultAtStand, { r: +S.currentRound || 1, e: mmssMs(fought), c: fmt(clock.shownSeconds()) });
}
function openResult() {
  if (dialogOpen()) return;
  const r = ringResult();
  pickW = r ? r.winner : null; pickM = r ? r.method : null; $('resultText').value = r && typeof r.text === 'string' ? r.text : '';
  renderResultDlg(); $('resultDlg').showModal();
}
$('resultBtn').addEventListener('click', openResult);
$('winnerSeg').addEventListener('click', (e) => { const b = e.target.closest('button[data-w]'); if (b) { pickW = b.dataset.w; renderResultDlg(); } });
$('methodSeg').addEventListener('click', (e) => { const b = e.target.closest('button[data-m]'); if (b) { pickM = b.dataset.m; renderResultDlg(); } });
$('resultText').addEventListener('input', renderResultDlg);
$('resultNo').addEventListener('click', () => $('resultDlg').close());
$('resultYes').addEventListener('click', () => {
  const text = $('resultText').value.trim().slice(0, 64);
  const msg = { action: 'result', winner: pickW, method: pickM };
  if (text) msg.text = text;
  live.send(msg); $('resultDlg').close();
});
$('resultClear').addEventListener('click', () => live.send({ action: 'clearResult' }));

// Side-timer settings.
function openTimerCfg() {
  if (dialogOpen()) return;
  const ts = bout().timerSettings || {};
  $('inInjury').value = mmssMs(+ts.injuryMs || 120000); $('inNeutral').value = mmssMs(+ts.neutralMs || 120000);
  for (const b of $('neutralSeg').children) b.setAttribute('aria-pressed', String(b.dataset.m === (ts.neutralMode === 'up' ? 'up' : 'down')));
  $('pauseClockToggle').setAttribute('aria-checked', String(ts.pauseClock !== false));
  for (const id of ['inInjury', 'inNeutral']) $(id).classList.remove('bad');
  $('timerDlg').showModal();
}
$('timerCfgBtn').addEventListener('click', openTimerCfg);
for (const b of $('neutralSeg').children) b.addEventListener('click', () => { for (const o of $('neutralSeg').children) o.setAttribute('aria-pressed', String(o === b)); });
$('pauseClockToggle').addEventListener('click', () => { const t = $('pauseClockToggle'); t.setAttribute('aria-checked', String(t.getAttribute('aria-checked') !== 'true')); });
$('timerNo').addEventListener('click', () => $('timerDlg').close());
$('timerYes').addEventListener('click', () => {
  const inj = parseMmss($('inInjury').value), neu = parseMmss($('inNeutral').value);
  const ok = (v) => v != null && v >= 5 && v <= 3600;
  $('inInjury').classList.toggle('bad', !ok(inj)); $('inNeutral').classList.toggle('bad', !ok(neu));
  if (!ok(inj) || !ok(neu)) return;
  const mode = [...$('neutralSeg').children].find(b => b.getAttribute('aria-pressed') === 'true');
  live.send({ action: 'timerSettings', injurySec: inj, neutralSec: neu, neutralMode: mode ? mode.dataset.m : 'down',
              pauseClock: $('pauseClockToggle').getAttribute('aria-checked') === 'true' });
  $('timerDlg').close();
});

// The rest: the main button skips it, the button beside it adds 30 s.
$('restPlus').addEventListener('click', () => live.send({ action: 'adjustTime', delta: 30 }));

export function ringTexts() {
  const host = $('methodSeg');
  if (!host.children.length) for (const [m] of METHODS) { const b = el('button'); b.dataset.m = m; host.append(b); }
  for (const b of host.children) b.textContent = T[METHODS.find(x => x[0] === b.dataset.m)[1]];
  $('restPlus').title = T.restPlus; $('restPlus').setAttribute('aria-label', T.restPlus);
  $('timerCfgBtn').title = T.timersTitle; $('helpBtn').title = T.helpTitle;
  for (const k in shown) if (/^t[lc]/.test(k)) delete shown[k];
  if (S) renderRing(S);
}
export function renderRing(s) {
  renderResult();
  if ($('resultDlg').open) renderResultDlg();
  ringTick();
}
