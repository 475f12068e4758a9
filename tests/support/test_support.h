// Test support: a Service on an ephemeral port with a temporary data folder
// and a fake clock, and a raw loopback client for byte-exact checks.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/service_assembly.h"
#include "platform/clock.h"
#include "server/service.h"

namespace tavrin::test {

// A temporary folder, removed with its contents on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The names in a folder, sorted: a check that a write left no temporary
// file behind.
std::vector<std::string> folder_names(const std::string& dir);

// The system's text for a save whose folder is missing, and for a save over
// a folder, as the file helpers report them.
std::string missing_folder_error();
std::string target_is_folder_error();

// A snapshot of a ready five-minute round with the fields an export reads,
// selecting `formats`.
json export_snapshot(std::vector<std::string> formats);

// The resources folder that CMake copied into the build tree.
std::string resources_dir();

struct TestService {
  explicit TestService(std::function<void(ServiceOptions&)> tweak = nullptr, bool run = true);
  ~TestService();
  TempDir dir;
  std::shared_ptr<FakeClock> clock;
  std::unique_ptr<Service> svc;
};

// Options for a test Service: temporary data folder, port 0, fake clock.
ServiceOptions test_options(const std::string& datadir, std::shared_ptr<Clock> clock);

// A connected, blocking TCP socket to the loopback address (no-delay on);
// rcvbuf > 0 sets a small receive buffer first (a peer that stops reading);
// source binds the client to another loopback address first ("127.0.0.2",
// which the service counts as a peer other than this machine).
// Throws std::runtime_error when the connect fails.
int connect_loopback(int port, bool ipv6 = false, int rcvbuf = 0, const char* source = nullptr);

// Raw socket calls for the test clients, the same on POSIX and Winsock.
void close_socket(int fd);
// Sends every byte; false on failure.
bool send_bytes(int fd, const std::string& bytes);
// > 0 when readable within `ms`, 0 on time-out, < 0 on failure.
int wait_readable(int fd, int ms);
ssize_t recv_bytes(int fd, char* buf, size_t n);

// A blocking loopback TCP client for raw bytes.
class RawClient {
 public:
  explicit RawClient(int port, bool ipv6 = false, const char* source = nullptr);
  ~RawClient();
  bool send(const std::string& bytes);
  // Reads until `n` bytes have arrived or the deadline passes.
  std::string read_n(size_t n, std::chrono::milliseconds deadline = std::chrono::seconds(5));
  // Whatever has arrived, once at least one byte has (empty at the deadline).
  std::string read_some(std::chrono::milliseconds deadline = std::chrono::seconds(5));
  // Reads until `marker` appears (the result includes it) or the deadline.
  std::string read_until(const std::string& marker, std::chrono::milliseconds deadline = std::chrono::seconds(5));
  // Reads one whole HTTP response with a Content-Length body.
  std::string read_response(std::chrono::milliseconds deadline = std::chrono::seconds(5));
  // True when the peer closed (read returns 0) within the deadline.
  bool closed_within(std::chrono::milliseconds deadline);
  void shutdown_write();
  int fd() const { return fd_; }
  std::string buffered;  // bytes read past what a call returned

 private:
  bool fill(std::chrono::steady_clock::time_point until);
  int fd_ = -1;
};

// Polls `cond` until it holds or the deadline passes. The default deadline is
// generous on purpose: a passing test never waits it out, and a sanitizer
// build on a loaded two-core machine can take seconds for a step that takes
// milliseconds on an idle one.
bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds deadline = std::chrono::seconds(20));

}  // namespace tavrin::test
