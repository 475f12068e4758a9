// The relay node's parsers on any bytes: WebSocket frames fed to the message
// assembler as a window's stream would be (with compression agreed or not),
// Redis replies, the Redis address.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "relaynode/frames.h"
#include "relaynode/resp.h"

using namespace tavrin::relaynode;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  MessageAssembler a(4096);
  a.allow_compressed((size & 2) != 0);
  std::string_view rest = in;
  for (int i = 0; i < 64 && !rest.empty(); ++i) {
    Frame f;
    size_t used = 0;
    if (parse_frame(rest, 4096, f, used) != FrameParse::Ok) break;
    rest.remove_prefix(used);
    if (a.on_frame(std::move(f), (size & 1) != 0).event == MessageAssembler::Event::Fail) break;
  }
  rest = in;
  for (int i = 0; i < 64 && !rest.empty(); ++i) {
    RespValue v;
    size_t used = 0;
    if (resp_parse(rest, v, used, 1 << 16, 64) != RespParse::Ok) break;
    rest.remove_prefix(used);
  }
  (void)parse_redis_url(in.substr(0, 512));
  return 0;
}
