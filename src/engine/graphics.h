// The broadcast graphics settings: which layout a display window shows when
// its address names none, where the stream overlay's score bug sits, the
// overlay's transitions and delay, how long its cards stay, and the sponsor
// images of its break loop with their durations.
//
// The operator picks them from the operator page (action "graphics"); every
// display on every road follows them live through the snapshot's
// `bout.graphics`, and they outlive a restart in the preferences ("graphics").
// Plain values: the caller holds the match state's lock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "util/json_text.h"

namespace tavrin {

inline constexpr int64_t GRAPHICS_DELAY_MAX_MS = 10000;
inline constexpr int64_t CARD_SECONDS_MIN = 1;
inline constexpr int64_t CARD_SECONDS_MAX = 600;
inline constexpr size_t SPONSORS_MAX = 24;
// The folder of the sponsor images, in the data folder.
inline constexpr const char* SPONSOR_DIR = "sponsors";

struct SponsorImage {
  std::string file;  // a name we chose (sponsor_name_ok)
  int64_t seconds = 8;
};

struct GraphicsSettings {
  std::string layout = "clock";  // "clock", "scoreboard" or "overlay": the display's default
  std::string corner = "tl";     // "tl", "tr", "bl" or "br": the overlay's score bug
  bool transitions = true;
  int64_t delayMs = 0;          // 0 to GRAPHICS_DELAY_MAX_MS: the overlay holds its changes back
  int64_t resultSeconds = 20;   // how long the result card stays before the break
  int64_t nextSeconds = 10;     // the next bout's card in each turn of the break
  std::vector<SponsorImage> sponsors;  // the break loop, in order
};

// {"layout","corner","transitions","delayMs","resultSeconds","nextSeconds","sponsors":[{"file","seconds"}]}
json graphics_json(const GraphicsSettings& g);

// Settings read back from their JSON form (the preferences file): members of
// the wrong kind or out of range keep their defaults, sponsor entries with a
// name we could not have chosen are dropped, and so are repeats.
GraphicsSettings graphics_from_json(const json& j);

// The action "graphics" with cleaned parameters: "layout", "corner",
// "transitions", "delayMs", "resultSeconds", "nextSeconds"; "sponsorFile" with
// "sponsorSeconds" (one image's duration); "sponsorOrder" (the images' names
// in a new order: names not in the list are ignored, images it leaves out
// follow in their old order, so no action loses an upload). A value out of
// range is held to it; one of the wrong kind changes nothing. True when
// something changed.
bool apply_graphics(GraphicsSettings& g, const json& params);

// A name the upload route could have chosen: "sp-" + 16 lower-case hex
// digits + ".png", ".jpg" or ".svg".
bool sponsor_name_ok(const std::string& name);

// What the bytes of an upload are, judged by their content alone: "png",
// "jpg", "svg", or "" for anything else (an SVG must be UTF-8 text without
// NUL whose first element is <svg>, after an optional XML declaration,
// comments and a doctype).
std::string sniff_image(const std::string& bytes);

}  // namespace tavrin
