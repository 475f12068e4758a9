// Socket addresses as text ("192.168.1.7", "::1"), for the socket and
// interface back ends of both systems. Any thread.
#pragma once

#include <string>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <sys/socket.h>
#endif

namespace tavrin {

// The dotted IPv4 or the IPv6 text of an address; "" for another family.
std::string address_text(const sockaddr* sa);

}  // namespace tavrin
