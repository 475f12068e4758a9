/*
 * Decides whether text is a CSS colour, and cleans or isolates text meant for display. A colour
 * that is not in the # form is lowered once and matched against a table of names, then against a
 * narrow grammar for functions, so whatever the grammar does not know is refused. The other
 * functions share one UTF-8 decoder and step by the length it reports, so they judge code points
 * and not single bytes.
 */
#include "util/safe_text.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace tavrin {

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view t) {
  std::string out(t);
  for (char& c : out) c = lower(c);
  return out;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The named colours of CSS Color 4, sorted for a binary search.
constexpr std::array<std::string_view, 150> kNamed = {
    "aliceblue", "antiquewhite", "aqua", "aquamarine", "azure", "beige", "bisque", "black", "blanchedalmond",
    "blue", "blueviolet", "brown", "burlywood", "cadetblue", "chartreuse", "chocolate", "coral", "cornflowerblue",
    "cornsilk", "crimson", "currentcolor", "cyan", "darkblue", "darkcyan", "darkgoldenrod", "darkgray", "darkgreen",
    "darkgrey", "darkkhaki", "darkmagenta", "darkolivegreen", "darkorange", "darkorchid", "darkred", "darksalmon",
    "darkseagreen", "darkslateblue", "darkslategray", "darkslategrey", "darkturquoise", "darkviolet", "deeppink",
    "deepskyblue", "dimgray", "dimgrey", "dodgerblue", "firebrick", "floralwhite", "forestgreen", "fuchsia",
    "gainsboro", "ghostwhite", "gold", "goldenrod", "gray", "green", "greenyellow", "grey", "honeydew", "hotpink",
    "indianred", "indigo", "ivory", "khaki", "lavender", "lavenderblush", "lawngreen", "lemonchiffon", "lightblue",
    "lightcoral", "lightcyan", "lightgoldenrodyellow", "lightgray", "lightgreen", "lightgrey", "lightpink",
    "lightsalmon", "lightseagreen", "lightskyblue", "lightslategray", "lightslategrey", "lightsteelblue",
    "lightyellow", "lime", "limegreen", "linen", "magenta", "maroon", "mediumaquamarine", "mediumblue",
    "mediumorchid", "mediumpurple", "mediumseagreen", "mediumslateblue", "mediumspringgreen", "mediumturquoise",
    "mediumvioletred", "midnightblue", "mintcream", "mistyrose", "moccasin", "navajowhite", "navy", "oldlace",
    "olive", "olivedrab", "orange", "orangered", "orchid", "palegoldenrod", "palegreen", "paleturquoise",
    "palevioletred", "papayawhip", "peachpuff", "peru", "pink", "plum", "powderblue", "purple", "rebeccapurple",
    "red", "rosybrown", "royalblue", "saddlebrown", "salmon", "sandybrown", "seagreen", "seashell", "sienna",
    "silver", "skyblue", "slateblue", "slategray", "slategrey", "snow", "springgreen", "steelblue", "tan", "teal",
    "thistle", "tomato", "transparent", "turquoise", "violet", "wheat", "white", "whitesmoke", "yellow",
    "yellowgreen"};

// One argument of a colour function: a number (sign, digits, one point,
// exponent) with an optional unit of % or an angle, or "none".
bool colour_argument(std::string_view a) {
  if (a == "none") return true;
  size_t i = 0;
  if (i < a.size() && (a[i] == '+' || a[i] == '-')) ++i;
  // Counts digits on both sides of the point, so ".5" and "5." pass while "+" and "." alone fail.
  size_t digits = 0;
  while (i < a.size() && a[i] >= '0' && a[i] <= '9') ++i, ++digits;
  if (i < a.size() && a[i] == '.') {
    ++i;
    while (i < a.size() && a[i] >= '0' && a[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return false;
  // An e opens an exponent only when a sign or digit follows; in "1em" it is left for the unit
  // check, which refuses it. "1e3" passes, and "1e+" fails for want of exponent digits.
  if (i < a.size() && a[i] == 'e' && i + 1 < a.size() && (a[i + 1] == '-' || a[i + 1] == '+' || (a[i + 1] >= '0' && a[i + 1] <= '9'))) {
    ++i;
    if (a[i] == '-' || a[i] == '+') ++i;
    size_t exp = 0;
    while (i < a.size() && a[i] >= '0' && a[i] <= '9') ++i, ++exp;
    if (exp == 0) return false;
  }
  // Whatever was not consumed must be a known unit, so trailing text is refused too: "1.2.3"
  // leaves ".3".
  const std::string_view unit = a.substr(i);
  return unit.empty() || unit == "%" || unit == "deg" || unit == "rad" || unit == "grad" || unit == "turn";
}

// name(args): 3 or 4 arguments separated by commas or blanks, an alpha
// after "/" in the blank-separated form.
bool colour_function(std::string_view t) {
  const size_t open = t.find('(');
  if (open == std::string_view::npos || t.back() != ')') return false;
  const std::string_view fn = t.substr(0, open);
  if (fn != "rgb" && fn != "rgba" && fn != "hsl" && fn != "hsla" && fn != "hwb") return false;
  // t has "(" at open and ends in ")", so it is at least open + 2 long and the subtraction cannot
  // wrap. "rgb()" gives an empty inner and fails on the count at the end.
  std::string_view inner = t.substr(open + 1, t.size() - open - 2);
  size_t args = 0, slashes = 0;
  size_t i = 0;
  while (i < inner.size()) {
    const char c = inner[i];
    if (c == ' ' || c == ',' || c == '\t') {
      ++i;
      continue;
    }
    if (c == '/') {
      // The slash is taken once, and only when three arguments are in: "rgb(1 2 3 / 0.5)" passes,
      // "rgb(1 2 / 3 4)" does not.
      if (++slashes > 1 || args != 3) return false;
      ++i;
      continue;
    }
    // c is no separator here, so the argument has at least one byte and the loop advances. A
    // nested call such as "var(--x)" stays in one piece and fails as an argument.
    size_t j = i;
    while (j < inner.size() && inner[j] != ' ' && inner[j] != ',' && inner[j] != '\t' && inner[j] != '/') ++j;
    if (!colour_argument(inner.substr(i, j - i))) return false;
    ++args;
    i = j;
  }
  return args == 3 || args == 4;
}

// The code point starting at s[i] and its length. A byte that starts no
// well-formed sequence (a stray continuation, a lead byte without its
// continuations, an overlong form) counts alone, as no code point, so the byte after it is
// read for itself.
uint32_t code_point(std::string_view s, size_t i, size_t& len) {
  const auto b = static_cast<unsigned char>(s[i]);
  // Set before any refusal, so a caller that steps by len still advances by one byte on a
  // malformed sequence.
  len = 1;
  if (b < 0x80) return b;
  size_t need;
  uint32_t cp;
  // The lead byte gives the number of continuations and the top bits. U+202E is E2 80 AE: cp
  // starts as 2, becomes 0x80, then 0x202E.
  if ((b & 0xE0) == 0xC0) need = 1, cp = b & 0x1F;
  else if ((b & 0xF0) == 0xE0) need = 2, cp = b & 0x0F;
  else if ((b & 0xF8) == 0xF0) need = 3, cp = b & 0x07;
  else return 0xFFFFFFFF;
  if (i + need >= s.size()) return 0xFFFFFFFF;  // cut short
  for (size_t k = 1; k <= need; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0xFFFFFFFF;
    cp = (cp << 6) | (c & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are no code points.
  constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
  // kMin is indexed by the continuation count: C0 80 decodes to 0, below 0x80, and is refused
  // instead of passing as a NUL.
  if (cp < kMin[need] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return 0xFFFFFFFF;
  len = need + 1;
  return cp;
}

bool is_bidi_control(uint32_t cp) {
  return cp == 0x200E || cp == 0x200F || cp == 0x061C || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

}  // namespace

bool is_css_color(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  if (text[0] == '#') {
    const std::string_view hex = text.substr(1);
    const size_t n = hex.size();
    return (n == 3 || n == 4 || n == 6 || n == 8) && std::all_of(hex.begin(), hex.end(), is_hex);
  }
  // The table is in lower case and byte order, which the binary search relies on; a name added out
  // of order may not be found.
  const std::string t = lowered(text);
  if (std::binary_search(kNamed.begin(), kNamed.end(), std::string_view(t))) return true;
  return colour_function(t);
}

std::string strip_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t len = 1;
    // Whole sequences are kept or dropped: U+0085, sent as C2 85, goes, while the byte 85 inside
    // U+2005 (E2 80 85) stays.
    const uint32_t cp = code_point(text, i, len);
    // A byte outside any well-formed sequence goes too: two of them joined
    // by what is stripped between them could otherwise form a control.
    const bool control = cp <= 0x1F || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F) || cp == 0xFFFFFFFF;
    if (!control) out.append(text.substr(i, len));
    i += len;
  }
  return out;
}

bool has_bidi_controls(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    size_t len = 1;
    if (is_bidi_control(code_point(text, i, len))) return true;
    i += len;
  }
  return false;
}

std::string isolate_bidi(std::string_view text) {
  if (!has_bidi_controls(text)) return std::string(text);
  std::string out = "\u2068";
  for (size_t i = 0; i < text.size();) {
    size_t len = 1;
    const uint32_t cp = code_point(text, i, len);
    // Only the isolate characters go; marks, embeddings and overrides stay and act inside the
    // enclosure. Well-formed text that was already isolated comes out the same, as its outer pair
    // is removed and put back.
    if (!(cp >= 0x2066 && cp <= 0x2069)) out.append(text.substr(i, len));
    i += len;
  }
  out += "\u2069";
  return out;
}

}  // namespace tavrin
