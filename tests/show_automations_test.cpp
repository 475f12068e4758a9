// Automations' pure parts: which events a change of the match makes, the
// placeholders, the OSC bytes, the rules kept from what a client sends, and
// the target addresses the show clients accept.
#include <gtest/gtest.h>

#include "match/engine.h"
#include "show/automations.h"
#include "show/http_client.h"
#include "show/obs_link.h"
#include "show/vmix.h"
#include "support/test_support.h"

using namespace tavrin;
using namespace tavrin::test;

namespace {

// Flattens events to texts, such as "timerStart:N" for a timer's event and "pause" for one without
// a timer, so that a whole list compares in one line and in order.
std::vector<std::string> names(const std::vector<ShowEvent>& evs) {
  std::vector<std::string> out;
  for (const auto& e : evs) out.push_back(e.timer.empty() ? e.name : e.name + ":" + e.timer);
  return out;
}

}  // namespace

TEST(Automations, EachChangeOfTheMatchMakesItsEventsOnce) {
  // The service does not run, so time moves only when a step advances the clock.
  TestService ts{nullptr, /*run=*/false};
  Service& svc = *ts.svc;
  // Short periods keep the steps below easy to follow: rounds of 20 s with 10 s of rest.
  apply_action(svc, "settings", {{"rounds", 2}, {"durationSec", 20}, {"rest", 10}});
  json prev = snapshot(svc);
  // With no previous snapshot there is nothing to compare, so joining a match already under way
  // must not fire rules.
  EXPECT_TRUE(detect_events(nullptr, prev).empty()) << "nothing before a first state";
  // Each step: what the operator (or the clock) does, and the events it makes.
  struct Step {
    // The steps depend on each other. From 20 s, 5 s leave 15 and make nothing; 5.5 s more leave
    // 9.5 and cross the ten-second mark. The 121 s of timer N do not count against the paused
    // round, so the next 10 s end it.
    std::function<void()> act;
    // Compared in order: starting timer N during a round gives the pause first, then the timer's
    // start.
    std::vector<std::string> want;
  } steps[] = {
      {[&] { apply_action(svc, "start", json::object()); }, {"roundStart"}},
      {[&] { ts.clock->advance_ms(5000); }, {}},
      {[&] { ts.clock->advance_ms(5500); }, {"last10s"}},
      {[&] { apply_action(svc, "pause", json::object()); }, {"pause"}},
      {[&] { apply_action(svc, "resume", json::object()); }, {"resume"}},
      {[&] { apply_action(svc, "score", {{"corner", "B"}, {"field", "pen"}, {"delta", 1}}); }, {"scoreChange"}},
      {[&] { apply_action(svc, "timerStart", {{"timer", "N"}}); }, {"pause", "timerStart:N"}},
      {[&] { ts.clock->advance_ms(121000); }, {"timerEnd:N"}},
      {[&] { apply_action(svc, "resume", json::object()); }, {"resume"}},
      {[&] { ts.clock->advance_ms(10000); }, {"roundEnd"}},
      {[&] { ts.clock->advance_ms(3000); }, {"restStart"}},
      {[&] { ts.clock->advance_ms(10000); }, {"restEnd"}},
      {[&] { apply_action(svc, "result", {{"winner", "A"}, {"method", "ko"}}); }, {"result"}},
      {[&] { apply_action(svc, "result", {{"winner", "A"}, {"method", "ko"}}); ts.clock->advance_ms(0); }, {}},
  };
  int i = 0;
  for (auto& s : steps) {
    s.act();
    // Brings the state up to the clock before the snapshot, otherwise a step that only advances
    // time could show no change.
    svc.match->with_state([&](MatchState& st) {
      tick(st, ts.clock->wall_ms());
    });
    json cur = snapshot(svc);
    EXPECT_EQ(names(detect_events(&prev, cur)), s.want) << "step " << i;
    // The next step compares against this snapshot, so a change already reported is not reported
    // again. The repeated result in the last step relies on it.
    prev = cur;
    ++i;
  }
}

TEST(Automations, EventsOfTheRelayAndTheCard) {
  // Bare snapshots with only the fields that matter here: detect_events must accept one where the
  // others are absent.
  json a = {{"tunnelStatus", "connecting"}, {"finished", false}, {"bout", {{"number", 1}}}};
  json b = a;
  b["tunnelStatus"] = "active";
  EXPECT_EQ(names(detect_events(&a, b)), (std::vector<std::string>{"relayUp"}));
  // The same two snapshots the other way round: the direction of the change picks the event.
  EXPECT_EQ(names(detect_events(&b, a)), (std::vector<std::string>{"relayDown"}));
  json c = a;
  c["bout"]["number"] = 2;
  c["finished"] = true;
  // Two changes in one comparison give both events, and their order is part of what is checked.
  EXPECT_EQ(names(detect_events(&a, c)), (std::vector<std::string>{"nextBout", "boutFinished"}));
}

TEST(Automations, PlaceholdersAreFilledAndEncodedInUrls) {
  // The name holds a two-byte letter, spaces and an ampersand. In a URL they become %C3%AB, %20
  // and %26, while the template's own "?" and "=" stay as written.
  const std::map<std::string, std::string> v = {{"nameA", "Zoë & Co"}, {"clock", "04:59"}};
  struct Case {
    const char* text;
    bool url;
    const char* want;
  } cases[] = {
      {"{{nameA}} at {{clock}}", false, "Zoë & Co at 04:59"},
      {"/x?a={{nameA}}", true, "/x?a=Zo%C3%AB%20%26%20Co"},
      {"{{unknown}} {{clock", false, "{{unknown}} {{clock"},
      {"", false, ""},
  };
  // An unknown name or an unclosed brace is left in the text as it stands, so a typing mistake
  // shows up in the output instead of vanishing.
  for (const auto& c : cases) EXPECT_EQ(fill_placeholders(c.text, v, c.url), c.want) << c.text;
}

TEST(Automations, OscMessagesArePaddedToFourBytes) {
  // One argument of each kind, giving the type tags s, i and f after the comma.
  const std::string m = osc_message("/tavrin/clock", {json("04:59"), json(3), json(1.5)});
  // The lengths are given because a string built from a bare literal would stop at its first NUL.
  // The address has 13 characters and takes 3 NULs to reach 16. The tags already fill 4 bytes but
  // still need a terminator, so they grow to 8. The numbers are big-endian: 3 is 00 00 00 03 and
  // 1.5 is 3F C0 00 00.
  const std::string want = std::string("/tavrin/clock\0\0\0", 16) + std::string(",sif\0\0\0\0", 8) +
                           std::string("04:59\0\0\0", 8) + std::string("\0\0\0\3", 4) + std::string("\x3f\xc0\0\0", 4);
  EXPECT_EQ(m, want);
}

TEST(Automations, OnlyWellFormedRulesAreKept) {
  json rules = json::array({
      {{"when", "roundStart"}, {"action", {{"type", "http"}, {"url", "http://127.0.0.1:9/x"}, {"headers", {{"A", "b"}, {"N", 1}}}}}},
      {{"when", "roundStart"}, {"action", {{"type", "http"}, {"url", "file:///etc/passwd"}}}},
      {{"when", "never"}, {"action", {{"type", "http"}, {"url", "http://127.0.0.1/"}}}},
      {{"when", "pause"}, {"action", {{"type", "osc"}, {"host", "127.0.0.1"}, {"port", 70000}, {"address", "/a"}}}},
      {{"when", "pause"}, {"action", {{"type", "osc"}, {"host", "127.0.0.1"}, {"port", 9000}, {"address", "/a"}, {"args", {"{{clock}}", 2}}}}},
      {{"when", "result"}, {"action", {{"type", "obs"}, {"requestType", "SetCurrentProgramScene"}, {"requestData", {{"sceneName", "Result"}}}}}},
      {{"when", "result"}, {"action", {{"type", "shell"}, {"command", "rm"}}}},
      {{"when", "restStart"}, {"action", {{"type", "vmix"}, {"function", "Fade"}}}, {"enabled", false}},
  });
  json kept = clean_rules(rules);
  // Of eight rules four fall: a file: address, an unknown event, port 70000, which is above 65535,
  // and an unknown action type. One bad rule does not cost the others, and those kept close up in
  // their order, so the fifth sent is now kept[1].
  ASSERT_EQ(kept.size(), 4u);
  EXPECT_EQ(kept[0]["action"]["headers"], (json{{"A", "b"}})) << "a header that is not a text is left out";
  // Arguments keep their JSON types and their placeholders; the number is not turned into text.
  EXPECT_EQ(kept[1]["action"]["args"], (json{"{{clock}}", 2}));
  EXPECT_EQ(kept[2]["action"]["requestType"], "SetCurrentProgramScene");
  // A rule that is switched off is still well formed and must survive cleaning, or it could not be
  // switched on again.
  EXPECT_EQ(kept[3]["enabled"], false);
  // Something other than a list is refused whole with an exception, not cleaned down to nothing.
  EXPECT_THROW(clean_rules(json::object()), std::invalid_argument);
}

TEST(ShowClients, TargetAddresses) {
  struct Case {
    // Refused addresses give only the first two values; the rest are then zero or null.
    const char* url;
    bool ok;
    bool tls;
    const char* host;
    // Without a port in the address, http gives 80 and https 443. Ports 0 and 99999 lie outside
    // the valid range and refuse the address.
    int port;
    const char* target;
  } cases[] = {
      {"http://127.0.0.1:8088", true, false, "127.0.0.1", 8088, "/"},
      {"https://example.org/hook?a=1", true, true, "example.org", 443, "/hook?a=1"},
      {"http://[::1]:9000/x", true, false, "::1", 9000, "/x"},
      {"http://host?q", true, false, "host", 80, "/?q"},
      {"http://user@host/", false},
      {"http://host:0/", false},
      {"http://host:99999/", false},
      {"http://ho st/", false},
      {"ftp://host/", false},
      {"http://", false},
  };
  for (const auto& c : cases) {
    HttpUrl u;
    ASSERT_EQ(parse_http_url(c.url, u), c.ok) << c.url;
    // A refused row has a null host and target, which must not reach the string comparisons below.
    if (!c.ok) continue;
    EXPECT_EQ(u.tls, c.tls) << c.url;
    EXPECT_EQ(u.host, c.host) << c.url;
    EXPECT_EQ(u.port, c.port) << c.url;
    // The target is what goes on the request line, so it begins with a slash even when the address
    // has a query and no path: "?q" becomes "/?q".
    EXPECT_EQ(u.target, c.target) << c.url;
  }
  std::string host, path;
  int port = 0;
  EXPECT_TRUE(parse_ws_url("ws://127.0.0.1", host, port, path));
  EXPECT_EQ(port, 4455) << "OBS's own port by default";
  EXPECT_TRUE(parse_ws_url("ws://[::1]:4460/x", host, port, path));
  // The brackets only keep the colons of an IPv6 address apart from the port, and are removed from
  // the host.
  EXPECT_EQ(host, "::1");
  EXPECT_EQ(port, 4460);
  EXPECT_EQ(path, "/x");
  // TLS, an empty host, an empty or non-numeric port, a user part and another scheme are all
  // refused.
  for (const char* bad : {"wss://h", "ws://", "ws://h:", "ws://h:x", "ws://a@h", "http://h"})
    EXPECT_FALSE(parse_ws_url(bad, host, port, path)) << bad;
}

TEST(ShowClients, VmixDocumentsAndRequests) {
  ShowValues v;
  // The value holds characters that the two formats escape differently, and "next" is empty: it
  // must still appear, with an empty text.
  v.items = {{"clock", "04:59"}, {"nameA", "A&B <\"x\">"}, {"next", ""}};
  // Keys get a capital first letter and ".Text". JSON escapes the quotes alone; the XML form also
  // has to escape the ampersand and the angle brackets.
  EXPECT_EQ(vmix_json(v), R"([{"Clock.Text":"04:59","NameA.Text":"A&B <\"x\">","Next.Text":""}])");
  EXPECT_EQ(vmix_xml(v),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<data><row><Clock.Text>04:59</Clock.Text>"
            "<NameA.Text>A&amp;B &lt;&quot;x&quot;&gt;</NameA.Text><Next.Text></Next.Text></row></data>");
  // The base ends in a slash here and has none in the next call; both must give a single slash
  // before "api".
  EXPECT_EQ(vmix_settext_url("http://127.0.0.1:8088/", "Score 1", "NameA.Text", "Zoë & Co"),
            "http://127.0.0.1:8088/api/?Function=SetText&Input=Score%201&SelectedName=NameA.Text&Value=Zo%C3%AB%20%26%20Co");
  // An empty input and value are left out of the query altogether.
  EXPECT_EQ(vmix_function_url("http://h:8088", "Fade", "", ""), "http://h:8088/api/?Function=Fade");
}

TEST(ShowClients, AnswersOfTargets) {
  struct Case {
    const char* got;
    int status;
    const char* body;
    bool complete;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 200, "ok", true},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nok", 200, "ok", false},
      {"HTTP/1.0 404 Not Found\r\n\r\n", 404, "", false},  // no length: read to the end
      {"HTTP/1.1 2x0 OK\r\n\r\n", 0, "", false},
      {"SSH-2.0-OpenSSH\r\n", 0, "", false},
      {"", 0, "", false},
  };
  for (const auto& c : cases) {
    // Parsing works on whatever has arrived: 2 of 5 announced bytes still give status 200 and the
    // body "ok", and only http_answer_complete tells that more is due.
    HttpAnswer a = parse_http_answer(c.got);
    EXPECT_EQ(a.status, c.status) << c.got;
    EXPECT_EQ(a.body, c.body) << c.got;
    // Status 0 and an error text go together: an unreadable answer has both, a readable one
    // neither, even a 404.
    EXPECT_EQ(a.status == 0, !a.error.empty()) << c.got;
    EXPECT_EQ(http_answer_complete(c.got), c.complete) << c.got;
  }
}
