// The display page (graphiste.html): the clock sized to the frame, its phase and round, the
// corners band, the page's style from the operator, and the live link's state.
import { Live, api, fmt, stillPart, msToNextSecond, phaseKey, isoText, offerHooks, announceSnapshot } from './tavrin-live.js?v=3';
import { TEXTS, T, useTexts, $, body, clock, shown, setIf, shownName, bandShade, FULL, SWAP } from './display-common.js?v=3';
import { applyAnnounce, applyWait } from './display-card.js?v=3';
import { applyRing, redrawRing, ringSide, ringResultH } from './display-ring.js?v=3';

const digits = $('digits'), measure = $('measure');
document.title = T.titleDisplay;
$('band').hidden = !FULL;

let lastText = '', fitLen = 0, font = null, gotSnap = false, gotPrefs = false;

export function fit() {
  // Size the digits from the viewport: "05:00" spans about 80 % of the width, longer
  // times (100:00) shrink to stay inside, and the height of the frame bounds it all.
  const W = innerWidth, H = innerHeight;
  const meta = Math.round(Math.max(14, Math.min(W * 0.03, H * 0.055)));
  // The band follows the narrower side, so that names stay readable on a portrait screen.
  const band = FULL ? Math.round(Math.min(H * 0.16, W * 0.12)) : 0;
  document.documentElement.style.setProperty('--meta', meta + 'px');
  document.documentElement.style.setProperty('--band', band + 'px');
  measure.textContent = '00:00';
  const w5 = measure.getBoundingClientRect().width || 270;
  measure.textContent = lastText.length > 5 ? lastText.replace(/\d/g, '0') : '00:00';
  const wN = measure.getBoundingClientRect().width || w5;
  // Side timers beside the clock and a result under it take their share of the frame.
  const side = ringSide(W, H), WC = W - (side ? 2 * side + 0.08 * W : 0);
  const availH = H - band - meta * 1.6 - H * 0.03 - ringResultH(H);
  const size = Math.max(8, Math.min(100 * 0.8 * WC / w5, 100 * 0.94 * WC / wN, availH * 0.92));
  digits.style.fontSize = size.toFixed(1) + 'px';
  fitLen = lastText.length;
}

function applyStyle(s) {
  if (typeof s.timerColor === 'string') setIf('color', s.timerColor, v => {
    const auto = /^#fff(fff)?$/i.test(v.trim());
    body.classList.toggle('auto', auto);
    digits.style.color = auto ? '' : v;
  });
  if (typeof s.timerFont === 'string') setIf('font', s.timerFont, v => {
    digits.style.fontFamily = v; measure.style.fontFamily = v; font = v; fit();
  });
  const clear = s.bgType === 'transparent';
  const bg = clear ? 'transparent' : (typeof s.bgColor === 'string' ? s.bgColor : '#000000');
  setIf('bg', bg, v => {
    document.documentElement.className = clear ? 'clear' : '';
    body.style.backgroundColor = clear ? 'transparent' : v;
    document.documentElement.style.backgroundColor = clear ? 'transparent' : v;
    try { localStorage.setItem('tavrin.display.bg', clear ? 'transparent' : 'color'); } catch (e) {}
  });
}

function applyCorners(s) {
  if (!FULL || !s.coins || typeof s.coins !== 'object') return;
  const sides = SWAP ? [['cornerL', 'B'], ['cornerR', 'A']] : [['cornerL', 'A'], ['cornerR', 'B']];
  for (const [id, key] of sides) {
    const c = s.coins[key];
    if (!c || typeof c !== 'object') continue;
    const el = $(id);
    setIf(id + 'n', isoText(shownName(c.name)), v => { el.children[0].textContent = v; });
    setIf(id + 'p', String(+c.pts || 0), v => { el.children[1].textContent = v; });
    if (typeof c.color === 'string') setIf(id + 'c', c.color, v => { el.style.backgroundColor = bandShade(v); });
  }
}

export function applyLabels(s) {
  const pk = phaseKey(s);
  setIf('phase', pk, v => { body.classList.remove('ph-ready', 'ph-running', 'ph-paused', 'ph-rest', 'ph-flash', 'ph-finished'); body.classList.add('ph-' + v); });
  const over = body.classList.contains('has-result') || body.classList.contains('waiting');
  const label = over ? '' : pk === 'running' ? (body.classList.contains('last10') ? T.last10 : '') : T[pk];
  setIf('label', label, v => { $('phase').textContent = v; });
  const r = T.roundShort + (+s.currentRound || 1) + ' / ' + (+s.totalRounds || 1);
  setIf('round', r, v => { $('round').textContent = v; });
}


// The page shows once it has a snapshot and the language, with the status as it
// is then: a check made before the first snapshot came says "not live".
function reveal() { if (gotSnap && gotPrefs && body.classList.contains('boot')) { updateStatus(); body.classList.remove('boot'); } }

let still = null, drawTimer = 0;
function onSnapshot(s, text) {
  clock.anchor(s);
  // Most snapshots differ from the last only in the time fields: then only the clock moves.
  const sp = stillPart(text);
  if (!text || sp !== still) { still = sp; applyStyle(s); applyWait(s); applyLabels(s); applyCorners(s); applyRing(s); applyAnnounce(s); }
  draw();
  if (!gotSnap) { gotSnap = true; reveal(); }
  announceSnapshot(s);
}

// Drawn when the shown second changes, by a timer: no frame loop, and nothing at all
// while the clock stands still.
function draw() {
  const s = clock.snap();
  if (!s) return;
  const text = fmt(clock.shownSeconds());
  if (text !== lastText) {
    lastText = text;
    digits.textContent = text;
    if (text.length !== fitLen) fit();
  }
  const rem = clock.remainingMs();
  const last = clock.counting() && s.phase === 'running' && rem <= 10000 && rem > 0;
  setIf('last10', last, v => { body.classList.toggle('last10', v); delete shown.label; applyLabels(s); });
  clearTimeout(drawTimer); drawTimer = 0;
  if (clock.counting()) drawTimer = setTimeout(draw, msToNextSecond(clock));
}


function setLanguage(language) {
  const lang = typeof language === 'string' && TEXTS[language] ? language : 'fr';
  if (TEXTS[lang] === T) return;
  useTexts(TEXTS[lang]);
  document.documentElement.lang = lang;
  document.title = T.titleDisplay;
  const s = clock.snap();
  if (s) { for (const k of Object.keys(shown)) delete shown[k]; applyStyle(s); applyWait(s); applyLabels(s); applyCorners(s); redrawRing(s); applyAnnounce(s); }
  if (lastStatus && lastStatus !== 'live') $('badge').textContent = statusText(lastStatus);
}
function loadPrefs() {
  return fetch(api('/api/prefs')).then(r => r.json()).then(p => setLanguage(p && p.language))
    .catch(() => {}).finally(() => { gotPrefs = true; reveal(); });
}

let lastStatus = '';
function statusText(st) { return st === 'refused' ? T.notConnected : T[st]; }
// The badge follows the link's own word: each message, each open and close, its watch.
function updateStatus() {
  if (!live) return;
  const st = live.status();
  if (st !== lastStatus) {
    body.classList.remove('st-' + lastStatus);
    lastStatus = st;
    body.classList.add('st-' + st);
    body.classList.toggle('stale', st !== 'live');
    $('badge').textContent = st === 'live' ? '' : statusText(st);
  }
}

addEventListener('resize', fit);
addEventListener('keydown', (e) => {
  if (e.code === 'KeyF' && !e.ctrlKey && !e.metaKey && !e.altKey) {
    e.preventDefault();
    if (document.fullscreenElement) document.exitFullscreen().catch(() => {});
    else document.documentElement.requestFullscreen().catch(() => {});
  }
});
setTimeout(() => { gotPrefs = true; reveal(); }, 1000);   // a slow preferences answer never holds the clock back
loadPrefs();
setInterval(loadPrefs, 20000);
fit();
// The service announces a language change at once; the slow re-read covers a page that
// follows over the event stream, which carries snapshots only.
const live = Live(onSnapshot, (m) => setLanguage(m.language), null, updateStatus);
updateStatus();
offerHooks(live);
