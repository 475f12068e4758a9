// The display's decision: once the operator announces it, the judges' totals
// and the kind of decision ("Décision partagée / unanime / majoritaire", or the
// draw), with the winner in their colour. Mounted in #tavrinDecision; reads
// the snapshots through the 'tavrin:snapshot' event. Names reach the page as
// text, colours through the CSSOM.
import { isoText, cssColor } from './tavrin-live.js?v=3';

const box = document.getElementById('tavrinDecision');
const KINDS = { unanimous: 'Décision unanime', split: 'Décision partagée', majority: 'Décision majoritaire',
  unanimousDraw: 'Match nul unanime', majorityDraw: 'Match nul majoritaire', splitDraw: 'Match nul partagé' };

const style = document.createElement('style');
style.textContent = `
#tavrinDecision { position: fixed; left: 50%; bottom: 2vh; transform: translateX(-50%); z-index: 20;
  background: rgba(12,14,18,.92); color: #f2f2f2; border-radius: 1.2vh; padding: 1.2vh 4vh; text-align: center;
  font-family: system-ui, -apple-system, 'Segoe UI', Roboto, sans-serif; min-width: 40vw;
  box-shadow: 0 1vh 4vh rgba(0,0,0,.5); }
#tavrinDecision .dk { font-size: 3vh; font-weight: 800; letter-spacing: .03em; text-transform: uppercase; }
#tavrinDecision .dw { font-size: 4.2vh; font-weight: 800; line-height: 1.15; }
#tavrinDecision .dt { display: flex; justify-content: center; gap: 3vh; margin-top: .6vh; font-size: 2.6vh;
  font-variant-numeric: tabular-nums; color: #d9dde2; }
#tavrinDecision .dt span b { display: block; font-size: 1.8vh; font-weight: 600; color: #9aa3ae; }
#tavrinDecision[hidden] { display: none; }`;
document.head.appendChild(style);

let shown = '';
function text(v) { return typeof isoText === 'function' ? isoText(v) : String(v == null ? '' : v); }
function colour(v, f) { return typeof cssColor === 'function' ? cssColor(v, f) : f; }

// The broadcast layouts (scoreboard, overlay) show the decision in their own
// result card: this box is for the clock view only, as the graphics choose it
// (the address's layout first, then the operator's choice).
const URL_LAYOUT = { full: 'scoreboard', scoreboard: 'scoreboard', overlay: 'overlay', clock: 'clock' }[new URLSearchParams(location.search).get('layout')] || '';
const onClockView = (s) => (URL_LAYOUT || (s.bout && s.bout.graphics && s.bout.graphics.layout) || 'clock') === 'clock';

const onSnapshot = (ev) => {
  const s = ev.detail;
  const d = s && onClockView(s) && s.bout && s.bout.judging && s.bout.judging.decision;
  const key = d ? JSON.stringify([d, s.coins.A && s.coins.A.name, s.coins.B && s.coins.B.name, s.coins.A && s.coins.A.color, s.coins.B && s.coins.B.color]) : '';
  if (key === shown) return;
  shown = key;
  box.hidden = !d;
  box.textContent = '';
  if (!d) return;
  const kind = document.createElement('div');
  kind.className = 'dk';
  kind.textContent = KINDS[d.kind] || d.kind;
  box.appendChild(kind);
  const w = d.winner === 'A' ? s.coins.A : d.winner === 'B' ? s.coins.B : null;
  if (w) {
    const win = document.createElement('div');
    win.className = 'dw';
    win.id = 'tavrinWinner';
    win.textContent = text(w.name);
    win.style.color = colour(w.color, '#ffffff');
    box.appendChild(win);
  }
  const totals = document.createElement('div');
  totals.className = 'dt';
  for (const t of d.totals) {
    const one = document.createElement('span');
    const who = document.createElement('b');
    who.textContent = text(t.name);
    one.append(who, t.A + '–' + t.B);
    totals.appendChild(one);
  }
  box.appendChild(totals);
};
window.addEventListener('tavrin:snapshot', onSnapshot);
// A snapshot that came before this module started.
if (window.tavrinLastSnapshot) onSnapshot({ detail: window.tavrinLastSnapshot });
