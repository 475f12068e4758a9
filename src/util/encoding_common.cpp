// The parts of the encodings that need no crypto library.
#include <stdexcept>

#include "util/encoding.h"

namespace tavrin {

std::string base64url_encode_nopad(std::string_view bytes) {
  std::string s = base64_encode(bytes);
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (char& c : s) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return s;
}

std::string secure_random_bytes(size_t n) {
  std::string out(n, '\0');
  if (!fill_secure_random(reinterpret_cast<unsigned char*>(out.data()), n))
    throw std::runtime_error("secure random source failed");
  return out;
}

std::string hex_lower(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  volatile unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace tavrin
