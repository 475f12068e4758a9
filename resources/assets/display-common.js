// What the display page's modules share: the text table in use, the clock, the page's
// switches from its address, and what was last applied to the page.
import { TEXTS } from './texts.js?v=3';
import { Clock, cssColor } from './tavrin-live.js?v=3';

export { TEXTS };
// Every visible text comes from the table both pages share (assets/texts.js).
export let T = TEXTS.fr;
export function useTexts(t) { T = t; }
export const METHOD_KEYS = { ko: 'mKo', tko: 'mTko', decision: 'mDecision', dq: 'mDq', submission: 'mSubmission', retirement: 'mRetirement', walkover: 'mWalkover', nc: 'mNc' };
// The service names the corners "Coin Rouge" and "Coin Bleu" until they are given names: in
// another language the display shows its own words for them.
export const DEFAULT_NAMES = { 'Coin Rouge': 'cornerA', 'Coin Bleu': 'cornerB' };
export function shownName(n) { n = n == null ? '' : String(n); return T !== TEXTS.fr && DEFAULT_NAMES[n] ? T[DEFAULT_NAMES[n]] : n; }

const params = new URLSearchParams(location.search);
export const FULL = params.get('layout') === 'full';
export const SWAP = params.get('swap') === '1';
export const $ = (id) => document.getElementById(id);
export const body = document.body;

export const clock = Clock();
export const shown = {};   // last values applied to the page, so nothing is touched twice
export function setIf(key, value, apply) { if (shown[key] !== value) { shown[key] = value; apply(value); } }
export function tplText(s, vars) { return s.replace(/\{(\w+)\}/g, (_, k) => vars[k]); }

// White band text needs 4.5:1 against its band (and a margin for the band's shading):
// a corner colour too light for it is darkened until it reaches that, keeping its hue.
export function luminance(r, g, b) {
  const f = (c) => { c /= 255; return c <= 0.03928 ? c / 12.92 : Math.pow((c + 0.055) / 1.055, 2.4); };
  return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
}
export function bandShade(color) {
  const m = /^#([0-9a-f]{2})([0-9a-f]{2})([0-9a-f]{2})$/i.exec(color.trim()) || /^#([0-9a-f])([0-9a-f])([0-9a-f])$/i.exec(color.trim());
  if (!m) return cssColor(color, '#2a2a2a');
  let [r, g, b] = m.slice(1).map(h => parseInt(h.length === 1 ? h + h : h, 16));
  for (let i = 0; i < 40 && 1.05 / (luminance(r, g, b) + 0.05) < 4.8; i++) { r *= 0.95; g *= 0.95; b *= 0.95; }
  return 'rgb(' + Math.round(r) + ',' + Math.round(g) + ',' + Math.round(b) + ')';
}

