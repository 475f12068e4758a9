// The relay log: the last kLogLines lines in memory for the operator page,
// and each line appended to "tavrin_relay.log" in DATADIR, set aside as
// "tavrin_relay.log.1" when it reaches kLogFileLimit.
#include <cstdint>
#include <ctime>

#include "relay/relay_client.h"
#include "util/files.h"

namespace tavrin {

namespace {

std::string local_time_text(int64_t wall_ms, const char* format) {
  std::time_t t = static_cast<std::time_t>(wall_ms / 1000);
  std::tm lt{};
  localtime_r(&t, &lt);
  char buf[40];
  size_t n = std::strftime(buf, sizeof buf, format, &lt);
  return std::string(buf, n);
}

}  // namespace

void RelayClient::log(const std::string& text) {
  const int64_t now = engine_.clock->wall_ms();
  std::string path;
  {
    MutexLock g(log_mu_);
    ssh_log_.push_back(local_time_text(now, "%H:%M:%S") + " " + text);
    while (ssh_log_.size() > kLogLines) ssh_log_.pop_front();
    if (!ssh_log_path_) ssh_log_path_ = engine_.datadir + "/tavrin_relay.log";
    path = *ssh_log_path_;
  }
  // Opened for this one line and closed again, and set aside as
  // "tavrin_relay.log.1" when full, so the file never fills the disk. A
  // failure loses the line for the file only.
  (void)append_line(path, local_time_text(now, "%Y-%m-%dT%H:%M:%S") + " " + text + "\n", kLogFileLimit,
                    path + ".1");
}

std::vector<std::string> RelayClient::log_lines() const {
  MutexLock g(log_mu_);
  return {ssh_log_.begin(), ssh_log_.end()};
}

std::optional<std::string> RelayClient::log_path() const {
  MutexLock g(log_mu_);
  return ssh_log_path_;
}

}  // namespace tavrin
