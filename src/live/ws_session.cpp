#include "live/ws_session.h"

#include <cmath>

#include "engine/engine.h"
#include "http/access.h"
#include "http/routes.h"
#include "platform/socket.h"
#include "util/encoding.h"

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
    case WS_CLOSE: {
      // Echo the status code only, never the reason.
      const std::string_view code = f.payload.size() >= 2 ? std::string_view(f.payload).substr(0, 2) : std::string_view();
      session_write(svc, page, make_frame(WS_CLOSE, code), Kind::Control);
      return false;
    }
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
  std::optional<json> msg = parse_json_object(f.payload);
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
        svc.wake_tick_loop();  // the connection report changed: published at once on either feed
      }
      return true;
    }
  }
  try {
    (act ? act : apply_action)(svc, action, *msg, from);
  } catch (...) {
    // A failed action is dropped; the session goes on.
  }
  return true;
}

void ws_remove_and_close(Service& svc, const std::vector<PagePtr>& pages) {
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
  for (const PagePtr& p : pages) p->close();
  svc.wake_tick_loop();  // the connection report may have changed
}

void ws_client_loop(Service& svc, const PagePtr& page, Connection& in, const ActionOrigin& from, WsActionFn act) {
  try {
    for (;;) {
      WsReadResult f = ws_recv_frame(in, svc.settings.ws_max_payload);
      // Closed, or a frame over the bound: the session ends without a close frame.
      if (f.kind != WsReadResult::Frame) break;
      if (!ws_handle_frame(svc, page, f, from, act)) break;
    }
  } catch (...) {
    // Any failure inside the loop ends the session like a closed read.
  }
  ws_remove_and_close(svc, {page});
}

bool ws_handshake(Handler& h, const Request& req) {
  const std::string* key = req.header("Sec-WebSocket-Key");
  if (!key || key->empty()) return false;
  std::string head = h.status_head(101);
  head += "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ";
  head += ws_accept_value(*key);
  head += "\r\n";
  if (const std::string* origin = req.header("Origin"); origin && is_own_origin(h.svc, *origin)) {
    head += "Access-Control-Allow-Origin: ";
    head += *origin;
    head += "\r\n";
  }
  head += "\r\n";
  (void)h.conn->send_all(head.data(), head.size());
  return true;
}

void route_ws(Handler& h, const Request& req) {
  if (!ws_handshake(h, req)) {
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
  auto page = std::make_shared<PageConnection>(tcp, asks_changes_feed(req));
  ws_register_page(svc, page);
  svc.wake_tick_loop();  // an idle tick loop resumes publishing for this page
  try {
    const WsFrame first = make_frame(WS_TEXT, spaced(snapshot(svc)));
    if (page->write(first, PageConnection::Kind::First) == PageConnection::Result::Pending)
      svc.ws->request_flush(page);
  } catch (...) {
    // A failed first snapshot is not reported; the first read finds out.
  }
  ws_client_loop(svc, page, *tcp, action_origin(svc, req));
}

}  // namespace tavrin
