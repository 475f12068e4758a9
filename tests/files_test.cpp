// Writing and reading files safely: paths the system would cut short, what a
// download reads, and every writer of the service against symbolic links
// planted in its folder.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "exports/export_worker.h"
#include "prefs/prefs.h"
#include "relay/relay_client.h"
#include "support/test_support.h"
#include "util/files.h"

namespace fs = std::filesystem;
using namespace tavrin;
using namespace tavrin::test;

namespace {

// The unnamed stream is destroyed at the end of the statement, so the bytes are on file before the
// caller's next line. It opens through links, so tests call it before they plant one.
void write(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// symlink_status looks at the name itself and not at what it points to, so a dangling link counts
// too; with the error code passed, a missing name gives false instead of throwing.
bool is_link(const std::string& path) {
  std::error_code ec;
  return fs::is_symlink(fs::symlink_status(path, ec));
}

// Any status but 200 comes back as a bracketed marker, so a caller can tell a 200 with an empty
// body from a refusal.
std::string get_body(Service& svc, const std::string& target) {
  RawClient c(svc.PORT);
  c.send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(svc.PORT) + "\r\n\r\n");
  const std::string r = c.read_response();
  if (r.compare(0, 12, "HTTP/1.1 200") != 0) return "<status " + r.substr(0, 12) + ">";
  return r.substr(r.find("\r\n\r\n") + 4);
}

}  // namespace

TEST(FilePaths, NulIsRefusedByEveryHelper) {
  TempDir d;
  const std::string cut = d.path() + "/n";
  // The NUL is built as a one-character string because a literal "\0evil" would end at its first
  // character when appended. As a C string the whole path would read as just `cut`.
  const std::string with_nul = cut + std::string(1, '\0') + "evil";
  const std::string invalid = path_error(with_nul);
  EXPECT_NE(invalid, "");
  EXPECT_EQ(path_error(cut), "");
  EXPECT_EQ(create_directories(with_nul), invalid);
  EXPECT_EQ(atomic_write(with_nul + "/f", "x"), invalid);
  EXPECT_EQ(probe_writable(with_nul), invalid);
  // The last path has no NUL, so the refusal can only come from the first argument.
  EXPECT_EQ(append_line(with_nul, "x\n", 100, cut + ".1"), invalid);
  EXPECT_FALSE(fs::exists(cut)) << "nothing is made under the name cut at the NUL";

  // Where the cut name exists, nothing reaches it either.
  fs::create_directories(cut);
  write(cut + "/f", "kept");
  EXPECT_FALSE(is_directory(with_nul));
  EXPECT_FALSE(is_regular_file(cut + std::string(1, '\0') + "/f"));
  // Cut at the NUL, this name would be the existing file, and "kept" would come back.
  EXPECT_FALSE(read_file(cut + "/f" + std::string(1, '\0')).has_value());
  EXPECT_EQ(read_regular_file(cut + "/f" + std::string(1, '\0')).kind, FileRead::Kind::kAbsent);
  EXPECT_EQ(atomic_write(cut + "/f" + std::string(1, '\0') + "x", "changed"), invalid);
  EXPECT_EQ(*read_file(cut + "/f"), "kept");
}

TEST(FileRead, WhatLiesAtTheNameIsTakenAsItIs) {
  TempDir d;
  write(d.path() + "/plain", "bytes");
  write(d.path() + "/empty", "");
  fs::create_directories(d.path() + "/folder");
  fs::create_symlink(d.path() + "/plain", d.path() + "/link");
  fs::create_symlink(d.path() + "/nowhere", d.path() + "/dangling");
  // A plain blocking open of a FIFO for reading waits for a writer, and none ever comes here, so a
  // reader that opened it that way would hang the test.
  ASSERT_EQ(::mkfifo((d.path() + "/fifo").c_str(), 0600), 0);
  struct Case {
    const char* name;
    FileRead::Kind kind;
    std::string bytes;
  };
  // The kind tells an empty file from a missing one, as the bytes are "" for both. "link" points
  // at a readable file, so its kAbsent comes from the link itself; "plain/under" goes through a
  // file as if it were a folder.
  const std::vector<Case> cases = {
      {"plain", FileRead::Kind::kRead, "bytes"},   {"empty", FileRead::Kind::kRead, ""},
      {"missing", FileRead::Kind::kAbsent, ""},    {"folder", FileRead::Kind::kAbsent, ""},
      {"link", FileRead::Kind::kAbsent, ""},       {"dangling", FileRead::Kind::kAbsent, ""},
      {"fifo", FileRead::Kind::kAbsent, ""},       {"plain/under", FileRead::Kind::kAbsent, ""},
  };
  for (const auto& c : cases) {
    FileRead r = read_regular_file(d.path() + "/" + c.name);
    EXPECT_EQ(r.kind, c.kind) << c.name;
    EXPECT_EQ(r.bytes, c.bytes) << c.name;
  }
}

TEST(FileWrite, ReplacesALinkItselfAndKeepsTheModeOfAFileOthersRead) {
  TempDir d;
  write(d.path() + "/victim", "secret");
  fs::create_symlink(d.path() + "/victim", d.path() + "/target");
  EXPECT_EQ(atomic_write(d.path() + "/target", "new"), "");
  EXPECT_FALSE(is_link(d.path() + "/target"));
  EXPECT_EQ(*read_file(d.path() + "/target"), "new");
  EXPECT_EQ(*read_file(d.path() + "/victim"), "secret");
  // umask can only be read by setting it, so it is set to 0 and put back at once. With a mask of
  // 022 the mode expected below is 0644, with 077 it is 0600.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat st {};
  ASSERT_EQ(::stat((d.path() + "/target").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644 & ~mask) << "video software running as another user reads it, as before";
  // The exact listing also shows that no temporary file stays behind.
  EXPECT_EQ(folder_names(d.path()), (std::vector<std::string>{"target", "victim"}));
}

// Each writer of the service, and the download, with a link planted under a
// name it uses, pointing at a file it must never write or serve.
TEST(FileLinks, NoWriterWritesThroughALinkAndNoDownloadServesOne) {
  struct Case {
    const char* name;
    std::function<std::string(Service&)> folder;
    const char* link;
    std::function<void(Service&)> act;
    // What the service then holds under the link's name: "" when the name is
    // to be a regular file of ours, else the text the download must answer.
    std::function<void(Service&, const std::string& at)> check;
  };
  auto written = [](Service&, const std::string& at) {
    EXPECT_FALSE(is_link(at)) << at;
    EXPECT_TRUE(is_regular_file(at)) << at;
  };
  // The link must still stand where it was planted; that its target was not written is checked for
  // every case in the loop below.
  auto untouched = [](Service&, const std::string& at) { EXPECT_TRUE(is_link(at)) << at; };
  auto exports = [](Service& s) { return s.export_dir(); };
  auto data = [](Service& s) { return s.DATADIR; };
  auto export_txt = [](Service& s) { do_export(s, export_snapshot({"txt"})); };
  // The result is dropped because a case is judged by what lies in the folders afterwards.
  auto save = [](Service& s) { (void)save_prefs(s.CONFIG_PATH, default_prefs()); };
  auto log = [](Service& s) { s.tunnel_mgr->log("Connecté au relais (x)"); };
  // The download row has an empty act, since its check makes the request itself.
  const std::vector<Case> cases = {
      {"export, fixed temporary name", exports, "clock.txt.tmp", export_txt, untouched},
      {"export, the target", exports, "clock.txt", export_txt, written},
      {"preferences, fixed temporary name", data, "tavrin_config.json.tmp", save, untouched},
      {"preferences, the target", data, "tavrin_config.json", save, written},
      {"relay log", data, "tavrin_relay.log", log, untouched},
      {"download", exports, "clock.txt",
       [](Service&) {},
       [](Service& s, const std::string&) {
         // An empty string here also means status 200, as get_body would return its marker for any
         // other.
         EXPECT_EQ(get_body(s, "/api/export/txt"), "") << "a link reads as no file";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new service and folder for each case keep one case's link and files out of the next.
    TestService ts;
    Service& svc = *ts.svc;
    TempDir elsewhere;
    const std::string victim = elsewhere.path() + "/victim";
    write(victim, "secret");
    const std::string at = c.folder(svc) + "/" + c.link;
    // Planted once the service exists and before it acts, so the writer meets the link already in
    // place.
    fs::create_symlink(victim, at);
    c.act(svc);
    EXPECT_EQ(*read_file(victim), "secret");
    // Catches a file made beside the victim, which reading the victim alone would miss.
    EXPECT_EQ(folder_names(elsewhere.path()), std::vector<std::string>{"victim"});
    c.check(svc, at);
  }

  // A dangling link at the fixed temporary name makes nothing appear at its target.
  TestService ts(nullptr, false);
  TempDir elsewhere;
  // Opening a dangling link with plain create flags makes the file it points to, so "made" would
  // appear in the other folder if the export wrote through this name.
  fs::create_symlink(elsewhere.path() + "/made", ts.svc->export_dir() + "/clock.txt.tmp");
  do_export(*ts.svc, export_snapshot({"txt"}));
  EXPECT_TRUE(folder_names(elsewhere.path()).empty());
  // The export still succeeds with the fixed temporary name taken.
  EXPECT_EQ(*read_file(ts.svc->export_dir() + "/clock.txt"), "05:00");
}
