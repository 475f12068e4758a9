// The show panel of the operator page: the OBS link (address, password, the
// map of values to OBS inputs, its state), the vMix push, and the automations
// ("when X, do Y") with their last sends. An ES module the operator page loads
// after its own; builds its own button and dialog, so the page needs only the
// one script line. Values from the service reach the page as text only.
import { api, CATEGORY } from './tavrin-live.js?v=3';

(() => {
  // Through the relay the console's integrations are out of reach: no panel there.
  if (CATEGORY === 'tunnel') return;
  const TEXTS = {
    fr: {
      button: 'Diffusion', title: 'Diffusion : OBS, vMix, automatisations', close: 'Fermer', save: 'Enregistrer',
      obs: 'OBS (obs-websocket 5)', obsUrl: 'Adresse', obsPassword: 'Mot de passe', obsPasswordSet: 'enregistré pour cette session',
      obsPasswordNote: 'Le mot de passe reste en mémoire le temps de la session : il n’est jamais écrit sur le disque.',
      obsMap: 'Valeurs → sources texte OBS', vmix: 'vMix', vmixUrl: 'Adresse (http://hôte:8088)', vmixInput: 'Titre (nom ou numéro)',
      vmixNote: 'Source de données vMix : ', auto: 'Automatisations', when: 'Quand', do: 'Faire', add: 'Ajouter une règle',
      remove: 'Supprimer', last: 'Derniers envois', none: 'Aucun envoi pour l’instant.', saved: 'Enregistré', opOnly: 'Réglable depuis la machine de l’opérateur seulement',
      types: { http: 'Requête HTTP', osc: 'Message OSC', obs: 'Requête OBS', vmix: 'Fonction vMix' },
      colon: ' : ',
      states: { stopped: 'non configuré', connecting: 'connexion…', connected: 'connecté', error: 'erreur', idle: 'prêt', ok: 'envoyé' },
    },
    en: {
      button: 'Broadcast', title: 'Broadcast: OBS, vMix, automations', close: 'Close', save: 'Save',
      obs: 'OBS (obs-websocket 5)', obsUrl: 'Address', obsPassword: 'Password', obsPasswordSet: 'kept for this session',
      obsPasswordNote: 'The password stays in memory for the session: it is never written to disk.',
      obsMap: 'Values → OBS text sources', vmix: 'vMix', vmixUrl: 'Address (http://host:8088)', vmixInput: 'Title (name or number)',
      vmixNote: 'vMix data source: ', auto: 'Automations', when: 'When', do: 'Do', add: 'Add a rule',
      remove: 'Remove', last: 'Last sends', none: 'Nothing sent yet.', saved: 'Saved', opOnly: 'Only the operator’s machine can change this',
      types: { http: 'HTTP request', osc: 'OSC message', obs: 'OBS request', vmix: 'vMix function' },
      colon: ': ',
      states: { stopped: 'not set up', connecting: 'connecting…', connected: 'connected', error: 'error', idle: 'ready', ok: 'sent' },
    },
  };
  const T = () => TEXTS[document.documentElement.lang === 'en' ? 'en' : 'fr'];
  const CSS = `
.shw-btn{display:inline-flex;align-items:center;gap:6px}
@media (max-width:1439px){.shw-btn .shw-lbl{display:none}.shw-btn{min-width:44px;justify-content:center}.top{gap:8px;padding:0 10px}}
.shw-dot{width:9px;height:9px;border-radius:50%;background:#9a9a9a;display:inline-block}
.shw-dot.connected{background:#2ecc71}.shw-dot.error{background:#ff3b30}.shw-dot.connecting{background:#f5a623}
dialog.shw{background:#1a1a1a;color:#f2f2f2;border:1px solid #333;border-radius:12px;width:min(860px,96vw);max-height:90vh;overflow:auto;padding:18px 22px}
dialog.shw::backdrop{background:rgba(0,0,0,.6)}
.shw h2{margin:0 0 12px;font-size:18px}.shw h3{margin:18px 0 8px;font-size:15px;color:#f2f2f2}
.shw label{display:flex;flex-direction:column;gap:4px;font-size:12px;color:#9a9a9a;flex:1;min-width:160px}
.shw input,.shw select,.shw textarea{background:#242424;color:#f2f2f2;border:1px solid #3a3a3a;border-radius:6px;padding:6px 8px;font:inherit;font-size:13px}
.shw .row{display:flex;gap:10px;flex-wrap:wrap;align-items:flex-end;margin:6px 0}
.shw .note{font-size:12px;color:#9a9a9a;margin:4px 0}.shw .err{color:#ff6b60}
.shw .map{display:grid;grid-template-columns:repeat(auto-fill,minmax(190px,1fr));gap:6px}
.shw .map label{min-width:0}
.shw .rule{background:#242424;border-radius:8px;padding:8px 10px;margin:6px 0}
.shw table{width:100%;border-collapse:collapse;font-size:12px}.shw td{padding:3px 6px;border-top:1px solid #2c2c2c}
.shw .ok{color:#2ecc71}.shw .ko{color:#ff6b60}
.shw button{cursor:pointer}.shw .btnrow{display:flex;gap:8px;justify-content:flex-end;margin-top:14px}`;
  const style = document.createElement('style');
  style.textContent = CSS;
  document.head.appendChild(style);

  const el = (tag, cls, text) => { const e = document.createElement(tag); if (cls) e.className = cls; if (text != null) e.textContent = text; return e; };
  const getJson = (p) => fetch(api(p), { cache: 'no-store' }).then((r) => (r.ok ? r.json() : Promise.reject(new Error('HTTP ' + r.status))));
  const postJson = (p, d) => fetch(api(p), { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(d) })
    .then((r) => (r.ok ? r.json() : Promise.reject(new Error(r.status === 403 ? T().opOnly : 'HTTP ' + r.status))));
  const field = (label, input) => { const l = el('label', null, label); l.appendChild(input); return l; };
  const input = (value, type) => { const i = el('input'); i.type = type || 'text'; i.value = value == null ? '' : String(value); return i; };

  // The button in the top bar, with the OBS state's dot.
  const btn = el('button', 'btn shw-btn');
  btn.id = 'showPanelBtn';
  const dot = el('span', 'shw-dot');
  const lbl = el('span', 'shw-lbl', T().button);  // on a narrow top bar the dot alone
  btn.append(dot, lbl);
  const top = document.querySelector('header.top');
  const open = document.getElementById('openDisplay');
  if (top) top.insertBefore(btn, open && open.parentNode === top ? open : null);
  else document.body.appendChild(btn);

  // In the Export panel, beside the files: the OBS state and a way to the panel.
  const expLine = el('p', 'note');
  expLine.id = 'showExportLine';
  const expState = el('span');
  const expOpen = el('button', 'btn', '');
  expOpen.style.marginLeft = '8px';
  expOpen.onclick = () => btn.click();
  expLine.append(expState, expOpen);
  const expPanel = document.querySelector('[data-panel="export"]');
  if (expPanel) expPanel.appendChild(expLine);

  const dlg = el('dialog', 'shw');
  dlg.id = 'showPanel';
  document.body.appendChild(dlg);
  let status = null, rules = [], dirtyRules = false;

  function stateText(s) { return (T().states[s.state] || s.state) + (s.error ? ' — ' + s.error : ''); }

  function ruleEditor(rule, i, events) {
    const box = el('div', 'rule');
    const when = el('select');
    for (const e of events) { const o = el('option', null, e); o.value = e; when.appendChild(o); }
    when.value = rule.when;
    const type = el('select');
    for (const [k, v] of Object.entries(T().types)) { const o = el('option', null, v); o.value = k; type.appendChild(o); }
    type.value = rule.action.type;
    const a = rule.action;
    const row = el('div', 'row');
    row.append(field(T().when, when), field(T().do, type));
    const del = el('button', 'btn', T().remove);
    del.onclick = () => { rules.splice(i, 1); dirtyRules = true; render(); };
    row.appendChild(del);
    box.appendChild(row);
    const params = el('div', 'row');
    const bind = (key, label, wide) => { const inp = input(a[key]); inp.oninput = () => { a[key] = inp.value; dirtyRules = true; }; const f = field(label, inp); if (wide) f.style.flex = '3'; params.appendChild(f); };
    if (a.type === 'http') { bind('method', 'Method'); bind('url', 'URL', true); bind('body', 'Body', true); }
    else if (a.type === 'osc') {
      bind('host', 'Host');
      const p = input(a.port || 9000, 'number'); p.oninput = () => { a.port = Number(p.value); dirtyRules = true; }; params.appendChild(field('Port', p));
      bind('address', 'Address');
      const args = input((a.args || []).join(' | ')); args.oninput = () => { a.args = args.value.split('|').map((s) => s.trim()).filter(Boolean); dirtyRules = true; };
      params.appendChild(field('Args ( | )', args));
    } else if (a.type === 'obs') {
      bind('requestType', 'requestType');
      const d = input(JSON.stringify(a.requestData || {})); d.oninput = () => { try { a.requestData = JSON.parse(d.value); d.classList.remove('err'); dirtyRules = true; } catch (e) { d.classList.add('err'); } };
      const f = field('requestData (JSON)', d); f.style.flex = '3'; params.appendChild(f);
    } else if (a.type === 'vmix') { bind('function', 'Function'); bind('input', 'Input'); bind('value', 'Value'); }
    box.appendChild(params);
    when.onchange = () => { rule.when = when.value; dirtyRules = true; };
    type.onchange = () => { rule.action = { type: type.value }; if (type.value === 'http') rule.action.url = 'http://'; if (type.value === 'osc') { rule.action.host = '127.0.0.1'; rule.action.port = 9000; rule.action.address = '/tavrin'; } dirtyRules = true; render(); };
    return box;
  }

  function render() {
    if (!status) return;
    const t = T();
    dlg.replaceChildren();
    dlg.appendChild(el('h2', null, t.title));
    // OBS
    dlg.appendChild(el('h3', null, t.obs + ' · ' + stateText(status.obs.status)));
    const url = input(status.obs.url);
    url.placeholder = 'ws://127.0.0.1:4455';
    const pw = input('', 'password');
    pw.placeholder = status.obs.passwordSet ? '•••• (' + t.obsPasswordSet + ')' : '';
    pw.autocomplete = 'off';
    const r1 = el('div', 'row');
    r1.append(field(t.obsUrl, url), field(t.obsPassword, pw));
    dlg.appendChild(r1);
    dlg.appendChild(el('p', 'note', t.obsPasswordNote));
    dlg.appendChild(el('p', 'note', t.obsMap));
    const map = el('div', 'map');
    const mapInputs = {};
    for (const k of status.keys) { const i = input(status.obs.map[k]); mapInputs[k] = i; map.appendChild(field(k, i)); }
    dlg.appendChild(map);
    const obsSave = el('button', 'btn primary', t.save);
    obsSave.onclick = () => {
      const body = { url: url.value.trim(), map: Object.fromEntries(Object.entries(mapInputs).map(([k, i]) => [k, i.value])) };
      if (pw.value) body.password = pw.value;
      postJson('/api/show/obs', body).then(done, fail);
    };
    const r2 = el('div', 'btnrow'); r2.appendChild(obsSave); dlg.appendChild(r2);
    // vMix
    dlg.appendChild(el('h3', null, t.vmix + ' · ' + stateText(status.vmix.status)));
    const vu = input(status.vmix.url), vi = input(status.vmix.input);
    vu.placeholder = 'http://127.0.0.1:8088';
    const r3 = el('div', 'row'); r3.append(field(t.vmixUrl, vu), field(t.vmixInput, vi)); dlg.appendChild(r3);
    dlg.appendChild(el('p', 'note', t.vmixNote + location.origin + api('/api/vmix.json')));
    const vSave = el('button', 'btn primary', t.save);
    vSave.onclick = () => postJson('/api/show/vmix', { url: vu.value.trim(), input: vi.value.trim() }).then(done, fail);
    const r4 = el('div', 'btnrow'); r4.appendChild(vSave); dlg.appendChild(r4);
    // Automations
    dlg.appendChild(el('h3', null, t.auto));
    rules.forEach((r, i) => dlg.appendChild(ruleEditor(r, i, status.events)));
    const add = el('button', 'btn', t.add);
    add.id = 'showAddRule';
    add.onclick = () => { rules.push({ when: status.events[0], action: { type: 'http', method: 'POST', url: 'http://', body: '{"clock":"{{clock}}"}' } }); dirtyRules = true; render(); };
    const aSave = el('button', 'btn primary', t.save);
    aSave.id = 'showSaveRules';
    aSave.onclick = () => postJson('/api/show/automations', { rules }).then((s) => { dirtyRules = false; done(s); }, fail);
    const r5 = el('div', 'btnrow'); r5.append(add, aSave); dlg.appendChild(r5);
    dlg.appendChild(el('p', 'note', '{{clock}} {{round}} {{phase}} {{nameA}} {{nameB}} {{ptsA}} {{ptsB}} {{winner}} {{result}} {{next}} {{event}} {{timer}}'));
    // Last sends
    dlg.appendChild(el('h3', null, t.last));
    const last = status.automations.last || [];
    if (!last.length) dlg.appendChild(el('p', 'note', t.none));
    else {
      const table = el('table'); table.id = 'showLast';
      for (const s of last) {
        const tr = el('tr');
        tr.append(el('td', null, new Date(s.ts).toLocaleTimeString()), el('td', null, s.event), el('td', null, s.type + ' ' + s.target),
          el('td', s.ok ? 'ok' : 'ko', s.detail), el('td', null, s.ms + ' ms'));
        table.appendChild(tr);
      }
      dlg.appendChild(table);
    }
    const close = el('button', 'btn', t.close);
    close.onclick = () => dlg.close();
    const r6 = el('div', 'btnrow'); r6.appendChild(close); dlg.appendChild(r6);
  }

  function done(s) { if (!s || !s.automations) return; status = s; if (!s.ok && s.error) toastOr(s.error); else toastOr(T().saved); if (!dirtyRules) rules = s.automations.rules; paint(); render(); }
  function fail(e) { toastOr(e.message); }
  function toastOr(text) { if (typeof toast === 'function') toast(text); }
  function paint() {
    if (!status) return;
    // Each refresh writes only what moved: an equal text written again still costs a layout.
    const put = (e, key, v) => { if (e[key] !== v) e[key] = v; };
    put(dot, 'className', 'shw-dot ' + status.obs.status.state);
    put(btn, 'title', 'OBS' + T().colon + stateText(status.obs.status));
    put(lbl, 'textContent', T().button);
    const c = T().colon;
    put(expState, 'textContent', 'OBS' + c + stateText(status.obs.status) + ' · vMix' + c + stateText(status.vmix.status) +
      ' · ' + T().auto + c + status.automations.rules.length);
    put(expOpen, 'textContent', T().button + '…');
  }
  function refresh() {
    return getJson('/api/show').then((s) => {
      if (!s || !s.obs || !s.vmix || !s.automations) return;
      status = s;
      if (!dirtyRules) rules = JSON.parse(JSON.stringify(s.automations.rules));
      paint();
      // Only the states and the last sends move on their own: the rest is left as being edited.
      if (dlg.open && !dlg.contains(document.activeElement)) render();
    }, () => {});
  }
  btn.onclick = () => refresh().then(() => { dirtyRules = false; rules = JSON.parse(JSON.stringify(status ? status.automations.rules : [])); render(); dlg.showModal(); });
  // The states move on their own only while OBS or vMix is set up, or the dialog shows the
  // last sends: then every 3 s. With neither set up, a change comes from an operator's
  // hand (this page's own saves are shown at once): a look every 15 s finds another window's.
  let lastLook = 0;
  function watched() { return dlg.open || !status || status.obs.status.state !== 'stopped' || status.vmix.status.state !== 'stopped'; }
  function look() {
    const t = performance.now();
    if (document.hidden || (!watched() && t - lastLook < 15000)) return;
    lastLook = t;
    refresh();
  }
  lastLook = performance.now();
  refresh();
  setInterval(look, 3000);
  // The page's language switch: every text of the panel follows at once.
  new MutationObserver(() => {
    if (!status) return;
    paint();
    if (dlg.open && !dlg.contains(document.activeElement)) render();
  }).observe(document.documentElement, { attributes: true, attributeFilter: ['lang'] });
})();
