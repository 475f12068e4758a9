// One zlib compressor, for texts sent in pieces that must each be readable as
// soon as they arrive: every piece is compressed and flushed to a byte
// boundary (a sync flush), so the receiver can inflate all of it at once.
// Keeps its history between pieces until reset(). One object per stream;
// not thread-safe.
#pragma once

#include <string>
#include <string_view>

#include <zlib.h>

namespace tavrin {

class DeflateStream {
 public:
  enum class Wrap { Raw, Gzip };
  // A window of 2^window_bits bytes (9 to 15) and zlib's memory level (1 to
  // 9): together, what the compressor holds (about 2^(window_bits+2) +
  // 2^(mem_level+9) bytes). Throws std::bad_alloc when zlib cannot start.
  DeflateStream(Wrap wrap, int window_bits, int mem_level);
  ~DeflateStream();
  DeflateStream(const DeflateStream&) = delete;
  DeflateStream& operator=(const DeflateStream&) = delete;

  // `in` compressed, with everything before it, and flushed.
  std::string flush(std::string_view in);
  // Forgets the history: the next piece starts a new stream (without a new
  // gzip header; use it with Raw streams).
  void reset();

 private:
  z_stream z_{};
};

}  // namespace tavrin
