// The platform layer's contract, the same on every system: these tests run on
// Linux against the POSIX and OpenSSL back ends and under Wine against the
// Winsock, WinHTTP and CNG ones.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <chrono>
#include <set>
#include <stdexcept>
#include <thread>

#include "desktop/edge_window.h"
#include "desktop/launcher.h"
#include "platform/command_line.h"
#include "platform/http_get.h"
#include "platform/netif.h"
#include "platform/procstat.h"
#include "platform/socket.h"
#include "support/test_support.h"
#include "util/encoding.h"
#include "util/files.h"

using namespace tavrin;
using namespace std::chrono_literals;

namespace {

std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // Unsigned matters: as a signed char, a byte such as 0xda would be negative and index outside
  // the digits.
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// A connected pair over loopback: the client end and the accepted end.
struct Pair {
  // The members are initialised in this order, and it must stay so: the client needs the port of
  // the listener, and accept() would block for good if no client had connected before it. The
  // backlog completes the connection before accept() is called.
  Listener listener{AF_INET, "127.0.0.1", 0};
  std::shared_ptr<TcpConnection> client = tcp_connect("127.0.0.1", listener.port(), 2000ms);
  std::shared_ptr<TcpConnection> server = listener.accept();
};

bool put(Connection& c, std::string_view bytes) { return c.send_all(bytes); }

std::string read_some(Connection& c) {
  char buf[256];
  // One read of at most 256 bytes. An error and the end of the stream both come back as an empty
  // text, so tests that must tell them apart call read() directly.
  ssize_t n = c.read(buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Answers every connection with one fixed HTTP head and closes it.
class FixedAnswerServer {
 public:
  explicit FixedAnswerServer(std::string head) : head_(std::move(head)) {
    // Started in the constructor body, when the members it uses are all initialised. The thread
    // serves one connection at a time.
    thread_ = std::thread([this] {
      // A null connection means that the listener was closed, and ends the thread.
      while (auto c = listener_.accept()) {
        std::string req;
        char buf[1024];
        // Reads up to the blank line that ends the request head, which may arrive in several
        // pieces; a client that hangs up early ends the loop too.
        while (req.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = c->read(buf, sizeof buf);
          if (n <= 0) break;
          req.append(buf, static_cast<size_t>(n));
        }
        // Counted before the answer goes out, so a client that has its answer can rely on its
        // request being in the count.
        requests_.fetch_add(1);
        put(*c, head_);
        // Ends our direction first and then reads until the client closes. Closing at once with
        // unread bytes could reset the connection and cost the client its answer.
        c->shutdown_write();
        while (c->read(buf, sizeof buf) > 0) {
        }
      }
    });
  }
  ~FixedAnswerServer() {
    // The close has to come before the join: it wakes the accept() that the thread would otherwise
    // sit in for ever.
    listener_.close();
    thread_.join();
  }
  std::string url(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(listener_.port()) + path;
  }
  int requests() const { return requests_.load(); }

 private:
  std::string head_;
  Listener listener_{AF_INET, "127.0.0.1", 0};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

}  // namespace

TEST(Encoding, KnownVectors) {
  struct Case {
    std::string in, b64, b64url;
  };
  // RFC 4648, section 10, and bytes that differ between the two alphabets.
  const Case cases[] = {{"", "", ""},
                        {"f", "Zg==", "Zg"},
                        {"fo", "Zm8=", "Zm8"},
                        {"foo", "Zm9v", "Zm9v"},
                        {"foob", "Zm9vYg==", "Zm9vYg"},
                        {"fooba", "Zm9vYmE=", "Zm9vYmE"},
                        {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
                        {std::string("\xfb\xff\xbf", 3), "+/+/", "-_-_"}};
  // In the last row, the bytes fb ff bf split into the 6-bit groups 62, 63, 62, 63, the two places
  // where the alphabets differ: "+/+/" in one and "-_-_" in the other.
  for (const Case& c : cases) {
    EXPECT_EQ(base64_encode(c.in), c.b64) << c.in;
    EXPECT_EQ(base64url_encode_nopad(c.in), c.b64url) << c.in;
    EXPECT_EQ(base64_decode(c.b64), c.in) << c.b64;
  }
  // Read back: padding may be left off; any other character, or a length no encoding gives, is refused.
  EXPECT_EQ(base64_decode("Zm9vYg"), "foob");
  // "Zm9vY" leaves one character over, whose 6 bits cannot make a byte; "Zg===" has more padding
  // than its group has room for; and "Zm9-" uses the URL alphabet, which this decoder does not
  // take.
  for (const char* bad : {"Zm9vY", "Zm9v!mFy", "Zm9-", "Zm 9v", "=", "Zg==="})
    EXPECT_EQ(base64_decode(bad), std::nullopt) << bad;
  EXPECT_EQ(hex(sha1("")), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(hex(sha1("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
  // 1000 bytes fill 15 blocks of 64 and part of another, so this exercises the state carried from
  // block to block, which the short texts do not.
  EXPECT_EQ(hex(sha1(std::string(1000, 'a'))), "291e9a6c66994949b57ba5e650361e98fc36b1ba");
  // The WebSocket accept key of RFC 6455, section 1.3.
  EXPECT_EQ(base64_encode(sha1("dGhlIHNhbXBsZSBub25jZQ==258EAFA5-E914-47DA-95CA-C5AB0DC85B11")),
            "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(Encoding, RandomTokensAndComparison) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string t = random_token(24);
    // 24 random bytes make 8 groups of 3, each written as 4 characters: 32 in all, with no padding
    // to drop.
    EXPECT_EQ(t.size(), 32u);
    EXPECT_EQ(t.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
    seen.insert(t);
  }
  EXPECT_EQ(seen.size(), 50u);
  unsigned char key[4] = {0, 0, 0, 0};
  unsigned char again[4] = {0, 0, 0, 0};
  ASSERT_TRUE(fill_secure_random(key, 4));
  ASSERT_TRUE(fill_secure_random(again, 4));
  // Two honest draws of 4 bytes agree once in 2^32 runs, so equality here would point to a buffer
  // left unfilled.
  EXPECT_NE(std::string(reinterpret_cast<char*>(key), 4), std::string(reinterpret_cast<char*>(again), 4));

  struct Cmp {
    const char *a, *b;
    bool equal;
  };
  // The differences sit at the last character, in the length and at the first character, so
  // neither a check of a prefix alone nor one of the end alone would pass.
  for (const Cmp& c : {Cmp{"", "", true}, Cmp{"abc", "abc", true}, Cmp{"abc", "abd", false}, Cmp{"abc", "ab", false},
                       Cmp{"xbc", "abc", false}})
    EXPECT_EQ(constant_time_equal(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

TEST(WindowsCommandLine, ArgumentsComeBackExactly) {
  struct Case {
    std::string arg, quoted;
  };
  // In these rows quotes appear only where needed: around an empty argument, which would otherwise
  // vanish from the line, and around one that holds a space or a quote. A trailing backslash is
  // doubled only when a closing quote follows it.
  const Case cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\no space\\", "\"C:\\no space\\\\\""},   // the closing quote stays a quote
      {"C:\\path\\file", "C:\\path\\file"},          // backslashes alone are literal
      {"a\\\"b", "\"a\\\\\\\"b\""},                  // a backslash before a quote is doubled
      {"--user-data-dir=C:\\Users\\Élodie\\AppData\\Local\\Tavrin\\edge-arbitre",
       "--user-data-dir=C:\\Users\\Élodie\\AppData\\Local\\Tavrin\\edge-arbitre"},
  };
  for (const Case& c : cases) EXPECT_EQ(quote_windows_argument(c.arg), c.quoted) << c.arg;
  EXPECT_EQ(windows_command_line({"C:\\Program Files\\Edge\\msedge.exe", "--app=http://127.0.0.1:8765/"}),
            "\"C:\\Program Files\\Edge\\msedge.exe\" --app=http://127.0.0.1:8765/");
}

TEST(EdgeAppWindow, ArgumentsCarryThePageTheProfileAndTheSize) {
  desktop::WindowParams main = desktop::main_window_params(8765, "");
  main.bridge = [](const std::string&) {};
  desktop::WindowParams display = desktop::display_window_params(8765, "");
  const std::vector<std::string> args = desktop::edge_app_arguments("msedge.exe", main, "D:\\data\\edge-arbitre");
  // Stops here if the list is short, because the checks below read by index. The first four
  // arguments have fixed places; more may follow them.
  ASSERT_GE(args.size(), 4u);
  EXPECT_EQ(args[0], "msedge.exe");
  EXPECT_EQ(args[1], "--app=http://127.0.0.1:8765/");
  EXPECT_EQ(args[2], "--user-data-dir=D:\\data\\edge-arbitre");
  EXPECT_EQ(args[3], "--window-size=1280,780");
  EXPECT_EQ(desktop::edge_app_arguments("msedge.exe", display, "p")[3], "--window-size=960,540");
  // Two windows, two profiles: each window is its own process.
  EXPECT_NE(desktop::edge_profile_name(main), desktop::edge_profile_name(display));
}

TEST(Sockets, BytesBothWaysAndEndOfStream) {
  Pair p;
  ASSERT_TRUE(p.client && p.server);
  EXPECT_EQ(p.server->peer(), "127.0.0.1");
  ASSERT_TRUE(put(*p.client, "ping"));
  EXPECT_EQ(read_some(*p.server), "ping");
  ASSERT_TRUE(put(*p.server, "pong"));
  EXPECT_EQ(read_some(*p.client), "pong");
  std::vector<char> ready;
  // Asks about both ends at once, without waiting. Almost nothing has been sent, so both have
  // room, and the answers come in the order of the descriptors.
  ASSERT_TRUE(sockets_writable_now({p.client->fd(), p.server->fd()}, ready));
  EXPECT_EQ(ready, (std::vector<char>{1, 1}));
  // Ends only the direction from client to server. The server then reads 0, which is the end of
  // the stream and not the -1 of an error, and can still send.
  p.client->shutdown_write();
  char buf[8];
  EXPECT_EQ(p.server->read(buf, sizeof buf), 0) << "the peer's end of stream";
  ASSERT_TRUE(put(*p.server, "late")) << "the other direction stays open";
  EXPECT_EQ(read_some(*p.client), "late");
}

TEST(Sockets, CloseFromAnotherThreadWakesABlockedReader) {
  Pair p;
  // Starts at a value that is neither an error nor the end of the stream, so the -1 expected below
  // can only come from read().
  std::atomic<ssize_t> result{1};
  std::atomic<bool> returned{false};
  std::thread reader([&] {
    char buf[16];
    result = p.server->read(buf, sizeof buf);
    // Set after the result, so whoever sees this flag also sees the value that read() gave.
    returned = true;
  });
  // This makes it likely, not certain, that the reader is already blocked. The expectations hold
  // in both orders, since a read that starts after the close must fail as well.
  std::this_thread::yield();
  p.server->close();
  p.server->close();  // twice is harmless
  // Waits with a limit before joining, so a reader that is never woken is reported as a failure
  // before the join can hang.
  EXPECT_TRUE(test::wait_until([&] { return returned.load(); }, 3s));
  reader.join();
  EXPECT_EQ(result.load(), -1);
  EXPECT_TRUE(p.server->closed());
  EXPECT_FALSE(put(*p.server, "x"));
}

TEST(Sockets, ReceiveLimitAndRefusedConnect) {
  Pair p;
  p.server->set_recv_timeout(150ms);
  char buf[8];
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(p.server->read(buf, sizeof buf), -1);
  // The bound is below the 150 ms that were set, which leaves room for coarse timers while still
  // showing that the read waited.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
  EXPECT_EQ(p.server->error_text(), "timed out");

  int closed_port;
  {
    // The listener lives only in this block. Its port was free a moment ago and has no listener
    // afterwards, so a connection to it is refused.
    Listener gone(AF_INET, "127.0.0.1", 0);
    closed_port = gone.port();
  }
  EXPECT_THROW(tcp_connect("127.0.0.1", closed_port, 2000ms), std::runtime_error);
  Listener taken(AF_INET, "127.0.0.1", 0);
  EXPECT_THROW(Listener(AF_INET, "127.0.0.1", taken.port()), std::runtime_error) << "a port in use is not shared";
}

TEST(Sockets, ListenerCloseWakesAccept) {
  Listener l(AF_INET, "127.0.0.1", 0);
  std::atomic<bool> returned{false};
  std::thread t([&] {
    // Null is the answer whether the close comes before accept() or during it, so the test needs
    // no particular timing.
    EXPECT_EQ(l.accept(), nullptr);
    returned = true;
  });
  l.close();
  EXPECT_TRUE(test::wait_until([&] { return returned.load(); }, 3s));
  t.join();
}

// The file helpers' promises on each system: a write replaces the whole
// file and leaves no temporary file, a probe leaves nothing, a folder is no
// file to read, and the log turns over at its limit.
TEST(Files, WritesReplaceWholeProbesLeaveNothingAndTheLogTurnsOver) {
  test::TempDir d;
  const std::string file = d.path() + "/clock.txt";
  // The first text is longer than the second on purpose: a write over the old bytes in place would
  // leave its tail behind "second".
  ASSERT_EQ(atomic_write(file, "first, and longer"), "");
  ASSERT_EQ(atomic_write(file, "second"), "");
  EXPECT_EQ(read_file(file).value_or("<none>"), "second");
  EXPECT_EQ(test::folder_names(d.path()), std::vector<std::string>{"clock.txt"}) << "no temporary file left";

  EXPECT_EQ(probe_writable(d.path()), "");
  EXPECT_EQ(test::folder_names(d.path()), std::vector<std::string>{"clock.txt"}) << "the probe is removed";
  EXPECT_NE(probe_writable(d.path() + "/missing"), "");

  FileRead r = read_regular_file(file);
  EXPECT_EQ(r.kind, FileRead::Kind::kRead);
  EXPECT_EQ(r.bytes, "second");
  std::filesystem::create_directories(d.path() + "/folder");
  // A folder and a missing name give the same kind, so callers cannot tell them apart by it.
  EXPECT_EQ(read_regular_file(d.path() + "/folder").kind, FileRead::Kind::kAbsent);
  EXPECT_EQ(read_regular_file(d.path() + "/none").kind, FileRead::Kind::kAbsent);
  EXPECT_NE(atomic_write(d.path() + "/folder", "x"), "") << "a folder is not replaced";
  EXPECT_TRUE(is_directory(d.path() + "/folder"));

  const std::string log = d.path() + "/relay.log", old = d.path() + "/relay.log.1";
  // Each line is 5 bytes and the limit is 10. Two lines fill it exactly and stay together; the
  // third would make 15, so the file is moved to the old name first and the new line starts a
  // fresh one.
  ASSERT_EQ(append_line(log, "aaaa\n", 10, old), "");
  ASSERT_EQ(append_line(log, "bbbb\n", 10, old), "");
  ASSERT_EQ(append_line(log, "cccc\n", 10, old), "") << "past the limit: the file is set aside first";
  EXPECT_EQ(read_file(log).value_or("<none>"), "cccc\n");
  EXPECT_EQ(read_file(old).value_or("<none>"), "aaaa\nbbbb\n");
}

TEST(HttpGet, StatusLimitsAndRefusals) {
  FixedAnswerServer ok("HTTP/1.1 204 No Content\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  FixedAnswerServer missing("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  HttpGetOptions o;
  o.direct = true;
  o.wait_limit = 2000ms;
  EXPECT_EQ(http_get_status(ok.url(), o), 204);
  EXPECT_EQ(http_get_status(missing.url("/x?y=1"), o), 404);
  o.read_body = false;
  EXPECT_EQ(http_get_status(ok.url(), o), 204);

  HttpGetOptions secure = o;
  secure.https_only = true;
  // The earlier requests have been answered and are therefore counted, so any increase from here
  // on would come from the refused call.
  const int before = ok.requests();
  EXPECT_EQ(http_get_status(ok.url(), secure), 0) << "plain http refused";
  EXPECT_EQ(ok.requests(), before) << "nothing was sent";

  std::stop_source stop;
  stop.request_stop();
  // The stop was requested before the call, so it gives 0, although the server is up and has
  // answered the same request above.
  EXPECT_EQ(http_get_status(ok.url(), o, stop.get_token()), 0);

  int closed_port;
  {
    Listener gone(AF_INET, "127.0.0.1", 0);
    closed_port = gone.port();
  }
  // A refused connection gives 0, as do a refused scheme and a stopped request: no HTTP status was
  // received in any of these cases.
  EXPECT_EQ(http_get_status("http://127.0.0.1:" + std::to_string(closed_port) + "/", o), 0);
}

TEST(HttpGet, ASilentServerEndsAtTheWaitLimit) {
  Listener silent(AF_INET, "127.0.0.1", 0);  // accepts (backlog) but never answers
  HttpGetOptions o;
  o.direct = true;
  o.wait_limit = 300ms;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(http_get_status("http://127.0.0.1:" + std::to_string(silent.port()) + "/", o), 0);
  // Far above the 300 ms limit, so a slow machine does not fail the test, yet a call that ignored
  // the limit would.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(HostFacilities, InterfacesAndProcessFigures) {
  // Expects only IPv4 addresses outside loopback. An empty list would pass this loop unnoticed, so
  // the check after it asks for at least one; the machine running the test must have such an
  // interface.
  for (const NicEntry& e : get_all_nics()) {
    EXPECT_NE(e.ip.rfind("127.", 0), 0u) << e.ip;
    EXPECT_EQ(e.ip.find(':'), std::string::npos) << e.ip;
  }
  EXPECT_FALSE(get_all_nics().empty());
  EXPECT_FALSE(get_lan_ip().empty());
  ASSERT_TRUE(process_metrics_available());
  CpuTime cpu = process_cpu_time();
  ASSERT_TRUE(cpu.micros) << cpu.error;
  EXPECT_GE(*cpu.micros, 0);
  Resident rss = process_resident_bytes();
  ASSERT_TRUE(rss.bytes) << rss.error;
  EXPECT_GT(*rss.bytes, 1024u * 1024u);
  EXPECT_GE(usable_cpu_count(), 1u);
  ASSERT_TRUE(process_peak_rss_kib());
  // The peak comes in KiB and is turned into bytes for the comparison. Only half of the resident
  // size is demanded, which leaves room for the two figures being counted in different ways.
  EXPECT_GE(*process_peak_rss_kib() * 1024, static_cast<int64_t>(*rss.bytes) / 2);
}
