// The broadcast graphics: the settings as the action and the preferences file
// give them, what an upload's bytes are, and the sponsor image routes with
// their bounds (size, type, names, who may upload), in-process over loopback.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "engine/graphics.h"
#include "match/engine.h"
#include "routes/core_routes.h"
#include "server/match.h"
#include "support/test_support.h"
#include "util/files.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using test::RawClient;
using test::TestService;

// --- settings ----------------------------------------------------------------

TEST(GraphicsSettings, ActionParametersAreHeldToTheirRanges) {
  // A refused value leaves its member at the default, so the expected column then reads clock, tl,
  // true or 0 with changed false. A number beyond a range is brought to its bound: 60000 becomes
  // GRAPHICS_DELAY_MAX_MS and counts as a change, while -5 ends at 0, which the member already
  // held, and so reports none.
  struct Case {
    const char* params;
    const char* member;
    // Held as json so one table can carry strings, booleans and numbers. The text "3000" has to
    // come out as the number 3000, not as a string.
    json expected;
    bool changed;
  } cases[] = {
      {R"({"layout":"scoreboard"})", "layout", "scoreboard", true},
      {R"({"layout":"full"})", "layout", "clock", false},  // an address name, not a choice
      {R"({"layout":3})", "layout", "clock", false},
      {R"({"corner":"br"})", "corner", "br", true},
      {R"({"corner":"middle"})", "corner", "tl", false},
      {R"({"transitions":false})", "transitions", false, true},
      {R"({"transitions":"no"})", "transitions", true, false},
      {R"({"delayMs":2500})", "delayMs", 2500, true},
      {R"({"delayMs":"3000"})", "delayMs", 3000, true},
      {R"({"delayMs":-5})", "delayMs", 0, false},
      {R"({"delayMs":60000})", "delayMs", GRAPHICS_DELAY_MAX_MS, true},
      {R"({"delayMs":true})", "delayMs", 0, false},
      {R"({"delayMs":1e30})", "delayMs", 0, false},
      {R"({"resultSeconds":0})", "resultSeconds", CARD_SECONDS_MIN, true},
      {R"({"nextSeconds":99999})", "nextSeconds", CARD_SECONDS_MAX, true},
  };
  for (const auto& c : cases) {
    // New settings for each row, as a value left by the row before would upset both the expected
    // member and the changed flag.
    GraphicsSettings g;
    const bool changed = apply_graphics(g, json::parse(c.params));
    EXPECT_EQ(graphics_json(g)[c.member], c.expected) << c.params;
    EXPECT_EQ(changed, c.changed) << c.params;
  }
}

TEST(GraphicsSettings, SponsorOrderNeverLosesAnImage) {
  // The entries are put in directly, without uploads, so this test needs neither a service nor
  // image files.
  GraphicsSettings g;
  for (const char* f : {"sp-000000000000000a.png", "sp-000000000000000b.jpg", "sp-000000000000000c.svg"})
    g.sponsors.push_back(SponsorImage{f});
  // Captures g by reference, so each call lists the order as it stands at that moment.
  auto files = [&] {
    std::vector<std::string> v;
    for (const auto& s : g.sponsors) v.push_back(s.file);
    return v;
  };
  // Names it does not hold are ignored; images it leaves out follow in their old order.
  EXPECT_TRUE(apply_graphics(g, json::parse(R"({"sponsorOrder":["sp-000000000000000c.svg","x.png","sp-000000000000000c.svg"]})")));
  // Traced from a, b, c: the request takes c first, skips x.png, skips the second c, and then a
  // and b follow. A repeated name must not list an image twice.
  EXPECT_EQ(files(), (std::vector<std::string>{"sp-000000000000000c.svg", "sp-000000000000000a.png", "sp-000000000000000b.jpg"}));
  // An empty order leaves out all three images, so they follow in the order they had. Nothing
  // moves, and the result is false.
  EXPECT_FALSE(apply_graphics(g, json::parse(R"({"sponsorOrder":[]})")));
  // sponsorFile picks the entry and sponsorSeconds is applied to it. After the reordering above,
  // image a stands at index 1.
  EXPECT_TRUE(apply_graphics(g, json::parse(R"({"sponsorFile":"sp-000000000000000a.png","sponsorSeconds":30})")));
  EXPECT_EQ(g.sponsors[1].seconds, 30);
  // The name is well formed but no entry has it, so the call reports no change instead of adding
  // one.
  EXPECT_FALSE(apply_graphics(g, json::parse(R"({"sponsorFile":"sp-00000000000000ff.png","sponsorSeconds":30})")));
}

TEST(GraphicsSettings, PreferencesFileIsReadMemberByMember) {
  // The file mixes good and bad members on purpose: one bad member must not cost the others, and
  // one bad sponsor entry must not cost the list.
  const json file = json::parse(R"({"layout":"overlay","corner":7,"transitions":false,"delayMs":99999,
    "sponsors":[{"file":"sp-0123456789abcdef.png","seconds":4},{"file":"../../etc/passwd"},
                {"file":"sp-0123456789abcdef.png","seconds":9},{"file":"sp-0123456789ABCDEF.png"},{"seconds":3},
                {"file":"sp-fedcba9876543210.svg","seconds":"x"}]})");
  const json g = graphics_json(graphics_from_json(file));
  EXPECT_EQ(g["layout"], "overlay");
  // 7 is not a string, so the corner stays at its default while the layout beside it is taken.
  EXPECT_EQ(g["corner"], "tl");
  EXPECT_EQ(g["transitions"], false);
  EXPECT_EQ(g["delayMs"], GRAPHICS_DELAY_MAX_MS);
  // Two of the six entries survive. The path outside the folder, the upper case name and the entry
  // without a file are dropped. Of the two entries with the same name the first counts, so seconds
  // is 4 and not 9. The last entry is kept although its seconds is no number, and gets 8 instead.
  EXPECT_EQ(g["sponsors"], json::parse(R"([{"file":"sp-0123456789abcdef.png","seconds":4},
                                            {"file":"sp-fedcba9876543210.svg","seconds":8}])"));
  // A document that is not an object at all reads as the default settings.
  EXPECT_EQ(graphics_json(graphics_from_json(json::array())), graphics_json(GraphicsSettings{}));
}

// --- what the bytes are --------------------------------------------------------

const std::string kPng = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0", 29);
// The length is given because the bytes hold zeros: built from the literal alone, the string would
// end after its first four bytes.
const std::string kJpeg = std::string("\xFF\xD8\xFF\xE0\0\x10JFIF\0", 11);
const std::string kSvg = R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 10 10"><rect width="10" height="10"/></svg>)";

TEST(SponsorImages, TypeComesFromTheContentAlone) {
  struct Case {
    // A std::string keeps its own length, which the row with a zero byte inside the svg tag
    // depends on.
    std::string bytes;
    // Doubles as the file extension, which UploadBounds relies on. An empty string means the bytes
    // are not accepted as an image.
    const char* kind;
  } cases[] = {
      {kPng, "png"},
      {kPng.substr(0, 8), ""},  // the signature without a header
      {kJpeg, "jpg"},
      {kSvg, "svg"},
      {"\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<!-- logo -->\n<!DOCTYPE svg>\n" + kSvg, "svg"},
      {"<svgx></svgx>", ""},
      {"<html><svg></svg></html>", ""},
      {"<svg" + std::string("\0", 1) + "></svg>", ""},
      {"<svg>\xff\xfe</svg>", ""},  // not UTF-8
      {"<!-- never closed <svg></svg>", ""},
      {"GIF89a\x01\x00\x01\x00", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(sniff_image(c.bytes), c.kind) << json(c.bytes).dump();
}

TEST(SponsorImages, OnlyNamesWeChoose) {
  // A good name is "sp-", sixteen lower case hex digits and one of three extensions, with nothing
  // before or after. The row ending in abcde has only fifteen digits.
  struct Case {
    const char* name;
    bool ok;
  } cases[] = {
      {"sp-0123456789abcdef.png", true}, {"sp-0123456789abcdef.jpg", true}, {"sp-0123456789abcdef.svg", true},
      {"sp-0123456789ABCDEF.png", false}, {"sp-0123456789abcdef.gif", false}, {"sp-0123456789abcde.png", false},
      {"sp-0123456789abcdef.png.exe", false}, {"../sp-0123456789abcdef.png", false}, {"sp-01234567/9abcdef.png", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(sponsor_name_ok(c.name), c.ok) << c.name;
}

// --- the routes ----------------------------------------------------------------

int status_of(const std::string& r) { return r.size() >= 12 && r.compare(0, 9, "HTTP/1.1 ") == 0 ? std::stoi(r.substr(9, 3)) : -1; }
// Gives what follows the first blank line, or an empty string when the head never ended. The 4
// skips the two line ends.
std::string body_of(const std::string& r) {
  const size_t p = r.find("\r\n\r\n");
  return p == std::string::npos ? "" : r.substr(p + 4);
}
// The name must be spelled as the server sends it, since the search minds case. The line end in
// front of it keeps a longer header name that ends the same way from matching.
std::string header_of(const std::string& r, const std::string& name) {
  // Cut off at the blank line so that text in the body cannot pass for a header.
  const std::string head = r.substr(0, r.find("\r\n\r\n"));
  const size_t p = head.find("\r\n" + name + ": ");
  if (p == std::string::npos) return "";
  // The 4 counts the line end before the name and the colon and space after it.
  const size_t start = p + name.size() + 4;
  // The last header has no line end left in head. find then gives npos, the count becomes huge,
  // and substr stops at the end of head.
  return head.substr(start, head.find("\r\n", start) - start);
}

// Gives each test a service and an image folder of its own. The members are initialised in the
// order they are declared, and svc, port and dir each read from one above, so the order has to
// stay.
class SponsorRoutes : public ::testing::Test {
 protected:
  TestService ts;
  Service& svc = *ts.svc;
  int port = svc.PORT;
  std::string dir = svc.DATADIR + "/sponsors";

  std::string host() const { return "Host: 127.0.0.1:" + std::to_string(port) + "\r\n"; }
  std::string request(const std::string& method, const std::string& target, const std::string& body = "",
                      const char* source = nullptr) {
    RawClient c(port, false, source);
    c.send(method + " " + target + " HTTP/1.1\r\n" + host() + "Content-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body);
    return c.read_response(std::chrono::seconds(20));
  }
  // Builds the list inside with_state and hands out a json value, so no reference into the match
  // state leaves the callback.
  json listed() {
    return svc.match->with_state([](const MatchState& st) { return graphics_json(st.graphics)["sponsors"]; });
  }
};

TEST_F(SponsorRoutes, UploadBounds) {
  struct Case {
    const char* what;
    std::string body;
    const char* source;
    int status;
    // For the 413 and 403 rows it is null too, but there it goes unread: the loop leaves them
    // after the status.
    json error;  // null: accepted
  } cases[] = {
      {"a PNG", kPng, nullptr, 200, nullptr},
      {"a JPEG", kJpeg, nullptr, 200, nullptr},
      {"an SVG", kSvg, nullptr, 200, nullptr},
      {"an empty body", "", nullptr, 200, "empty"},
      {"a GIF", "GIF89a\x01\x00\x01\x00\x00\x00", nullptr, 200, "not a PNG, JPEG or SVG image"},
      {"an HTML page", "<html><script>alert(1)</script></html>", nullptr, 200, "not a PNG, JPEG or SVG image"},
      {"exactly the bound", kPng + std::string(kSponsorMaxBytes - kPng.size(), '\0'), nullptr, 200, nullptr},
      {"one byte over the bound", kPng + std::string(kSponsorMaxBytes - kPng.size() + 1, '\0'), nullptr, 413, nullptr},
      {"a PNG from another device", kPng, "127.0.0.2", 403, nullptr},
  };
  // Counts the accepted uploads, four in this table, to compare with the list and the folder at
  // the end.
  size_t kept = 0;
  for (const auto& c : cases) {
    const std::string r = request("POST", "/api/sponsors", c.body, c.source);
    ASSERT_EQ(status_of(r), c.status) << c.what;
    if (c.status != 200) continue;
    const json a = json::parse(body_of(r));
    // A refused image is still answered with status 200; the refusal is in the ok and error
    // members of the body.
    if (!c.error.is_null()) {
      EXPECT_EQ(a["ok"], false) << c.what;
      EXPECT_EQ(a["error"], c.error) << c.what;
      continue;
    }
    ASSERT_EQ(a["ok"], true) << c.what;
    ++kept;
    // Our own name, the type the bytes are, the bytes as sent, and no temporary file left.
    const std::string name = a["file"];
    EXPECT_TRUE(sponsor_name_ok(name)) << name;
    // Comparing the last three characters works because png, jpg and svg are all three letters
    // long.
    EXPECT_EQ(name.substr(name.size() - 3), sniff_image(c.body)) << c.what;
    EXPECT_EQ(read_file(dir + "/" + name).value_or(""), c.body) << c.what;
  }
  // Both counts equal the accepted uploads, so a refused one left neither an entry nor a file
  // behind.
  EXPECT_EQ(listed().size(), kept);
  EXPECT_EQ(test::folder_names(dir).size(), kept);
}

TEST_F(SponsorRoutes, ListIsBoundedAndEachImageServedWithItsType) {
  std::string svg_name;
  // From the second upload on the bytes are identical, yet each takes a place of its own: equal
  // content is not merged.
  for (size_t i = 0; i < SPONSORS_MAX; ++i) {
    const json a = json::parse(body_of(request("POST", "/api/sponsors", i == 0 ? kSvg : kPng)));
    ASSERT_EQ(a["ok"], true) << i;
    if (i == 0) svg_name = a["file"];
  }
  const json full = json::parse(body_of(request("POST", "/api/sponsors", kPng)));
  EXPECT_EQ(full, json::parse(R"({"ok":false,"error":"full"})"));
  // The upload refused as full must not leave its file in the folder.
  EXPECT_EQ(test::folder_names(dir).size(), SPONSORS_MAX);

  // An SVG opened on its own can never run script.
  const std::string r = request("GET", "/api/sponsors/" + svg_name);
  EXPECT_EQ(status_of(r), 200);
  EXPECT_EQ(header_of(r, "Content-Type"), "image/svg+xml");
  EXPECT_NE(header_of(r, "Content-Security-Policy").find("sandbox"), std::string::npos);
  // Tells the browser to keep to the stated type and not guess another from the bytes.
  EXPECT_EQ(header_of(r, "X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(body_of(r), kSvg);
  for (const char* bad : {"sp-0123456789abcdef.png", "..%2Ftavrin_config.json", "tavrin_config.json"})
    EXPECT_EQ(status_of(request("GET", std::string("/api/sponsors/") + bad)), 404) << bad;
  EXPECT_EQ(status_of(request("GET", "/api/sponsors", "", "127.0.0.2")), 403);  // no token

  // Deleting: the operator's machine only, and the file goes with its entry.
  const std::string del = R"({"file":")" + svg_name + R"("})";
  // Asked from the other address first, so that the successful delete after it also shows the
  // refused one removed nothing.
  EXPECT_EQ(status_of(request("POST", "/api/sponsors/delete", del, "127.0.0.2")), 403);
  EXPECT_EQ(json::parse(body_of(request("POST", "/api/sponsors/delete", del)))["ok"], true);
  // The entry is gone by now, so repeating the delete reports failure.
  EXPECT_EQ(json::parse(body_of(request("POST", "/api/sponsors/delete", del)))["ok"], false);
  EXPECT_FALSE(fs::exists(dir + "/" + svg_name));
  EXPECT_EQ(json::parse(body_of(request("GET", "/api/sponsors")))["sponsors"].size(), SPONSORS_MAX - 1);
}

TEST_F(SponsorRoutes, SettingsReachTheSnapshotAndOutliveARestart) {
  const json a = json::parse(body_of(request("POST", "/api/sponsors", kPng)));
  const std::string name = a["file"];
  apply_action(svc, "graphics", json::parse(R"({"layout":"overlay","delayMs":1500,"sponsorFile":")" + name +
                                            R"(","sponsorSeconds":12})"), ActionOrigin{});
  // Kept whole, as the restarted service below must give back an equal object.
  const json g = snapshot(svc)["bout"]["graphics"];
  EXPECT_EQ(g["layout"], "overlay");
  EXPECT_EQ(g["delayMs"], 1500);
  EXPECT_EQ(g["sponsors"], json::parse(R"([{"file":")" + name + R"(","seconds":12}])"));
  // The card store writes the preferences on its own thread.
  ASSERT_TRUE(test::wait_until([&] {
    // The file may not exist yet or may still hold older settings, so the wait goes on until the
    // new delay appears. The search includes the space after the colon and so depends on how the
    // file is laid out.
    auto text = read_file(svc.CONFIG_PATH);
    return text && text->find("\"delayMs\": 1500") != std::string::npos;
  }));
  // Read back by a new service on the same folder; an image whose file has gone is dropped.
  TestService again([&](ServiceOptions& o) { o.paths.DATADIR = svc.DATADIR; }, false);
  EXPECT_EQ(snapshot(*again.svc)["bout"]["graphics"], g);
  // Removed behind the service's back: the preferences still name the image when the next service
  // reads them.
  fs::remove(dir + "/" + name);
  TestService gone([&](ServiceOptions& o) { o.paths.DATADIR = svc.DATADIR; }, false);
  EXPECT_EQ(snapshot(*gone.svc)["bout"]["graphics"]["sponsors"], json::array());
  // Only the entry of the missing file is dropped; the other settings stay.
  EXPECT_EQ(snapshot(*gone.svc)["bout"]["graphics"]["layout"], "overlay");
}

}  // namespace
}  // namespace tavrin
