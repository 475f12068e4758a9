// The list of actions in a bout's record, against a sender that floods it:
// each entry keeps what its action reads, the list keeps its bounds (the
// oldest entries summarised, the rounds and the result never), and a message
// past the bounds of one action is refused before it is parsed.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "engine/action_log.h"
#include "engine/actions.h"
#include "engine/card_ops.h"
#include "match/card_store.h"
#include "match/engine.h"
#include "platform/procstat.h"
#include "support/test_support.h"
#include "util/files.h"

namespace tavrin {
namespace {

using test::TestService;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

TEST(ActionLog, EachEntryKeepsWhatItsActionReads) {
  const std::string junk(512, 'j');
  struct Case {
    const char* action;
    json params;
    json logged;
  };
  const Case cases[] = {
      {"start", {{"action", "start"}, {"x", junk}}, json::object()},
      {"adjustTime", {{"delta", 5}, {"x", junk}}, {{"delta", 5}}},
      {"settings", {{"durationSec", 90}, {"rounds", 2}, {"rest", 30}, {"duration", 1}, {"y", 1}},
       {{"durationSec", 90}, {"duration", 1}, {"rounds", 2}, {"rest", 30}}},
      {"style", {{"color", "#fff"}, {"font", "serif"}, {"z", junk}}, {{"color", "#fff"}, {"font", "serif"}}},
      {"setCoins",
       {{"advMode", true}, {"coins", {{"A", {{"name", "Ali"}, {"pts", 1}, {"extra", junk}}}, {"C", {{"name", "x"}}}}}, {"q", junk}},
       {{"advMode", true}, {"coins", {{"A", {{"name", "Ali"}, {"pts", 1}}}}}}},
      {"score", {{"corner", "A"}, {"field", "pts"}, {"delta", 1}, {"w", junk}}, {{"corner", "A"}, {"field", "pts"}, {"delta", 1}}},
      {"export", {{"enabled", true}, {"formats", {"txt"}}, {"exportDir", "/x"}, {"v", 2}},
       {{"enabled", true}, {"formats", {"txt"}}, {"exportDir", "/x"}}},
      {"result", {{"winner", "A"}, {"method", "ko"}, {"text", "t"}, {"u", 1}}, {{"winner", "A"}, {"method", "ko"}, {"text", "t"}}},
      {"timerStart", {{"timer", "A"}, {"u", 1}}, {{"timer", "A"}}},
      {"setQueue", {{"items", json::array({1, 2, 3})}, {"pos", 1}, {"u", junk}}, {{"items", 3}, {"pos", 1}}},
      {"importQueue", {{"csv", std::string(1000, 'c')}}, {{"csv", 1000}}},
      {"nextBout", {{"u", junk}}, json::object()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    EXPECT_EQ(logged_params(c.action, c.params), c.logged);
  }
  // An entry still over its bound keeps only its size.
  BoutLog log;
  json big = {{"color", std::string(512, 'a')}, {"font", std::string(512, 'b')}, {"bgType", std::string(512, 'c')},
              {"bgColor", std::string(512, 'd')}};
  for (auto& [k, v] : big.items()) v = std::string(512, '\x7f');  // escaped: 6 bytes each in the compact form
  log_action(log, 1, "style", big);
  ASSERT_EQ(log.actions.size(), 1u);
  EXPECT_EQ(log.actions[0].params.size(), 1u);
  EXPECT_GT(log.actions[0].params.value("omittedBytes", 0), static_cast<int>(kActionEntryMax));
}

// The oldest entries fold into one summary at the head; the counts add up,
// the newest entries stay whole, and the rounds and the result stay apart.
TEST(ActionLog, PastTheBoundsTheOldestEntriesAreSummarised) {
  BoutLog log;
  for (int64_t i = 0; i < 5000; ++i)
    log_action(log, 1000 + i, i % 2 ? "score" : "adjustTime", json{{"corner", "A"}, {"field", "pts"}, {"delta", i}});
  EXPECT_LE(log.actions.size(), kActionLogMaxEntries);
  size_t bytes = 0;
  for (const auto& e : log.actions) bytes += logged_bytes(e.params);
  EXPECT_LE(bytes, kActionLogMaxBytes);
  const ActionLog& head = log.actions.front();
  ASSERT_EQ(head.action, kSummaryAction);
  EXPECT_EQ(head.ts, 1000);
  EXPECT_EQ(head.params["fromTs"], 1000);
  const int64_t folded = head.params["count"].get<int64_t>();
  EXPECT_EQ(folded + static_cast<int64_t>(log.actions.size()) - 1, 5000);
  EXPECT_EQ(head.params["actions"]["score"].get<int64_t>() + head.params["actions"]["adjustTime"].get<int64_t>(), folded);
  EXPECT_EQ(head.params["toTs"], 1000 + folded - 1);
  EXPECT_EQ(log.actions.back().ts, 1000 + 4999);
  EXPECT_EQ(log.actions.back().params, json({{"corner", "A"}, {"field", "pts"}, {"delta", 4999}}));
  // A log read back from a file past its bounds (another build, a hostile
  // file) comes back within them, its summary absorbed into the new one.
  BoutLog read = log;
  for (auto& e : read.actions) e.bytes = 0;
  for (int i = 0; i < 2000; ++i) read.actions.push_back(ActionLog{9000, "start", json::object()});
  bound_action_log(read);
  EXPECT_LE(read.actions.size(), kActionLogMaxEntries);
  EXPECT_EQ(read.actions.front().params["count"].get<int64_t>() + static_cast<int64_t>(read.actions.size()) - 1, 7000);
}

// In a bout: thousands of score taps in one round, then a result. The
// record keeps its round and its result whole beside the summarised list.
TEST(ActionLog, TheRoundsAndTheResultAreNeverSummarised) {
  MatchState st;
  int64_t now = 1'700'000'000'000;
  auto act = [&](const json& msg) {
    const CardBefore before = card_before(st, now);
    do_action(st, now, msg["action"], validate_params(msg));
    card_after_action(st, now, msg["action"], msg, before);
  };
  act({{"action", "start"}});
  for (int i = 0; i < 3000; ++i) {
    now += 10;
    act({{"action", "score"}, {"corner", i % 2 ? "A" : "B"}, {"field", "pts"}, {"delta", 1}});
  }
  act({{"action", "result"}, {"winner", "A"}, {"method", "ko"}});
  const json rec = bout_record_json(st, now);
  EXPECT_EQ(rec["result"]["winner"], "A");
  EXPECT_EQ(rec["final"]["A"]["pts"], 1500);
  ASSERT_EQ(rec["periods"].size(), 1u);
  EXPECT_EQ(rec["periods"][0]["realMs"], 30000);
  EXPECT_LE(rec["actions"].size(), kActionLogMaxEntries);
  EXPECT_EQ(rec["actions"][0]["action"], kSummaryAction);
  EXPECT_EQ(rec["actions"].back()["action"], "result");
}

TEST(ActionLog, AMessagePastTheBoundsOfOneActionIsRefusedBeforeItIsParsed) {
  const std::string pad(kActionMessageMaxBytes, ' ');
  struct Case {
    std::string name, text;
    bool parsed;
  };
  std::string many = "{\"action\":\"start\",\"a\":[";
  for (size_t i = 0; i < kActionMessageMaxValues; ++i) many += "0,";
  many += "0]}";
  std::string just = "{\"action\":\"start\",\"a\":[";
  for (size_t i = 0; i + 4 < kActionMessageMaxValues; ++i) just += "0,";
  just += "0]}";
  const Case cases[] = {
      {"small", R"({"action":"start"})", true},
      {"at the size bound", R"({"action":"start"})" + pad.substr(18), true},
      {"over the size bound", R"({"action":"start"})" + pad.substr(17), false},
      {"too many values", many, false},
      {"just within the values", just, true},
      {"separators inside a text do not count", "{\"action\":\"start\",\"t\":\"" + std::string(100000, ',') + "\"}", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_action_message(c.text).has_value(), c.parsed);
  }
}

// A flood of large messages from a LAN device: 100 of half a megabyte each,
// full of parameters no action reads. Memory and the recovery file stay
// within their bounds; the figures are printed.
TEST(ActionLog, AFloodOfLargeMessagesLeavesMemoryAndTheRecoveryFileBounded) {
  TestService ts(nullptr, /*run=*/false);
  Service& svc = *ts.svc;
  const Resident before = process_resident_bytes();
  ASSERT_TRUE(before.bytes) << before.error;
  const std::string junk(500, 'j');
  json flood = {{"action", "setCoins"}, {"advMode", true}};
  for (int i = 0; i < 900; ++i) flood["k" + std::to_string(i)] = junk;
  json corner = {{"name", "Ali"}, {"pts", 1}};
  for (int i = 0; i < 100; ++i) corner["c" + std::to_string(i)] = junk;
  flood["coins"] = {{"A", corner}, {"B", corner}};
  const std::string text = compact(flood);
  ASSERT_GT(text.size(), 500'000u);
  ASSERT_LE(text.size(), kActionMessageMaxBytes);
  for (int i = 0; i < 100; ++i) {
    auto msg = parse_action_message(text);
    ASSERT_TRUE(msg);
    (*msg)["coins"]["A"]["pts"] = i;  // each one changes the match: undoable
    apply_action(svc, (*msg)["action"], *msg, ActionOrigin{ActionOrigin::Road::Lan, {}});
    ts.clock->advance_ms(10);
  }
  svc.card_store->flush(svc);
  const auto file_size = std::filesystem::file_size(svc.card_store->recovery_path());
  const Resident after = process_resident_bytes();
  ASSERT_TRUE(after.bytes) << after.error;
  const double grown_mb = (static_cast<double>(*after.bytes) - static_cast<double>(*before.bytes)) / 1e6;
  std::printf("flood of 100 x %zu bytes: resident %+.1f MB, recovery file %ju bytes\n", text.size(), grown_mb,
              static_cast<uintmax_t>(file_size));
  svc.match->with_state([&](MatchState& st) {
    const auto& actions = st.card.log.actions;
    ASSERT_EQ(actions.size(), 100u);
    for (const auto& a : actions) EXPECT_LT(logged_bytes(a.params), 200u) << compact(a.params);
  });
  EXPECT_LT(file_size, 64u * 1024) << "the recovery file holds what the actions read";
  if (!kSanitized) EXPECT_LT(grown_mb, 32.0);  // the sanitizers hold freed memory back
}

}  // namespace
}  // namespace tavrin
