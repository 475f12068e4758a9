// Windows back end of the encodings: CNG (BCrypt) for SHA-1 and random bytes,
// the CryptoAPI string helper for Base64.
#include <windows.h>
#include <bcrypt.h>
#include <wincrypt.h>

#include <climits>
#include <stdexcept>

#include "util/encoding.h"

namespace tavrin {

std::string base64_encode(std::string_view bytes) {
  if (bytes.empty()) return {};
  // Keeps the sizes within a 32-bit DWORD: the largest input, 3221225466 bytes, gives 4294967288
  // characters, with room for the NUL.
  if (bytes.size() > (UINT_MAX / 4) * 3 - 3) throw std::length_error("base64: input too long");
  const DWORD flags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
  const auto* in = reinterpret_cast<const BYTE*>(bytes.data());
  DWORD chars = 0;
  // With no buffer, the call only reports the size needed, terminating NUL included.
  if (!CryptBinaryToStringA(in, static_cast<DWORD>(bytes.size()), flags, nullptr, &chars))
    throw std::runtime_error("base64: CryptBinaryToStringA failed");
  std::string out(chars, '\0');
  // Here chars goes in as the buffer's size and comes back as the count written without the NUL.
  if (!CryptBinaryToStringA(in, static_cast<DWORD>(bytes.size()), flags, out.data(), &chars))
    throw std::runtime_error("base64: CryptBinaryToStringA failed");
  out.resize(chars);  // without the terminating NUL
  while (!out.empty() && (out.back() == '\0' || out.back() == '\r' || out.back() == '\n')) out.pop_back();
  return out;
}

namespace {

// These two owners release their handle on every way out, including the throws in cng_digest; a
// null handle was never opened and is skipped.
struct AlgHandle {
  BCRYPT_ALG_HANDLE h = nullptr;
  ~AlgHandle() {
    if (h) BCryptCloseAlgorithmProvider(h, 0);
  }
};
struct HashHandle {
  BCRYPT_HASH_HANDLE h = nullptr;
  ~HashHandle() {
    if (h) BCryptDestroyHash(h);
  }
};

}  // namespace

namespace {

// One digest through CNG: the algorithm's name, its length.
std::string cng_digest(LPCWSTR algorithm, ULONG length, std::string_view bytes, const char* what) {
  AlgHandle alg;
  if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&alg.h, algorithm, nullptr, 0)))
    throw std::runtime_error(std::string(what) + ": no provider");
  // Declared after alg, so it is destroyed first: the hash goes before the provider it was created
  // from.
  HashHandle hash;
  // The null object buffer and zero length let CNG allocate the hash object's memory itself.
  if (!BCRYPT_SUCCESS(BCryptCreateHash(alg.h, &hash.h, nullptr, 0, nullptr, 0, 0)))
    throw std::runtime_error(std::string(what) + ": BCryptCreateHash failed");
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    // CNG takes a 32-bit length, so longer input is hashed in pieces; the digest is the same.
    // Empty input skips the loop and still gets its digest.
    ULONG n = static_cast<ULONG>(std::min<size_t>(left, ULONG_MAX));
    if (!BCRYPT_SUCCESS(BCryptHashData(hash.h, reinterpret_cast<PUCHAR>(const_cast<char*>(p)), n, 0)))
      throw std::runtime_error(std::string(what) + ": BCryptHashData failed");
    p += n;
    left -= n;
  }
  // BCryptFinishHash wants exactly the algorithm's digest size, so length must match: 20 for
  // SHA-1, 32 for SHA-256.
  std::string md(length, '\0');
  if (!BCRYPT_SUCCESS(BCryptFinishHash(hash.h, reinterpret_cast<PUCHAR>(md.data()), length, 0)))
    throw std::runtime_error(std::string(what) + ": BCryptFinishHash failed");
  return md;
}
}  // namespace

std::string sha1(std::string_view bytes) { return cng_digest(BCRYPT_SHA1_ALGORITHM, 20, bytes, "sha1"); }

std::string sha256(std::string_view bytes) { return cng_digest(BCRYPT_SHA256_ALGORITHM, 32, bytes, "sha256"); }

bool fill_secure_random(unsigned char* out, size_t n) {
  while (n > 0) {
    ULONG k = static_cast<ULONG>(std::min<size_t>(n, ULONG_MAX));
    // The system-preferred flag requires the null algorithm handle. A failure in a later piece
    // leaves earlier ones filled, so the caller must discard the whole buffer on false.
    if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, out, k, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) return false;
    out += k;
    n -= k;
  }
  return true;
}

}  // namespace tavrin
