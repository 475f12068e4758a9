// The device store: keys handed out once and kept only as digests, names it
// takes and refuses, devices kept across a restart and refused once revoked,
// and a file that does not read set aside.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "devices/device_store.h"
#include "support/test_support.h"
#include "util/encoding.h"
#include "util/files.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;

// Puts a DeviceStore on a file in a temporary folder, then checks both what it answers and what it
// leaves on disk. Keys come out of create and go back in through authenticate; restarts are played
// by opening a second store on the same path after the first is destroyed. Where a time shows in
// the result, the store is given a clock that stands still, so creation times and the names of
// set-aside files are known beforehand. The failure tests plant bad bytes or an impossible path
// before the store opens, and capture the output because the store reports such trouble there.
std::function<std::int64_t()> fixed_clock(std::int64_t ms) {
  return [ms] { return ms; };
}

TEST(DeviceStore, KeysAreLongRandomAndKeptOnlyAsDigests) {
  test::TempDir dir;
  const fs::path file = fs::path(dir.path()) / kDevicesFile;
  DeviceStore store(file, fixed_clock(1'700'000'000'000));
  // Sets drop duplicates, so a repeated key or id would leave fewer than the eight entries counted
  // below.
  std::set<std::string> keys, ids;
  for (int i = 0; i < 8; ++i) {
    auto made = store.create("Juge " + std::to_string(i), DeviceRole::Judge);
    ASSERT_TRUE(made);
    // URL-safe alphabet: the key travels in a query as it is.
    EXPECT_EQ(made->key.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    // The alphabet has 64 signs, so a character carries at most 6 bits: 22 characters give 132 and
    // pass, 21 give 126 and fail.
    EXPECT_GE(made->key.size() * 6, 128u);
    keys.insert(made->key);
    ids.insert(made->device.id);
    EXPECT_EQ(made->device.created_ms, 1'700'000'000'000);
  }
  EXPECT_EQ(keys.size(), 8u);
  EXPECT_EQ(ids.size(), 8u);
  // Read while the store is still open, so create must have written the file before it returned.
  const std::string text = *read_file(file.string());
  for (const std::string& k : keys) {
    EXPECT_EQ(text.find(k), std::string::npos) << "a key is written to the file";
    EXPECT_NE(text.find(hex_lower(sha256(k))), std::string::npos);
  }
  // The mask covers all group and other bits: mode 0600 leaves nothing, 0644 would leave the two
  // read bits and fail.
  EXPECT_EQ(fs::status(file).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
}

TEST(DeviceStore, AuthenticatesOnlyTheWholeKey) {
  test::TempDir dir;
  DeviceStore store(fs::path(dir.path()) / kDevicesFile);
  // Two devices with different roles, so a lookup that returned just any stored device would be
  // noticed.
  auto judge = store.create("Juge 1", DeviceRole::Judge);
  auto viewer = store.create("Écran salle", DeviceRole::Viewer);
  ASSERT_TRUE(judge && viewer);
  auto j = store.authenticate(judge->key);
  ASSERT_TRUE(j);
  EXPECT_EQ(j->id, judge->device.id);
  EXPECT_EQ(j->role, DeviceRole::Judge);
  EXPECT_EQ(store.authenticate(viewer->key)->role, DeviceRole::Viewer);

  std::string flipped = judge->key;
  // The swap always changes the last character, even when it is already 'A', and keeps the length.
  flipped.back() = flipped.back() == 'A' ? 'B' : 'A';
  // The last entry is the digest that the file holds: reading the file must not yield something
  // that works as a key.
  for (const std::string& wrong : {std::string(), flipped, judge->key.substr(0, judge->key.size() - 1),
                                   judge->key + "A", hex_lower(sha256(judge->key))})
    EXPECT_FALSE(store.authenticate(wrong)) << wrong;
}

TEST(DeviceStore, NamesTakenAndRefused) {
  struct Case {
    std::string name;
    std::optional<std::string> kept;
  };
  const std::string forty(40, 'x');
  // Each é takes two bytes in UTF-8, so this name has 80 bytes but 40 characters. It is accepted,
  // which shows that the limit counts characters.
  std::string forty_accents;
  for (int i = 0; i < 40; ++i) forty_accents += "é";
  // Outer spaces are trimmed before the name is kept, and a name of spaces alone is refused like
  // an empty one. 41 characters are refused, not cut. The explicit length 5 keeps the NUL in the
  // string, which a plain literal would lose, and the byte 0xff never occurs in valid UTF-8.
  const Case cases[] = {
      {"Juge 1", "Juge 1"},
      {"  Juge 2  ", "Juge 2"},
      {forty, forty},
      {forty_accents, forty_accents},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {forty + "x", std::nullopt},
      {"Juge\n3", std::nullopt},
      {std::string("Juge\0", 5), std::nullopt},
      {"Juge \xff", std::nullopt},
  };
  test::TempDir dir;
  DeviceStore store(fs::path(dir.path()) / kDevicesFile);
  for (const Case& c : cases) {
    auto made = store.create(c.name, DeviceRole::Scorer);
    // Fatal, because the check below dereferences c.kept whenever a device was made.
    ASSERT_EQ(made.has_value(), c.kept.has_value()) << c.name;
    if (made) {
      EXPECT_EQ(made->device.name, *c.kept);
    }
  }
}

TEST(DeviceStore, FullStoreRefusesMore) {
  test::TempDir dir;
  DeviceStore store(fs::path(dir.path()) / kDevicesFile);
  for (std::size_t i = 0; i < kDevicesMax; ++i) ASSERT_TRUE(store.create("d" + std::to_string(i), DeviceRole::Viewer));
  EXPECT_FALSE(store.create("one more", DeviceRole::Viewer));
  // Revoking gives the place back, so the limit counts current devices and not all that were ever
  // created.
  ASSERT_TRUE(store.revoke(store.list().front().id));
  EXPECT_TRUE(store.create("one more", DeviceRole::Viewer));
}

TEST(DeviceStore, KeptAcrossARestartAndRefusedOnceRevoked) {
  test::TempDir dir;
  const fs::path file = fs::path(dir.path()) / kDevicesFile;
  std::string judge_key, scorer_key, control_key, judge_id;
  {
    // The inner scope destroys this store before the next one opens, so the second can know the
    // devices from the file alone.
    DeviceStore store(file);
    auto a = store.create("Juge 1", DeviceRole::Judge);
    auto b = store.create("Table", DeviceRole::Scorer);
    auto c = store.create("Pupitre", DeviceRole::Control);
    ASSERT_TRUE(a && b && c);
    // The keys must be copied out now: the file has digests only, and no later store could give
    // them back.
    judge_key = a->key, scorer_key = b->key, control_key = c->key, judge_id = a->device.id;
  }
  {
    DeviceStore store(file);
    auto listed = store.list();
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0].name, "Juge 1");
    EXPECT_EQ(listed[1].name, "Table");
    EXPECT_EQ(listed[2].role, DeviceRole::Control);
    EXPECT_EQ(store.authenticate(judge_key)->id, judge_id);
    EXPECT_TRUE(store.authenticate(scorer_key));
    EXPECT_TRUE(store.revoke(judge_id));
    // Revoke returns true just for a device that is still there; a repeat and an unknown id both
    // give false.
    EXPECT_FALSE(store.revoke(judge_id));
    EXPECT_FALSE(store.revoke("nope"));
    EXPECT_FALSE(store.authenticate(judge_key));
  }
  // A third opening shows that the revocation itself was written, not merely held in memory.
  DeviceStore store(file);
  EXPECT_FALSE(store.authenticate(judge_key));
  EXPECT_TRUE(store.authenticate(scorer_key));
  EXPECT_TRUE(store.authenticate(control_key));
  EXPECT_EQ(store.list().size(), 2u);
  // Nothing else may remain in the folder, neither a temporary file from writing nor a set-aside
  // copy.
  EXPECT_EQ(test::folder_names(dir.path()), std::vector<std::string>{kDevicesFile});
}

TEST(DeviceStore, AFileThatDoesNotReadIsSetAside) {
  // 64 hex digits, the length of a SHA-256 digest.
  const std::string digest(64, 'a');
  // The arguments are pasted in without escaping, so they must hold no quotes or backslashes.
  auto dev = [&](std::string id, std::string name, std::string role, std::string dg) {
    return R"({"id":")" + id + R"(","name":")" + name + R"(","role":")" + role + R"(","keyDigest":")" + dg +
           R"(","created":1})";
  };
  const std::string good = dev("0123456789abcdef", "J", "judge", digest);
  // From the fourth on, the entries are near copies of the good one with a single flaw: an unknown
  // role, a digest of 62 digits, a digit outside hex, a short id, an empty name, a duplicate, or
  // absent fields. One such entry rejects the whole file.
  const std::string bad_files[] = {
      "not json",
      "[]",
      R"({"devices":{}})",
      R"({"devices":[)" + dev("0123456789abcdef", "J", "referee", digest) + "]}",
      R"({"devices":[)" + dev("0123456789abcdef", "J", "judge", digest.substr(2)) + "]}",
      R"({"devices":[)" + dev("0123456789abcdef", "J", "judge", std::string(64, 'g')) + "]}",
      R"({"devices":[)" + dev("0123", "J", "judge", digest) + "]}",
      R"({"devices":[)" + dev("0123456789abcdef", "", "judge", digest) + "]}",
      R"({"devices":[)" + good + "," + good + "]}",
      R"({"devices":[{"id":"0123456789abcdef"}]})",
  };
  for (const std::string& bytes : bad_files) {
    test::TempDir dir;
    const fs::path file = fs::path(dir.path()) / kDevicesFile;
    ASSERT_EQ(atomic_write(file.string(), bytes), "");
    // Capture starts before the constructor, since that is where the file is read and the message
    // printed.
    testing::internal::CaptureStdout();
    DeviceStore store(file, fixed_clock(42));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(store.list().empty()) << bytes;
    EXPECT_NE(out.find("mis de côté"), std::string::npos) << bytes;
    // The suffix is the clock's 42, and the bytes are unchanged, so the rejected data can still be
    // recovered by hand.
    EXPECT_EQ(*read_file(file.string() + ".unreadable-42"), bytes);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(store.create("Juge", DeviceRole::Judge));
  }
  test::TempDir dir;
  const fs::path file = fs::path(dir.path()) / kDevicesFile;
  // The counter-check: the good entry alone loads, so the rejections above come from their flaws
  // and not from the shared template.
  ASSERT_EQ(atomic_write(file.string(), R"({"devices":[)" + good + "]}"), "");
  DeviceStore store(file);
  ASSERT_EQ(store.list().size(), 1u);
  EXPECT_EQ(store.list()[0].role, DeviceRole::Judge);
}

TEST(DeviceStore, AKeyTheFileCannotHoldIsNotHandedOut) {
  test::TempDir dir;
  // A plain file stands where a folder is needed, so no file can be created beneath it.
  const fs::path blocker = fs::path(dir.path()) / "plain-file";
  ASSERT_EQ(atomic_write(blocker.string(), "x"), "");
  testing::internal::CaptureStdout();
  DeviceStore store(blocker / kDevicesFile);
  EXPECT_FALSE(store.create("Juge", DeviceRole::Judge));
  const std::string out = testing::internal::GetCapturedStdout();
  // The device must not stay in memory either, or it would vanish at the next restart.
  EXPECT_TRUE(store.list().empty());
  EXPECT_NE(out.find("Appareils non enregistrés"), std::string::npos);
}

TEST(DeviceStore, RoleTexts) {
  // Turning each role into text and back must give the same role; two roles with one text would
  // fail here.
  for (DeviceRole r : {DeviceRole::Operator, DeviceRole::Judge, DeviceRole::Scorer, DeviceRole::Viewer,
                       DeviceRole::Control})
    EXPECT_EQ(role_from_text(role_text(r)), r);
  // The match is exact: a capital letter or a trailing space is enough to refuse a role.
  for (const char* t : {"", "Judge", "admin", "judge "}) EXPECT_FALSE(role_from_text(t)) << t;
}

}  // namespace
}  // namespace tavrin
