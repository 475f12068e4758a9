// The display's 10-count: while the neutral timer runs as the referee's count
// (bout.tenCount), its whole seconds, big, over the clock. Mounted in
// #tavrinCount; reads the snapshots through the 'tavrin:snapshot' event and
// counts on from the timer's deadline between them.

const box = document.getElementById('tavrinCount');
const style = document.createElement('style');
style.textContent = `
#tavrinCount { position: fixed; inset: 0; display: flex; align-items: center; justify-content: center; z-index: 19;
  pointer-events: none; }
#tavrinCount span { font-family: system-ui, -apple-system, 'Segoe UI', Roboto, sans-serif; font-weight: 800;
  font-size: 46vh; line-height: 1; color: #fff; font-variant-numeric: tabular-nums;
  text-shadow: 0 .02em .08em rgba(0,0,0,.6); background: rgba(10,12,16,.78); border-radius: 3vh; padding: 1vh 6vh; }
#tavrinCount[hidden] { display: none; }`;
document.head.appendChild(style);
const num = document.createElement('span');
num.id = 'tavrinCountNum';
box.appendChild(num);

let timer = null, offset = 0, ticking = 0;
function draw() {
  if (!timer) return;
  let elapsed;
  if (timer.state === 'running') elapsed = timer.lengthMs - Math.max(0, timer.endTs - (Date.now() + offset));
  else elapsed = timer.lengthMs - timer.timeLeftMs;
  // Written when the count moves: an equal text written again still restyles the page.
  const v = String(Math.max(0, Math.min(10, Math.floor(elapsed / 1000))));
  if (num.textContent !== v) num.textContent = v;
}

const onSnapshot = (ev) => {
  const s = ev.detail;
  const n = s && s.bout && s.bout.tenCount && (s.bout.timers || []).find((t) => t.id === 'N');
  const on = !!n && n.state !== 'idle';
  if (typeof s.serverTime === 'number') offset = s.serverTime - Date.now();
  timer = on ? n : null;
  if (box.hidden !== !on) box.hidden = !on;
  clearInterval(ticking);
  if (on && n.state === 'running') ticking = setInterval(draw, 100);
  draw();
};
window.addEventListener('tavrin:snapshot', onSnapshot);
// A snapshot that came before this module started.
if (window.tavrinLastSnapshot) onSnapshot({ detail: window.tavrinLastSnapshot });
