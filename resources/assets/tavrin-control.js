// The control surfaces panel of the operator page: OSC in and out (switch,
// port, the LAN hosts that may send, whether a key is needed, the feedback
// targets, the state and its counters) and the control keys (the devices of
// role "control": made here with a name, shown once, revoked here). An ES
// module loaded by the operator page (it imports tavrin-live.js's api());
// it builds its own button and dialog. Values from the service reach the
// page as text only.
import { api } from './tavrin-live.js?v=3';
const TEXTS = {
  fr: {
    button: 'Surfaces', title: 'Surfaces de contrôle : OSC, Companion, API', close: 'Fermer', save: 'Enregistrer',
    osc: 'OSC (UDP)', enabled: 'OSC activé', port: 'Port UDP', allow: 'Hôtes du réseau autorisés (adresses IP, séparées par des virgules)',
    allowNote: 'Sans hôte listé, seule cette machine peut envoyer.', keyRequired: 'Clé exigée dans chaque message (premier argument)',
    feedback: 'Retours vers (hôte:port, séparés par des virgules)', state: 'État', counters: 'reçus {r}, appliqués {a}, refusés (hôte) {h}, refusés (clé) {k}, envoyés {s}',
    states: { off: 'arrêté', listening: 'à l’écoute', error: 'erreur' },
    keys: 'Clés de contrôle', keyName: 'Nom (ex. « Companion », « Régie OSC »)', create: 'Créer une clé', revoke: 'Révoquer',
    shownOnce: 'Copiez cette clé maintenant : elle ne sera plus affichée.', noKeys: 'Aucune clé de contrôle.',
    noDevices: 'La liste des appareils n’est pas disponible ici.', saved: 'Enregistré', opOnly: 'Réglable depuis la machine de l’opérateur seulement',
    docs: 'Exemples : docs/control.md (Companion, OSC, curl).',
  },
  en: {
    button: 'Surfaces', title: 'Control surfaces: OSC, Companion, API', close: 'Close', save: 'Save',
    osc: 'OSC (UDP)', enabled: 'OSC on', port: 'UDP port', allow: 'LAN hosts that may send (IP addresses, comma-separated)',
    allowNote: 'With no host listed, only this machine can send.', keyRequired: 'Key needed in every message (first argument)',
    feedback: 'Feedback to (host:port, comma-separated)', state: 'State', counters: 'received {r}, applied {a}, refused (host) {h}, refused (key) {k}, sent {s}',
    states: { off: 'off', listening: 'listening', error: 'error' },
    keys: 'Control keys', keyName: 'Name (e.g. “Companion”, “OSC desk”)', create: 'Make a key', revoke: 'Revoke',
    shownOnce: 'Copy this key now: it will not be shown again.', noKeys: 'No control key.',
    noDevices: 'The device list is not available here.', saved: 'Saved', opOnly: 'Only the operator’s machine can change this',
    docs: 'Examples: docs/control.md (Companion, OSC, curl).',
  },
};
const T = () => TEXTS[document.documentElement.lang === 'en' ? 'en' : 'fr'];

// Through the relay the console's UDP port and keys are out of reach: no panel there.
const remote = typeof CATEGORY !== 'undefined' && CATEGORY === 'tunnel';

const CSS = `
dialog.ctl{background:#1a1a1a;color:#f2f2f2;border:1px solid #333;border-radius:12px;width:min(720px,96vw);max-height:90vh;overflow:auto;padding:18px 22px}
dialog.ctl::backdrop{background:rgba(0,0,0,.6)}
.ctl h2{margin:0 0 12px;font-size:18px}.ctl h3{margin:18px 0 8px;font-size:15px}
.ctl label{display:flex;flex-direction:column;gap:4px;font-size:12px;color:#9a9a9a;flex:1;min-width:160px}
.ctl label.chk{flex-direction:row;align-items:center;color:#f2f2f2;font-size:13px}
.ctl input{background:#242424;color:#f2f2f2;border:1px solid #3a3a3a;border-radius:6px;padding:6px 8px;font:inherit;font-size:13px}
.ctl .row{display:flex;gap:10px;flex-wrap:wrap;align-items:flex-end;margin:6px 0}
.ctl .note{font-size:12px;color:#9a9a9a;margin:4px 0}.ctl .err{color:#ff6b60}.ctl .ok{color:#2ecc71}
.ctl .key{font-family:ui-monospace,monospace;background:#242424;padding:6px 8px;border-radius:6px;user-select:all;word-break:break-all}
.ctl table{width:100%;border-collapse:collapse;font-size:13px}.ctl td{padding:4px 6px;border-top:1px solid #2c2c2c}
.ctl button{cursor:pointer}.ctl .btnrow{display:flex;gap:8px;justify-content:flex-end;margin-top:14px}`;

const el = (tag, cls, text) => { const e = document.createElement(tag); if (cls) e.className = cls; if (text != null) e.textContent = text; return e; };
const field = (label, input) => { const l = el('label', null, label); l.appendChild(input); return l; };
const check = (label, on) => { const i = el('input'); i.type = 'checkbox'; i.checked = !!on; const l = el('label', 'chk'); l.append(i, document.createTextNode(' ' + label)); return [l, i]; };
const list = (text) => text.split(',').map((s) => s.trim()).filter(Boolean);
const request = (method, path, body) => fetch(api(path), {
  method, cache: 'no-store', headers: body ? { 'Content-Type': 'application/json' } : {}, body: body ? JSON.stringify(body) : undefined,
}).then(async (r) => {
  if (r.status === 403) throw new Error(T().opOnly);
  const j = await r.json().catch(() => null);
  if (!r.ok || !j) throw Object.assign(new Error('HTTP ' + r.status), { status: r.status });
  return j;
});

function build() {
  const style = document.createElement('style');
  style.textContent = CSS;
  document.head.appendChild(style);

  const btn = el('button', 'btn', T().button);
  btn.id = 'controlPanelBtn';
  const top = document.querySelector('header.top');
  const open = document.getElementById('openDisplay');
  if (top) top.insertBefore(btn, open && open.parentNode === top ? open : null);
  else document.body.appendChild(btn);

  const dlg = el('dialog', 'ctl');
  dlg.id = 'controlPanel';
  dlg.appendChild(el('h2', null, T().title));

  // OSC
  dlg.appendChild(el('h3', null, T().osc));
  const [enLabel, enabled] = check(T().enabled, false);
  const port = el('input'); port.type = 'number'; port.min = '1'; port.max = '65535';
  const allow = el('input');
  const [keyLabel, keyRequired] = check(T().keyRequired, true);
  const feedback = el('input');
  const r1 = el('div', 'row'); r1.append(enLabel, field(T().port, port));
  const r2 = el('div', 'row'); r2.append(field(T().allow, allow));
  const r3 = el('div', 'row'); r3.append(keyLabel);
  const r4 = el('div', 'row'); r4.append(field(T().feedback, feedback));
  const stateLine = el('p', 'note');
  const oscMsg = el('p', 'note');
  const oscSave = el('button', 'btn', T().save);
  dlg.append(r1, r2, el('p', 'note', T().allowNote), r3, r4, stateLine, oscMsg, oscSave);

  // Control keys
  dlg.appendChild(el('h3', null, T().keys));
  const keyTable = el('table');
  const keyName = el('input');
  keyName.maxLength = 40;
  const create = el('button', 'btn', T().create);
  const r5 = el('div', 'row'); r5.append(field(T().keyName, keyName), create);
  const shown = el('div');
  const keyMsg = el('p', 'note');
  dlg.append(keyTable, r5, shown, keyMsg, el('p', 'note', T().docs));

  const close = el('button', 'btn', T().close);
  const btnrow = el('div', 'btnrow'); btnrow.append(close);
  dlg.appendChild(btnrow);
  document.body.appendChild(dlg);

  // The state line alone (polled while the panel is open), and the whole form.
  const showState = (s) => {
    const st = T().states[s.state] || s.state;
    stateLine.textContent = T().state + ' : ' + st + (s.boundPort ? ' (UDP ' + s.boundPort + ')' : '') + ' — ' +
      T().counters.replace('{r}', s.received).replace('{a}', s.applied).replace('{h}', s.refusedHost)
        .replace('{k}', s.refusedKey).replace('{s}', s.sent);
    stateLine.className = 'note' + (s.state === 'error' ? ' err' : '');
  };
  const showOsc = (s) => {
    enabled.checked = !!s.enabled;
    port.value = String(s.port);
    allow.value = (s.allow || []).join(', ');
    keyRequired.checked = s.keyRequired !== false;
    feedback.value = (s.feedback || []).join(', ');
    showState(s);
    if (s.error) { oscMsg.textContent = s.error; oscMsg.className = 'note err'; }
  };
  const loadOsc = () => request('GET', '/api/osc').then(showOsc, (e) => { oscMsg.textContent = e.message; oscMsg.className = 'note err'; });

  oscSave.onclick = () => {
    oscMsg.textContent = '';
    request('POST', '/api/osc', {
      enabled: enabled.checked, port: Number(port.value), allow: list(allow.value), keyRequired: keyRequired.checked,
      feedback: list(feedback.value),
    }).then((s) => {
      // A refused form stays as the operator wrote it, with the reason.
      if (s.ok) showOsc(s);
      else showState(s);
      oscMsg.textContent = s.ok ? T().saved : s.error;
      oscMsg.className = 'note ' + (s.ok ? 'ok' : 'err');
    }, (e) => { oscMsg.textContent = e.message; oscMsg.className = 'note err'; });
  };

  const loadKeys = () => request('GET', '/api/devices').then((j) => {
    const devices = (Array.isArray(j) ? j : j.devices || []).filter((d) => d.role === 'control');
    keyTable.replaceChildren();
    if (!devices.length) keyTable.appendChild(el('tr')).appendChild(el('td', 'note', T().noKeys));
    for (const d of devices) {
      const tr = el('tr');
      tr.appendChild(el('td', null, d.name));
      const td = el('td');
      const rv = el('button', 'btn', T().revoke);
      rv.onclick = () => request('DELETE', '/api/devices/' + encodeURIComponent(d.id)).then(loadKeys, (e) => { keyMsg.textContent = e.message; });
      td.appendChild(rv);
      tr.appendChild(td);
      keyTable.appendChild(tr);
    }
  }, () => {
    keyTable.replaceChildren();
    keyMsg.textContent = T().noDevices;
    create.disabled = true;
  });

  create.onclick = () => {
    const name = keyName.value.trim();
    if (!name) return;
    request('POST', '/api/devices', { name, role: 'control' }).then((d) => {
      keyName.value = '';
      shown.replaceChildren(el('p', 'note', T().shownOnce), el('div', 'key', d.key));
      loadKeys();
    }, (e) => { keyMsg.textContent = e.message; });
  };

  let timer = null;
  btn.onclick = () => {
    shown.replaceChildren();
    oscMsg.textContent = keyMsg.textContent = '';
    loadOsc();
    loadKeys();
    dlg.showModal();
    timer = setInterval(() => request('GET', '/api/osc').then(showState, () => {}), 2000);
  };
  close.onclick = () => dlg.close();
  dlg.addEventListener('close', () => { clearInterval(timer); shown.replaceChildren(); });
}

if (!remote) {
  if (document.readyState === 'loading') addEventListener('DOMContentLoaded', build);
  else build();
}
