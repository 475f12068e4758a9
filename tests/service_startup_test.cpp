/*
 * Exercises start-up from the outside: where the program looks for its pages and data, which
 * secrets it draws or reads back, and which errors stop it. The path tests hand resolve_paths an
 * environment held in g_env, so they can change variables between calls without touching the
 * process's own. The others build a Service over a temporary folder with a fake clock, directly or
 * through TestService, then look at its fields, its files and its HTTP answers. A restart is
 * played by building another Service on the same folder, which leaves the files as the link
 * between the two.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "app/service_assembly.h"
#include "platform/program.h"
#include "server/service.h"
#include "support/test_support.h"
#include "util/files.h"

namespace fs = std::filesystem;
using namespace tavrin;
using namespace tavrin::test;

namespace {
// At namespace scope because fake_env is a plain function and can capture nothing. A test replaces
// the whole map before a call, so variables from an earlier step do not linger.
std::map<std::string, std::string> g_env;
// Answers null for an absent name, as getenv does, which differs from a variable set to empty
// text. The pointer leads into the map's own string and dies when g_env is next assigned.
const char* fake_env(const char* name) {
  auto it = g_env.find(name);
  return it == g_env.end() ? nullptr : it->second.c_str();
}
}  // namespace

TEST(ServicePaths, DevelopmentAndPackagedModes) {
  TempDir t;
  // Development: pages beside the binary.
  fs::create_directories(t.path() + "/build/resources");
  std::ofstream(t.path() + "/build/resources/minuteur_combat.html") << "x";
  g_env = {{"LOCALAPPDATA", "/somewhere"}};
  ServicePaths dev = resolve_paths(t.path() + "/build/tavrin", fake_env);
  if (kPackageIsProgramFolder) {
    // Windows: the unpacked zip (program and resources/ side by side) is the
    // installed program, with its data in LOCALAPPDATA.
    EXPECT_TRUE(dev.packaged);
    EXPECT_EQ(dev.BASE, t.path() + "/build/resources");
    EXPECT_EQ(dev.RUNDIR, t.path() + "/build");
    // The backslash is expected literally, since these are comparisons of text and not of resolved
    // paths.
    EXPECT_EQ(dev.DATADIR, "/somewhere\\Tavrin");
    g_env = {};
    EXPECT_EQ(resolve_paths(t.path() + "/build/tavrin", fake_env).DATADIR, t.path() + "/build\\Tavrin");
    return;
  }
  EXPECT_FALSE(dev.packaged);
  EXPECT_EQ(dev.BASE, t.path() + "/build/resources");
  // The path is built by appending "/.." and is not normalised: it names the build folder, but a
  // comparison with "/build" would fail.
  EXPECT_EQ(dev.RUNDIR, t.path() + "/build/resources/..");
  // LOCALAPPDATA is still set here, so this also shows that development mode ignores it.
  EXPECT_EQ(dev.DATADIR, dev.RUNDIR);

  // Packaged with LOCALAPPDATA.
  fs::create_directories(t.path() + "/prefix/bin");
  ServicePaths pk = resolve_paths(t.path() + "/prefix/bin/tavrin", fake_env);
  EXPECT_TRUE(pk.packaged);
  // The share folder is never created in this test: the path is derived from the binary's place
  // alone.
  EXPECT_EQ(pk.BASE, t.path() + "/prefix/share/tavrin");
  EXPECT_EQ(pk.RUNDIR, t.path() + "/prefix/bin");
  EXPECT_EQ(pk.DATADIR, "/somewhere/Tavrin");

  // Packaged without LOCALAPPDATA: the per-user data folder.
  g_env = {{"HOME", "/home/u"}};
  EXPECT_EQ(resolve_paths(t.path() + "/prefix/bin/tavrin", fake_env).DATADIR, "/home/u/.local/share/Tavrin");
  // With both set, XDG_DATA_HOME goes before HOME, and its value is used without ".local/share".
  g_env = {{"HOME", "/home/u"}, {"XDG_DATA_HOME", "/xdg"}};
  EXPECT_EQ(resolve_paths(t.path() + "/prefix/bin/tavrin", fake_env).DATADIR, "/xdg/Tavrin");
  g_env = {};
  EXPECT_EQ(resolve_paths(t.path() + "/prefix/bin/tavrin", fake_env).DATADIR, t.path() + "/prefix/bin/Tavrin");
  // The override wins in both modes.
  g_env = {{"TAVRIN_DATA_DIR", "/data"}};
  EXPECT_EQ(resolve_paths(t.path() + "/build/tavrin", fake_env).DATADIR, "/data");
}

TEST(ServiceStartup, CreatesFoldersAndDrawsFreshSecrets) {
  // Two services, so that their secrets can be compared below.
  TestService a(nullptr, false), b(nullptr, false);
  EXPECT_TRUE(is_directory(a.dir.path() + "/exports"));
  EXPECT_EQ(a.svc->CONFIG_PATH, a.dir.path() + "/tavrin_config.json");
  EXPECT_EQ(a.svc->export_dir(), a.dir.path() + "/exports");
  EXPECT_FALSE(fs::exists(a.svc->CONFIG_PATH)) << "start-up never writes the preferences";
  for (auto* s : {a.svc.get(), b.svc.get()}) {
    EXPECT_EQ(s->control_token().size(), 32u);
    EXPECT_EQ(s->ROOM_ID.size(), 16u);
    // The characters are those that need no escaping in a URL, where the token travels as "?tok=".
    // The cast matters because isalnum is undefined for a negative char.
    for (char c : s->control_token() + s->ROOM_ID) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_');
  }
  EXPECT_NE(a.svc->control_token(), b.svc->control_token());
  EXPECT_NE(a.svc->ROOM_ID, b.svc->ROOM_ID);
}

TEST(ServiceStartup, SavedExportFolderReplacesDefaultOnlyWhenItExists) {
  TempDir data, chosen;
  // dump() adds the quotes and escapes the path, so a backslash in it still gives valid JSON.
  std::ofstream(data.path() + "/tavrin_config.json") << "{\"exportDir\": " << json(chosen.path()).dump() << "}";
  {
    // The inner scope ends this service before the preferences are rewritten for the second one.
    Service s(test_options(data.path(), std::make_shared<FakeClock>()), assemble_service);
    EXPECT_EQ(s.export_dir(), chosen.path());
    EXPECT_TRUE(is_directory(data.path() + "/exports")) << "the default folder is created all the same";
  }
  std::ofstream(data.path() + "/tavrin_config.json") << "{\"exportDir\": \"/no/such/folder\"}";
  Service s(test_options(data.path(), std::make_shared<FakeClock>()), assemble_service);
  EXPECT_EQ(s.export_dir(), data.path() + "/exports");
}

TEST(ServiceStartup, UncreatableDataFolderFailsWithItsName) {
  TempDir t;
  // A regular file stands where a parent folder is needed, so creation fails whatever rights the
  // test runs with.
  std::ofstream(t.path() + "/file") << "x";
  try {
    Service s(test_options(t.path() + "/file/sub", std::make_shared<FakeClock>()), assemble_service);
    FAIL() << "expected StartupError";
  } catch (const StartupError& e) {
    EXPECT_NE(std::string(e.what()).find(t.path() + "/file/sub"), std::string::npos) << e.what();
  }
}

TEST(ServiceStartup, BusyPortFailsAfterWorkersStarted) {
  TestService a;
  // A data folder of its own leaves the port as the only thing the two services contend for.
  ServiceOptions o = test_options(a.dir.path() + "/b", std::make_shared<FakeClock>());
  o.port = a.svc->PORT;
  Service b(std::move(o), assemble_service);
  // Building b succeeds with the port taken; the error comes from run_server, and stop() must then
  // still work on a service that never got to serve.
  EXPECT_THROW(b.run_server(), StartupError);
  b.stop();
}

// The devices' access key outlives a restart (kept in the data folder, for
// its owner alone); "Nouveaux liens" draws a new one, from the operator's
// machine only, and logs every other device out.
TEST(ServiceStartup, AccessKeyKeptAcrossRestartsAndRenewedOnDemand) {
  TempDir data;
  auto clock = std::make_shared<FakeClock>();
  std::string key;
  {
    Service s(test_options(data.path(), clock), assemble_service);
    key = s.control_token();
  }
  const std::string file = data.path() + "/" + Service::kAccessKeyFile;
  ASSERT_TRUE(fs::exists(file));
#ifndef _WIN32
  // Masks out the owner's bits, so only an access granted to the group or to others fails the
  // check.
  EXPECT_EQ((fs::status(file).permissions() & (fs::perms::group_all | fs::perms::others_all)), fs::perms::none);
#endif
  Service s(test_options(data.path(), clock), assemble_service);
  EXPECT_EQ(s.control_token(), key);
  s.run_server();
  s.serve_ipv4_in_background();
  auto ask = [&](const char* source, const std::string& line) {
    RawClient c(s.PORT, false, source);
    c.send(line + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.PORT) + "\r\nContent-Length: 0\r\n\r\n");
    return c.read_response();
  };
  // A device on the network, with the key, connected.
  RawClient phone(s.PORT, false, "127.0.0.2");
  // This connection stays open after its answer, so the renewal further down has something to
  // close.
  phone.send("GET /api/device?tok=" + key + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.PORT) + "\r\n\r\n");
  EXPECT_EQ(phone.read_response().rfind("HTTP/1.1 200 ", 0), 0u);
  EXPECT_EQ(ask("127.0.0.2", "POST /api/access/renew?tok=" + key).rfind("HTTP/1.1 403 ", 0), 0u) << "not from a phone";
  // The refused request must also have left the key as it was.
  EXPECT_EQ(s.control_token(), key);
  const std::string renewed = ask(nullptr, "POST /api/access/renew");
  EXPECT_NE(renewed.find("{\"ok\": true}"), std::string::npos) << renewed;
  const std::string fresh = s.control_token();
  EXPECT_NE(fresh, key);
  EXPECT_TRUE(phone.closed_within(std::chrono::seconds(5))) << "logged out";
  EXPECT_EQ(ask("127.0.0.2", "GET /api/device?tok=" + key).rfind("HTTP/1.1 403 ", 0), 0u);
  EXPECT_EQ(ask("127.0.0.2", "GET /api/device?tok=" + fresh).rfind("HTTP/1.1 200 ", 0), 0u);
  s.stop();
  // Read back after s has stopped: the renewed key, not the first one, is what the folder holds.
  EXPECT_EQ(Service(test_options(data.path(), clock), assemble_service).control_token(), fresh);
}
