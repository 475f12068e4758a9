/*
 * Runs zlib's deflate over the pieces of one stream, each flush returning the bytes its piece
 * produced while the compressor keeps its window for the next.
 */
#include "util/zstream.h"

#include <new>
#include <stdexcept>

namespace tavrin {

DeflateStream::DeflateStream(Wrap wrap, int window_bits, int mem_level) {
  // zlib's window bits: negative for a raw stream, plus 16 for a gzip wrapper.
  const int bits = wrap == Wrap::Raw ? -window_bits : window_bits + 16;
  if (deflateInit2(&z_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, bits, mem_level, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::bad_alloc();
}

DeflateStream::~DeflateStream() { deflateEnd(&z_); }

void DeflateStream::reset() { deflateReset(&z_); }

std::string DeflateStream::flush(std::string_view in) {
  std::string out;
  out.resize(deflateBound(&z_, static_cast<uLong>(in.size())) + 32);
  z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z_.avail_in = static_cast<uInt>(in.size());
  size_t used = 0;
  // Output room may run out before the flush is done, and a buffer filled to the end looks the
  // same either way, so the loop doubles it and calls again until room is left over. Z_BUF_ERROR
  // only means that no progress was possible.
  for (;;) {
    z_.next_out = reinterpret_cast<Bytef*>(out.data() + used);
    z_.avail_out = static_cast<uInt>(out.size() - used);
    const int r = deflate(&z_, Z_SYNC_FLUSH);
    used = out.size() - z_.avail_out;
    if (r != Z_OK && r != Z_BUF_ERROR) throw std::runtime_error("deflate failed");
    if (z_.avail_in == 0 && z_.avail_out != 0) break;  // all taken, and flushed
    out.resize(out.size() * 2);
  }
  out.resize(used);
  return out;
}

}  // namespace tavrin
