/*
 * Hands Base64, the SHA digests and random bytes to OpenSSL; the functions share no state of their
 * own.
 */
#include "util/encoding.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <stdexcept>

namespace tavrin {

std::string base64_encode(std::string_view bytes) {
  // Each started group of 3 bytes takes 4 characters: 4 bytes give 4 * (6 / 3) = 8. The NUL that
  // EVP_EncodeBlock adds falls on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string sha1(std::string_view bytes) {
  unsigned char md[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), md);
  // The length is passed because a binary digest may contain zero bytes.
  return std::string(reinterpret_cast<char*>(md), SHA_DIGEST_LENGTH);
}

std::string sha256(std::string_view bytes) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), md);
  return std::string(reinterpret_cast<char*>(md), SHA256_DIGEST_LENGTH);
}

bool fill_secure_random(unsigned char* out, size_t n) { return n == 0 || RAND_bytes(out, static_cast<int>(n)) == 1; }

}  // namespace tavrin
