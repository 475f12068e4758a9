// Named devices in the service: the role of each device on each road (the
// control route, a page's WebSocket, the relay link), the devices' routes,
// and keys kept across a restart and refused once revoked.
#include <gtest/gtest.h>

#include <map>

#include "devices/device_store.h"
#include "engine/engine.h"
#include "support/test_support.h"
#include "util/encoding.h"
#include "ws_test_client.h"

namespace tavrin {
namespace {

using test::RawClient;
using test::TestService;
using test::WsTestClient;

std::string host(int port) { return "Host: 127.0.0.1:" + std::to_string(port) + "\r\n"; }

// From `source` (127.0.0.2: a device other than the operator's machine).
std::string request(int port, const std::string& method, const std::string& target, const std::string& body = "",
                    const char* source = nullptr) {
  RawClient c(port, false, source);
  c.send(method + " " + target + " HTTP/1.1\r\n" + host(port) + "Content-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body);
  return c.read_response();
}
int status_of(const std::string& r) { return r.size() > 12 ? std::stoi(r.substr(9, 3)) : 0; }
json body_of(const std::string& r) { return json::parse(r.substr(r.find("\r\n\r\n") + 4)); }

// Named devices made through the operator's route.
struct Made {
  std::string id, key;
};
Made make_device(int port, const std::string& name, const std::string& role) {
  const std::string r = request(port, "POST", "/api/devices", compact(json{{"name", name}, {"role", role}}));
  EXPECT_EQ(status_of(r), 200) << r;
  const json b = body_of(r);
  return {b["id"], b["key"]};
}

enum class Road { Http, Ws, Relay };
const char* road_name(Road r) { return r == Road::Http ? "http" : r == Road::Ws ? "ws" : "relay"; }

class DeviceRoles : public ::testing::Test {
 protected:
  TestService ts;
  Service& svc = *ts.svc;
  int port = svc.PORT;
  std::map<char, Made> devices;  // by role letter; the operator ('O') has none

  void SetUp() override {
    devices['J'] = make_device(port, "Juge 1", "judge");
    devices['S'] = make_device(port, "Table", "scorer");
    devices['V'] = make_device(port, "Écran", "viewer");
    devices['C'] = make_device(port, "Pupitre", "control");
  }

  // The state every case starts from: round 1 fought under 10-point-must,
  // the judge on the panel, nothing refused.
  void base_state() {
    MutexLock g(svc.LOCK);
    MatchState st;
    st.judging.system = RULES_TEN_POINT_MUST;
    st.judging.panel = svc.st.judging.panel;
    st.phase = Phase::Rest;
    st.phaseEndTs = svc.clock->wall_ms() + 60'000;
    st.currentRound = 1;
    svc.st = st;
  }

  // Sends `msg` as role `who` on `road`; true when the road answered it as refused.
  bool send(Road road, char who, const json& msg) {
    const std::string key = who == 'O' ? "" : devices[who].key;
    switch (road) {
      case Road::Http: {
        const std::string r = request(port, "POST", "/api/control" + (key.empty() ? "" : "?key=" + key), compact(msg));
        if (status_of(r) == 403) {
          EXPECT_EQ(body_of(r)["error"], "refused") << r;
          return true;
        }
        EXPECT_EQ(status_of(r), 200) << r;
        return false;
      }
      case Road::Ws: {
        WsTestClient c(port);
        c.send_raw(c.upgrade_request("", "/ws" + (key.empty() ? "" : "?key=" + key)));
        EXPECT_NE(c.read_until("\r\n\r\n").find(" 101 "), std::string::npos);
        EXPECT_TRUE(c.read_frame());  // the first snapshot
        auto device = c.read_frame();  // the device message
        EXPECT_TRUE(device && device->payload.find("\"device\"") != std::string::npos);
        c.send_frame(0x1, compact(msg));
        c.send_frame(0x1, R"({"action":"ping"})");
        bool refused = false;
        for (int i = 0; i < 50; ++i) {
          auto f = c.read_frame();
          if (!f) break;
          if (f->payload.find(R"("action":"refused")") != std::string::npos) refused = true;
          if (f->payload == R"({"action":"pong"})") return refused;
        }
        ADD_FAILURE() << "no pong";
        return refused;
      }
      case Road::Relay: {
        json m = msg;
        // The relay names a device's window by its key's digest.
        if (!key.empty()) m["relayKey"] = hex_lower(sha256(key));
        apply_action(svc, m["action"], m, relay_sender(svc, m));
        MutexLock g(svc.LOCK);
        return svc.st.refused && svc.st.refused->param == "role" && svc.st.refused->road == "relay";
      }
    }
    return false;
  }
};

TEST_F(DeviceRoles, EachRoleOnEachRoad) {
  struct Case {
    json msg;
    const char* permitted;  // roles whose sending is not refused
    const char* applies;    // roles whose sending changes the match
    std::function<json(const MatchState&)> probe;
  };
  const Case cases[] = {
      {{{"action", "score"}, {"corner", "A"}, {"field", "pts"}, {"delta", 1}}, "OSC", "OSC",
       [](const MatchState& s) { return json(s.coinA.pts); }},
      {{{"action", "knockdown"}, {"corner", "B"}}, "OSC", "OSC",
       [](const MatchState& s) { return json(s.judging.knockdowns[1]); }},
      {{{"action", "timerStart"}, {"timer", "A"}}, "OSC", "OSC",
       [](const MatchState& s) { return json(s.ring.timers[0].running); }},
      {{{"action", "settings"}, {"rounds", 7}}, "OC", "OC", [](const MatchState& s) { return json(s.totalRounds); }},
      {{{"action", "skipRest"}}, "OC", "OC", [](const MatchState& s) { return json(phase_name(s.phase)); }},
      {{{"action", "lockRound"}, {"round", 1}}, "OC", "OC",
       [](const MatchState& s) { return json(s.judging.locked.size()); }},
      // Anyone allowed may send a card; only a judge of the bout's is taken.
      {{{"action", "scorecard"}, {"round", 1}, {"A", 10}, {"B", 9}}, "OJC", "J",
       [](const MatchState& s) { return json(s.judging.cards.size()); }},
  };
  for (Road road : {Road::Http, Road::Ws, Road::Relay}) {
    for (const Case& c : cases) {
      for (char who : std::string("OJSVC")) {
        SCOPED_TRACE(std::string(road_name(road)) + " " + who + " " + compact(c.msg));
        base_state();
        json before;
        {
          MutexLock g(svc.LOCK);
          before = c.probe(svc.st);
        }
        const bool refused = send(road, who, c.msg);
        const bool permitted = std::string(c.permitted).find(who) != std::string::npos;
        const bool applies = std::string(c.applies).find(who) != std::string::npos;
        EXPECT_EQ(refused, !permitted);
        MutexLock g(svc.LOCK);
        EXPECT_EQ(c.probe(svc.st) != before, applies) << "before " << before << " after " << c.probe(svc.st);
        // A refusal is shown to every page, naming the action and the road.
        if (!permitted) {
          ASSERT_TRUE(svc.st.refused);
          EXPECT_EQ(svc.st.refused->action, c.msg["action"]);
          EXPECT_EQ(svc.st.refused->param, "role");
        }
      }
    }
  }
}

TEST_F(DeviceRoles, ADigestTheConsoleDoesNotKnowDoesNothingThroughTheRelay) {
  base_state();
  json m = {{"action", "settings"}, {"rounds", 9}, {"relayKey", std::string(64, 'a')}};
  apply_action(svc, m["action"], m, relay_sender(svc, m));
  MutexLock g(svc.LOCK);
  EXPECT_NE(svc.st.totalRounds, 9);
}

TEST_F(DeviceRoles, KeysOpenOnlyTheirRoutes) {
  const std::string judge = devices['J'].key, control = devices['C'].key;
  // A device key is no access key: from another machine, the operator's
  // routes stay closed to it.
  const char* lan = "127.0.0.2";
  for (const std::string& target : {"/api/devices", "/api/network", "/api/prefs", "/api/tunnel/status"})
    EXPECT_EQ(status_of(request(port, "GET", target + std::string("?key=") + control, "", lan)), 403) << target;
  EXPECT_EQ(status_of(request(port, "POST", "/api/devices?key=" + control, R"({"name":"x","role":"operator"})", lan)),
            403);
  EXPECT_EQ(status_of(request(port, "DELETE", "/api/devices/" + devices['V'].id + "?key=" + control, "", lan)), 403);
  EXPECT_EQ(status_of(request(port, "GET", "/api/ping?key=" + control, "", lan)), 200);
  EXPECT_EQ(status_of(request(port, "GET", "/api/ping", "", lan)), 403);
  // A wrong key opens nothing, even on the operator's machine.
  EXPECT_EQ(status_of(request(port, "GET", "/api/ping?key=" + judge + "x")), 403);
  EXPECT_EQ(status_of(request(port, "POST", "/api/control?key=nope", R"({"action":"start"})")), 403);
  EXPECT_EQ(status_of(request(port, "GET", "/api/ping?key=" + judge)), 200);
  // The cards: every judge's for the operator, its own for a judge, none for the others.
  EXPECT_EQ(status_of(request(port, "GET", "/api/judging")), 200);
  EXPECT_EQ(status_of(request(port, "GET", "/api/judging?key=" + judge)), 200);
  for (char who : std::string("SV")) EXPECT_EQ(status_of(request(port, "GET", "/api/judging?key=" + devices[who].key)), 403);
  // The list has no keys.
  const std::string list = request(port, "GET", "/api/devices");
  EXPECT_EQ(body_of(list)["devices"].size(), 4u);
  for (auto& [role, d] : devices) EXPECT_EQ(list.find(d.key), std::string::npos);
  // Names and roles the route refuses.
  for (const char* body : {R"({"name":"","role":"judge"})", R"({"name":"x","role":"referee"})", R"({"role":"judge"})",
                           R"({"name":"x"})", R"({"name":"a\u0007b","role":"judge"})"})
    EXPECT_EQ(status_of(request(port, "POST", "/api/devices", body)), 400) << body;
  EXPECT_EQ(status_of(request(port, "DELETE", "/api/devices/0000000000000000")), 404);
}

TEST(DeviceKeys, KeptAcrossARestartAndRefusedOnceRevoked) {
  test::TempDir data;
  auto in_data = [&](ServiceOptions& o) { o.paths.DATADIR = data.path(); };
  Made judge, viewer;
  {
    TestService ts(in_data);
    judge = make_device(ts.svc->PORT, "Juge 1", "judge");
    viewer = make_device(ts.svc->PORT, "Écran", "viewer");
  }
  TestService ts(in_data);
  const int port = ts.svc->PORT;
  EXPECT_EQ(status_of(request(port, "GET", "/api/ping?key=" + judge.key)), 200);
  {
    MutexLock g(ts.svc->LOCK);
    ASSERT_EQ(ts.svc->st.judging.panel.size(), 1u);  // the judge is the bout's again
    EXPECT_EQ(ts.svc->st.judging.panel[0].id, judge.id);
  }
  // A session opened before the revocation can do nothing after it.
  WsTestClient c(port);
  c.send_raw(c.upgrade_request("", "/ws?key=" + judge.key));
  ASSERT_NE(c.read_until("\r\n\r\n").find(" 101 "), std::string::npos);
  ASSERT_TRUE(c.read_frame());
  auto device = c.read_frame();
  ASSERT_TRUE(device);
  EXPECT_NE(device->payload.find(R"("role":"judge")"), std::string::npos);
  EXPECT_EQ(status_of(request(port, "DELETE", "/api/devices/" + judge.id)), 200);
  c.send_frame(0x1, R"({"action":"scorecard","round":1,"A":10,"B":9})");
  bool refused = false;
  for (int i = 0; i < 50 && !refused; ++i) {
    auto f = c.read_frame();
    if (!f) break;
    refused = f->payload.find(R"("action":"refused")") != std::string::npos;
  }
  EXPECT_TRUE(refused);
  for (const char* target : {"/api/ping?key=", "/api/judging?key=", "/api/state?key="})
    EXPECT_EQ(status_of(request(port, "GET", target + judge.key)), 403) << target;
  {
    MutexLock g(ts.svc->LOCK);
    EXPECT_TRUE(ts.svc->st.judging.panel.empty());
  }
  ts.svc->stop();
  TestService again(in_data);
  EXPECT_EQ(status_of(request(again.svc->PORT, "GET", "/api/ping?key=" + judge.key)), 403);
  EXPECT_EQ(status_of(request(again.svc->PORT, "GET", "/api/ping?key=" + viewer.key)), 200);
}

}  // namespace
}  // namespace tavrin
