// The module's feedbacks: booleans over the latest snapshot and the link.
'use strict'

const { combineRgb } = require('@companion-module/base')
const { lastTen, timerState, at } = require('./state')
const { TIMERS } = require('./actions')

const PHASES = ['ready', 'running', 'paused', 'rest', 'ended'].map((p) => ({ id: p, label: p }))

function feedbackDefinitions(self) {
  const snap = () => self.snap || {}
  return {
    phase: {
      type: 'boolean',
      name: 'Phase is',
      defaultStyle: { bgcolor: combineRgb(0, 140, 60), color: combineRgb(255, 255, 255) },
      options: [{ type: 'dropdown', id: 'phase', label: 'Phase', default: 'running', choices: PHASES }],
      callback: (fb) => self.connected && snap().phase === fb.options.phase,
    },
    last10: {
      type: 'boolean',
      name: 'Last 10 seconds of the round',
      defaultStyle: { bgcolor: combineRgb(200, 0, 0), color: combineRgb(255, 255, 255) },
      options: [],
      callback: () => self.connected && lastTen(snap()),
    },
    timer_running: {
      type: 'boolean',
      name: 'Side timer running',
      defaultStyle: { bgcolor: combineRgb(230, 150, 0), color: combineRgb(0, 0, 0) },
      options: [{ type: 'dropdown', id: 'timer', label: 'Timer', default: 'A', choices: TIMERS }],
      callback: (fb) => self.connected && timerState(snap(), ['A', 'B', 'N'].indexOf(fb.options.timer)) === 'running',
    },
    result_recorded: {
      type: 'boolean',
      name: 'A result is recorded',
      defaultStyle: { bgcolor: combineRgb(120, 60, 160), color: combineRgb(255, 255, 255) },
      options: [],
      callback: () => self.connected && !!at(snap(), 'bout', 'result'),
    },
    relay_active: {
      type: 'boolean',
      name: 'Relay link active',
      defaultStyle: { bgcolor: combineRgb(0, 90, 170), color: combineRgb(255, 255, 255) },
      options: [],
      callback: () => self.connected && snap().tunnelStatus === 'active',
    },
    connection_lost: {
      type: 'boolean',
      name: 'Connection to Tavrin lost',
      defaultStyle: { bgcolor: combineRgb(90, 90, 90), color: combineRgb(255, 200, 0) },
      options: [],
      callback: () => !self.connected,
    },
  }
}

module.exports = { feedbackDefinitions, FEEDBACK_IDS: ['phase', 'last10', 'timer_running', 'result_recorded', 'relay_active', 'connection_lost'] }
