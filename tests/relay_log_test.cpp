// The relay log (ring and file), the status report's shapes, and a stop that
// comes while an attempt is still connecting.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/socket.h"
#include "relay/relay_client.h"
#include "support/test_support.h"
#include "support/tls_test_server.h"
#include "util/files.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::wait_until;

std::vector<std::string> file_lines(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream f(path);
  for (std::string l; std::getline(f, l);) out.push_back(l);
  return out;
}

TEST(RelayLog, RingKeepsLast800FileKeepsAll) {
  test::TestService ts;
  RelayClient& link = *ts.svc->tunnel_mgr;
  EXPECT_TRUE(link.log_lines().empty());
  EXPECT_FALSE(link.log_path().has_value());
  for (int i = 1; i <= 801; ++i) link.log("Déconnecté : essai " + std::to_string(i));

  auto ring = link.log_lines();
  ASSERT_EQ(ring.size(), 800u);
  EXPECT_EQ(ring.front().substr(9), "Déconnecté : essai 2");
  EXPECT_EQ(ring.back().substr(9), "Déconnecté : essai 801");
  auto lines = file_lines(ts.svc->DATADIR + "/tavrin_relay.log");
  ASSERT_EQ(lines.size(), 801u);
  EXPECT_EQ(lines.front().substr(20), "Déconnecté : essai 1");
  EXPECT_EQ(lines.back().substr(20), "Déconnecté : essai 801");

  // Times: the fake clock's calendar time, as local time.
  std::time_t t = static_cast<std::time_t>(ts.clock->wall_ms() / 1000);
  std::tm lt{};
  localtime_r(&t, &lt);
  char hms[16], iso[32];
  std::strftime(hms, sizeof hms, "%H:%M:%S", &lt);
  std::strftime(iso, sizeof iso, "%Y-%m-%dT%H:%M:%S", &lt);
  EXPECT_EQ(ring.back().substr(0, 9), std::string(hms) + " ");
  EXPECT_EQ(lines.back().substr(0, 20), std::string(iso) + " ");
}

// At its bound the file is set aside as "tavrin_relay.log.1", replacing an
// older one (a link there included, never its target), and a new file begins.
TEST(RelayLog, FileIsMovedAsideAtItsBoundAndTheRingIsUnchanged) {
  test::TestService ts;
  RelayClient& link = *ts.svc->tunnel_mgr;
  const std::string path = ts.svc->DATADIR + "/tavrin_relay.log";
  const std::string event = "Déconnecté : connexion relais perdue";
  const size_t line_size = 20 + event.size() + 1;  // ISO time, space, text, line end
  // An old file with room for exactly one more line, and a link where the
  // older file goes.
  const std::string old_text = std::string(RelayClient::kLogFileLimit - line_size - 1, 'o') + "\n";
  std::ofstream(path, std::ios::binary) << old_text;
  test::TempDir elsewhere;
  std::ofstream(elsewhere.path() + "/victim") << "secret";
  fs::create_symlink(elsewhere.path() + "/victim", path + ".1");

  link.log(event);
  EXPECT_EQ(fs::file_size(path), RelayClient::kLogFileLimit) << "the line that fits is appended";
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(path + ".1")));

  link.log(event);
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(path + ".1")));
  EXPECT_EQ(fs::file_size(path + ".1"), RelayClient::kLogFileLimit);
  EXPECT_EQ(read_file(path + ".1")->substr(0, old_text.size()), old_text);
  auto lines = file_lines(path);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].substr(20), event);
  EXPECT_EQ(*read_file(elsewhere.path() + "/victim"), "secret");
  EXPECT_EQ(link.log_lines().size(), 2u) << "the ring keeps every line";

  // Many events keep both files within the bound.
  const std::string long_event(5000, 'e');
  const size_t more = 2 * (RelayClient::kLogFileLimit / long_event.size()) + 5;
  for (size_t i = 0; i < more; ++i) link.log(long_event);
  EXPECT_LE(fs::file_size(path), RelayClient::kLogFileLimit);
  EXPECT_LE(fs::file_size(path + ".1"), RelayClient::kLogFileLimit);
  EXPECT_GT(fs::file_size(path + ".1"), RelayClient::kLogFileLimit - 2 * long_event.size());
  EXPECT_EQ(link.log_lines().size(), std::min(RelayClient::kLogLines, 2 + more));
  EXPECT_EQ(link.log_lines().back().substr(9), long_event);
}

TEST(RelayLog, UnwritableFileKeepsTheRing) {
  // Something other than a file where the file should be: a folder, which
  // every open refuses, and a FIFO that nobody reads, which must not hold
  // the link thread.
  for (auto make : {+[](const char* p) { return ::mkdir(p, 0700); }, +[](const char* p) { return ::mkfifo(p, 0600); }}) {
    test::TestService ts;
    RelayClient& link = *ts.svc->tunnel_mgr;
    ASSERT_EQ(make((ts.svc->DATADIR + "/tavrin_relay.log").c_str()), 0);
    link.log("Connecté au relais (x)");
    ASSERT_EQ(link.log_lines().size(), 1u);
    EXPECT_EQ(*link.log_path(), ts.svc->DATADIR + "/tavrin_relay.log");
  }
}

TEST(RelayStatus, StoppedAndConnectingShapesAndStopWhileConnectingIsFinal) {
  // A TCP listener that never speaks TLS: the attempt stays in its handshake.
  Listener silent(AF_INET, "127.0.0.1", 0);
  test::TestService ts([&](ServiceOptions& o) {
    o.vps_host = "127.0.0.1:" + std::to_string(silent.port());
    o.settings.relay_io_limit = 20000ms;
  });
  RelayClient& link = *ts.svc->tunnel_mgr;
  EXPECT_EQ(spaced(link.get_status()), R"({"active": false, "pending": false, "url": "", "error": "", "info": ""})");

  link.start_in_thread();
  ASSERT_TRUE(wait_until([&] { return link.status() == RelayStatus::Connecting; }));
  EXPECT_EQ(spaced(link.get_status()),
            "{\"active\": false, \"pending\": true, \"url\": \"\", \"error\": \"\", "
            "\"info\": \"\\u23f3 Connexion au relais en cours\\u2026\"}");

  // Wait for the ClientHello: the attempt is in its TLS handshake. Loading the
  // system's trust store first can take seconds in a sanitizer build on a
  // loaded machine; the bound is far below the 20 s limit under test.
  std::shared_ptr<TcpConnection> attempt = silent.accept();
  ASSERT_TRUE(attempt);
  pollfd cp{attempt->fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&cp, 1, 15000), 1);

  auto t0 = std::chrono::steady_clock::now();
  link.stop_and_join();
  EXPECT_EQ(link.status(), RelayStatus::Stopped);
  // The stop closed the connection being set up: the thread ends at once, well
  // within the 20 s limit, and reports nothing.
  link.shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_EQ(link.status(), RelayStatus::Stopped);
  EXPECT_EQ(link.error_msg(), "");
  EXPECT_TRUE(link.log_lines().empty());
}

}  // namespace
}  // namespace tavrin
