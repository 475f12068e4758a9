// The broadcast graphics settings, their JSON form and the "graphics" action.
#include "engine/graphics.h"

#include <algorithm>

#include "engine/values.h"

namespace tavrin {

namespace {

// An exact, case-sensitive match, so "Clock" is not taken for "clock".
bool one_of(const std::string& v, std::initializer_list<const char*> options) {
  for (const char* o : options)
    if (v == o) return true;
  return false;
}

// Returns null both for a missing key and for a `j` that is no object, so callers can chain
// lookups without checking the kind first. The pointer leads into `j` and holds only while `j`
// lives unchanged.
const json* member(const json& j, const char* key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

// A text member that is one of `options`; false (nothing set) otherwise.
bool set_choice(std::string& into, const json* v, std::initializer_list<const char*> options) {
  if (!v || !v->is_string()) return false;
  const std::string& s = v->get_ref<const std::string&>();
  // The value already held also counts as nothing set, so apply_graphics reports a change only for
  // a real one.
  if (!one_of(s, options) || s == into) return false;
  into = s;
  return true;
}

// A whole number held to [lo, hi]; false when it is no number or unchanged.
bool set_number(int64_t& into, const json* v, int64_t lo, int64_t hi) {
  // Booleans are turned away before to_int, so true or false sets no number whatever to_int would
  // make of it.
  if (!v || v->is_boolean()) return false;
  auto n = to_int(*v);
  if (!n) return false;
  // Clamping comes before the comparison: a delayMs of 15000 is held to 10000, and if 10000 is
  // already set the result is false.
  const int64_t held = std::clamp(*n, lo, hi);
  if (held == into) return false;
  into = held;
  return true;
}

constexpr std::initializer_list<const char*> kLayouts = {"clock", "scoreboard", "overlay"};
constexpr std::initializer_list<const char*> kCorners = {"tl", "tr", "bl", "br"};

bool is_hex_lower(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// After `p`: blanks, then comments, a doctype or processing instructions,
// until the first element.
size_t skip_prolog(const std::string& s, size_t p) {
  // Each pass drops the blanks and then at most one construct, so they may come in any number and
  // order. The result is the index of the first thing that is none of these (possibly the text's
  // end), or npos when a construct is never closed.
  for (;;) {
    while (p < s.size() && (s[p] == ' ' || s[p] == '\t' || s[p] == '\r' || s[p] == '\n')) ++p;
    // Gives the index just past the end mark, so `p` moves forward on each pass and never beyond
    // the size, which keeps the compare calls below in range.
    auto skip_to = [&](const char* end) {
      size_t e = s.find(end, p);
      return e == std::string::npos ? std::string::npos : e + std::char_traits<char>::length(end);
    };
    size_t next;
    if (s.compare(p, 4, "<!--") == 0) next = skip_to("-->");
    else if (s.compare(p, 2, "<?") == 0) next = skip_to("?>");
    else if (s.compare(p, 9, "<!DOCTYPE") == 0) next = skip_to(">");
    else return p;
    if (next == std::string::npos) return next;
    p = next;
  }
}

}  // namespace

// The member names must match those graphics_from_json reads, or a setting would fall back to its
// default when read back.
json graphics_json(const GraphicsSettings& g) {
  json sponsors = json::array();
  for (const auto& s : g.sponsors) sponsors.push_back(json{{"file", s.file}, {"seconds", s.seconds}});
  json j = json::object();
  j["layout"] = g.layout;
  j["corner"] = g.corner;
  j["transitions"] = g.transitions;
  j["delayMs"] = g.delayMs;
  j["resultSeconds"] = g.resultSeconds;
  j["nextSeconds"] = g.nextSeconds;
  j["sponsors"] = std::move(sponsors);
  return j;
}

// Starts from the defaults and overwrites only what can be read. The setters' results are ignored,
// as there is no earlier state to compare with. A number beyond its limits is clamped: 20000 for
// delayMs loads as 10000.
GraphicsSettings graphics_from_json(const json& j) {
  GraphicsSettings g;
  set_choice(g.layout, member(j, "layout"), kLayouts);
  set_choice(g.corner, member(j, "corner"), kCorners);
  if (const json* t = member(j, "transitions"); t && t->is_boolean()) g.transitions = t->get<bool>();
  set_number(g.delayMs, member(j, "delayMs"), 0, GRAPHICS_DELAY_MAX_MS);
  set_number(g.resultSeconds, member(j, "resultSeconds"), CARD_SECONDS_MIN, CARD_SECONDS_MAX);
  set_number(g.nextSeconds, member(j, "nextSeconds"), CARD_SECONDS_MIN, CARD_SECONDS_MAX);
  if (const json* list = member(j, "sponsors"); list && list->is_array()) {
    for (const auto& e : *list) {
      const json* f = member(e, "file");
      if (!f || !f->is_string() || !sponsor_name_ok(f->get<std::string>())) continue;
      const std::string file = f->get<std::string>();
      // Of repeated names the first entry wins, with its duration, and entries beyond SPONSORS_MAX
      // are dropped.
      if (g.sponsors.size() >= SPONSORS_MAX ||
          std::any_of(g.sponsors.begin(), g.sponsors.end(), [&](const SponsorImage& s) { return s.file == file; }))
        continue;
      // Begins with the struct's default duration, which stays when "seconds" is missing or
      // unreadable.
      SponsorImage s{file};
      set_number(s.seconds, member(e, "seconds"), CARD_SECONDS_MIN, CARD_SECONDS_MAX);
      g.sponsors.push_back(std::move(s));
    }
  }
  return g;
}

bool apply_graphics(GraphicsSettings& g, const json& params) {
  // Gathered with |=, which does not short-circuit: each setter runs even after an earlier one has
  // reported a change.
  bool changed = false;
  changed |= set_choice(g.layout, member(params, "layout"), kLayouts);
  changed |= set_choice(g.corner, member(params, "corner"), kCorners);
  if (const json* t = member(params, "transitions"); t && t->is_boolean() && t->get<bool>() != g.transitions) {
    g.transitions = t->get<bool>();
    changed = true;
  }
  changed |= set_number(g.delayMs, member(params, "delayMs"), 0, GRAPHICS_DELAY_MAX_MS);
  changed |= set_number(g.resultSeconds, member(params, "resultSeconds"), CARD_SECONDS_MIN, CARD_SECONDS_MAX);
  changed |= set_number(g.nextSeconds, member(params, "nextSeconds"), CARD_SECONDS_MIN, CARD_SECONDS_MAX);
  if (const json* f = member(params, "sponsorFile"); f && f->is_string()) {
    for (auto& s : g.sponsors)
      if (s.file == f->get_ref<const std::string&>())
        changed |= set_number(s.seconds, member(params, "sponsorSeconds"), CARD_SECONDS_MIN, CARD_SECONDS_MAX);
  }
  if (const json* order = member(params, "sponsorOrder"); order && order->is_array()) {
    // `rest` holds the images not placed yet. Each one named moves from `rest` to `next`, so a
    // repeated name finds nothing the second time. With images a, b, c and the order [c, x, c],
    // `next` gets c, and a, b follow from `rest`: c, a, b.
    std::vector<SponsorImage> next, rest = g.sponsors;
    for (const auto& name : *order) {
      if (!name.is_string()) continue;
      auto it = std::find_if(rest.begin(), rest.end(), [&](const SponsorImage& s) { return s.file == name; });
      if (it == rest.end()) continue;
      next.push_back(*it);
      rest.erase(it);
    }
    next.insert(next.end(), rest.begin(), rest.end());
    // Comparing names is enough: both lists hold the same images with the same durations, so only
    // their order can differ.
    auto same = [](const SponsorImage& a, const SponsorImage& b) { return a.file == b.file; };
    if (!std::equal(next.begin(), next.end(), g.sponsors.begin(), g.sponsors.end(), same)) {
      g.sponsors = std::move(next);
      changed = true;
    }
  }
  return changed;
}

bool sponsor_name_ok(const std::string& name) {
  // The length of 23 is checked first, so the indexes 3 to 18 and the substr at 19 below are in
  // range.
  if (name.size() != 3 + 16 + 4 || name.compare(0, 3, "sp-") != 0) return false;
  for (size_t i = 3; i < 19; ++i)
    if (!is_hex_lower(name[i])) return false;
  const std::string ext = name.substr(19);
  return ext == ".png" || ext == ".jpg" || ext == ".svg";
}

// The binary signatures are tried first; only what matches neither is examined as text for SVG.
std::string sniff_image(const std::string& b) {
  static const std::string kPng("\x89PNG\r\n\x1a\n", 8);
  // A PNG starts with its 8-byte signature, then a 4-byte chunk length, which puts the first
  // chunk's type, IHDR, at offset 12.
  if (b.size() > kPng.size() + 16 && b.compare(0, kPng.size(), kPng) == 0 && b.compare(12, 4, "IHDR") == 0) return "png";
  // The casts matter where char is signed: there a 0xFF byte would read as -1 and never equal
  // 0xFF.
  if (b.size() > 4 && static_cast<unsigned char>(b[0]) == 0xFF && static_cast<unsigned char>(b[1]) == 0xD8 &&
      static_cast<unsigned char>(b[2]) == 0xFF)
    return "jpg";
  if (b.find('\0') != std::string::npos || !is_valid_utf8(b)) return "";
  // A UTF-8 byte order mark is stepped over, since skip_prolog does not count it as a blank.
  size_t p = b.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
  p = skip_prolog(b, p);
  // The size test also guarantees that the byte after "<svg", read next, exists.
  if (p == std::string::npos || b.compare(p, 4, "<svg") != 0 || p + 4 >= b.size()) return "";
  const char after = b[p + 4];
  // The tag name must end here, so an element such as <svgfoo> is not taken for <svg>.
  if (after != ' ' && after != '>' && after != '\t' && after != '\r' && after != '\n' && after != '/') return "";
  return b.find("</svg>") != std::string::npos || b.find("/>", p) != std::string::npos ? "svg" : "";
}

}  // namespace tavrin
