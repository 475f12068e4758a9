// What the operator page's modules share: the text table in use, the service's last
// snapshot, the live link, the corners as shown here, and the small helpers every panel uses.
import { TEXTS } from './texts.js?v=3';
import { api, Clock, phaseKey } from './tavrin-live.js?v=3';

export { TEXTS };
// Every visible text comes from the table both pages share (assets/texts.js).
export let LANG = 'fr', T = TEXTS.fr;
export function setLang(lang) { LANG = lang; T = TEXTS[lang]; }

export const $ = (id) => document.getElementById(id);
export const body = document.body;
export function el(tag, cls, text) { const e = document.createElement(tag); if (cls) e.className = cls; if (text != null) e.textContent = text; return e; }
// The service names the corners "Coin Rouge" and "Coin Bleu" until they are given names: in
// another language the page shows its own words for them.
export const DEFAULT_NAMES = { 'Coin Rouge': 'cornerA', 'Coin Bleu': 'cornerB' };
export function shownName(n) { n = n == null ? '' : String(n); return LANG !== 'fr' && DEFAULT_NAMES[n] ? T[DEFAULT_NAMES[n]] : n; }
export function tpl(s, vars) { return s.replace(/\{(\w+)\}/g, (_, k) => vars[k]); }
export function store(key, value) { try { if (value === undefined) return localStorage.getItem(key); localStorage.setItem(key, value); } catch (e) { return null; } }
let toastTimer = 0;
export function toast(text) { const t = $('toast'); t.textContent = text; t.classList.add('show'); clearTimeout(toastTimer); toastTimer = setTimeout(() => t.classList.remove('show'), 1600); }
export function post(path, data) {
  return fetch(api(path), { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(data || {}) })
    .then(r => r.ok ? r.json() : Promise.reject(new Error('HTTP ' + r.status)));
}
export function getJson(path) { return fetch(api(path), { cache: 'no-store' }).then(r => r.ok ? r.json() : Promise.reject(new Error('HTTP ' + r.status))); }
export function mmss(sec) { sec = Math.max(0, Math.floor(sec)); return Math.floor(sec / 60) + ':' + String(sec % 60).padStart(2, '0'); }
export function parseMmss(text) {
  const t = String(text).trim();
  let m = t.match(/^(\d{1,3})\s*[:.,'h]\s*(\d{1,2})$/);
  if (m && +m[2] < 60) return +m[1] * 60 + +m[2];
  m = t.match(/^(\d{1,3})$/);
  return m ? +m[1] * 60 : null;          // a bare number is minutes
}

export const clock = Clock();
export let S = null;
export let shortcuts = { action: 'Space', reset: 'KeyR' };
export const coins = { A: { name: 'Coin Rouge', color: '#E24B4A', pts: 0, warn: 0, pen: 0 }, B: { name: 'Coin Bleu', color: '#64b5f6', pts: 0, warn: 0, pen: 0 } };
export let live = null;
export const shown = {};
export function setIf(key, value, apply) { if (shown[key] !== value) { shown[key] = value; apply(value); } }
export function setS(s) { S = s; }
export function setShortcuts(v) { shortcuts = Object.assign({ action: 'Space', reset: 'KeyR' }, v); }
export function setLive(l) { live = l; }
// The panel on screen ('settings', 'style', 'export', 'network', 'relay', 'history', 'card').
export let activeTab = 'settings';
export function setActiveTab(name) { activeTab = name; }
// A change the service applied but could not write to its preferences file
// holds until it stops; the operator is told so, with the system's reason.
export function notSavedText(p) { return p && typeof p.saveError === 'string' ? T.notSaved + p.saveError : ''; }

// One confirmation dialog for what cannot be undone mid-bout.
export let askYes = null;
export function ask(title, text, yes, danger, onYes) {
  $('askTitle').textContent = title; $('askText').textContent = text;
  $('askYes').textContent = yes; $('askYes').className = 'btn ' + (danger ? 'danger' : 'primary');
  askYes = onYes; $('askDlg').showModal(); $('askNo').focus();
}
$('askYes').addEventListener('click', () => { const f = askYes; askYes = null; $('askDlg').close(); if (f) f(); });
$('askNo').addEventListener('click', () => $('askDlg').close());
$('askDlg').addEventListener('close', () => { askYes = null; });
// Taps count only while the service hears them: without a live link the page says so over
// its controls and takes nothing.
export function linkUp() { return !!live && live.status() !== 'refused' && live.canSend(); }
export function underWay() { return !!S && (phaseKey(S) !== 'ready' || (+S.currentRound || 1) > 1); }
export function bout() { return S && S.bout && typeof S.bout === 'object' ? S.bout : {}; }
export function ringResult() { const r = bout().result; return r && typeof r === 'object' ? r : null; }
export function dialogOpen() { return ['keysDlg', 'askDlg', 'resultDlg', 'timerDlg', 'helpDlg', 'aboutDlg'].some(id => $(id).open); }
export function cornerOf(k) { const c = coins[k] || { name: k, color: '#f2f2f2' }; return Object.assign({}, c, { name: shownName(c.name) }); }
export function tint(color, a) {
  const m = /^#([0-9a-f]{6})$/i.exec(String(color));
  return m ? 'rgba(' + [0, 2, 4].map(i => parseInt(m[1].slice(i, i + 2), 16)).join(',') + ',' + a + ')' : 'transparent';
}
export function mmssMs(ms) { return mmss(Math.max(0, ms) / 1000); }
