// The "Affichage" section of the operator page's Style panel: what the display
// windows show (clock only, venue scoreboard, stream overlay), the address of
// each with a copy button, the overlay's corner, transitions and delay, how
// long its cards stay, and the sponsor images of its break loop. Changes go
// out as the action "graphics" on the page's live link; the section follows
// the snapshot's bout.graphics, so every operator window shows the same.
const TEXTS = {
  fr: {
    title: 'Affichage', layout: 'Fenêtre d’affichage', clock: 'Horloge seule', scoreboard: 'Tableau de salle', overlay: 'Incrustation',
    layoutNote: 'Ce que montre l’adresse de l’affichage sans réglage. Les adresses ci-dessous fixent chacune sa présentation.',
    urls: 'Adresses', urlVenue: 'Écran de salle', urlOverlay: 'Incrustation (OBS, vMix : source navigateur)', urlClock: 'Horloge seule',
    urlCaspar: 'CasparCG (modèle HTML)', copy: 'Copier', copied: 'Copié',
    corner: 'Coin de l’incrustation', tl: 'Haut gauche', tr: 'Haut droite', bl: 'Bas gauche', br: 'Bas droite',
    transitions: 'Animations d’entrée et de sortie', delay: 'Retard des graphismes (s)', delayNote: 'Retient les changements de l’incrustation, pour une vidéo qui arrive en retard au mélangeur.',
    resultS: 'Carte du résultat (s)', nextS: 'Carte du combat suivant (s)',
    sponsors: 'Images des partenaires (entre les combats)', add: 'Ajouter une image…', sponsorsNote: 'PNG, JPEG ou SVG, 2 Mo au plus, 24 images. Entre deux combats, l’incrustation montre le combat suivant puis chaque image.',
    seconds: 's', up: 'Monter', down: 'Descendre', remove: 'Supprimer', none: 'Aucune image.', opOnly: 'Seulement depuis l’ordinateur de la console',
    failed: 'Refusé : ',
  },
  en: {
    title: 'Display', layout: 'Display window', clock: 'Clock only', scoreboard: 'Venue scoreboard', overlay: 'Stream overlay',
    layoutNote: 'What the display address shows with nothing set. Each address below fixes its own layout.',
    urls: 'Addresses', urlVenue: 'Venue screen', urlOverlay: 'Stream overlay (OBS, vMix browser input)', urlClock: 'Clock only',
    urlCaspar: 'CasparCG (HTML template)', copy: 'Copy', copied: 'Copied',
    corner: 'Overlay corner', tl: 'Top left', tr: 'Top right', bl: 'Bottom left', br: 'Bottom right',
    transitions: 'In and out animations', delay: 'Graphics delay (s)', delayNote: 'Holds the overlay’s changes back, for video that reaches the mixer late.',
    resultS: 'Result card (s)', nextS: 'Next bout card (s)',
    sponsors: 'Sponsor images (between bouts)', add: 'Add an image…', sponsorsNote: 'PNG, JPEG or SVG, 2 MB at most, 24 images. Between bouts the overlay shows the next bout, then each image.',
    seconds: 's', up: 'Up', down: 'Down', remove: 'Remove', none: 'No images.', opOnly: 'Only from the console’s computer',
    failed: 'Refused: ',
  },
};
const T = () => TEXTS[document.documentElement.lang === 'en' ? 'en' : 'fr'];
const api = (p) => (typeof window.tavrinApi === 'function' ? window.tavrinApi(p) : p);
const send = (params) => (typeof window.tavrinSend === 'function' ? window.tavrinSend(Object.assign({ action: 'graphics' }, params)) : Promise.resolve(false));
const el = (tag, cls, text) => { const e = document.createElement(tag); if (cls) e.className = cls; if (text != null) e.textContent = text; return e; };

const style = document.createElement('style');
style.textContent = `
.gfxp{grid-column:1/-1;border-top:1px solid #2a2a2a;margin-top:18px;padding-top:6px}
.gfxp .urls{display:grid;grid-template-columns:minmax(160px,auto) 1fr auto;gap:6px 10px;align-items:center;font-size:13px}
.gfxp .urls code{background:#111;border:1px solid #2c2c2c;border-radius:8px;padding:8px 10px;overflow-wrap:anywhere;font-size:12px;user-select:all}
.gfxp .sp{display:flex;flex-wrap:wrap;gap:10px;margin:8px 0;padding:0;list-style:none}
.gfxp .sp li{display:flex;flex-direction:column;gap:6px;align-items:center;background:#1d1d1d;border:1px solid #2c2c2c;border-radius:10px;padding:8px;width:168px}
.gfxp .sp img{width:150px;height:84px;object-fit:contain;background:repeating-conic-gradient(#2a2a2a 0 25%,#202020 0 50%) 0 0/16px 16px;border-radius:6px}
.gfxp .sp .r{display:flex;gap:4px;align-items:center}
.gfxp .sp input{width:64px;height:36px;text-align:center}
.gfxp .sp button{min-height:36px;min-width:36px;padding:0 8px}
.gfxp .err{color:#ff6b60}
@media (max-width:700px){.gfxp .urls{grid-template-columns:1fr auto}.gfxp .urls span.l{grid-column:1/-1}}`;
document.head.appendChild(style);

const host = document.querySelector('[data-panel="style"] .grid2') || document.querySelector('[data-panel="style"]') || document.body;
const box = el('div', 'gfxp');
box.id = 'graphicsPanel';
host.appendChild(box);

let g = null, lastKey = '', msg = '';

function seg(values, current, label, onPick) {
  const s = el('div', 'seg');
  for (const v of values) {
    const b = el('button', null, T()[v]);
    b.type = 'button';
    b.dataset.v = v;
    b.setAttribute('aria-pressed', String(v === current));
    b.onclick = () => onPick(v);
    s.appendChild(b);
  }
  s.setAttribute('aria-label', label);
  return s;
}
function numField(label, value, min, max, step, onSet) {
  const l = el('label', 'field');
  l.appendChild(el('span', null, label));
  const i = el('input', 'n');
  i.type = 'number'; i.min = String(min); i.max = String(max); i.step = String(step); i.value = String(value);
  i.onchange = () => { const v = Number(i.value); if (isFinite(v)) onSet(Math.min(max, Math.max(min, v))); };
  l.appendChild(i);
  return l;
}
function url(query) { return location.origin + api('/graphiste' + query); }

function copyRow(grid, label, text) {
  const c = el('code', 'mono', text);   // machine text, the same in every language
  const b = el('button', 'btn', T().copy);
  b.type = 'button';
  b.onclick = () => {
    const done = () => { b.textContent = T().copied; setTimeout(() => { b.textContent = T().copy; }, 1500); };
    if (navigator.clipboard && window.isSecureContext) navigator.clipboard.writeText(text).then(done, () => {});
    else { const r = document.createRange(); r.selectNodeContents(c); const s = getSelection(); s.removeAllRanges(); s.addRange(r); try { document.execCommand('copy'); done(); } catch (e) {} }
  };
  grid.append(el('span', 'l', label), c, b);
}

function upload(file) {
  msg = '';
  fetch(api('/api/sponsors'), { method: 'POST', headers: { 'Content-Type': 'application/octet-stream' }, body: file })
    .then((r) => (r.status === 403 ? { ok: false, error: T().opOnly } : r.status === 413 ? { ok: false, error: '> 2 Mo' } : r.json()))
    .then((a) => { if (!a || !a.ok) msg = T().failed + (a && a.error ? a.error : ''); render(true); }, (e) => { msg = T().failed + e.message; render(true); });
}
function remove(file) {
  fetch(api('/api/sponsors/delete'), { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ file }) })
    .then((r) => (r.status === 403 ? { ok: false, error: T().opOnly } : r.json()))
    .then((a) => { if (!a || !a.ok) { msg = T().failed + (a && a.error ? a.error : ''); render(true); } }, () => {});
}

function render(force) {
  if (!g) return;
  const key = JSON.stringify([g, document.documentElement.lang, msg]);
  if (!force && key === lastKey) return;
  // What is being typed is left alone until it is done.
  if (!force && box.contains(document.activeElement) && document.activeElement.tagName === 'INPUT') return;
  lastKey = key;
  const t = T();
  box.replaceChildren();
  box.appendChild(el('h2', null, t.title));
  box.appendChild(el('h3', null, t.layout));
  box.appendChild(seg(['clock', 'scoreboard', 'overlay'], g.layout, t.layout, (v) => send({ layout: v })));
  box.appendChild(el('p', 'note', t.layoutNote));

  box.appendChild(el('h3', null, t.urls));
  const grid = el('div', 'urls');
  copyRow(grid, t.urlVenue, url('?layout=scoreboard'));
  copyRow(grid, t.urlOverlay, url('?layout=overlay&corner=' + g.corner));
  copyRow(grid, t.urlClock, url('?layout=clock'));
  copyRow(grid, t.urlCaspar, url('?layout=overlay&caspar=1&corner=' + g.corner));
  box.appendChild(grid);

  box.appendChild(el('h3', null, t.corner));
  box.appendChild(seg(['tl', 'tr', 'bl', 'br'], g.corner, t.corner, (v) => send({ corner: v })));
  const f = el('div', 'fields');
  f.style.marginTop = '12px';
  const tg = el('label', 'field');
  tg.appendChild(el('span', null, t.transitions));
  const sw = el('button', 'toggle');
  sw.type = 'button';
  sw.setAttribute('role', 'switch');
  sw.setAttribute('aria-checked', String(!!g.transitions));
  sw.onclick = () => send({ transitions: !g.transitions });
  tg.appendChild(sw);
  f.append(tg,
    numField(t.delay, (g.delayMs || 0) / 1000, 0, 10, 0.1, (v) => send({ delayMs: Math.round(v * 1000) })),
    numField(t.resultS, g.resultSeconds, 1, 600, 1, (v) => send({ resultSeconds: Math.round(v) })),
    numField(t.nextS, g.nextSeconds, 1, 600, 1, (v) => send({ nextSeconds: Math.round(v) })));
  box.appendChild(f);
  box.appendChild(el('p', 'note', t.delayNote));

  box.appendChild(el('h3', null, t.sponsors));
  const list = el('ul', 'sp');
  const sp = Array.isArray(g.sponsors) ? g.sponsors : [];
  sp.forEach((s, i) => {
    const li = el('li');
    const img = el('img');
    img.alt = '';
    img.src = api('/api/sponsors/' + s.file);
    const r = el('div', 'r');
    const sec = el('input');
    sec.type = 'number'; sec.min = '1'; sec.max = '600'; sec.value = String(s.seconds);
    sec.onchange = () => send({ sponsorFile: s.file, sponsorSeconds: Math.round(Number(sec.value) || 1) });
    const order = sp.map((x) => x.file);
    const move = (d) => { const j = i + d; if (j < 0 || j >= order.length) return; [order[i], order[j]] = [order[j], order[i]]; send({ sponsorOrder: order }); };
    const up = el('button', 'btn', '↑'); up.type = 'button'; up.title = t.up; up.disabled = i === 0; up.onclick = () => move(-1);
    const dn = el('button', 'btn', '↓'); dn.type = 'button'; dn.title = t.down; dn.disabled = i === sp.length - 1; dn.onclick = () => move(1);
    const del = el('button', 'btn', '✕'); del.type = 'button'; del.title = t.remove; del.onclick = () => remove(s.file);
    r.append(sec, el('span', null, t.seconds), up, dn, del);
    li.append(img, r);
    list.appendChild(li);
  });
  if (!sp.length) box.appendChild(el('p', 'note', t.none));
  box.appendChild(list);
  const pick = el('input');
  pick.type = 'file'; pick.accept = 'image/png,image/jpeg,image/svg+xml'; pick.hidden = true;
  pick.onchange = () => { if (pick.files && pick.files[0]) upload(pick.files[0]); pick.value = ''; };
  const add = el('button', 'btn', t.add);
  add.type = 'button';
  add.id = 'sponsorAdd';
  add.onclick = () => pick.click();
  box.append(pick, add);
  box.appendChild(el('p', 'note', t.sponsorsNote));
  if (msg) box.appendChild(el('p', 'note err', msg));
}

function take(s) {
  const next = s && s.bout && s.bout.graphics && typeof s.bout.graphics === 'object' ? s.bout.graphics : null;
  if (!next) return;
  g = next;
  render(false);
}
addEventListener('tavrin:snapshot', (e) => take(e.detail));
if (window.tavrinLastSnapshot) take(window.tavrinLastSnapshot);
new MutationObserver(() => render(true)).observe(document.documentElement, { attributes: true, attributeFilter: ['lang'] });
