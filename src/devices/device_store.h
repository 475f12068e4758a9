// The named keys of the devices that join the console from elsewhere (judges'
// phones, a scorer's tablet, a viewer's screen, a control surface), each with
// the role that says what it may do.
//
// A key is a secret handed out once, when the device is made: the store keeps
// only its SHA-256 digest, compares digests in constant time, and never writes
// a key to the console or to a file. Keys hold 192 bits from the system's
// secure random source, in URL-safe Base64 (32 characters), so they travel in
// a link's query as they are.
//
// The devices are kept in the data folder ("tavrin_devices.json"), written
// with atomic_write, readable by the owner only:
//   {"devices":[{"id","name","role","keyDigest" (hex),"created" (ms)}...]}
// A file that does not read at start is set aside (".unreadable-<ms>" after
// its name) with a console line, and the store starts empty. A revocation
// takes effect at once; when its file cannot be written, the store says so on
// the console and writes again at its next change.
//
// Thread-safe: any thread may call any member. A change writes its file with
// the store's write lock held (never the lock that authenticate() takes), so
// a key check never waits on the disk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/mutex.h"

namespace tavrin {

enum class DeviceRole { Operator, Judge, Scorer, Viewer, Control };

// "operator", "judge", "scorer", "viewer", "control"; nullopt for anything else.
std::optional<DeviceRole> role_from_text(std::string_view);
const char* role_text(DeviceRole);

struct Device {
  std::string id;    // 16 lower-case hexadecimal digits, unique in the store
  std::string name;  // 1..kDeviceNameMaxChars characters, no control characters
  DeviceRole role;
  std::int64_t created_ms;  // calendar milliseconds since 1970
};

inline constexpr const char* kDevicesFile = "tavrin_devices.json";
inline constexpr std::size_t kDeviceNameMaxChars = 40;
inline constexpr std::size_t kDevicesMax = 64;

// The name as a device keeps it (spaces around it trimmed), or "" when it
// cannot be a device's name: empty, longer than kDeviceNameMaxChars, not
// UTF-8, or holding control characters.
std::string device_name(std::string_view raw);

class DeviceStore {
 public:
  // Loads `file` (absent: no devices). `wall_ms` gives the creation times and
  // the set-aside suffix; by default the system's calendar clock.
  explicit DeviceStore(std::filesystem::path file, std::function<std::int64_t()> wall_ms = {});
  DeviceStore(const DeviceStore&) = delete;
  DeviceStore& operator=(const DeviceStore&) = delete;

  struct Created {
    Device device;
    std::string key;  // shown once; the store keeps only its digest
  };
  // nullopt: a name that is empty (after trimming spaces), too long, not UTF-8
  // or holding control characters; the store full; or its file not written (a
  // key that would not survive a restart is not handed out).
  std::optional<Created> create(std::string name, DeviceRole role) EXCLUDES(write_mu_, mu_);
  // False when no device has this id.
  bool revoke(const std::string& id) EXCLUDES(write_mu_, mu_);
  std::vector<Device> list() const EXCLUDES(mu_);  // creation order
  std::optional<Device> authenticate(std::string_view key) const EXCLUDES(mu_);
  // The same by the key's SHA-256 digest in lower-case hexadecimal, as the
  // relay passes on who sent a message; compared in constant time.
  std::optional<Device> authenticate_digest(std::string_view hex_digest) const EXCLUDES(mu_);
  // Every key's digest in lower-case hexadecimal, in creation order (what
  // the relay is told, so device links work through it).
  std::vector<std::string> key_digests() const EXCLUDES(mu_);
  std::optional<Device> find(const std::string& id) const EXCLUDES(mu_);

  const std::filesystem::path& file() const { return file_; }

 private:
  struct Entry {
    Device device;
    std::string digest;  // 32 bytes: SHA-256 of the key
  };
  std::string file_text() const REQUIRES(mu_);
  // Writes `text`; "" or the error text. Needs write_mu_, not mu_.
  std::string write(const std::string& text) REQUIRES(write_mu_);
  void load();

  const std::filesystem::path file_;
  const std::function<std::int64_t()> wall_ms_;
  // Taken before mu_; held across the disk write, so changes reach the file in
  // the order they were made.
  Mutex write_mu_ ACQUIRED_BEFORE(mu_);
  mutable Mutex mu_;
  std::vector<Entry> entries_ GUARDED_BY(mu_);
};

}  // namespace tavrin
