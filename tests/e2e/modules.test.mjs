// The pages' modules as they are served, read from resources/ (no program needed): every
// import names a file that is there, and every import and every page's own line carries the
// same "?v=" mark. The assets are cached for an hour, and a module's URL is its identity in
// the browser: one left at an older mark is served stale after an update, and one named under
// two marks runs twice, each copy with its own state.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const RESOURCES = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../resources');
const ASSETS = path.join(RESOURCES, 'assets');

// [file, target] for each static import or export-from, and each dynamic import, of a module.
function importsOf(file) {
  const text = fs.readFileSync(path.join(ASSETS, file), 'utf8');
  const found = [];
  for (const m of text.matchAll(/^\s*(?:import|export)\b[^'"`;]*?\bfrom\s*['"]([^'"]+)['"]|^\s*import\s*['"]([^'"]+)['"]|\bimport\(\s*['"]([^'"]+)['"]\s*\)/gm))
    found.push([file, m[1] || m[2] || m[3]]);
  return found;
}
// [page, file name?v=N] for each asset a page's own lines load as a stylesheet or a module.
function pageLoads(page) {
  const text = fs.readFileSync(path.join(RESOURCES, page), 'utf8');
  return [...text.matchAll(/([\w-]+\.(?:js|css)(?:\?v=\w+)?)(?=["'])/g)].map((m) => [page, m[1]]);
}

test('every module import resolves to an asset, and the pages and modules name them all with one version mark', () => {
  const modules = fs.readdirSync(ASSETS).filter((f) => f.endsWith('.js'));
  const imports = modules.flatMap(importsOf);
  const loads = ['minuteur_combat.html', 'graphiste.html', 'juge.html', 'table.html'].flatMap(pageLoads);
  assert.ok(imports.length >= modules.length && loads.length >= 4, `${imports.length} imports, ${loads.length} page loads`);

  const marks = new Map();
  for (const [from, target] of [...imports, ...loads]) {
    assert.match(target, /^(?:\.\/)?[\w-]+\.(?:js|css)\?v=\w+$/, `${from}: ${target} is a sibling asset with its version mark`);
    const [name, mark] = target.replace(/^\.\//, '').split('?v=');
    assert.ok(fs.existsSync(path.join(ASSETS, name)), `${from}: ${name} is in assets/`);
    marks.set(mark, [...(marks.get(mark) || []), `${from} → ${name}`]);
  }
  assert.equal(marks.size, 1, [...marks].map(([m, uses]) => `v=${m}: ${uses.join(', ')}`).join('\n'));

  // Every module is loaded by a page or imported by another: none is left behind.
  const reached = new Set([...imports, ...loads].map(([, target]) => target.replace(/^\.\//, '').split('?')[0]));
  assert.deepEqual(modules.filter((f) => !reached.has(f)), []);
});
