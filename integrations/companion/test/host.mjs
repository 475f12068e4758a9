// A small stand-in for Companion's module host: it starts the module as
// Companion does (a child process with an IPC channel, MODULE_MANIFEST,
// CONNECTION_ID and VERIFICATION_TOKEN), speaks the host side of the
// library's IPC calls, and keeps what the module reports: its statuses,
// variables, definitions and feedback values. Node 18 APIs only.
import { fork } from 'node:child_process';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const HERE = path.dirname(fileURLToPath(import.meta.url));
export const MODULE_DIR = path.resolve(HERE, '..');

export class FakeCompanionHost {
  constructor() {
    this.statuses = [];      // [{status, message}] in arrival order
    this.variables = {};     // id -> value
    this.definitions = {};   // 'actions' | 'feedbacks' | 'variables' | 'presets' -> what the module set
    this.feedbackValues = {}; // feedback instance id -> value
    this.logs = [];
    this.output = '';
    this.pending = new Map();
    this.nextId = 1;
  }

  start(label = 'tavrin') {
    this.child = fork(path.join(MODULE_DIR, 'src/main.js'), [], {
      env: {
        ...process.env,
        MODULE_MANIFEST: path.join(MODULE_DIR, 'companion/manifest.json'),
        CONNECTION_ID: 'tavrin-test',
        VERIFICATION_TOKEN: 'stand-in',
      },
      stdio: ['ignore', 'pipe', 'pipe', 'ipc'],
    });
    this.child.stdout.on('data', (d) => { this.output += d; });
    this.child.stderr.on('data', (d) => { this.output += d; });
    this.label = label;
    this.registered = new Promise((resolve) => { this.onRegister = resolve; });
    this.child.on('message', (msg) => this.receive(msg));
    return this.registered;
  }

  receive(msg) {
    if (msg.direction === 'response') {
      const p = this.pending.get(msg.callbackId);
      this.pending.delete(msg.callbackId);
      if (!p) return;
      const data = msg.payload ? JSON.parse(msg.payload) : undefined;
      if (msg.success) p.resolve(data);
      else p.reject(new Error(data && data.message ? data.message : String(msg.payload)));
      return;
    }
    const data = msg.payload ? JSON.parse(msg.payload) : undefined;
    const answer = (payload) => {
      if (msg.callbackId)
        this.child.send({ direction: 'response', callbackId: msg.callbackId, success: true, payload: JSON.stringify(payload) });
    };
    switch (msg.name) {
      case 'register':
        answer({});
        this.onRegister();
        break;
      case 'set-status':
        this.statuses.push({ status: data.status, message: data.message });
        break;
      case 'setVariableDefinitions':
        this.definitions.variables = data.variables;
        for (const v of data.newValues) this.variables[v.id] = v.value;
        break;
      case 'setVariableValues':
        for (const v of data.newValues) this.variables[v.id] = v.value;
        break;
      case 'setActionDefinitions':
        this.definitions.actions = data.actions;
        break;
      case 'setFeedbackDefinitions':
        this.definitions.feedbacks = data.feedbacks;
        break;
      case 'setPresetDefinitions':
        this.definitions.presets = data.presets;
        break;
      case 'updateFeedbackValues':
        for (const v of data.values) this.feedbackValues[v.id] = v.value;
        break;
      case 'log-message':
        this.logs.push(data);
        break;
      case 'parseVariablesInString':
        answer({ text: data.text, variableIds: [] });
        break;
      default:
        answer({});
    }
  }

  call(name, payload) {
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject });
      this.child.send({ direction: 'call', name, payload: JSON.stringify(payload), callbackId: id });
    });
  }

  init(config) {
    return this.call('init', { label: this.label, isFirstInit: false, config, secrets: {}, lastUpgradeIndex: -1 });
  }
  updateConfig(config) {
    return this.call('updateConfigAndLabel', { label: this.label, config, secrets: {} });
  }
  getConfigFields() {
    return this.call('getConfigFields', {});
  }
  // Presses a button: runs one of the module's actions with its options.
  runAction(actionId, options = {}) {
    return this.call('executeAction', {
      action: { id: `a${this.nextId}`, controlId: 'bank:1-1', actionId, options },
      surfaceId: undefined,
    });
  }
  // Puts feedbacks on buttons: { instanceId: {feedbackId, options} }.
  watchFeedbacks(list) {
    const feedbacks = {};
    for (const [id, f] of Object.entries(list))
      feedbacks[id] = { id, controlId: 'bank:1-2', feedbackId: f.feedbackId, options: f.options || {}, isInverted: false };
    return this.call('updateFeedbacks', { feedbacks });
  }
  lastStatus() {
    return this.statuses.at(-1);
  }

  async stop() {
    if (!this.child || this.child.exitCode !== null || this.child.signalCode !== null || !this.child.connected) return;
    try {
      await Promise.race([this.call('destroy', {}), new Promise((r) => setTimeout(r, 2000))]);
    } catch {}
    const gone = new Promise((r) => this.child.once('exit', r));
    this.child.kill('SIGTERM');
    await Promise.race([gone, new Promise((r) => setTimeout(r, 3000))]);
    if (this.child.exitCode === null && this.child.signalCode === null) this.child.kill('SIGKILL');
  }
}
