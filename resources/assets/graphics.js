// The broadcast graphics of the display page: which layout the window shows,
// the snapshots it follows (held back by the graphics delay on the stream
// overlay), and one timer for what moves. The layout comes from the address
// ("?layout=scoreboard", "full" being its older name, "overlay", "clock"), or,
// when the address names none, from the operator's choice in the snapshot
// (bout.graphics.layout). "clock" is the display page's own clock view.
//
// Nothing runs while nothing shown changes: no frame loop; a timer wakes the
// page when the shown second (or a card) changes. Transitions are CSS ones on
// transform and opacity, run by the compositor.
import { Clock } from './graphics-common.js?v=3';
import { Scoreboard } from './graphics-scoreboard.js?v=3';
import { Overlay } from './graphics-overlay.js?v=3';

const params = new URLSearchParams(location.search);
const URL_LAYOUTS = { full: 'scoreboard', scoreboard: 'scoreboard', overlay: 'overlay', clock: 'clock' };
const urlLayout = URL_LAYOUTS[params.get('layout')] || '';
const LAYOUTS = { scoreboard: Scoreboard, overlay: Overlay };

const root = document.getElementById('gfx') || document.body.appendChild(Object.assign(document.createElement('div'), { id: 'gfx' }));
const css = document.createElement('link');
css.rel = 'stylesheet';
css.href = new URL('./graphics.css?v=3', import.meta.url).href;
document.head.appendChild(css);
// Names are fitted by measuring them: again once the stylesheet and the fonts are in.
const refit = () => { if (layout) { layout.resize(); wake(); } };
css.addEventListener('load', refit);
if (document.fonts && document.fonts.ready) document.fonts.ready.then(refit);

const clock = Clock();
const now = () => performance.timeOrigin + performance.now();
let latest = null;     // the newest snapshot, as it arrived
let applied = null;    // the one the layout shows
let held = [];         // snapshots waiting out the delay: {s, at}
let holdTimer = 0, wakeTimer = 0;
let name = '', layout = null;
// The settings a CasparCG template sends with update() replace the operator's here.
let local = {};

function settingsOf(s) {
  const g = s && s.bout && s.bout.graphics && typeof s.bout.graphics === 'object' ? s.bout.graphics : {};
  return Object.assign({}, g, local);
}
function layoutOf(s) { return urlLayout || settingsOf(s).layout || 'clock'; }
// The delay holds the overlay's changes only: a venue screen shows the ring as it is.
function lag() {
  if (name !== 'overlay') return 0;
  const d = +settingsOf(latest).delayMs;
  return isFinite(d) ? Math.max(0, Math.min(10000, d)) : 0;
}

function mount(next) {
  if (layout) layout.unmount();
  layout = null;
  name = next;
  // Marked on <html> by data attributes: the display page sets its class itself.
  const html = document.documentElement;
  root.replaceChildren();
  root.hidden = !LAYOUTS[next];
  if (!LAYOUTS[next]) { delete html.dataset.gfx; return; }
  html.dataset.gfx = next;
  layout = LAYOUTS[next](root, { params, clock, lag, settings: () => settingsOf(applied || latest), wake, setLocal });
}

function setLocal(values) {
  local = Object.assign({}, local, values);
  if (applied) show(applied);
}

function show(s) {
  applied = s;
  clock.anchor(s);
  const g = settingsOf(s);
  if (g.transitions === false) document.documentElement.dataset.gfxStill = '';
  else delete document.documentElement.dataset.gfxStill;
  if (layout) layout.update(s);
  wake();
}

// The one timer: the layout says when it next needs to draw.
function wake() {
  clearTimeout(wakeTimer);
  wakeTimer = 0;
  if (!layout) return;
  const ms = layout.tick();
  if (isFinite(ms)) wakeTimer = setTimeout(wake, Math.max(16, ms));
}

function release() {
  clearTimeout(holdTimer);
  holdTimer = 0;
  const l = lag(), t = now();
  let last = null;
  while (held.length && held[0].at + l <= t) last = held.shift().s;
  if (last) show(last);
  if (held.length) holdTimer = setTimeout(release, Math.max(1, held[0].at + l - t));
}

function take(s) {
  if (!s || typeof s !== 'object' || typeof s.phase !== 'string') return;
  const at = now();
  clock.sample(s, at);
  latest = s;
  const want = layoutOf(s);
  if (want !== name) {
    held = [];
    mount(want);
  }
  if (!lag()) {
    held = [];
    show(s);
    return;
  }
  held.push({ s, at });
  if (!applied) { held.pop(); show(s); return; }   // a first picture at once, then the delay
  release();
}

addEventListener('tavrin:snapshot', (e) => take(e.detail));
if (window.tavrinLastSnapshot) take(window.tavrinLastSnapshot);
else mount(urlLayout || 'clock');
addEventListener('resize', () => { if (layout) { layout.resize(); wake(); } });
// The page's language switch: the layout's words follow.
new MutationObserver(() => { if (layout && applied) { layout.update(applied, true); wake(); } })
  .observe(document.documentElement, { attributes: true, attributeFilter: ['lang'] });
