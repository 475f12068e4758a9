// The keyboard: one handler for every shortcut, the shortcut editor, and the help overlay
// ("?"). The keys are saved in the service's preferences.
import { T, $, el, tpl, post, shortcuts, setShortcuts, live, linkUp, dialogOpen, cornerOf, notSavedText } from './op-common.js?v=3';
import { isoText } from './tavrin-live.js?v=3';
import { doMain, resetHold } from './op-controls.js?v=3';
import { toggleTimer, doUndo } from './op-ring.js?v=3';

// The further shortcuts and their keys until the operator remaps them (saved in the
// preferences like the first two).
export const RING_KEYS = { stop: 'KeyS', minus10: 'ArrowLeft', plus10: 'ArrowRight', ptsA: 'Digit1', warnA: 'Digit2', penA: 'Digit3',
  ptsB: 'Digit8', warnB: 'Digit9', penB: 'Digit0', timerA: 'KeyA', timerB: 'KeyB', timerN: 'KeyN', mute: 'KeyM', undo: 'Backspace' };
function allKeys() { return Object.assign({ action: 'Space', reset: 'KeyR' }, RING_KEYS, shortcuts); }
export function keyOf(k) { const v = allKeys()[k]; return typeof v === 'string' ? v : ''; }
// The letter a key code stands for on this keyboard (KeyQ is "A" on an AZERTY one), where the
// browser tells it.
let keyLayout = null;
if (navigator.keyboard && typeof navigator.keyboard.getLayoutMap === 'function')
  navigator.keyboard.getLayoutMap().then((m) => { keyLayout = m; renderKeys(); }).catch(() => {});
export function keyName(code) {
  if (typeof code !== 'string' || !code) return '—';
  const names = { Space: T.keySpace, Enter: T.keyEnter, Escape: T.keyEscape, Backspace: '⌫', Tab: 'Tab',
    ArrowUp: '↑', ArrowDown: '↓', ArrowLeft: '←', ArrowRight: '→', NumpadEnter: 'Num ↵' };
  if (names[code]) return names[code];
  const letter = /^Key[A-Z]$/.test(code) && keyLayout && keyLayout.get(code);
  if (typeof letter === 'string' && /^\p{L}$/u.test(letter)) return letter.toUpperCase();
  let m = code.match(/^Key([A-Z])$/) || code.match(/^Digit(\d)$/);
  if (m) return m[1];
  m = code.match(/^Numpad(.+)$/);
  if (m) return 'Num ' + m[1];
  return code.length > 14 ? code.slice(0, 14) + '…' : code;
}

let capturing = null;
export function typingTarget(t) { return t && (t.isContentEditable || /^(INPUT|TEXTAREA|SELECT)$/.test(t.tagName)) && t.type !== 'checkbox'; }
addEventListener('keyup', (e) => {
  if (capturing || dialogOpen() || typingTarget(e.target)) return;
  if (e.code === shortcuts.reset) resetHold.cancel();
  if (e.code === shortcuts.action) e.preventDefault();      // no second "click" on a focused button
});
// While a text field has the focus its keys are typed, not shortcuts: say so on screen.
function showTyping() { $('typingNote').hidden = !(typingTarget(document.activeElement) && document.activeElement.type !== 'color'); }
addEventListener('focusin', showTyping);
addEventListener('focusout', () => setTimeout(showTyping, 0));
export function renderKeys() {
  const a = keyName(shortcuts.action), r = keyName(shortcuts.reset);
  for (const [id, v] of [['kbdAction', a], ['capAction', a], ['dlgAction', a], ['kbdReset', r], ['capReset', r], ['dlgReset', r]]) $(id).textContent = v;
  renderRingKeys();
}
function saveShortcuts(next) {
  post('/api/prefs', { shortcuts: next }).then((p) => {
    if (p && p.shortcuts && typeof p.shortcuts === 'object') setShortcuts(p.shortcuts);
    renderKeys();
    const unsaved = notSavedText(p);
    $('keysMsg').className = unsaved ? 'msg err' : 'msg ok'; $('keysMsg').textContent = unsaved || T.keysSaved;
  }).catch(() => { $('keysMsg').className = 'msg err'; $('keysMsg').textContent = T.keysError; });
}
function captureKey(e) {
  e.preventDefault(); e.stopPropagation();
  const which = capturing;
  if (e.code === 'Escape') { capturing = null; $('capture').hidden = true; return; }
  if (['ShiftLeft', 'ShiftRight', 'ControlLeft', 'ControlRight', 'AltLeft', 'AltRight', 'MetaLeft', 'MetaRight', ''].includes(e.code)) return;
  capturing = null; $('capture').hidden = true;
  if (Object.keys(allKeys()).some(k => k !== which && keyOf(k) === e.code)) { $('keysMsg').className = 'msg err'; $('keysMsg').textContent = T.sameKey; return; }
  saveShortcuts({ [which]: e.code });
}
$('editKeys').addEventListener('click', () => { $('keysMsg').textContent = ''; $('keysDlg').showModal(); });
$('keysDlg').addEventListener('click', (e) => {
  const b = e.target.closest('button[data-capture]');
  if (b) { capturing = b.dataset.capture; $('capture').textContent = T.pressKey; $('capture').hidden = false; $('keysMsg').textContent = ''; }
});
$('keysDlg').addEventListener('cancel', (e) => { if (capturing) { e.preventDefault(); } });
$('keysDlg').addEventListener('close', () => { capturing = null; $('capture').hidden = true; });
$('keysClose').addEventListener('click', () => $('keysDlg').close());
$('keysDefault').addEventListener('click', () => saveShortcuts(Object.assign({ action: 'Space', reset: 'KeyR' }, RING_KEYS)));

// Every shortcut: the main two first (the main button, the held reset), then the further
// keys, and "?" for the help overlay. While a key is being captured for the editor, it
// goes there alone; while a text field has the focus, its keys are typed.
addEventListener('keydown', (e) => {
  if (capturing) { captureKey(e); return; }
  if (typingTarget(e.target) || e.ctrlKey || e.metaKey || e.altKey) return;
  if (!dialogOpen()) {
    if (!linkUp() && (e.code === shortcuts.action || e.code === shortcuts.reset)) e.preventDefault();
    else if (typeof shortcuts.action === 'string' && e.code === shortcuts.action) { e.preventDefault(); if (!e.repeat) doMain(); }
    else if (typeof shortcuts.reset === 'string' && e.code === shortcuts.reset) { e.preventDefault(); if (!e.repeat) resetHold.begin(); }
  }
  if (e.key === '?') {
    e.preventDefault();
    if ($('helpDlg').open) $('helpDlg').close(); else if (!dialogOpen()) $('helpDlg').showModal();
    return;
  }
  if (dialogOpen() || e.code === keyOf('action') || e.code === keyOf('reset')) return;
  const k = Object.keys(RING_KEYS).find(x => keyOf(x) === e.code);
  if (!k) return;
  e.preventDefault();
  if (!linkUp() && k !== 'mute') return;
  if (!e.repeat || k === 'minus10' || k === 'plus10') ringKey(k, e.shiftKey);
});

// Every shortcut with its label: the help overlay lists them, the editor has a row for each.
const KEY_LABELS = () => {
  const c = (k, f) => tpl(T.kCounter, { c: isoText(cornerOf(k).name), f: f === 'pts' ? T.points : f === 'warn' ? T.warn : T.pen });
  return [['action', T.keyAction], ['stop', T.kStop], ['reset', T.keyReset], ['minus10', T.kMinus10], ['plus10', T.kPlus10],
    ['ptsA', c('A', 'pts')], ['warnA', c('A', 'warn')], ['penA', c('A', 'pen')], ['ptsB', c('B', 'pts')], ['warnB', c('B', 'warn')], ['penB', c('B', 'pen')],
    ['timerA', T.kTimerA], ['timerB', T.kTimerB], ['timerN', T.kTimerN], ['mute', T.kMute], ['undo', T.kUndo]];
};
function renderRingKeys() {
  $('kbdUndo').textContent = keyName(keyOf('undo'));
  const dl = $('helpKeys'); dl.replaceChildren();
  for (const [k, label] of KEY_LABELS().concat([['?', T.helpKey]])) {
    const dt = el('dt'); dt.append(el('kbd', null, k === '?' ? '?' : keyName(keyOf(k)))); dl.append(dt, el('dd', null, label));
  }
  // The shortcut editor lists them all, each with its "Change" button.
  const keys = $('keysDlg').querySelector('.keys');
  for (const [k, label] of KEY_LABELS()) {
    if (k === 'action' || k === 'reset') continue;
    let row = keys.querySelector('[data-ring="' + k + '"]');
    if (!row) {
      row = el('div', 'keyrow'); row.dataset.ring = k;
      const btn = el('button', 'btn'); btn.dataset.capture = k; btn.dataset.t = 'change'; btn.textContent = T.change;
      const right = el('span', 'btnrow'); right.append(el('kbd'), btn); row.append(el('span'), right); keys.append(row);
    }
    row.firstChild.textContent = label; row.querySelector('kbd').textContent = keyName(keyOf(k));
  }
}
$('helpBtn').addEventListener('click', () => { if (!dialogOpen()) $('helpDlg').showModal(); });
$('helpClose').addEventListener('click', () => $('helpDlg').close());
$('helpEdit').addEventListener('click', () => { $('helpDlg').close(); $('editKeys').click(); });
$('keysDlg').style.maxHeight = '90vh';
function ringKey(k, shift) {
  const m = /^(pts|warn|pen)([AB])$/.exec(k);
  if (m) { const b = document.querySelector('.corner button[data-k="' + m[2] + '"][data-f="' + m[1] + '"][data-d="' + (shift ? '-1' : '1') + '"]'); if (b && !b.disabled) b.click(); return; }
  if (k === 'stop') $('stopBtn').click();
  else if (k === 'minus10' || k === 'plus10') { if (!document.querySelector('.adjust button').disabled) live.send({ action: 'adjustTime', delta: k === 'plus10' ? 10 : -10 }); }
  else if (k === 'timerA' || k === 'timerB' || k === 'timerN') toggleTimer(k.slice(5));
  else if (k === 'mute') $('muteBtn').click();
  else if (k === 'undo') doUndo();
}
