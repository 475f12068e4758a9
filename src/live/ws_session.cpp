#include "live/ws_session.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "http/access.h"
#include "match/engine.h"
#include "platform/socket.h"
#include "util/encoding.h"
#include "wire/request_reader.h"
#include "ws/ws_deflate.h"

namespace tavrin {
namespace {

// Unsent bytes the kernel may hold for one page before its socket counts as
// full. The kernel would otherwise grow a loopback or LAN send buffer to
// megabytes, and a page that stopped reading would look writable for minutes;
// with this bound it is found out once its receive window and this much are
// full, and the send limit starts counting then. Far above what a live page
// needs (a snapshot is about a kilobyte).
constexpr int kUnsentBound = 64 * 1024;

WsFrame make_frame(int opcode, std::string_view payload) {
  return std::make_shared<const std::string>(ws_encode_frame(opcode, payload));
}

// Writes one control frame from the session thread. False when the
// connection can no longer be written.
bool session_write(Service& svc, const PagePtr& page, const WsFrame& frame, PageConnection::Kind kind) {
  switch (page->write(frame, kind)) {
    case PageConnection::Result::Sent: return true;
    case PageConnection::Result::Pending: svc.ws->request_flush(page); return true;
    case PageConnection::Result::Failed: return false;
  }
  return false;
}

// A pong or a payload-carrying message: the page was heard from at `now`.
// A page that a worker has already removed stays removed.
void record_activity(Service& svc, const PagePtr& page, double now) {
  WsRegistry& reg = *svc.ws;
  MutexLock g(reg.ws_lock);
  auto it = reg.ws_last_activity.find(page.get());
  if (it == reg.ws_last_activity.end()) return;
  it->second = now;
  if (auto c = reg.ws_client_category.find(page.get()); c != reg.ws_client_category.end())
    reg.ws_category_last_seen[c->second] = now;
}

bool is_category(const std::string& c) {
  for (const char* k : WS_CATEGORIES)
    if (c == k) return true;
  return false;
}

void register_category(Service& svc, const PagePtr& page, const std::string& category, double now) {
  WsRegistry& reg = *svc.ws;
  MutexLock g(reg.ws_lock);
  if (!reg.ws_clients.count(page)) return;
  reg.ws_client_category[page.get()] = category;
  reg.ws_category_last_seen[category] = now;
  reg.category_changed();  // published at once on either feed
}

const WsFrame& action_pong_frame() {
  static const WsFrame f = make_frame(WS_TEXT, R"({"action":"pong"})");
  return f;
}

}  // namespace

void ws_register_page(Service& svc, const PagePtr& page) {
  const double now = svc.clock->steady_s();
  WsRegistry& reg = *svc.ws;
  MutexLock g(reg.ws_lock);
  reg.ws_clients.insert(page);
  reg.ws_last_activity[page.get()] = now;
  reg.clients_changed();
}

bool ws_handle_frame(Service& svc, const PagePtr& page, const WsReadResult& f, const ActionOrigin& from,
                     WsActionFn act) {
  using Kind = PageConnection::Kind;
  switch (f.opcode) {
    case WS_CLOSE:
      // A valid code is echoed alone, never the reason; a broken close gets 1002.
      session_write(svc, page, make_frame(WS_CLOSE, ws_close_reply(f.payload)), Kind::Control);
      return false;
    case WS_PING:
      return session_write(svc, page, make_frame(WS_PONG, f.payload), Kind::Control);
    case WS_PONG:
      record_activity(svc, page, svc.clock->steady_s());
      return true;
    case WS_TEXT:
    case WS_BINARY:
      break;
    default:
      return true;
  }
  if (f.payload.empty()) return true;
  const double now = svc.clock->steady_s();
  record_activity(svc, page, now);
  std::optional<json> msg = parse_action_message(f.payload);  // bounded before it is parsed
  if (!msg) return true;
  json action = "";
  if (auto it = msg->find("action"); it != msg->end()) action = *it;
  if (action.is_string()) {
    const std::string& name = action.get_ref<const std::string&>();
    if (name == "ping") return session_write(svc, page, action_pong_frame(), Kind::Control);
    if (name == "register") {
      std::string category;
      if (auto c = msg->find("category"); c != msg->end() && c->is_string()) category = c->get<std::string>();
      if (is_category(category)) {
        register_category(svc, page, category, now);
      }
      return true;
    }
  }
  // An action outside the sender's role is answered as refused on this
  // session alone, and never applied.
  if (const std::string* name = action_name(action); name && !action_permitted(svc, from, *name)) {
    apply_action(svc, action, json::object(), from);  // shown as refused to the operator too
    return session_write(
        svc, page,
        make_frame(WS_TEXT, compact(json{{"action", "refused"}, {"refused", *name}, {"role", role_text(from.role)}})),
        Kind::Control);
  }
  try {
    (act ? act : apply_action)(svc, action, *msg, from);
  } catch (...) {
    // A failed action is dropped; the session goes on.
  }
  return true;
}

void ws_remove_and_close(Service& svc, const std::vector<PagePtr>& pages, int close_code) {
  if (pages.empty()) return;
  {
    WsRegistry& reg = *svc.ws;
    MutexLock g(reg.ws_lock);
    for (const PagePtr& p : pages) {
      reg.ws_clients.erase(p);
      reg.ws_last_activity.erase(p.get());
      reg.ws_client_category.erase(p.get());
    }
    reg.clients_changed();
  }
  if (close_code != 0) {
    // Said once, as far as the socket takes it now: a page that does not
    // read is not waited for.
    const WsFrame farewell = make_frame(WS_CLOSE, ws_close_payload(close_code));
    for (const PagePtr& p : pages)
      if (!p->failed() && !p->conn().closed()) (void)p->write(farewell, PageConnection::Kind::Control);
  }
  for (const PagePtr& p : pages) p->close();
}

void ws_close_all(Service& svc, int close_code) {
  std::vector<PagePtr> pages;
  {
    MutexLock g(svc.ws->ws_lock);
    pages.assign(svc.ws->ws_clients.begin(), svc.ws->ws_clients.end());
  }
  ws_remove_and_close(svc, pages, close_code);
}

namespace {

// A session failed by a broken rule: out of the registries, the close frame
// with its code, then the page's remaining input read and dropped for a
// moment (at most until it closes, stops sending for a quarter second, or
// settings.ws_fail_linger or 1 MiB is reached). Closing a socket with unread
// input resets it, and a reset can destroy the close frame before the page
// reads it; the page would then see an abnormal close instead of the code.
void fail_session(Service& svc, const PagePtr& page, int code) {
  {
    WsRegistry& reg = *svc.ws;
    MutexLock g(reg.ws_lock);
    reg.ws_clients.erase(page);
    reg.ws_last_activity.erase(page.get());
    reg.ws_client_category.erase(page.get());
    reg.clients_changed();
  }
  const auto linger = svc.settings.ws_fail_linger;
  PageConnection::Result r = page->write(make_frame(WS_CLOSE, ws_close_payload(code)), PageConnection::Kind::Control);
  // The close frame queued behind a snapshot still going out: it is given the
  // same moment to leave, or closing now would drop it.
  for (const auto until = std::chrono::steady_clock::now() + linger;
       r == PageConnection::Result::Pending && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    r = page->flush();
  }
  const bool sent = r == PageConnection::Result::Sent;
  if (sent && linger.count() > 0) {
    TcpConnection& c = page->conn();
    c.shutdown_write();
    c.set_recv_timeout(std::min<std::chrono::milliseconds>(linger, std::chrono::milliseconds(250)));
    const auto until = std::chrono::steady_clock::now() + linger;
    size_t drained = 0;
    char buf[16 * 1024];
    while (drained < (1u << 20) && std::chrono::steady_clock::now() < until) {
      const ssize_t n = c.read(buf, sizeof buf);
      if (n <= 0) break;
      drained += static_cast<size_t>(n);
    }
  }
  page->close();
}

}  // namespace

void ws_client_loop(Service& svc, const PagePtr& page, Connection& in, const ActionOrigin& from, WsActionFn act) {
  int close_code = 0;  // the close frame the service sends as the session ends, if any
  try {
    WsMessageReader reader(in, WsPeer::Client, svc.settings.ws_max_payload);
    reader.allow_compressed(page->deflate_bits() != 0);
    for (;;) {
      WsMessage m = reader.next();
      if (m.kind == WsMessage::Closed) break;  // the stream is gone: nothing to say
      if (m.kind == WsMessage::Fail) {
        fail_session(svc, page, m.code);
        return;
      }
      WsReadResult f;
      f.kind = WsReadResult::Frame;
      f.opcode = m.opcode;
      f.payload = std::move(m.payload);
      if (!ws_handle_frame(svc, page, f, from, act)) break;
    }
  } catch (...) {
    close_code = WS_CLOSE_INTERNAL;
  }
  ws_remove_and_close(svc, {page}, close_code);
}

namespace {

bool is_base64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

}  // namespace

bool ws_key_valid(std::string_view key) {
  // 16 bytes in base64: 22 characters of the alphabet and "==".
  if (key.size() != 24 || key[22] != '=' || key[23] != '=') return false;
  for (size_t i = 0; i < 22; ++i)
    if (!is_base64_char(key[i])) return false;
  return true;
}

int ws_upgrade_refusal(const Request& req) {
  if (req.version != "HTTP/1.1") return 400;
  if (const std::string* c = req.header("Connection"); !c || !has_token(*c, "upgrade")) return 400;
  const std::string* key = req.header("Sec-WebSocket-Key");
  if (!key || !ws_key_valid(*key)) return 400;
  const std::string* version = req.header("Sec-WebSocket-Version");
  if (!version) return 400;
  if (*version != "13") return 426;
  return 0;
}

PmdAgreement ws_compression_agreement(const Request& req) {
  return pmd_negotiate(req.header_list("Sec-WebSocket-Extensions"));
}

bool ws_handshake(Handler& h, const Request& req, const PmdAgreement& deflate) {
  const std::string* key = req.header("Sec-WebSocket-Key");
  if (!key || key->empty()) return false;
  std::string head = h.status_head(101);
  head += "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ";
  head += ws_accept_value(*key);
  head += "\r\n";
  if (deflate.agreed()) {
    head += "Sec-WebSocket-Extensions: ";
    head += deflate.response;
    head += "\r\n";
  }
  if (const std::string* origin = req.header("Origin"); origin && is_own_origin(h.svc, *origin)) {
    head += "Access-Control-Allow-Origin: ";
    head += *origin;
    head += "\r\n";
  }
  head += "\r\n";
  (void)h.conn->send_all(head.data(), head.size());
  return true;
}

void route_ws(Handler& h, const Request& req, const ActionOrigin* keyed, WsActionFn act) {
  // Who the session acts for: the operator, the named device whose key it
  // gave, or a control surface whose key its own route has checked.
  const std::optional<ActionOrigin> found = keyed ? std::optional<ActionOrigin>(*keyed) : request_sender(h.svc, req);
  if (!found) {
    h.empty(403);
    return;
  }
  const ActionOrigin sender = *found;
  const int refusal = ws_upgrade_refusal(req);
  if (refusal == 426) {
    // The one version spoken here, so the client can retry with it.
    h.send(426, {{"Sec-WebSocket-Version", "13"}}, {});
    return;
  }
  const PmdAgreement deflate = ws_compression_agreement(req);
  if (refusal != 0 || !ws_handshake(h, req, deflate)) {
    h.empty(400);
    return;
  }
  h.take_over();
  Service& svc = h.svc;
  std::shared_ptr<TcpConnection> tcp = h.conn;
  // Silence is the keep-alive worker's business, never a read time-out; writes
  // never wait, so no send time-out either.
  tcp->set_recv_timeout(std::chrono::milliseconds(0));
  tcp->set_send_timeout(std::chrono::milliseconds(0));
  tcp->set_unsent_limit(kUnsentBound);
  auto page = std::make_shared<PageConnection>(tcp, asks_changes_feed(req), deflate.server_window_bits);
  ws_register_page(svc, page);
  // The first snapshot, then at once the page's device id (its own undo
  // offers are those that name it): two frames written as one, so no
  // broadcast comes between them.
  ActionOrigin from = sender;
  try {
    // A control surface's session acts as its device; a page gets an id of its own.
    if (!keyed) from.device = svc.issue_device_id();
    json device = {{"action", "device"}, {"device", from.device}};
    // A named device learns its role and id, so its page shows what it may do.
    if (!from.named.empty()) {
      device["role"] = role_text(from.role);
      device["named"] = from.named;
    }
    // The first snapshot compressed by a compressor of its own: this thread
    // compresses nothing else, and keeps none for the session's life.
    const int bits = page->deflate_bits();
    const std::string first_snapshot = spaced(snapshot(svc));
    std::string first_frames = bits ? ws_encode_compressed_frame(WS_TEXT, pmd_deflate_once(first_snapshot, bits))
                                    : ws_encode_frame(WS_TEXT, first_snapshot);
    first_frames += ws_encode_frame(WS_TEXT, compact(device));  // short: never worth compressing
    const WsFrame first = std::make_shared<const std::string>(std::move(first_frames));
    if (page->write(first, PageConnection::Kind::First) == PageConnection::Result::Pending)
      svc.ws->request_flush(page);
  } catch (...) {
    // A failed first snapshot is not reported; the first read finds out.
  }
  ws_client_loop(svc, page, *tcp, from, act);
}

}  // namespace tavrin
