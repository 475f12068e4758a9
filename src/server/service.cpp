#include "server/service.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "platform/program.h"
#include "platform/socket.h"
#include "util/files.h"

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

void Service::open_ipv4() {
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
    if (n >= settings.connections_per_peer || descriptor_in_reserve(conn->fd(), settings.loopback_fd_reserve)) {
      if (n == 0) per_peer_.erase(conn->peer());
      conn->close();
      return;
    }
    ++n;
    peer_key = conn->peer();
  }
  auto& slot = conns_.emplace_back();
  slot.conn = conn;
  auto* slot_ptr = &slot;
  try {
    slot.thread = NativeThread(settings.connection_stack, [this, conn, slot_ptr, peer_key] {
      serve_connection(conn);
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
  if (it != per_peer_.end() && --it->second == 0) per_peer_.erase(it);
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
  // Wake every connection thread, then join them.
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
