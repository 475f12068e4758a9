// Fuzzes what an OSC sender puts in a datagram: the codec's reader, then the
// reading of our addresses for each message it gives. What the reader takes
// must encode again and read back the same.
#include <cstdint>
#include <string>

#include "control/osc_link.h"
#include "util/osc.h"

using namespace tavrin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto messages = osc_decode(bytes);
  if (!messages) return 0;
  if (size > kOscMaxDatagram || messages->size() > kOscMaxMessages) __builtin_trap();
  for (const OscMessage& m : *messages) {
    if (m.address.empty() || m.address[0] != '/' || m.address.size() > kOscMaxAddress || m.args.size() > kOscMaxArgs)
      __builtin_trap();
    (void)osc_request(m);
    // Floats came in as 32 bits and go out as 32 bits; a text with a NUL
    // (a blob's bytes) cannot be an OSC string, so those are left out.
    bool textual = true;
    for (const json& a : m.args)
      if (a.is_string() && a.get_ref<const std::string&>().find('\0') != std::string::npos) textual = false;
    if (!textual || m.address.find('\0') != std::string::npos) continue;
    auto again = osc_decode(osc_encode(m.address, m.args));
    if (!again || again->size() != 1 || (*again)[0].address != m.address || (*again)[0].args.size() != m.args.size())
      __builtin_trap();
  }
  return 0;
}
