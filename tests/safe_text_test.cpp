// What a hostile name or colour can still do once it is accepted: colours
// that reach the pages' style sheets, control characters and direction
// overrides in names, and spreadsheet formulas in the CSV files we write.
#include <gtest/gtest.h>

#include "engine/card_ops.h"
#include "exports/export_worker.h"
#include "match/card_store.h"
#include "support/bare_match.h"
#include "util/csv.h"
#include "util/safe_text.h"

namespace tavrin {
namespace {

using test::BareMatch;

const char* kRlo = "\u202E";  // RIGHT-TO-LEFT OVERRIDE
const char* kFsi = "\u2068";
const char* kPdi = "\u2069";

// Every place a colour is set takes the same values and refuses the same
// ones: the display style, a corner, a queued bout, an imported row.
TEST(SafeColours, OnlyCssColourValuesAreTakenWhereverAColourIsSet) {
  struct Case {
    std::string value;
    bool colour;
  };
  const Case cases[] = {
      {"#fff", true},
      {"#FfFa", true},
      {"#e24b4a", true},
      {"#E24B4A80", true},
      {"rgb(255, 0, 0)", true},
      {"rgba(0,0,0,0.5)", true},
      {"rgb(10% 20% 30% / 50%)", true},
      {"hsl(120deg 50% 50%)", true},
      {"HSLA(0.5turn, 10%, 20%, .3)", true},
      {"RebeccaPurple", true},
      {"transparent", true},
      {"url(//host/x.png)", false},
      {"red; background: url(//host/x.png)", false},
      {"image-set(\"x.png\" 1x)", false},
      {"var(--x)", false},
      {"rgb(1, 2)", false},
      {"rgb(1, 2, 3", false},
      {"rgb(calc(1), 2, 3)", false},
      {"expression(alert(1))", false},
      {"#ggg", false},
      {"#12345", false},
      {" #fff", false},
      {"", false},
      {"notacolour", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(is_css_color(c.value), c.colour);

    BareMatch m;
    m.act({{"action", "style"}, {"color", c.value}, {"bgColor", c.value}});
    m.act({{"action", "setCoins"}, {"coins", {{"A", {{"color", c.value}}}}}});
    EXPECT_EQ(m.st.timerColor, c.colour ? json(c.value) : json("#ffffff"));
    EXPECT_EQ(m.st.bgColor, c.colour ? json(c.value) : json("#000000"));
    EXPECT_EQ(m.st.coinA.color, c.colour ? c.value : "#E24B4A");

    // A queued bout: an empty colour keeps the default, any other must be a colour.
    const bool queued_ok = c.colour || c.value.empty() || c.value == " #fff";  // a queued text is trimmed first
    json bout = {{"nameA", "A"}, {"colorA", c.value}, {"nameB", "B"}, {"rounds", 3}, {"roundSeconds", 60}, {"restSeconds", 30}};
    EXPECT_EQ(queued_bout_from_json(bout).has_value(), queued_ok);
    const std::string quoted = "\"" + c.value + "\"";
    ImportResult r = parse_queue_csv("nameA,colorA,nameB,rounds,roundSeconds,restSeconds\nA," + quoted + ",B,3,60,30\n");
    ASSERT_EQ(r.errors.empty(), queued_ok) << (r.errors.empty() ? "" : r.errors[0].error);
    if (!queued_ok) {
      EXPECT_EQ(r.errors[0].column, "colorA");
      EXPECT_EQ(r.errors[0].error, "color");
    }
  }
}

// A name keeps its text, loses its control characters, and is shown
// isolated where it carries direction controls, so nothing around it turns.
TEST(SafeNames, ControlsAreStrippedAndBidiTextIsIsolatedInTheFiles) {
  struct Case {
    std::string sent, stored, shown;
  };
  const std::string rlo_name = std::string("Round ") + kRlo + "1";
  const Case cases[] = {
      {"Ali", "Ali", "Ali"},
      {std::string("A\0li", 4), "Ali", "Ali"},
      {"\x1b[31mAli\x7f", "[31mAli", "[31mAli"},
      {"Tab\tand\nline\r", "Tabandline", "Tabandline"},
      {"C1\xc2\x85next\xc2\x9b", "C1next", "C1next"},
      {"Zoë محمد", "Zoë محمد", "Zoë محمد"},  // right-to-left letters alone: no control, nothing added
      {rlo_name, rlo_name, std::string(kFsi) + rlo_name + kPdi},
      // An isolate of its own cannot close the enclosure early.
      {std::string("x") + kPdi + kRlo + "y", std::string("x") + kPdi + kRlo + "y", std::string(kFsi) + "x" + kRlo + "y" + kPdi},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    BareMatch m;
    m.act({{"action", "setCoins"}, {"advMode", true}, {"coins", {{"A", {{"name", c.sent}}}}}});
    EXPECT_EQ(m.st.coinA.name, c.stored);
    EXPECT_EQ(isolate_bidi(m.st.coinA.name), c.shown);

    // The clock files show it isolated, the scores after it in their place.
    ExportScore score;
    score.advMode = true;
    score.coinA = m.st.coinA;
    score.coinB = m.st.coinB;
    const json snap = m.snap();
    EXPECT_EQ(build_clock_txt(snap, score), "05:00|" + c.shown + ":0pts/0avg/0pen|Coin Bleu:0pts/0avg/0pen");
    EXPECT_NE(build_clock_csv(export_columns(snap, score, "t")).find("," + csv_field(c.shown) + ",0,0,0,"),
              std::string::npos);

    // A queued bout and an imported row keep the same text.
    json bout = {{"nameA", c.sent}, {"nameB", "B"}, {"rounds", 3}, {"roundSeconds", 60}, {"restSeconds", 30}};
    auto q = queued_bout_from_json(bout);
    ASSERT_TRUE(q.has_value());
    EXPECT_EQ(q->nameA, c.stored);
    ImportResult r = parse_queue_csv("nameA,nameB,rounds,roundSeconds,restSeconds\n\"" + c.sent + "\",B,3,60,30\n");
    if (c.sent.find('\0') != std::string::npos) {
      // No text file holds a NUL (a UTF-16 file does): the file is refused whole.
      ASSERT_EQ(r.errors.size(), 1u);
      EXPECT_EQ(r.errors[0].error, "encoding");
      continue;
    }
    ASSERT_TRUE(r.errors.empty()) << r.errors[0].error;
    EXPECT_EQ(r.bouts[0].nameA, c.stored);
  }
  // A name of nothing but controls is an empty name: refused where a name is required.
  json bout = {{"nameA", "\x01\x02"}, {"nameB", "B"}, {"rounds", 3}, {"roundSeconds", 60}, {"restSeconds", 30}};
  EXPECT_FALSE(queued_bout_from_json(bout).has_value());
}

TEST(SafeCsv, FieldsThatASpreadsheetWouldRunAreWrittenAsText) {
  struct Case {
    std::string text, field;
  };
  const Case cases[] = {
      {"=1+1", "'=1+1"},
      {"+1", "'+1"},  // a signed number is still text a spreadsheet would evaluate
      {"-cmd|' /C calc'!A0", "'-cmd|' /C calc'!A0"},
      {"@SUM(1)", "'@SUM(1)"},
      {"\tx", "'\tx"},
      {"\rx", "\"'\rx\""},
      {"=A1,B1", "\"'=A1,B1\""},
      {"=\"x\"", "\"'=\"\"x\"\"\""},
      {"-5000", "-5000"},
      {"-1.5", "-1.5"},
      {"-", "'-"},
      {"-1.", "'-1."},
      {"a=b", "a=b"},
      {"", ""},
      {"plain", "plain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(csv_field(c.text), c.field);
  }
}

// Every field of a bout record's CSV: the names, the actions' details, the
// result's text. None begins a formula (a number such as an adjustment of
// -10000 ms stays a number).
TEST(SafeCsv, NoFieldOfABoutRecordStartsAFormula) {
  BareMatch m;
  auto act = [&m](const json& msg) {  // with the record's steps around it, as in the service
    const CardBefore before = card_before(m.st, m.now);
    m.act(msg);
    card_after_action(m.st, m.now, msg["action"], msg, before);
  };
  act({{"action", "setCoins"}, {"coins", {{"A", {{"name", "=HYPERLINK(\"http://x\",\"y\")"}}}, {"B", {{"name", "@B"}}}}}});
  act({{"action", "start"}});
  m.advance(20000);
  act({{"action", "adjustTime"}, {"delta", -10}});
  act({{"action", "result"}, {"winner", "A"}, {"text", "+cmd"}});
  json rec = bout_record_json(m.st, m.now);
  rec["actions"] = json::array({json{{"ts", 1}, {"action", "-x"}, {"params", json::object()}}});
  const std::string csv = bout_record_csv(rec);
  // Split the rows and fields (RFC 4180) and look at each field's first character.
  std::vector<std::string> fields;
  std::string f;
  bool quoted = false;
  for (size_t i = 0; i < csv.size(); ++i) {
    const char ch = csv[i];
    if (quoted) {
      if (ch == '"' && i + 1 < csv.size() && csv[i + 1] == '"') f += '"', ++i;
      else if (ch == '"') quoted = false;
      else f += ch;
    } else if (ch == '"') {
      quoted = true;
    } else if (ch == ';' || ch == '\n') {
      fields.push_back(f);
      f.clear();
    } else if (ch != '\r') {
      f += ch;
    }
  }
  size_t guarded = 0;
  for (const std::string& field : fields) {
    EXPECT_FALSE(csv_formula_start(field)) << field;
    if (!field.empty() && field[0] == '\'') ++guarded;
  }
  EXPECT_GE(guarded, 2u) << csv;  // the names and the action at least
  EXPECT_NE(csv.find(";-10000;"), std::string::npos) << "a negative number stays a number\n" << csv;
}

}  // namespace
}  // namespace tavrin
