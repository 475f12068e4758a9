// The module's actions: each one action message of the console's vocabulary.
'use strict'

const CORNERS = [
  { id: 'A', label: 'A (rouge)' },
  { id: 'B', label: 'B (bleu)' },
]
const FIELDS = [
  { id: 'pts', label: 'Points' },
  { id: 'warn', label: 'Avertissements' },
  { id: 'pen', label: 'Pénalités' },
]
const TIMERS = [
  { id: 'A', label: 'Coin A' },
  { id: 'B', label: 'Coin B' },
  { id: 'N', label: 'Neutre' },
]
const METHODS = ['ko', 'tko', 'decision', 'dq', 'submission', 'retirement', 'walkover', 'nc', 'other'].map((m) => ({
  id: m,
  label: m,
}))

const simple = (name, action) => ({ name, options: [], message: () => ({ action }) })

// id -> { name, options, message(options) }
const ACTIONS = {
  start: simple('Clock: start', 'start'),
  pause: simple('Clock: pause', 'pause'),
  resume: simple('Clock: resume', 'resume'),
  toggle: simple('Clock: start / pause / resume', 'toggle'),
  stop: simple('Clock: stop (back to round 1)', 'stop'),
  reset: simple('Clock: reset (history cleared)', 'reset'),
  skip_rest: simple('Clock: skip the rest', 'skipRest'),
  undo: simple('Undo the last change of this module', 'undo'),
  adjust: {
    name: 'Clock: add or take off seconds',
    options: [{ type: 'number', id: 'seconds', label: 'Seconds (negative takes off)', default: 10, min: -3600, max: 3600 }],
    message: (o) => ({ action: 'adjustTime', delta: Number(o.seconds) }),
  },
  count_mode: {
    name: 'Clock: count down or up',
    options: [
      {
        type: 'dropdown',
        id: 'mode',
        label: 'Mode',
        default: 'countdown',
        choices: [
          { id: 'countdown', label: 'Count down' },
          { id: 'countup', label: 'Count up' },
        ],
      },
    ],
    message: (o) => ({ action: 'setCountMode', mode: o.mode }),
  },
  settings: {
    name: 'Bout format: rounds, round and rest lengths',
    options: [
      { type: 'number', id: 'rounds', label: 'Rounds', default: 3, min: 1, max: 99 },
      { type: 'number', id: 'durationSec', label: 'Round (seconds)', default: 180, min: 10, max: 36000 },
      { type: 'number', id: 'rest', label: 'Rest (seconds)', default: 60, min: 0, max: 3600 },
    ],
    message: (o) => ({ action: 'settings', rounds: Number(o.rounds), durationSec: Number(o.durationSec), rest: Number(o.rest) }),
  },
  score: {
    name: 'Score: add to a corner',
    options: [
      { type: 'dropdown', id: 'corner', label: 'Corner', default: 'A', choices: CORNERS },
      { type: 'dropdown', id: 'field', label: 'Counter', default: 'pts', choices: FIELDS },
      { type: 'number', id: 'delta', label: 'Change', default: 1, min: -100, max: 100 },
    ],
    message: (o) => ({ action: 'score', corner: o.corner, field: o.field, delta: Number(o.delta) }),
  },
  timer: {
    name: 'Side timer: start, stop or reset',
    options: [
      { type: 'dropdown', id: 'timer', label: 'Timer', default: 'A', choices: TIMERS },
      {
        type: 'dropdown',
        id: 'op',
        label: 'Do',
        default: 'start',
        choices: [
          { id: 'start', label: 'Start' },
          { id: 'stop', label: 'Stop' },
          { id: 'reset', label: 'Reset' },
        ],
      },
    ],
    message: (o) => ({ action: { start: 'timerStart', stop: 'timerStop', reset: 'timerReset' }[o.op], timer: o.timer }),
  },
  result: {
    name: 'Result: record the winner and the method',
    options: [
      {
        type: 'dropdown',
        id: 'winner',
        label: 'Winner',
        default: 'A',
        choices: [...CORNERS, { id: 'draw', label: 'Draw' }, { id: 'none', label: 'No decision' }],
      },
      { type: 'dropdown', id: 'method', label: 'Method', default: 'decision', choices: METHODS },
      { type: 'textinput', id: 'text', label: 'Text (needed for "other")', default: '' },
    ],
    message: (o) => {
      const m = { action: 'result', winner: o.winner, method: o.method }
      if (o.text) m.text = String(o.text)
      return m
    },
  },
  clear_result: simple('Result: clear', 'clearResult'),
  next_bout: simple('Card: next bout from the queue', 'nextBout'),
  new_bout: simple('Card: new bout, same corners', 'newBout'),
  announce: {
    name: 'Card: announce the next bout on the display',
    options: [{ type: 'checkbox', id: 'on', label: 'On', default: true }],
    message: (o) => ({ action: 'announce', on: !!o.on }),
  },
}

function actionDefinitions(send) {
  const defs = {}
  for (const [id, a] of Object.entries(ACTIONS)) {
    defs[id] = { name: a.name, options: a.options, callback: async (ev) => send(a.message(ev.options || {})) }
  }
  return defs
}

module.exports = { ACTIONS, actionDefinitions, CORNERS, FIELDS, TIMERS }
