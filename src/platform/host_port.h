// Relay host settings as text: "host", "host:port" or "[v6]:port".
#pragma once

#include <string>

namespace tavrin {

// Splits "host" or "host:port" (also "[v6]:port"). Returns false when the port
// is not a number from 1 to 65535 or the host part is empty.
bool split_host_port(const std::string& text, int default_port, std::string& host, int& port);

}  // namespace tavrin
