// Base64 (standard and URL-safe), SHA-1, secure random bytes and a
// constant-time comparison. The primitives come from the system's crypto
// library: OpenSSL (encoding.cpp) or, on Windows, CNG and the CryptoAPI string
// helpers (encoding_win.cpp). Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tavrin {

// RFC 4648 section 4, padded with "=".
std::string base64_encode(std::string_view bytes);
// RFC 4648 section 5 ("-" and "_"), without padding.
std::string base64url_encode_nopad(std::string_view bytes);
// 20-byte SHA-1 digest.
std::string sha1(std::string_view bytes);
// Binary SHA-256 digest (32 bytes).
std::string sha256(std::string_view bytes);
// n bytes from the system's cryptographically secure generator; throws on failure.
std::string secure_random_bytes(size_t n);
// Fills out[0..n) from the same generator; false (and nothing usable) on failure.
bool fill_secure_random(unsigned char* out, size_t n);
// Equal contents, in a time that depends on the length only, not on where the
// first difference lies (for comparing secrets).
bool constant_time_equal(std::string_view a, std::string_view b);
// A fresh URL-safe token of n random bytes (24 bytes give 32 characters).
inline std::string random_token(size_t n) { return base64url_encode_nopad(secure_random_bytes(n)); }

}  // namespace tavrin
