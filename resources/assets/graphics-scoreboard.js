// The venue scoreboard: round and phase, the clock, both corners with name,
// colour, points, warnings, penalties (and knockdowns where the bout counts
// them), the side timers, and the result when one stands. Landscape puts the
// corners either side of the clock; portrait stacks them under it.
import { el, setText, setBg, fitText, shade, cornerName, texts, tpl, fmt, phaseKey, visibleTimers, timerText, knockdowns, judgesTotals, resultWhen, judgesBlock } from './graphics-common.js?v=3';

export function Scoreboard(root, ctx) {
  const box = el('div', 'sb');
  const top = el('div', 'sb-top');
  const round = el('span', 'sb-round'), phase = el('span', 'sb-phase');
  top.append(round, phase);
  const mid = el('div', 'sb-mid');
  const digits = el('div', 'sb-clock', '--:--');
  const timers = el('div', 'sb-timers');
  const result = el('div', 'sb-result');
  result.hidden = true;
  mid.append(digits, timers, result);

  function cornerPanel(cls) {
    const p = el('div', 'sb-corner ' + cls);
    const lab = el('div', 'sb-lab'), name = el('div', 'sb-name gfx-fit');
    const pts = el('div', 'sb-pts');
    const marks = el('div', 'sb-marks');
    const mk = (cls2) => { const m = el('span', 'sb-mark ' + cls2); const l = el('span', 'sb-ml'), v = el('span', 'sb-mv'); m.append(l, v); marks.append(m); return { m, l, v }; };
    const warn = mk('w'), pen = mk('p'), kd = mk('k');
    p.append(lab, name, pts, marks);
    return { p, lab, name, pts, warn, pen, kd };
  }
  const A = cornerPanel('a'), B = cornerPanel('b');
  box.append(top, A.p, mid, B.p);
  root.append(box);

  let s = null, resultKey = '', timersKey = '', lastPhase = '', lastFont = null;
  const swap = ctx.params.get('swap') === '1';

  function fitNames() {
    for (const c of [A, B]) {
      const h = c.p.clientHeight, w = c.p.clientWidth;
      // Standing up, the name has its own row of the panel: its height bounds it too.
      const boxH = matchMedia('(orientation: portrait)').matches ? c.name.clientHeight : 0;
      fitText(c.name, Math.round(Math.min(h * 0.11, w * 0.13)), 8, 3, boxH);
    }
    const rn = result.querySelector('.sb-rn');
    if (rn) fitText(rn, Math.round(Math.min(mid.clientHeight * 0.14, mid.clientWidth * 0.1)), 8, 2);
  }

  function paintCorner(c, key) {
    const t = texts();
    const corner = s.coins && s.coins[key] && typeof s.coins[key] === 'object' ? s.coins[key] : {};
    setText(c.lab, key === 'A' ? t.red : t.blue);
    setBg(c.p, shade(corner.color, key === 'A' ? '#8a1c1c' : '#1c4a8a'));
    const n = cornerName(corner, key);
    const changed = setText(c.name, n);
    setText(c.pts, String(Math.max(0, +corner.pts || 0)));
    setText(c.warn.l, t.warn); setText(c.warn.v, String(Math.max(0, +corner.warn || 0)));
    setText(c.pen.l, t.pen); setText(c.pen.v, String(Math.max(0, +corner.pen || 0)));
    const kd = knockdowns(s, key);
    if (c.kd.m.hidden !== (kd == null)) c.kd.m.hidden = kd == null;   // an equal value written again still restyles
    if (kd != null) { setText(c.kd.l, t.kd); setText(c.kd.v, String(kd)); }
    return changed;
  }

  function paintResult() {
    const r = s.bout && s.bout.result && typeof s.bout.result === 'object' ? s.bout.result : null;
    const rows = judgesTotals(s);
    const key = JSON.stringify([r, rows, document.documentElement.lang, s.coins]);
    if (key === resultKey) return false;
    resultKey = key;
    box.classList.toggle('has-result', !!r);
    result.hidden = !r;
    result.replaceChildren();
    if (!r) return true;
    const t = texts();
    const won = r.winner === 'A' || r.winner === 'B';
    const c = won && s.coins ? s.coins[r.winner] : null;
    setBg(result, won ? shade(c && c.color) : 'rgba(40,40,40,.95)');
    result.append(el('div', 'sb-rl', won ? t.winner : t.result));
    result.append(el('div', 'sb-rn gfx-fit', won ? cornerName(c, r.winner) : r.winner === 'draw' ? t.draw : t.noWinner));
    const how = [t.methods[r.method] || '', typeof r.text === 'string' ? r.text : ''].filter(Boolean).join(' — ');
    if (how) result.append(el('div', 'sb-rm', how));
    result.append(resultWhen(r, t, 'sb', 'div', null));
    if (rows.length) result.append(judgesBlock(rows, 'sb', 'div'));
    return true;
  }

  function paintTimers() {
    const now = ctx.clock.serverNow();
    const list = visibleTimers(s, now);
    const key = JSON.stringify(list.map((t) => [t.id, t.state, t.mode]));
    if (key !== timersKey) {
      timersKey = key;
      timers.replaceChildren();
      const t = texts();
      for (const tm of list) {
        const chip = el('div', 'sb-timer ' + tm.state);
        chip.dataset.id = tm.id;
        const corner = tm.id === 'A' || tm.id === 'B' ? s.coins && s.coins[tm.id] : null;
        setBg(chip, corner ? shade(corner.color) : 'rgba(36,36,36,.95)');
        chip.append(el('span', 'sb-tl', tm.id === 'N' ? t.neutral : t.injury + ' · ' + (tm.id === 'A' ? t.red : t.blue)), el('span', 'sb-tv'));
        timers.append(chip);
      }
      box.classList.toggle('has-timers', list.length > 0);
    }
    for (const tm of list) {
      const v = timers.querySelector('.sb-timer[data-id="' + tm.id + '"] .sb-tv');
      if (v) setText(v, timerText(tm, now));
    }
    return list.some((tm) => tm.state === 'running') || list.some((tm) => tm.state === 'ended');
  }

  function paintClock() {
    const text = fmt(ctx.clock.shownSeconds());
    const longer = text.length !== digits.textContent.length;
    setText(digits, text);
    if (longer) fitClock();
    const pk = phaseKey(s);
    const rem = ctx.clock.remainingMs();
    const last = ctx.clock.counting() && s.phase === 'running' && rem <= 10000 && rem > 0;
    box.classList.toggle('last10', last);
  }
  // Fitted on digits of the same count ("--:--" is narrower than "02:57"): the
  // size holds for every time of that length.
  function fitClock() {
    const real = digits.textContent;
    digits.textContent = real.replace(/[\d-]/g, '0');
    fitText(digits, Math.round(Math.min(mid.clientHeight * (box.classList.contains('has-timers') ? 0.55 : 0.8), mid.clientWidth * 0.36)), 10);
    digits.textContent = real;
  }

  return {
    update(snap, force) {
      s = snap;
      const t = texts();
      const pk = phaseKey(s);
      if (pk !== lastPhase) { box.classList.remove('ph-' + lastPhase); box.classList.add('ph-' + pk); lastPhase = pk; }
      box.classList.toggle('swap', swap);
      setText(round, t.round + (+s.currentRound || 1) + t.of + (+s.totalRounds || 1));
      setText(phase, t[pk] || '');
      // The clock's own font and colour, as the operator styled it; white is the
      // default and lets the phase colour the digits.
      const font = typeof s.timerFont === 'string' ? s.timerFont : '';
      let refit = false;
      if (font !== lastFont) { lastFont = font; digits.style.fontFamily = font; refit = true; }
      const color = typeof s.timerColor === 'string' && !/^#fff(fff)?$/i.test(s.timerColor.trim()) && CSS.supports('color', s.timerColor) ? s.timerColor : '';
      if (digits.style.color !== color) digits.style.color = color;
      box.classList.toggle('auto', !color);
      const a = paintCorner(A, 'A'), b = paintCorner(B, 'B');
      const r = paintResult();
      const hadTimers = box.classList.contains('has-timers');
      paintTimers();
      if (a || b || r || force || hadTimers !== box.classList.contains('has-timers')) { fitNames(); refit = true; }
      if (refit) fitClock();
      paintClock();
    },
    tick() {
      if (!s) return Infinity;
      paintClock();
      const moving = paintTimers();
      const next = ctx.clock.msToNext();
      return moving ? Math.min(next, 250) : next;
    },
    resize() { fitNames(); fitClock(); },
    unmount() { box.remove(); },
  };
}
