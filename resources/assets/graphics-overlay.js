// The stream overlay: on a transparent page, a score bug (round, clock, both
// names and scores in the corners' colours) in the corner the producer picks,
// and one card at a time:
//   - before round 1, a lower third with the two names;
//   - after a result, the result card (winner, method, round and time fought,
//     the judges' totals when a decision was announced) for resultSeconds;
//   - then, between bouts, in turn: the next bout of the queue (nextSeconds)
//     and each sponsor image for its own duration.
// Also the CasparCG template form: the global play(), stop(), next() and
// update(data) that CasparCG's HTML producer calls.
import { el, setText, setBg, fitText, shade, cornerName, texts, tpl, fmt, phaseKey, judgesTotals, resultWhen, judgesBlock } from './graphics-common.js?v=3';

const CORNERS = ['tl', 'tr', 'bl', 'br'];

export function Overlay(root, ctx) {
  const caspar = ctx.params.get('caspar') === '1';
  const box = el('div', 'ov');
  // The score bug.
  const bug = el('div', 'ov-bug');
  const meta = el('div', 'ov-meta');
  const round = el('span', 'ov-round'), clock = el('span', 'ov-clock', '--:--');
  meta.append(round, clock);
  const row = (key) => {
    const r = el('div', 'ov-row ' + key.toLowerCase());
    const sw = el('span', 'ov-sw'), nm = el('span', 'ov-nm gfx-fit'), pt = el('span', 'ov-pt');
    r.append(sw, nm, pt);
    return { r, sw, nm, pt };
  };
  const RA = row('A'), RB = row('B');
  bug.append(meta, RA.r, RB.r);
  // The cards: one shown at a time, each keeping its element so it can go out
  // while the next comes in.
  const cards = {};
  for (const k of ['lower', 'result', 'next', 'sponsor']) { cards[k] = el('div', 'ov-card ov-' + k); box.append(cards[k]); }
  box.prepend(bug);
  root.append(box);

  let lastFont = null, lastColor = null, lastPhase = '';
  let s = null, shownCard = '', visible = '', cardKey = '', playing = !caspar, skip = 0, betweenSince = null;
  const images = new Map();   // file -> loaded <img> (or false when it failed)

  function corner() {
    const c = ctx.params.get('corner');
    if (CORNERS.includes(c)) return c;
    const g = ctx.settings().corner;
    return CORNERS.includes(g) ? g : 'tl';
  }

  function paintBug() {
    const t = texts();
    // Written only when they change: an equal value written again still restyles the overlay.
    const at = corner();
    if (bug.dataset.corner !== at) bug.dataset.corner = at;
    if (box.dataset.bug !== at[0]) box.dataset.bug = at[0];   // a bug at the bottom: the cards stand above it
    setText(round, t.round + (+s.currentRound || 1) + t.of + (+s.totalRounds || 1));
    const font = typeof s.timerFont === 'string' ? s.timerFont : '';
    if (font !== lastFont) { lastFont = font; clock.style.fontFamily = font; }
    const color = typeof s.timerColor === 'string' && CSS.supports('color', s.timerColor) ? s.timerColor : '';
    if (color !== lastColor) { lastColor = color; clock.style.color = color; }
    let changed = false;
    for (const [R, key] of [[RA, 'A'], [RB, 'B']]) {
      const c = s.coins && s.coins[key] && typeof s.coins[key] === 'object' ? s.coins[key] : {};
      setBg(R.r, shade(c.color, key === 'A' ? '#8a1c1c' : '#1c4a8a'));
      changed = setText(R.nm, cornerName(c, key)) || changed;
      setText(R.pt, String(Math.max(0, +c.pts || 0)));
    }
    const pk = phaseKey(s);
    if (pk !== lastPhase) { bug.classList.remove('ph-' + lastPhase); bug.classList.add('ph-' + pk); lastPhase = pk; }
    if (changed) fitBug();
  }
  function fitBug() { for (const R of [RA, RB]) fitText(R.nm, Math.round(bug.clientHeight * 0.17), 6, 2, R.r.clientHeight - 2); }
  function paintClock() { setText(clock, fmt(ctx.clock.shownSeconds(ctx.lag()))); }

  // ---- which card, and until when (server time, as the delayed page sees it) ----
  function result() { return s.bout && s.bout.result && typeof s.bout.result === 'object' ? s.bout.result : null; }
  function nextBout() {
    const q = s.bout && s.bout.queue;
    if (!q || !Array.isArray(q.items)) return null;
    const b = q.items[+q.pos || 0];
    return b && typeof b === 'object' ? b : null;
  }
  function sponsors() {
    const list = Array.isArray(ctx.settings().sponsors) ? ctx.settings().sponsors : [];
    return list.filter((x) => x && typeof x.file === 'string' && images.get(x.file) !== false);
  }
  function preBout() {
    const log = s.bout && Array.isArray(s.bout.log) ? s.bout.log : [];
    return s.phase === 'ready' && (+s.currentRound || 1) === 1 && !s.finished && !result() && !log.length;
  }
  // [{kind, key, until}] for now: the card to show and when to look again.
  function pick(now) {
    const g = ctx.settings();
    const r = result();
    const hold = Math.max(1, +g.resultSeconds || 20) * 1000;
    if (preBout()) return { kind: 'lower', key: 'lower', until: Infinity };
    let start;
    if (r) {
      const end = (+r.ts || 0) + hold;
      if (now < end) return { kind: 'result', key: 'result', until: end };
      start = end;
    } else if (s.finished) {
      if (betweenSince == null) betweenSince = now;
      start = betweenSince;
    } else {
      betweenSince = null;
      return { kind: '', key: '', until: Infinity };
    }
    // Between bouts: the next bout, then each sponsor image, in turn.
    const turn = [];
    const nb = nextBout();
    if (nb) turn.push({ kind: 'next', key: 'next', ms: Math.max(1, +g.nextSeconds || 10) * 1000 });
    for (const sp of sponsors()) turn.push({ kind: 'sponsor', key: 'sponsor:' + sp.file, file: sp.file, ms: Math.max(1, +sp.seconds || 8) * 1000 });
    if (!turn.length) return r ? { kind: 'result', key: 'result', until: Infinity } : { kind: '', key: '', until: Infinity };
    const total = turn.reduce((a, x) => a + x.ms, 0);
    let at = ((now - start) % total + total) % total;
    let i = 0;
    while (at >= turn[i].ms) { at -= turn[i].ms; i++; }
    const item = turn[(i + skip) % turn.length];
    return Object.assign({}, item, { key: item.key + '#' + skip, until: now + (turn[i].ms - at) });
  }

  function fill(kind, item) {
    const t = texts();
    const c = cards[kind];
    c.replaceChildren();
    if (kind === 'lower') {
      const side = (key) => {
        const co = s.coins && s.coins[key] ? s.coins[key] : {};
        const d = el('div', 'ov-side ' + key.toLowerCase());
        setBg(d, shade(co.color, key === 'A' ? '#8a1c1c' : '#1c4a8a'));
        d.append(el('span', 'ov-lab', key === 'A' ? t.red : t.blue), el('span', 'ov-big gfx-fit', cornerName(co, key)));
        return d;
      };
      c.append(side('A'), el('span', 'ov-vs', t.vs), side('B'));
    } else if (kind === 'result') {
      const r = result();
      const won = r.winner === 'A' || r.winner === 'B';
      const co = won && s.coins ? s.coins[r.winner] : null;
      const head = el('div', 'ov-rhead');
      setBg(head, won ? shade(co && co.color) : 'rgba(40,40,40,.95)');
      head.append(el('span', 'ov-lab', won ? t.winner : t.result), el('span', 'ov-big gfx-fit', won ? cornerName(co, r.winner) : r.winner === 'draw' ? t.draw : t.noWinner));
      c.append(head);
      const how = [t.methods[r.method] || '', typeof r.text === 'string' ? r.text : ''].filter(Boolean).join(' — ');
      const info = el('div', 'ov-rinfo');
      if (how) info.append(el('span', 'ov-rm', how));
      info.append(resultWhen(r, t, 'ov', 'span', 'ov-rtv'));
      c.append(info);
      const rows = judgesTotals(s);
      if (rows.length) c.append(judgesBlock(rows, 'ov', 'span'));
    } else if (kind === 'next') {
      const nb = nextBout();
      const head = el('div', 'ov-nhead');
      const no = s.bout && typeof s.bout.number === 'number' ? s.bout.number + 1 : null;
      head.append(el('span', 'ov-lab', t.next), el('span', 'ov-nmeta', (no ? tpl(t.boutNo, { n: no }) + ' · ' : '') +
        tpl(t.rounds, { r: +nb.rounds || 1, d: fmt(+nb.roundSeconds || 0) })));
      const row2 = el('div', 'ov-nrow');
      const side = (n, col, key) => {
        const d = el('div', 'ov-side ' + key);
        setBg(d, shade(col, key === 'a' ? '#8a1c1c' : '#1c4a8a'));
        d.append(el('span', 'ov-big gfx-fit', cornerName({ name: n }, key.toUpperCase())));
        return d;
      };
      row2.append(side(nb.nameA, nb.colorA, 'a'), el('span', 'ov-vs', t.vs), side(nb.nameB, nb.colorB, 'b'));
      c.append(head, row2);
    } else if (kind === 'sponsor') {
      const img = images.get(item.file);
      if (img) c.append(img);
    }
  }
  function fitCard(kind) {
    const c = cards[kind];
    for (const e of c.querySelectorAll('.gfx-fit')) fitText(e, Math.round(Math.min(innerHeight * 0.064, innerWidth * 0.046)), 6, 2);
  }

  // Sponsor images are fetched once each; one that fails to load leaves the turn.
  function loadImages() {
    const list = Array.isArray(ctx.settings().sponsors) ? ctx.settings().sponsors : [];
    for (const sp of list) {
      if (!sp || typeof sp.file !== 'string' || images.has(sp.file)) continue;
      const img = new Image();
      img.alt = '';
      img.decoding = 'async';
      images.set(sp.file, null);
      img.onload = () => { images.set(sp.file, img); refresh(); };
      img.onerror = () => { images.set(sp.file, false); refresh(); };
      img.src = typeof window.tavrinApi === 'function' ? window.tavrinApi('/api/sponsors/' + sp.file) : '/api/sponsors/' + sp.file;
    }
  }

  let until = Infinity;
  function refresh() {
    if (!s) return;
    const now = ctx.clock.serverNow(ctx.lag());
    const p = pick(now);
    if (p.kind === 'sponsor' && !images.get(p.file)) p.kind = '', p.key = '';
    until = p.until;
    const key = p.key + '|' + cardKey;
    if (key !== shownCard) {
      shownCard = key;
      // A card that changes kind goes out while the new one comes in.
      if (visible && visible !== p.kind) cards[visible].classList.remove('on');
      if (p.kind) {
        fill(p.kind, p);
        cards[p.kind].classList.add('on');
        fitCard(p.kind);
      }
      visible = p.kind;
    }
    if (box.dataset.card !== String(p.kind)) box.dataset.card = p.kind;
  }

  // CasparCG's calls. The template loads hidden and shows on play().
  function setPlaying(on) { playing = on; box.classList.toggle('ov-off', !on); }
  setPlaying(playing);
  const api = {
    play() { setPlaying(true); },
    stop() { setPlaying(false); },
    next() { skip++; refresh(); ctx.wake(); },
    update(data) {
      // Template data as JSON ({"corner":"br","delayMs":2000}) or CasparCG's XML.
      let v = {};
      try { v = typeof data === 'object' && data ? data : JSON.parse(String(data)); } catch (e) {
        try {
          const doc = new DOMParser().parseFromString(String(data), 'text/xml');
          for (const c of doc.querySelectorAll('componentData')) {
            const d = c.querySelector('data');
            if (d) v[c.getAttribute('id')] = d.getAttribute('value');
          }
        } catch (e2) { v = {}; }
      }
      const local = {};
      if (CORNERS.includes(v.corner)) local.corner = v.corner;
      if (v.delayMs != null && isFinite(+v.delayMs)) local.delayMs = Math.max(0, Math.min(10000, +v.delayMs));
      if (v.transitions != null) local.transitions = v.transitions === true || v.transitions === 'true' || v.transitions === '1';
      ctx.setLocal(local);
    },
  };
  Object.assign(window, api);

  return {
    update(snap, force) {
      s = snap;
      if (force) shownCard = '';
      cardKey = JSON.stringify([s.coins, result(), nextBout(), s.bout && s.bout.number, judgesTotals(s), document.documentElement.lang]);
      loadImages();
      paintBug();
      paintClock();
      refresh();
    },
    tick() {
      if (!s) return Infinity;
      paintClock();
      refresh();
      const now = ctx.clock.serverNow(ctx.lag());
      return Math.min(ctx.clock.msToNext(ctx.lag()), until - now + 5);
    },
    resize() { fitBug(); if (visible) fitCard(visible); },
    unmount() { box.remove(); for (const k of Object.keys(api)) delete window[k]; },
  };
}
