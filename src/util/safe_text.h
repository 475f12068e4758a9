// Texts that other people's input puts in front of the operator, the venue
// and the files: colours that reach style sheets and names that reach pages,
// exports and records.
//
// A colour is taken only as a CSS colour value, so nothing a peer sends can
// make a page fetch from elsewhere (url(), image-set(), var()...). A name
// loses its control characters (NUL, ESC, DEL and the rest of C0 and C1),
// which video software and spreadsheets would otherwise receive, and where it
// carries bidirectional formatting characters it is shown isolated, so a
// right-to-left override reverses nothing around it. Pure; any thread.
#pragma once

#include <string>
#include <string_view>

namespace tavrin {

// A CSS colour value: #rgb, #rgba, #rrggbb, #rrggbbaa; rgb(), rgba(), hsl(),
// hsla(), hwb() with numbers, percentages, angles and "none"; a named colour
// ("red", "rebeccapurple"), "transparent" or "currentcolor". Names and
// functions in any ASCII case; nothing before or after the value.
bool is_css_color(std::string_view text);

// The text without its control characters: U+0000 to U+001F, U+007F and
// U+0080 to U+009F. Bytes that are not well-formed UTF-8 are dropped too, so
// the result is always UTF-8 without controls.
std::string strip_controls(std::string_view text);

// True when the text holds a character that changes the direction of the
// text around it: the marks U+200E, U+200F, U+061C, the embeddings and
// overrides U+202A to U+202E, the isolates U+2066 to U+2069.
bool has_bidi_controls(std::string_view text);

// The text as files show it: unchanged without bidirectional formatting
// characters; with them, enclosed in FIRST STRONG ISOLATE and POP
// DIRECTIONAL ISOLATE (the isolates it held itself removed, so it cannot
// close the enclosure early), so its direction ends where it ends.
std::string isolate_bidi(std::string_view text);

}  // namespace tavrin
