/*
 * Keeps the list of known devices in memory, mirrors it to a JSON file, and recognises a device by
 * the SHA-256 digest of its key. The constructor loads the file; create() and revoke() change the
 * entries, take the new file text under mu_, then write it after releasing mu_, so lookups do not
 * wait for the disk. write_mu_ is taken before mu_ and held across the whole change. The key
 * itself is handed out once by create() and is never stored, so a lost key cannot be recovered
 * from here.
 */
#include "devices/device_store.h"

#include <chrono>
#include <cstdio>
#include <system_error>

#include "util/encoding.h"
#include "util/files.h"
#include "util/json_text.h"
#include "util/safe_text.h"

namespace tavrin {

namespace {

constexpr std::size_t kKeyBytes = 24;  // 192 bits
constexpr std::size_t kIdBytes = 8;

struct RoleName {
  DeviceRole role;
  const char* text;
};
// Used in both directions, and the texts are what the file holds: changing one makes files written
// earlier fail to load.
constexpr RoleName kRoles[] = {
    {DeviceRole::Operator, "operator"}, {DeviceRole::Judge, "judge"},     {DeviceRole::Scorer, "scorer"},
    {DeviceRole::Viewer, "viewer"},     {DeviceRole::Control, "control"},
};

std::int64_t system_wall_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

// Outer spaces are trimmed, but control characters and invalid UTF-8 refuse the name instead of
// being cleaned out. The length limit applies after trimming and counts characters, not bytes. "
// Table 1 " gives b = 2 and e = 8, so 7 characters are kept: "Table 1". An empty result means
// refused.
std::string device_name(std::string_view raw_view) {
  const std::string raw(raw_view);
  if (!is_valid_utf8(raw) || strip_controls(raw) != raw) return "";
  std::size_t b = raw.find_first_not_of(' ');
  if (b == std::string::npos) return "";
  std::size_t e = raw.find_last_not_of(' ');
  std::string name = raw.substr(b, e - b + 1);
  if (utf8_length(name) > kDeviceNameMaxChars) return "";
  return name;
}

namespace {

// Accepts lowercase digits only, the form hex_lower() writes: "1f" becomes the byte 1 * 16 + 15 =
// 31. Empty text decodes to an empty string, not to nullopt, so callers check the length as well.
std::optional<std::string> unhex(const std::string& text) {
  if (text.size() % 2) return std::nullopt;
  std::string out;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int h = digit(text[i]), l = digit(text[i + 1]);
    if (h < 0 || l < 0) return std::nullopt;
    out.push_back(static_cast<char>(h * 16 + l));
  }
  return out;
}

// Ids are the lowercase hex of kIdBytes random bytes: 8 bytes make 16 characters.
bool is_hex_id(const std::string& id) {
  if (id.size() != 2 * kIdBytes) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

std::optional<DeviceRole> role_from_text(std::string_view text) {
  for (const RoleName& r : kRoles)
    if (text == r.text) return r.role;
  return std::nullopt;
}

// A role without a row in kRoles is written as "viewer" and would come back from the file as
// Viewer, so a new role needs its row.
const char* role_text(DeviceRole role) {
  for (const RoleName& r : kRoles)
    if (r.role == role) return r.text;
  return "viewer";
}

// An empty wall_ms selects the system clock. load() runs in the body, once the members are set,
// because it may need the clock to name a file it sets aside.
DeviceStore::DeviceStore(std::filesystem::path file, std::function<std::int64_t()> wall_ms)
    : file_(std::move(file)), wall_ms_(wall_ms ? std::move(wall_ms) : system_wall_ms) {
  load();
}

// All or nothing: one bad entry refuses the whole file, and entries_ is replaced only after every
// entry has passed.
void DeviceStore::load() {
  const std::string path = file_.string();
  FileRead f = read_regular_file(path);
  // No file yet is a normal start with no devices, so nothing is renamed or reported.
  if (f.kind == FileRead::Kind::kAbsent) return;
  std::vector<Entry> loaded;
  bool ok = false;
  if (f.kind == FileRead::Kind::kRead) {
    if (auto j = parse_json_object(f.bytes)) {
      auto devs = j->find("devices");
      ok = devs != j->end() && devs->is_array() && devs->size() <= kDevicesMax;
      for (std::size_t i = 0; ok && i < devs->size(); ++i) {
        const json& d = (*devs)[i];
        // value() yields null for a missing member, which fails the type test. The lookups with []
        // below rely on this, as a const object must already hold the key.
        ok = d.is_object() && d.value("id", json()).is_string() && d.value("name", json()).is_string() &&
             d.value("role", json()).is_string() && d.value("keyDigest", json()).is_string() &&
             d.value("created", json()).is_number_integer();
        if (!ok) break;
        Entry e;
        e.device.id = d["id"].get<std::string>();
        e.device.name = device_name(d["name"].get<std::string>());
        auto role = role_from_text(d["role"].get<std::string>());
        auto digest = unhex(d["keyDigest"].get<std::string>());
        e.device.created_ms = d["created"].get<std::int64_t>();
        // A SHA-256 digest is 32 bytes, so keyDigest must be 64 hex digits.
        ok = is_hex_id(e.device.id) && !e.device.name.empty() && role && digest && digest->size() == 32;
        for (const Entry& other : loaded) ok = ok && other.device.id != e.device.id;
        if (!ok) break;
        e.device.role = *role;
        e.digest = *digest;
        loaded.push_back(std::move(e));
      }
    }
  }
  if (!ok) {
    // Set aside, never a reason to fail at start: the operator makes the
    // devices again, and the old keys, unknown now, open nothing.
    const std::string aside = path + ".unreadable-" + std::to_string(wall_ms_());
    std::error_code ec;
    std::filesystem::rename(file_, aside, ec);
    if (ec) std::printf("[Tavrin] Fichier illisible ignoré : %s (%s)\n", path.c_str(), ec.message().c_str());
    else std::printf("[Tavrin] Fichier illisible mis de côté : %s -> %s\n", path.c_str(), aside.c_str());
    std::fflush(stdout);
    return;
  }
  MutexLock lock(mu_);
  entries_ = std::move(loaded);
}

// Reads entries_, so the caller holds mu_.
std::string DeviceStore::file_text() const {
  json devs = json::array();
  for (const Entry& e : entries_)
    devs.push_back({{"id", e.device.id},
                    {"name", e.device.name},
                    {"role", role_text(e.device.role)},
                    {"keyDigest", hex_lower(e.digest)},
                    {"created", e.device.created_ms}});
  return to_indented_text(json{{"devices", devs}});
}

// Returns an empty string on success, else the error. Called with write_mu_ held and mu_ free.
std::string DeviceStore::write(const std::string& text) {
  std::error_code ec;
  if (file_.has_parent_path()) std::filesystem::create_directories(file_.parent_path(), ec);
  std::string err = atomic_write(file_.string(), text, FileAccess::kOwnerOnly);
  if (!err.empty()) {
    std::printf("[Tavrin] Appareils non enregistrés : %s (%s)\n", file_.string().c_str(), err.c_str());
    std::fflush(stdout);
  }
  return err;
}

std::optional<DeviceStore::Created> DeviceStore::create(std::string raw_name, DeviceRole role) {
  std::string name = device_name(raw_name);
  if (name.empty()) return std::nullopt;
  // Held until the write is over, so files are written in the order of the changes; otherwise an
  // older text could land last and undo a newer change.
  MutexLock wlock(write_mu_);
  Created made;
  std::string text;
  {
    MutexLock lock(mu_);
    if (entries_.size() >= kDevicesMax) return std::nullopt;
    Entry e;
    // Draws again while the id is taken, since revoke() and find() stop at the first entry with a
    // given id.
    do {
      e.device.id = hex_lower(secure_random_bytes(kIdBytes));
    } while ([&]() REQUIRES(mu_) {
      for (const Entry& o : entries_)
        if (o.device.id == e.device.id) return true;
      return false;
    }());
    e.device.name = name;
    e.device.role = role;
    e.device.created_ms = wall_ms_();
    made.key = random_token(kKeyBytes);
    // Only the digest goes into the entry; the key leaves through the returned value alone.
    e.digest = sha256(made.key);
    made.device = e.device;
    entries_.push_back(std::move(e));
    text = file_text();
  }
  if (!write(text).empty()) {
    // Taken back: a key the file does not hold would stop working at the next start.
    MutexLock lock(mu_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
      if (it->device.id == made.device.id) {
        entries_.erase(it);
        break;
      }
    return std::nullopt;
  }
  return made;
}

// False means only that the id is unknown. The entry leaves memory before the write starts, so
// authenticate() stops accepting its key without waiting for the disk.
bool DeviceStore::revoke(const std::string& id) {
  MutexLock wlock(write_mu_);
  std::string text;
  {
    MutexLock lock(mu_);
    bool found = false;
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
      if (it->device.id == id) {
        entries_.erase(it);
        found = true;
        break;
      }
    if (!found) return false;
    text = file_text();
  }
  (void)write(text);  // revoked in memory at once; a failed write is tried again at the next change
  return true;
}

std::vector<Device> DeviceStore::list() const {
  MutexLock lock(mu_);
  std::vector<Device> out;
  out.reserve(entries_.size());
  for (const Entry& e : entries_) out.push_back(e.device);
  return out;
}

std::optional<Device> DeviceStore::authenticate(std::string_view key) const {
  if (key.empty()) return std::nullopt;
  // Digests of equal length, each compared whole: the time says nothing about
  // which device, or how much of a key, matched.
  const std::string digest = sha256(key);
  MutexLock lock(mu_);
  std::optional<Device> found;
  // No early exit: the comparison stands before !found so that it still runs for every entry after
  // a match.
  for (const Entry& e : entries_)
    if (constant_time_equal(digest, e.digest) && !found) found = e.device;
  return found;
}

// Takes a digest in the form key_digests() returns and compares the decoded bytes, without hashing
// again.
std::optional<Device> DeviceStore::authenticate_digest(std::string_view hex_digest) const {
  auto digest = unhex(std::string(hex_digest));
  if (!digest || digest->size() != 32) return std::nullopt;
  MutexLock lock(mu_);
  std::optional<Device> found;
  for (const Entry& e : entries_)
    if (constant_time_equal(*digest, e.digest) && !found) found = e.device;
  return found;
}

std::vector<std::string> DeviceStore::key_digests() const {
  MutexLock lock(mu_);
  std::vector<std::string> out;
  for (const Entry& e : entries_) out.push_back(hex_lower(e.digest));
  return out;
}

std::optional<Device> DeviceStore::find(const std::string& id) const {
  MutexLock lock(mu_);
  for (const Entry& e : entries_)
    if (e.device.id == id) return e.device;
  return std::nullopt;
}

}  // namespace tavrin
