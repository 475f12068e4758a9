// The operator page's "Appareils" panel: the named devices (made with a role,
// shown once as a link and a QR code, listed, revoked one by one) and the
// judging of the bout at the ring (the rule set, which judge handed in which
// round with the points, the missing cards by name, the locks, deductions,
// knockdowns, and the announcement of the decision). Mounted in #tavrinDevices;
// talks to the page through window.tavrinSend, window.tavrinApi and the
// 'tavrin:snapshot' event.

const root = document.getElementById('tavrinDevices');
const api = (p) => (window.tavrinApi ? window.tavrinApi(p) : p);
const send = (m) => (window.tavrinSend ? window.tavrinSend(m) : Promise.resolve(false));
const ROLES = [['judge', 'Juge'], ['scorer', 'Table de marque'], ['viewer', 'Écran (lecture)'], ['control', 'Pupitre'], ['operator', 'Arbitre']];
const KINDS = { unanimous: 'Décision unanime', split: 'Décision partagée', majority: 'Décision majoritaire',
  unanimousDraw: 'Match nul unanime', majorityDraw: 'Match nul majoritaire', splitDraw: 'Match nul partagé' };

function el(tag, attrs, ...kids) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (k === 'on') for (const [ev, f] of Object.entries(v)) e.addEventListener(ev, f);
    else if (k === 'class') e.className = v;
    else e.setAttribute(k, v);
  }
  for (const k of kids) if (k != null) e.append(k);
  return e;
}

const style = el('style', {});
style.textContent = `
#tavrinDevices .tvd-open { position: fixed; left: 12px; bottom: 12px; z-index: 40; }
#tavrinDevices .tvd-panel { position: fixed; left: 12px; bottom: 60px; z-index: 41; width: min(560px, calc(100vw - 24px));
  max-height: calc(100vh - 90px); overflow: auto; background: #1b1e24; color: #eef0f3; border: 1px solid #2e333c;
  border-radius: 12px; padding: 12px 14px; box-shadow: 0 12px 40px rgba(0,0,0,.5); font-size: 14px; }
@media (max-width: 1200px) {
  /* Where the tab bar reaches the left edge, the button sits above it instead of over its first tabs. */
  #tavrinDevices .tvd-open { bottom: calc(var(--tabh, 60px) + 12px); }
  #tavrinDevices .tvd-panel { bottom: calc(var(--tabh, 60px) + 60px); max-height: calc(100vh - var(--tabh, 60px) - 90px); }
}
#tavrinDevices h3 { margin: 6px 0 8px; font-size: 15px; }
#tavrinDevices button, #tavrinDevices select, #tavrinDevices input { font: inherit; border-radius: 8px; border: 1px solid #3a404b;
  background: #262a32; color: inherit; padding: 5px 9px; }
#tavrinDevices button.tvd-primary { background: #2f6fde; border-color: #2f6fde; color: #fff; }
#tavrinDevices .tvd-row { display: flex; gap: 8px; align-items: center; flex-wrap: wrap; margin: 6px 0; }
#tavrinDevices table { border-collapse: collapse; width: 100%; font-variant-numeric: tabular-nums; }
#tavrinDevices td, #tavrinDevices th { border-bottom: 1px solid #2e333c; padding: 4px 6px; text-align: left; }
#tavrinDevices .tvd-link { word-break: break-all; font-size: 12px; color: #b9c2cd; }
#tavrinDevices .tvd-qr { width: 180px; height: 180px; background: #fff; border-radius: 6px; }
#tavrinDevices .tvd-missing { color: #f0ad4e; }
#tavrinDevices .tvd-dim { color: #9aa3ae; }`;
document.head.appendChild(style);

const openBtn = el('button', { class: 'tvd-open', type: 'button', id: 'tvdOpen' }, 'Appareils');
const panel = el('div', { class: 'tvd-panel', id: 'tvdPanel', hidden: '' });
root.append(openBtn, panel);
// The button follows the page's language (the panel itself speaks French).
const openLabel = () => { openBtn.textContent = document.documentElement.lang === 'en' ? 'Devices' : 'Appareils'; };
openLabel();
new MutationObserver(openLabel).observe(document.documentElement, { attributes: true, attributeFilter: ['lang'] });
openBtn.addEventListener('click', () => { panel.hidden = !panel.hidden; if (!panel.hidden) { loadDevices(); loadCards(); } });

// ---- devices ----
const nameIn = el('input', { id: 'tvdName', maxlength: '40', placeholder: 'Nom (ex. Juge 1)' });
const roleIn = el('select', { id: 'tvdRole' }, ...ROLES.map(([v, t]) => el('option', { value: v }, t)));
const made = el('div', { id: 'tvdMade' });
const list = el('table', { id: 'tvdList' });
const createBtn = el('button', { class: 'tvd-primary', type: 'button', id: 'tvdCreate' }, 'Créer le lien');
createBtn.addEventListener('click', () => {
  fetch(api('/api/devices'), { method: 'POST', headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ name: nameIn.value, role: roleIn.value }) })
    .then((r) => r.json().then((b) => ({ ok: r.ok, b })))
    .then(({ ok, b }) => {
      made.textContent = '';
      if (!ok) { made.append(el('p', { class: 'tvd-missing' }, b.error === 'full' ? 'Trop d’appareils.' : b.error === 'name' ? 'Nom invalide.' : 'Non enregistré.')); return; }
      nameIn.value = '';
      // Shown this once: the service keeps only the key's digest.
      const img = el('img', { class: 'tvd-qr', alt: 'QR code', id: 'tvdQr' });
      if (b.qrSvg) img.src = 'data:image/svg+xml;base64,' + btoa(unescape(encodeURIComponent(b.qrSvg)));
      else img.hidden = true;
      made.append(el('p', {}, b.name + ' — lien à ouvrir sur l’appareil (affiché une seule fois) :'),
        el('div', { class: 'tvd-link', id: 'tvdUrl' }, b.url), img);
      if (b.relayUrl) made.append(el('p', {}, 'Par le relais :'), el('div', { class: 'tvd-link', id: 'tvdRelayUrl' }, b.relayUrl));
      loadDevices();
    }, () => {});
});
panel.append(el('h3', {}, 'Appareils'), el('div', { class: 'tvd-row' }, nameIn, roleIn, createBtn), made, list);

function loadDevices() {
  fetch(api('/api/devices'), { cache: 'no-store' }).then((r) => (r.ok ? r.json() : null)).then((d) => {
    if (!d) return;
    list.textContent = '';
    for (const dev of d.devices) {
      const role = (ROLES.find((r) => r[0] === dev.role) || [0, dev.role])[1];
      const revoke = el('button', { type: 'button', 'data-id': dev.id }, 'Révoquer');
      revoke.addEventListener('click', () => {
        fetch(api('/api/devices/' + dev.id), { method: 'DELETE' }).then(loadDevices, loadDevices);
      });
      list.append(el('tr', {}, el('td', {}, dev.name), el('td', { class: 'tvd-dim' }, role), el('td', {}, revoke)));
    }
  }, () => {});
}

// ---- judging ----
const judgingBox = el('div', { id: 'tvdJudging' });
panel.append(el('h3', {}, 'Juges'), judgingBox);
let snap = null, cards = null, cardsKey = '';

function fought(s) { return s.phase === 'ended' || s.phase === 'rest' ? s.currentRound : s.currentRound - 1; }

function loadCards() {
  fetch(api('/api/judging'), { cache: 'no-store' }).then((r) => (r.ok ? r.json() : null))
    .then((d) => { if (d) { cards = d; renderJudging(); } }, () => {});
}

function renderJudging() {
  const s = snap;
  if (!s || !s.bout || !s.bout.judging) return;
  const j = s.bout.judging, n = fought(s), locked = new Set(j.locked);
  judgingBox.textContent = '';
  const rules = el('select', { id: 'tvdRules' }, el('option', { value: 'points' }, 'Aux points'), el('option', { value: '10-point-must' }, '10 points (cartes des juges)'));
  rules.value = j.system;
  rules.addEventListener('change', () => send({ action: 'settings', rules: rules.value }));
  judgingBox.append(el('div', { class: 'tvd-row' }, 'Règle : ', rules));
  const kd = s.bout.knockdowns || { A: 0, B: 0 };
  const kdRow = el('div', { class: 'tvd-row' }, 'Knockdowns :');
  for (const c of ['A', 'B']) {
    const name = c === 'A' ? s.coins.A.name : s.coins.B.name;
    kdRow.append(el('span', {}, name + ' ' + kd[c]),
      el('button', { type: 'button', on: { click: () => send({ action: 'knockdown', corner: c, delta: 1 }) } }, '+'),
      el('button', { type: 'button', on: { click: () => send({ action: 'knockdown', corner: c, delta: -1 }) } }, '−'));
  }
  kdRow.append(el('button', { type: 'button', id: 'tvdCount', title: 'Touche K', on: { click: () => send({ action: 'tenCount' }) } }, 'Compte de 10 (K)'));
  judgingBox.append(kdRow);
  if (j.system !== '10-point-must') return;
  if (!j.judges.length) { judgingBox.append(el('p', { class: 'tvd-missing' }, 'Aucun juge : créez des appareils « Juge ».')); return; }
  const points = {};
  if (cards) for (const jj of cards.judges) for (const c of jj.cards) points[jj.id + ':' + c.round] = c.A + '–' + c.B;
  const head = el('tr', {}, el('th', {}, 'Juge'));
  for (let r = 1; r <= n; r++) head.append(el('th', {}, 'R' + r + (locked.has(r) ? ' (verrouillé)' : '')));
  const table = el('table', { id: 'tvdCards' }, head);
  const missing = [];
  for (const jj of j.judges) {
    const row = el('tr', {}, el('td', {}, jj.name));
    for (let r = 1; r <= n; r++) {
      const inn = jj.rounds.includes(r);
      if (!inn) missing.push(jj.name + ' (R' + r + ')');
      row.append(el('td', { class: inn ? '' : 'tvd-missing' }, inn ? (points[jj.id + ':' + r] || '✓') : 'manque'));
    }
    table.append(row);
  }
  judgingBox.append(table);
  if (missing.length) judgingBox.append(el('p', { class: 'tvd-missing', id: 'tvdMissing' }, 'Cartes manquantes : ' + missing.join(', ')));
  const act = el('div', { class: 'tvd-row' });
  for (let r = 1; r <= n; r++) if (!locked.has(r)) act.append(el('button', { type: 'button', on: { click: () => send({ action: 'lockRound', round: r }) } }, 'Verrouiller R' + r));
  if (n >= 1) {
    const ded = (round, corner) => ((j.deductions.find((d) => d.round === round) || {})[corner] || 0);
    for (const c of ['A', 'B']) {
      act.append(el('button', { type: 'button', on: { click: () => send({ action: 'deduction', round: n, corner: c, points: ded(n, c) + 1 }) } },
        'Pénalité R' + n + ' ' + (c === 'A' ? 'rouge' : 'bleu') + ' (' + ded(n, c) + ')'));
    }
  }
  judgingBox.append(act);
  if (j.decision) {
    const w = j.decision.winner === 'A' ? s.coins.A.name : j.decision.winner === 'B' ? s.coins.B.name : '';
    judgingBox.append(el('p', { id: 'tvdDecision' }, KINDS[j.decision.kind] + (w ? ' — ' + w : ''), el('br'),
      j.decision.totals.map((t) => t.name + ' ' + t.A + '–' + t.B).join(' · ')));
  } else {
    const ready = n >= 1 && !missing.length;
    const b = el('button', { class: 'tvd-primary', type: 'button', id: 'tvdAnnounce', on: { click: () => send({ action: 'announceDecision' }) } }, 'Annoncer la décision');
    if (!ready) b.disabled = true;
    judgingBox.append(el('div', { class: 'tvd-row' }, b));
  }
}

const onSnapshot = (ev) => {
  snap = ev.detail;
  const j = snap && snap.bout && snap.bout.judging;
  if (!j) return;
  const key = JSON.stringify([j.judges, j.locked, j.decision, snap.currentRound]);
  if (key !== cardsKey) { cardsKey = key; if (!panel.hidden) loadCards(); }
  if (!panel.hidden) renderJudging();
};
window.addEventListener('tavrin:snapshot', onSnapshot);
// A snapshot that came before this module started.
if (window.tavrinLastSnapshot) onSnapshot({ detail: window.tavrinLastSnapshot });

// One key starts the referee's 10-count on the neutral timer (not while typing).
window.addEventListener('keydown', (e) => {
  if (e.code !== 'KeyK' || e.repeat || e.ctrlKey || e.metaKey || e.altKey) return;
  const t = e.target;
  if (t && (t.isContentEditable || /^(INPUT|TEXTAREA|SELECT)$/.test(t.tagName))) return;
  send({ action: 'tenCount' });
});
