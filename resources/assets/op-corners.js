// The two corners: their names and colours, sent whole through setCoins, and their counters,
// each +/- one "score" action; the scores-in-export switch.
import { nowLocal, cssColor } from './tavrin-live.js?v=3';
import { T, $, el, store, shownName, coins, live, linkUp } from './op-common.js?v=3';

let myCoinsTs = 0, serverCoinsTs = 0;
let advMode = store('tavrin.advMode') === '1';
let tabAt = -1e9;
addEventListener('keydown', (e) => { if (e.key === 'Tab') tabAt = nowLocal(); }, { capture: true });
export const cornerEls = {};
export function renderCornersShell() {
  const host = document.querySelector('.corners');
  for (const key of ['A', 'B']) {
    let card = cornerEls[key] && cornerEls[key].card;
    if (!card) {
      card = el('section', 'card corner');
      const head = el('div', 'chead');
      const name = el('input'); name.type = 'text'; name.maxLength = 64; name.spellcheck = false; name.autocomplete = 'off';
      const sw = el('input', 'swatch'); sw.type = 'color';
      head.append(name, sw);
      const ctrs = el('div', 'counters');
      const vals = {}, minus = {};
      for (const f of ['pts', 'warn', 'pen']) {
        const c = el('div', 'ctr ' + f), lab = el('div', 'name'), row = el('div', 'row');
        const m = el('button', null, '−'), v = el('span', 'val num', '0'), p = el('button', null, '+');
        m.dataset.k = key; m.dataset.f = f; m.dataset.d = '-1'; p.dataset.k = key; p.dataset.f = f; p.dataset.d = '1';
        row.append(m, v, p); c.append(lab, row); ctrs.append(c);
        vals[f] = v; minus[f] = m; c._lab = lab; c._m = m; c._p = p;
      }
      card.append(head, ctrs);
      host.append(card);
      cornerEls[key] = { card, name, sw, vals, minus, ctrs };
      name.addEventListener('input', () => { coins[key].name = name.value.slice(0, 64); nameAt[key] = nowLocal(); scheduleCoins(); });
      name.addEventListener('change', () => { const t = name.value.trim(); if (t !== name.value) { name.value = t; coins[key].name = t; } nameAt[key] = nowLocal(); sendCoins(); });
      name.addEventListener('keydown', (e) => { if (e.key === 'Enter') name.blur(); });
      // Tabbing in selects the whole name, and the next key would replace it: start at its end.
      name.addEventListener('focus', () => {
        if (nowLocal() - tabAt > 500) return;        // a click places the caret itself
        const n = name.value.length;
        name.setSelectionRange(n, n);
        requestAnimationFrame(() => { if (document.activeElement === name && name.selectionStart === 0 && name.selectionEnd === n && n) name.setSelectionRange(n, n); });
      });
      sw.addEventListener('input', () => { coins[key].color = sw.value; nameAt[key] = nowLocal(); paintCorner(key); scheduleCoins(); });
    }
    const ce = cornerEls[key];
    ce.name.setAttribute('aria-label', key === 'A' ? T.cornerA : T.cornerB);
    ce.sw.title = T.color;
    for (const c of ce.ctrs.children) {
      const f = c._m.dataset.f;
      c._lab.textContent = f === 'pts' ? T.points : f === 'warn' ? T.warn : T.pen;
      c._m.setAttribute('aria-label', T.minus + ' — ' + c._lab.textContent); c._p.setAttribute('aria-label', T.plus + ' — ' + c._lab.textContent);
    }
  }
}
function paintCorner(key) {
  const ce = cornerEls[key], c = coins[key];
  if (typeof c.color === 'string' && ce.painted !== c.color) {
    ce.painted = c.color;
    ce.card.style.borderLeftColor = c.color;          // CSSOM setters: an invalid value is simply ignored
    ce.card.style.setProperty('--cc', cssColor(c.color, ''));
    const rgb = /^#([0-9a-f]{6})$/i.exec(c.color);
    ce.card.style.setProperty('--ccs', rgb ? 'rgba(' + parseInt(rgb[1].slice(0, 2), 16) + ',' + parseInt(rgb[1].slice(2, 4), 16) + ',' + parseInt(rgb[1].slice(4, 6), 16) + ',.16)' : 'transparent');
  }
  const rgb = typeof c.color === 'string' && /^#[0-9a-f]{6}$/i.test(c.color);
  if (rgb && document.activeElement !== ce.sw && ce.sw.value !== c.color.toLowerCase()) ce.sw.value = c.color.toLowerCase();
}
export function renderCorners() {
  for (const key of ['A', 'B']) {
    const ce = cornerEls[key], c = coins[key];
    if (document.activeElement !== ce.name && ce.name.value !== shownName(c.name)) ce.name.value = shownName(c.name);
    for (const f of ['pts', 'warn', 'pen']) {
      const v = String(c[f]);
      if (ce.vals[f].textContent !== v) ce.vals[f].textContent = v;
      if (ce.minus[f].disabled !== (c[f] <= 0)) ce.minus[f].disabled = c[f] <= 0;
    }
    paintCorner(key);
  }
}
function cleanCorner(c, dflt) {
  const n = (v) => { v = Math.floor(+v); return isFinite(v) && v > 0 ? v : 0; };
  return { name: typeof c.name === 'string' ? c.name : dflt.name, color: typeof c.color === 'string' ? c.color : dflt.color, pts: n(c.pts), warn: n(c.warn), pen: n(c.pen) };
}
// Names and colours go whole through setCoins (without counters, so they never undo a
// score); every +/- is one "score" action that the service adds under its lock.
let coinsTimer = 0, pending = [], served = null;
const nameAt = { A: -1e9, B: -1e9 };
function scheduleCoins() { clearTimeout(coinsTimer); coinsTimer = setTimeout(sendCoins, 350); }
function sendCoins() {
  clearTimeout(coinsTimer); coinsTimer = 0;
  myCoinsTs = Math.max(Date.now(), myCoinsTs + 1, serverCoinsTs + 1);
  const part = (k) => ({ name: String(coins[k].name).trim().slice(0, 64) || (served ? served[k].name : coins[k].name), color: coins[k].color });
  live.send({ action: 'setCoins', advMode, coinsTs: myCoinsTs, coins: { A: part('A'), B: part('B') } });
}
document.querySelector('.corners').addEventListener('click', (e) => {
  const b = e.target.closest('button[data-f]');
  if (!b) return;
  const k = b.dataset.k, f = b.dataset.f, d = +b.dataset.d;
  if (coins[k][f] + d < 0 || !linkUp()) return;
  // Shown at once; the next change the service reports carries it (or corrects it).
  pending.push({ k, f, d, ts: serverCoinsTs, at: nowLocal() });
  coins[k][f] += d;
  renderCorners();
  live.send({ action: 'score', corner: k, field: f, delta: d });
});
export function adoptCoins(s) {
  if (!s.coins || typeof s.coins !== 'object') return;
  const ts = +s.coinsTs || 0, now = nowLocal();
  served = { A: cleanCorner(s.coins.A || {}, coins.A), B: cleanCorner(s.coins.B || {}, coins.B) };
  pending = pending.filter(p => p.ts === ts && now - p.at < 1500);
  serverCoinsTs = ts;
  for (const k of ['A', 'B']) {
    const c = Object.assign({}, served[k]);
    for (const p of pending) if (p.k === k) c[p.f] = Math.max(0, c[p.f] + p.d);
    // A name being typed here stays as typed until it has been sent and echoed.
    if (document.activeElement === cornerEls[k].name || coinsTimer || now - nameAt[k] < 1500) { c.name = coins[k].name; c.color = coins[k].color; }
    coins[k] = c;
  }
  renderCorners();
}
export function renderAdv() { $('advToggle').setAttribute('aria-checked', String(advMode)); }
$('advToggle').addEventListener('click', () => { advMode = !advMode; store('tavrin.advMode', advMode ? '1' : '0'); renderAdv(); sendCoins(); });

