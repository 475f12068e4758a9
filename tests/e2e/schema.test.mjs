// The JSON Schemas of docs/schema/ against a running console: every example
// action of docs/integrators.md is a valid action and is sent, in the
// document's order, to the console; every snapshot it answers, and every
// snapshot both WebSocket feeds and the event stream carry meanwhile, is a
// valid snapshot; the show answers (/api/show, its settings routes,
// /api/vmix.json) follow theirs. The schemas also refuse what they must:
// an unknown action, a snapshot with a member too many or one left out.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import { startTavrin, postJson, fetchWithin, sleep, waitFor } from './lib/tavrin.mjs';

const require = createRequire(import.meta.url);
const Ajv = require('ajv');
const WebSocket = require('ws');
const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const SCHEMAS = path.join(ROOT, 'docs/schema');

function validators() {
  const ajv = new Ajv({ allErrors: true, strict: true, strictRequired: false, allowUnionTypes: true });
  for (const f of fs.readdirSync(SCHEMAS).filter((f) => f.endsWith('.json')))
    ajv.addSchema(JSON.parse(fs.readFileSync(path.join(SCHEMAS, f), 'utf8')));
  const check = (id) => {
    const v = ajv.getSchema(id);
    assert.ok(v, `schema ${id}`);
    return (value, what) => assert.ok(v(value), `${what} against ${id}: ${ajv.errorsText(v.errors)}\n${JSON.stringify(value).slice(0, 600)}`);
  };
  return { ajv, snapshot: check('snapshot.json'), action: check('action.json'), show: check('show.json'), vmix: check('vmix.json') };
}

// The examples of the "Every action" table, in the document's order.
function documentedExamples() {
  const doc = fs.readFileSync(path.join(ROOT, 'docs/integrators.md'), 'utf8');
  const section = doc.split('## Every action')[1].split('\n## ')[0];
  return [...section.matchAll(/^\| `(\w+)` \|.*\| `(\{"action".*\})` \|$/gm)].map((m) => ({ name: m[1], action: JSON.parse(m[2]) }));
}

// The action names the service takes, read from its vocabulary.
function vocabulary() {
  const src = fs.readFileSync(path.join(ROOT, 'src/engine/actions.cpp'), 'utf8');
  const list = /VALID_ACTIONS = \{([^}]*)\}/.exec(src)[1];
  return [...list.matchAll(/"(\w+)"/g)].map((m) => m[1]).sort();
}

test('every action of the vocabulary has a documented example, valid against the action schema', () => {
  const v = validators();
  const examples = documentedExamples();
  assert.deepEqual([...new Set(examples.map((e) => e.name))].sort(), vocabulary());
  const schemaNames = JSON.parse(fs.readFileSync(path.join(SCHEMAS, 'action.json'), 'utf8')).properties.action.enum;
  assert.deepEqual([...schemaNames].sort(), vocabulary());
  for (const e of examples) {
    assert.equal(e.action.action, e.name, 'the example is of its own row');
    v.action(e.action, `the example of ${e.name}`);
  }
  const refuse = v.ajv.getSchema('action.json');
  const wrong = [
    ['an unknown action', { action: 'explode' }],
    ['no action', { corner: 'A' }],
    ['a corner that is not one', { action: 'score', corner: 'C', field: 'pts', delta: 1 }],
    ['a parameter of another action', { action: 'start', timer: 'A' }],
    ['a score without its delta', { action: 'score', corner: 'A', field: 'pts' }],
    ['an import without its file', { action: 'importQueue' }],
  ];
  for (const [what, a] of wrong) assert.equal(refuse(a), false, what);
});

test('snapshots of a running console follow the snapshot schema through every documented action', async () => {
  const v = validators();
  const svc = await startTavrin();
  const seen = { ws: 0, changes: 0, sse: 0 };
  const bad = [];
  const watch = (feed, url) => {
    const ws = new WebSocket(url);
    ws.on('message', (d) => {
      const m = JSON.parse(String(d));
      if (typeof m.phase !== 'string') return;  // the device message, a language switch
      seen[feed]++;
      try { v.snapshot(m, `a ${feed} snapshot`); } catch (e) { bad.push(e.message); }
    });
    return ws;
  };
  const sockets = [watch('ws', `ws://127.0.0.1:${svc.port}/ws`), watch('changes', `ws://127.0.0.1:${svc.port}/ws?feed=changes`)];
  const ac = new AbortController();
  const sse = (async () => {
    const r = await fetch(`${svc.base}/api/state?feed=changes`, { signal: ac.signal });
    let buf = '';
    for await (const chunk of r.body) {
      buf += Buffer.from(chunk).toString('utf8');
      let end;
      while ((end = buf.indexOf('\n\n')) >= 0) {
        const ev = buf.slice(0, end);
        buf = buf.slice(end + 2);
        seen.sse++;
        try { v.snapshot(JSON.parse(ev.slice(6)), 'an event-stream snapshot'); } catch (e) { bad.push(e.message); }
      }
    }
  })().catch(() => {});
  try {
    const states = new Set();
    let last = await postJson(svc.base, '/api/control', {});
    v.snapshot(last, 'the answer of an empty post');
    for (const { name, action } of documentedExamples()) {
      const sent = { ...action };
      if (name === 'undo') {
        assert.ok(last.bout.undo.length > 0, 'an offer to undo');
        sent.id = last.bout.undo[last.bout.undo.length - 1].id;
      }
      last = await postJson(svc.base, '/api/control', sent);
      v.snapshot(last, `the answer to ${name}`);
      states.add(last.phase);
      if (name === 'timerStart') {
        assert.equal(last.bout.timers[0].state, 'running');
        await sleep(1100);  // a running side timer's seconds go by
      }
      if (name === 'start') await sleep(1100);
    }
    assert.ok(states.has('running') && states.has('paused') && states.has('ready'), [...states].join(' '));
    assert.ok(last.bout.queue.import && last.bout.queue.import.ok, 'the documented import read');
    // Some of what the examples change, seen in the last snapshot.
    assert.equal(last.bout.announce, false);
    assert.deepEqual(last.exportFormats, ['json', 'csv', 'txt', 'fields']);
    await waitFor('every feed to have carried snapshots', () => seen.ws > 30 && seen.changes > 5 && seen.sse > 5, 10000);
    assert.deepEqual(bad, []);

    // A snapshot with a member too many, or one left out, is refused.
    const snap = v.ajv.getSchema('snapshot.json');
    assert.equal(snap({ ...last, extra: 1 }), false, 'a 31st member');
    const { bout, ...noBout } = last;
    assert.equal(snap(noBout), false, 'no bout');
    assert.equal(snap({ ...last, bout: { ...bout, more: [] } }), false, 'a bout member the schema does not know');
    assert.equal(snap({ ...last, phase: 'running fast' }), false, 'a phase that is not one');
  } finally {
    for (const s of sockets) s.close();
    ac.abort();
    await sse;
    await svc.stop();
  }
});

test('the show answers follow their schemas', async () => {
  const v = validators();
  const svc = await startTavrin();
  try {
    v.show(await (await fetchWithin(`${svc.base}/api/show`)).json(), 'GET /api/show');
    const rules = {
      rules: [
        { when: 'roundStart', action: { type: 'http', method: 'POST', url: 'http://127.0.0.1:9/hook?c={{clock}}', headers: { 'X-Bout': '{{nameA}}' }, body: '{}' } },
        { when: 'last10s', action: { type: 'osc', host: '127.0.0.1', port: 9, address: '/tavrin/last10', args: ['{{clock}}', 10] } },
        { when: 'result', action: { type: 'obs', requestType: 'SetCurrentProgramScene', requestData: { sceneName: 'Result' } } },
        { when: 'restStart', action: { type: 'vmix', function: 'Fade', input: 'Rest', value: '' }, enabled: false },
      ],
    };
    const rulesOk = v.ajv.getSchema('show.json#/definitions/rules');
    assert.ok(rulesOk(rules), v.ajv.errorsText(rulesOk.errors));
    assert.equal(rulesOk({ rules: [{ when: 'lunch', action: rules.rules[0].action }] }), false, 'an event that is not one');
    const answers = [
      ['automations', await postJson(svc.base, '/api/show/automations', rules)],
      ['vmix', await postJson(svc.base, '/api/show/vmix', { url: 'http://127.0.0.1:9', input: 'Score' })],
      ['obs', await postJson(svc.base, '/api/show/obs', { url: 'ws://127.0.0.1:9', password: 'pw', map: { clock: 'Tavrin clock' } })],
    ];
    for (const [route, a] of answers) {
      v.show(a, `POST /api/show/${route}`);
      assert.equal(a.ok, true, `${route}: ${a.error}`);
    }
    assert.equal(answers[0][1].automations.rules.length, 4, 'every rule kept');
    await postJson(svc.base, '/api/control', { action: 'start' });
    await sleep(300);
    v.show(await (await fetchWithin(`${svc.base}/api/show`)).json(), 'GET /api/show after a send');
    const vmix = await (await fetchWithin(`${svc.base}/api/vmix.json`)).json();
    v.vmix(vmix, 'GET /api/vmix.json');
    const row = v.ajv.getSchema('vmix.json');
    assert.equal(row([{ ...vmix[0], 'Extra.Text': '' }]), false, 'a field the schema does not know');
  } finally {
    await svc.stop();
  }
});
