// The settings, style and export panels: the bout's format and its presets, the count mode,
// the display's style with its preview, the clock files and their folder.
import { api, nowLocal } from './tavrin-live.js?v=3';
import { T, $, el, S, live, tpl, mmss, parseMmss, post, ask, underWay, notSavedText, shown } from './op-common.js?v=3';

export const PRESETS = [
  { id: 'pAmateur', r: 3, d: 180, p: 60 },
  { id: 'pPro', r: 12, d: 180, p: 60 },
  { id: 'pKick', r: 3, d: 120, p: 60 },
  { id: 'pMma', r: 3, d: 300, p: 60 },
  { id: 'pMmaTitle', r: 5, d: 300, p: 60 }
];
const FONTS = [
  ['fontDefault', "'Segoe UI', system-ui, sans-serif"],
  ['fontCondensed', "'Bahnschrift SemiCondensed', 'Arial Narrow', 'Roboto Condensed', 'DejaVu Sans Condensed', sans-serif-condensed, sans-serif"],
  ['fontHeavy', "Impact, 'Arial Black', 'DejaVu Sans', sans-serif"],
  ['fontMono', "Consolas, 'DejaVu Sans Mono', 'Courier New', monospace"],
  ['fontSerif', "Georgia, 'DejaVu Serif', 'Times New Roman', serif"]
];
const FORMATS = ['txt', 'csv', 'json', 'xml', 'fields'];

// ---- settings ----
export function renderPresets() {
  const host = $('presets'); host.replaceChildren();
  for (const p of PRESETS) {
    const b = el('button', 'preset'); b.dataset.id = p.id;
    b.append(el('b', null, T[p.id]), el('span', null, p.r + ' × ' + mmss(p.d) + ' / ' + mmss(p.p)));
    const apply = () => { live.send({ action: 'settings', rounds: p.r, durationSec: p.d, rest: p.p }); dirty.clear(); };
    b.addEventListener('click', () => {
      if (!underWay()) { apply(); return; }
      ask(T.presetAskTitle, tpl(T.presetAskText, { name: T[p.id], r: p.r, d: mmss(p.d), p: mmss(p.p) }), T.presetAskYes, false, apply);
    });
    host.append(b);
  }
  delete shown.preset;
}
export const dirty = new Set();
for (const id of ['inRounds', 'inRound', 'inRest']) {
  $(id).addEventListener('input', () => { dirty.add(id); validateSettings(); });
  $(id).addEventListener('keydown', (e) => { if (e.key === 'Enter') applySettings(); });
}
function validateSettings() {
  const r = Math.floor(+$('inRounds').value), d = parseMmss($('inRound').value), p = parseMmss($('inRest').value);
  const okR = r >= 1 && r <= 99, okD = d != null && d >= 10, okP = p != null && p <= 3600;
  $('inRounds').classList.toggle('bad', !okR); $('inRound').classList.toggle('bad', !okD); $('inRest').classList.toggle('bad', !okP);
  return okR && okD && okP ? { rounds: r, durationSec: d, rest: p } : null;
}
function applySettings() {
  const v = validateSettings();
  if (!v) return;
  live.send(Object.assign({ action: 'settings' }, v));
  dirty.clear();
  for (const id of ['inRounds', 'inRound', 'inRest']) $(id).blur();
}
$('applySettings').addEventListener('click', applySettings);
for (const b of $('modeSeg').children) b.addEventListener('click', () => live.send({ action: 'setCountMode', mode: b.dataset.mode }));

// ---- style ----
let styleLocal = {};
export let styleTimer = 0, styleAt = -1e9;
export function renderFonts() {
  const sel = $('inFont'), cur = sel.value; sel.replaceChildren();
  for (const [k, v] of FONTS) { const o = el('option', null, T[k]); o.value = v; o.style.fontFamily = v; sel.append(o); }
  const custom = el('option', null, T.fontCustom); custom.id = 'fontCustom'; custom.hidden = true; sel.append(custom);
  if (cur) setFontSelect(cur);
}
function setFontSelect(v) {
  const sel = $('inFont');
  const known = FONTS.some(f => f[1] === v);
  const c = $('fontCustom'); c.hidden = known; if (!known) c.value = v;
  sel.value = v;
}
function sendStyle(part) {
  Object.assign(styleLocal, part); styleAt = nowLocal();
  renderPreview();
  clearTimeout(styleTimer);
  styleTimer = setTimeout(() => { live.send(Object.assign({ action: 'style' }, styleLocal)); styleLocal = {}; styleTimer = 0; }, 80);
}
$('inColor').addEventListener('input', () => sendStyle({ color: $('inColor').value }));
$('inBg').addEventListener('input', () => sendStyle({ bgColor: $('inBg').value }));
$('inFont').addEventListener('change', () => sendStyle({ font: $('inFont').value }));
for (const b of $('bgSeg').children) b.addEventListener('click', () => sendStyle({ bgType: b.dataset.bg }));
function styleValue(k, sk) { return k in styleLocal ? styleLocal[k] : (S ? S[sk] : undefined); }
export function renderPreview() {
  const color = styleValue('color', 'timerColor'), font = styleValue('font', 'timerFont'), bgType = styleValue('bgType', 'bgType'), bg = styleValue('bgColor', 'bgColor');
  const p = $('preview'), d = $('previewDigits');
  if (typeof color === 'string') d.style.color = color;
  if (typeof font === 'string') d.style.fontFamily = font;
  const clear = bgType === 'transparent';
  p.classList.toggle('clear', clear);
  p.style.backgroundColor = clear ? '' : (typeof bg === 'string' ? bg : '#000');
  for (const b of $('bgSeg').children) b.setAttribute('aria-pressed', String(b.dataset.bg === (clear ? 'transparent' : 'color')));
  $('inBg').disabled = clear;
  const focus = document.activeElement;
  if (focus !== $('inColor') && typeof color === 'string' && /^#[0-9a-f]{6}$/i.test(color)) $('inColor').value = color.toLowerCase();
  if (focus !== $('inBg') && typeof bg === 'string' && /^#[0-9a-f]{6}$/i.test(bg)) $('inBg').value = bg.toLowerCase();
  if (focus !== $('inFont') && typeof font === 'string') setFontSelect(font);
}

// ---- export ----
export function renderFormats() {
  const host = $('formats'); host.replaceChildren();
  for (const f of FORMATS) {
    const l = el('label', 'chk'), c = el('input'); c.type = 'checkbox'; c.value = f;
    c.addEventListener('change', () => {
      const list = [...host.querySelectorAll('input:checked')].map(i => i.value);
      live.send({ action: 'export', formats: list });
    });
    l.append(c, document.createTextNode(f)); host.append(l);
  }
  delete shown.exp;
}
$('exportToggle').addEventListener('click', () => live.send({ action: 'export', enabled: !(S && S.exportEnabled) }));
$('dlTxt').href = api('/api/export/txt'); $('dlCsv').href = api('/api/export/csv');
const OPERATOR_ONLY = "the export folder can be changed only on the operator's machine";
export function dirMsg(kind, text) { $('dirMsg').className = 'msg ' + kind; $('dirMsg').textContent = text; }
function dirResult(r) {
  if (r && r.ok) { const unsaved = notSavedText(r); dirMsg(unsaved ? 'err' : 'ok', T.dirSet + (r.dir || '') + (unsaved ? ' — ' + unsaved : '')); $('inDir').value = ''; }
  else if (r && r.error === 'cancelled') dirMsg('', T.cancelled);
  else if (r && (r.error === 'empty' || r.error === 'empty path')) dirMsg('err', T.emptyPath);
  else if (r && r.error === OPERATOR_ONLY) dirMsg('err', T.dirRefused);
  else dirMsg('err', T.failed + (r && typeof r.error === 'string' ? r.error : '?'));
}
$('setDir').addEventListener('click', () => {
  const dir = $('inDir').value.trim();
  if (!dir) { dirMsg('err', T.emptyPath); return; }
  post('/api/export/setdir', { dir }).then(dirResult, (e) => dirMsg('err', T.failed + e.message));
});
$('inDir').addEventListener('keydown', (e) => { if (e.key === 'Enter') $('setDir').click(); });
$('browseDir').addEventListener('click', () => {
  const b = $('browseDir'); b.disabled = true; dirMsg('', T.browsing);
  post('/api/export/browse', { current: (S && typeof S.exportDir === 'string') ? S.exportDir : '' })
    .then(dirResult, (e) => dirMsg('err', T.failed + e.message)).finally(() => { b.disabled = false; });
});
$('openDir').addEventListener('click', () => post('/api/export/open', { dir: (S && typeof S.exportDir === 'string') ? S.exportDir : '' }).catch(() => {}));

