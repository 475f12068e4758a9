// The link to one Tavrin console: a WebSocket on the changes feed
// (/ws?feed=changes&key=...), which brings every change of the bout and
// carries the actions; back-off reconnection; a ping that finds a dead link.
// Actions sent while the link is down go by the keyed HTTP API instead.
'use strict'

const WebSocket = require('ws')

const BACKOFF_MS = [500, 1000, 2000, 5000, 10000, 30000]
const PING_MS = 10000

class TavrinConnection {
  // events: { status(kind, message), snapshot(snap) }; kind is one of
  // 'connecting', 'ok', 'disconnected', 'connection_failure', 'bad_config',
  // 'authentication_failure'.
  constructor({ host, port, key }, events) {
    this.host = host
    this.port = port
    this.key = key
    this.events = events
    this.ws = null
    this.attempt = 0
    this.timer = null
    this.pinger = null
    this.closed = false
    this.alive = false
  }

  base(scheme) {
    const h = this.host.includes(':') ? `[${this.host}]` : this.host
    return `${scheme}://${h}:${this.port}`
  }

  start() {
    this.closed = false
    this.connect()
  }

  stop() {
    this.closed = true
    clearTimeout(this.timer)
    clearInterval(this.pinger)
    if (this.ws) {
      this.ws.removeAllListeners()
      this.ws.on('error', () => {})
      this.ws.terminate()
      this.ws = null
    }
  }

  connect() {
    if (this.closed) return
    this.events.status('connecting')
    const url = `${this.base('ws')}/ws?feed=changes&key=${encodeURIComponent(this.key)}`
    const ws = new WebSocket(url, { handshakeTimeout: 5000 })
    this.ws = ws
    let refused = null
    ws.on('unexpected-response', (_req, res) => {
      refused = res.statusCode
      ws.terminate()
    })
    ws.on('open', () => {
      this.attempt = 0
      this.alive = true
      this.events.status('ok')
      clearInterval(this.pinger)
      this.pinger = setInterval(() => {
        if (!this.alive) return ws.terminate()
        this.alive = false
        ws.ping()
      }, PING_MS)
    })
    ws.on('pong', () => {
      this.alive = true
    })
    ws.on('message', (data) => {
      this.alive = true
      let msg
      try {
        msg = JSON.parse(data.toString())
      } catch {
        return
      }
      if (msg && typeof msg === 'object' && typeof msg.phase === 'string') this.events.snapshot(msg)
    })
    ws.on('error', () => {})
    ws.on('close', () => {
      clearInterval(this.pinger)
      if (this.ws !== ws || this.closed) return
      this.ws = null
      if (refused === 401) this.events.status('bad_config', 'missing key')
      else if (refused === 403) this.events.status('authentication_failure', 'invalid key')
      else if (refused) this.events.status('connection_failure', `HTTP ${refused}`)
      else this.events.status('disconnected', 'connection lost')
      const wait = BACKOFF_MS[Math.min(this.attempt, BACKOFF_MS.length - 1)]
      this.attempt++
      this.timer = setTimeout(() => this.connect(), refused === 403 || refused === 401 ? BACKOFF_MS.at(-1) : wait)
    })
  }

  // Sends one action message {action, ...params}. Resolves to the console's
  // answer when it went by HTTP, to null when it went on the live link.
  async send(message) {
    if (this.ws && this.ws.readyState === WebSocket.OPEN) {
      this.ws.send(JSON.stringify(message))
      return null
    }
    const { action, ...params } = message
    const res = await fetch(`${this.base('http')}/api/v1/${encodeURIComponent(action)}`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${this.key}` },
      body: JSON.stringify(params),
      signal: AbortSignal.timeout(5000),
    })
    const answer = await res.json().catch(() => ({ ok: false, error: `HTTP ${res.status}` }))
    if (!answer.ok) throw new Error(answer.error || `HTTP ${res.status}`)
    if (answer.snapshot) this.events.snapshot(answer.snapshot)
    return answer
  }
}

module.exports = { TavrinConnection, BACKOFF_MS }
