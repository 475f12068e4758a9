// A ready page of buttons: start/pause with the clock as its text, ±10 s,
// the score buttons per corner in the corners' colours, the side timers and
// the next bout.
'use strict'

const { combineRgb } = require('@companion-module/base')

const RED = combineRgb(226, 75, 74)
const BLUE = combineRgb(100, 181, 246)
const WHITE = combineRgb(255, 255, 255)
const BLACK = combineRgb(0, 0, 0)

function button(category, name, text, actionId, options, style = {}, feedbacks = []) {
  return {
    type: 'button',
    category,
    name,
    style: { text, size: 'auto', color: WHITE, bgcolor: BLACK, ...style },
    steps: [{ down: [{ actionId, options }], up: [] }],
    feedbacks,
  }
}

const lost = { feedbackId: 'connection_lost', options: {}, style: { bgcolor: combineRgb(90, 90, 90), color: combineRgb(255, 200, 0) } }

function presetDefinitions(label = 'tavrin') {
  const p = {}
  p.clock = button('Clock', 'Start / pause (shows the clock)', `$(${label}:display)\\n$(${label}:phase)`, 'toggle', {}, { size: '18' }, [
    { feedbackId: 'phase', options: { phase: 'running' }, style: { bgcolor: combineRgb(0, 140, 60) } },
    { feedbackId: 'phase', options: { phase: 'paused' }, style: { bgcolor: combineRgb(200, 130, 0) } },
    { feedbackId: 'last10', options: {}, style: { bgcolor: combineRgb(200, 0, 0) } },
    lost,
  ])
  p.plus10 = button('Clock', '+10 s', '+10 s', 'adjust', { seconds: 10 })
  p.minus10 = button('Clock', '−10 s', '−10 s', 'adjust', { seconds: -10 })
  p.stop = button('Clock', 'Stop', 'STOP', 'stop', {})
  for (const [side, color] of [
    ['A', RED],
    ['B', BLUE],
  ]) {
    const s = side.toLowerCase()
    p[`pts_plus_${s}`] = button(`Corner ${side}`, `${side}: +1 point`, `$(${label}:name_${s})\\n+1 ($(${label}:pts_${s}))`, 'score', { corner: side, field: 'pts', delta: 1 }, { bgcolor: color })
    p[`pts_minus_${s}`] = button(`Corner ${side}`, `${side}: −1 point`, `−1`, 'score', { corner: side, field: 'pts', delta: -1 }, { bgcolor: color })
    p[`warn_${s}`] = button(`Corner ${side}`, `${side}: warning`, `AVERT\\n$(${label}:warn_${s})`, 'score', { corner: side, field: 'warn', delta: 1 }, { bgcolor: color })
    p[`pen_${s}`] = button(`Corner ${side}`, `${side}: penalty`, `PÉN\\n$(${label}:pen_${s})`, 'score', { corner: side, field: 'pen', delta: 1 }, { bgcolor: color })
  }
  for (const [id, name, color] of [
    ['A', 'Corner A', RED],
    ['B', 'Corner B', BLUE],
    ['N', 'Neutral', combineRgb(80, 80, 80)],
  ]) {
    p[`timer_${id.toLowerCase()}`] = button('Side timers', `${name} timer start`, `${id}\\n$(${label}:timer_${id.toLowerCase()})`, 'timer', { timer: id, op: 'start' }, { bgcolor: color }, [
      { feedbackId: 'timer_running', options: { timer: id }, style: { bgcolor: combineRgb(230, 150, 0), color: BLACK } },
    ])
    p[`timer_stop_${id.toLowerCase()}`] = button('Side timers', `${name} timer stop`, `${id} STOP`, 'timer', { timer: id, op: 'stop' }, { bgcolor: color })
  }
  p.next = button('Card', 'Next bout', `NEXT\\n$(${label}:next_bout)`, 'next_bout', {}, { size: '14' })
  return p
}

module.exports = { presetDefinitions }
