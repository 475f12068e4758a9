// The operator page (minuteur_combat.html): the state the service sends and its render
// dispatch, the clock with its cues, the link's state, the texts, the tabs and the top bar;
// each panel lives in its own module.
import { Live, api, fmt, stillPart, msToNextSecond, phaseKey, nowLocal, offerHooks, announceSnapshot } from './tavrin-live.js?v=3';
import { TEXTS, LANG, T, setLang, $, body, el, S, setS, live, setLive, setShortcuts, clock, shown, setIf, tpl, mmss, toast, post, getJson,
         notSavedText, linkUp, dialogOpen, setActiveTab } from './op-common.js?v=3';
import { Sound, renderSound } from './op-sound.js?v=3';
import { renderCornersShell, renderCorners, adoptCoins, renderAdv } from './op-corners.js?v=3';
import { mainActionFor, disarmStop, resetHold } from './op-controls.js?v=3';
import { renderKeys } from './op-keys.js?v=3';
import { PRESETS, renderPresets, renderFonts, renderFormats, renderPreview, dirty, styleTimer, styleAt, dirMsg } from './op-settings.js?v=3';
import { loadNetwork, loadRelay, renderConn, renderRelayStatus, setRelayUrl, loadPerf, renderPerf, rerenderNetwork, limitRemote } from './op-network.js?v=3';
import { buildTimers, ringTexts, renderRing } from './op-ring.js?v=3';
import { renderHistory } from './op-history.js?v=3';
import { renderCard } from './op-card.js?v=3';

let prevKey = null;

// ---- texts ----
function applyTexts() {
  document.documentElement.lang = LANG;
  document.title = T.titleOperator;
  for (const e of document.querySelectorAll('[data-t]')) { const v = T[e.dataset.t]; if (v != null) e.textContent = v; }
  for (const b of document.querySelectorAll('.langseg button')) b.setAttribute('aria-pressed', String(b.dataset.lang === LANG));
  $('aboutBtn').title = T.about;
  $('muteBtn').title = Sound.isMuted() ? T.soundOff : T.soundOn;
  $('muteBtn').dataset.off = T.mutedShort;
  renderSound();
  $('inDir').placeholder = T.dirPlaceholder;
  renderPresets(); renderFonts(); renderFormats(); renderCornersShell(); renderCorners(); renderKeys(); ringTexts(); renderPerf();
  $('stopLbl').textContent = T.stop;
  for (const k in shown) if (/^(lbl|main|stop|round|sub|hist|conn|dots|relay|exp|mode|style)/.test(k)) delete shown[k];
  connAt = -1e9;
  if (S) { renderSnapshot(S); lastText = ''; draw(); }
  lastStatus = ''; updateStatus();
  rerenderNetwork();
}


// ---- tabs ----
let relayTimer = 0, netTimer = 0;
function selectTab(name, scroll) {
  setActiveTab(name);
  for (const b of $('tabs').children) b.setAttribute('aria-selected', String(b.dataset.tab === name));
  for (const p of document.querySelectorAll('[data-panel]')) p.hidden = p.dataset.panel !== name;
  clearInterval(relayTimer); clearInterval(netTimer);
  if (name === 'relay') { loadRelay(); relayTimer = setInterval(loadRelay, 2000); }
  if (name === 'network') { loadNetwork(); netTimer = setInterval(loadNetwork, 30000); delete shown.connList; if (S) renderConn(S); }
  if (name === 'history' && S) renderHistory(Array.isArray(S.history) ? S.history : []);
  if (scroll) $('panels').scrollIntoView({ behavior: 'smooth', block: 'start' });
}
$('tabs').addEventListener('click', (e) => { const b = e.target.closest('button[data-tab]'); if (b) selectTab(b.dataset.tab, true); });

// ---- top bar ----
for (const seg of document.querySelectorAll('.langseg')) seg.addEventListener('click', (e) => {
  const b = e.target.closest('button[data-lang]');
  if (!b || !TEXTS[b.dataset.lang]) return;
  setLang(b.dataset.lang); applyTexts();
  post('/api/prefs', { language: LANG }).then((p) => { const unsaved = notSavedText(p); if (unsaved) toast(unsaved); }, () => {});
});
function renderMute() { const m = Sound.isMuted(); $('muteBtn').setAttribute('aria-pressed', String(m)); $('muteBtn').firstChild.firstChild.setAttribute('href', m ? '#i-mute' : '#i-bell'); }
$('muteBtn').addEventListener('click', () => { Sound.setMuted(!Sound.isMuted()); renderMute(); applyTexts(); });
$('openDisplay').addEventListener('click', () => {
  const bridge = window.tavrin;
  if (bridge && typeof bridge.open_graphiste === 'function') { try { bridge.open_graphiste(); return; } catch (e) {} }
  const w = window.open(api('/graphiste'), 'tavrin-graphiste');
  if (!w) toast(T.openFailed);
});
// The about box: the version is the one the service names in its Server header.
function openAbout() {
  if (dialogOpen()) return;
  $('aboutDlg').showModal();
  fetch(api('/api/ping'), { cache: 'no-store' }).then(r => {
    const m = /^Tavrin\/(\S+)/.exec(r.headers.get('Server') || ''); $('aboutVer').textContent = m ? m[1] : '';
  }).catch(() => {});
}
$('aboutBtn').addEventListener('click', openAbout);
$('aboutBtn').addEventListener('keydown', (e) => { if (e.key === 'Enter' || e.key === ' ') { e.preventDefault(); openAbout(); } });
$('aboutClose').addEventListener('click', () => $('aboutDlg').close());

// ---- snapshot → page ----
let connAt = -1e9;
function renderSnapshot(s) {
  const pk = phaseKey(s);
  setIf('phase', pk, v => { body.classList.remove('ph-ready', 'ph-running', 'ph-paused', 'ph-rest', 'ph-flash', 'ph-finished'); body.classList.add('ph-' + v); });
  setIf('lblPhase', pk, v => { $('phaseLabel').textContent = T[v]; $('miniPh').textContent = T[v]; });
  const r = (+s.currentRound || 1), n = (+s.totalRounds || 1);
  setIf('round', r + '/' + n, () => { const e = $('roundLabel'); e.replaceChildren(document.createTextNode(T.round + ' ' + r + ' '), el('b', null, '/ ' + n)); });
  const [act, label, icon, enabled] = mainActionFor(pk);
  setIf('main', pk + '|' + act + '|' + label, () => {
    const b = $('mainBtn'); b.disabled = !enabled; b.classList.toggle('pause', act === 'pause'); b.classList.toggle('rest', act === 'skipRest');
    $('restPlus').hidden = act !== 'skipRest';
    $('mainLbl').textContent = label; $('mainIcon').firstChild.setAttribute('href', '#' + icon);
  });
  setIf('stop', pk, () => { if (pk === 'ready') disarmStop(); });
  const adjustable = pk !== 'flash' && pk !== 'finished';
  setIf('adj', adjustable, v => { for (const b of document.querySelectorAll('.adjust button')) b.disabled = !v; });
  const fmtLine = tpl(T.formatLine, { r: n, d: mmss(+s.roundDuration || 0), p: +s.restDuration ? mmss(+s.restDuration) : T.noRest });
  setIf('sub', fmtLine + '|' + s.countMode, () => { $('subFormat').textContent = fmtLine; $('subMode').textContent = s.countMode === 'countup' ? T.modeUp : T.modeDown; });
  setIf('mode', s.countMode === 'countup' ? 'countup' : 'countdown', v => { for (const b of $('modeSeg').children) b.setAttribute('aria-pressed', String(b.dataset.mode === v)); });
  // settings inputs follow the service unless the operator is editing them
  const fill = (id, v) => { if (!dirty.has(id) && document.activeElement !== $(id) && $(id).value !== v) { $(id).value = v; $(id).classList.remove('bad'); } };
  fill('inRounds', String(n)); fill('inRound', mmss(+s.roundDuration || 0)); fill('inRest', mmss(+s.restDuration || 0));
  setIf('preset', n + '/' + s.roundDuration + '/' + s.restDuration, () => {
    for (const b of $('presets').children) { const p = PRESETS.find(x => x.id === b.dataset.id); b.setAttribute('aria-pressed', String(p.r === n && p.d === +s.roundDuration && p.p === +s.restDuration)); }
  });
  if (!styleTimer && nowLocal() - styleAt > 600) setIf('style', JSON.stringify([s.timerColor, s.timerFont, s.bgType, s.bgColor]), renderPreview);
  // export
  setIf('exp', [s.exportEnabled, s.exportActive, JSON.stringify(s.exportFormats)].join('|'), () => {
    $('exportToggle').setAttribute('aria-checked', String(!!s.exportEnabled));
    const fm = Array.isArray(s.exportFormats) ? s.exportFormats : [];
    for (const c of $('formats').querySelectorAll('input')) c.checked = fm.includes(c.value);
    $('exportState').textContent = s.exportActive ? T.exportActive : s.exportEnabled ? T.exportNoFormat : T.exportOff;
  });
  setIf('dir', String(s.exportDir), v => { $('exportDir').textContent = v || '—'; });
  // relay (live part of it)
  setIf('relay', String(s.tunnelStatus), v => renderRelayStatus(v));
  if (typeof s.tunnelUrl === 'string' && (s.tunnelUrl || s.tunnelStatus !== 'active')) setRelayUrl(s.tunnelUrl);
  // Here something beyond the moving fields changed (perhaps a window came or went): the dots follow at once.
  connAt = nowLocal(); renderConn(s);
  const h = Array.isArray(s.history) ? s.history : [];
  const bout = s.bout && typeof s.bout === 'object' ? s.bout : {};
  setIf('hist', h.length + ':' + (h.length ? JSON.stringify(h[h.length - 1]) : '') + JSON.stringify([bout.log, bout.result]), () => renderHistory(h));
  renderRing(s);
  renderCard(s);
}

let still = null;
let refusedTs = null;
function onSnapshot(s, text) {
  const pk = phaseKey(s);
  if (prevKey && pk !== prevKey) {
    if (pk === 'running' && prevKey !== 'paused') Sound.play('start');
    else if (pk === 'flash' && prevKey === 'running') Sound.play('end');
    warnArmed = true;
  }
  prevKey = pk;
  setS(s);
  clock.anchor(s);
  // A folder change refused because of the device that asked (bout.refused): said once per refusal.
  const rf = s.bout && s.bout.refused;
  if (rf && rf.ts !== refusedTs) { refusedTs = rf.ts; dirMsg('err', T.dirRefused); toast(T.dirRefused); }
  // Most snapshots differ from the last only in the time fields: then only the clock moves.
  const sp = stillPart(text);
  if (!text || sp !== still) { still = sp; renderSnapshot(s); adoptCoins(s); }
  else if (nowLocal() - connAt > 1000) { connAt = nowLocal(); renderConn(s); }
  cues();
  draw();
  announceSnapshot(s);
}

// ---- the clock: drawn when the shown second or a whole pixel of the bar changes ----
// A timer, not a frame loop: nothing runs between changes, and nothing at all while the
// clock stands still. The ten-second cues ride on the snapshots, which keep coming when
// the page is hidden and draws no frames.
let lastText = '', lastRem = null, warnArmed = true, miniVisible = false, drawTimer = 0, barW = 0, barPx = -1;
function cues() {
  const rem = clock.remainingMs(), pk = phaseKey(S);
  if (clock.counting()) {
    if (lastRem != null && warnArmed && lastRem > 10000 && rem <= 10000 && rem > 0) { Sound.play(pk === 'rest' ? 'restwarn' : 'warn'); warnArmed = false; }
    if (rem > 10500) warnArmed = true;
    lastRem = rem;
  } else lastRem = null;
}
// The clock's text node keeps its place and takes the new digits: a replaced node restyles its box.
function setText(e, text) { const n = e.firstChild; if (n && n.nodeType === 3 && !n.nextSibling) n.data = text; else e.textContent = text; }
function draw() {
  if (!S) return;
  const text = fmt(clock.shownSeconds());
  if (text !== lastText) { lastText = text; setText($('clockT'), text); if (miniVisible) setText($('miniT'), text); }
  const pk = phaseKey(S), rem = clock.remainingMs(), total = (+S.totalTime || 0) * 1000;
  const frac = pk === 'flash' || pk === 'finished' ? 1 : pk === 'ready' || total <= 0 ? 0 : Math.min(1, Math.max(0, 1 - rem / total));
  if (!barW) barW = $('bar').parentNode.clientWidth || 1;
  const px = Math.round(frac * barW);
  if (px !== barPx) { barPx = px; $('bar').style.transform = 'scaleX(' + (px / barW) + ')'; }
  setIf('last10', clock.counting() && pk === 'running' && rem <= 10000 && rem > 0, v => body.classList.toggle('last10', v));
  clearTimeout(drawTimer); drawTimer = 0;
  if (clock.counting()) {
    // Next wake: the next second, or the next whole pixel of the bar (not more than 10 a second).
    let wait = msToNextSecond(clock);
    if (total > 0 && barW > 0) wait = Math.min(wait, Math.max(100, total / barW));
    drawTimer = setTimeout(draw, wait);
  }
}
addEventListener('resize', () => { barW = 0; barPx = -1; draw(); });

let lastStatus = '';
function updateStatus() {
  if (!live) return;
  const st = live.status(), via = live.via();
  // Over the controls, once the first second of loading has passed.
  const booted = nowLocal() - bootAt > 1500;
  const key = st + via + linkUp() + booted;
  if (key === lastStatus) return;
  lastStatus = key;
  const c = $('conn'); c.className = 'badge ' + (st === 'refused' ? 'offline' : st);
  c.textContent = st === 'live' ? (via === 'sse' ? T.liveSse : T.live) : st === 'refused' ? T.notConnected : T[st];
  body.classList.toggle('stale', st !== 'live');
  $('staleMsg').textContent = st === 'offline' ? T.offline + ' — ' + T.staleMsg : st === 'refused' ? T.notConnected : st === 'reconnecting' ? T.reconnecting : T[st];
  const down = !linkUp() && (st === 'refused' || booted);
  $('offLock').hidden = !down;
  $('offHint').textContent = st === 'refused' ? T.refusedHint : T.notConnectedHint;
  if (down) { resetHold.cancel(); if (dialogOpen() && $('askDlg').open) $('askDlg').close(); }
}
const bootAt = nowLocal();

// mini clock in the top bar while the big one is scrolled away
new IntersectionObserver((entries) => {
  miniVisible = !entries[0].isIntersecting; $('mini').hidden = !miniVisible; body.classList.toggle('mini-on', miniVisible); if (miniVisible) $('miniT').textContent = lastText;
}).observe($('clock'));


// ---- start ----
limitRemote();
buildTimers();
applyTexts(); renderAdv(); renderMute(); selectTab('settings', false);
$('relayCopy').disabled = true;
$('relayWatchCopy').disabled = true;
setLive(Live(onSnapshot, (m) => {
  // Another window switched the language: follow it.
  if (typeof m.language === 'string' && TEXTS[m.language] && m.language !== LANG) { setLang(m.language); applyTexts(); }
}, () => { if (S) cues(); }, updateStatus));
offerHooks(live);
Sound.probe();
// The badge follows the link's own word (each message, each open and close, its watch);
// once more when the first second and a half of loading has passed.
setTimeout(updateStatus, 1600);
getJson('/api/prefs').then((p) => {
  if (p && p.shortcuts && typeof p.shortcuts === 'object') setShortcuts(p.shortcuts);
  renderKeys();
  if (p && typeof p.language === 'string' && TEXTS[p.language]) setLang(p.language);
  applyTexts();
}).catch(() => {});
loadPerf();
