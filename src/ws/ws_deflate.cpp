#include "ws/ws_deflate.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <vector>

#include "util/text.h"
#include "util/zstream.h"

namespace tavrin {
namespace {

// One parameter of an offer: its name and, when it has one, its value
// (a quoted value unquoted).
struct Param {
  std::string name;
  std::optional<std::string> value;
};
struct Extension {
  std::string name;
  std::vector<Param> params;
};

bool is_tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~': return true;
    default: return false;
  }
}

class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}
  void space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t')) ++i_;
  }
  bool at_end() const { return i_ >= s_.size(); }
  bool take(char c) {
    space();
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  std::optional<std::string> token() {
    space();
    const size_t b = i_;
    while (i_ < s_.size() && is_tchar(s_[i_])) ++i_;
    if (i_ == b) return std::nullopt;
    return std::string(s_.substr(b, i_ - b));
  }
  std::optional<std::string> quoted() {
    space();
    if (i_ >= s_.size() || s_[i_] != '"') return std::nullopt;
    std::string v;
    for (++i_; i_ < s_.size(); ++i_) {
      char c = s_[i_];
      if (c == '"') {
        ++i_;
        return v;
      }
      if (c == '\\') {
        if (++i_ >= s_.size()) return std::nullopt;
        c = s_[i_];
      }
      v += c;
    }
    return std::nullopt;  // unterminated
  }
  // Skips to just past the next comma outside quotes (a broken extension
  // does not spoil the ones after it).
  void skip_extension() {
    bool q = false;
    for (; i_ < s_.size(); ++i_) {
      const char c = s_[i_];
      if (q && c == '\\') {
        ++i_;
      } else if (c == '"') {
        q = !q;
      } else if (!q && c == ',') {
        ++i_;
        return;
      }
    }
  }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

// Parses one extension at the scanner; false (scanner left inside it) when broken.
bool parse_extension(Scanner& sc, Extension& ext) {
  std::optional<std::string> name = sc.token();
  if (!name) return false;
  ext.name = std::move(*name);
  while (sc.take(';')) {
    Param p;
    std::optional<std::string> pn = sc.token();
    if (!pn) return false;
    p.name = std::move(*pn);
    if (sc.take('=')) {
      std::optional<std::string> v = sc.quoted();
      if (!v) v = sc.token();
      if (!v) return false;
      p.value = std::move(*v);
    }
    ext.params.push_back(std::move(p));
  }
  sc.space();
  return sc.at_end() || sc.take(',');
}

// Every extension of a header value; `broken` counts those that could not
// be read (and were skipped).
std::vector<Extension> parse_extensions(std::string_view value, int* broken = nullptr) {
  std::vector<Extension> out;
  Scanner sc(value);
  for (;;) {
    sc.space();
    if (sc.at_end()) break;
    if (sc.take(',')) continue;  // empty list elements are allowed
    Extension e;
    if (parse_extension(sc, e)) {
      out.push_back(std::move(e));
    } else {
      if (broken) ++*broken;
      sc.skip_extension();
    }
  }
  return out;
}

// A window size in bits: 8 to 15 in plain decimal digits.
std::optional<int> window_bits(const std::string& v) {
  if (v.empty() || v.size() > 2 || v[0] == '0') return std::nullopt;
  int n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n < 8 || n > 15) return std::nullopt;
  return n;
}

// The parameters of one permessage-deflate offer or answer, checked: each
// known, at most once, with a value exactly where one belongs.
struct PmdParams {
  bool server_no_context = false, client_no_context = false;
  std::optional<int> server_bits;
  bool client_bits_named = false;
  std::optional<int> client_bits;
};
std::optional<PmdParams> read_params(const Extension& e) {
  PmdParams p;
  bool seen[4] = {false, false, false, false};
  for (const Param& q : e.params) {
    int k;
    if (iequals(q.name, "server_no_context_takeover")) k = 0;
    else if (iequals(q.name, "client_no_context_takeover")) k = 1;
    else if (iequals(q.name, "server_max_window_bits")) k = 2;
    else if (iequals(q.name, "client_max_window_bits")) k = 3;
    else return std::nullopt;
    if (seen[k]) return std::nullopt;
    seen[k] = true;
    switch (k) {
      case 0:
      case 1:
        if (q.value) return std::nullopt;
        (k == 0 ? p.server_no_context : p.client_no_context) = true;
        break;
      case 2:
        if (!q.value || !(p.server_bits = window_bits(*q.value))) return std::nullopt;
        break;
      case 3:
        p.client_bits_named = true;
        if (q.value && !(p.client_bits = window_bits(*q.value))) return std::nullopt;
        break;
    }
  }
  return p;
}

}  // namespace

PmdAgreement pmd_negotiate(std::string_view offers) {
  PmdAgreement a;
  for (const Extension& e : parse_extensions(offers)) {
    if (!iequals(e.name, PMD_NAME)) continue;
    const std::optional<PmdParams> p = read_params(e);
    if (!p) continue;
    // zlib cannot compress with a window of 8 bits (it uses 9): an offer
    // that asks for it is one this side cannot keep to.
    if (p->server_bits && *p->server_bits < 9) continue;
    a.server_window_bits = p->server_bits.value_or(15);
    // Neither side carries history between messages (see the header). The
    // client's window is left as it is: any window inflates here.
    a.response = std::string(PMD_NAME) + "; server_no_context_takeover; client_no_context_takeover";
    if (p->server_bits) a.response += "; server_max_window_bits=" + std::to_string(*p->server_bits);
    return a;
  }
  return a;
}

bool pmd_client_accepts(std::string_view answer, bool& agreed) {
  agreed = false;
  int broken = 0;
  const std::vector<Extension> exts = parse_extensions(answer, &broken);
  if (broken) return false;
  if (exts.empty()) return true;
  // One extension only, the one offered.
  if (exts.size() != 1 || !iequals(exts[0].name, PMD_NAME)) return false;
  const std::optional<PmdParams> p = read_params(exts[0]);
  // The server must carry no history between its messages (this side
  // inflates each on its own), and may not limit a window never offered.
  if (!p || !p->server_no_context || p->client_bits_named) return false;
  agreed = true;
  return true;
}

namespace {

int valid_window(int window_bits) { return window_bits < 9 || window_bits > 15 ? 15 : window_bits; }

// A sync flush ends with an empty stored block, 00 00 FF FF: the receiver adds it back.
std::string without_tail(std::string out) {
  if (out.size() >= 4 && out.compare(out.size() - 4, 4, std::string_view("\x00\x00\xff\xff", 4)) == 0)
    out.resize(out.size() - 4);
  return out;
}

}  // namespace

std::string pmd_deflate(std::string_view payload, int window_bits) {
  window_bits = valid_window(window_bits);
  // One compressor per window size and thread, reset for each message.
  thread_local std::array<std::unique_ptr<DeflateStream>, 16> streams;
  std::unique_ptr<DeflateStream>& s = streams[static_cast<size_t>(window_bits)];
  if (!s) s = std::make_unique<DeflateStream>(DeflateStream::Wrap::Raw, window_bits, 8);
  else s->reset();
  return without_tail(s->flush(payload));
}

std::string pmd_deflate_once(std::string_view payload, int window_bits) {
  window_bits = valid_window(window_bits);
  DeflateStream s(DeflateStream::Wrap::Raw, window_bits, 8);
  return without_tail(s.flush(payload));
}

PmdInflate pmd_inflate(std::string_view compressed, size_t max_out, std::string& out) {
  out.clear();
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) throw std::bad_alloc();
  struct End {
    z_stream& z;
    ~End() { inflateEnd(&z); }
  } end{z};
  static const unsigned char kTail[4] = {0x00, 0x00, 0xff, 0xff};
  constexpr size_t kStep = 16 * 1024;
  const std::string_view parts[2] = {compressed,
                                     std::string_view(reinterpret_cast<const char*>(kTail), sizeof kTail)};
  for (const std::string_view part : parts) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(part.data()));
    z.avail_in = static_cast<uInt>(part.size());
    while (z.avail_in > 0) {
      // Room for at most one byte past the bound: reaching it means too big.
      if (out.size() > max_out) return PmdInflate::TooBig;
      const size_t at = out.size();
      const size_t room = std::min(kStep, max_out + 1 - at);
      out.resize(at + room);
      z.next_out = reinterpret_cast<Bytef*>(out.data() + at);
      z.avail_out = static_cast<uInt>(room);
      const int r = inflate(&z, Z_SYNC_FLUSH);
      out.resize(at + (room - z.avail_out));
      if (out.size() > max_out) return PmdInflate::TooBig;
      if (r == Z_STREAM_END) {
        // A final block: only the tail added here may follow it.
        const bool in_tail = part.data() == reinterpret_cast<const char*>(kTail);
        return (in_tail || z.avail_in == 0) ? PmdInflate::Ok : PmdInflate::Bad;
      }
      if (r == Z_BUF_ERROR && z.avail_out != 0) return PmdInflate::Bad;  // no progress possible
      if (r != Z_OK && r != Z_BUF_ERROR) return PmdInflate::Bad;
    }
  }
  return PmdInflate::Ok;
}

}  // namespace tavrin
