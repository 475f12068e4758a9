// The scorer's page: the corners' counters (points, warnings, penalties), the
// knockdowns and the side timers, and nothing else a scorer's key may not do.
import { Live, Clock, api, isoText, cssColor, fmt } from './tavrin-live.js?v=3';

const $ = (id) => document.getElementById(id);
const clock = Clock();
let snap = null;

function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text != null) e.textContent = text;
  return e;
}

function button(text, msg) {
  const b = el('button', null, text);
  b.addEventListener('click', () => live.send(msg));
  return b;
}

// Built once; the values are set on each snapshot.
const cells = {};
for (const c of ['A', 'B']) {
  const box = el('div', 'corner');
  box.id = 'corner' + c;
  const nm = el('span', 'nm');
  box.appendChild(nm);
  cells[c] = { box, nm };
  for (const [field, label] of [['pts', 'Points'], ['warn', 'Avert.'], ['pen', 'Pén.'], ['kd', 'Knockdowns']]) {
    const row = el('div', 'row');
    const lab = el('span', null, label + ' ');
    const val = el('b', null, '0');
    lab.appendChild(val);
    const kd = field === 'kd';
    row.append(lab,
      button('−', kd ? { action: 'knockdown', corner: c, delta: -1 } : { action: 'score', corner: c, field, delta: -1 }),
      button('+', kd ? { action: 'knockdown', corner: c, delta: 1 } : { action: 'score', corner: c, field, delta: 1 }));
    cells[c][field] = val;
    box.appendChild(row);
  }
  $('corners').appendChild(box);
}
const timers = {};
for (const [id, label] of [['A', 'Coin rouge'], ['N', 'Neutre'], ['B', 'Coin bleu']]) {
  const box = el('div', 'timer');
  const t = el('div', 't', '--:--');
  box.append(el('div', null, label), t, button('Démarrer', { action: 'timerStart', timer: id }),
    button('Arrêter', { action: 'timerStop', timer: id }), button('Remettre', { action: 'timerReset', timer: id }));
  timers[id] = t;
  $('timers').appendChild(box);
}

function render() {
  const s = snap;
  if (!s) return;
  const kd = (s.bout && s.bout.knockdowns) || {};
  for (const c of ['A', 'B']) {
    const k = s.coins[c];
    cells[c].box.style.setProperty('--c', cssColor(k.color, '#888'));
    cells[c].nm.textContent = isoText(k.name);
    cells[c].pts.textContent = k.pts;
    cells[c].warn.textContent = k.warn;
    cells[c].pen.textContent = k.pen;
    cells[c].kd.textContent = kd[c] || 0;
  }
  for (const t of (s.bout && s.bout.timers) || []) if (timers[t.id]) timers[t.id].textContent = t.display;
  $('clock').textContent = fmt(clock.shownSeconds());
}

const live = Live((s) => { clock.anchor(s); snap = s; render(); }, null, () => { $('clock').textContent = fmt(clock.shownSeconds()); });
setInterval(() => {
  if (snap) $('clock').textContent = fmt(clock.shownSeconds());
  const st = live.status();
  $('conn').textContent = st === 'live' ? 'En direct' : st === 'refused' ? 'Lien refusé' : 'Reconnexion…';
  $('conn').className = st === 'live' ? 'live' : '';
}, 500);
