// What the module reads from a Tavrin snapshot: the variables' values and
// the facts the feedbacks test. Pure functions of one snapshot.
'use strict'

const at = (obj, ...path) => path.reduce((o, k) => (o != null && typeof o === 'object' ? o[k] : undefined), obj)
const text = (v) => (v === undefined || v === null ? '' : String(v))

function nextBout(snap) {
  const q = at(snap, 'bout', 'queue')
  if (!q || !Array.isArray(q.items) || !Number.isInteger(q.pos)) return ''
  const b = q.items[q.pos]
  return b ? `${text(b.nameA)} – ${text(b.nameB)}` : ''
}

function timerState(snap, i) {
  return text(at(snap, 'bout', 'timers', i, 'state'))
}

// The variables, by id, as texts or numbers.
function variableValues(snap, connected) {
  const v = {
    display: text(snap.display),
    phase: text(snap.phase),
    round: snap.currentRound ?? '',
    total_rounds: snap.totalRounds ?? '',
    name_a: text(at(snap, 'coins', 'A', 'name')),
    name_b: text(at(snap, 'coins', 'B', 'name')),
    timer_a: text(at(snap, 'bout', 'timers', 0, 'display')),
    timer_b: text(at(snap, 'bout', 'timers', 1, 'display')),
    timer_n: text(at(snap, 'bout', 'timers', 2, 'display')),
    bout_number: at(snap, 'bout', 'number') ?? '',
    next_bout: nextBout(snap),
    relay: text(snap.tunnelStatus),
    connected: connected ? 'yes' : 'no',
  }
  for (const side of ['A', 'B'])
    for (const f of ['pts', 'warn', 'pen']) v[`${f}_${side.toLowerCase()}`] = at(snap, 'coins', side, f) ?? 0
  return v
}

// The last ten seconds of a running round.
function lastTen(snap) {
  return snap.phase === 'running' && Number.isFinite(snap.timeLeftMs) && snap.timeLeftMs <= 10000
}

module.exports = { at, variableValues, lastTen, timerState, nextBout }
