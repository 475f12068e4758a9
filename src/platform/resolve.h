// Name lookup with a deadline, for tcp_connect on every system.
// Any thread.
#pragma once

#include <chrono>
#include <string>

#include "platform/socket.h"

namespace tavrin {

// Runs `resolve` (getaddrinfo or a stand-in) on a thread of its own and waits
// for it until `deadline`. Returns the resolver's code; on 0, *res holds the
// result list and the caller frees it with freeaddrinfo. Throws
// std::runtime_error("timed out") when the deadline passes first; the lookup
// then finishes on its own and frees what it found.
int resolve_until(const std::string& host, const std::string& service, const ::addrinfo& hints,
                  std::chrono::steady_clock::time_point deadline, ResolveFn resolve, ::addrinfo** res);

}  // namespace tavrin
