// The HTTP service in-process on an ephemeral port, spoken to in raw bytes
// over loopback: route table and access rules, exact answers, headers and
// their order, bounds, bodies, persistent connections, the event stream,
// pages, assets, preferences and host information.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <sys/ioctl.h>
#include <sys/socket.h>
#endif

#include <filesystem>
#include <fstream>
#include <thread>

#include "http/access.h"
#include "match/engine.h"
#include "platform/netif.h"
#include "support/test_support.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using test::RawClient;
using test::TempDir;
using test::TestService;
using namespace std::chrono_literals;

// The fake clock's start, 1'700'000'000'000 ms, as an HTTP date.
const std::string kHead = "Server: Tavrin/" TAVRIN_VERSION "\r\nDate: Tue, 14 Nov 2023 22:13:20 GMT\r\n";
const std::string kCors =
    "Vary: Origin\r\n"
    "Access-Control-Allow-Methods: GET,POST,OPTIONS\r\n"
    "Access-Control-Allow-Headers: Content-Type,Upgrade,Connection,Sec-WebSocket-Key,Sec-WebSocket-Version\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "X-Frame-Options: SAMEORIGIN\r\n"
    "Referrer-Policy: no-referrer\r\n"
    "X-XSS-Protection: 1; mode=block\r\n";

void write_file(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

int status_of(const std::string& response) {
  if (response.size() < 12 || response.compare(0, 9, "HTTP/1.1 ") != 0) return -1;
  return std::stoi(response.substr(9, 3));
}

std::string head_of(const std::string& r) { return r.substr(0, r.find("\r\n\r\n") + 4); }
std::string body_of(const std::string& r) {
  size_t p = r.find("\r\n\r\n");
  return p == std::string::npos ? "" : r.substr(p + 4);
}
bool has_header(const std::string& response, const std::string& line) {
  return head_of(response).find("\r\n" + line + "\r\n") != std::string::npos;
}
bool has_header_name(const std::string& response, const std::string& name) {
  return head_of(response).find("\r\n" + name + ": ") != std::string::npos;
}

// A resource folder of our own, so the tests do not depend on the real pages.
struct Base {
  TempDir dir;
  Base() {
    write_file(dir.path() + "/minuteur_combat.html", "<p>arbitre</p>");
    write_file(dir.path() + "/graphiste.html", "<p>graphiste</p>");
    write_file(dir.path() + "/assets/logo.png", "PNG");
  }
  std::string path() const { return dir.path(); }
};

class HttpService : public ::testing::Test {
 protected:
  Base base;
  TestService ts{[this](ServiceOptions& o) { o.paths.BASE = base.path(); }};
  Service& svc = *ts.svc;
  int port = svc.PORT;

  std::string own_origin() const { return "http://localhost:" + std::to_string(port); }
  std::string host() const { return "Host: 127.0.0.1:" + std::to_string(port) + "\r\n"; }

  // One request on a fresh connection; the whole response.
  std::string exchange(const std::string& request) {
    RawClient c(port);
    c.send(request);
    return c.read_response();
  }
  std::string get(const std::string& target, const std::string& extra = "") {
    return exchange("GET " + target + " HTTP/1.1\r\n" + host() + extra + "\r\n");
  }
  std::string post(const std::string& target, const std::string& body, const std::string& extra = "") {
    return exchange("POST " + target + " HTTP/1.1\r\n" + host() + extra +
                    "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  }
  json body_json(const std::string& response) { return json::parse(body_of(response)); }
};

// --- exact answers ---------------------------------------------------------

TEST_F(HttpService, ExactBytesOfTheFixedAnswers) {
  EXPECT_EQ(get("/nothing/here"), "HTTP/1.1 404 Not Found\r\n" + kHead + "Content-Length: 0\r\n\r\n");
  // A foreign origin from this machine needs the token.
  EXPECT_EQ(get("/api/network", "Origin: http://evil.example\r\n"),
            "HTTP/1.1 403 Forbidden\r\n" + kHead + "Content-Length: 0\r\n\r\n");
  EXPECT_EQ(post("/api/control", "{\"action\":\"start\"}", "Origin: http://evil.example\r\n"),
            "HTTP/1.1 403 Forbidden\r\n" + kHead + kCors +
                "Content-Length: 36\r\n\r\n{\"error\":\"invalid or missing token\"}");
  RawClient c(port);
  c.send("OPTIONS /anything?x=1 HTTP/1.1\r\n" + host() + "Origin: " + own_origin() + "\r\n\r\n");
  EXPECT_EQ(c.read_until("\r\n\r\n"), "HTTP/1.1 204 No Content\r\n" + kHead +
                                          "Access-Control-Allow-Origin: " + own_origin() + "\r\n" + kCors + "\r\n");
  // Nothing follows the 204, and the connection carries the next request.
  c.send("GET /api/ping HTTP/1.1\r\n" + host() + "\r\n");
  EXPECT_EQ(c.read_response(), "HTTP/1.1 200 OK\r\n" + kHead + kCors +
                                   "Content-Type: application/json\r\nContent-Length: 11\r\n\r\n{\"ok\":true}");
}

TEST_F(HttpService, CorsHeadersAndWhereTheyAreCarried) {
  const std::string own = "Origin: " + own_origin() + "\r\n", foreign = "Origin: http://evil.example\r\n";
  const std::string acao = "Access-Control-Allow-Origin: " + own_origin();
  // 200 answers carry them; the origin is named only when it is our own.
  std::string r = get("/api/ping", own);
  EXPECT_TRUE(has_header(r, acao));
  EXPECT_NE(r.find(kCors), std::string::npos);
  for (const std::string& extra : {foreign, std::string("Origin: null\r\n"), std::string()}) {
    r = get("/graphiste", extra);  // a page: open to any origin
    EXPECT_EQ(status_of(r), 200);
    EXPECT_FALSE(has_header_name(r, "Access-Control-Allow-Origin")) << extra;
    EXPECT_TRUE(has_header(r, "Vary: Origin")) << extra;
  }
  // Pages and assets are 200s too.
  EXPECT_TRUE(has_header(get("/", own), acao));
  EXPECT_TRUE(has_header(get("/assets/logo.png", own), acao));
  // 404 and the 403 to a GET carry none of them.
  for (const std::string& resp : {get("/nope", own), get("/api/network", foreign)}) {
    EXPECT_FALSE(has_header_name(resp, "Vary"));
    EXPECT_FALSE(has_header_name(resp, "Access-Control-Allow-Origin"));
  }
  // The 403 to a POST carries them, without naming a foreign origin.
  r = post("/api/prefs", "{}", foreign);
  EXPECT_EQ(status_of(r), 403);
  EXPECT_TRUE(has_header(r, "Vary: Origin"));
  EXPECT_FALSE(has_header_name(r, "Access-Control-Allow-Origin"));
  EXPECT_FALSE(has_header_name(r, "Content-Type"));
}

// --- route table and access rules -----------------------------------------

TEST_F(HttpService, RouteTableAccessRules) {
  struct Row {
    std::string target;
    bool checked;
    std::string extra;
  };
  const std::vector<Row> rows = {
      {"/ws", true, "Upgrade: websocket\r\nConnection: Upgrade\r\n"},
      {"/api/export/txt", true, ""},
      {"/api/export/csv", true, ""},
      {"/api/state", true, ""},
      {"/api/network", true, ""},
      {"/api/network/qr.svg?i=0&page=arbitre", true, ""},
      {"/api/tunnel/status", true, ""},
      {"/api/shortcuts", true, ""},
      {"/api/perf", true, ""},
      {"/api/prefs", true, ""},
      {"/api/ping", true, ""},
      {"/api/tunnel/log", true, ""},
      {"/api/tunnel/diag", true, ""},
      {"/", false, ""},
      {"/index.html", false, ""},
      {"/graphiste", false, ""},
      {"/graphiste.html", false, ""},
      {"/assets/logo.png", false, ""},
  };
  const std::string P = std::to_string(port);
  // The Host check comes before every route, open or not; the access check
  // only on the rows that ask for it.
  struct Who {
    const char* name;
    std::string head;  // Host and Origin lines
    bool token;
    bool host_named;  // the Host names this service
    bool passes;      // the access check passes
  };
  std::vector<Who> who = {
      {"loopback, no Origin", "Host: 127.0.0.1:" + P + "\r\n", false, true, true},
      {"loopback, no Host", "", false, true, true},
      {"loopback, own Origin", "Host: localhost:" + P + "\r\nOrigin: http://127.0.0.1:" + P + "\r\n", false, true, true},
      {"loopback, foreign Origin", "Host: 127.0.0.1:" + P + "\r\nOrigin: http://evil.example\r\n", false, true, false},
      {"DNS rebinding", "Host: evil.example:" + P + "\r\n", false, false, false},
      {"DNS rebinding with tok", "Host: evil.example:" + P + "\r\n", true, false, true},
      {"loopback on another port", "Host: 127.0.0.1:1\r\n", false, false, false},
      {"loopback without a port", "Host: localhost\r\n", false, false, false},
      {"foreign Origin with tok", "Host: 127.0.0.1:" + P + "\r\nOrigin: http://evil.example\r\n", true, true, true},
  };
  // A LAN address of this machine is named with the port; from loopback it
  // still needs the token on a guarded row.
  const std::vector<std::string> own = machine_ipv4_addresses();
  if (!own.empty()) {
    who.push_back({"this machine's address", "Host: " + own.front() + ":" + P + "\r\n", false, true, false});
    who.push_back({"this machine's address, tok", "Host: " + own.front() + ":" + P + "\r\n", true, true, true});
  }
  for (const Row& row : rows) {
    for (const Who& w : who) {
      std::string target = row.target;
      if (w.token) target += std::string(target.find('?') == std::string::npos ? "?" : "&") + "tok=" + svc.control_token();
      RawClient c(port);
      c.send("GET " + target + " HTTP/1.1\r\n" + w.head + row.extra + "\r\n");
      const int status = status_of(c.read_until("\r\n\r\n"));
      const bool refused = status == 403;
      EXPECT_EQ(refused, !w.host_named || (row.checked && !w.passes)) << row.target << " / " << w.name << " -> " << status;
      EXPECT_GT(status, 0) << row.target << " / " << w.name;
    }
  }
}

// A device on the network (127.0.0.2 stands for one) reads nothing but the
// pages and their assets without the token: the routes that name the relay
// room, this machine's folders or its load refuse it.
TEST_F(HttpService, OnlyPagesAndAssetsAnswerALanPeerWithoutToken) {
  struct Row {
    const char* target;
    bool open;
  };
  const Row rows[] = {
      {"/api/tunnel/diag", false}, {"/api/tunnel/log", false}, {"/api/prefs", false}, {"/api/perf", false},
      {"/api/shortcuts", false},   {"/api/ping", false},       {"/api/state", false}, {"/api/network", false},
      {"/", true},                 {"/graphiste", true},       {"/live/7/graphiste", true}, {"/assets/logo.png", true},
  };
  for (const Row& row : rows) {
    for (bool with_token : {false, true}) {
      SCOPED_TRACE(std::string(row.target) + (with_token ? " with tok" : " without tok"));
      std::string target = row.target;
      if (with_token) target += "?tok=" + svc.control_token();
      RawClient lan(port, false, "127.0.0.2");
      lan.send("GET " + target + " HTTP/1.1\r\n" + host() + "\r\n");
      const std::string r = row.target == std::string("/api/state") && with_token ? lan.read_until("\r\n\r\n")
                                                                                   : lan.read_response();
      const int status = status_of(r);
      if (row.open || with_token) {
        EXPECT_EQ(status, 200);
      } else {
        EXPECT_EQ(r, "HTTP/1.1 403 Forbidden\r\n" + kHead + "Content-Length: 0\r\n\r\n");
        EXPECT_EQ(r.find(svc.ROOM_ID), std::string::npos);
        EXPECT_EQ(r.find(svc.DATADIR), std::string::npos);
      }
    }
  }
}

TEST_F(HttpService, HostCheckOnOpenRoutesPostsAndPreflights) {
  const std::string evil = "Host: evil.example:" + std::to_string(port) + "\r\n";
  // The open rows that name the user's folders answer nothing to a rebound name.
  for (const char* path : {"/api/prefs", "/api/tunnel/diag", "/api/tunnel/log", "/api/shortcuts"}) {
    RawClient c(port);
    c.send(std::string("GET ") + path + " HTTP/1.1\r\n" + evil + "\r\n");
    const std::string r = c.read_response();
    EXPECT_EQ(r, "HTTP/1.1 403 Forbidden\r\n" + kHead + "Content-Length: 0\r\n\r\n") << path;
    EXPECT_EQ(r.find(svc.DATADIR), std::string::npos) << path;
  }
  {
    RawClient c(port);
    c.send("POST /api/control?tok=" + svc.control_token() + " HTTP/1.1\r\n" + evil +
           "Content-Length: 17\r\n\r\n{\"action\":\"start\"}");
    EXPECT_EQ(status_of(c.read_response()), 403);
    svc.match->with_state([&](MatchState& st) {
      EXPECT_EQ(st.phase, Phase::Ready) << "the action of a rebound page is not applied";
    });
  }
  RawClient c(port);
  c.send("OPTIONS /api/control HTTP/1.1\r\n" + evil + "\r\n");
  EXPECT_EQ(status_of(c.read_response()), 403);
  // The same connection goes on with a request that names the service.
  c.send("GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
  EXPECT_EQ(status_of(c.read_response()), 200);
}

TEST_F(HttpService, DnsRebindingCannotReadTheToken) {
  const std::string r =
      exchange("GET /api/network HTTP/1.1\r\nHost: evil.example:" + std::to_string(port) + "\r\n\r\n");
  EXPECT_EQ(r, "HTTP/1.1 403 Forbidden\r\n" + kHead + "Content-Length: 0\r\n\r\n");
  EXPECT_EQ(r.find(svc.control_token()), std::string::npos);
}

TEST_F(HttpService, UpgradeConditionOfTheWebSocketRow) {
  // Without the Upgrade header "/ws" is just an unknown path.
  EXPECT_EQ(status_of(get("/ws")), 404);
  EXPECT_EQ(status_of(get("/ws", "Upgrade: h2c\r\n")), 404);
  EXPECT_EQ(status_of(get("/ws", "Upgrade: WebSocket\r\nOrigin: http://evil.example\r\n")), 403);
}

TEST_F(HttpService, PostTableAndTokenRules) {
  const std::string foreign = "Origin: http://evil.example\r\n";
  const std::string tok = "?tok=" + svc.control_token();
  EXPECT_EQ(status_of(post("/api/nothing", "{}", foreign)), 403);
  EXPECT_EQ(status_of(post("/api/nothing" + tok, "{}", foreign)), 404);
  EXPECT_EQ(status_of(post("/api/nothing", "{}")), 404);
  // A right token followed by a wrong one fails; the reverse passes.
  EXPECT_EQ(status_of(post("/api/prefs" + tok + "&tok=no", "{}", foreign)), 403);
  EXPECT_EQ(status_of(post("/api/prefs?tok=no&" + tok.substr(1), "{}", foreign)), 200);
  // A token after a second "?" belongs to the piece before it.
  EXPECT_EQ(status_of(post("/api/prefs?a=1" + tok, "{}", foreign)), 403);
}

TEST_F(HttpService, LivePrefixIsCutOnce) {
  EXPECT_EQ(body_of(get("/live/7")), "<p>arbitre</p>");
  EXPECT_EQ(body_of(get("/live/7/graphiste.html")), "<p>graphiste</p>");
  EXPECT_EQ(body_of(get("/live/7/api/ping")), "{\"ok\":true}");
  EXPECT_EQ(body_of(get("//live/123/api/ping?x=1")), "{\"ok\":true}");
  EXPECT_EQ(status_of(get("/live/x/graphiste")), 404);
  EXPECT_EQ(status_of(get("/live/12x")), 404);
  EXPECT_EQ(status_of(get("/live/1/live/2/api/ping")), 404);
  // Several leading "/" become one.
  EXPECT_EQ(body_of(get("///api/ping")), "{\"ok\":true}");
}

TEST_F(HttpService, IPv6LoopbackCountsAsThisMachine) {
  RawClient c(port, /*ipv6=*/true);
  c.send("GET /api/network HTTP/1.1\r\nHost: [::1]:" + std::to_string(port) + "\r\n\r\n");
  EXPECT_EQ(status_of(c.read_response()), 200);
}

// --- bodies and bounds ----------------------------------------------------

// A control body of exactly n bytes: {"action":"start","pad":"xxx..."}.
std::string padded_start(size_t n) {
  const std::string head = "{\"action\":\"start\",\"pad\":\"", tail = "\"}";
  return head + std::string(n - head.size() - tail.size(), 'x') + tail;
}

TEST_F(HttpService, BodyOfExactlyTheLimitIsReadAndUsed) {
  RawClient c(port);
  const std::string body = padded_start(65536);
  c.send("POST /api/control HTTP/1.1\r\n" + host() + "Content-Length: 65536\r\n\r\n" + body);
  std::string r = c.read_response();
  ASSERT_EQ(status_of(r), 200);
  EXPECT_EQ(body_json(r)["phase"], "running");
  EXPECT_FALSE(has_header_name(r, "Connection"));
  // The connection goes on.
  c.send("GET /api/ping HTTP/1.1\r\n" + host() + "\r\n");
  EXPECT_EQ(body_of(c.read_response()), "{\"ok\":true}");
}

TEST_F(HttpService, BodyOverTheLimitIsNotReadAndTheConnectionCloses) {
  RawClient c(port);
  const std::string body = padded_start(65537);
  c.send("POST /api/control HTTP/1.1\r\n" + host() + "Content-Length: 65537\r\n\r\n" + body);
  std::string r = c.read_response();
  ASSERT_EQ(status_of(r), 413) << "refused, not answered as if applied";
  EXPECT_TRUE(has_header(r, "Connection: close"));
  EXPECT_TRUE(c.closed_within(5s));
  svc.match->with_state([&](MatchState& st) {
    EXPECT_EQ(st.phase, Phase::Ready);
  });
  // A claimed length far beyond memory is refused the same way.
  RawClient d(port);
  d.send("POST /api/control HTTP/1.1\r\n" + host() + "Content-Length: 99999999999999999999999\r\n\r\n{}");
  r = d.read_response();
  EXPECT_EQ(status_of(r), 413);
  EXPECT_TRUE(has_header(r, "Connection: close"));
  EXPECT_TRUE(d.closed_within(5s));
}

TEST_F(HttpService, UnusableBodiesReachTheRouteAsAnEmptyObject) {
  std::string deep = "{\"action\":\"start\",\"x\":" + std::string(100, '[') + std::string(100, ']') + "}";
  const std::string start = "{\"action\":\"start\"}";
  struct C {
    const char* name;
    std::string length;
    std::string body;
  };
  const std::vector<C> cases = {
      {"array", "", "[\"start\"]"},
      {"string", "", "\"start\""},
      {"number", "", "5"},
      {"true", "", "true"},
      {"null", "", "null"},
      {"broken", "", "{\"action\":\"start\""},
      {"not UTF-8", "", "{\"action\":\"start\",\"x\":\"\xff\"}"},
      {"byte-order mark first", "", "\xEF\xBB\xBF" + start},
      {"nested too deep", "", deep},
      {"action not text", "", "{\"action\":5}"},
      {"unknown action", "", "{\"action\":\"launch\"}"},
      {"empty body", "0", ""},
      {"no length", "-", start},
  };
  for (const C& c : cases) {
    RawClient cl(port);
    std::string req = "POST /api/control HTTP/1.1\r\n" + host();
    if (c.length.empty()) req += "Content-Length: " + std::to_string(c.body.size()) + "\r\n";
    else if (c.length != "-") req += "Content-Length: " + c.length + "\r\n";
    cl.send(req + "\r\n" + c.body);
    std::string r = cl.read_response();
    ASSERT_EQ(status_of(r), 200) << c.name;
    EXPECT_EQ(body_json(r)["phase"], "ready") << c.name;
  }
  // The same route starts the round with a usable body, its length padded with blanks.
  RawClient cl(port);
  cl.send("POST /api/control HTTP/1.1\r\n" + host() + "Content-Length:  18 \r\n\r\n" + start);
  EXPECT_EQ(body_json(cl.read_response())["phase"], "running");
}

TEST_F(HttpService, OverlongRequestLineAndTooManyHeadersAreRefused) {
  struct C {
    const char* name;
    std::string request;
    int status;
  };
  std::string many;
  for (int i = 0; i < 101; ++i) many += "X-" + std::to_string(i) + ": v\r\n";
  const std::vector<C> cases = {
      {"request line", "GET /" + std::string(70000, 'a') + " HTTP/1.1\r\n" + host() + "\r\n", 414},
      {"header line", "GET / HTTP/1.1\r\n" + host() + "X-Big: " + std::string(70000, 'b') + "\r\n\r\n", 431},
      {"101 headers", "GET / HTTP/1.1\r\n" + host() + many + "\r\n", 431},
      {"garbage", "\x16\x03\x01\x02\xfc\x03\x03\r\n\r\n", 400},
      {"version", "GET / HTTP/3.0\r\n\r\n", 505},
  };
  for (const C& c : cases) {
    RawClient cl(port);
    cl.send(c.request);
    std::string r = cl.read_response();
    EXPECT_EQ(status_of(r), c.status) << c.name;
    EXPECT_EQ(r.rfind("HTTP/1.1 ", 0), 0u) << c.name;
    EXPECT_NE(r.find("\r\n" + kHead.substr(0, 20)), std::string::npos) << c.name;
    EXPECT_TRUE(has_header(r, "Connection: close")) << c.name;
    EXPECT_TRUE(has_header(r, "Content-Type: text/plain; charset=utf-8")) << c.name;
    EXPECT_FALSE(body_of(r).empty()) << c.name;
    EXPECT_TRUE(cl.closed_within(5s)) << c.name;
  }
  // A head at the bound is still read: 65536 bytes with its line ends (HTTP/1.0,
  // whose head needs no Host line).
  const std::string at_bound = "GET /" + std::string(65536 - 18, 'a') + " HTTP/1.0";
  EXPECT_EQ(status_of(exchange(at_bound + "\r\n\r\n")), 404);
}

TEST_F(HttpService, HeadOfManyLongLinesGets431AtTheHeadBound) {
  // Lines each within the line bound, together far over the head bound; the
  // answer comes once the bound is reached, without the rest of the head.
  const std::string line = "X-Pad: " + std::string(64 * 1024 - 9, 'p') + "\r\n";
  RawClient c(port);
  ASSERT_TRUE(c.send("GET / HTTP/1.1\r\n" + host() + line + line));
  const std::string r = c.read_response();
  EXPECT_EQ(status_of(r), 431);
  EXPECT_TRUE(has_header(r, "Connection: close"));
  EXPECT_TRUE(c.closed_within(5s));
}

TEST_F(HttpService, OtherMethodsAreRefusedAndClosed) {
  // DELETE is spoken, for the devices' route alone.
  for (const char* m : {"PUT", "PATCH", "CONNECT"}) {
    RawClient c(port);
    c.send(std::string(m) + " /api/ping HTTP/1.1\r\n" + host() + "Content-Length: 5\r\n\r\nhello");
    std::string r = c.read_response();
    EXPECT_EQ(status_of(r), 501) << m;
    EXPECT_TRUE(has_header(r, "Connection: close")) << m;
    EXPECT_TRUE(c.closed_within(5s)) << m;
  }
}

// --- persistent connections ------------------------------------------------

TEST_F(HttpService, SeveralRequestsOnOneConnection) {
  RawClient c(port);
  for (int i = 0; i < 3; ++i) {
    c.send("GET /api/ping HTTP/1.1\r\n" + host() + "\r\n");
    EXPECT_EQ(body_of(c.read_response()), "{\"ok\":true}");
  }
  // Pipelined, with a POST body and a GET body (which is skipped) in between.
  c.send("GET /api/ping HTTP/1.1\r\n" + host() + "\r\n"
         "POST /api/prefs HTTP/1.1\r\n" + host() + "Content-Length: 19\r\n\r\n{\"language\":\"de\"}\r\n"
         "GET /api/shortcuts HTTP/1.1\r\n" + host() + "Content-Length: 4\r\n\r\nJUNK"
         "GET /nope HTTP/1.1\r\n" + host() + "\r\n");
  EXPECT_EQ(body_of(c.read_response()), "{\"ok\":true}");
  EXPECT_EQ(body_json(c.read_response())["language"], "de");
  EXPECT_EQ(body_of(c.read_response()), "{\"action\": \"Space\", \"reset\": \"KeyR\"}");
  EXPECT_EQ(status_of(c.read_response()), 404);
  // "Connection: close" ends it after the answer.
  c.send("GET /api/ping HTTP/1.1\r\n" + host() + "Connection: close\r\n\r\n");
  std::string r = c.read_response();
  EXPECT_TRUE(has_header(r, "Connection: close"));
  EXPECT_TRUE(c.closed_within(5s));
}

TEST_F(HttpService, ExpectContinueGetsItsInterimAnswer) {
  RawClient c(port);
  const std::string body = "{\"language\":\"it\"}";
  c.send("POST /api/prefs HTTP/1.1\r\n" + host() + "Expect: 100-continue\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n");
  EXPECT_EQ(c.read_until("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  c.send(body);
  EXPECT_EQ(body_json(c.read_response())["language"], "it");
}

TEST_F(HttpService, Http10Rules) {
  {
    RawClient c(port);
    c.send("GET /api/ping HTTP/1.0\r\n\r\n");
    std::string r = c.read_response();
    EXPECT_EQ(r.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    EXPECT_TRUE(c.closed_within(5s));
  }
  RawClient c(port);
  for (int i = 0; i < 2; ++i) {
    c.send("GET /api/ping HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    std::string r = c.read_response();
    EXPECT_EQ(body_of(r), "{\"ok\":true}");
    EXPECT_TRUE(has_header(r, "Connection: keep-alive"));
  }
}

// --- event stream -----------------------------------------------------------

TEST_F(HttpService, EventStreamFirstEventFramingAndEnd) {
  auto client = std::make_unique<RawClient>(port);
  RawClient& c = *client;
  c.send("GET /api/state HTTP/1.1\r\n" + host() + "Origin: " + own_origin() + "\r\n\r\n");
  EXPECT_EQ(c.read_until("\r\n\r\n"), "HTTP/1.1 200 OK\r\n" + kHead + "Access-Control-Allow-Origin: " +
                                          own_origin() + "\r\n" + kCors +
                                          "Content-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
                                          "Vary: Accept-Encoding\r\nX-Accel-Buffering: no\r\nConnection: close\r\n\r\n");
  std::string ev = c.read_until("\n\n");
  ASSERT_EQ(ev.rfind("data: ", 0), 0u) << ev.substr(0, 80);
  ASSERT_GE(ev.size(), 8u);
  const std::string text = ev.substr(6, ev.size() - 8);
  EXPECT_EQ(text.find('\n'), std::string::npos) << "one line of JSON";
  json first = json::parse(text);
  EXPECT_EQ(first["phase"], "ready");
  EXPECT_NE(text.find("\"phase\": \"ready\""), std::string::npos) << "spaced encoding";

  // A change made elsewhere arrives as a whole new snapshot.
  EXPECT_EQ(body_json(post("/api/control", "{\"action\":\"start\"}"))["phase"], "running");
  json next;
  ASSERT_TRUE(test::wait_until([&] {
    std::string e = c.read_until("\n\n", 100ms);
    if (e.rfind("data: ", 0) == 0) next = json::parse(e.substr(6, e.size() - 8));
    return next.is_object() && next["phase"] == "running";
  }));
  EXPECT_EQ(next.size(), first.size());

  // When the window goes away, the next write fails and the stream ends.
  client.reset();
  EXPECT_TRUE(test::wait_until(
      [&] {
        ts.clock->advance_ms(100);  // serverTime moves, so the stream writes again
        return svc.live_connections() == 0;
      },
      10s));
}

TEST_F(HttpService, EventStreamsWriteTheFeedsOneEncoding) {
  // Every open stream sends the bytes the feed holds, encoded once for all.
  std::vector<std::unique_ptr<RawClient>> streams;
  for (int i = 0; i < 3; ++i) {
    streams.push_back(std::make_unique<RawClient>(port));
    streams.back()->send("GET /api/state HTTP/1.1\r\n" + host() + "\r\n");
    ASSERT_EQ(status_of(streams.back()->read_until("\r\n\r\n")), 200);
    ASSERT_EQ(streams.back()->read_until("\n\n").rfind("data: {", 0), 0u) << "first event at once";
  }
  ASSERT_TRUE(test::wait_until([&] { return svc.feed.events(false).readers() == 3; }));
  const std::string marker = "data: {\"marker\": 1}\n\n";
  // The tick loop may publish over the marker before a stream wakes, so the
  // marker is offered again until every stream has written it; a stream never
  // writes the same text twice in a row, so offering it again adds nothing.
  for (auto& s : streams) {
    std::string ev;
    ASSERT_TRUE(test::wait_until([&] {
      svc.feed.events(false).publish(std::make_shared<const std::string>(marker));
      ev = s->read_until("\n\n", 100ms);
      return ev == marker;
    })) << ev.substr(0, 80);
  }
  // Streams that end leave the feed, so the tick loop stops filling it.
  streams.clear();
  int n = 1;
  EXPECT_TRUE(test::wait_until(
      [&] {
        // A new event each time, so the streams write and find their windows gone.
        svc.feed.events(false).publish(std::make_shared<const std::string>("data: {\"marker\": " + std::to_string(++n) + "}\n\n"));
        return svc.feed.events(false).readers() == 0;
      },
      10s));
}

TEST(HttpServiceStream, AWindowThatStopsReadingIsDroppedAfterTheSendLimit) {
  Base base;
  TestService ts([&](ServiceOptions& o) {
    o.paths.BASE = base.path();
    o.clock = std::make_shared<SystemClock>();  // serverTime moves, so every pass writes
    o.settings.sse_period = std::chrono::milliseconds(1);
    o.settings.sse_send_limit = std::chrono::milliseconds(300);
  });
  RawClient c(ts.svc->PORT);
  int small = 4096;
  ::setsockopt(c.fd(), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&small), sizeof small);
  c.send("GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(ts.svc->PORT) + "\r\n\r\n");
  ASSERT_EQ(status_of(c.read_until("\r\n\r\n")), 200);
  ASSERT_TRUE(test::wait_until([&] { return ts.svc->live_connections() == 1; }));
  // The client reads nothing more: the buffers fill, a write blocks, and the
  // stream ends once the send limit has passed.
  EXPECT_TRUE(test::wait_until([&] { return ts.svc->live_connections() == 0; }, 60s));
}

// Bytes waiting unread in a client's receive queue.
long unread_bytes(int fd) {
#ifdef _WIN32
  u_long n = 0;
  ioctlsocket(static_cast<SOCKET>(fd), FIONREAD, &n);
  return static_cast<long>(n);
#else
  int n = 0;
  ::ioctl(fd, FIONREAD, &n);
  return n;
#endif
}

TEST(HttpServiceStream, AStreamBlockedOnItsWriteHoldsUpNoOtherConnection) {
  // The stalled window's thread waits in its write with no lock held: while
  // it waits, a new stream still gets its first event (built under the state
  // lock) and the next ones (the tick loop keeps publishing).
  Base base;
  TestService ts([&](ServiceOptions& o) {
    o.paths.BASE = base.path();
    o.clock = std::make_shared<SystemClock>();  // serverTime moves, so every pass writes
    o.settings.sse_period = std::chrono::milliseconds(1);
    o.settings.sse_send_limit = std::chrono::milliseconds(20000);
  });
  const std::string request = "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(ts.svc->PORT) + "\r\n\r\n";
  RawClient stalled(ts.svc->PORT);
  int small = 4096;
  ::setsockopt(stalled.fd(), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&small), sizeof small);
  stalled.send(request);
  ASSERT_EQ(status_of(stalled.read_until("\r\n\r\n")), 200);
  // Blocked: while the tick loop publishes a new text every pass (and a
  // stream builds one itself after a second without any), nothing more
  // reaches the client for longer than that.
  long queued = -1;
  ASSERT_TRUE(test::wait_until([&] {
    const long before = unread_bytes(stalled.fd());
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const long after = unread_bytes(stalled.fd());
    queued = after;
    return after > 0 && after == before;
  })) << queued;

  RawClient other(ts.svc->PORT);
  other.send(request);
  ASSERT_EQ(status_of(other.read_until("\r\n\r\n")), 200);
  const std::string first = other.read_until("\n\n");
  ASSERT_EQ(first.rfind("data: {", 0), 0u) << first.substr(0, 80);
  const std::string next = other.read_until("\n\n");
  EXPECT_EQ(next.rfind("data: {", 0), 0u) << next.substr(0, 80);
  EXPECT_NE(next, first);
  // Both streams are still on the feed: the stalled one had not ended yet.
  EXPECT_EQ(ts.svc->feed.event_readers(false), 2u);
  EXPECT_EQ(unread_bytes(stalled.fd()), queued) << "the stalled stream wrote nothing more meanwhile";
}

// --- pages and assets -----------------------------------------------------

TEST_F(HttpService, PagesAreServedUncached) {
  for (const char* p : {"/", "/index.html"})
    EXPECT_EQ(get(p), "HTTP/1.1 200 OK\r\n" + kHead + kCors +
                          "Content-Type: text/html; charset=utf-8\r\nContent-Length: 14\r\n"
                          "Cache-Control: no-store, no-cache, must-revalidate\r\nPragma: no-cache\r\n\r\n"
                          "<p>arbitre</p>")
        << p;
  for (const char* p : {"/graphiste", "/graphiste.html"}) EXPECT_EQ(body_of(get(p)), "<p>graphiste</p>") << p;
  fs::remove(base.path() + "/graphiste.html");
  EXPECT_EQ(get("/graphiste"), "HTTP/1.1 404 Not Found\r\n" + kHead + "Content-Length: 0\r\n\r\n");
}

TEST_F(HttpService, AssetNameRulesAndTypes) {
#ifdef _WIN32
  GTEST_SKIP() << "the fixture names files that a Windows folder cannot hold apart (a:b.png, a\\b.png, logo.png and logo.PNG)";
#endif
  const std::string a = base.path() + "/assets/";
  const std::string n127 = std::string(123, 'n') + ".png", n128 = std::string(124, 'n') + ".png";
  ASSERT_EQ(n127.size(), 127u);
  for (const std::string& f : std::vector<std::string>{"logo.png", "logo.PNG", "photo.jpg", "photo.JPEG", "icon.ico", "draw.svg", "live.JS", "page.mjs", "page.Css", "notes.txt", ".png",
                               "a..png", "a\\b.png", "a:b.png", "noext", n127, n128})
    write_file(a + f, "bytes");
  write_file(a + "sub/in.png", "bytes");
  fs::create_directories(a + "folder.png");
  write_file(base.path() + "/outside.png", "secret");

  struct C {
    std::string name;
    int status;
    const char* type;
  };
  const std::vector<C> cases = {
      {"logo.png", 200, "image/png"},
      {"logo.PNG", 200, "image/png"},
      {"photo.jpg", 200, "image/jpeg"},
      {"photo.JPEG", 200, "image/jpeg"},
      {"icon.ico", 200, "image/x-icon"},
      {"draw.svg", 200, "image/svg+xml"},
      {"live.JS", 200, "text/javascript; charset=utf-8"},
      {"page.mjs", 200, "text/javascript; charset=utf-8"},
      {"page.Css", 200, "text/css; charset=utf-8"},
      {"notes.txt", 200, "application/octet-stream"},
      {".png", 200, "application/octet-stream"},
      {n127, 200, "image/png"},
      {n128, 404, nullptr},
      {"noext", 404, nullptr},
      {"a..png", 404, nullptr},
      {"..%2Foutside.png", 404, nullptr},
      {"a\\b.png", 404, nullptr},
      {"a:b.png", 404, nullptr},
      {"sub/in.png", 404, nullptr},
      {"folder.png", 404, nullptr},
      {"missing.png", 404, nullptr},
      {"logo%2Epng", 404, nullptr},
      {"", 404, nullptr},
  };
  for (const C& c : cases) {
    std::string r = get("/assets/" + c.name);
    EXPECT_EQ(status_of(r), c.status) << c.name;
    if (c.type) {
      EXPECT_EQ(r.substr(r.find("\r\nVary")), "\r\n" + kCors + "Content-Type: " + c.type +
                                                  "\r\nContent-Length: 5\r\nCache-Control: public,max-age=3600\r\n\r\n"
                                                  "bytes")
          << c.name;
    } else {
      EXPECT_TRUE(has_header(r, "Content-Length: 0")) << c.name;
    }
  }
}

// --- preferences ------------------------------------------------------------

TEST_F(HttpService, PreferencesRoutes) {
  EXPECT_EQ(body_of(get("/api/prefs")), R"({"shortcuts": {"action": "Space", "reset": "KeyR"}, "language": "fr", "exportDir": ""})");
  EXPECT_FALSE(fs::exists(svc.CONFIG_PATH)) << "reading creates no file";
  // Known shortcut keys only; any JSON type; the empty language is a language.
  std::string r = post("/api/prefs", R"({"shortcuts": {"reset": "Space", "other": 1}, "language": ""})");
  EXPECT_EQ(body_of(r), R"({"shortcuts": {"action": "Space", "reset": "Space"}, "language": "", "exportDir": ""})");
  r = post("/api/prefs", R"({"shortcuts": {"action": {"k": [5]}}, "language": 7, "exportDir": "/tmp"})");
  EXPECT_EQ(body_of(r),
            R"({"shortcuts": {"action": {"k": [5]}, "reset": "Space"}, "language": "", "exportDir": ""})");
  EXPECT_EQ(body_of(get("/api/shortcuts")), R"({"action": {"k": [5]}, "reset": "Space"})");
  // Non-ASCII text comes back escaped.
  r = post("/api/prefs", "{\"language\": \"fran\xc3\xa7" "ais\"}");
  EXPECT_EQ(body_json(r)["language"], "fran\xc3\xa7" "ais");
  EXPECT_NE(body_of(r).find("fran\\u00e7ais"), std::string::npos);
  EXPECT_TRUE(fs::exists(svc.CONFIG_PATH)) << "a POST saves";
}

// A page on the event stream asks for its device id and names it in its
// posts; a name the service never gave counts as no device.
TEST_F(HttpService, DeviceIdsOfEventStreamPages) {
  const std::string id = body_json(get("/api/device"))["device"];
  EXPECT_EQ(id.size(), 8u);
  EXPECT_NE(body_json(get("/api/device"))["device"], id) << "one per page";
  post("/api/control", R"({"action": "start"})");
  json a = body_json(post("/api/control", R"({"action": "score", "corner": "A", "field": "pts", "delta": 1, "device": ")" + id + R"("})"));
  json b = body_json(post("/api/control", R"({"action": "score", "corner": "B", "field": "pts", "delta": 1, "device": "made-up"})"));
  ASSERT_EQ(b["bout"]["undo"].size(), 2u);
  EXPECT_EQ(b["bout"]["undo"][0]["device"], id);
  EXPECT_EQ(b["bout"]["undo"][1]["device"], "");
  // Only the device that scored takes its point back.
  json other = body_json(post("/api/control", R"({"action": "undo", "id": )" + a["bout"]["undo"][0]["id"].dump() + "}"));
  EXPECT_EQ(other["coins"]["A"]["pts"], 1) << "not the sender's change";
  json c = body_json(post("/api/control", R"({"action": "undo", "id": )" + a["bout"]["undo"][0]["id"].dump() +
                                              R"(, "device": ")" + id + R"("})"));
  EXPECT_EQ(c["coins"]["A"]["pts"], 0);
  EXPECT_EQ(c["coins"]["B"]["pts"], 1);
}

// --- host information ------------------------------------------------------

TEST_F(HttpService, NetworkReport) {
  json n = body_json(get("/api/network"));
  ASSERT_TRUE(n.is_object());
  std::vector<std::string> keys;
  for (auto it = n.begin(); it != n.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"ips", "nics", "port", "urls_arbitre", "urls_graphiste", "controlToken"}));
  EXPECT_EQ(n["port"], port);
  EXPECT_EQ(n["controlToken"], svc.control_token());
  ASSERT_FALSE(n["ips"].empty());
  ASSERT_EQ(n["nics"].size(), n["ips"].size());
  ASSERT_EQ(n["urls_arbitre"].size(), n["ips"].size());
  ASSERT_EQ(n["urls_graphiste"].size(), n["ips"].size());
  for (size_t i = 0; i < n["ips"].size(); ++i) {
    const std::string ip = n["ips"][i], base_url = "http://" + ip + ":" + std::to_string(port);
    EXPECT_EQ(n["nics"][i]["ip"], ip);
    EXPECT_EQ(n["urls_arbitre"][i], base_url + "/?tok=" + svc.control_token());
    EXPECT_EQ(n["urls_graphiste"][i], base_url + "/graphiste?tok=" + svc.control_token());
    std::vector<std::string> nk;
    for (auto it = n["nics"][i].begin(); it != n["nics"][i].end(); ++it) nk.push_back(it.key());
    EXPECT_EQ(nk, (std::vector<std::string>{"name", "ip", "apipa", "preferred"}));
  }
}

TEST_F(HttpService, NetworkQrCodes) {
  const size_t count = get_all_nics().size();
  if (!TAVRIN_QR_CODES) {
    // A build without a QR encoder answers 404, which the pages take as "no code".
    for (const char* page : {"arbitre", "graphiste"})
      EXPECT_EQ(status_of(get("/api/network/qr.svg?i=0&page=" + std::string(page))), 404) << page;
    EXPECT_EQ(status_of(get("/api/network/qr.svg?i=0&page=arbitre", "Origin: http://evil.example\r\n")), 403);
    return;
  }
  for (const char* page : {"arbitre", "graphiste"}) {
    std::string r = get("/api/network/qr.svg?i=0&page=" + std::string(page));
    ASSERT_EQ(status_of(r), 200) << page;
    EXPECT_TRUE(has_header(r, "Content-Type: image/svg+xml"));
    EXPECT_TRUE(has_header(r, "Cache-Control: no-store"));
    EXPECT_EQ(body_of(r).rfind("<?xml", 0), 0u);
    EXPECT_NE(body_of(r).find("<path fill=\"#000\" d=\"M"), std::string::npos);
  }
  EXPECT_NE(body_of(get("/api/network/qr.svg?i=0&page=arbitre")),
            body_of(get("/api/network/qr.svg?i=0&page=graphiste")));
  for (const std::string& q : {"i=" + std::to_string(count) + "&page=arbitre", std::string("i=0&page=other"),
                               std::string("i=x&page=arbitre"), std::string("page=arbitre"), std::string("i=-1&page=arbitre"),
                               std::string("i=99999999999999999999999&page=arbitre")})
    EXPECT_EQ(status_of(get("/api/network/qr.svg?" + q)), 404) << q;
  EXPECT_EQ(status_of(get("/api/network/qr.svg?i=0&page=arbitre", "Origin: http://evil.example\r\n")), 403);
}

TEST_F(HttpService, PerformanceSample) {
  json p = body_json(get("/api/perf"));
  ASSERT_EQ(p.size(), 2u) << p.dump();
  EXPECT_TRUE(p["cpu_pct"].is_number());
  EXPECT_TRUE(p["ram_mb"].is_number());
  EXPECT_GE(p["cpu_pct"].get<double>(), 0.0);
  EXPECT_GT(p["ram_mb"].get<double>(), 0.0);
  EXPECT_EQ(std::string(p.begin().key()), "cpu_pct");
}

TEST(HttpServicePerf, AMeasurementThatComesTooLateIsThrownAway) {
  Base base;
  TestService ts([&](ServiceOptions& o) {
    o.paths.BASE = base.path();
    o.settings.perf_window = std::chrono::milliseconds(300);
    o.settings.perf_wait = std::chrono::milliseconds(1);
  });
  RawClient c(ts.svc->PORT);
  c.send("GET /api/perf HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(ts.svc->PORT) + "\r\n\r\n");
  EXPECT_EQ(body_of(c.read_response()), R"({"cpu_pct": null, "ram_mb": null, "error": ""})");
  // The Service goes away while the measuring thread still runs; its late
  // sample lands in the hand-off it shares with nobody any more.
}

}  // namespace
}  // namespace tavrin

namespace tavrin {
namespace {

// --- message framing ----------------------------------------------------------

// Requests whose framing is the point, with the answer each must get: its
// status, whether the action in the body is applied, and whether the
// connection is still good for another request afterwards.
TEST_F(HttpService, FramingTable) {
  const std::string start = R"({"action":"start"})";
  const std::string h = host();
  auto chunked = [](const std::vector<std::string>& pieces, const std::string& tail = "0\r\n\r\n") {
    std::string b;
    char len[32];
    for (const auto& p : pieces) {
      std::snprintf(len, sizeof len, "%zx", p.size());
      b += std::string(len) + "\r\n" + p + "\r\n";
    }
    return b + tail;
  };
  auto post_with = [&](const std::string& headers, const std::string& body) {
    return "POST /api/control HTTP/1.1\r\n" + h + headers + "\r\n" + body;
  };
  const std::string cl18 = "Content-Length: 18\r\n";
  struct Case {
    const char* name;
    std::string request;
    int status;
    bool applied;
    bool open_after;  // another request on the same connection is answered
  };
  const std::vector<Case> cases = {
      {"chunked body", post_with("Transfer-Encoding: chunked\r\n", chunked({start.substr(0, 7), start.substr(7)})), 200,
       true, true},
      {"chunked, extensions and a trailer",
       post_with("Transfer-Encoding: chunked\r\n", chunked({start}, "0;x=y\r\nX-Trailer: 1\r\n\r\n")), 200, true, true},
      {"chunk size in upper case hex with an extension",
       post_with("Transfer-Encoding: Chunked\r\n", "12;name=v\r\n" + start + "\r\n0\r\n\r\n"), 200, true, true},
      {"chunked over the bound", post_with("Transfer-Encoding: chunked\r\n", chunked({std::string(40000, ' '), std::string(30000, ' ')})),
       413, false, false},
      {"chunk size not hex", post_with("Transfer-Encoding: chunked\r\n", "zz\r\n" + start + "\r\n0\r\n\r\n"), 400, false, false},
      {"chunk without its CR LF", post_with("Transfer-Encoding: chunked\r\n", "12\r\n" + start + "XX0\r\n\r\n"), 400, false,
       false},
      {"another coding", post_with("Transfer-Encoding: gzip, chunked\r\n", chunked({start})), 501, false, false},
      {"chunked not last", post_with("Transfer-Encoding: chunked, gzip\r\n", chunked({start})), 400, false, false},
      {"a coding but no chunked", post_with("Transfer-Encoding: gzip\r\n", start), 400, false, false},
      {"chunked twice", post_with("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", chunked({start})), 400,
       false, false},
      {"chunked beside a length: chunks count, then close",
       post_with("Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", chunked({start})), 200, true, false},
      {"chunked in HTTP/1.0", "POST /api/control HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked({start}), 400,
       false, false},
      {"plain length", post_with(cl18, start), 200, true, true},
      {"the same length twice", post_with("Content-Length: 18, 18\r\n" + cl18, start), 200, true, true},
      {"two different lengths", post_with("Content-Length: 18\r\nContent-Length: 19\r\n", start + " "), 400, false, false},
      {"a list of different lengths", post_with("Content-Length: 18, 19\r\n", start), 400, false, false},
      {"signed length", post_with("Content-Length: +18\r\n", start), 400, false, false},
      {"hex length", post_with("Content-Length: 0x12\r\n", start), 400, false, false},
      {"length with a letter", post_with("Content-Length: 18a\r\n", start), 400, false, false},
      {"empty length", post_with("Content-Length: \r\n", start), 400, false, false},
      {"length over the bound", post_with("Content-Length: 65537\r\n", start), 413, false, false},
      {"HTTP/1.1 without Host", "POST /api/control HTTP/1.1\r\n" + cl18 + "\r\n" + start, 400, false, false},
      {"two Host lines", "POST /api/control HTTP/1.1\r\n" + h + h + cl18 + "\r\n" + start, 400, false, false},
      {"absolute form", "POST http://127.0.0.1:" + std::to_string(port) + "/api/control HTTP/1.1\r\n" + h + cl18 + "\r\n" + start,
       200, true, true},
      {"absolute form naming another host", "POST http://evil.example/api/control HTTP/1.1\r\n" + h + cl18 + "\r\n" + start,
       403, false, true},
      {"target over the bound", "GET /" + std::string(70000, 'a') + " HTTP/1.1\r\n" + h + "\r\n", 414, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    apply_action(svc, "reset", json{{"action", "reset"}}, ActionOrigin{ActionOrigin::Road::Local, {}});
    RawClient cl(port);
    cl.send(c.request);
    const std::string r = cl.read_response();
    EXPECT_EQ(status_of(r), c.status) << r.substr(0, 200);
    svc.match->with_state([&](MatchState& st) {
      EXPECT_EQ(st.phase == Phase::Running, c.applied);
    });
    if (c.open_after) {
      cl.send("GET /api/ping HTTP/1.1\r\n" + h + "\r\n");
      EXPECT_EQ(body_of(cl.read_response()), R"({"ok":true})");
    } else {
      EXPECT_TRUE(has_header(r, "Connection: close"));
      EXPECT_TRUE(cl.closed_within(5s));
    }
  }
}

TEST_F(HttpService, HeadIsTheHeadOfGetWithoutItsBody) {
  RawClient c(port);
  for (const char* target : {"/api/ping", "/", "/assets/logo.png", "/api/prefs", "/nothing"}) {
    SCOPED_TRACE(target);
    c.send(std::string("GET ") + target + " HTTP/1.1\r\n" + host() + "\r\n");
    const std::string get = c.read_response();
    c.send(std::string("HEAD ") + target + " HTTP/1.1\r\n" + host() + "\r\n");
    const std::string head = c.read_until("\r\n\r\n");
    // The same head (the Date aside), and nothing after it: the next answer
    // on the connection starts right away.
    auto without_date = [](std::string s) {
      const size_t d = s.find("\r\nDate: ");
      return s.erase(d, s.find("\r\n", d + 2) - d);
    };
    EXPECT_EQ(without_date(head), without_date(get.substr(0, get.find("\r\n\r\n") + 4)));
    c.send("GET /api/ping HTTP/1.1\r\n" + host() + "\r\n");
    EXPECT_EQ(c.read_response().rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  }
  // The event stream's head, and no stream; HEAD of "/ws" upgrades nothing.
  RawClient s(port);
  s.send("HEAD /api/state HTTP/1.1\r\n" + host() + "\r\n");
  const std::string head = s.read_until("\r\n\r\n");
  EXPECT_TRUE(has_header(head, "Content-Type: text/event-stream"));
  EXPECT_TRUE(has_header(head, "X-Accel-Buffering: no"));
  EXPECT_TRUE(s.closed_within(5s));
  EXPECT_EQ(s.buffered, "");
  RawClient w(port);
  w.send("HEAD /ws HTTP/1.1\r\n" + host() +
         "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
         "Sec-WebSocket-Version: 13\r\n\r\n");
  EXPECT_EQ(status_of(w.read_until("\r\n\r\n")), 404);
}

TEST_F(HttpService, EventStreamRunsWhenTheRequestAsksToClose) {
  // What a proxy in front sends: the stream still runs until the connection ends.
  RawClient c(port);
  c.send("GET /api/state HTTP/1.1\r\n" + host() + "Connection: close\r\n\r\n");
  EXPECT_EQ(status_of(c.read_until("\r\n\r\n")), 200);
  EXPECT_EQ(c.read_until("\n\n").rfind("data: {", 0), 0u);
}

TEST_F(HttpService, CsvImportRouteTakesTheFileItself) {
  // More than the 64 KiB a JSON body may hold, within the queue's 500 bouts.
  std::string csv = "nameA,nameB,rounds,roundSeconds,restSeconds\r\n";
  const size_t rows = 490;
  for (size_t i = 0; i < rows; ++i) csv += std::string(64, 'A') + "," + std::string(64, 'B') + ",3,120,60\r\n";
  ASSERT_GT(csv.size(), 65536u);
  RawClient c(port);
  c.send("POST /api/queue/import HTTP/1.1\r\n" + host() + "Content-Type: text/csv\r\nContent-Length: " +
         std::to_string(csv.size()) + "\r\n\r\n" + csv);
  const std::string r = c.read_response();
  ASSERT_EQ(status_of(r), 200);
  const json snap = body_json(r);
  EXPECT_EQ(snap["bout"]["queue"]["import"]["ok"], true) << snap["bout"]["queue"]["import"].dump();
  EXPECT_EQ(snap["bout"]["queue"]["items"].size(), rows);
  // Past 256 KiB: refused, and the queue stays.
  RawClient big(port);
  big.send("POST /api/queue/import HTTP/1.1\r\n" + host() + "Content-Length: 262145\r\n\r\n");
  EXPECT_EQ(status_of(big.read_response()), 413);
  EXPECT_EQ(snapshot(svc)["bout"]["queue"]["items"].size(), rows);
  // The route takes the token like every POST.
  RawClient lan(port);
  lan.send("POST /api/queue/import HTTP/1.1\r\n" + host() + "Origin: http://evil.example\r\nContent-Length: 3\r\n\r\na,b");
  EXPECT_EQ(status_of(lan.read_response()), 403);
}

}  // namespace
}  // namespace tavrin
