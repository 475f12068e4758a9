// One field of a CSV file that we write (the clock file, the bout records):
// RFC 4180 quoting, and safe to open in a spreadsheet.
//
// A spreadsheet runs a field that begins with "=", "+", "-" or "@" (and, in
// some, a tab or a CR) as a formula, so a corner name such as
// =HYPERLINK(...) would run on the machine that opens the record. Such a
// field is written with a leading apostrophe, which the spreadsheet shows as
// text and does not display. A number ("-5000", "-1.5") is left as it is.
// Pure; any thread.
#pragma once

#include <string>
#include <string_view>

namespace tavrin {

// True when a spreadsheet would read `text` as a formula.
bool csv_formula_start(std::string_view text);

// The field as written: an apostrophe first when csv_formula_start, then
// enclosed in double quotes only when it holds a comma, a double quote, CR or
// LF, with inner double quotes doubled. Any other text is unchanged.
std::string csv_field(std::string_view text);

}  // namespace tavrin
