// The card: the bout queue, its CSV import, "Bout suivant", the records and the recovery offer.
import { api, isoText, fmt } from './tavrin-live.js?v=3';
import { T, LANG, $, el, S, live, tpl, mmss, parseMmss, shown, setIf, shownName, linkUp, underWay, ringResult } from './op-common.js?v=3';
import { nextStep } from './op-controls.js?v=3';

const Card = { editing: -1, items: [] };
const IMPORT_MAX = 256 * 1024;     // the largest card file the service reads
function cardItems(s) { const q = s && s.bout && s.bout.queue; return q && Array.isArray(q.items) ? q.items : []; }
function sendQueue(items, pos) { live.send({ action: 'setQueue', items, pos }); }
export function renderCard(s) {
  const b = s && s.bout;
  if (!b || typeof b !== 'object') return;
  const q = b.queue || {}, items = cardItems(s), pos = +q.pos || 0;
  Card.items = items;
  setIf('cardQueue', LANG + JSON.stringify([items, pos, b.number, s.coins && s.coins.A.name, s.coins && s.coins.B.name]), () => {
    const list = $('queueList');
    list.replaceChildren();
    if (!items.length) list.append(el('li', 'done', T.queueEmpty));
    items.forEach((it, k) => {
      const li = el('li', k === pos - 1 ? 'cur' : k < pos ? 'done' : k === pos ? 'next' : '');
      const m = el('div', 'qm'), names = el('b');
      const dot = (c) => { const d = el('span', 'dot'); d.style.backgroundColor = c; return d; };
      names.append(dot(it.colorA), document.createTextNode(isoText(shownName(it.nameA)) + ' — '), dot(it.colorB), document.createTextNode(isoText(shownName(it.nameB))));
      m.append(names, el('span', null, tpl(T.formatLine, { r: it.rounds, d: mmss(it.roundSeconds), p: it.restSeconds ? mmss(it.restSeconds) : T.noRest }) + (k === pos - 1 ? ' · ' + T.atRing : k < pos ? ' · ' + T.done : '')));
      const bs = el('div', 'qb');
      for (const [op, label, text] of [['up', T.up, '↑'], ['down', T.down, '↓'], ['edit', T.edit, '✎'], ['remove', T.remove, '✕']]) {
        const bt = el('button', 'btn', text); bt.dataset.op = op; bt.dataset.k = k; bt.title = label; bt.setAttribute('aria-label', label);
        if ((op === 'up' && k === 0) || (op === 'down' && k === items.length - 1)) bt.disabled = true;
        bs.append(bt);
      }
      li.append(el('span', 'qn', String(k + 1)), m, bs);
      list.append(li);
    });
    const next = items[pos];
    $('boutNo').replaceChildren(document.createTextNode(tpl(T.boutNo, { n: +b.number || 1 }) + ' · '),
      el('b', null, s.coins && s.coins.A && s.coins.B ? isoText(shownName(s.coins.A.name)) + ' — ' + isoText(shownName(s.coins.B.name)) : ''));
    $('nextBout').disabled = !next;
    $('nextInfo').replaceChildren(document.createTextNode(next ? tpl(T.nextIs, { k: pos + 1, n: items.length }) : T.nextNone));
    if (next) $('nextInfo').append(el('b', null, isoText(shownName(next.nameA)) + ' — ' + isoText(shownName(next.nameB))));
  });
  setIf('cardAnnounce', !!b.announce, v => $('announceToggle').setAttribute('aria-checked', String(v)));
  // After a file is chosen here, the report of an earlier one is not shown again: what the page
  // said of the new file stays until the service's report of it arrives.
  const rep = q.import && typeof q.import === 'object' ? q.import : null;
  if (Card.sentOver === undefined || (rep ? +rep.ts || 0 : 0) !== Card.sentOver) {
    Card.sentOver = undefined;
    setIf('cardImport', LANG + JSON.stringify(rep), () => renderImport(rep));
  }
  setIf('cardRecords', LANG + JSON.stringify(b.records), () => {
    const box = $('records');
    box.replaceChildren();
    const names = Array.isArray(b.records) ? b.records : [];
    if (!names.length) box.append(el('span', 'note', T.recordsNone));
    for (const n of names) { const a = el('a', 'btn'); a.append(el('span', 'fname', n)); a.href = api('/api/bout/' + encodeURIComponent(n)); a.download = n; box.append(a); }
  });
  setIf('cardRecovery', LANG + JSON.stringify(b.recovery), () => renderRecovery(b.recovery, items.length));
  setIf('cardUnsaved', LANG + JSON.stringify(b.unsaved), () => renderUnsaved(b.unsaved));
}
// A banner names each file the service could not write yet (it keeps retrying), with the system's reason.
function renderUnsaved(list) {
  const bar = $('unsavedBar');
  list = Array.isArray(list) ? list.filter(u => u && typeof u === 'object') : [];
  bar.hidden = !list.length;
  if (!list.length) return;
  const items = list.map(u => (T['w_' + u.what] || String(u.what || '')) + ' ' + String(u.name || '') + (u.error ? ' (' + String(u.error) + ')' : ''));
  bar.replaceChildren(el('b', null, T.unsaved), document.createTextNode(items.join(' · ')), el('span', 'why', ' — ' + T.unsavedRetry));
}
function renderImport(r) {
  const msg = $('impMsg'), table = $('impTable'), tb = table.tBodies[0];
  tb.replaceChildren();
  table.hidden = true; msg.className = 'msg'; msg.textContent = '';
  if (!r) return;
  if (r.ok) {
    msg.className = 'msg ok'; msg.textContent = tpl(T.impOk, { n: r.count }) + (r.converted === 'windows-1252' ? ' ' + T.impConverted : '');
    return;
  }
  msg.className = 'msg err'; msg.textContent = T.impRefused;
  for (const e of r.errors || []) {
    const tr = el('tr');
    tr.append(el('td', 'num', e.row ? String(e.row) : T.impFile), el('td', 'mono', e.column || '—'), el('td', null, T['e_' + e.error] || e.error));
    tb.append(tr);
  }
  table.hidden = false;
}
function renderRecovery(r, queueLen) {
  const box = $('recoverBox');
  box.hidden = !r;
  if (!r) return;
  $('recoverWho').textContent = (Array.isArray(r.names) ? r.names : []).map((n) => isoText(shownName(n))).join(' — ');
  const kv = $('recoverKv'); kv.replaceChildren();
  const sc = r.scores || {}, A = sc.A || {}, B = sc.B || {};
  const saved = new Date(+r.savedTs || 0);
  const rows = [[T.rcRound, (+r.round || 1) + ' / ' + (+r.totalRounds || 1)],
    [T.rcLeft, tpl(T.rcPaused, { t: fmt(Math.ceil((+r.remainingMs || 0) / 1000)) })],
    [T.rcScores, (+A.pts || 0) + ' – ' + (+B.pts || 0)],
    [T.rcQueue, +r.queuePos ? tpl(T.rcQueuePos, { k: +r.queuePos, n: Math.max(queueLen, +r.queuePos) }) : '—'],
    [T.rcSaved, saved.toLocaleString(LANG)]];
  for (const [k, v] of rows) kv.append(el('dt', null, k), el('dd', 'num', v));
}
$('recoverYes').addEventListener('click', () => live.send({ action: 'recoveryAccept' }));
$('recoverNo').addEventListener('click', () => live.send({ action: 'recoveryDecline' }));
$('nextBout').addEventListener('click', () => {
  if (!linkUp()) return;
  if (!underWay() && !ringResult()) { live.send({ action: 'nextBout' }); return; }
  nextStep();
});
$('dlResultsCsv').href = api('/api/card-results.csv'); $('dlResultsJson').href = api('/api/card-results.json');
$('announceToggle').addEventListener('click', () => live.send({ action: 'announce', on: $('announceToggle').getAttribute('aria-checked') !== 'true' }));
$('queueList').addEventListener('click', (e) => {
  const bt = e.target.closest('button[data-op]');
  if (!bt) return;
  const k = +bt.dataset.k, items = Card.items.slice(), pos = +(S && S.bout && S.bout.queue.pos) || 0;
  if (bt.dataset.op === 'edit') { editBout(k); return; }
  if (bt.dataset.op === 'remove') { items.splice(k, 1); sendQueue(items, Math.min(k < pos ? pos - 1 : pos, items.length)); return; }
  const j = bt.dataset.op === 'up' ? k - 1 : k + 1;
  if (j < 0 || j >= items.length) return;
  [items[k], items[j]] = [items[j], items[k]];
  sendQueue(items, pos);
});
function editBout(k) {
  const it = Card.items[k];
  Card.editing = it ? k : -1;
  const v = it || { nameA: '', colorA: '#e24b4a', nameB: '', colorB: '#64b5f6', rounds: 3, roundSeconds: 180, restSeconds: 60 };
  $('qNameA').value = v.nameA; $('qNameB').value = v.nameB;
  $('qColorA').value = /^#[0-9a-f]{6}$/i.test(v.colorA) ? v.colorA : '#e24b4a';
  $('qColorB').value = /^#[0-9a-f]{6}$/i.test(v.colorB) ? v.colorB : '#64b5f6';
  $('qRounds').value = v.rounds; $('qRound').value = mmss(v.roundSeconds); $('qRest').value = mmss(v.restSeconds);
  $('qformTitle').textContent = it ? tpl(T.queueEdit, { k: k + 1 }) : T.queueAdd;
  $('qSave').textContent = it ? T.queueSaveBtn : T.queueAddBtn;
  $('qCancel').hidden = !it; $('qMsg').textContent = '';
  if (it) $('qNameA').focus();
}
$('qCancel').addEventListener('click', () => editBout(-1));
$('qSave').addEventListener('click', () => {
  const nA = $('qNameA').value.trim(), nB = $('qNameB').value.trim();
  const r = parseInt($('qRounds').value, 10), d = parseMmss($('qRound').value), p = parseMmss($('qRest').value);
  const okName = (n) => n.length > 0 && [...n].length <= 64;
  if (!okName(nA) || !okName(nB) || !(r >= 1 && r <= 99) || d == null || d < 10 || p == null || p > 3600) {
    $('qMsg').className = 'msg err'; $('qMsg').textContent = T.queueBad; return;
  }
  const bout = { nameA: nA, colorA: $('qColorA').value, nameB: nB, colorB: $('qColorB').value, rounds: r, roundSeconds: d, restSeconds: p };
  const items = Card.items.slice(), pos = +(S && S.bout && S.bout.queue.pos) || 0;
  if (Card.editing >= 0 && Card.editing < items.length) items[Card.editing] = bout; else items.push(bout);
  sendQueue(items, pos);
  editBout(-1);
});
$('csvFile').addEventListener('change', async (e) => {
  const f = e.target.files && e.target.files[0];
  e.target.value = '';
  if (!f || !linkUp()) return;
  const bytes = new Uint8Array(await f.arrayBuffer());
  delete shown.cardImport;
  const q = S && S.bout && S.bout.queue, old = q && q.import && typeof q.import === 'object' ? +q.import.ts || 0 : 0;
  Card.sentOver = old;
  if (bytes.length > IMPORT_MAX) { renderImport({ ok: false, errors: [{ row: 0, column: '', error: 'too-many' }] }); return; }
  renderImport(null);
  let text = null;
  try { text = new TextDecoder('utf-8', { fatal: true }).decode(bytes); } catch (err) { text = null; }
  if (text != null) { live.send({ action: 'importQueue', csv: text }); return; }
  let bin = '';
  for (let i = 0; i < bytes.length; i += 0x8000) bin += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
  live.send({ action: 'importQueue', csvBase64: btoa(bin) });
});
