// The network and relay panels, and the service's load in the top bar: the links for the
// venue's devices with their QR codes, the windows connected, the relay link, its log and
// its public links. Under the relay, what only the console's own machine can do is greyed out.
import { api, REMOTE } from './tavrin-live.js?v=3';
import { T, $, el, tpl, toast, post, getJson, ask, activeTab, setIf } from './op-common.js?v=3';

// ---- copying links ----
export function copyText(text) {
  const done = () => toast(T.copied + ' ✓');
  if (navigator.clipboard && window.isSecureContext) { navigator.clipboard.writeText(text).then(done, () => legacyCopy(text) && done()); return; }
  if (legacyCopy(text)) done();
}
function legacyCopy(text) {
  const ta = el('textarea'); ta.value = text; ta.setAttribute('readonly', ''); ta.style.position = 'fixed'; ta.style.opacity = '0';
  document.body.append(ta); ta.select();
  let ok = false; try { ok = document.execCommand('copy'); } catch (e) {}
  ta.remove(); return ok;
}

// ---- network ----
let netData = null;
export function loadNetwork() { getJson('/api/network').then((d) => { netData = d; renderNetwork(d); }).catch(() => {}); }
export function renderNetwork(d) {
  const host = $('netLinks'); host.replaceChildren();
  const ips = Array.isArray(d.ips) ? d.ips : [], nics = Array.isArray(d.nics) ? d.nics : [];
  const ua = Array.isArray(d.urls_arbitre) ? d.urls_arbitre : [], ug = Array.isArray(d.urls_graphiste) ? d.urls_graphiste : [];
  if (!ips.length) { host.append(el('div', 'empty', T.noNetwork)); return; }
  ips.forEach((ip, i) => {
    const nic = nics[i] && typeof nics[i] === 'object' ? nics[i] : {};
    for (const [page, urls, title] of [['arbitre', ua, T.linkArbitre], ['graphiste', ug, T.linkGraphiste]]) {
      const url = typeof urls[i] === 'string' ? urls[i] : '';
      if (!url) continue;
      const card = el('div', 'linkcard'), img = el('img'), info = el('div');
      img.alt = ''; img.loading = 'lazy'; img.width = 128; img.height = 128;
      img.src = api('/api/network/qr.svg?i=' + i + '&page=' + page);
      img.addEventListener('error', () => { img.hidden = true; card.style.gridTemplateColumns = '1fr'; });
      const copy = el('button', 'btn'); copy.append(el('span', null, T.copy));
      copy.addEventListener('click', () => copyText(url));
      info.append(el('div', 't', title), el('div', 's', String(nic.name || '') + ' · ' + String(ip) + (nic.apipa ? ' · ' + T.apipa : '')), el('span', 'mono', url), copy);
      card.append(img, info); host.append(card);
    }
  });
}
// The dots' tooltips ("seen 1,2 s ago") change with every snapshot: they are written while the
// pointer or the focus is on the dots, and when it arrives, not on every snapshot (a changed
// title restyles the page, for a tooltip nobody is looking at).
const dotTitles = {};
let dotsHovered = false;
function putDotTitles() { for (const id in dotTitles) if ($(id).title !== dotTitles[id]) $(id).title = dotTitles[id]; }
for (const ev of ['pointerenter', 'focusin']) $('dots').addEventListener(ev, () => { dotsHovered = true; putDotTitles(); });
for (const ev of ['pointerleave', 'focusout']) $('dots').addEventListener(ev, () => { dotsHovered = false; });
export function renderConn(s) {
  const cs = s.connStatus && typeof s.connStatus === 'object' ? s.connStatus : {};
  const list = $('connList'); const parts = [];
  for (const [k, dotId, label] of [['local', 'dotLocal', T.local], ['lan', 'dotLan', T.lan], ['tunnel', 'dotTunnel', T.relay]]) {
    const c = cs[k] && typeof cs[k] === 'object' ? cs[k] : {};
    const ago = typeof c.lastSeenAgo === 'number' ? tpl(T.lastSeen, { s: c.lastSeenAgo.toFixed(1).replace('.', T.decimal) }) : T.never;
    const on = !!c.connected;
    $(dotId).classList.toggle('on', on);
    dotTitles[dotId] = label + ' — ' + (on ? T.yes : T.no) + ' · ' + ago;
    parts.push([label, (on ? T.yes : T.no) + ' · ' + ago]);
  }
  if (dotsHovered) putDotTitles();
  if (activeTab === 'network') {
    const key = JSON.stringify(parts);
    setIf('connList', key, () => { list.replaceChildren(); for (const [a, b] of parts) list.append(el('dt', null, a), el('dd', null, b)); });
  }
}

// ---- relay ----
let relayBusy = false;
function relayLabel(st) { return st === 'active' ? T.stActive : st === 'connecting' ? T.stConnecting : st === 'error' ? T.stError : T.stStopped; }
export function renderRelayStatus(st) {
  const e = $('relayStatus');
  e.className = 'status' + (st === 'active' ? ' on' : st === 'connecting' ? ' wait' : st === 'error' ? ' err' : '');
  e.textContent = relayLabel(st);
  $('relayStart').disabled = st === 'active' || st === 'connecting';
  $('relayStop').disabled = st === 'stopped';
}
export function loadRelay() {
  if (relayBusy) return; relayBusy = true;
  Promise.allSettled([getJson('/api/tunnel/status'), getJson('/api/tunnel/log'), getJson('/api/tunnel/diag'), getJson('/api/tunnel/watch')]).then(([st, lg, dg, wt]) => {
    relayBusy = false;
    if (wt.status === 'fulfilled' && wt.value && typeof wt.value.url === 'string') {
      relayWatchUrl = wt.value.url;
      $('relayWatchUrl').textContent = relayWatchUrl || '—';
      $('relayWatchCopy').disabled = !relayWatchUrl;
    }
    if (st.status === 'fulfilled' && st.value) {
      const v = st.value;
      const msg = typeof v.error === 'string' && v.error ? v.error : (typeof v.info === 'string' ? v.info : '');
      $('relayInfo').className = 'msg' + (v.error ? ' err' : v.active ? ' ok' : '');
      $('relayInfo').textContent = msg;
      if (typeof v.url === 'string' && v.url) setRelayUrl(v.url);
    }
    if (lg.status === 'fulfilled' && lg.value) {
      const lines = Array.isArray(lg.value.lines) ? lg.value.lines.slice(-300).map(String) : [];
      const pre = $('relayLog'), atEnd = pre.scrollTop + pre.clientHeight >= pre.scrollHeight - 8;
      const text = lines.join('\n');
      if (pre.textContent !== text) { pre.textContent = text; if (atEnd) pre.scrollTop = pre.scrollHeight; }
      $('relayLogFile').textContent = typeof lg.value.logFile === 'string' ? lg.value.logFile : '';
    }
    if (dg.status === 'fulfilled' && dg.value) {
      const dl = $('relayDiag'); dl.replaceChildren();
      for (const k of ['vps_host', 'relay_status', 'relay_url', 'config_path']) {
        const v = dg.value[k];
        dl.append(el('dt', 'mono', k), el('dd', 'mono', v == null || v === '' ? '—' : String(v)));
      }
    }
  });
}
let relayUrl = '', relayWatchUrl = '';
export function setRelayUrl(u) {
  if (u === relayUrl) return;
  relayUrl = u;
  $('relayUrl').textContent = u || '—';
  $('relayCopy').disabled = !u;
  // The QR code of the public link, for phones outside the venue's network.
  const qr = $('relayQr');
  qr.hidden = !u;
  if (u) qr.src = api('/api/tunnel/qr.svg?v=' + Date.now());
  else qr.removeAttribute('src');
}
$('relayCopy').addEventListener('click', () => { if (relayUrl) copyText(relayUrl); });
$('relayWatchCopy').addEventListener('click', () => { if (relayWatchUrl) copyText(relayWatchUrl); });
// New keys for every device: the links change and every phone, tablet or display is logged out.
$('renewLinks').addEventListener('click', () => ask(T.renewAskTitle, T.renewAskText, T.renewLinks, true, () => {
  const m = $('renewMsg');
  post('/api/access/renew').then((r) => {
    m.className = 'msg ' + (r && r.ok ? 'ok' : 'err');
    m.textContent = r && r.ok ? T.renewDone : T.failed + (r && typeof r.error === 'string' ? r.error : '?');
    loadNetwork();
  }, (e) => { m.className = 'msg err'; m.textContent = T.failed + e.message; });
}));
$('relayQr').addEventListener('error', () => { $('relayQr').hidden = true; });
$('relayStart').addEventListener('click', () => post('/api/tunnel/start').then(loadRelay, loadRelay));
$('relayStop').addEventListener('click', () => post('/api/tunnel/stop').then(loadRelay, loadRelay));

let perfBusy = false;
export function loadPerf() {
  // Only while the figures are on screen: the top bar on a wide window, or the network panel.
  if (perfBusy || document.hidden || (!$('perf').offsetParent && activeTab !== 'network')) return;
  perfBusy = true;
  getJson('/api/perf').then((p) => { lastPerf = p; renderPerf(); }).catch(() => {}).finally(() => { perfBusy = false; });
}
// The figures in the language's own number format (2,4 % / 2.4 %).
let lastPerf = null;
export function renderPerf() {
  const p = lastPerf;
  if (!p) return;
  const cpu = typeof p.cpu_pct === 'number' ? p.cpu_pct.toFixed(1).replace('.', T.decimal) + ' %' : '—';
  const ramTxt = typeof p.ram_mb === 'number' ? p.ram_mb.toFixed(1).replace('.', T.decimal) + ' ' + T.mb : '—';
  // Written only when a figure moved: an equal text written again still costs a layout.
  const put = (id, t) => { const e = $(id); if (e.textContent !== t) e.textContent = t; };
  put('perf', 'CPU ' + cpu + ' · RAM ' + ramTxt); put('perfCpu', cpu); put('perfRam', ramTxt);
}
// Every 10 s: each look is a request and a redrawn figure, on a page that otherwise rests.
setInterval(loadPerf, 10000);
export function rerenderNetwork() { if (netData) renderNetwork(netData); }

// ---- under the relay: what only the console's own machine can do is greyed out, with the reason ----
export function limitRemote() {
  if (!REMOTE) return;
  const off = (e) => {
    e.style.opacity = '.4'; e.style.pointerEvents = 'none'; e.setAttribute('aria-disabled', 'true');
    if ('disabled' in e) e.disabled = true;
    if (e.tagName === 'A') e.removeAttribute('href');
  };
  const why = (after) => { const n = el('p', 'note'); n.dataset.t = 'remoteOnly'; n.dataset.remote = ''; after.after(n); };
  // export folder and downloads (files on the console's disk), shortcut editing (its preferences file)
  for (const id of ['inDir', 'setDir', 'browseDir', 'openDir', 'dlTxt', 'dlCsv', 'editKeys']) off($(id));
  why($('exportDir')); why($('dlTxt').parentElement); why($('editKeys').parentElement);
  // LAN links and the service's load; the relay panel
  $('perf').hidden = true;
  off($('renewLinks'));
  for (const id of ['netLinks', 'perfCpu']) { const box = id === 'perfCpu' ? $(id).closest('div') : $(id); off(box); why(box); }
  const relayGrid = document.querySelector('[data-panel="relay"] .grid2');
  relayGrid.hidden = true; why(relayGrid);
  loadNetwork = () => {}; loadRelay = () => {};
}
