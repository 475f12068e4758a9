// The organiser's CSV read into the card's queue: rows and quoted fields, the
// header's columns, Windows-1252 text, and every row's problem when one does
// not read (parse_queue_csv); and the rule for a name or colour text.
#include <algorithm>
#include <cctype>

#include "engine/card_ops.h"
#include "engine/judging.h"
#include "engine/values.h"
#include "util/safe_text.h"
#include "util/text.h"

namespace tavrin {

namespace {

bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Whole seconds ("90") or minutes and seconds ("1:30").
std::optional<int64_t> seconds_of(std::string_view text) {
  text = trim_blanks(text);
  // A length has no sign: "-0:30" is no 30 s.
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) return std::nullopt;
  if (auto colon = text.find(':'); colon != std::string_view::npos) {
    auto m = parse_int_text(text.substr(0, colon));
    std::string_view sec = text.substr(colon + 1);
    auto s = parse_int_text(sec);
    if (!m || !s || *m < 0 || *s < 0 || *s > 59 || sec.size() != 2) return std::nullopt;
    auto total = checked_mul(*m, 60);
    return total ? checked_add(*total, *s) : std::nullopt;
  }
  return parse_int_text(text);
}

struct CsvRow {
  int64_t line = 0;  // line number where the row begins
  std::vector<std::string> fields;
};

// Splits the text into rows of fields; false (and the line) on a quote left open.
bool split_csv(std::string_view t, char sep, std::vector<CsvRow>& rows, int64_t& bad_line) {
  size_t i = 0;
  int64_t line = 1;
  while (i < t.size()) {
    CsvRow row;
    row.line = line;
    std::string field;
    bool any = false;
    for (;;) {
      if (i < t.size() && t[i] == '"') {
        // A quoted field: "" stands for one quote; separators and line ends are text.
        ++i;
        any = true;
        for (;;) {
          if (i >= t.size()) {
            bad_line = row.line;
            return false;
          }
          if (t[i] == '"') {
            if (i + 1 < t.size() && t[i + 1] == '"') {
              field += '"';
              i += 2;
              continue;
            }
            ++i;
            break;
          }
          if (t[i] == '\n') ++line;
          field += t[i++];
        }
        // Anything between the closing quote and the separator is kept as text.
        while (i < t.size() && t[i] != sep && t[i] != '\n' && t[i] != '\r') field += t[i++];
      } else {
        while (i < t.size() && t[i] != sep && t[i] != '\n' && t[i] != '\r') {
          field += t[i++];
          any = true;
        }
      }
      row.fields.push_back(std::move(field));
      field.clear();
      if (i < t.size() && t[i] == sep) {
        ++i;
        any = true;
        continue;
      }
      break;
    }
    if (i < t.size() && t[i] == '\r') ++i;
    if (i < t.size() && t[i] == '\n') ++i;
    ++line;
    const bool blank = !any || (row.fields.size() == 1 && trim_blanks(row.fields[0]).empty());
    if (!blank) rows.push_back(std::move(row));
  }
  return true;
}

void add_error(std::vector<ImportError>& errs, int64_t row, std::string column, std::string error) {
  errs.push_back(ImportError{row, std::move(column), std::move(error)});
}

// Windows-1252 to UTF-8. Bytes 0x80-0x9F stand for the characters below; 0x81,
// 0x8D, 0x8F, 0x90 and 0x9D stand for none, and a NUL is in no text file (a
// UTF-16 file has them): nullopt, with the line of the first such byte.
std::optional<std::string> from_windows_1252(std::string_view in, int64_t& bad_line) {
  static const char16_t k80[32] = {0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                   0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
                                   0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                   0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};
  std::string out;
  out.reserve(in.size() + in.size() / 4);
  int64_t line = 1;
  for (unsigned char c : in) {
    if (c == '\n') ++line;
    char32_t cp = c;
    if (c >= 0x80 && c < 0xA0) cp = k80[c - 0x80];
    if (cp == 0) {
      bad_line = line;
      return std::nullopt;
    }
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

}  // namespace

bool card_text_ok(const json& v, bool allow_empty) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  if (!is_valid_utf8(s)) return false;
  const size_t n = utf8_length(s);
  return n <= kCardTextMax && (allow_empty || !trim_blanks(s).empty());
}

ImportResult parse_queue_csv(std::string_view bytes) {
  ImportResult r;
  if (bytes.size() > kImportMax) {
    add_error(r.errors, 0, "", "too-many");
    return r;
  }
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  std::string converted;
  if (!is_valid_utf8(bytes) || bytes.find('\0') != std::string_view::npos) {
    int64_t line = 1;
    auto text = from_windows_1252(bytes, line);
    if (!text) {
      add_error(r.errors, line, "", "encoding");
      return r;
    }
    converted = std::move(*text);
    bytes = converted;
    r.converted = "windows-1252";
  }
  // The separator is the one the header row uses.
  const std::string_view first = bytes.substr(0, bytes.find('\n'));
  const char sep = std::count(first.begin(), first.end(), ';') > std::count(first.begin(), first.end(), ',') ? ';' : ',';
  std::vector<CsvRow> rows;
  int64_t bad_line = 0;
  if (!split_csv(bytes, sep, rows, bad_line)) {
    add_error(r.errors, bad_line, "", "quote");
    return r;
  }
  if (rows.empty()) {
    add_error(r.errors, 0, "", "empty-file");
    return r;
  }
  // Column positions from the header.
  int index[std::size(kQueueColumns)];
  std::fill(std::begin(index), std::end(index), -1);
  const CsvRow& head = rows.front();
  for (size_t f = 0; f < head.fields.size(); ++f)
    for (size_t c = 0; c < std::size(kQueueColumns); ++c)
      if (iequal(trim_blanks(head.fields[f]), kQueueColumns[c]) && index[c] < 0) index[c] = static_cast<int>(f);
  for (size_t c = 0; c < std::size(kQueueColumns); ++c) {
    const bool optional = c == 1 || c == 3 || c == 7;
    if (index[c] < 0 && !optional) add_error(r.errors, head.line, kQueueColumns[c], "missing-column");
  }
  if (!r.errors.empty()) return r;
  if (rows.size() - 1 > kQueueMax) {
    add_error(r.errors, 0, "", "too-many");
    return r;
  }
  if (rows.size() == 1) {
    add_error(r.errors, 0, "", "empty-file");
    return r;
  }
  for (size_t n = 1; n < rows.size(); ++n) {
    const CsvRow& row = rows[n];
    if (row.fields.size() != head.fields.size()) {
      add_error(r.errors, row.line, "", "columns");
      continue;
    }
    QueuedBout b;
    const size_t before = r.errors.size();
    // Control characters never reach a name (nor anything else read here).
    auto field = [&](size_t c) {
      return index[c] < 0 ? std::string() : std::string(trim_blanks(strip_controls(row.fields[index[c]])));
    };
    auto text = [&](size_t c, std::string& into, bool allow_empty) {
      std::string v = field(c);
      if (index[c] < 0 || (allow_empty && v.empty())) return;  // a colour left empty keeps its default
      if (v.empty()) add_error(r.errors, row.line, kQueueColumns[c], "empty");
      else if (utf8_length(v) > kCardTextMax) add_error(r.errors, row.line, kQueueColumns[c], "too-long");
      else if (allow_empty && !is_css_color(v)) add_error(r.errors, row.line, kQueueColumns[c], "color");
      else into = std::move(v);
    };
    text(0, b.nameA, false);
    text(1, b.colorA, true);
    text(2, b.nameB, false);
    text(3, b.colorB, true);
    auto number = [&](size_t c, int64_t& into, int64_t lo, int64_t hi, bool duration) {
      std::string v = field(c);
      auto n = duration ? seconds_of(v) : parse_int_text(v);
      if (!n) add_error(r.errors, row.line, kQueueColumns[c], "number");
      else if (*n < lo || *n > hi) add_error(r.errors, row.line, kQueueColumns[c], "range");
      else into = *n;
    };
    number(4, b.rounds, 1, kRoundsMax, false);
    number(5, b.roundSeconds, kRoundMin, kRoundMax, true);
    number(6, b.restSeconds, 0, kRestMax, true);
    // The rule set: empty keeps the one in use.
    if (std::string v = field(7); !v.empty()) {
      if (iequal(v, RULES_POINTS)) b.rules = RULES_POINTS;
      else if (iequal(v, RULES_TEN_POINT_MUST)) b.rules = RULES_TEN_POINT_MUST;
      else add_error(r.errors, row.line, kQueueColumns[7], "rules");
    }
    if (r.errors.size() == before) r.bouts.push_back(std::move(b));
  }
  if (!r.errors.empty()) r.bouts.clear();
  return r;
}

}  // namespace tavrin
