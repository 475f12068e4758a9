// The operator page's sound, synthesised with Web Audio: the bell at the start and the end of
// a round, two claps 10 s before its end, a soft tone 10 s before the end of the rest.
import { T, $, store } from './op-common.js?v=3';

export const Sound = (() => {
  let ctx = null, muted = store('tavrin.muted') === '1';
  function ac() {
    if (!ctx) { const C = window.AudioContext || window.webkitAudioContext; if (!C) return null; try { ctx = new C(); } catch (e) { return null; } }
    return ctx;
  }
  function out(c, gain) { const g = c.createGain(); g.gain.value = gain; g.connect(c.destination); return g; }
  function strike(c, t) {
    const master = out(c, 0.32);
    [[1, 1, 2.4], [2.0, .55, 1.6], [2.76, .38, 1.1], [4.07, .22, .7], [5.43, .14, .45]].forEach(([k, g, d]) => {
      const o = c.createOscillator(), e = c.createGain();
      o.type = 'sine'; o.frequency.value = 587 * k;
      e.gain.setValueAtTime(0.0001, t); e.gain.exponentialRampToValueAtTime(g, t + 0.004); e.gain.exponentialRampToValueAtTime(0.0001, t + d);
      o.connect(e); e.connect(master); o.start(t); o.stop(t + d + 0.05);
    });
  }
  function clap(c, t) {
    const len = Math.floor(c.sampleRate * 0.06), buf = c.createBuffer(1, len, c.sampleRate), d = buf.getChannelData(0);
    for (let i = 0; i < len; i++) d[i] = (Math.random() * 2 - 1) * Math.pow(1 - i / len, 3);
    const src = c.createBufferSource(), f = c.createBiquadFilter(), g = out(c, 0.9);
    src.buffer = buf; f.type = 'bandpass'; f.frequency.value = 1900; f.Q.value = 2.5;
    src.connect(f); f.connect(g); src.start(t);
    const o = c.createOscillator(), e = c.createGain();                       // the woody body of the clap
    o.frequency.setValueAtTime(820, t); o.frequency.exponentialRampToValueAtTime(480, t + 0.05);
    e.gain.setValueAtTime(0.35, t); e.gain.exponentialRampToValueAtTime(0.0001, t + 0.07);
    o.connect(e); e.connect(c.destination); o.start(t); o.stop(t + 0.08);
  }
  function tone(c, t) {
    const o = c.createOscillator(), e = c.createGain();
    o.type = 'sine'; o.frequency.value = 660;
    e.gain.setValueAtTime(0.0001, t); e.gain.exponentialRampToValueAtTime(0.22, t + 0.06); e.gain.exponentialRampToValueAtTime(0.0001, t + 0.7);
    o.connect(e); e.connect(c.destination); o.start(t); o.stop(t + 0.75);
  }
  // The browser keeps audio locked until the page is touched; while it is, the page says so.
  let unlocked = false, idleTimer = 0;
  function probe() {
    const c = ac(); if (!c) return;
    if (c.state === 'running') { unlocked = true; rest(); }
    renderSound();
  }
  // A silent context is suspended again: a running one costs the audio thread for nothing.
  function rest() { clearTimeout(idleTimer); idleTimer = setTimeout(() => { if (ctx && ctx.state === 'running') ctx.suspend().catch(() => {}); }, 4000); }
  function play(kind, force) {
    if (muted && !force) return;
    const c = ac(); if (!c) return;
    const go = () => {
      const t = c.currentTime + 0.02;
      if (kind === 'start') strike(c, t);
      else if (kind === 'end') { strike(c, t); strike(c, t + 0.55); strike(c, t + 1.1); }
      else if (kind === 'warn') { clap(c, t); clap(c, t + 0.17); }
      else if (kind === 'restwarn') tone(c, t);
      rest();
    };
    if (c.state === 'running') go(); else if (unlocked || force) c.resume().then(go, () => {});
  }
  const unlock = () => {
    if (unlocked) return;
    const c = ac(); if (!c) return;
    c.resume().then(() => { unlocked = true; rest(); renderSound(); }, () => {});
  };
  addEventListener('pointerdown', unlock, { capture: true });
  addEventListener('keydown', unlock, { capture: true });
  return { play, probe, unlock, isMuted: () => muted, isLocked: () => !unlocked,
           setMuted(v) { muted = v; store('tavrin.muted', v ? '1' : '0'); if (!v) unlock(); } };
})();
export function renderSound() {
  const m = Sound.isMuted(), locked = Sound.isLocked();
  $('soundUnlock').hidden = m || !locked;
  $('soundState').textContent = m ? T.soundMuted : locked ? T.soundLocked : T.soundReady;
}
$('soundUnlock').addEventListener('click', () => Sound.unlock());
$('soundTest').addEventListener('click', () => Sound.play('start', true));
