// The relay log (ring and file), the status report's shapes, and a stop that
// comes while an attempt is still connecting.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "platform/socket.h"
#include "relay/relay_client.h"
#include "support/test_support.h"
#include "support/tls_test_server.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;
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

TEST(RelayLog, UnwritableFileKeepsTheRing) {
  test::TestService ts;
  RelayClient& link = *ts.svc->tunnel_mgr;
  // A folder where the file should be: every open fails.
  ASSERT_EQ(::mkdir((ts.svc->DATADIR + "/tavrin_relay.log").c_str(), 0700), 0);
  link.log("Connecté au relais (x)");
  ASSERT_EQ(link.log_lines().size(), 1u);
  EXPECT_EQ(*link.log_path(), ts.svc->DATADIR + "/tavrin_relay.log");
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

  // Wait for the ClientHello: the attempt is in its TLS handshake.
  std::shared_ptr<TcpConnection> attempt = silent.accept();
  ASSERT_TRUE(attempt);
  pollfd cp{attempt->fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&cp, 1, 5000), 1);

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
