// libFuzzer target: the request reader, the body framing rules, the chunked
// decoder and the body reader fed with whole
// request streams from memory. The first byte picks the read size (so heads
// and bodies arrive split at varying places) and whether the small bounds are
// used (so the bound paths are reached with short inputs).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "http/access.h"
#include "wire/request_reader.h"

namespace {

class MemorySource final : public tavrin::ByteSource {
 public:
  MemorySource(const uint8_t* data, size_t size, size_t step) : data_(data), size_(size), step_(step) {}
  ssize_t read(void* buf, size_t n) override {
    if (pos_ >= size_) return 0;
    size_t k = std::min({n, step_, size_ - pos_});
    std::memcpy(buf, data_ + pos_, k);
    pos_ += k;
    return static_cast<ssize_t>(k);
  }

 private:
  const uint8_t* data_;
  size_t size_, step_, pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  const size_t step = 1 + (mode & 0x3F) * 37;
  tavrin::ReaderLimits limits;
  if (mode & 0x40) limits = tavrin::ReaderLimits{256, 8, 1024};
  MemorySource src(data + 1, size - 1, step);
  tavrin::RequestReader reader(src, limits);
  for (int i = 0; i < 64; ++i) {
    tavrin::Request req;
    tavrin::HeadResult h = reader.read_head(req);
    if (h.kind != tavrin::HeadResult::Ok) {
      if (h.kind == tavrin::HeadResult::Error && (h.status < 400 || h.message.empty())) __builtin_trap();
      break;
    }
    if (req.path.empty() || req.path[0] == '\0') __builtin_trap();
    (void)tavrin::wants_keep_alive(req);
    (void)tavrin::query_value(req.query, "tok");
    (void)tavrin::is_local_addr(req.peer);
    // The body as the handler frames it; a body that cannot be framed, or is
    // over the bound, ends the connection.
    const tavrin::BodyFraming fr = tavrin::body_framing(req);
    if (fr.kind == tavrin::BodyFraming::Bad || fr.kind == tavrin::BodyFraming::Unsupported) break;
    std::string body;
    if (fr.kind == tavrin::BodyFraming::Chunked) {
      const auto r = reader.read_chunked(limits.max_body, body);
      if (body.size() > limits.max_body) __builtin_trap();
      if (r != tavrin::RequestReader::Chunked::Ok) break;
    } else if (fr.kind == tavrin::BodyFraming::Length) {
      if (fr.length > limits.max_body) break;
      if (req.method == "POST") {
        body = reader.read_body_bytes(static_cast<size_t>(fr.length));
        if (body.size() > fr.length) __builtin_trap();
      } else {
        reader.discard(static_cast<size_t>(fr.length));
      }
    }
    if (fr.close_after) break;
    if (req.method == "POST") {
      tavrin::json obj = tavrin::body_object(body);
      if (!obj.is_object()) __builtin_trap();
    }
  }
  return 0;
}
