#include "server/service.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "platform/procstat.h"
#include "platform/program.h"
#include "platform/socket.h"
#include "prefs/prefs.h"
#include "server/match.h"
#include "util/encoding.h"
#include "util/files.h"
#include "util/json_text.h"

namespace fs = std::filesystem;

namespace tavrin {

ServicePaths resolve_paths(const std::string& exe_path, const char* (*getenv_fn)(const char*)) {
  ServicePaths p;
  std::string exe_dir = fs::path(exe_path).parent_path().string();
  if (exe_dir.empty()) exe_dir = ".";
  const std::string dev_base = exe_dir + "/resources";
  if (kPackageIsProgramFolder && is_regular_file(dev_base + "/minuteur_combat.html")) {
    p.packaged = true;
    p.BASE = dev_base;
    p.RUNDIR = exe_dir;
    if (const char* lad = getenv_fn("LOCALAPPDATA"); lad && *lad) p.DATADIR = std::string(lad) + "\\Tavrin";
    else p.DATADIR = exe_dir + "\\Tavrin";
  } else if (is_regular_file(dev_base + "/minuteur_combat.html")) {
    p.packaged = false;
    p.BASE = dev_base;
    p.RUNDIR = p.BASE + "/..";
    p.DATADIR = p.RUNDIR;
  } else {
    p.packaged = true;
    p.BASE = (fs::path(exe_dir) / ".." / "share" / "tavrin").lexically_normal().string();
    p.RUNDIR = exe_dir;
    if (const char* lad = getenv_fn("LOCALAPPDATA"); lad && *lad) {
      p.DATADIR = std::string(lad) + "/Tavrin";
    } else if (const char* xdg = getenv_fn("XDG_DATA_HOME"); xdg && *xdg) {
      // A folder beside an installed binary is not writable on Linux: use the
      // per-user data folder instead.
      p.DATADIR = std::string(xdg) + "/Tavrin";
    } else if (const char* home = getenv_fn("HOME"); home && *home) {
      p.DATADIR = std::string(home) + "/.local/share/Tavrin";
    } else {
      p.DATADIR = p.RUNDIR + "/Tavrin";
    }
  }
  if (const char* dd = getenv_fn("TAVRIN_DATA_DIR"); dd && *dd) p.DATADIR = dd;
  return p;
}

static const char* env_lookup(const char* name) { return std::getenv(name); }

bool valid_public_host(std::string_view h) {
  // A host name or IPv4 address, or an IPv6 literal in brackets, then an
  // optional ":port": what a browser writes in Host and Origin.
  if (h.empty() || h.size() > 255) return false;
  std::string_view name = h, port;
  if (h[0] == '[') {
    const size_t close = h.find(']');
    if (close == std::string_view::npos || close < 2) return false;
    for (char c : h.substr(1, close - 1))
      if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.')) return false;
    name = h.substr(0, close + 1);
    if (close + 1 < h.size()) {
      if (h[close + 1] != ':') return false;
      port = h.substr(close + 2);
      if (port.empty()) return false;
    }
  } else {
    const size_t colon = h.find(':');
    name = h.substr(0, colon);
    if (colon != std::string_view::npos) {
      port = h.substr(colon + 1);
      if (port.empty()) return false;
    }
    if (name.empty()) return false;
    for (char c : name)
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.')) return false;
  }
  if (port.size() > 5) return false;
  for (char c : port)
    if (c < '0' || c > '9') return false;
  return port.empty() || std::stoi(std::string(port)) <= 65535;
}

ServiceOptions options_from_environment(const std::string& exe_path) {
  ServiceOptions o;
  o.paths = resolve_paths(executable_path(exe_path.c_str()), env_lookup);
  if (const char* p = std::getenv("TAVRIN_PORT"); p && *p) {
    char* end = nullptr;
    long v = std::strtol(p, &end, 10);
    if (!end || *end || v < 0 || v > 65535) throw StartupError(std::string("[Tavrin] TAVRIN_PORT invalide : ") + p);
    o.port = static_cast<int>(v);
  }
  if (const char* h = std::getenv("TAVRIN_RELAY_HOST"); h) o.vps_host = h;
  if (const char* h = std::getenv("TAVRIN_PUBLIC_HOST"); h && *h) {
    if (!valid_public_host(h)) throw StartupError(std::string("[Tavrin] TAVRIN_PUBLIC_HOST invalide : ") + h);
    o.public_host = h;
  }
  if (const char* t = std::getenv("TAVRIN_TRUSTED_PROXY"); t && std::string(t) == "1") o.trust_proxy = true;
  return o;
}

std::string Service::export_dir() const {
  MutexLock g(export_dir_mu_);
  return export_dir_;
}

void Service::replace_export_dir(std::string dir) {
  MutexLock g(export_dir_mu_);
  export_dir_ = std::move(dir);
}

namespace {

// Settings::lan_connections_max, or fewer where the system's thread limits
// leave less than that above the loopback reserve.
size_t lan_cap_for(const Settings& s) {
  const std::optional<int64_t> headroom =
      s.thread_headroom_override >= 0 ? std::optional<int64_t>(s.thread_headroom_override) : thread_headroom();
  size_t cap = s.lan_connections_max;
  if (headroom) {
    const int64_t room = *headroom - s.loopback_thread_reserve;
    cap = std::min(cap, static_cast<size_t>(room > 0 ? room : 0));
  }
  return cap;
}

}  // namespace

std::string Service::control_token() const {
  MutexLock g(token_mu_);
  return control_token_;
}

namespace {

// A key as random_token(24) makes it: 32 characters of the URL-safe alphabet.
bool is_key_text(const std::string& k) {
  if (k.size() != 32) return false;
  for (char c : k)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
  return true;
}

std::string key_file_text(const std::string& key) { return compact(json{{"key", key}}); }

}  // namespace

void Service::load_control_token() {
  const std::string path = access_key_path();
  if (auto text = read_file(path)) {
    if (auto j = parse_json_object(*text)) {
      auto it = j->find("key");
      if (it != j->end() && it->is_string() && is_key_text(it->get<std::string>())) {
        MutexLock g(token_mu_);
        control_token_ = it->get<std::string>();
        return;
      }
    }
    std::printf("[Tavrin] Clé d'accès illisible, une nouvelle est créée : %s\n", path.c_str());
  }
  const std::string key = random_token(24);
  if (std::string err = atomic_write(path, key_file_text(key), FileAccess::kOwnerOnly); !err.empty())
    std::printf("[Tavrin] Clé d'accès non enregistrée (%s) : %s\n", path.c_str(), err.c_str());
  std::fflush(stdout);
  MutexLock g(token_mu_);
  control_token_ = key;
}

std::string Service::renew_control_token() {
  const std::string key = random_token(24);
  if (std::string err = atomic_write(access_key_path(), key_file_text(key), FileAccess::kOwnerOnly); !err.empty())
    return err;
  MutexLock g(token_mu_);
  control_token_ = key;
  return "";
}

std::string Service::issue_device_id() {
  std::string id = random_token(6);
  MutexLock g(devices_mu_);
  if (device_ids_.size() >= kDeviceIdsKept) device_ids_.pop_front();
  device_ids_.push_back(id);
  return id;
}

bool Service::known_device_id(const std::string& id) const {
  MutexLock g(devices_mu_);
  return std::find(device_ids_.begin(), device_ids_.end(), id) != device_ids_.end();
}

void Service::close_remote_connections() {
  MutexLock g(conns_mu_);
  for (auto& c : conns_)
    if (c.conn && !is_loopback_peer(c.conn->peer())) c.conn->close();
}

Service::Service(ServiceOptions opts, Assembly assemble)
    : settings(opts.settings), clock(opts.clock ? opts.clock : system_clock()) {
  // 1. Resource and run folders.
  BASE = opts.paths.BASE;
  RUNDIR = opts.paths.RUNDIR;
  // 2. Data folder.
  DATADIR = opts.paths.DATADIR;
  if (std::string err = create_directories(DATADIR); !err.empty())
    throw StartupError("[Tavrin] Impossible de créer le dossier de données " + DATADIR + " : " + err);
  // 3. Preferences file.
  CONFIG_PATH = DATADIR + "/tavrin_config.json";
  // 4. Default export folder, created at every start.
  export_dir_ = default_export_dir(DATADIR);
  if (std::string err = create_directories(export_dir_); !err.empty())
    throw StartupError("[Tavrin] Impossible de créer le dossier d'export " + export_dir_ + " : " + err);
  // 5. Port, the devices' access key (kept in the data folder across
  // restarts) and the relay room of this run.
  PORT = opts.port;
  load_control_token();
  ROOM_ID = random_token(12);
  // The named devices' keys; a file that does not read is set aside.
  devices = std::make_unique<DeviceStore>(DATADIR + "/" + kDevicesFile, [c = clock] { return c->wall_ms(); });
  // 6. Preferences; a saved export folder that still exists replaces the default.
  {
    MutexLock g(PREFS_LOCK);  // nobody else can hold it yet; taken so every PREFS access is under it
    PREFS = load_prefs(CONFIG_PATH);
    if (const auto& d = PREFS["exportDir"]; d.is_string() && !d.get_ref<const std::string&>().empty() &&
                                            is_directory(d.get_ref<const std::string&>()))
      export_dir_ = d.get<std::string>();
  }
  // The relay host and the public host, which the relay link (step 11) reads.
  VPS_HOST = opts.vps_host;
  PUBLIC_HOST = opts.public_host;
  TRUST_PROXY = opts.trust_proxy;
  // 7 to 12: the parts above this folder, in their order.
  parts_ = assemble(*this);
}

Service::~Service() { stop(); }

void Service::run_server() {
  // Every page, event stream and idle browser connection holds a descriptor;
  // the soft limit is often far below what the system allows.
  raise_descriptor_limit();
  open_ipv4();  // PORT is final before any worker reads it
  parts_->start(*this);
  open_ipv6();
}

void Service::stop() {
  if (stopped_) return;
  stopped_ = true;
  stopping_.store(true);
  // Pages hear that the service goes away (1001) instead of a dropped stream.
  parts_->close_sessions(*this);
  stop_serving();
  parts_->stop(*this);
}

void Service::open_ipv4() {
  // Fixed once, as serving starts; the service's own dozen threads come out
  // of the loopback reserve.
  lan_cap_ = lan_cap_for(settings);
  try {
    v4_ = std::make_unique<Listener>(AF_INET, "0.0.0.0", PORT);
  } catch (const std::exception& e) {
    throw StartupError("[Tavrin] Impossible d'ouvrir le port " + std::to_string(PORT) + " (0.0.0.0) : " + e.what());
  }
  if (PORT == 0) PORT = v4_->port();
}

void Service::open_ipv6() {
  try {
    v6_ = std::make_unique<Listener>(AF_INET6, "::1", PORT);
    v6_thread_ = Worker("srv-ipv6", [this](std::stop_token) { serve(*v6_); });
    std::printf("[IPv6] Serveur demarré sur [::1]:%d\n", PORT);
  } catch (const std::exception& e) {
    std::printf("[IPv6] Non demarré : %s\n", e.what());
  }
  std::fflush(stdout);
}

void Service::serve_ipv4() {
  if (v4_) serve(*v4_);
}

void Service::serve_ipv4_in_background() {
  v4_thread_ = Worker("srv-ipv4", [this](std::stop_token) { serve_ipv4(); });
}

void Service::serve(Listener& l) {
  while (auto conn = l.accept()) {
    if (stopping_.load()) {
      conn->close();
      break;
    }
    spawn_connection(std::move(conn));
  }
}

void Service::spawn_connection(std::shared_ptr<TcpConnection> conn) {
  MutexLock g(conns_mu_);
  // Join the threads that have finished since the last accept.
  for (auto it = conns_.begin(); it != conns_.end();) {
    if (it->done) it = conns_.erase(it);  // NativeThread's destructor joins
    else ++it;
  }
  if (stopping_.load()) {
    conn->close();
    return;
  }
  // Addresses other than loopback are counted; loopback is never refused.
  std::string peer_key;
  if (!is_loopback_peer(conn->peer())) {
    size_t& n = per_peer_[conn->peer()];
    if (n >= settings.connections_per_peer || lan_total_ >= lan_cap_.load() ||
        descriptor_in_reserve(conn->fd(), settings.loopback_fd_reserve)) {
      if (n == 0) per_peer_.erase(conn->peer());
      conn->close();
      return;
    }
    ++n;
    ++lan_total_;
    peer_key = conn->peer();
  }
  auto& slot = conns_.emplace_back();
  slot.conn = conn;
  auto* slot_ptr = &slot;
  try {
    slot.thread = NativeThread(settings.connection_stack, [this, conn, slot_ptr, peer_key] {
      parts_->serve_connection(*this, conn);
      conn->close();
      MutexLock g2(conns_mu_);
      slot_ptr->done = true;
      slot_ptr->conn.reset();
      if (!peer_key.empty()) release_peer_locked(peer_key);
    });
  } catch (...) {
    conns_.pop_back();
    if (!peer_key.empty()) release_peer_locked(peer_key);
    conn->close();
  }
}

void Service::release_peer_locked(const std::string& peer) {
  auto it = per_peer_.find(peer);
  if (it == per_peer_.end()) return;
  --lan_total_;
  if (--it->second == 0) per_peer_.erase(it);
}

size_t Service::live_connections() const {
  MutexLock g(conns_mu_);
  size_t n = 0;
  for (const auto& c : conns_) n += c.done ? 0 : 1;
  return n;
}

void Service::stop_serving() {
  if (v4_) v4_->close();
  if (v6_) v6_->close();
  v4_thread_.stop();
  v6_thread_.stop();
  // Wake every connection thread, then join them (an event stream may be
  // waiting on its feed rather than on its socket).
  feed.close_events();
  std::list<ConnThread> conns;
  {
    MutexLock g(conns_mu_);
    for (auto& c : conns_)
      if (c.conn) c.conn->close();
    conns.splice(conns.end(), conns_);
  }
  for (auto& c : conns) c.thread.join();
  conns.clear();
}

}  // namespace tavrin
