// The show clients inside a running service, so the sanitizer passes see
// their threads: the OBS link against an in-process obs-websocket stand-in
// (Hello with authentication, Identify, SetInputSettings for changes, a drop
// and the reconnection), and the automations' lanes with a target that never
// answers beside one that does.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "match/engine.h"
#include "platform/socket.h"
#include "show/obs_link.h"
#include "show/show_hub.h"
#include "support/test_support.h"
#include "ws/ws_codec.h"

using namespace tavrin;
using namespace tavrin::test;

namespace {

// Accepts connections on loopback and runs `serve` for each on a thread.
class StandIn {
 public:
  // Port 0 lets the system pick a free port, which port() then reports. The accept thread starts
  // in the body, once all the members it uses exist, and ends when accept returns null.
  explicit StandIn(std::function<void(std::shared_ptr<TcpConnection>)> serve)
      : listener_(AF_INET, "127.0.0.1", 0), serve_(std::move(serve)) {
    accept_ = std::thread([this] {
      while (auto c = listener_.accept()) {
        // The lock covers both lists, because drop_all walks the connections from the test's
        // thread while this one adds to them.
        std::lock_guard<std::mutex> g(mu_);
        conns_.push_back(c);
        threads_.emplace_back([this, c] { serve_(c); });
      }
    });
  }
  // The order matters. Closing the listener ends the accept loop, and joining it means no
  // connection or thread is added afterwards. Closing the connections then wakes the serving
  // threads from their reads so that they can be joined. Those threads don't take mu_, so holding
  // it during the joins can't deadlock.
  ~StandIn() {
    listener_.close();
    accept_.join();
    std::lock_guard<std::mutex> g(mu_);
    for (auto& c : conns_) c->close();
    for (auto& t : threads_) t.join();
  }
  int port() const { return listener_.port(); }
  // The listener stays open, so a client that was dropped can connect again.
  void drop_all() {
    std::lock_guard<std::mutex> g(mu_);
    for (auto& c : conns_) c->close();
  }

 private:
  Listener listener_;
  std::function<void(std::shared_ptr<TcpConnection>)> serve_;
  std::mutex mu_;
  std::vector<std::shared_ptr<TcpConnection>> conns_;
  std::vector<std::thread> threads_;
  std::thread accept_;
};

// Reads an HTTP request head; "" when the peer went away.
std::string read_head(TcpConnection& c) {
  std::string head;
  char ch;
  // Reading one byte at a time stops exactly after the blank line, so WebSocket frames sent right
  // behind the head are left for ws_recv_frame.
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (c.read(&ch, 1) != 1) return "";
    head += ch;
  }
  return head;
}

// Shared by the test and one serving thread per connection, under mu. Tests declare it before the
// StandIn so that it outlives those threads.
struct ObsState {
  std::mutex mu;
  int identified = 0, refused = 0;
  std::vector<std::pair<std::string, std::string>> texts;  // input, text
  // Returns a copy made under the lock, oldest text first, so the caller can examine it while more
  // texts arrive.
  std::vector<std::string> of(const std::string& input) {
    std::lock_guard<std::mutex> g(mu);
    std::vector<std::string> out;
    for (auto& [i, t] : texts)
      if (i == input) out.push_back(t);
    return out;
  }
};

void serve_obs(std::shared_ptr<TcpConnection> c, const std::string& password, ObsState& s) {
  const std::string head = read_head(*c);
  const size_t k = head.find("Sec-WebSocket-Key: ");
  if (k == std::string::npos) return;
  // The header name with its colon and space is 19 characters long; the key runs from there to the
  // end of the line.
  const std::string key = head.substr(k + 19, head.find("\r\n", k) - k - 19);
  const std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
                             ws_accept_value(key) + "\r\n\r\n";
  static_cast<Connection&>(*c).send_all(answer);
  ws_send_frame(*c, WS_TEXT, R"({"op":0,"d":{"rpcVersion":1,"authentication":{"challenge":"ch4ll","salt":"s4lt"}}})");
  for (;;) {
    WsReadResult r = ws_recv_frame(*c, 1 << 20);
    if (r.kind != WsReadResult::Frame || r.opcode == WS_CLOSE) return;
    auto m = parse_json_object(r.payload);
    if (!m) continue;
    if ((*m)["op"] == 1) {
      // A missing authentication field reads as "", so it is refused like a wrong password.
      if ((*m)["d"].value("authentication", "") != obs_auth_string(password, "s4lt", "ch4ll")) {
        std::lock_guard<std::mutex> g(s.mu);
        ++s.refused;
        // A close frame starts with its code in two bytes, high byte first: 0x0f * 256 + 0xa9 =
        // 3840 + 169 = 4009.
        ws_send_frame(*c, WS_CLOSE, std::string("\x0f\xa9", 2));  // 4009
        return;
      }
      {
        std::lock_guard<std::mutex> g(s.mu);
        ++s.identified;
      }
      ws_send_frame(*c, WS_TEXT, R"({"op":2,"d":{"negotiatedRpcVersion":1}})");
    } else if ((*m)["op"] == 6) {
      const json& d = (*m)["d"];
      if (d["requestType"] == "SetInputSettings") {
        std::lock_guard<std::mutex> g(s.mu);
        s.texts.emplace_back(d["requestData"]["inputName"], d["requestData"]["inputSettings"]["text"]);
      }
      // Every request is answered under its own requestId, which ties the answer to the request,
      // even when its type is not recorded.
      ws_send_frame(*c, WS_TEXT, compact(json{{"op", 7}, {"d", {{"requestId", d["requestId"]}, {"requestStatus", {{"result", true}, {"code", 100}}}}}}));
    }
  }
}

}  // namespace

TEST(ShowLink, ObsGetsEachChangeAndComesBackAfterADrop) {
  ObsState s;
  StandIn obs([&](std::shared_ptr<TcpConnection> c) { serve_obs(c, "pw", s); });
  TestService ts;
  Service& svc = *ts.svc;
  svc.show->obs.configure({"ws://127.0.0.1:" + std::to_string(obs.port()), "pw", default_obs_map()});
  ASSERT_TRUE(wait_until([&] { return !s.of("Tavrin clock").empty(); }, std::chrono::seconds(10)));
  EXPECT_EQ(s.of("Tavrin clock").back(), "05:00");
  EXPECT_EQ(svc.show->obs.status_json()["state"], "connected");

  apply_action(svc, "score", {{"corner", "B"}, {"field", "warn"}, {"delta", 2}});
  ASSERT_TRUE(wait_until([&] { auto v = s.of("Tavrin warnB"); return !v.empty() && v.back() == "2"; }));
  // The name went out once on connecting; the warning that followed must not have sent it again.
  EXPECT_EQ(s.of("Tavrin nameA").size(), 1u) << "an unchanged value is sent once";

  obs.drop_all();
  // One Identify from the first connection and one from the reconnection.
  ASSERT_TRUE(wait_until([&] { std::lock_guard<std::mutex> g(s.mu); return s.identified == 2; }, std::chrono::seconds(10)));
  ASSERT_TRUE(wait_until([&] { return s.of("Tavrin nameA").size() == 2; })) << "everything again after the drop";

  svc.show->obs.configure({"ws://127.0.0.1:" + std::to_string(obs.port()), "wrong", default_obs_map()});
  ASSERT_TRUE(wait_until([&] { std::lock_guard<std::mutex> g(s.mu); return s.refused >= 1; }));
  ASSERT_TRUE(wait_until([&] { return svc.show->obs.status_json()["state"] == "error"; }));
  EXPECT_EQ(svc.show->obs.status_json()["error"], "mot de passe OBS refusé");
}

TEST(ShowLink, ADeadTargetHoldsUpItsOwnLaneOnly) {
  std::atomic<int> answered{0};
  StandIn alive([&](std::shared_ptr<TcpConnection> c) {
    // A connection closed before a full request is not counted as answered.
    if (read_head(*c).empty()) return;
    answered.fetch_add(1);
    static_cast<Connection&>(*c).send_all(std::string_view("HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n"));
  });
  // Takes in the request and never replies; the read returns 0 or less once the client gives up,
  // which ends the thread.
  StandIn dead([](std::shared_ptr<TcpConnection> c) {
    char b[256];
    while (c->read(b, sizeof b) > 0) {
    }
  });
  TestService ts;
  Service& svc = *ts.svc;
  json rules = json::array();
  for (int i = 0; i < 3; ++i)  // three sends queued on the dead lane
    rules.push_back({{"when", "scoreChange"}, {"action", {{"type", "http"}, {"url", "http://127.0.0.1:" + std::to_string(dead.port()) + "/"}}}});
  // The live rule comes last, so in a single queue it would wait behind all three dead ones.
  rules.push_back({{"when", "scoreChange"}, {"action", {{"type", "http"}, {"url", "http://127.0.0.1:" + std::to_string(alive.port()) + "/?p={{ptsA}}"}}}});
  ASSERT_EQ(svc.show->set_rules({{"rules", rules}}, std::make_shared<const json>(snapshot(svc))), "");
  apply_action(svc, "score", {{"corner", "A"}, {"field", "pts"}, {"delta", 1}});
  // The 1.5 s limit is shorter than the 2 s that a single dead request lasts, so a live send
  // queued behind even one of them would miss it.
  ASSERT_TRUE(wait_until([&] { return answered.load() == 1; }, std::chrono::milliseconds(1500)))
      << "the live target is not held behind the dead one";
  // The dead sends follow one another at about 2 s each, some 6 s in all, hence the longer
  // deadline.
  ASSERT_TRUE(wait_until([&] {
    int failed = 0;
    // Kept in a variable because the loop refers to a part of it; a temporary could be destroyed
    // before the loop runs.
    const json status = svc.show->status_json();
    for (const auto& e : status["automations"]["last"]) failed += !e["ok"].get<bool>();
    return failed == 3;
  }, std::chrono::seconds(10))) << svc.show->status_json()["automations"]["last"].dump();
  const json status = svc.show->status_json();
  for (const auto& e : status["automations"]["last"]) {
    if (e["ok"].get<bool>()) continue;
    // The lower bound leaves a little room for timer error. The upper one is under two time-outs,
    // so a duration that included the wait behind an earlier send would fail.
    EXPECT_GE(e["ms"].get<int64_t>(), 1900);
    EXPECT_LT(e["ms"].get<int64_t>(), 3000) << "each request held to 2 s";
  }
}
