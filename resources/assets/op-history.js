// The history panel, one list: where the service sends the bout's log, the rounds and rests
// as they really went (real times, pauses, adjustments) and then the result; otherwise the
// plain history of rounds and rests.
import { fmt, cssColor } from './tavrin-live.js?v=3';
import { T, $, el, S, tpl, activeTab, cornerOf, tint, mmssMs } from './op-common.js?v=3';
import { resultWho, methodText, foughtText } from './op-ring.js?v=3';

export function renderHistory(h) {
  const list = $('hist'); list.replaceChildren();
  const b = S && S.bout && Array.isArray(S.bout.log) ? S.bout : null;
  const r = b && b.result && typeof b.result === 'object' ? b.result : null;
  const rows = b ? b.log.filter(e => e && typeof e === 'object').map(logRow)
    : h.map((e, i) => (e && typeof e === 'object' ? plainRow(e, i) : null)).filter(Boolean);
  if (!(b ? rows.length || r : h.length)) list.append(el('li', 'empty', T.noHistory));
  list.append(...rows);
  if (r) list.append(resultRow(r));
  if (activeTab === 'history') list.scrollTop = list.scrollHeight;
}
// A round or a rest of the bout's log: its real length, its pauses and adjustments, how it ended.
function logRow(e, i) {
  const rest = e.type === 'rest', li = el('li', rest ? 'rest' : '');
  const parts = [];
  if (+e.pauses) parts.push(tpl(T.logPauses, { n: +e.pauses, t: mmssMs(+e.pausedMs || 0) }));
  if (+e.adjustMs) parts.push(tpl(T.logAdjust, { t: (+e.adjustMs > 0 ? '+' : '−') + mmssMs(Math.abs(+e.adjustMs)) }));
  const end = { stop: T.endStop, skip: T.endSkip, result: T.endResult, interrupted: T.endInterrupted }[e.end];
  if (end) parts.push(end);
  const name = el('span'); name.append(el('span', 'l', rest ? T.histRest : T.round + ' ' + (+e.round || 1)));
  name.append(el('span', 'x', [tpl(T.logReal, { t: fmt((+e.realMs || 0) / 1000) })].concat(parts).join(' · ')));
  li.append(el('span', 'i num', String(i + 1)), name, el('span', 'd', fmt((+e.realMs || 0) / 1000)));
  return li;
}
// The result, after the log, in the winner's colour.
function resultRow(r) {
  const li = el('li', 'result'), color = r.winner === 'A' || r.winner === 'B' ? cssColor(cornerOf(r.winner).color, '#f2f2f2') : '#f2f2f2';
  li.style.setProperty('--rc', color); li.style.setProperty('--rcs', tint(color, .2));
  const name = el('span'); name.append(el('span', 'l', resultWho(r)), el('span', 'x', methodText(r)));
  const mark = el('span', 'i'); mark.innerHTML = '<svg width="18" height="18"><use href="#i-flag"/></svg>';
  li.append(mark, name, el('span', 'd num', foughtText(r)));
  return li;
}
// A round or a rest of the plain history, as the service labels it.
function plainRow(e, i) {
  const rest = e.type === 'rest';
  const li = el('li', rest ? 'rest' : '');
  li.append(el('span', 'i num', String(i + 1)), el('span', null, rest ? T.histRest : String(e.label == null ? '' : e.label)), el('span', 'd', String(e.duration == null ? '' : e.duration)));
  return li;
}
