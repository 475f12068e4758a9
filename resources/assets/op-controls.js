// The main controls: the main button (start, pause, resume, skip the rest, the next bout),
// stop, the held reset, the time adjustments.
import { nowLocal, phaseKey } from './tavrin-live.js?v=3';
import { T, $, S, live, tpl, toast, shownName, ask, askYes, linkUp, underWay, bout, ringResult } from './op-common.js?v=3';

export function mainActionFor(pk) {
  // A standing result ends the bout: the main button leads to the card's next step, which
  // asks first (the record is written before anything is cleared).
  if (ringResult()) return ['next', nextQueued() ? T.nextBout : T.newBout, 'i-skip', true];
  return pk === 'ready' ? ['start', T.start, 'i-play', true] : pk === 'finished' ? ['start', T.newMatch, 'i-play', true]
    : pk === 'running' ? ['pause', T.pause, 'i-pause', true] : pk === 'paused' ? ['resume', T.resume, 'i-play', true]
    : pk === 'rest' ? ['skipRest', T.skipRest, 'i-skip', true] : [null, T.endRound, 'i-stop', false];
}
// A second press within 400 ms (a double tap, a bounced key) is dropped; the ring on the
// button shows that the first one was taken.
const GUARD_MS = 400;
let mainAt = -1e9, takenTimer = 0;
export function doMain() {
  if (!S || !linkUp()) return;
  const now = nowLocal();
  if (now - mainAt < GUARD_MS) return;
  const [a] = mainActionFor(phaseKey(S));
  if (!a) return;
  mainAt = now;
  const b = $('mainBtn'); b.classList.add('taken'); clearTimeout(takenTimer);
  takenTimer = setTimeout(() => b.classList.remove('taken'), GUARD_MS);
  if (a === 'next') nextStep(); else live.send({ action: a });
}
// The queue's next bout, if it has one.
export function nextQueued() {
  const q = bout().queue, items = q && Array.isArray(q.items) ? q.items : [], pos = q ? +q.pos || 0 : 0;
  return items[pos] && typeof items[pos] === 'object' ? items[pos] : null;
}
// "Bout suivant" (the queue has one) or a new bout: a note of what happens, then the action.
export function nextStep() {
  const b = bout(), next = nextQueued(), n = +b.number || 1;
  const used = underWay() || !!ringResult() || (Array.isArray(b.log) && b.log.length > 0);
  const text = (used ? tpl(ringResult() ? T.nbRecordResult : T.nbRecord, { n }) : T.nbNoRecord) + ' ' +
    (next ? tpl(T.nbNext, { a: shownName(next.nameA), b: shownName(next.nameB) }) : tpl(T.nbNew, { m: n + 1 }));
  const title = next ? T.nbTitleNext : T.nbTitleNew;
  ask(title, text, title, false, () => live.send({ action: next ? 'nextBout' : 'newBout' }));
}
$('mainBtn').addEventListener('click', doMain);

export function disarmStop() { if ($('askDlg').open && askYes === stopNow) $('askDlg').close(); }
function stopNow() { live.send({ action: 'stop' }); }
$('stopBtn').addEventListener('click', () => {
  // Stopping ends the round and sends the bout back to round 1: a clock standing at
  // the start of a bout stops at once, anything else asks first.
  if (!underWay()) { stopNow(); return; }
  ask(T.stopAskTitle, T.stopAskText, T.stopAskYes, true, stopNow);
});

// Reset empties the history: it needs a hold of one second, by pointer or by its key.
export const resetHold = (() => {
  const b = $('resetBtn'); let timer = 0, began = 0;
  function begin() { if (timer || !linkUp()) return; began = nowLocal(); b.classList.add('holding'); timer = setTimeout(() => { timer = 0; b.classList.remove('holding'); live.send({ action: 'reset' }); toast(T.reset + ' ✓'); }, 1000); }
  function cancel() {
    if (timer && nowLocal() - began < 600) toast(T.holdHint);     // a tap: say how it works
    clearTimeout(timer); timer = 0; b.classList.remove('holding');
  }
  b.addEventListener('pointerdown', (e) => { if (e.button === 0) { b.setPointerCapture && b.setPointerCapture(e.pointerId); begin(); } });
  for (const ev of ['pointerup', 'pointercancel', 'lostpointercapture']) b.addEventListener(ev, cancel);
  b.addEventListener('keydown', (e) => { if ((e.key === 'Enter' || e.key === ' ') && !e.repeat) { e.preventDefault(); begin(); } });
  b.addEventListener('keyup', (e) => { if (e.key === 'Enter' || e.key === ' ') { e.preventDefault(); cancel(); } });
  b.addEventListener('click', (e) => e.preventDefault());
  b.addEventListener('contextmenu', (e) => e.preventDefault());
  return { begin, cancel };
})();

document.querySelector('.adjust').addEventListener('click', (e) => {
  const b = e.target.closest('button[data-delta]');
  if (b) live.send({ action: 'adjustTime', delta: +b.dataset.delta });
});

