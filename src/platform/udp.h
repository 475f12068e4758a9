// Sending one UDP datagram (the OSC messages of the automations): the name
// looked up, a socket opened, the bytes sent, the socket closed. Any thread;
// each call is independent.
#pragma once

#include <string>

namespace tavrin {

// "" when the datagram left, else the system's error text.
std::string udp_send(const std::string& host, int port, const std::string& bytes);

}  // namespace tavrin
