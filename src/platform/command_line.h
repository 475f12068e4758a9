// A Windows command line from an argument vector. Windows passes a program
// one string, which the program splits by the rules of CommandLineToArgvW
// (the C runtime's rules); quote_windows_argument writes an argument so that
// it comes back exactly, whatever spaces, quotes or backslashes it holds.
// Pure functions, written for every system so that they are tested
// everywhere; any thread.
#pragma once

#include <string>
#include <vector>

namespace tavrin {

std::string quote_windows_argument(const std::string& arg);

// The arguments quoted where needed and joined by single spaces.
std::string windows_command_line(const std::vector<std::string>& args);

}  // namespace tavrin
