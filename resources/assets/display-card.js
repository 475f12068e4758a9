// The card on the display: the corners announced before round 1 of a bout from the queue, and
// the word that an interrupted bout waits to resume.
import { isoText, fmt } from './tavrin-live.js?v=3';
import { T, $, body, shown, setIf, shownName, bandShade, tplText } from './display-common.js?v=3';

/* card: before round 1 of a bout loaded from the queue, with the switch on, "Coin rouge X — Coin bleu Y" */
export function applyAnnounce(s) {
  const b = s.bout, c = s.coins;
  const on = !!(b && b.announce && b.queue && b.queue.loaded && c && c.A && c.B) && s.phase === 'ready' && (+s.currentRound || 1) === 1 && !s.finished &&
             !(Array.isArray(s.history) && s.history.length);
  const A = on ? c.A : {}, B = on ? c.B : {};
  setIf('announce', on ? JSON.stringify([T.redCorner, shownName(A.name), A.color, shownName(B.name), B.color]) : '', v => {
    const box = $('announce');
    box.hidden = !v;
    if (!v) return;
    const [a, bb] = box.querySelectorAll('.side');
    a.children[0].textContent = T.redCorner; a.children[1].textContent = isoText(shownName(A.name));
    bb.children[0].textContent = T.blueCorner; bb.children[1].textContent = isoText(shownName(B.name));
    if (typeof A.color === 'string') a.style.backgroundColor = bandShade(A.color);
    if (typeof B.color === 'string') bb.style.backgroundColor = bandShade(B.color);
  });
}

// While the console offers to resume an interrupted bout, the display says a bout waits to
// resume (names, round, time left) instead of showing a fresh clock.
export function applyWait(s) {
  const r = s.bout && s.bout.recovery && typeof s.bout.recovery === 'object' ? s.bout.recovery : null;
  const key = r ? JSON.stringify([T.waitTitle, r.names, r.round, r.totalRounds, r.remainingMs]) : '';
  setIf('wait', key, () => {
    body.classList.toggle('waiting', !!r);
    $('wait').hidden = !r;
    delete shown.label;
    if (!r) return;
    const left = Math.ceil(Math.max(0, +r.remainingMs || 0) / 1000);
    $('wait').querySelector('.wl').textContent = T.waitTitle;
    $('wait').querySelector('.wn').textContent = (Array.isArray(r.names) ? r.names : []).map(shownName).join(' — ');
    $('wait').querySelector('.wr').textContent = T.roundShort + (+r.round || 1) + ' / ' + (+r.totalRounds || 1) + ' · ' + tplText(T.waitLeft, { t: fmt(left) });
    $('wait').querySelector('.wh').textContent = T.waitNote;
  });
}
