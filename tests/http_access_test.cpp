// The access check on Request values (peers a test cannot connect from), the
// own-origin rule, and the interface listing rules.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "http/access.h"
#include "platform/netif.h"
#include "routes/router.h"
#include "support/test_support.h"

namespace tavrin {
namespace {

using test::TestService;

// One request as token_ok sees it, with the expected answer. Peer addresses are plain text here,
// which lets the table use LAN clients without connecting from one.
struct AccessCase {
  const char* name;
  const char* peer;
  const char* host;    // nullptr: no Host header
  const char* origin;  // nullptr: no Origin header
  // Without the question mark, the way the request reader stores it.
  std::string query;
  bool pass;
};

// The service is built but not run, since the checks need only its settings and token. The port is
// fixed at 8765 because the Host and Origin texts in the tables spell it out.
class HttpAccess : public ::testing::Test {
 protected:
  TestService ts{[](ServiceOptions& o) {
                   o.port = 8765;
                   o.vps_host = "relay.example.org";
                 },
                 /*run=*/false};
  Service& svc = *ts.svc;

  // A nullptr leaves the header out, while an empty text adds an empty header. The difference
  // matters: from loopback a missing Host passes and an empty one is refused.
  Request request(const AccessCase& c) {
    Request r;
    r.peer = c.peer;
    if (c.host) r.headers.emplace_back("Host", c.host);
    if (c.origin) r.headers.emplace_back("Origin", c.origin);
    r.query = c.query;
    return r;
  }
};

TEST_F(HttpAccess, TokenCheck) {
  const std::string T = svc.control_token();
  // With an empty token, the row for a right token and the row for an empty one would be the same
  // query with opposite answers, so the test stops here.
  ASSERT_FALSE(T.empty());
  std::string pct;  // the token with its first character percent-encoded
  {
    // Room for the percent sign, two hex digits and the closing zero.
    char buf[4];
    // The cast keeps a character with its high bit set from being widened to a negative int, which
    // would print more than two digits. An 'A' gives %41.
    std::snprintf(buf, sizeof buf, "%%%02X", static_cast<unsigned char>(T[0]));
    pct = buf + T.substr(1);
  }
  // Two ways lead to a pass. A right token in the query is enough by itself, even with a foreign
  // Host. Without one, the peer must be this machine's loopback address, a Host header must name
  // an own host with the port, and a non-empty Origin must be an own one. The token is compared as
  // sent: percent-encoding, a plus sign or a tail makes it a different text.
  const std::vector<AccessCase> cases = {
      {"loopback, nothing", "127.0.0.1", nullptr, nullptr, "", true},
      {"loopback host", "127.0.0.1", "127.0.0.1:8765", nullptr, "", true},
      {"localhost any case", "127.0.0.1", "LocalHost:8765", nullptr, "", true},
      {"ipv6 loopback host", "::1", "[::1]:8765", nullptr, "", true},
      {"mapped loopback", "::ffff:127.0.0.1", "localhost:8765", nullptr, "", true},
      {"own origin", "127.0.0.1", "127.0.0.1:8765", "http://127.0.0.1:8765", "", true},
      {"own origin any case", "127.0.0.1", "localhost:8765", "HTTP://LOCALHOST:8765", "", true},
      {"relay origin", "127.0.0.1", "127.0.0.1:8765", "https://relay.example.org", "", true},
      {"empty origin", "127.0.0.1", nullptr, "", "", true},
      {"foreign origin", "127.0.0.1", "127.0.0.1:8765", "http://evil.example", "", false},
      {"origin on other port", "127.0.0.1", "127.0.0.1:8765", "http://127.0.0.1:8766", "", false},
      {"origin null", "127.0.0.1", nullptr, "null", "", false},
      {"relay origin over http", "127.0.0.1", nullptr, "http://relay.example.org", "", false},
      {"rebinding: foreign host", "127.0.0.1", "evil.example:8765", nullptr, "", false},
      {"rebinding: host without port", "127.0.0.1", "localhost", nullptr, "", false},
      {"rebinding: other port", "127.0.0.1", "127.0.0.1:80", nullptr, "", false},
      {"rebinding: empty host", "127.0.0.1", "", nullptr, "", false},
      {"rebinding with token", "127.0.0.1", "evil.example:8765", nullptr, "tok=" + T, true},
      {"other loopback address", "127.0.0.2", nullptr, nullptr, "", false},
      {"LAN peer", "192.168.1.7", "192.168.1.2:8765", nullptr, "", false},
      {"LAN peer, own origin", "192.168.1.7", nullptr, "http://127.0.0.1:8765", "", false},
      {"LAN peer, token", "192.168.1.7", "192.168.1.2:8765", nullptr, "tok=" + T, true},
      {"token among others", "192.168.1.7", nullptr, nullptr, "a=1&tok=" + T + "&b", true},
      {"right then wrong", "192.168.1.7", nullptr, nullptr, "tok=" + T + "&tok=x", false},
      {"wrong then right", "192.168.1.7", nullptr, nullptr, "tok=x&tok=" + T, true},
      {"after a second ?", "192.168.1.7", nullptr, nullptr, "a=1?tok=" + T, false},
      {"percent-encoded", "192.168.1.7", nullptr, nullptr, "tok=" + pct, false},
      {"token with a tail", "192.168.1.7", nullptr, nullptr, "tok=" + T + "x", false},
      {"token prefix", "192.168.1.7", nullptr, nullptr, "tok=" + T.substr(0, T.size() - 1), false},
      {"empty token", "192.168.1.7", nullptr, nullptr, "tok=", false},
      {"key without value", "192.168.1.7", nullptr, nullptr, "tok", false},
      {"plus kept", "192.168.1.7", nullptr, nullptr, "tok=+" + T, false},
  };
  for (const auto& c : cases) EXPECT_EQ(token_ok(svc, request(c)), c.pass) << c.name;
}

TEST_F(HttpAccess, QueryValueRule) {
  EXPECT_EQ(query_value("a=1&b=2", "b"), "2");
  // The last occurrence counts, which is why a wrong token after a right one is refused in
  // TokenCheck.
  EXPECT_EQ(query_value("b=1&b=2", "b"), "2");
  // Only the first equals sign divides key from value.
  EXPECT_EQ(query_value("b=x=y", "b"), "x=y");
  // A key without an equals sign counts as absent, unlike "b=" below, which is present with an
  // empty value.
  EXPECT_EQ(query_value("b&c=1", "b"), std::nullopt);
  EXPECT_EQ(query_value("", "b"), std::nullopt);
  EXPECT_EQ(query_value("b=", "b"), "");
}

TEST_F(HttpAccess, OwnOrigins) {
  EXPECT_TRUE(is_own_origin(svc, "http://[::1]:8765"));
  // Host names are compared without regard to case.
  EXPECT_TRUE(is_own_origin(svc, "https://RELAY.example.org"));
  // The port is part of the comparison as written. Browsers leave the default port out of an
  // Origin, so the form with :443 is not matched.
  EXPECT_FALSE(is_own_origin(svc, "https://relay.example.org:443"));
  // An origin has no path, and even a lone slash at the end makes it something else.
  EXPECT_FALSE(is_own_origin(svc, "http://localhost:8765/"));
  // Without a port the origin means port 80, which is not where this service is.
  EXPECT_FALSE(is_own_origin(svc, "http://localhost"));
  // An empty Origin header passes in TokenCheck all the same, so token_ok has to settle that case
  // apart from this function.
  EXPECT_FALSE(is_own_origin(svc, ""));
  // Every address of this machine's listing is an own origin on the port.
  for (const NicEntry& e : get_all_nics()) EXPECT_TRUE(is_own_origin(svc, "http://" + e.ip + ":8765")) << e.ip;
  // The address is from a range reserved for documentation, so no interface of the test machine
  // should have it.
  EXPECT_FALSE(is_own_origin(svc, "http://203.0.113.250:8765"));
}

TEST(HttpAccessNoRelay, WithoutRelayHostNoHttpsOriginIsOwn) {
  TestService ts([](ServiceOptions& o) { o.port = 8765; }, false);
  EXPECT_FALSE(is_own_origin(*ts.svc, "https://"));
  EXPECT_FALSE(is_own_origin(*ts.svc, "https://relay.example.org"));
}

TEST(HttpAccessNoRelay, RelayHostOnTheDefaultPort) {
  // The setting names the default port but browsers omit it from the Origin, so the port has to be
  // dropped before comparing.
  TestService ts([](ServiceOptions& o) { o.vps_host = "relay.example.org:443"; }, false);
  EXPECT_TRUE(is_own_origin(*ts.svc, "https://relay.example.org"));
  TestService other([](ServiceOptions& o) { o.vps_host = "relay.example.org:8443"; }, false);
  EXPECT_TRUE(is_own_origin(*other.svc, "https://relay.example.org:8443"));
  // Port 8443 is not the default, so an origin without it is another origin.
  EXPECT_FALSE(is_own_origin(*other.svc, "https://relay.example.org"));
}

// Checks the results only, not the time taken. A prefix of the token and a token with a tail are
// both refused.
TEST(HttpAccessToken, ConstantTimeComparisonSemantics) {
  EXPECT_TRUE(token_matches("abc", "abc"));
  EXPECT_FALSE(token_matches("abd", "abc"));
  EXPECT_FALSE(token_matches("ab", "abc"));
  EXPECT_FALSE(token_matches("abcd", "abc"));
  // Two empty texts do not match, so an empty token can open nothing.
  EXPECT_FALSE(token_matches("", ""));
}

// --- interface listing -----------------------------------------------------

std::vector<std::string> names_of(const std::vector<NicEntry>& l) {
  std::vector<std::string> out;
  for (const auto& e : l) out.push_back(e.name + "=" + e.ip + (e.apipa ? "!" : "") + (e.preferred ? "+" : ""));
  return out;
}

TEST(HttpNics, ListingRules) {
  // Stands for a host name that resolves to nothing, so the listing has to come from the
  // interfaces or the probe.
  auto none = [] { return std::vector<std::string>{}; };
  auto probe = [] { return std::string("10.1.2.3"); };
  using V = std::vector<std::string>;
  // Preferred first; then by name in byte order.
  EXPECT_EQ(names_of(build_nic_listing({{"Wi-Fi", "192.168.1.7"}, {"Ethernet", "169.254.3.4"}}, none, probe)),
            (V{"Wi-Fi=192.168.1.7+", "Ethernet=169.254.3.4!"}));
  // Both addresses are preferred here, so the name alone decides and Ethernet moves to the front;
  // in the case above its link-local address put it last.
  EXPECT_EQ(names_of(build_nic_listing({{"Wi-Fi", "192.168.1.7"}, {"Ethernet", "10.0.0.2"}}, none, probe)),
            (V{"Ethernet=10.0.0.2+", "Wi-Fi=192.168.1.7+"}));
  // Upper case before lower case; equal names keep their order; loopback and
  // IPv6 skipped; an address on two interfaces listed twice.
  EXPECT_EQ(names_of(build_nic_listing({{"eth0", "10.0.0.9"}, {"lo", "127.0.0.1"}, {"Eth1", "10.0.0.8"},
                                        {"eth0", "10.0.0.1"}, {"v6", "fe80::1"}, {"br", "10.0.0.9"}},
                                       none, probe)),
            (V{"Eth1=10.0.0.8+", "br=10.0.0.9+", "eth0=10.0.0.9+", "eth0=10.0.0.1+"}));
  // Host-name fallback: each address once, named by itself, sorted the same way.
  bool asked = false;
  // Supplies what the fallback must filter: an IPv6 address, a loopback address, a link-local one
  // and a duplicate. It also notes that it was called.
  auto host = [&] {
    asked = true;
    return V{"fe80::2", "127.0.1.1", "169.254.0.5", "192.168.0.4", "192.168.0.4", "10.9.8.7"};
  };
  EXPECT_EQ(names_of(build_nic_listing({{"lo", "127.0.0.1"}}, host, probe)),
            (V{"10.9.8.7=10.9.8.7+", "192.168.0.4=192.168.0.4+", "169.254.0.5=169.254.0.5!"}));
  EXPECT_TRUE(asked);
  asked = false;
  // The listing itself is not looked at; the call is made to see whether host gets asked.
  build_nic_listing({{"eth0", "10.0.0.1"}}, host, probe);
  EXPECT_FALSE(asked) << "the host name is asked only when the interfaces gave nothing";
  // Last resort: one "Local" entry with the probe's address.
  EXPECT_EQ(names_of(build_nic_listing({}, none, probe)), (V{"Local=10.1.2.3+"}));
  // The rule that skips loopback does not hold for the probe's answer, so a machine without a
  // network still gets one entry.
  EXPECT_EQ(names_of(build_nic_listing({}, none, [] { return std::string("127.0.0.1"); })),
            (V{"Local=127.0.0.1+"}));
}

TEST(HttpNics, TheSystemListingFollowsTheRules) {
  // Reads the real interfaces, so only rules that hold on any machine can be checked, not
  // particular addresses.
  auto l = get_all_nics();
  ASSERT_FALSE(l.empty());
  bool seen_apipa = false;
  for (const auto& e : l) {
    // Only the last-resort entry may carry a loopback address. rfind from position 0 tests for a
    // prefix.
    if (e.name != "Local") { EXPECT_NE(e.ip.rfind("127.", 0), 0u) << e.ip; }
    // A colon would mean an IPv6 address.
    EXPECT_EQ(e.ip.find(':'), std::string::npos);
    // Each entry is exactly one of the two, preferred or link-local.
    EXPECT_EQ(e.apipa, !e.preferred);
    if (e.apipa) seen_apipa = true;
    else EXPECT_FALSE(seen_apipa) << "preferred entries come first";
  }
  const std::string lan = get_lan_ip();
  EXPECT_FALSE(lan.empty());
  EXPECT_EQ(lan.find(':'), std::string::npos);
}

}  // namespace
}  // namespace tavrin

namespace tavrin {
namespace {

// Requests that reach the service through a reverse proxy on this machine:
// which pass without a token, with the proxy trusted or not.
TEST(HttpAccessProxy, ForwardedRequestsNeedTheTokenUnlessTheProxyIsTrusted) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    // The expected answers without a token, first with trust_proxy off and then with it on.
    bool untrusted_pass, trusted_pass;
  };
  const std::vector<Case> cases = {
      {"straight from this machine", {{"Host", "127.0.0.1:8765"}}, true, true},
      {"X-Forwarded-For from the LAN", {{"Host", "127.0.0.1:8765"}, {"X-Forwarded-For", "192.168.1.7"}}, false, false},
      {"X-Forwarded-For of this machine", {{"Host", "127.0.0.1:8765"}, {"X-Forwarded-For", "127.0.0.1"}}, false, true},
      {"a spoofed loopback before the real client",
       {{"Host", "127.0.0.1:8765"}, {"X-Forwarded-For", "127.0.0.1, 192.168.1.7"}}, false, false},
      {"X-Real-IP from the LAN", {{"Host", "127.0.0.1:8765"}, {"X-Real-IP", "10.0.0.2"}}, false, false},
      {"X-Real-IP of this machine", {{"Host", "127.0.0.1:8765"}, {"X-Real-IP", "::1"}}, false, true},
      {"Forwarded from the LAN", {{"Host", "127.0.0.1:8765"}, {"Forwarded", "for=192.0.2.60;proto=http"}}, false, false},
      {"Forwarded of this machine, quoted IPv6 with a port",
       {{"Host", "127.0.0.1:8765"}, {"Forwarded", "for=\"[::1]:4711\";proto=https"}}, false, true},
      {"the public host, no forwarding header", {{"Host", "tavrin.example.org"}}, false, false},
      {"the public origin, loopback Host", {{"Host", "127.0.0.1:8765"}, {"Origin", "https://tavrin.example.org:8443"}},
       false, false},
      {"public host, this machine forwarded, public origin",
       {{"Host", "tavrin.example.org:8443"}, {"X-Forwarded-For", "127.0.0.1"}, {"Origin", "https://tavrin.example.org:8443"}},
       false, true},
      {"public host, this machine forwarded, a foreign origin",
       {{"Host", "tavrin.example.org"}, {"X-Real-IP", "127.0.0.1"}, {"Origin", "http://evil.example"}}, false, false},
  };
  // trust_proxy is set when the service is built, so each mode gets a service of its own.
  for (bool trusted : {false, true}) {
    TestService ts{[&](ServiceOptions& o) {
                     o.port = 8765;
                     o.public_host = "tavrin.example.org:8443";
                     o.trust_proxy = trusted;
                   },
                   /*run=*/false};
    for (const Case& c : cases) {
      Request r;
      // The proxy runs on this machine, so the connection comes from loopback in each row and
      // cannot tell the clients apart.
      r.peer = "127.0.0.1";
      for (const auto& h : c.headers) r.headers.push_back(h);
      EXPECT_EQ(token_ok(*ts.svc, r), trusted ? c.trusted_pass : c.untrusted_pass) << c.name << (trusted ? ", trusted" : "");
      // Reuses the request just judged, so the token is the one thing that changed.
      r.query = "tok=" + ts.svc->control_token();
      EXPECT_TRUE(token_ok(*ts.svc, r)) << c.name << ": the token always passes";
    }
  }
}

TEST(HttpAccessProxy, ThePublicHostIsAnOwnHostAndOrigin) {
  TestService ts{[](ServiceOptions& o) {
                   o.port = 8765;
                   o.public_host = "Tavrin.Example.org:8443";
                 },
                 /*run=*/false};
  const Service& svc = *ts.svc;
  // All spelled in another case than the setting. The port may be missing from a Host header but,
  // when given, must be the configured one.
  const std::string host_with_port = "tavrin.example.org:8443", host = "TAVRIN.example.org", other = "tavrin.example.org:9";
  EXPECT_TRUE(host_ok(svc, &host_with_port));
  EXPECT_TRUE(host_ok(svc, &host));  // what "proxy_set_header Host $host" passes on
  EXPECT_FALSE(host_ok(svc, &other));
  EXPECT_TRUE(is_own_origin(svc, "https://tavrin.example.org:8443"));
  // Either scheme is accepted for the public host, while the relay host counts only over https.
  EXPECT_TRUE(is_own_origin(svc, "http://tavrin.example.org:8443"));
  // Stricter than the Host rule: without a port this means 443, not 8443.
  EXPECT_FALSE(is_own_origin(svc, "https://tavrin.example.org"));
  // The text begins with an own origin, so a comparison by prefix would wrongly let it through.
  EXPECT_FALSE(is_own_origin(svc, "https://tavrin.example.org:8443.evil.example"));
}

TEST(HttpAccessProxy, PublicHostSettingForm) {
  // A host name or an address, with or without a port. IPv6 needs its brackets, or the colons
  // could not be told from the one before the port.
  for (const char* ok : {"tavrin.example.org", "tavrin.lan:8080", "192.168.1.10:443", "[fd00::1]:8443", "[::1]"})
    EXPECT_TRUE(valid_public_host(ok)) << ok;
  // 99999 is beyond the largest port, 65535, and "host:" has a colon but no digits.
  for (const char* bad : {"", "https://tavrin.example.org", "tavrin.example.org/path", "user@host", "host:", "host:99999",
                          "host:8x", "[::1", "ho st"})
    EXPECT_FALSE(valid_public_host(bad)) << bad;
}

// The route table: only the two pages and their assets are open, and no row
// is hidden behind an earlier one (a row the dispatch could never reach).
TEST(RouteTable, OnlyThePagesAndAssetsAreOpenAndEveryRowIsReachable) {
  // The order of the rows matters, since an earlier row that matches takes the request.
  const std::vector<RouteRow> rows = route_rows();
  ASSERT_FALSE(rows.empty());
  const std::set<std::string> open = {"/",     "/index.html", "/graphiste",  "/graphiste.html", "/juge",
                                      "/juge.html", "/table",  "/table.html", "/assets/"};
  for (size_t i = 0; i < rows.size(); ++i) {
    const RouteRow& r = rows[i];
    const std::string path = r.path;
    // Works in both directions: a listed path must be open for GET, and anything else, including
    // another method on a listed path, must not be.
    EXPECT_EQ(r.access == RouteAccess::Open, r.method == RouteMethod::Get && open.count(path) > 0) << path;
    for (size_t j = 0; j < i; ++j) {
      const RouteRow& e = rows[j];
      // Rows of different methods cannot hide each other.
      if (e.method != r.method) continue;
      // An earlier exact row hides only an exact row with the same path. An earlier prefix row
      // hides every later path that starts with it: "/assets/" placed first would hide a later
      // "/assets/logo".
      const bool covered = e.match == RouteMatch::Exact ? path == e.path && r.match == RouteMatch::Exact
                                                        : path.rfind(e.path, 0) == 0;
      // "/ws" is the one row with a condition of its own (an upgrade); none repeats it.
      EXPECT_FALSE(covered) << path << " is hidden by " << e.path;
    }
  }
}

}  // namespace
}  // namespace tavrin
