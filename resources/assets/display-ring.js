// The ring on the display: the result, and the side timers beside the clock in their corner's colour.
import { isoText, fmt } from './tavrin-live.js?v=3';
import { T, $, body, clock, shown, shownName, bandShade, METHOD_KEYS, SWAP } from './display-common.js?v=3';
import { fit, applyLabels } from './display.js?v=3';

const SIDE_SHOW_ENDED_MS = 8000;
let ringS = null, shownRing = '', ringTimer = 0, sideOn = false, resultOn = false;
export function ringSide(W, H) { return sideOn ? Math.round(Math.min(W * 0.19, H * 0.42)) : 0; }
// With a result the card takes the clock's place: its size follows the narrower side.
export function ringResultH(H) { return resultOn ? Math.round(Math.min(H * 0.46, innerWidth * 0.36)) : 0; }
function corner(s, k) { const c = s && s.coins && s.coins[k]; return c && typeof c === 'object' ? c : { name: k, color: '#444' }; }
function visibleTimers(s) {
  const ts = s.bout && Array.isArray(s.bout.timers) ? s.bout.timers : [];
  const now = clock.serverNow(), decided = !!(s.bout && s.bout.result && typeof s.bout.result === 'object');
  // After a result only what still runs is shown: a stopped or ended timer is over.
  return ts.filter(t => t && (t.state === 'running' || (!decided && (t.state === 'stopped' || (t.state === 'ended' && now - (+t.endedTs || 0) < SIDE_SHOW_ENDED_MS)))));
}
function chipTime(t) {
  const left = t.state === 'running' ? Math.max(0, (+t.endTs || 0) - clock.serverNow()) : Math.max(0, +t.timeLeftMs || 0);
  return t.mode === 'up' ? fmt(Math.floor(Math.max(0, (+t.lengthMs || 0) - left) / 1000)) : fmt(Math.ceil(left / 1000));
}
export function applyRing(s) {
  ringS = s;
  const r = s.bout && s.bout.result && typeof s.bout.result === 'object' ? s.bout.result : null;
  const timers = visibleTimers(s);
  // Rebuilt only when what is shown changes; the digits of a running timer move in ringTick.
  const key = JSON.stringify([r, timers.map(t => [t.id, t.state, t.endTs, t.state === 'running' ? 0 : t.timeLeftMs, t.mode]), s.coins && [corner(s, 'A'), corner(s, 'B')], T.resultWinner, SWAP]);
  if (key !== shownRing) {
    shownRing = key;
    const L = $('timersL'), R = $('timersR');
    L.replaceChildren(); R.replaceChildren();
    for (const t of timers) {
      const chip = document.createElement('div'); chip.className = 'tchip ' + t.state + (t.id === 'N' ? ' neutral' : ''); chip.dataset.id = t.id;
      const l = document.createElement('span'); l.className = 'tl'; l.textContent = t.id === 'N' ? T.timerN : T.timerA;
      chip.append(l);
      if (t.id !== 'N') {
        const c = corner(s, t.id), n = document.createElement('span'); n.className = 'tn'; n.textContent = isoText(shownName(c.name));
        chip.append(n);
        if (typeof c.color === 'string') chip.style.backgroundColor = bandShade(c.color);
      }
      const v = document.createElement('span'); v.className = 'tv'; v.textContent = chipTime(t); chip.append(v);
      if (t.state === 'stopped') { const st = document.createElement('span'); st.className = 'tst'; st.textContent = T.stopped; chip.append(st); }
      // Each corner's timer on its corner's side of the clock; the neutral one with A's.
      const right = (t.id === 'B') !== SWAP;
      (right ? R : L).append(chip);
    }
    const res = $('result');
    res.hidden = !r;
    if (r) {
      const won = r.winner === 'A' || r.winner === 'B';
      const c = won ? corner(s, r.winner) : null;
      res.querySelector('.rcard').style.setProperty('--rc', won && typeof c.color === 'string' ? bandShade(c.color) : 'rgba(42,42,42,.94)');
      res.querySelector('.rl').textContent = won ? T.resultWinner : T.resultTitle;
      res.querySelector('.rn').textContent = won ? isoText(shownName(c.name)) : r.winner === 'draw' ? T.draw : T.noWinner;
      const how = [METHOD_KEYS[r.method] ? T[METHOD_KEYS[r.method]] : '', typeof r.text === 'string' && r.text ? isoText(r.text) : ''].filter(Boolean).join(' — ');
      res.querySelector('.rm').textContent = how;
      res.querySelector('.rm').hidden = !how;
      // "R2 · 1:41": the round and the time fought in it, with its label.
      const ms = typeof r.elapsedMs === 'number' ? Math.max(0, r.elapsedMs) : null, sec = ms == null ? 0 : Math.floor(ms / 1000);
      res.querySelector('.rf').textContent = T.roundShort + (+r.round || 1) + ' · ' + (ms == null ? String(r.elapsed || '') : Math.floor(sec / 60) + ':' + String(sec % 60).padStart(2, '0'));
      res.querySelector('.rfl').textContent = T.fought;
    }
    if (!!r !== body.classList.contains('has-result')) { body.classList.toggle('has-result', !!r); delete shown.label; applyLabels(s); }
    const side = timers.length > 0, on = !!r;
    document.documentElement.style.setProperty('--side', ringSide(innerWidth, innerHeight) + 'px');
    if (side !== sideOn || on !== resultOn) { sideOn = side; resultOn = on; body.classList.toggle('side-on', side); document.documentElement.style.setProperty('--side', ringSide(innerWidth, innerHeight) + 'px'); fit(); }
    document.documentElement.style.setProperty('--rh', ringResultH(innerHeight) + 'px');
  }
  ringTick();
}
// Four times a second while a side timer is shown; nothing otherwise.
function ringTick() {
  clearTimeout(ringTimer); ringTimer = 0;
  if (!ringS) return;
  const timers = visibleTimers(ringS);
  for (const t of timers) {
    const chip = document.querySelector('.tchip[data-id="' + t.id + '"] .tv');
    if (chip) { const txt = chipTime(t); if (chip.textContent !== txt) chip.textContent = txt; }
  }
  if (timers.length || sideOn) {
    // An ended timer leaves the frame after a while: look again then.
    if (timers.length !== document.querySelectorAll('.tchip').length) { shownRing = ''; applyRing(ringS); return; }
    ringTimer = setTimeout(ringTick, 250);
  }
}
addEventListener('resize', () => { document.documentElement.style.setProperty('--side', ringSide(innerWidth, innerHeight) + 'px'); document.documentElement.style.setProperty('--rh', ringResultH(innerHeight) + 'px'); });
// After a change of language every text of the ring is written again.
export function redrawRing(s) { shownRing = ''; applyRing(s); }
