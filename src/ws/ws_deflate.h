// Compressed WebSocket messages (the "permessage-deflate" extension): the
// server's answer to a client's offers, one message compressed, one message
// inflated within a bound.
//
// Every message is compressed on its own, with no history carried from the
// one before ("no context takeover", both ways). That costs some ratio, but
// one snapshot is then compressed once and the same bytes go to every window
// that agreed, and no window holds a compressor (about 256 KB each) or an
// inflater between its messages.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tavrin {

inline constexpr const char* PMD_NAME = "permessage-deflate";

// Messages shorter than this go out uncompressed (the extension allows both):
// a pong or a short answer gains nothing.
inline constexpr size_t PMD_MIN_SIZE = 96;

struct PmdAgreement {
  // 0: nothing agreed; otherwise the largest window (in bits, 9 to 15) the
  // server's compressor may use, as the client asked.
  int server_window_bits = 0;
  // The value of the answer's Sec-WebSocket-Extensions header; "" when
  // nothing is agreed.
  std::string response;
  bool agreed() const { return server_window_bits != 0; }
};

// The server's choice among the client's offers: every
// Sec-WebSocket-Extensions value of the request, joined with ",". The first
// well-formed permessage-deflate offer is taken; an offer with an unknown or
// repeated parameter, or a window size out of range, is passed over (so is
// a server window of 8 bits, which the compressor cannot keep to), and so is
// any other extension.
PmdAgreement pmd_negotiate(std::string_view offers);

// What a client offers (no history carried between messages either way, as
// the server here answers), and whether a server's answer to it is one this
// side can keep to: no extension at all, or permessage-deflate with
// server_no_context_takeover, optionally client_no_context_takeover and a
// server window of 9 to 15 bits; nothing else (a client window was never
// offered). Sets `agreed` to whether the extension is in force.
inline constexpr const char* PMD_CLIENT_OFFER =
    "permessage-deflate; server_no_context_takeover; client_no_context_takeover";
bool pmd_client_accepts(std::string_view answer, bool& agreed);

// One message's payload compressed with no earlier context, the final four
// bytes (00 00 FF FF) taken off as the extension requires. Each thread keeps
// one compressor per window size and resets it per message.
std::string pmd_deflate(std::string_view payload, int window_bits = 15);
// The same with a compressor made for this message alone and freed after it:
// for a thread that compresses one message and then lives on (a page
// session's first snapshot), which would otherwise keep a compressor (about
// 256 KB) for as long as it lasts.
std::string pmd_deflate_once(std::string_view payload, int window_bits = 15);

enum class PmdInflate { Ok, TooBig, Bad };
// One compressed message inflated into `out`. TooBig: it would exceed
// `max_out` bytes (inflation stops there, so a small message cannot make a
// large allocation); Bad: not valid compressed data.
PmdInflate pmd_inflate(std::string_view compressed, size_t max_out, std::string& out);

}  // namespace tavrin
