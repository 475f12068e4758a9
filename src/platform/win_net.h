// Winsock at the platform edge: start-up once per process, and the int that
// the shared interfaces carry for a socket. A SOCKET is a kernel handle, and
// Windows keeps handle values within 32 bits, so the round trip through int
// is exact; INVALID_SOCKET becomes -1. Windows only; any thread.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdint>
#include <string>

namespace tavrin {

// Starts Winsock 2.2 for the process the first time it is called.
void ensure_winsock();

inline SOCKET as_socket(int fd) { return fd < 0 ? INVALID_SOCKET : static_cast<SOCKET>(static_cast<uint32_t>(fd)); }
inline int as_fd(SOCKET s) { return s == INVALID_SOCKET ? -1 : static_cast<int>(static_cast<uint32_t>(s)); }

// The text of a Winsock error code.
std::string wsa_error_text(int code);

}  // namespace tavrin
