/*
 * Splits a relay setting by its shape: a leading bracket marks an IPv6 literal, exactly one colon
 * marks a port, and anything else is all host. Both outputs may already be changed when it returns
 * false.
 */
#include "platform/host_port.h"

#include <algorithm>

namespace tavrin {

bool split_host_port(const std::string& text, int default_port, std::string& host, int& port) {
  std::string port_text;
  if (!text.empty() && text[0] == '[') {
    size_t close = text.find(']');
    if (close == std::string::npos) return false;
    // "[::1]:8443" has its bracket at 4, giving host "::1" and port text "8443".
    host = text.substr(1, close - 1);
    if (close + 1 < text.size()) {
      if (text[close + 1] != ':') return false;
      port_text = text.substr(close + 2);
      if (port_text.empty()) return false;
    }
  } else {
    size_t colon = text.find(':');
    if (colon != std::string::npos && text.find(':', colon + 1) == std::string::npos) {
      host = text.substr(0, colon);
      port_text = text.substr(colon + 1);
      if (port_text.empty()) return false;
    } else {
      host = text;  // no port, or a bare IPv6 literal
    }
  }
  if (host.empty()) return false;
  port = default_port;
  if (!port_text.empty()) {
    // Five digits at most keep stoi from overflowing; 70000 still fails the range check.
    if (port_text.size() > 5 || !std::all_of(port_text.begin(), port_text.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return false;
    port = std::stoi(port_text);
    if (port < 1 || port > 65535) return false;
  }
  return true;
}

}  // namespace tavrin
