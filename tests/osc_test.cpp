// OSC: the message codec (what senders put on the wire, what the reader
// refuses), the reading of our addresses, the settings form, the feedback
// values and their throttle.
#include <gtest/gtest.h>

#include <cstring>

#include "control/osc_link.h"
#include "util/osc.h"

namespace tavrin {
namespace {

// Takes ints so that zeros and values such as 0xc0 can be listed plainly. Each is cut to its low 8
// bits, so an entry above 255 would lose its upper part.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

// "/a" with type tags `tags` (after the comma) and argument bytes `args`.
std::string message(const std::string& tags, const std::string& args) {
  // The explicit length keeps both NULs; built from the literal alone, the string would end after
  // "/a".
  std::string s("/a\0\0", 4);
  std::string t = "," + tags;
  // One NUL goes in before the padding is worked out, because tags that already fill a group of 4
  // still need their end mark: ",ii" becomes 4 bytes, but ",dcS" becomes 8.
  t.push_back('\0');
  while (t.size() % 4) t.push_back('\0');
  // The arguments are joined as given, neither padded nor checked against the tags. The refusal
  // cases rely on this to build messages whose two halves disagree.
  return s + t + args;
}

TEST(OscCodec, RoundTrips) {
  // The integers cover both ends of the 32-bit range and then 2^40, which needs a wider type. The
  // texts of 0, 3 and 4 characters end at different places in a 4-byte group: with their NUL and
  // padding, "abc" takes 4 bytes and "abcd" takes 8.
  const std::vector<std::vector<json>> cases = {
      {},
      {1, -1, INT32_MAX, INT32_MIN},
      {int64_t{1} << 40, -(int64_t{1} << 40)},
      {0.5, -2.25, 1e300},
      {"", "abc", "abcd", "{\"delta\":10}"},
      {true, false, nullptr},
      {"k3y", 10, "x"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(compact(json(args)));
    const std::string wire = osc_encode("/tavrin/adjust", args);
    EXPECT_EQ(wire.size() % 4, 0u);
    auto got = osc_decode(wire);
    ASSERT_TRUE(got);
    // The decoder returns a list even for a lone message, because a bundle may hold several.
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ((*got)[0].address, "/tavrin/adjust");
    EXPECT_EQ((*got)[0].args, args);
  }
  // A text is an OSC string: it ends at its first NUL.
  EXPECT_EQ((*osc_decode(osc_encode("/a", {std::string("ab\0cd", 5)})))[0].args, std::vector<json>{"ab"});
  // The bytes a sender writes for /tavrin/adjust 10, as the format fixes them.
  EXPECT_EQ(osc_encode("/tavrin/adjust", {10}),
            std::string("/tavrin/adjust\0\0,i\0\0", 20) + bytes({0, 0, 0, 10}));
}

TEST(OscCodec, ReadsTheOtherTypesAndBundles) {
  double d = 1.5;
  uint64_t dbits;
  std::memcpy(&dbits, &d, 8);
  std::string dbytes;
  // Writes the bits highest byte first, the order OSC uses on the wire, whatever the order of the
  // machine. For 1.5 the first byte out is 0x3f.
  for (int shift = 56; shift >= 0; shift -= 8) dbytes.push_back(static_cast<char>((dbits >> shift) & 0xff));
  auto got = osc_decode(message("dcSbIN", dbytes + bytes({0, 0, 0, 65}) + std::string("hi\0\0", 4) +
                                              bytes({0, 0, 0, 3, 'x', 'y', 'z', 0})));
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)[0].args, (std::vector<json>{1.5, 65, "hi", "xyz", true, nullptr}));
  // An address alone, without a type tag string (older senders).
  got = osc_decode(std::string("/tavrin/next\0\0\0\0", 16));
  ASSERT_TRUE(got);
  EXPECT_TRUE((*got)[0].args.empty());
  // A bundle of two messages, one of them in a nested bundle.
  const std::string m1 = osc_encode("/tavrin/start", {}), m2 = osc_encode("/tavrin/adjust", {5});
  // A bundle element is a 4-byte size, highest byte first, followed by the content. Only the last
  // size byte is filled in, so this helper serves elements of up to 255 bytes.
  auto element = [](const std::string& m) { return bytes({0, 0, 0, static_cast<int>(m.size())}) + m; };
  // Every bundle opens with 16 bytes: the name with its NUL, then an 8-byte time tag, left at zero
  // here.
  const std::string head = std::string("#bundle\0", 8) + std::string(8, '\0');
  got = osc_decode(head + element(m1) + element(head + element(m2)));
  ASSERT_TRUE(got);
  // The message inside the nested bundle joins the same flat list, in the order of the wire, so
  // callers never see the nesting.
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].address, "/tavrin/start");
  EXPECT_EQ((*got)[1].args, std::vector<json>{5});
}

TEST(OscCodec, RefusesWhatDoesNotFrame) {
  const std::string ok = osc_encode("/tavrin/adjust", {10});
  std::string nested = osc_encode("/x", {});
  // Wraps the message once more than the depth bound allows. Each round adds 20 bytes, and the
  // size, taken before the wrapping, goes into a single byte, so it has to stay below 256 for the
  // depth to be the reason of the refusal.
  for (int i = 0; i < kOscMaxBundleDepth + 1; ++i)
    nested = std::string("#bundle\0", 8) + std::string(8, '\0') + bytes({0, 0, 0, static_cast<int>(nested.size())}) + nested;
  // Each row breaks one rule. "cut short" drops just the 4 argument bytes of a 24-byte message:
  // the length is still a multiple of 4, so the missing argument itself has to be noticed. The NaN
  // and infinity rows are well-formed 32-bit floats, refused for their value, since JSON has no
  // number for them. The bundle row announces 64 bytes where only 24 follow.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"empty", ""},
      {"cut short", ok.substr(0, ok.size() - 4)},
      {"not a multiple of 4", ok + "x"},
      {"no leading slash", std::string("tav\0,i\0\0", 8) + bytes({0, 0, 0, 1})},
      {"address without its NUL", "/abc"},
      {"padding not NUL", std::string("/ab\0,\0\0x", 8)},
      {"tags without a comma", std::string("/a\0\0i\0\0\0", 8) + bytes({0, 0, 0, 1})},
      {"argument missing", message("ii", bytes({0, 0, 0, 1}))},
      {"bytes after the arguments", message("i", bytes({0, 0, 0, 1, 0, 0, 0, 2}))},
      {"an unknown type", message("r", bytes({0, 0, 0, 1}))},
      {"an array", message("[i]", bytes({0, 0, 0, 1}))},
      {"NaN", message("f", bytes({0x7f, 0xc0, 0, 0}))},
      {"infinity", message("f", bytes({0x7f, 0x80, 0, 0}))},
      {"blob longer than the datagram", message("b", bytes({0, 0, 1, 0}))},
      {"bundle element past the end", std::string("#bundle\0", 8) + std::string(8, '\0') + bytes({0, 0, 0, 64}) + ok},
      {"bundles nested too deep", nested},
      {"over the size bound", osc_encode("/a", {std::string(kOscMaxDatagram, 'x')})},
      {"too many arguments", osc_encode("/a", std::vector<json>(kOscMaxArgs + 1, 1))},
  };
  for (const auto& [name, wire] : cases) EXPECT_FALSE(osc_decode(wire)) << name;
}

TEST(OscLinkRules, ReadsOurAddresses) {
  struct Case {
    std::string address;
    std::vector<json> args;
    // The key is reported even when the request gives no message, as for an unknown command under
    // our prefix.
    std::string key;
    // Without a value the request asks for nothing we can carry out: an unknown address, or
    // arguments that do not fit.
    std::optional<json> message;
  };
  // A leading text is the key, so "/tavrin/adjust" with "K" alone has a key but no delta and gives
  // no message. The exception is "/tavrin/settings" with a single text, which is the form itself.
  // An address outside our prefix yields neither key nor message, even with "K" given.
  const std::vector<Case> cases = {
      {"/tavrin/start", {}, "", json{{"action", "start"}}},
      {"/tavrin/start", {"K"}, "K", json{{"action", "start"}}},
      {"/tavrin/adjust", {"K", 10}, "K", json{{"action", "adjustTime"}, {"delta", 10}}},
      {"/tavrin/adjust", {-10.0}, "", json{{"action", "adjustTime"}, {"delta", -10.0}}},
      {"/tavrin/score/B/pts", {"K", 2}, "K", json{{"action", "score"}, {"corner", "B"}, {"field", "pts"}, {"delta", 2}}},
      {"/tavrin/timer/N/start", {}, "", json{{"action", "timerStart"}, {"timer", "N"}}},
      {"/tavrin/result/none/nc", {}, "", json{{"action", "result"}, {"winner", "none"}, {"method", "nc"}}},
      {"/tavrin/next", {"K"}, "K", json{{"action", "nextBout"}}},
      {"/tavrin/settings", {"K", R"({"rounds":5})"}, "K", json{{"rounds", 5}, {"action", "settings"}}},
      {"/tavrin/settings", {R"({"rounds":5})"}, "", json{{"rounds", 5}, {"action", "settings"}}},
      {"/tavrin/settings", {"K", "[1]"}, "K", std::nullopt},
      {"/tavrin/settings", {"K", 5}, "K", std::nullopt},
      {"/tavrin/adjust", {"K"}, "K", std::nullopt},
      {"/tavrin/launch", {"K"}, "K", std::nullopt},
      {"/other/start", {"K"}, "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address + " " + compact(json(c.args)));
    OscRequest r = osc_request(OscMessage{c.address, c.args});
    EXPECT_EQ(r.key, c.key);
    EXPECT_EQ(r.message, c.message);
  }
}

TEST(OscLinkRules, SettingsForm) {
  OscConfig c;
  EXPECT_EQ(osc_config_from_json(json::parse(R"({"enabled":true,"port":9000,"allow":["192.168.1.20","fe80::1"],
      "keyRequired":false,"feedback":["127.0.0.1:9001","[::1]:9002","desk.local:53000"]})"), c), "");
  EXPECT_EQ(osc_config_json(c), json::parse(R"({"enabled":true,"port":9000,"allow":["192.168.1.20","fe80::1"],
      "keyRequired":false,"feedback":["127.0.0.1:9001","[::1]:9002","desk.local:53000"]})"));
  // The accepted form is the baseline. Every refused form is applied to the same object, so one
  // that set a field before failing would show in the comparison.
  const OscConfig before = c;
  // The two lists have different rules: allow takes only numeric addresses, so "desk.local" is
  // refused there though feedback took it above, while each feedback entry must carry a port. The
  // ports 0 and 70000 lie outside the valid range, and 1 does not pass for true.
  for (const char* bad : {R"({"port":0})", R"({"port":70000})", R"({"port":"8000"})", R"({"enabled":1})",
                          R"({"allow":["desk.local"]})", R"({"allow":["192.168.1.300"]})", R"({"feedback":["127.0.0.1"]})",
                          R"({"feedback":["a b:1"]})", R"({"feedback":["127.0.0.1:0"]})", R"([])"}) {
    EXPECT_NE(osc_config_from_json(json::parse(bad), c), "") << bad;
    EXPECT_EQ(c, before) << bad;  // a refused form changes nothing
  }
  // What the form leaves out stays.
  EXPECT_EQ(osc_config_from_json(json::parse(R"({"enabled":false})"), c), "");
  EXPECT_EQ(c.port, 9000);
  EXPECT_EQ(c.feedback.size(), 3u);
}

TEST(OscLinkRules, FeedbackValues) {
  const json snap = json::parse(R"({"phase":"running","currentRound":2,"totalRounds":3,"timeLeftMs":9500,
    "display":"00:09","coins":{"A":{"name":"Rouge","pts":3,"warn":1,"pen":0},"B":{"name":"Bleu","pts":2,"warn":0,"pen":1}},
    "bout":{"number":7,"result":null,"timers":[{"display":"01:30"},{"display":"02:00"},{"display":"00:45"}]}})");
  const auto v = osc_feedback(snap, "fr");
  // The comparison covers the order as well as the values. The three timers are matched by
  // position, to A, B and N in turn; a null result becomes an empty text; and last10 is 1 because
  // 9500 ms are left on a running clock.
  const std::vector<std::pair<std::string, json>> want = {
      {"/tavrin/clock", "00:09"}, {"/tavrin/phase", "running"}, {"/tavrin/round", 2}, {"/tavrin/rounds", 3},
      {"/tavrin/name/A", "Rouge"}, {"/tavrin/name/B", "Bleu"}, {"/tavrin/score/A/pts", 3}, {"/tavrin/score/A/warn", 1},
      {"/tavrin/score/A/pen", 0}, {"/tavrin/score/B/pts", 2}, {"/tavrin/score/B/warn", 0}, {"/tavrin/score/B/pen", 1},
      {"/tavrin/timer/A", "01:30"}, {"/tavrin/timer/B", "02:00"}, {"/tavrin/timer/N", "00:45"}, {"/tavrin/last10", 1},
      {"/tavrin/result", ""}, {"/tavrin/bout", 7}};
  EXPECT_EQ(v, want);
  json paused = snap;
  paused["phase"] = "paused";
  // Index 15 is "/tavrin/last10" in the list above; a value inserted before it would shift this
  // check to another address.
  EXPECT_EQ(osc_feedback(paused, "fr")[15].second, 0);  // last10 only while the clock runs
}

TEST(OscLinkRules, ThrottleSendsChangesAtMostTenASecondPerAddress) {
  using namespace std::chrono_literals;
  OscThrottle t;
  // One hour after the zero point of the clock, so a gap counted from a zero time would be long
  // over at the first call. Times are handed in, which lets the test run without sleeping.
  const auto t0 = OscThrottle::Clock::time_point{} + 1h;
  using V = std::vector<std::pair<std::string, json>>;
  EXPECT_EQ(t.due("a", V{{"/c", "05:00"}, {"/p", "ready"}}, t0), (V{{"/c", "05:00"}, {"/p", "ready"}}));
  EXPECT_EQ(t.due("a", V{{"/c", "05:00"}, {"/p", "ready"}}, t0 + 200ms), V{});  // nothing changed
  // Only the changed address is returned. This send at 250 ms starts a new gap for "/c" alone,
  // which is why "/p", last sent at 0 ms, may go at 300 ms while "/c" may not.
  EXPECT_EQ(t.due("a", V{{"/c", "04:59"}, {"/p", "ready"}}, t0 + 250ms), (V{{"/c", "04:59"}}));
  // A change within the gap waits for its end, and the newest value goes.
  EXPECT_EQ(t.due("a", V{{"/c", "04:58"}, {"/p", "running"}}, t0 + 300ms), (V{{"/p", "running"}}));
  // The held "/c" was last sent at 250 ms, so it may go 100 ms later, at 350 ms.
  EXPECT_EQ(t.next_due(), t0 + 350ms);
  EXPECT_EQ(t.due("a", V{{"/c", "04:57"}, {"/p", "running"}}, t0 + 340ms), V{});
  // "04:58" is never sent: the values handed in at the time of sending count, not those that were
  // first held back.
  EXPECT_EQ(t.due("a", V{{"/c", "04:57"}, {"/p", "running"}}, t0 + 350ms), (V{{"/c", "04:57"}}));
  EXPECT_EQ(t.next_due(), std::nullopt);
  // Another target has its own record: it hears everything at once.
  EXPECT_EQ(t.due("b", V{{"/c", "04:57"}, {"/p", "running"}}, t0 + 351ms), (V{{"/c", "04:57"}, {"/p", "running"}}));
}

}  // namespace
}  // namespace tavrin
