#include "platform/udp.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "util/files.h"

namespace tavrin {

std::string udp_send(const std::string& host, int port, const std::string& bytes) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res)) return gai_strerror(rc);
  std::string err = "no address";
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      err = errno_text(errno);
      continue;
    }
    ssize_t n = ::sendto(fd, bytes.data(), bytes.size(), MSG_DONTWAIT, ai->ai_addr, ai->ai_addrlen);
    err = n == static_cast<ssize_t>(bytes.size()) ? "" : errno_text(errno);
    ::close(fd);
    if (err.empty()) break;
  }
  ::freeaddrinfo(res);
  return err;
}

}  // namespace tavrin
