import { chromium } from 'playwright-core';
import { startTavrin, postJson } from './lib/tavrin.mjs';
// Every text a person can see on the page (and its title, tooltips, placeholders and labels
// read aloud), then the words of the other language's table that this language's never uses.
async function foreignWords(page, lang) {
  return page.evaluate((lang) => {
    const other = lang === 'fr' ? 'en' : 'fr';
    const words = (t) => (String(t).toLowerCase().match(/[\p{L}’']{4,}/gu) || []).map((w) => w.replace(/^[’']+|[’']+$/g, ''));
    const mine = new Set(Object.values(TAVRIN_TEXTS[lang]).flatMap(words));
    const theirs = new Set(Object.values(TAVRIN_TEXTS[other]).flatMap(words).filter((w) => !mine.has(w)));
    const seen = [document.title];
    const walk = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let n; (n = walk.nextNode());) {
      const e = n.parentElement;
      // .mono holds machine text (paths, addresses, file names, keys), the same in every language;
      // a language's own name is written in that language (lang="...")
      if (e && !e.closest('script, style, svg, .mono, [lang]:not(html)') && n.textContent.trim() && e.checkVisibility()) seen.push(n.textContent.trim());
    }
    for (const e of document.querySelectorAll('[title], [placeholder], [aria-label]')) {
      if (!e.checkVisibility() || e.closest('[lang]:not(html)')) continue;
      for (const a of ['title', 'placeholder', 'aria-label']) if (e.getAttribute(a)) seen.push(e.getAttribute(a));
    }
    const found = new Set();
    for (const t of seen) {
      for (const w of words(t)) if (theirs.has(w)) found.add(`${w} (in "${t}")`);
      // French letters in English text (the test's names have none)
      if (lang === 'en' && /[éèêàâçôûùîïœ«»]/i.test(t)) found.add(`accent (in "${t}")`);
    }
    return [...found];
  }, lang);
}

// The operator page shown whole in one language: each panel, each dialog; what is not in it.
async function walkOperator(page, lang) {
  const found = [];
  const look = async (where) => { for (const w of await foreignWords(page, lang)) found.push(`${where}: ${w}`); };
  await page.click(`.top .langseg button[data-lang="${lang}"]`);
  await page.waitForFunction((l) => document.documentElement.lang === l, lang);
  await page.click('button[data-tab="settings"]');
  for (const [open, dlg] of [['#resultBtn', '#resultDlg'], ['#timerCfgBtn', '#timerDlg'], ['#helpBtn', '#helpDlg'], ['#editKeys', '#keysDlg'], ['#mainBtn', '#askDlg']]) {
    await page.evaluate(() => window.scrollTo(0, 0));
    await page.click(open);
    await page.waitForSelector(`${dlg}[open]`);
    await look(dlg);
    await page.keyboard.press('Escape');
    await page.waitForSelector(`${dlg}:not([open])`, { state: 'attached' });
  }
  for (const tab of ['settings', 'style', 'export', 'network', 'relay', 'history', 'card']) {
    await page.click(`button[data-tab="${tab}"]`);
    await look(tab);
  }
  return found;
}


const svc = await startTavrin();
const br = await chromium.launch({ executablePath: '/usr/bin/chromium' });
const c = (m) => postJson(svc.base, '/api/control', m);
const ctx = await br.newContext({ viewport: { width: 1280, height: 780 } }); const page = await ctx.newPage();
await page.goto(svc.base + '/'); await page.waitForSelector('#conn.live');
const d = await (await br.newContext({ viewport: { width: 1920, height: 1080 } })).newPage(); await d.goto(svc.base + '/graphiste?layout=full');
await c({ action: 'setCoins', coins: { A: { name: 'Ana Silva', color: '#E24B4A' }, B: { name: 'Mia Chen', color: '#64b5f6' } } });
await c({ action: 'start' }); await c({ action: 'timerStart', timer: 'N' });
await c({ action: 'result', winner: 'A', method: 'ko' });
await new Promise(r => setTimeout(r, 800));
console.log('EN', await walkOperator(page, 'en'));
await new Promise(r => setTimeout(r, 1500));
console.log('EN disp', await foreignWords(d, 'en'));
console.log('FR', await walkOperator(page, 'fr'));
await new Promise(r => setTimeout(r, 1500));
console.log('FR disp', await foreignWords(d, 'fr'));
await br.close(); await svc.stop();
