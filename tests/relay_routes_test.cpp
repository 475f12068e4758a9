// The "/api/tunnel/..." routes over HTTP: member orders, the token on the
// status route's URL, which routes need the access check, start and stop.
#include <gtest/gtest.h>

#include "relay/relay_client.h"
#include "support/test_support.h"
#include "support/tls_test_server.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using test::wait_until;

// Sends plain HTTP requests to a test service whose relay is a FakeRelay, and compares status
// lines and JSON bodies as exact text. call() opens a connection for each request and cuts the
// answer into head and body. The first test asks the read routes with a foreign Origin while no
// link is started. The second takes one link through start, active and stop, and its steps build
// on each other: the status, diagnosis, QR code and log checks need the link to be active first.
struct Answer {
  std::string head, body;
};

// The extra text goes in as raw header lines, so it must bring its own CRLF. An answer without a
// blank line comes back whole as the head, with an empty body.
Answer call(int port, const std::string& method, const std::string& target, const std::string& extra = "") {
  test::RawClient c(port);
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + extra;
  // Length 0 tells the server that no body follows, so it has nothing to wait for.
  if (method == "POST") req += "Content-Length: 0\r\n";
  c.send(req + "Connection: close\r\n\r\n");
  std::string r = c.read_response();
  size_t split = r.find("\r\n\r\n");
  if (split == std::string::npos) return {r, ""};
  return {r.substr(0, split), r.substr(split + 4)};
}

// A whole header line, CRLF included, as call() expects it in extra.
const std::string kForeign = "Origin: http://evil.example\r\n";

TEST(RelayRoutes, EveryRelayRouteIsChecked) {
  test::FakeRelay relay;
  test::TestService ts([&](ServiceOptions& o) { o.vps_host = relay.host(); });
  const int port = ts.svc->PORT;
  const std::string tok = "?tok=" + ts.svc->control_token();

  // The log and the diagnosis name the relay room and this machine's files:
  // a foreign page (or a LAN device) reads them only with the token.
  for (const char* path : {"/api/tunnel/log", "/api/tunnel/diag"}) {
    Answer refused = call(port, "GET", path, kForeign);
    // rfind from position 0 can match only at the start, so a result of 0 means that the head
    // begins with this text.
    EXPECT_EQ(refused.head.rfind("HTTP/1.1 403", 0), 0u) << path << refused.head;
    EXPECT_EQ(refused.body, "") << path;
  }
  Answer log = call(port, "GET", "/api/tunnel/log" + tok, kForeign);
  EXPECT_EQ(log.head.rfind("HTTP/1.1 200", 0), 0u) << log.head;
  // Nothing has been logged yet, so the file is null and not a path.
  EXPECT_EQ(log.body, R"({"lines": [], "logFile": null})");

  Answer diag = call(port, "GET", "/api/tunnel/diag" + tok, kForeign);
  EXPECT_EQ(diag.head.rfind("HTTP/1.1 200", 0), 0u) << diag.head;
  // The comparison is on text, so the order of the members counts as well as their values.
  EXPECT_EQ(diag.body, spaced(json{{"vps_host", relay.host()}, {"relay_status", "stopped"}, {"relay_url", ""},
                                   {"config_path", ts.svc->CONFIG_PATH}}));

  Answer denied = call(port, "GET", "/api/tunnel/status", kForeign);
  EXPECT_EQ(denied.head.rfind("HTTP/1.1 403", 0), 0u) << denied.head;
  EXPECT_EQ(denied.body, "");
  Answer with_token = call(port, "GET", "/api/tunnel/status?tok=" + ts.svc->control_token(), kForeign);
  EXPECT_EQ(with_token.body, R"({"active": false, "pending": false, "url": "", "error": "", "info": ""})");

  // The access check comes before the search for a link: the foreign page gets 403 where a plain
  // request gets 404, so it cannot learn whether a link exists.
  EXPECT_EQ(call(port, "GET", "/api/tunnel/qr.svg", kForeign).head.rfind("HTTP/1.1 403", 0), 0u);
  EXPECT_EQ(call(port, "GET", "/api/tunnel/qr.svg").head.rfind("HTTP/1.1 404", 0), 0u) << "no public link yet";
}

TEST(RelayRoutes, StartStatusStop) {
  test::FakeRelay relay;
  test::TestService ts([&](ServiceOptions& o) { o.vps_host = relay.host(); });
  const int port = ts.svc->PORT;
  RelayClient& link = *ts.svc->tunnel_mgr;

  // The answer does not say that the link is up, so the test waits for Active before it reads
  // anything that depends on it.
  EXPECT_EQ(call(port, "POST", "/api/tunnel/start").body, R"({"ok":true})");
  ASSERT_TRUE(wait_until([&] { return link.status() == RelayStatus::Active; }));
  EXPECT_EQ(call(port, "POST", "/api/tunnel/start").body, R"({"ok":true})");  // active: nothing happens

  // The address without the token. The status adds the token in "url" alone; "info" and the
  // diagnosis show this bare form.
  const std::string url = "https://" + relay.host() + "/live/" + ts.svc->ROOM_ID;
  Answer st = call(port, "GET", "/api/tunnel/status");
  EXPECT_EQ(st.body, spaced(json{{"active", true}, {"pending", false}, {"url", url + "?tok=" + ts.svc->control_token()},
                                 {"error", ""}, {"info", "\u2713 Relais actif \u2014 " + url}}));
  Answer diag = call(port, "GET", "/api/tunnel/diag");
  EXPECT_NE(diag.body.find("\"relay_status\": \"active\", \"relay_url\": \"" + url + "\""), std::string::npos) << diag.body;
  Answer qr = call(port, "GET", "/api/tunnel/qr.svg");
  EXPECT_EQ(qr.head.rfind("HTTP/1.1 200", 0), 0u) << qr.head;
  EXPECT_NE(qr.head.find("Content-Type: image/svg+xml"), std::string::npos);
  EXPECT_NE(qr.body.find("<svg"), std::string::npos);
  Answer log = call(port, "GET", "/api/tunnel/log");
  // The line begins with a time that the test does not know, so the match starts at the space
  // after it. It runs on to the opening quote of "logFile", which shows that this is the last line
  // and that a path is now given.
  EXPECT_NE(log.body.find(" Connect\\u00e9 au relais (" + relay.host() + ")\"], \"logFile\": \""), std::string::npos)
      << log.body;

  EXPECT_EQ(call(port, "POST", "/api/tunnel/stop").body, R"({"ok":true})");
  EXPECT_EQ(link.status(), RelayStatus::Stopped);
  EXPECT_EQ(call(port, "POST", "/api/tunnel/stop").body, R"({"ok":true})");
  EXPECT_EQ(call(port, "GET", "/api/tunnel/status").body,
            R"({"active": false, "pending": false, "url": "", "error": "", "info": ""})");
  // One connection in all: the second start, sent while the link was active, opened no other.
  EXPECT_EQ(relay.upstream_count(), 1u);

  // A POST from a foreign page without the token does nothing.
  Answer foreign = call(port, "POST", "/api/tunnel/start", kForeign);
  EXPECT_EQ(foreign.head.rfind("HTTP/1.1 403", 0), 0u) << foreign.head;
  EXPECT_EQ(link.status(), RelayStatus::Stopped);
}

}  // namespace
}  // namespace tavrin
