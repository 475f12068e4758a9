// Bitfocus Companion module for the Tavrin bout clock.
//
// Config: the console's host and port and a control key (made on the
// operator page's devices panel, role "control"). The module keeps one
// WebSocket on the console's changes feed with that key: the variables and
// feedbacks follow every change, the actions go on the same link.
'use strict'

const { InstanceBase, InstanceStatus, runEntrypoint, Regex } = require('@companion-module/base')
const { actionDefinitions } = require('./actions')
const { feedbackDefinitions, FEEDBACK_IDS } = require('./feedbacks')
const { presetDefinitions } = require('./presets')
const { variableValues } = require('./state')
const { TavrinConnection } = require('./connection')

const VARIABLES = [
  ['display', 'Clock (MM:SS)'],
  ['phase', 'Phase (ready, running, paused, rest, ended)'],
  ['round', 'Round'],
  ['total_rounds', 'Rounds in the bout'],
  ['name_a', 'Corner A name'],
  ['name_b', 'Corner B name'],
  ['pts_a', 'Corner A points'],
  ['warn_a', 'Corner A warnings'],
  ['pen_a', 'Corner A penalties'],
  ['pts_b', 'Corner B points'],
  ['warn_b', 'Corner B warnings'],
  ['pen_b', 'Corner B penalties'],
  ['timer_a', 'Corner A side timer'],
  ['timer_b', 'Corner B side timer'],
  ['timer_n', 'Neutral timer'],
  ['bout_number', 'Bout number'],
  ['next_bout', 'Next bout in the queue'],
  ['relay', 'Relay link (stopped, connecting, active, error)'],
  ['connected', 'Connected to Tavrin (yes/no)'],
]

const STATUS = {
  connecting: InstanceStatus.Connecting,
  ok: InstanceStatus.Ok,
  disconnected: InstanceStatus.Disconnected,
  connection_failure: InstanceStatus.ConnectionFailure,
  bad_config: InstanceStatus.BadConfig,
  authentication_failure: InstanceStatus.AuthenticationFailure,
}

class TavrinInstance extends InstanceBase {
  constructor(internal) {
    super(internal)
    this.snap = null
    this.connected = false
    this.link = null
    this.lastValues = {}
  }

  async init(config) {
    this.config = config
    this.setActionDefinitions(actionDefinitions((m) => this.sendAction(m)))
    this.setFeedbackDefinitions(feedbackDefinitions(this))
    this.setVariableDefinitions(VARIABLES.map(([variableId, name]) => ({ variableId, name })))
    this.setPresetDefinitions(presetDefinitions(this.label || 'tavrin'))
    this.openLink()
  }

  async destroy() {
    if (this.link) this.link.stop()
    this.link = null
  }

  async configUpdated(config) {
    this.config = config
    this.openLink()
  }

  getConfigFields() {
    return [
      { type: 'textinput', id: 'host', label: 'Tavrin host', width: 8, default: '127.0.0.1', regex: Regex.HOSTNAME },
      { type: 'number', id: 'port', label: 'Port', width: 4, default: 8765, min: 1, max: 65535 },
      { type: 'textinput', id: 'key', label: 'Control key (devices panel, role "control")', width: 12, default: '' },
    ]
  }

  openLink() {
    if (this.link) this.link.stop()
    this.link = null
    this.setConnected(false)
    const { host, port, key } = this.config || {}
    if (!host || !port) return this.updateStatus(InstanceStatus.BadConfig, 'host and port')
    if (!key) return this.updateStatus(InstanceStatus.BadConfig, 'missing key')
    this.link = new TavrinConnection(
      { host: String(host).trim(), port: Number(port), key: String(key).trim() },
      {
        status: (kind, message) => {
          this.updateStatus(STATUS[kind] || InstanceStatus.UnknownError, message)
          if (kind !== 'ok') this.setConnected(false)
        },
        snapshot: (snap) => this.takeSnapshot(snap),
      }
    )
    this.link.start()
  }

  setConnected(on) {
    if (this.connected === on) return
    this.connected = on
    this.setVariableValues({ connected: on ? 'yes' : 'no' })
    this.checkFeedbacks(...FEEDBACK_IDS)
  }

  takeSnapshot(snap) {
    this.snap = snap
    this.setConnected(true)
    // Only what changed goes to Companion.
    const values = variableValues(snap, true)
    const changed = {}
    for (const [k, v] of Object.entries(values)) if (this.lastValues[k] !== v) changed[k] = v
    this.lastValues = values
    if (Object.keys(changed).length) this.setVariableValues(changed)
    this.checkFeedbacks(...FEEDBACK_IDS)
  }

  async sendAction(message) {
    if (!this.link) throw new Error('not configured')
    try {
      await this.link.send(message)
    } catch (e) {
      this.log('warn', `${message.action}: ${e.message}`)
      throw e
    }
  }
}

module.exports = { TavrinInstance, VARIABLES }

runEntrypoint(TavrinInstance, [])
