// The judge's page: the card of each round fought, entered with big buttons and
// sent as the action scorecard; corrected until the operator locks the round.
// The points are this judge's and the operator's secret: the snapshot says only
// which rounds are in, and this page reads its own cards from the cards' route
// (on the relay, where that route is not served, it keeps what it sent).
/* global Live, api, isoText, cssColor */

const $ = (id) => document.getElementById(id);
let snap = null, myId = '', myName = '', cards = {}, selected = 0, choice = null, lastRoundsKey = '';

function fought(s) {
  if (!s) return 0;
  return s.phase === 'ended' || s.phase === 'rest' ? s.currentRound : s.currentRound - 1;
}
function judging(s) { return (s && s.bout && s.bout.judging) || { system: 'points', judges: [], decision: null, locked: [], deductions: [] }; }
function me(s) { return judging(s).judges.find((j) => j.id === myId); }

function loadCards() {
  return fetch(api('/api/judging'), { cache: 'no-store' }).then((r) => (r.ok ? r.json() : null)).then((d) => {
    if (!d || !Array.isArray(d.judges) || d.judges.length !== 1) return;
    myId = d.judges[0].id;
    myName = d.judges[0].name;
    cards = {};
    for (const c of d.judges[0].cards) cards[c.round] = { A: c.A, B: c.B };
    render();
  }, () => {});
}

function corner(el, c, kd) {
  el.style.setProperty('--c', cssColor(c && c.color, '#888'));
  el.querySelector('.nm').textContent = isoText(c ? c.name : '');
  el.querySelector('.meta').textContent = 'Knockdowns : ' + (kd || 0);
}

function render() {
  const s = snap;
  if (!s) return;
  const j = judging(s), n = fought(s), mine = me(s);
  $('who').textContent = myName ? 'Juge · ' + myName : 'Juge';
  const kd = (s.bout && s.bout.knockdowns) || {};
  corner($('cA'), s.coins.A, kd.A);
  corner($('cB'), s.coins.B, kd.B);
  document.body.style.setProperty('--ca', cssColor(s.coins.A && s.coins.A.color, '#E24B4A'));
  document.body.style.setProperty('--cb', cssColor(s.coins.B && s.coins.B.color, '#64b5f6'));
  const handed = new Set(mine ? mine.rounds : Object.keys(cards).map(Number));
  const locked = new Set(j.locked || []);
  if (!selected || selected > n) {
    selected = 0;
    for (let r = 1; r <= n; r++) if (!handed.has(r) && !locked.has(r)) { selected = r; break; }
    if (!selected) selected = n;
  }
  const bar = $('rounds');
  bar.textContent = '';
  for (let r = 1; r <= n; r++) {
    const b = document.createElement('button');
    b.textContent = 'R' + r;
    b.setAttribute('aria-pressed', String(r === selected));
    if (handed.has(r)) b.classList.add('done');
    if (locked.has(r)) b.classList.add('locked');
    b.onclick = () => { selected = r; choice = null; render(); };
    bar.appendChild(b);
  }
  const tenPoint = j.system === '10-point-must';
  const onPanel = !!mine || !myId;
  const open = tenPoint && onPanel && selected >= 1 && !locked.has(selected) && !j.decision;
  let title, hint = '';
  if (!tenPoint) title = 'Pas de cartes : combat aux points';
  else if (myId && !mine) title = 'Cet appareil n’est pas juge de ce combat';
  else if (n < 1) title = 'En attente de la fin du round 1';
  else title = 'Carte du round ' + selected;
  const card = cards[selected];
  if (open && card) hint = 'Envoyée : ' + card.A + '–' + card.B + ' · modifiable jusqu’au verrouillage';
  else if (card) hint = 'Carte : ' + card.A + '–' + card.B + ' · verrouillée';
  else if (tenPoint && locked.has(selected)) hint = 'Round verrouillé';
  $('title').textContent = title;
  $('hint').textContent = hint;
  for (const b of document.querySelectorAll('#scores button, #even')) {
    b.disabled = !open;
    b.setAttribute('aria-pressed', String(!!choice && +b.dataset.a === choice.A && +b.dataset.b === choice.B));
  }
  $('send').disabled = !open || !choice;
  $('send').textContent = card && open ? 'Corriger la carte du round ' + selected : 'Envoyer la carte du round ' + (selected || 1);
  const ded = (j.deductions || []).find((d) => d.round === selected);
  $('info').textContent = ded ? 'Pénalités du round : ' + (ded.A ? 'rouge −' + ded.A + ' ' : '') + (ded.B ? 'bleu −' + ded.B : '') : '';
  const list = Object.keys(cards).map(Number).sort((a, b) => a - b).map((r) => 'R' + r + ' ' + cards[r].A + '–' + cards[r].B);
  $('mine').textContent = list.length ? 'Mes cartes : ' + list.join(' · ') : '';
  const d = j.decision, box = $('decision');
  box.hidden = !d;
  if (d) {
    box.querySelector('.k').textContent = d.kind === 'unanimous' ? 'Décision unanime' : d.kind === 'split' ? 'Décision partagée'
      : d.kind === 'majority' ? 'Décision majoritaire' : d.kind === 'unanimousDraw' ? 'Match nul unanime'
      : d.kind === 'majorityDraw' ? 'Match nul majoritaire' : 'Match nul partagé';
    const w = d.winner === 'A' ? s.coins.A : d.winner === 'B' ? s.coins.B : null;
    box.querySelector('.w').textContent = w ? 'Vainqueur : ' + isoText(w.name) : '';
    box.querySelector('.w').style.color = w ? cssColor(w.color, '#fff') : '';
    box.querySelector('.t').textContent = d.totals.map((t) => isoText(t.name) + ' ' + t.A + '–' + t.B).join(' · ');
  }
}

for (const b of document.querySelectorAll('#scores button, #even')) {
  b.addEventListener('click', () => { choice = { A: +b.dataset.a, B: +b.dataset.b }; render(); });
}
$('send').addEventListener('click', () => {
  if (!choice || !selected) return;
  const round = selected, c = choice;
  live.send({ action: 'scorecard', round, A: c.A, B: c.B }).then((ok) => {
    if (!ok) { $('hint').textContent = 'Non envoyée : liaison perdue'; return; }
    cards[round] = { A: c.A, B: c.B };
    choice = null;
    render();
    setTimeout(loadCards, 300);
  });
});

const live = Live((s) => {
  snap = s;
  const mine = me(s);
  const key = (mine ? mine.rounds.join(',') : '') + '|' + judging(s).judges.length + '|' + s.currentRound;
  if (key !== lastRoundsKey) { lastRoundsKey = key; loadCards(); }
  render();
});
setInterval(() => {
  const st = live.status();
  $('conn').textContent = st === 'live' ? 'En direct' : st === 'refused' ? 'Lien refusé' : 'Reconnexion…';
  $('conn').className = st === 'live' ? 'live' : '';
}, 1000);
loadCards();
