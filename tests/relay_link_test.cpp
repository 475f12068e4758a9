// The relay link against a fake TLS relay: handshake refusal and the growing
// pauses, certificate checks, the first push, pings, remote actions, the
// relay's close, a stop while active, oversized frames and the watchdog.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "match/engine.h"
#include "relay/relay_client.h"
#include "support/test_support.h"
#include "support/tls_test_server.h"
#include "ws/ws_codec.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using test::FakeRelay;
using test::RelayFrame;
using test::ServerCert;
using test::server_frame;
using test::wait_until;

// Pairs one fake relay with one service pointed at it. The short pauses, 0.05 s growing to at most
// 0.2 s, let a test see several retries within its wait. Members are destroyed in reverse order,
// so the service goes while the relay it talks to still exists.
struct Link {
  explicit Link(ServerCert cert = ServerCert::Good, std::function<void(Settings&)> tweak = nullptr)
      : relay(cert), ts([&](ServiceOptions& o) {
          // This callback runs while ts is being built and already needs the relay's address,
          // which works because members are initialised in declaration order, not in the order of
          // the initialiser list.
          o.vps_host = relay.host();
          o.settings.relay_pause_initial_s = 0.05;
          o.settings.relay_pause_max_s = 0.2;
          o.settings.relay_io_limit = 5000ms;
          // Applied last, so a test's own settings win over the defaults above. An empty function
          // is allowed and means no change.
          if (tweak) tweak(o.settings);
        }) {}
  Service& svc() { return *ts.svc; }
  RelayClient& link() { return *ts.svc->tunnel_mgr; }
  // Compares the whole message after the 9-character "HH:MM:SS " prefix, not a part of it. The
  // size check comes first because substr(9) throws on a shorter line.
  bool log_has(const std::string& text) {
    for (const auto& l : link().log_lines())
      if (l.size() >= 9 && l.substr(9) == text) return true;
    return false;
  }
  FakeRelay relay;  // before the service: the test CA must exist before any TLS context
  test::TestService ts;
};

TEST(RelayLink, RefusedUpgradeReportsLogsAndRetriesWithGrowingPauses) {
  Link l(ServerCert::Good, [](Settings& s) {
    s.relay_pause_initial_s = 0.2;
    s.relay_pause_factor = 1.5;
    s.relay_pause_max_s = 0.7;
  });
  l.relay.set_upgrade_status(403);
  l.link().start_in_thread();
  std::string seen_error;  // error_msg is cleared again by each new attempt
  ASSERT_TRUE(wait_until([&] {
    if (std::string e = l.link().get_status()["error"]; !e.empty()) seen_error = e;
    // Seven refusals give six gaps between a refusal and the next connection, one for each entry
    // in the expected table below.
    return l.relay.refusal_times().size() >= 7 && !seen_error.empty();
  }, 20s));
  l.link().stop_and_join();

  EXPECT_EQ(seen_error, "handshake refusé par le relais");
  EXPECT_TRUE(wait_until([&] { return l.log_has("Déconnecté : handshake refusé par le relais"); }));
  // A refused handshake must not count as an upstream link.
  EXPECT_EQ(l.relay.upstream_count(), 0u);

  // The pause runs from the failure (the relay's close) to the next connection.
  auto refused = l.relay.refusal_times();
  auto accepted = l.relay.accept_times();
  // 0.2 growing by 1.5 up to the 0.7 cap. The lower bound is the pause itself;
  // the upper one checks the cap (without it the sixth pause would be 1.52 s)
  // and leaves room for the failure report and the next connect, which take
  // a few hundred ms in a sanitizer build on a loaded machine.
  const double expected[] = {0.2, 0.3, 0.45, 0.675, 0.7, 0.7};
  for (size_t i = 0; i < std::size(expected); ++i) {
    // Connection i ends in refusal i, so the pause after that refusal ends at connection i + 1.
    // The assertion keeps the index inside the vector.
    ASSERT_GT(accepted.size(), i + 1);
    double gap = std::chrono::duration<double>(accepted[i + 1] - refused[i]).count();
    EXPECT_GE(gap, expected[i] - 0.01) << "pause " << i;
    EXPECT_LT(gap, expected[i] + 0.5) << "pause " << i;
  }
}

TEST(RelayLink, StatusAndLogLinesWhileRefused) {
  Link l;
  l.relay.set_upgrade_status(403);
  l.link().start_in_thread();
  ASSERT_TRUE(wait_until([&] { return l.link().status() == RelayStatus::Error; }));
  json st = l.link().get_status();
  // Both sides are compared as text, so a missing or additional field fails the test as much as a
  // wrong value does.
  EXPECT_EQ(spaced(st), spaced(json::parse(R"({"active": false, "pending": false, "url": "",)"
                                           R"( "error": "handshake refusé par le relais", "info": ""})")));
  EXPECT_EQ(l.link().public_url(), "");
  l.link().stop_and_join();

  // The status turns to "error" before the link thread logs the failure, and
  // the stop does not wait for that thread: wait for the line and the file.
  ASSERT_TRUE(wait_until([&] { return !l.link().log_lines().empty(); }));
  auto lines = l.link().log_lines();
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\d\d:\d\d:\d\d Déconnecté : handshake refusé par le relais)")))
      << lines[0];
  ASSERT_TRUE(l.link().log_path().has_value());
  EXPECT_EQ(*l.link().log_path(), l.svc().DATADIR + "/tavrin_relay.log");
  std::string first;
  // The file is opened again at each poll, because it may not exist yet or may still be empty when
  // the first attempt to read it is made.
  ASSERT_TRUE(wait_until([&] {
    std::ifstream f(*l.link().log_path());
    return std::getline(f, first) && !first.empty();
  }));
  // The file carries the full date and time, unlike the lines held in memory, which start with the
  // time alone.
  EXPECT_TRUE(std::regex_match(first, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d Déconnecté : handshake refusé par le relais)")))
      << first;
}

// Tests both sides of the bound: 70 * 1024 = 71680 bytes of padding exceed 65536, while 60 * 1024
// = 61440 leave 4096 bytes for the rest of the head. Going over is reported with the same error as
// a refusal by status code.
TEST(RelayLink, ResponseHeadIsBounded) {
  Link l;
  l.relay.set_upgrade_padding(70 * 1024);  // past the 64 KiB bound
  l.link().start_in_thread();
  std::string seen_error;
  ASSERT_TRUE(wait_until([&] {
    if (std::string e = l.link().get_status()["error"]; !e.empty()) seen_error = e;
    return !seen_error.empty();
  }));
  EXPECT_EQ(seen_error, "handshake refusé par le relais");
  l.link().stop_and_join();

  // The second half needs its own relay and service, so that no error from the oversized head can
  // be mistaken for a result of the one that fits.
  Link ok;
  ok.relay.set_upgrade_padding(60 * 1024);  // within it
  ok.link().start_in_thread();
  ASSERT_TRUE(wait_until([&] { return ok.link().status() == RelayStatus::Active; }));
}

// Carries no state of its own. It exists so that the same test runs once for each kind of bad
// certificate.
class RelayBadCertificate : public ::testing::TestWithParam<ServerCert> {};

TEST_P(RelayBadCertificate, GivesErrorAndNeverActive) {
  Link l(GetParam());
  bool saw_active = false;
  std::string seen_error;
  l.link().start_in_thread();
  ASSERT_TRUE(wait_until([&] {
    json st = l.link().get_status();
    if (st["active"] == true) saw_active = true;
    if (std::string e = st["error"]; !e.empty()) seen_error = e;
    // Three connections show that a certificate failure is retried like other failures, and give
    // the active flag several attempts in which to appear wrongly.
    return l.relay.accepts() >= 3 && !seen_error.empty();
  }, 10s));
  l.link().stop_and_join();
  EXPECT_FALSE(saw_active);
  // Polling could miss a very short active phase. The relay's own count closes that gap: no
  // upgrade was ever completed.
  EXPECT_EQ(l.relay.upstream_count(), 0u);
  // Only the part shared by both certificate failures is matched, since the detail around it can
  // differ between a wrong name and an untrusted issuer.
  EXPECT_NE(seen_error.find("certificate verify failed"), std::string::npos) << seen_error;
  // The search is case-sensitive, so the capital C finds "Connecté au relais" but not the
  // "Déconnecté" lines that are expected here.
  for (const auto& line : l.link().log_lines()) EXPECT_EQ(line.find("Connecté"), std::string::npos) << line;
}

INSTANTIATE_TEST_SUITE_P(WrongNameOrUntrusted, RelayBadCertificate,
                         ::testing::Values(ServerCert::WrongName, ServerCert::Untrusted));

TEST(RelayLink, AcceptedLinkPushesCompactSnapshotFirstMasked) {
  Link l;
  l.link().start_in_thread();
  auto up = l.relay.upstream(0);
  ASSERT_TRUE(up);
  const std::string head = up->request_head();
  // rfind with position 0 tests for a prefix. That fixes the request line and also the order of
  // the Host, Upgrade and Connection headers.
  EXPECT_EQ(head.rfind("GET /relay/upstream/" + l.svc().ROOM_ID + "?tok=" + l.svc().control_token() + " HTTP/1.1\r\n"
                       "Host: " + l.relay.host() + "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n", 0), 0u) << head;
  // Compression is offered; this relay answers without it, so every frame is plain.
  EXPECT_NE(head.find("\r\nSec-WebSocket-Extensions: permessage-deflate; server_no_context_takeover; "
                      "client_no_context_takeover\r\n"),
            std::string::npos)
      << head;

  auto f = up->next_frame();
  ASSERT_TRUE(f);
  // WebSocket requires each client frame to be masked, and a server has to fail the connection on
  // one that is not.
  EXPECT_TRUE(f->masked);
  EXPECT_FALSE(f->rsv1);
  EXPECT_EQ(f->opcode, 1);
  json snap = json::parse(f->payload);
  ASSERT_TRUE(snap.is_object());
  EXPECT_EQ(f->payload, compact(snap));  // compact separators, ASCII only
  // Only the top-level keys are compared with a second snapshot, because values may have changed
  // between the two.
  json fresh = snapshot(l.svc());
  std::vector<std::string> keys, fresh_keys;
  for (auto& [k, v] : snap.items()) keys.push_back(k);
  for (auto& [k, v] : fresh.items()) fresh_keys.push_back(k);
  EXPECT_EQ(keys, fresh_keys);

  // The first frame can reach the relay before the link's status is seen as active, so the status
  // is waited for and not read at once.
  ASSERT_TRUE(wait_until([&] { return l.link().status() == RelayStatus::Active; }));
  const std::string url = "https://" + l.relay.host() + "/live/" + l.svc().ROOM_ID;
  EXPECT_EQ(l.link().public_url(), url);
  json st = l.link().get_status();
  EXPECT_EQ(st["active"], true);
  EXPECT_EQ(st["url"], url);
  EXPECT_EQ(st["info"], "\u2713 Relais actif \u2014 " + url);
  EXPECT_TRUE(wait_until([&] { return l.log_has("Connecté au relais (" + l.relay.host() + ")"); }));

  // Published snapshots go up the link too, masked.
  l.svc().feed.relay_q.push(std::make_shared<const std::string>("{\"marker\":1}"));
  bool seen = false;
  // Other snapshots may be ahead of the marker in the stream, so frames are read until it turns
  // up. The limit of 50 keeps a lost marker from looping forever.
  for (int i = 0; i < 50 && !seen; ++i) {
    auto g = up->next_frame();
    ASSERT_TRUE(g);
    EXPECT_TRUE(g->masked);
    seen = g->payload == "{\"marker\":1}";
  }
  EXPECT_TRUE(seen);
}

TEST(RelayLink, PingIsAnsweredWithMaskedPongOfSamePayload) {
  Link l;
  l.link().start_in_thread();
  auto up = l.relay.upstream(0);
  ASSERT_TRUE(up);
  // The explicit length fixes the payload at three raw bytes. The empty payload checks that a ping
  // without data still gets a pong.
  for (std::string payload : {std::string("\x01\x02\x03", 3), std::string()}) {
    up->send(server_frame(9, payload));
    // Snapshots can arrive between the ping and its answer, so the reply is picked by opcode 10,
    // the pong.
    auto pong = up->next_frame_with_opcode(10);
    ASSERT_TRUE(pong);
    EXPECT_TRUE(pong->masked);
    EXPECT_EQ(pong->payload, payload);
  }
}

TEST(RelayLink, RemoteActionsApplyAndNonsenseIsIgnored) {
  Link l;
  l.link().start_in_thread();
  auto up = l.relay.upstream(0);
  ASSERT_TRUE(up);
  // The link applies actions on another thread, so the phase is read inside with_state.
  auto phase = [&] {
    return l.svc().match->with_state([&](MatchState& st) {
      return st.phase;
    });
  };
  // The match has to be running first: most of the frames below mention "pause", and one applied
  // by mistake would then show as a change of phase.
  up->send(server_frame(1, R"({"action":"start"})"));
  ASSERT_TRUE(wait_until([&] { return phase() == Phase::Running; }));

  // Each of these changes nothing; a ping behind them proves they were read.
  const std::string ignored[] = {
      R"({"action":"ping"})",       R"([{"action":"pause"}])",
      R"({"action":""})",           R"({"action":false})",     R"({"action":0})",
      R"({"action":null})",         R"({"action":[]})",        R"({"action":"nonexistent"})",
      R"({"act)",                   R"("pause")",
  };
  for (const auto& p : ignored) up->send(server_frame(1, p));
  up->send(server_frame(10, R"({"action":"pause"})"));  // pong: ignored
  // An empty text message is legal in WebSocket but is not valid JSON, so it has to be dropped
  // without ending the link.
  up->send(server_frame(1, ""));
  up->send(server_frame(9, "sync"));
  auto pong = up->next_frame_with_opcode(10);
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->payload, "sync");
  EXPECT_EQ(phase(), Phase::Running);
  EXPECT_EQ(l.link().status(), RelayStatus::Active);
  EXPECT_FALSE(up->ended());

  up->send(server_frame(2, R"({"action":"pause"})"));  // binary is handled like text
  ASSERT_TRUE(wait_until([&] { return phase() == Phase::Paused; }));
  // Still the first connection: none of the frames above caused a drop that a quick reconnect
  // would have hidden.
  EXPECT_EQ(l.relay.upstream_count(), 1u);
}

TEST(RelayLink, CloseFrameEndsLinkAndReconnects) {
  Link l;
  l.link().start_in_thread();
  auto up = l.relay.upstream(0);
  ASSERT_TRUE(up);
  ASSERT_TRUE(wait_until([&] { return l.link().status() == RelayStatus::Active; }));
  // The payload is code 1000 in big-endian order (0x03E8) and the reason "bye", five bytes in all.
  // The literal is split because 'b' is a hex digit and would otherwise be read as part of the
  // \xe8 escape.
  up->send(server_frame(8, std::string("\x03\xe8" "bye", 5)));
  ASSERT_TRUE(up->wait_ended());
  auto again = l.relay.upstream(1);
  ASSERT_TRUE(again);
  EXPECT_TRUE(wait_until([&] { return l.log_has("Déconnecté : relais a fermé la connexion"); }));
  // The close was answered, masked, with its code alone, before the stream ended.
  auto reply = up->next_frame_with_opcode(8, 2s);
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->masked);
  // The reason text is not echoed, only the two bytes of the code.
  EXPECT_EQ(reply->payload, std::string("\x03\xe8", 2));
  ASSERT_TRUE(wait_until([&] { return l.link().status() == RelayStatus::Active; }));
}

TEST(RelayLink, DroppedConnectionIsLostAndReconnects) {
  Link l;
  l.link().start_in_thread();
  auto up = l.relay.upstream(0);
  ASSERT_TRUE(up);
  // The stream ends without a close frame, which is why the log reports a lost connection and not
  // one closed by the relay.
  up->drop();
  ASSERT_TRUE(l.relay.upstream(1));
  EXPECT_TRUE(wait_until([&] { return l.log_has("Déconnecté : connexion relais perdue"); }));
}

TEST(RelayLink, OversizedFrameEndsLink) {
  // The bound is inclusive: 1000 bytes pass and 1001 end the link. The ping between the two proves
  // that the first was accepted before the second is sent.
  Link l(ServerCert::Good, [](Settings& s) { s.relay_max_payload = 1000; });
  l.link().start_in_thread();
  auto up = l.relay.upstream(0);
  ASSERT_TRUE(up);
  up->send(server_frame(1, std::string(1000, 'x')));  // at the bound: read and ignored
  up->send(server_frame(9, "ok"));
  ASSERT_TRUE(up->next_frame_with_opcode(10));
  up->send(server_frame(1, std::string(1001, 'x')));
  ASSERT_TRUE(up->wait_ended());
  ASSERT_TRUE(wait_until([&] {
    return l.log_has("Déconnecté : trame du relais trop grande (1009 : message over the bound)");
  }));
  auto close = up->next_frame_with_opcode(8, 2s);
  ASSERT_TRUE(close);
  // 0x03F1 is 3 * 256 + 241 = 1009, the close code for a message that is too big.
  EXPECT_EQ(close->payload, std::string("\x03\xf1", 2));
}

// A masked frame as a client would send it; a server must not.
std::string masked_frame(int opcode, const std::string& payload) {
  std::string f = server_frame(opcode, payload);
  // Taking the header length from the sizes keeps this right for payloads whose length needs extra
  // header bytes. The key has to go after those.
  const size_t hl = f.size() - payload.size();
  // Sets the mask bit and keeps the 7-bit length. The 18-byte pause action has the header 81 12,
  // which becomes 81 92, then 4 key bytes and 18 masked bytes, 24 in total.
  f[1] = static_cast<char>(f[1] | 0x80);
  const std::string key = "\x01\x02\x03\x04";
  std::string body = payload;
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(body[i] ^ key[i % 4]);
  return f.substr(0, hl) + key + body;
}

std::string unfinished(std::string frame) {
  // Clears FIN, the top bit of the first byte: 0x81, a complete text frame, becomes 0x01, which
  // needs a continuation frame to finish it.
  frame[0] = static_cast<char>(frame[0] & 0x7F);
  return frame;
}

// What the relay's side may do wrong, and what the link makes of it: the
// error it reports (and logs), the close code it answers with, whether the
// action carried gets applied.
TEST(RelayLink, RelayFaultsAndFragmentsTable) {
  using Fault = FakeRelay::UpgradeFault;
  const std::string pause = R"({"action":"pause"})";
  struct Case {
    const char* name;
    // With None the handshake succeeds and the frames are sent. Otherwise the upgrade itself must
    // fail, and frames and close_code play no part.
    Fault fault;
    std::string frames;  // sent once the link is up
    std::string error;   // the link's error; "" when it stays up
    // 0 where no close frame is expected, either because the handshake failed or because the link
    // stays up.
    int close_code;
    // Whether the pause carried by the frames must take effect, seen as a change from Running to
    // Paused.
    bool applied;
  };
  // The fragmented case splits the action after {"ac, puts a ping between the halves and ends with
  // opcode 0, as control frames may interrupt a message. In the RSV case 0xC1 is 0x81 with the
  // RSV1 bit 0x40 added, on a link that agreed no extension. The byte 0xFF can never occur in
  // valid UTF-8. All but the first three cases use a payload that would pause the match if it were
  // accepted.
  const std::vector<Case> cases = {
      {"wrong accept", Fault::WrongAccept, "", "handshake du relais invalide : Sec-WebSocket-Accept faux", 0, false},
      {"compression answered in a form never offered", Fault::Extension, "",
       "handshake du relais invalide : extension non conforme à l'offre : permessage-deflate", 0, false},
      {"subprotocol not offered", Fault::Subprotocol, "", "handshake du relais invalide : sous-protocole non demandé", 0,
       false},
      {"fragmented action", Fault::None,
       unfinished(server_frame(1, pause.substr(0, 4))) + server_frame(9, "between") + server_frame(0, pause.substr(4)), "",
       0, true},
      {"masked frame", Fault::None, masked_frame(1, pause),
       "trame du relais hors protocole (1002 : masked server frame)", 1002, false},
      {"RSV bit", Fault::None, std::string(1, '\xC1') + server_frame(1, pause).substr(1),
       "trame du relais hors protocole (1002 : RSV bit without an extension)", 1002, false},
      {"reserved opcode", Fault::None, server_frame(5, pause),
       "trame du relais hors protocole (1002 : reserved opcode)", 1002, false},
      {"continuation alone", Fault::None, server_frame(0, pause),
       "trame du relais hors protocole (1002 : continuation with nothing to continue)", 1002, false},
      {"bad UTF-8", Fault::None, server_frame(1, "{\"action\":\"pause\",\"x\":\"\xff\"}"),
       "texte du relais non UTF-8 (1007 : text not UTF-8)", 1007, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Link l;
    l.relay.set_upgrade_fault(c.fault);
    // Starts the match locally before the link exists, so that a pause from the relay has a
    // visible effect.
    apply_action(l.svc(), "start", json{{"action", "start"}}, ActionOrigin{ActionOrigin::Road::Local, {}});
    l.link().start_in_thread();
    if (c.fault != Fault::None) {
      std::string seen;
      bool saw_active = false;
      ASSERT_TRUE(wait_until([&] {
        json st = l.link().get_status();
        if (st["active"] == true) saw_active = true;
        if (std::string e = st["error"]; !e.empty()) seen = e;
        return !seen.empty();
      }));
      l.link().stop_and_join();
      EXPECT_EQ(seen, c.error);
      EXPECT_FALSE(saw_active);
      // The status turns to "error" before the link thread logs the failure.
      EXPECT_TRUE(wait_until([&] { return l.log_has("Déconnecté : " + c.error); }));
      continue;
    }
    auto up = l.relay.upstream(0);
    ASSERT_TRUE(up);
    // Frames go out only once the link is up, so that the fault is judged as one on an established
    // link and not as a failed handshake.
    ASSERT_TRUE(wait_until([&] { return l.link().status() == RelayStatus::Active; }));
    up->send(c.frames);
    if (c.error.empty()) {
      up->send(server_frame(9, "sync"));
      auto pong = up->next_frame_with_opcode(10);
      ASSERT_TRUE(pong);
      // The first pong must answer the ping sent between the fragments. Had the link put off
      // control frames until the message was complete or dropped them, this would fail.
      EXPECT_EQ(pong->payload, "between");
      EXPECT_FALSE(up->ended());
    } else {
      ASSERT_TRUE(up->wait_ended()) << l.link().error_msg() << " " << l.link().log_lines().size() << " " << (l.link().log_lines().empty() ? "" : l.link().log_lines().back());
      auto close = up->next_frame_with_opcode(8, 2s);
      ASSERT_TRUE(close);
      EXPECT_TRUE(close->masked);
      EXPECT_EQ(close->payload, ws_close_payload(c.close_code));
      EXPECT_TRUE(wait_until([&] { return l.log_has("Déconnecté : " + c.error); }));
      ASSERT_TRUE(l.relay.upstream(1)) << "the link retries";
    }
    if (c.applied) {
      EXPECT_TRUE(wait_until([&] {
        return l.svc().match->with_state([&](MatchState& st) {
          return st.phase == Phase::Paused;
        });
      }));
    } else {
      // By now the handshake has failed or the link has closed over the bad frame, so an action
      // wrongly let through would be visible as Paused.
      l.svc().match->with_state([&](MatchState& st) {
        EXPECT_EQ(st.phase, Phase::Running);
      });
    }
  }
}

// A relay that agrees to compression: the snapshots go up compressed (masked,
// RSV1), the relay's compressed messages are inflated and applied, short ones
// stay plain, and compressed data that does not inflate ends the link.
TEST(RelayLink, CompressedBothWaysWhenTheRelayAgrees) {
  Link l;
  l.relay.set_extensions_answer("permessage-deflate; server_no_context_takeover; client_no_context_takeover");
  l.link().start_in_thread();
  auto up = l.relay.upstream(0);
  ASSERT_TRUE(up);
  auto first = up->next_frame();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->masked);
  // RSV1 marks a compressed message. It is asserted before inflating, since plain text would not
  // inflate.
  ASSERT_TRUE(first->rsv1);
  const std::string text = test::zlib_inflate_message(first->payload);
  EXPECT_LT(first->payload.size(), text.size());
  EXPECT_EQ(text, compact(json::parse(text)));
  EXPECT_TRUE(json::parse(text).contains("phase"));
  ASSERT_TRUE(wait_until([&] { return l.link().status() == RelayStatus::Active; }));

  // The 200 repeated characters make this long enough to be compressed, while the short message
  // after it must go up plain on the same link.
  const std::string marker = R"({"marker":")" + std::string(200, 'm') + R"("})";
  l.svc().feed.relay_q.push(std::make_shared<const std::string>(marker));
  l.svc().feed.relay_q.push(std::make_shared<const std::string>(R"({"short":1})"));
  bool long_seen = false, short_seen = false;
  for (int i = 0; i < 50 && !(long_seen && short_seen); ++i) {
    auto g = up->next_frame();
    ASSERT_TRUE(g);
    // The flag is tested first, so that plain frames are never handed to the inflater.
    if (g->rsv1 && test::zlib_inflate_message(g->payload) == marker) long_seen = true;
    if (!g->rsv1 && g->payload == R"({"short":1})") short_seen = true;
  }
  EXPECT_TRUE(long_seen);
  EXPECT_TRUE(short_seen);

  auto phase = [&] { return l.svc().match->with_state([&](MatchState& st) { return st.phase; }); };
  // The last argument sets RSV1 on the frame. Compression is chosen per message, so the plain
  // pause that follows is equally valid.
  up->send(server_frame(1, test::zlib_deflate_message(R"({"action":"start","pad":")" + std::string(300, ' ') + R"("})"), true));
  ASSERT_TRUE(wait_until([&] { return phase() == Phase::Running; }));
  up->send(server_frame(1, R"({"action":"pause"})"));  // a plain one on the same link
  ASSERT_TRUE(wait_until([&] { return phase() == Phase::Paused; }));

  // The lowest three bits of 0xFF announce a final block of type 3, which DEFLATE reserves, so
  // inflating fails at the very start.
  up->send(server_frame(1, "\xff\xff\xff\xff", true));
  ASSERT_TRUE(up->wait_ended());
  EXPECT_TRUE(wait_until([&] {
    return l.log_has("Déconnecté : texte du relais non UTF-8 (1007 : compressed data that does not inflate)");
  }));
}

TEST(RelayLink, StopWhileActiveIsFinalAndRestartWorks) {
  Link l;
  l.link().start_in_thread();
  auto up = l.relay.upstream(0);
  ASSERT_TRUE(up);
  ASSERT_TRUE(wait_until([&] { return l.link().status() == RelayStatus::Active; }));
  // Remembered so that the loop below looks only at lines added from the stop onwards.
  const size_t lines_before = l.link().log_lines().size();

  l.link().stop_and_join();
  EXPECT_EQ(l.link().status(), RelayStatus::Stopped);
  EXPECT_EQ(l.link().public_url(), "");
  ASSERT_TRUE(up->wait_ended());  // the stop closed the connection

  // A start right after the stop gets a fresh link.
  l.link().start_in_thread();
  auto next = l.relay.upstream(1);
  ASSERT_TRUE(next);
  ASSERT_TRUE(wait_until([&] { return l.link().status() == RelayStatus::Active; }));
  auto lines = l.link().log_lines();
  for (size_t i = lines_before; i < lines.size(); ++i)
    EXPECT_EQ(lines[i].find("Déconnecté"), std::string::npos) << "a stop reported a failure: " << lines[i];

  l.link().stop_and_join();
  l.link().stop_and_join();  // stopping a stopped link changes nothing
  EXPECT_EQ(l.link().status(), RelayStatus::Stopped);
  EXPECT_EQ(l.link().error_msg(), "");
  l.link().shutdown();  // joins the link thread and the watchdog
  EXPECT_EQ(l.link().status(), RelayStatus::Stopped);
}

TEST(RelayLink, StopCutsARunningPauseShort) {
  Link l(ServerCert::Good, [](Settings& s) {
    // With a 30 s pause, a stop or restart that waited for it to end would overrun the 5 s limits
    // below.
    s.relay_pause_initial_s = 30.0;
    s.relay_pause_max_s = 30.0;
  });
  l.relay.set_upgrade_status(403);
  l.link().start_in_thread();
  ASSERT_TRUE(wait_until([&] { return l.link().status() == RelayStatus::Error; }));  // now in its 30 s pause
  l.link().stop_and_join();
  // Changed while the link is stopped, so the next attempt is the first to be accepted (101 is the
  // status of a successful upgrade).
  l.relay.set_upgrade_status(101);
  l.link().start_in_thread();  // the ended thread is replaced at once
  ASSERT_TRUE(l.relay.upstream(0, 5s));
  ASSERT_TRUE(wait_until([&] { return l.link().status() == RelayStatus::Active; }));
  auto t0 = std::chrono::steady_clock::now();
  // The link is active again here, so this times the end of a live connection together with the
  // joining of the threads.
  l.link().shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

TEST(RelayLink, StartWhileRunningMakesNoSecondLink) {
  Link l;
  l.link().start_in_thread();
  // Starts are repeated at two moments: at once, when the first attempt may still be connecting,
  // and below, after the relay has the link.
  l.link().start_in_thread();
  ASSERT_TRUE(l.relay.upstream(0));
  l.link().start_in_thread();
  ASSERT_TRUE(wait_until([&] { return l.link().status() == RelayStatus::Active; }));
  // A second link would need time to arrive, so its absence is given 300 ms. The accept count then
  // rules out a connection that never became an upstream.
  EXPECT_FALSE(l.relay.upstream(1, 300ms));
  EXPECT_EQ(l.relay.accepts(), 1u);
}

TEST(RelayLink, NoRelayHostFailsEveryAttemptAtOnce) {
  // No fake relay is created in this test, so the test CA has to be set up by hand before the
  // service makes a TLS context.
  test::TestPki::instance();
  test::TestService ts([](ServiceOptions& o) {
    o.vps_host = "";
    o.settings.relay_pause_initial_s = 0.01;
    o.settings.relay_pause_max_s = 0.01;
  });
  RelayClient& link = *ts.svc->tunnel_mgr;
  link.start_in_thread();
  std::string seen_error;
  ASSERT_TRUE(wait_until([&] {
    if (std::string e = link.get_status()["error"]; !e.empty()) seen_error = e;
    // Three lines show that a missing host is treated as a failed attempt and retried after the
    // pause, not as a reason to give up.
    return link.log_lines().size() >= 3 && !seen_error.empty();
  }));
  link.stop_and_join();
  EXPECT_EQ(seen_error, "aucun relais configuré");
  for (const auto& line : link.log_lines()) EXPECT_EQ(line.substr(9), "Déconnecté : aucun relais configuré");
}

// ---- Watchdog

TEST(RelayWatchdog, TwoFailedProbesCutTheLink) {
  Link l(ServerCert::Good, [](Settings& s) {
    s.watchdog_period = 100ms;
    s.probe_limit = 3000ms;
  });
  // Listed statuses are served in order and then the fallback is used. With an empty list each
  // probe gets 404.
  l.relay.set_probe_statuses({}, 404);
  l.link().start_in_thread();
  auto up = l.relay.upstream(0);
  ASSERT_TRUE(up);
  ASSERT_TRUE(up->wait_ended(10s));
  ASSERT_TRUE(l.relay.upstream(1));
  EXPECT_GE(l.relay.probes(), 2u);
  EXPECT_TRUE(wait_until([&] { return l.log_has("Déconnecté : connexion relais perdue"); }));
  auto heads = l.relay.probe_heads();
  ASSERT_FALSE(heads.empty());
  // The probe asks for the public page of the room, not the upstream address, so it tests what a
  // viewer would reach.
  EXPECT_EQ(heads[0].rfind("GET /live/" + l.svc().ROOM_ID + " HTTP/1.1\r\n", 0), 0u) << heads[0];
  EXPECT_NE(heads[0].find("\r\nUser-Agent: Tavrin-HealthCheck\r\n"), std::string::npos) << heads[0];
}

TEST(RelayWatchdog, OneFailureThenHealthyKeepsTheLink) {
  Link l(ServerCert::Good, [](Settings& s) {
    s.watchdog_period = 100ms;
    s.probe_limit = 3000ms;
  });
  l.relay.set_probe_statuses({404}, 200);
  l.link().start_in_thread();
  auto up = l.relay.upstream(0);
  ASSERT_TRUE(up);
  // Five probes mean one 404 followed by four 200s, which leaves the watchdog ample chance to cut
  // the link wrongly.
  ASSERT_TRUE(wait_until([&] { return l.relay.probes() >= 5; }, 10s));
  EXPECT_FALSE(up->ended());
  EXPECT_EQ(l.relay.upstream_count(), 1u);
  EXPECT_EQ(l.link().status(), RelayStatus::Active);
}

TEST(RelayWatchdog, NoProbeUnlessActive) {
  Link l(ServerCert::Good, [](Settings& s) { s.watchdog_period = 20ms; });
  l.relay.set_upgrade_status(403);
  l.link().start_in_thread();
  // Four refusals are separated by three pauses of at least 0.05 s, so several 20 ms watchdog
  // periods pass while the link is never active.
  ASSERT_TRUE(wait_until([&] { return l.relay.refusal_times().size() >= 4; }));
  EXPECT_EQ(l.relay.probes(), 0u);
}

TEST(RelayProbe, FollowsRedirectsOnlyOverHttpsAndNeeds200) {
  FakeRelay relay;
  // No stop is ever requested on this source, so its token cannot cut a probe short and each
  // result comes from the answer alone.
  std::stop_source never;
  const std::string base = "https://" + relay.host();
  // Six statuses serve four probes, because a redirect uses up two: 200, then 302 and 200, then
  // 302 and 404, then 500.
  relay.set_probe_statuses({200, 302, 200, 302, 404, 500}, 404);
  EXPECT_TRUE(health_probe(base + "/live/1", 3000ms, never.get_token()));
  EXPECT_TRUE(health_probe(base + "/live/1", 3000ms, never.get_token()));   // 302, then 200
  EXPECT_FALSE(health_probe(base + "/live/1", 3000ms, never.get_token()));  // 302, then 404
  EXPECT_FALSE(health_probe(base + "/live/1", 3000ms, never.get_token()));  // 500
  auto heads = relay.probe_heads();
  ASSERT_EQ(heads.size(), 6u);
  // Request 0 is the first probe and request 1 gets the 302, so request 2 is the one that followed
  // the redirect.
  EXPECT_EQ(heads[2].rfind("GET /live/redirected ", 0), 0u);
  EXPECT_FALSE(health_probe("http://127.0.0.1:" + std::to_string(relay.port()) + "/live/1", 3000ms, never.get_token()));
  FakeRelay wrong(ServerCert::WrongName);
  // This relay would answer each probe with 200, so the false result can come only from its
  // certificate.
  wrong.set_probe_statuses({}, 200);
  EXPECT_FALSE(health_probe("https://" + wrong.host() + "/live/1", 3000ms, never.get_token()));
  EXPECT_EQ(wrong.probes(), 0u);  // refused at the TLS handshake
}

}  // namespace
}  // namespace tavrin
