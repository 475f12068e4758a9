// OSC 1.0 messages: the bytes of one message, and the messages that one
// datagram carries (a message, or a bundle of messages and bundles).
//
// The reader is bounded in everything it reads: the datagram's size, the
// address, the number of arguments and of messages, the nesting of bundles.
// It takes the argument types i, f, s, S, T, F, N, I, h, d, c and b; a
// message with any other type, or bytes that do not frame as OSC, is refused
// whole. Bundle time tags are read and not used: every message of a bundle
// is for now. Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json_text.h"

namespace tavrin {

// Bounds of what the reader takes.
inline constexpr size_t kOscMaxDatagram = 8192;
inline constexpr size_t kOscMaxAddress = 256;
inline constexpr size_t kOscMaxArgs = 32;
inline constexpr size_t kOscMaxMessages = 32;
inline constexpr int kOscMaxBundleDepth = 4;

// One message: the address and its arguments as JSON values. i, h and c give
// integers; f and d numbers; s, S and b texts (a blob as its bytes); T and F
// true and false; N null; I (impulse) true.
struct OscMessage {
  std::string address;
  std::vector<json> args;
};

// The messages of one datagram, in their order; nullopt when the bytes are
// not OSC or pass a bound.
std::optional<std::vector<OscMessage>> osc_decode(std::string_view datagram);

// The bytes of one message. An integer within 32 bits is sent as i, a larger
// one as h, another number as f (d past the range of f), true and false as T
// and F, null as N, a text as s (up to its first NUL); any other value as the
// s of its compact JSON text.
std::string osc_encode(const std::string& address, const std::vector<json>& args);

}  // namespace tavrin
