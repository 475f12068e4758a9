// The control surfaces' keyed HTTP API against a running Service over raw
// HTTP: who may act (keys, roles, revocation, other sites), what each path
// does to the match, and the button vocabulary it shares with OSC.
#include <gtest/gtest.h>

#include <functional>

#include "control/control_road.h"
#include "devices/device_store.h"
#include "match/engine.h"
#include "support/test_support.h"
#include "ws_test_client.h"

namespace tavrin {
namespace {

using test::RawClient;
using test::TestService;

// Drives the keyed HTTP and WebSocket paths of a live Service and judges them by two things: the
// answer on the wire and the match state read straight from the engine. The fixture starts a
// service and makes one control key; its request helper opens a new connection for each call and
// hands the raw reply to the parser, so the key is what links one request to the next. Tables of
// cases then go through that helper, first those that must leave the match in "ready", then those
// that change it step by step. The last two tests need no service: they call the button and query
// parsers directly.
struct Answer {
  int status = 0;
  std::string head;
  json body;
};

// Takes the status from the digits after the first space, so "HTTP/1.1 403 Forbidden" gives 403. A
// reply with no space in it, such as an empty one from a closed connection, keeps status 0 and
// fails any comparison with a real code.
Answer parse_answer(const std::string& raw) {
  Answer a;
  const size_t sp = raw.find(' ');
  if (sp != std::string::npos) a.status = std::atoi(raw.c_str() + sp + 1);
  // The first blank line parts head from body. If it is missing, substr(0, npos) makes the whole
  // text the head and the body stays null.
  const size_t end = raw.find("\r\n\r\n");
  a.head = raw.substr(0, end);
  if (end != std::string::npos) {
    auto j = parse_json(raw.substr(end + 4));
    // A body that is not JSON becomes null rather than an error here, so the test fails later at
    // its own comparison, with the case's name in the trace.
    a.body = j ? *j : json();
  }
  return a;
}

// GoogleTest builds a new fixture for each TEST_F, so every one of these tests starts with its own
// service and match, and no score or revocation leaks from one to the next.
class ControlApi : public ::testing::Test {
 protected:
  // Keep this order: members are initialised as declared, svc refers into ts, and control_key is
  // made through svc.
  TestService ts;
  Service& svc = *ts.svc;
  std::string control_key = svc.devices->create("Companion", DeviceRole::Control)->key;

  // Sends one request and returns the parsed answer. The target goes out as written, with no
  // escaping, which is what lets a case send a broken escape on purpose.
  Answer request(const std::string& method, const std::string& target, const std::string& extra_headers = "",
                 const std::string& body = "") {
    // The client lives for this call alone, so its connection cannot carry a right to act over to
    // the next request.
    RawClient c(svc.PORT);
    // A Host among the extra headers replaces the service's own.
    std::string req = method + " " + target + " HTTP/1.1\r\n" +
                      (extra_headers.find("Host:") == std::string::npos ? "Host: 127.0.0.1:" + std::to_string(svc.PORT) + "\r\n"
                                                                        : std::string()) +
                      extra_headers;
    // Without the length the service could not tell where a POST body ends. Other methods send
    // none, and their cases leave the body empty.
    if (method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n" + body;
    // EXPECT and not ASSERT: GoogleTest's fatal checks return without a value, so they do not
    // compile in a function that returns an Answer.
    EXPECT_TRUE(c.send(req));
    // The answer to HEAD has no body even if its head gives a length, so reading stops at the
    // blank line instead of waiting for bytes that never come.
    return parse_answer(method == "HEAD" ? c.read_until("\r\n\r\n") : c.read_response());
  }
  // Reads the engine itself rather than a response, so a request that is refused on the wire but
  // still acted would show. The name is copied into a string inside the callback.
  std::string phase() {
    return svc.match->with_state([](const MatchState& st) { return std::string(phase_name(st.phase)); });
  }
};

// Every way in that must not act: the match stays in "ready".
TEST_F(ControlApi, RefusedRequestsDoNotAct) {
  // Two keys that were validly issued but must not act: one has a role without control rights, the
  // other has the right role but is revoked before the cases run.
  auto judge = svc.devices->create("Juge 1", DeviceRole::Judge);
  auto revoked = svc.devices->create("Ancien", DeviceRole::Control);
  ASSERT_TRUE(judge && revoked);
  ASSERT_TRUE(svc.devices->revoke(revoked->device.id));
  const std::string own = "http://127.0.0.1:" + std::to_string(svc.PORT);
  // The error is compared as the whole JSON body, so an extra field in a refusal fails the case
  // too.
  struct Case {
    const char* name;
    std::string method, target, headers, body;
    int status;
    const char* error;
  };
  // 401 means no key was found, 403 that a key or an origin was turned down. The cases also fix
  // the order of the checks. The cross-site form gets 403 although its body is no JSON, so the
  // origin is judged before the body. The same kind of form from the service's own origin gets 400
  // and not 401, so the body is parsed before a key is called missing, as a JSON body may carry
  // it.
  const std::vector<Case> cases = {
      {"no key, loopback alone", "GET", "/api/v1/start", "", "", 401, "missing key"},
      {"the pages' token is no key", "GET", "/api/v1/start?tok=" + svc.control_token(), "", "", 401, "missing key"},
      {"empty key", "GET", "/api/v1/start?key=", "", "", 401, "missing key"},
      {"wrong key", "GET", "/api/v1/start?key=" + std::string(1, control_key[0] == 'x' ? 'y' : 'x') + control_key.substr(1), "", "", 403, "invalid key"},
      {"revoked key", "GET", "/api/v1/start?key=" + revoked->key, "", "", 403, "invalid key"},
      {"a judge's key", "GET", "/api/v1/start?key=" + judge->key, "", "", 403, "invalid key"},
      {"cross-site form post", "POST", "/api/v1/start",
       "Origin: http://evil.example\r\nContent-Type: application/x-www-form-urlencoded\r\n", "key=" + control_key, 403,
       "cross-site request"},
      {"cross-site post with the key", "POST", "/api/v1/start?key=" + control_key, "Origin: http://evil.example\r\n",
       "", 403, "cross-site request"},
      {"cross-site navigation with the key", "GET", "/api/v1/start?key=" + control_key, "Sec-Fetch-Site: cross-site\r\n",
       "", 403, "cross-site request"},
      {"form body without a key", "POST", "/api/v1/start",
       "Origin: " + own + "\r\nContent-Type: application/x-www-form-urlencoded\r\n", "action=start", 400,
       "body is not a JSON object"},
      {"own-origin page without a key", "POST", "/api/v1/start", "Origin: " + own + "\r\n", "{}", 401, "missing key"},
      {"unknown action", "GET", "/api/v1/launch?key=" + control_key, "", "", 404, "unknown action"},
      {"unknown button", "GET", "/api/v1/score/C/pts/+1?key=" + control_key, "", "", 404, "unknown action"},
      {"broken escape", "GET", "/api/v1/settings?key=" + control_key + "&rounds=%G1", "", "", 400, "bad query"},
      {"state by POST", "POST", "/api/v1/state?key=" + control_key, "", "", 405, "state is read with GET"},
      {"an action by HEAD", "HEAD", "/api/v1/start?key=" + control_key, "", "", 405, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = request(c.method, c.target, c.headers, c.body);
    EXPECT_EQ(a.status, c.status);
    // A HEAD answer has no body to compare, which is why that case leaves its error empty.
    if (c.method != "HEAD") {
      EXPECT_EQ(a.body, (json{{"ok", false}, {"error", c.error}}));
    }
    // Without this header a browser does not let a script from another origin read the answer.
    EXPECT_EQ(a.head.find("Access-Control-Allow-Origin"), std::string::npos);
    // Checked after each case and not once at the end, so the trace names the request that moved
    // the match.
    EXPECT_EQ(phase(), "ready");
  }
  // A Host that names another site is refused before any route, as everywhere.
  EXPECT_EQ(request("GET", "/api/v1/start?key=" + control_key, "Host: evil.example\r\n").status, 403);
  EXPECT_EQ(phase(), "ready");
}

// The cases share one match and run as a sequence: each check counts on what the earlier cases
// left. Insert or reorder with care.
TEST_F(ControlApi, EachPathActsAndAnswersTheSnapshot) {
  auto op = svc.devices->create("Régie", DeviceRole::Operator);
  ASSERT_TRUE(op);
  const std::string k = "key=" + control_key;
  struct Case {
    const char* name;
    std::string method, target, headers, body;
    std::function<void(const json& snap)> check;
  };
  // The duration shows the chain: the query sets 120, adjust/+10 makes it 130, adjust/-20 makes it
  // 110. Toggle likewise goes from ready to running, to paused and back to running, so its three
  // cases mean nothing in another order.
  const std::vector<Case> cases = {
      {"settings from the query, numbers converted", "GET", "/api/v1/settings?" + k + "&rounds=5&durationSec=120", "",
       "", [](const json& s) {
         // The query holds the text "5" while the check wants a JSON number. A value passed on as
         // a string would not compare equal.
         EXPECT_EQ(s["totalRounds"], 5);
         EXPECT_EQ(s["roundDuration"], 120);
       }},
      {"settings from a JSON body with its key", "POST", "/api/v1/settings", "Content-Type: application/json\r\n",
       R"({"key":")" + control_key + R"(","rounds":4})", [](const json& s) { EXPECT_EQ(s["totalRounds"], 4); }},
      {"a bearer key", "POST", "/api/v1/setCountMode", "Authorization: Bearer " + control_key + "\r\n",
       R"({"mode":"countup"})", [](const json& s) { EXPECT_EQ(s["countMode"], "countup"); }},
      {"an operator's key", "GET", "/api/v1/adjust/+10?key=" + op->key, "", "",
       [](const json& s) { EXPECT_EQ(s["roundDuration"], 130); }},
      {"adjust below", "GET", "/api/v1/adjust/-20?" + k, "", "",
       [](const json& s) { EXPECT_EQ(s["roundDuration"], 110); }},
      {"score", "GET", "/api/v1/score/A/pts/+1?" + k, "", "", [](const json& s) { EXPECT_EQ(s["coins"]["A"]["pts"], 1); }},
      {"score by delta in the query", "GET", "/api/v1/score/B/warn?" + k + "&delta=2", "", "",
       [](const json& s) { EXPECT_EQ(s["coins"]["B"]["warn"], 2); }},
      {"a side timer", "GET", "/api/v1/timer/B/start?" + k, "", "",
       [](const json& s) { EXPECT_EQ(s["bout"]["timers"][1]["state"], "running"); }},
      {"toggle starts", "GET", "/api/v1/toggle?" + k, "", "", [](const json& s) { EXPECT_EQ(s["phase"], "running"); }},
      {"toggle pauses", "GET", "/api/v1/toggle?" + k, "", "", [](const json& s) { EXPECT_EQ(s["phase"], "paused"); }},
      {"toggle resumes", "POST", "/api/v1/toggle?" + k, "", "", [](const json& s) { EXPECT_EQ(s["phase"], "running"); }},
      {"result", "GET", "/api/v1/result/A/ko?" + k, "", "", [](const json& s) {
         // The next case reads this result again through the state path, which shows that it was
         // stored and not merely echoed in this answer.
         EXPECT_EQ(s["bout"]["result"]["winner"], "A");
         EXPECT_EQ(s["bout"]["result"]["method"], "ko");
       }},
      {"state", "GET", "/api/v1/state?" + k, "", "", [](const json& s) { EXPECT_EQ(s["bout"]["result"]["method"], "ko"); }},
      {"own origin is fine", "GET", "/api/v1/stop?" + k, "Origin: http://localhost:" + std::to_string(svc.PORT) + "\r\n",
       "", [](const json& s) { EXPECT_EQ(s["phase"], "ready"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = request(c.method, c.target, c.headers, c.body);
    // Fatal on purpose: a failed step would leave the wrong state for the cases after it, and an
    // error answer has no snapshot to check.
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.body["ok"], true);
    EXPECT_EQ(a.head.find("Access-Control-Allow-Origin"), std::string::npos);
    c.check(a.body["snapshot"]);
  }
}

// A revoked key stops acting at once, on the next request.
TEST_F(ControlApi, RevocationTakesEffectAtOnce) {
  auto d = svc.devices->create("Stream Deck", DeviceRole::Control);
  ASSERT_TRUE(d);
  // Proves the key worked before it is revoked and brings A's points to 1.
  EXPECT_EQ(request("GET", "/api/v1/score/A/pts/+1?key=" + d->key).status, 200);
  ASSERT_TRUE(svc.devices->revoke(d->device.id));
  EXPECT_EQ(request("GET", "/api/v1/score/A/pts/+1?key=" + d->key).status, 403);
  // Had the second request acted before it was refused, the points would be 2.
  EXPECT_EQ(svc.match->with_state([](const MatchState& st) { return st.coinA.pts; }), 1);
}

// A control surface's WebSocket: opened with its key (the pages' access check
// does not apply), refused with a wrong one, and its actions stop once the
// key is revoked, though the session stays open.
TEST_F(ControlApi, KeyedSessionActsUntilRevoked) {
  {
    // These two sessions must fail for different reasons: the first has a key that does not exist,
    // the second a good key but a foreign Origin. A valid key does not excuse the Origin.
    // rfind(text, 0) == 0 tests that the reply starts with the text.
    test::WsTestClient bad(svc.PORT);
    bad.send_raw(bad.upgrade_request("", "/ws?feed=changes&key=nope"));
    EXPECT_EQ(bad.read_until("\r\n\r\n").rfind("HTTP/1.1 403", 0), 0u);
    test::WsTestClient foreign(svc.PORT);
    foreign.send_raw(foreign.upgrade_request("Origin: http://evil.example\r\n", "/ws?key=" + control_key));
    EXPECT_EQ(foreign.read_until("\r\n\r\n").rfind("HTTP/1.1 403", 0), 0u);
  }
  auto d = svc.devices->create("Stream Deck", DeviceRole::Control);
  ASSERT_TRUE(d);
  test::WsTestClient ws(svc.PORT);
  ws.send_raw(ws.upgrade_request("", "/ws?feed=changes&key=" + d->key));
  // The 101 head has to be read before any frame is sent, as the connection speaks WebSocket only
  // from there on.
  ASSERT_EQ(ws.read_until("\r\n\r\n").rfind("HTTP/1.1 101", 0), 0u);
  // The session's device is the key's: its first messages name it.
  ASSERT_NE(ws.read_until(d->device.id).find(d->device.id), std::string::npos);
  ASSERT_TRUE(ws.send_frame(0x1, R"({"action":"toggle"})"));
  // The action is handled on the service's side after the send returns, so the phase is polled
  // rather than read once.
  EXPECT_TRUE(test::wait_until([&] { return phase() == "running"; }));
  ASSERT_TRUE(svc.devices->revoke(d->device.id));
  // The send succeeds because the socket is still open; it says nothing about the action. A pause
  // that was obeyed would turn "running" into "paused".
  ASSERT_TRUE(ws.send_frame(0x1, R"({"action":"pause"})"));
  ASSERT_TRUE(ws.send_frame(0x1, R"({"action":"ping"})"));
  EXPECT_NE(ws.read_until("pong").find("pong"), std::string::npos);  // read after the pause: it was handled
  EXPECT_EQ(phase(), "running");
}

// Maps path segments to the message the engine gets, with no service running. Messages are
// compared whole, so a missing or surplus field fails.
TEST(ControlButtons, Vocabulary) {
  // The cases keep pointers to this value, so it has to outlive the table.
  const json five = 5;
  struct Case {
    std::vector<std::string> segs;
    const json* value;
    // Empty means that the segments name no button.
    std::optional<json> message;
  };
  // A delta comes from the last segment or from the separate value: {"adjust", "+10"} gives 10,
  // {"adjust"} with five gives 5, and with neither there is no message. Surplus segments are
  // refused, not ignored, as {"start", "now"} shows.
  const std::vector<Case> cases = {
      {{"start"}, nullptr, json{{"action", "start"}}},
      {{"toggle"}, nullptr, json{{"action", "toggle"}}},
      {{"next"}, nullptr, json{{"action", "nextBout"}}},
      {{"adjust", "+10"}, nullptr, json{{"action", "adjustTime"}, {"delta", 10}}},
      {{"adjust"}, &five, json{{"action", "adjustTime"}, {"delta", 5}}},
      {{"adjust"}, nullptr, std::nullopt},
      {{"adjust", "ten"}, nullptr, std::nullopt},
      {{"score", "A", "pts", "+1"}, nullptr, json{{"action", "score"}, {"corner", "A"}, {"field", "pts"}, {"delta", 1}}},
      {{"score", "B", "pen"}, &five, json{{"action", "score"}, {"corner", "B"}, {"field", "pen"}, {"delta", 5}}},
      {{"score", "B", "ko", "1"}, nullptr, std::nullopt},
      {{"timer", "N", "reset"}, nullptr, json{{"action", "timerReset"}, {"timer", "N"}}},
      {{"timer", "C", "start"}, nullptr, std::nullopt},
      {{"timer", "A", "pause"}, nullptr, std::nullopt},
      {{"result", "draw", "decision"}, nullptr, json{{"action", "result"}, {"winner", "draw"}, {"method", "decision"}}},
      {{"result", "X", "ko"}, nullptr, std::nullopt},
      {{"start", "now"}, nullptr, std::nullopt},
      {{}, nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    // The table has no name column, so the segments themselves identify a failing case.
    SCOPED_TRACE(compact(json(c.segs)));
    EXPECT_EQ(button_message(c.segs, c.value), c.message);
  }
}

// A query value turns into a number or boolean when the whole text is one; otherwise it stays
// text, unchanged.
TEST(ControlButtons, QueryScalars) {
  // "1e3" is a number but "1e" is not, and "12 " keeps its trailing space as text. ".5" and "5."
  // stay text, since JSON wants digits on both sides of the point. The 19-digit value stays text
  // although it would fit a signed 64-bit integer.
  const std::vector<std::pair<std::string, json>> cases = {
      {"true", true},  {"false", false}, {"12", 12},    {"+10", 10},       {"-3", -3},         {"2.5", 2.5},
      {"1e3", 1000.0}, {"1e", "1e"},     {"", ""},      {"True", "True"}, {"12 ", "12 "},     {"0x10", "0x10"},
      {".5", ".5"},    {"5.", "5."},     {"Coin Rouge", "Coin Rouge"},    {"1234567890123456789", "1234567890123456789"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(query_scalar(text), want) << text;
  // A plus sign stays a plus, unlike in form encoding. Turned into a space, the "+1" of a score
  // path would no longer be a delta.
  EXPECT_EQ(percent_decode("Coin%20Rouge+1"), "Coin Rouge+1");
  EXPECT_EQ(percent_decode("%e2%80%94"), "\xe2\x80\x94");
  // One cut or non-hex escape fails the whole text, with no partial result.
  EXPECT_EQ(percent_decode("%4"), std::nullopt);
  EXPECT_EQ(percent_decode("%zz"), std::nullopt);
}

}  // namespace
}  // namespace tavrin
