/*
 * Runs a relay node: one epoll loop that joins consoles to the windows of their rooms, and to
 * other nodes through Redis. A connection starts as an HTTP request and becomes a console, a
 * WebSocket window or an event stream, or gets one answer and is closed. Snapshots flow from the
 * console through fan_out() to windows and Redis; actions flow back through to_console().
 * Connections and rooms are changed only from the loop, and a killed connection stays allocated
 * until reap() ends the round, so pointers to it hold until then.
 */
#include "relaynode/node.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "relaynode/frames.h"
#include "relaynode/redis_link.h"
#include "util/encoding.h"
#include "util/json_text.h"
#include "util/zstream.h"
#include "wire/request_reader.h"
#include "ws/ws_codec.h"

namespace tavrin::relaynode {

// SHA-256 as lowercase hex: 32 bytes become 64 characters, the form is_digest() accepts. Rooms,
// announcements and "relayKey" carry this digest in place of the key.
std::string key_digest(std::string_view key) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(key.data(), key.size(), md, &n, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    // High half first: the byte 0xA5 becomes "a5".
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

namespace {

using Clock = std::chrono::steady_clock;
using ms = std::chrono::milliseconds;

// Also the slack that on_readable() allows over one message's limit.
constexpr size_t kMaxHead = 16 * 1024;
constexpr size_t kMaxBody = 4096;
// A window whose unsent output is over this skips snapshots until it drains
// (each snapshot is the whole state, so the next one makes up for it).
constexpr size_t kSkipAbove = 128 * 1024;
// Unsent output over this, or no write progress for kStallLimit: the window goes.
constexpr size_t kDropAbove = 4 * 1024 * 1024;
// Tested only while output is waiting, so a connection with nothing to send cannot stall.
constexpr auto kStallLimit = std::chrono::seconds(20);
// A console is pinged every second and given up after five without input, so its windows soon
// learn of a dead link. Windows get slower limits, where about three pings can go unanswered.
constexpr auto kConsolePing = std::chrono::seconds(1);
constexpr auto kConsoleSilent = std::chrono::seconds(5);
constexpr auto kWindowPing = std::chrono::seconds(15);
constexpr auto kWindowSilent = std::chrono::seconds(45);
// Other nodes take a room as silent after kBeatLimit, so about three announcements in a row must
// be lost before they tell their windows.
constexpr auto kAnnounceEvery = ms(500);
// A remote room unheard of for this long is being resumed (its node or Redis is away).
constexpr auto kBeatLimit = ms(1500);
// Time for a closing connection to drain its output and for the peer to end its side; tick() kills
// it afterwards.
constexpr auto kCloseGrace = std::chrono::seconds(2);

// These are shared constants because tell() recognises kLive by its address: an equal text from
// elsewhere would be taken for a bad-news state.
const char* const kGone = R"({"action":"relayState","console":"gone"})";
const char* const kLive = R"({"action":"relayState","console":"live"})";
const char* const kResuming = R"({"action":"relayState","relay":"resuming"})";

// An empty string passes, so the callers check the length as well. The alphabet has no colon or
// slash, so a room id fits into a path or a Redis channel name as it is.
bool key_chars(std::string_view s) {
  for (char c : s) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) {
      return false;
    }
  }
  return true;
}
bool is_room_id(std::string_view s) { return s.size() == 16 && key_chars(s); }
bool is_console_token(std::string_view s) { return s.size() == 32 && key_chars(s); }
// A console token of 32 characters passes this test too, which lets the console's own key open a
// window with the Control role.
bool is_window_key(std::string_view s) { return s.size() >= 16 && s.size() <= 128 && key_chars(s); }
// Uppercase hex is refused, because digests are compared as text with the lowercase output of
// key_digest().
bool is_digest(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The raw value of `name` in a query string, "" when absent (never decoded:
// keys are of an alphabet that needs no encoding).
std::string query_value(std::string_view query, std::string_view name) {
  // The first match wins: "tok=a&tok=b" gives "a" for "tok". A part without "=" is passed over.
  while (!query.empty()) {
    const size_t amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    const size_t eq = part.find('=');
    if (eq != std::string_view::npos && part.substr(0, eq) == name) return std::string(part.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return {};
}

// The request reader over bytes already received.
class BufferSource final : public ByteSource {
 public:
  // Holds a view and no copy, so the bytes must stay in place while the reader works; on_head()
  // erases them only after the parse. When they run out, read() returns 0, as at end of stream.
  explicit BufferSource(std::string_view b) : b_(b) {}
  ssize_t read(void* buf, size_t n) override {
    const size_t k = std::min(n, b_.size());
    std::memcpy(buf, b_.data(), k);
    b_.remove_prefix(k);
    return static_cast<ssize_t>(k);
  }

 private:
  std::string_view b_;
};

// Watch: follows the match. Control: the console's own key or one it named;
// its messages go to the console as they are. Device: a named device's key
// (a judge's phone...): its messages go to the console with "relayKey" set to
// the key's digest, so the console applies them with that device's role.
enum class Role { Watch, Control, Device };

const char* role_word(Role r) { return r == Role::Control ? "control" : r == Role::Device ? "device" : "watch"; }
// An unknown word becomes Watch, the role whose messages are never passed to the console.
Role role_of_word(const std::string& w) {
  return w == "control" ? Role::Control : w == "device" ? Role::Device : Role::Watch;
}

struct Room;

// One accepted socket through all its stages. The kind goes from Head, by way of Body for a POST,
// to Console, Window or Events, or stays until a final answer. A closing connection is still read,
// but its input is thrown away; a dead one has left epoll and waits in dying_ for reap().
struct Conn {
  enum Kind { Head, Body, Console, Window, Events };
  int fd = -1;
  Kind kind = Head;
  std::string in;
  std::string out;
  bool dead = false;
  bool closing = false;  // a close frame or a final answer is queued: no more output after it
  // Whether EPOLLOUT is asked for at present, so update_events() makes a system call only on a
  // change.
  bool want_out = false;
  // The deadline counts for Head, Body and closing connections. Later kinds are judged by
  // last_input for silence, where the kind has such a limit, and by last_progress for stalled
  // output.
  Clock::time_point opened, deadline, last_input, last_progress, last_ping;
  // Body: the request waiting for its body.
  Request req;
  size_t body_len = 0;
  // Console, Window and Events.
  std::string room;
  Role role = Role::Watch;
  std::string key_digest;  // a Device window's key, by its digest
  // The limit here is a placeholder; start_console() and start_window() put in an assembler with
  // the limit of their kind.
  MessageAssembler assembler{4096};
  // Console and Window: the peer agreed to compressed messages, the node's
  // compressor keeping to a window of this many bits (0: not agreed).
  int deflate_bits = 0;
  // Events: the stream's gzip compressor, for a window that takes gzip (one
  // per stream: an event that repeats most of the one before costs little).
  std::unique_ptr<DeflateStream> gz;
  // The window's message allowance, refilled by elapsed time in spend(); it may hold a fraction.
  double tokens = 0;
  Clock::time_point tokens_at;
  bool told_state = false;  // a window was told "gone" or "resuming" and not yet "live"
};

// A room as this node knows it, with its console linked here or to another node. While console is
// set, owner is this node's id. A remote room is judged by its beat, a local one by its console's
// socket.
struct Room {
  std::string id;
  std::string owner;  // the node holding the console: this node's id when it is here
  Conn* console = nullptr;
  std::string control;  // digest of the console's key, which also controls
  std::vector<std::pair<std::string, Role>> keys;  // further digests the console gave
  // Only a remote room becomes Resuming. A Gone room stays with its windows for the room's time to
  // live, so that a console coming back finds them.
  enum class St { Live, Resuming, Gone } st = St::Live;
  // beat is the last sign of life from a remote owner; gone_at starts the time after which tick()
  // closes the windows and forgets the room.
  Clock::time_point beat, gone_at;
  MessageFrames newest;  // the newest snapshot, and its frames as sent to the windows
  Clock::time_point newest_at;
  // The pointers are borrowed from conns_. reap() takes each one out before it frees the
  // connection, finding the room by Conn::room.
  std::unordered_set<Conn*> windows;  // WebSocket windows and event streams
  // What this node has subscribed to for the room, kept by sync_subscriptions() so that it asks
  // Redis only on a change.
  bool snap_sub = false, act_sub = false;
};

// The connection serves one request, hence "Connection: close"; answer() then ends the sending
// side once this text is out.
std::string http_answer(int status, std::string_view reason, std::string_view type, std::string_view body) {
  std::string a = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  if (!type.empty()) a += "Content-Type: " + std::string(type) + "\r\n";
  a += "Content-Length: " + std::to_string(body.size()) + "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
  a.append(body);
  return a;
}

class Node {
 public:
  explicit Node(const NodeOptions& o) : opt_(o) {}
  int run(std::atomic<bool>& stop);

 private:
  // I/O
  void accept_all();
  void on_readable(Conn* c);
  void on_writable(Conn* c);
  void send(Conn* c, std::string_view bytes);
  void flush(Conn* c);
  void update_events(Conn* c);
  void kill(Conn* c);
  void reap();
  void answer(Conn* c, int status, std::string_view reason, std::string_view body = {},
              std::string_view type = {});
  void ws_close(Conn* c, int code, std::string_view reason = {});

  // HTTP
  void on_head(Conn* c);
  void on_request(Conn* c);
  void start_console(Conn* c, const std::string& room, const std::string& tok);
  void start_window(Conn* c, const std::string& room, const std::string& key, bool events, bool gzip = false);
  // One whole event to an event-stream window, compressed when its stream is.
  void send_event(Conn* c, const std::string& event);
  void post_control(Conn* c, const std::string& room, const std::string& key);
  bool upgrade(Conn* c);
  std::optional<Role> role_of(const Room& r, std::string_view key) const;

  // WebSocket
  void on_frames(Conn* c);
  void on_console_message(Conn* c, std::string&& text);
  void on_window_message(Conn* c, std::string&& text);
  // One message (or ping) off the window's rate; false when it is spent (the window is being closed).
  bool spend(Conn* c);

  // Rooms
  void fan_out(Room& r, const std::string& snapshot);
  void tell(Room& r, const char* state);
  void console_gone(Room& r);
  void to_console(Room& r, std::string_view action);
  void announce(const Room& r);
  void sync_subscriptions(Room& r);
  void on_redis(RedisLink::Event&& e);
  void tick();
  std::string status_json() const;

  NodeOptions opt_;
  int ep_ = -1, listen_fd_ = -1, wake_fd_ = -1;
  // Owns the connections, by descriptor. An entry goes only in reap(), together with its
  // descriptor, so a new socket cannot get a number that is still listed.
  std::unordered_map<int, std::unique_ptr<Conn>> conns_;
  std::vector<Conn*> dying_;
  std::unordered_map<std::string, Room> rooms_;
  std::unique_ptr<RedisLink> redis_;
  Clock::time_point next_announce_;
  // Compared with Room::owner to tell rooms held here from remote ones, so two nodes on one Redis
  // must not share it.
  std::string id_;
  // Counters for /status.
  unsigned long long snapshots_in_ = 0, frames_out_ = 0, skipped_ = 0, refused_ = 0, ended_windows_ = 0;
};


// Returns 1 when the sockets cannot be set up, 2 when the host is not an IPv4 address, and 0 once
// the loop has ended.
int Node::run(std::atomic<bool>& stop) {
  id_ = opt_.node_id.empty() ? random_token(6) : opt_.node_id;
  ep_ = epoll_create1(EPOLL_CLOEXEC);
  // Lets the Redis link wake epoll_wait() like any other readable descriptor.
  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (ep_ < 0 || wake_fd_ < 0 || listen_fd_ < 0) {
    std::perror("tavrin-relay");
    return 1;
  }
  int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(opt_.port));
  if (inet_pton(AF_INET, opt_.host.c_str(), &sa.sin_addr) != 1) {
    std::fprintf(stderr, "tavrin-relay: --listen needs an IPv4 address, not %s\n", opt_.host.c_str());
    return 2;
  }
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(listen_fd_, 1024) != 0) {
    std::fprintf(stderr, "tavrin-relay: cannot listen on %s:%d: %s\n", opt_.host.c_str(), opt_.port,
                 std::strerror(errno));
    return 1;
  }
  // Reads the address back, so that with port 0 the line printed below shows the port the system
  // chose.
  socklen_t sl = sizeof sa;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &sl);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = listen_fd_;
  epoll_ctl(ep_, EPOLL_CTL_ADD, listen_fd_, &ev);
  ev.data.fd = wake_fd_;
  epoll_ctl(ep_, EPOLL_CTL_ADD, wake_fd_, &ev);

  if (opt_.redis) {
    const int wfd = wake_fd_;
    // The callback does nothing but write to the eventfd. The events themselves are taken in the
    // loop below, which keeps all changes to rooms in one place without a lock.
    redis_ = std::make_unique<RedisLink>(*opt_.redis, [wfd] {
      uint64_t v = 1;
      (void)!::write(wfd, &v, sizeof v);
    });
    redis_->subscribe("tavrin:rooms");
    redis_->start();
  }
  std::printf("relay node listening on %s:%d\n", opt_.host.c_str(), ntohs(sa.sin_port));
  std::fflush(stdout);

  std::vector<epoll_event> evs(512);
  auto next_tick = Clock::now();
  while (!stop.load()) {
    // The 50 ms limit lets the loop notice stop and reach tick() when no socket has anything to
    // report.
    const int n = epoll_wait(ep_, evs.data(), static_cast<int>(evs.size()), 50);
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < n; ++i) {
      const int fd = evs[i].data.fd;
      if (fd == listen_fd_) {
        accept_all();
        continue;
      }
      if (fd == wake_fd_) {
        // The read sets the counter back to zero; left unread, the descriptor would be reported
        // again at once. Several writes before this read count as one wake.
        uint64_t v;
        (void)!::read(wake_fd_, &v, sizeof v);
        if (redis_) {
          for (auto& e : redis_->take_events()) on_redis(std::move(e));
        }
        continue;
      }
      auto it = conns_.find(fd);
      if (it == conns_.end()) continue;
      Conn* c = it->second.get();
      // An earlier event of this round may have killed the connection, which stays listed until
      // reap().
      if (c->dead) continue;
      if (evs[i].events & EPOLLOUT) on_writable(c);
      // Hang-ups and errors go the same way as input, because recv() then reports the end or the
      // error. The write just before may have killed the connection, hence the second look.
      if (!c->dead && (evs[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR))) on_readable(c);
    }
    const auto now = Clock::now();
    if (now >= next_tick) {
      tick();
      next_tick = now + ms(100);
    }
    // Last in the round, when no loop over windows or connections is running that could still hold
    // a pointer to a dead one.
    reap();
  }
  if (redis_) redis_->stop();
  for (auto& [fd, c] : conns_) ::close(fd);
  ::close(listen_fd_);
  ::close(wake_fd_);
  ::close(ep_);
  return 0;
}

void Node::accept_all() {
  for (;;) {
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;  // EAGAIN, or out of descriptors: the next round tries again
    // Taken and closed at once: left in the queue, it would keep the listening socket readable and
    // wake the loop again and again.
    if (conns_.size() >= opt_.max_connections) {
      ::close(fd);
      ++refused_;
      continue;
    }
    int one = 1;
    // Small frames go out at once and do not wait to be joined with later ones.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto c = std::make_unique<Conn>();
    c->fd = fd;
    c->opened = c->last_input = c->last_progress = c->last_ping = Clock::now();
    c->deadline = c->opened + ms(opt_.head_ms);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev);
    conns_[fd] = std::move(c);
  }
}

void Node::on_readable(Conn* c) {
  char buf[16384];
  for (;;) {
    const ssize_t r = ::recv(c->fd, buf, sizeof buf, 0);
    if (r > 0) {
      c->last_input = Clock::now();
      if (c->closing) continue;  // after our close: read and forget
      c->in.append(buf, static_cast<size_t>(r));
      // Nobody sends more than one frame's bound ahead: a peer that does is flooding.
      const size_t bound = (c->kind == Conn::Console ? opt_.max_console_message : opt_.max_window_message) + kMaxHead;
      // Complete frames are taken out first, and only a rest still over the bound ends the
      // connection. With a message limit of 4096 the cut-off is 4096 + 16384 + 16384 = 36864
      // bytes. Connections still in their HTTP stage are held to the window's limit.
      if (c->in.size() > bound + sizeof buf) {
        if (c->kind == Conn::Window || c->kind == Conn::Console) on_frames(c);
        if (c->dead || c->closing) return;
        if (c->in.size() > bound + sizeof buf) return kill(c);
      }
      // A short read means the socket is most likely empty, which saves a call; epoll reports
      // anything left in the next round.
      if (static_cast<size_t>(r) < sizeof buf) break;
      continue;
    }
    if (r == 0) {
      if (c->kind == Conn::Console) {
        // The room is declared gone only if this socket is still its console. After a relink, the
        // end of the old socket must not take down the new link.
        if (auto it = rooms_.find(c->room); it != rooms_.end() && it->second.console == c) console_gone(it->second);
      }
      return kill(c);
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    return kill(c);
  }
  if (c->closing) return;
  switch (c->kind) {
    case Conn::Head:
      on_head(c);
      break;
    case Conn::Body:
      if (c->in.size() >= c->body_len) on_request(c);
      break;
    case Conn::Console:
    case Conn::Window:
      on_frames(c);
      break;
    case Conn::Events:
      // An event stream has no upward channel, so whatever the peer sends is dropped and cannot
      // pile up.
      c->in.clear();
      break;
  }
}

void Node::on_writable(Conn* c) { flush(c); }

// Queues the bytes and writes what the socket takes now. A failed write or an overfull queue kills
// the connection here, so a caller that goes on with it has to look at dead.
void Node::send(Conn* c, std::string_view bytes) {
  if (c->dead || c->closing) return;
  c->out.append(bytes);
  flush(c);
}

void Node::flush(Conn* c) {
  while (!c->out.empty()) {
    const ssize_t w = ::send(c->fd, c->out.data(), c->out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w > 0) {
      c->out.erase(0, static_cast<size_t>(w));
      c->last_progress = Clock::now();
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (c->kind == Conn::Console) {
      if (auto it = rooms_.find(c->room); it != rooms_.end() && it->second.console == c) console_gone(it->second);
    }
    return kill(c);
  }
  if (c->out.empty()) c->last_progress = Clock::now();
  // The sending side is ended only when the queue is empty, so the final answer or close frame
  // goes out before the end of stream.
  if (c->out.empty() && c->closing) {
    ::shutdown(c->fd, SHUT_WR);
    // The peer's answer to our close (or its own end) comes as end of stream; kill() follows then or at the grace time.
  }
  if (c->out.size() > kDropAbove) return kill(c);
  update_events(c);
}

// EPOLLOUT is asked for only while output waits: an idle socket is nearly always writable and
// would wake the loop without pause.
void Node::update_events(Conn* c) {
  const bool want = !c->out.empty();
  if (want == c->want_out || c->dead) return;
  c->want_out = want;
  epoll_event ev{};
  ev.events = EPOLLIN | (want ? EPOLLOUT : 0u);
  ev.data.fd = c->fd;
  epoll_ctl(ep_, EPOLL_CTL_MOD, c->fd, &ev);
}

// Marks the connection and queues it for reap(); a second call does nothing. The descriptor stays
// open and the entries in conns_ and Room::windows stay put, so loops over either may call this
// while they iterate.
void Node::kill(Conn* c) {
  if (c->dead) return;
  c->dead = true;
  epoll_ctl(ep_, EPOLL_CTL_DEL, c->fd, nullptr);
  dying_.push_back(c);
}

void Node::reap() {
  // Telling a room that its console is gone may end more connections: dying_ grows while it is read.
  for (size_t i = 0; i < dying_.size(); ++i) {
    Conn* c = dying_[i];
    if (!c->room.empty()) {
      if (auto it = rooms_.find(c->room); it != rooms_.end()) {
        Room& r = it->second;
        if (r.console == c) console_gone(r);
        // console_gone() does nothing for a room already Gone, so the pointer is cleared here
        // before its connection is freed.
        if (r.console == c) r.console = nullptr;
        if (r.windows.erase(c)) {
          ++ended_windows_;
          sync_subscriptions(r);
        }
      }
    }
    // Copied out first, because erasing the entry frees c.
    const int fd = c->fd;
    ::close(fd);
    conns_.erase(fd);
  }
  dying_.clear();
}

void Node::answer(Conn* c, int status, std::string_view reason, std::string_view body, std::string_view type) {
  send(c, http_answer(status, reason, type, body));
  // Set after send(), which refuses output on a closing connection. The second flush() below is
  // needed because the first ran before the flag was set: if that one emptied the queue, only
  // another pass ends the sending side. ws_close() works the same way.
  c->closing = true;
  c->deadline = Clock::now() + kCloseGrace;
  flush(c);
}

void Node::ws_close(Conn* c, int code, std::string_view reason) {
  send(c, ws_encode_frame(WS_CLOSE, close_payload(code, reason)));
  c->closing = true;
  c->deadline = Clock::now() + kCloseGrace;
  flush(c);
}

// ---- HTTP -------------------------------------------------------------------------------------

void Node::on_head(Conn* c) {
  const size_t end = c->in.find("\r\n\r\n");
  // An unfinished head waits for more input until the deadline set at accept, or until it outgrows
  // kMaxHead.
  if (end == std::string::npos) {
    if (c->in.size() > kMaxHead) answer(c, 431, "Request Header Fields Too Large");
    return;
  }
  // The reader gets the head with its blank line and nothing after it; body bytes that came along
  // stay in c->in.
  BufferSource src(std::string_view(c->in).substr(0, end + 4));
  ReaderLimits lim;
  lim.max_line = kMaxHead;
  lim.max_head = kMaxHead;
  lim.max_headers = 64;
  lim.max_body = kMaxBody;
  RequestReader reader(src, lim);
  c->req = Request{};
  HeadResult h = reader.read_head(c->req);
  if (h.kind != HeadResult::Ok) return answer(c, 400, "Bad Request");
  c->in.erase(0, end + 4);
  if (c->req.method == "POST") {
    // The Body stage waits for a declared number of bytes and cannot follow chunks.
    if (c->req.header("Transfer-Encoding")) return answer(c, 411, "Length Required");
    const uint64_t n = content_length_of(c->req);
    if (n > kMaxBody) return answer(c, 413, "Payload Too Large");
    c->body_len = static_cast<size_t>(n);
    c->kind = Conn::Body;
    // The body gets a time limit of its own, counted from the end of the head.
    c->deadline = Clock::now() + ms(opt_.head_ms);
    // The body may have come in the same read as the head, and then no further input event would
    // start the request.
    if (c->in.size() >= c->body_len) on_request(c);
    return;
  }
  on_request(c);
}

void Node::on_request(Conn* c) {
  const Request& q = c->req;
  const std::string& target = q.target;
  const size_t qm = target.find('?');
  const std::string path = target.substr(0, qm);
  const std::string query = qm == std::string::npos ? "" : target.substr(qm + 1);
  const std::string tok = query_value(query, "tok");

  // Splits a path after its prefix into room and rest: "/live/abcdefghijklmnop/ws" gives
  // "abcdefghijklmnop" and "/ws". False when the prefix differs or the id is malformed. rest is a
  // view into path, so it must not outlive this call.
  auto segs = [&](std::string_view prefix, std::string& room, std::string_view& rest) {
    if (!std::string_view(path).starts_with(prefix)) return false;
    std::string_view p = std::string_view(path).substr(prefix.size());
    const size_t slash = p.find('/');
    room.assign(p.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : p.substr(slash);
    return is_room_id(room);
  };
  std::string room;
  std::string_view rest;
  if (q.method == "GET" && segs("/relay/upstream/", room, rest) && rest.empty()) {
    // Only the token's form is checked here; whether it owns the room is decided in
    // start_console().
    if (!is_console_token(tok)) return answer(c, 403, "Forbidden");
    return start_console(c, room, tok);
  }
  if (segs("/live/", room, rest)) {
    if (q.method == "GET" && rest == "/ws") return start_window(c, room, tok, false);
    if (q.method == "GET" && rest == "/api/state") return start_window(c, room, tok, true, accepts_gzip(q));
    if (rest == "/api/control") {
      if (q.method != "POST") return answer(c, 405, "Method Not Allowed");
      return post_control(c, room, tok);
    }
    return answer(c, 404, "Not Found");
  }
  // Asked by nginx for the pages (auth_request): 200 while the room's console is linked.
  if (q.method == "GET" && segs("/alive/", room, rest) && rest.empty()) {
    auto it = rooms_.find(room);
    // A Resuming room answers 404 here as well, although its windows stay connected.
    const bool live = it != rooms_.end() && it->second.st == Room::St::Live;
    return live ? answer(c, 200, "OK", "{\"ok\":true}", "application/json") : answer(c, 404, "Not Found");
  }
  if (q.method == "GET" && path == "/status") return answer(c, 200, "OK", status_json(), "application/json");
  answer(c, 404, "Not Found");
}

// Checks the handshake and sends the 101 answer, noting the agreed compression in deflate_bits.
// After false the connection has had its answer or is dead, and the caller must leave it alone.
bool Node::upgrade(Conn* c) {
  const Request& q = c->req;
  const std::string* up = q.header("Upgrade");
  const std::string* key = q.header("Sec-WebSocket-Key");
  const std::string* ver = q.header("Sec-WebSocket-Version");
  if (!up || !iequals(*up, "websocket") || !key || key->size() != 24 || !ver || *ver != "13") {
    answer(c, 400, "Bad Request");
    return false;
  }
  // Compressed messages when the peer offers them (browsers do, and so does
  // the console; nginx passes the offer and the answer through).
  send(c, upgrade_answer(*key, q.header_list("Sec-WebSocket-Extensions"), c->deflate_bits));
  return !c->dead;
}

// Finds what a key may do in the room, or nothing for a malformed or unknown key: even watching
// needs a key the console named. The console's own key is tried first and wins over a listed role.
std::optional<Role> Node::role_of(const Room& r, std::string_view key) const {
  if (!is_window_key(key)) return std::nullopt;
  const std::string d = key_digest(key);
  std::optional<Role> found;
  if (constant_time_equal(d, r.control)) found = Role::Control;
  // Goes through the whole list even after a match, so the time taken does not show which entry
  // matched.
  for (const auto& [digest, role] : r.keys) {
    if (constant_time_equal(d, digest) && !found) found = role;
  }
  return found;
}

void Node::start_console(Conn* c, const std::string& id, const std::string& tok) {
  const std::string digest = key_digest(tok);
  auto it = rooms_.find(id);
  if (it != rooms_.end()) {
    Room& r = it->second;
    // A room that is Live or Resuming belongs to the token whose digest it holds; once Gone, any
    // console may take the id. This is settled before the upgrade, so a refusal is still a plain
    // HTTP answer.
    const bool claimed = r.st != Room::St::Gone;
    if (claimed && !constant_time_equal(digest, r.control)) {
      ++refused_;
      return answer(c, 403, "Forbidden");  // the room is another console's
    }
    if (r.st == Room::St::Gone && !constant_time_equal(digest, r.control)) {
      // A new console under the id of one that went: the old windows belong to the old one.
      for (Conn* w : std::vector<Conn*>(r.windows.begin(), r.windows.end())) {
        // A WebSocket window gets a close frame with the reason; an event stream has no such
        // message and is cut.
        if (w->kind == Conn::Window) ws_close(w, CLOSE_GOING_AWAY, "console gone");
        else kill(w);
      }
      r.keys.clear();
    }
  } else {
    it = rooms_.emplace(id, Room{}).first;
    it->second.id = id;
  }
  if (!upgrade(c)) return;
  Room& r = it->second;
  if (r.console && r.console != c) ws_close(r.console, CLOSE_GOING_AWAY, "replaced");  // the same console, relinked
  // Read after the old link is closed: a failed write there runs console_gone(), and the windows
  // then need the "live" word below.
  const bool was_live = r.st == Room::St::Live;
  r.console = c;
  r.owner = id_;
  r.control = digest;
  r.st = Room::St::Live;
  // A window that opens before the new link's first snapshot must not be given one from the old
  // link.
  r.newest.clear();
  c->kind = Conn::Console;
  c->room = id;
  c->assembler = MessageAssembler(opt_.max_console_message);
  // Has to follow the new assembler, which starts with compression not allowed.
  c->assembler.allow_compressed(c->deflate_bits != 0);
  c->last_ping = Clock::now();
  if (!was_live) tell(r, kLive);
  sync_subscriptions(r);
  announce(r);
}

void Node::send_event(Conn* c, const std::string& event) {
  if (c->gz) send(c, c->gz->flush(event));
  else send(c, event);
}

void Node::start_window(Conn* c, const std::string& id, const std::string& key, bool events, bool gzip) {
  auto it = rooms_.find(id);
  std::optional<Role> role;
  // A window may join a Resuming room and wait there. An unknown room, a gone one and a wrong key
  // all get the same 403.
  if (it != rooms_.end() && it->second.st != Room::St::Gone) role = role_of(it->second, key);
  if (!role) {
    ++refused_;
    return answer(c, 403, "Forbidden");
  }
  Room& r = it->second;
  if (events) {
    // A window of 4 KB holds the event before, in about 32 KB of memory.
    if (gzip) c->gz = std::make_unique<DeflateStream>(DeflateStream::Wrap::Gzip, 12, 5);
    // The headers go out through send(), not send_event(): only the events after them belong to
    // the compressed body.
    send(c, std::string("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n") +
                (gzip ? "Content-Encoding: gzip\r\n" : "") +
                "Vary: Accept-Encoding\r\nX-Accel-Buffering: no\r\nConnection: close\r\n\r\n");
    c->kind = Conn::Events;
  } else {
    if (!upgrade(c)) return;
    c->kind = Conn::Window;
    c->assembler = MessageAssembler(opt_.max_window_message);
    c->assembler.allow_compressed(c->deflate_bits != 0);
  }
  // Needed together with the insert below: reap() finds the room by this name to take the pointer
  // out. This holds even if the sends above have already killed the connection.
  c->room = id;
  c->role = *role;
  if (*role == Role::Device) c->key_digest = key_digest(key);
  c->tokens = opt_.window_burst;
  c->tokens_at = c->last_ping = Clock::now();
  r.windows.insert(c);
  // The first window of a remote room starts the snapshot subscription here.
  sync_subscriptions(r);
  // The newest snapshot at once, but only a fresh one from a live room: never an old one as live.
  if (r.st == Room::St::Live && !r.newest.empty() && Clock::now() - r.newest_at < kBeatLimit) {
    if (c->kind == Conn::Events) send_event(c, "data: " + r.newest.text() + "\n\n");
    else send(c, *r.newest.frame(c->deflate_bits));
  } else if (r.st == Room::St::Resuming) {
    // Makes fan_out() send the "live" word ahead of the next snapshot.
    c->told_state = true;
    if (c->kind == Conn::Events) send_event(c, std::string("data: ") + kResuming + "\n\n");
    else send(c, ws_encode_message(WS_TEXT, kResuming, c->deflate_bits));
  }
}

void Node::post_control(Conn* c, const std::string& id, const std::string& key) {
  auto it = rooms_.find(id);
  std::optional<Role> role;
  // Only a Live room takes actions; nothing is queued for one that is Resuming.
  if (it != rooms_.end() && it->second.st == Room::St::Live) role = role_of(it->second, key);
  // A key that was not found fails both comparisons too, so it is refused along with Watch.
  if (role != Role::Control && role != Role::Device) {
    ++refused_;
    return answer(c, 403, "Forbidden");
  }
  std::string body = c->in.substr(0, c->body_len);
  auto obj = parse_json_object(body, 16);
  if (!obj || !obj->contains("action") || !(*obj)["action"].is_string()) return answer(c, 400, "Bad Request");
  // The node alone writes "relayKey"; a value from the sender is replaced or removed, so it cannot
  // speak as another device.
  if (role == Role::Device) (*obj)["relayKey"] = key_digest(key);
  else obj->erase("relayKey");
  if ((*obj)["action"] != "ping" && (*obj)["action"] != "register") to_console(it->second, compact(*obj));
  // 202 means the action was well formed and taken, not that the console has acted on it. "ping"
  // and "register" get it too, though they go no further.
  answer(c, 202, "Accepted", "{\"ok\":true}", "application/json");
}

// ---- WebSocket --------------------------------------------------------------------------------

void Node::on_frames(Conn* c) {
  const bool from_window = c->kind == Conn::Window;
  const size_t max = from_window ? opt_.max_window_message : opt_.max_console_message;
  // Frames are stepped over by position and erased together after the loop, so a buffer with many
  // small frames is not shifted for each one.
  size_t pos = 0;
  while (!c->dead && !c->closing) {
    Frame f;
    size_t used = 0;
    const FrameParse p = parse_frame(std::string_view(c->in).substr(pos), max, f, used);
    if (p == FrameParse::Incomplete) break;
    if (p != FrameParse::Ok) {
      c->in.clear();
      if (!from_window) {
        if (auto it = rooms_.find(c->room); it != rooms_.end() && it->second.console == c) console_gone(it->second);
      }
      return ws_close(c, p == FrameParse::TooLarge ? CLOSE_TOO_BIG : CLOSE_PROTOCOL);
    }
    pos += used;
    auto out = c->assembler.on_frame(std::move(f), /*require_mask=*/true);
    switch (out.event) {
      case MessageAssembler::Event::None:
      case MessageAssembler::Event::Pong:
        break;
      case MessageAssembler::Event::Ping:
        // A window's pings count against its message rate like its messages.
        if (from_window && !spend(c)) break;
        send(c, ws_encode_frame(WS_PONG, out.data));
        break;
      case MessageAssembler::Event::Close: {
        if (!from_window) {
          if (auto it = rooms_.find(c->room); it != rooms_.end() && it->second.console == c) console_gone(it->second);
        }
        const int code = out.close_code ? out.close_code : CLOSE_NORMAL;
        // A window's close code is echoed when it may appear in a frame: 1001 comes back as 1001.
        // Codes outside 1000 to 4999, and 1005 and 1006, which are reserved for local use, are
        // answered with 1002.
        ws_close(c, code >= 1000 && code < 5000 && code != 1005 && code != 1006 ? code : CLOSE_PROTOCOL);
        break;
      }
      case MessageAssembler::Event::Fail:
        if (!from_window) {
          if (auto it = rooms_.find(c->room); it != rooms_.end() && it->second.console == c) console_gone(it->second);
        }
        ws_close(c, out.close_code);
        break;
      case MessageAssembler::Event::Message:
        if (out.opcode != WS_TEXT || !is_valid_utf8(out.data)) {
          if (from_window) {
            ws_close(c, out.opcode != WS_TEXT ? CLOSE_UNSUPPORTED : CLOSE_BAD_DATA);
            break;
          }
          // The console sends text; anything else from it is ignored.
          break;
        }
        if (from_window) on_window_message(c, std::move(out.data));
        else on_console_message(c, std::move(out.data));
        break;
    }
  }
  if (!c->dead) c->in.erase(0, std::min(pos, c->in.size()));
}

void Node::on_console_message(Conn* c, std::string&& text) {
  auto it = rooms_.find(c->room);
  if (it == rooms_.end() || it->second.console != c) return;
  Room& r = it->second;
  // Only a text with exactly this beginning is parsed; a snapshot, which may be large, is passed
  // on without reading its JSON.
  if (text.starts_with("{\"action\":\"relayKeys\"")) {
    // The console names further keys by their digests only: {"action":"relayKeys","keys":[{"role":..,"digest":..}]}.
    auto obj = parse_json_object(text, 8);
    if (!obj || !(*obj)["keys"].is_array()) return;
    // Each list replaces the one before. Windows already open keep the role they came with.
    r.keys.clear();
    for (const auto& k : (*obj)["keys"]) {
      // A malformed entry is left out without spoiling the rest, and at most 32 are kept.
      if (r.keys.size() >= 32 || !k.is_object() || !k["digest"].is_string() || !k["role"].is_string()) continue;
      const std::string d = k["digest"];
      const std::string role = k["role"];
      if (!is_digest(d) || (role != "watch" && role != "control" && role != "device")) continue;
      r.keys.emplace_back(d, role_of_word(role));
    }
    // Sent at once, so other nodes need not wait for the next regular announcement to admit the
    // new keys.
    announce(r);
    return;
  }
  if (text.empty() || text.front() != '{') return;
  ++snapshots_in_;
  fan_out(r, text);
  if (redis_) redis_->publish_newest("tavrin:snap:" + r.id, text);
}

// A token bucket: time adds tokens up to the burst and each message takes one. With a rate of 5 a
// second, an empty bucket holds 2.5 after half a second: two messages pass, and a third right
// behind them finds 0.5 and closes the window.
bool Node::spend(Conn* c) {
  const auto now = Clock::now();
  c->tokens = std::min(opt_.window_burst,
                       c->tokens + opt_.window_rate * std::chrono::duration<double>(now - c->tokens_at).count());
  c->tokens_at = now;
  if (c->tokens < 1) {
    ws_close(c, CLOSE_POLICY, "too many messages");
    return false;
  }
  c->tokens -= 1;
  return true;
}

void Node::on_window_message(Conn* c, std::string&& text) {
  // Paid before parsing, so malformed messages count as well.
  if (!spend(c)) return;
  auto obj = parse_json_object(text, 16);
  if (!obj || !obj->contains("action") || !(*obj)["action"].is_string()) return ws_close(c, CLOSE_BAD_DATA);
  const std::string action = (*obj)["action"];
  if (action == "ping") return send(c, ws_encode_message(WS_TEXT, R"({"action":"pong"})", c->deflate_bits));
  // A page's own bookkeeping stays here; a watching window controls nothing.
  if (action == "register" || c->role == Role::Watch) return;
  auto it = rooms_.find(c->room);
  if (it == rooms_.end() || it->second.st != Room::St::Live) return;
  // Who sent it, as the console reads it: a device window by its key's
  // digest, set here whatever the window wrote; a control window's own
  // word for it is taken out.
  if (c->role == Role::Device) {
    (*obj)["relayKey"] = c->key_digest;
    return to_console(it->second, compact(*obj));
  }
  if (obj->contains("relayKey")) {
    obj->erase("relayKey");
    return to_console(it->second, compact(*obj));
  }
  // Nothing had to be changed, so the window's text goes on without being written out again.
  to_console(it->second, text);
}

// ---- rooms ------------------------------------------------------------------------------------

void Node::to_console(Room& r, std::string_view action) {
  // A console linked here is written to directly, a remote one through its owner's channel. When
  // the room is ours but its console is gone, the action is dropped.
  if (r.console) {
    send(r.console, ws_encode_message(WS_TEXT, action, r.console->deflate_bits));
  } else if (redis_ && r.owner != id_) {
    redis_->publish("tavrin:act:" + r.id, action);
  }
}

void Node::fan_out(Room& r, const std::string& snapshot) {
  r.newest = MessageFrames(snapshot);
  r.newest_at = Clock::now();
  // The snapshot is stored even when nobody watches, so the next window to open can have it at
  // once.
  if (r.windows.empty()) return;
  // One encoding (and one compression per window size) for every window.
  const std::string event = "data: " + snapshot + "\n\n";
  // Sending may kill a window, but kill() leaves the set alone, so the iteration holds.
  for (Conn* w : r.windows) {
    if (w->dead || w->closing) continue;
    if (w->told_state) {
      w->told_state = false;
      if (w->kind == Conn::Events) send_event(w, std::string("data: ") + kLive + "\n\n");
      else send(w, ws_encode_message(WS_TEXT, kLive, w->deflate_bits));
    }
    // Tested before the event goes through a stream's compressor: later output may refer back to
    // it, so an event compressed but not sent would spoil the stream.
    if (w->out.size() > kSkipAbove) {
      ++skipped_;
      continue;
    }
    ++frames_out_;
    if (w->kind == Conn::Events) send_event(w, event);
    else send(w, *r.newest.frame(w->deflate_bits));
  }
}

void Node::tell(Room& r, const char* state) {
  const bool live = state == kLive;
  for (Conn* w : r.windows) {
    if (w->dead || w->closing) continue;
    // The "live" word goes only to windows that were told otherwise; the rest never noticed a
    // break.
    if (live && !w->told_state) continue;
    w->told_state = !live;
    if (w->kind == Conn::Events) send_event(w, std::string("data: ") + state + "\n\n");
    else send(w, ws_encode_message(WS_TEXT, state, w->deflate_bits));
  }
}

// Marks the room Gone and tells its windows and the other nodes; the windows stay until the time
// to live is over. Several paths may report the same loss, and only the first has an effect.
void Node::console_gone(Room& r) {
  if (r.st == Room::St::Gone) return;
  r.st = Room::St::Gone;
  r.gone_at = Clock::now();
  r.newest.clear();
  if (r.console) {
    Conn* c = r.console;
    // Cleared before the close frame is sent: when that write fails, flush() looks for the room's
    // console and would come back in here.
    r.console = nullptr;
    if (!c->dead && !c->closing) ws_close(c, CLOSE_GOING_AWAY);
  }
  tell(r, kGone);
  if (r.owner == id_) announce(r);
  sync_subscriptions(r);
}

// Tells the other nodes the room's whole state, so one that has just joined needs no history. The
// repeated message is also the sign of life that they keep in Room::beat.
void Node::announce(const Room& r) {
  if (!redis_ || r.owner != id_) return;
  json m = json::object();
  m["room"] = r.id;
  m["node"] = id_;
  m["state"] = r.st == Room::St::Gone ? "gone" : "live";
  m["control"] = r.control;
  json keys = json::array();
  for (const auto& [d, role] : r.keys) keys.push_back(json{{"digest", d}, {"role", role_word(role)}});
  m["keys"] = keys;
  redis_->publish("tavrin:rooms", compact(m));
}

// Works out which channels the room needs and changes only what differs. Snapshots are wanted when
// a remote room has windows here, actions when the console is here. It must run after any change
// to owner, console, windows or state.
void Node::sync_subscriptions(Room& r) {
  if (!redis_) return;
  const bool mine = r.owner == id_ && r.console != nullptr;
  const bool want_snap = !mine && !r.windows.empty() && r.st != Room::St::Gone;
  const bool want_act = mine;
  if (want_snap != r.snap_sub) {
    r.snap_sub = want_snap;
    want_snap ? redis_->subscribe("tavrin:snap:" + r.id) : redis_->unsubscribe("tavrin:snap:" + r.id);
  }
  if (want_act != r.act_sub) {
    r.act_sub = want_act;
    want_act ? redis_->subscribe("tavrin:act:" + r.id) : redis_->unsubscribe("tavrin:act:" + r.id);
  }
}

void Node::on_redis(RedisLink::Event&& e) {
  const auto now = Clock::now();
  if (e.kind == RedisLink::Event::Down) {
    std::fprintf(stderr, "tavrin-relay: %s\n", e.payload.c_str());
    for (auto& [id, r] : rooms_) {
      // Rooms whose console is linked here go on serving their own windows without Redis.
      if (r.owner != id_ && r.st == Room::St::Live) {
        r.st = Room::St::Resuming;
        tell(r, kResuming);
      }
    }
    return;
  }
  if (e.kind == RedisLink::Event::Up) {
    std::fprintf(stderr, "tavrin-relay: redis link up\n");
    for (auto& [id, r] : rooms_) announce(r);
    next_announce_ = now + kAnnounceEvery;
    return;
  }
  if (e.channel == "tavrin:rooms") {
    auto m = parse_json_object(e.payload, 8);
    if (!m || !(*m)["room"].is_string() || !(*m)["node"].is_string() || !(*m)["state"].is_string() ||
        !(*m)["control"].is_string()) {
      return;
    }
    const std::string id = (*m)["room"], node = (*m)["node"], state = (*m)["state"], control = (*m)["control"];
    // Redis delivers a node's own announcements back to it as well; they are dropped here.
    if (node == id_ || !is_room_id(id) || !is_digest(control)) return;
    auto it = rooms_.find(id);
    if (it != rooms_.end() && it->second.console) {
      Room& r = it->second;
      // Our console's room announced by another node: the console moved there (same key) and
      // its old link here is dead; or it is a claim by another key, which the room's own key wins.
      if (state != "live" || !constant_time_equal(control, r.control)) return;
      Conn* old = r.console;
      // Cleared before the close: a failed write would otherwise run console_gone() and announce a
      // room as gone that has only moved.
      r.console = nullptr;
      ws_close(old, CLOSE_GOING_AWAY, "moved");
    }
    if (it == rooms_.end()) {
      if (state != "live") return;
      it = rooms_.emplace(id, Room{}).first;
      it->second.id = id;
    }
    Room& r = it->second;
    // A different key is accepted only for a room that is Gone, has no key yet, or has been silent
    // for kBeatLimit: 1.6 seconds after the last beat the new claim wins, after 1.4 it is ignored.
    if (!constant_time_equal(control, r.control) && r.st != Room::St::Gone && !r.control.empty() &&
        now - r.beat < kBeatLimit) {
      return;  // a second claim while the first owner is alive
    }
    r.owner = node;
    r.control = control;
    r.keys.clear();
    if ((*m)["keys"].is_array()) {
      for (const auto& k : (*m)["keys"]) {
        if (r.keys.size() >= 32 || !k.is_object() || !k["digest"].is_string() || !k["role"].is_string()) continue;
        const std::string d = k["digest"];
        if (!is_digest(d)) continue;
        r.keys.emplace_back(d, role_of_word(k["role"].get<std::string>()));
      }
    }
    r.beat = now;
    if (state == "live") {
      if (r.st != Room::St::Live) {
        r.st = Room::St::Live;
        // Windows get the "live" word with the next snapshot, once it really flows again.
      }
    } else if (r.st != Room::St::Gone) {
      // Only the change to Gone sets the time, so a repeated "gone" does not put off the room's
      // end.
      r.st = Room::St::Gone;
      r.gone_at = now;
      r.newest.clear();
      tell(r, kGone);
    }
    sync_subscriptions(r);
    return;
  }
  if (e.channel.starts_with("tavrin:snap:")) {
    auto it = rooms_.find(e.channel.substr(12));
    // With a console linked here, a snapshot from Redis is a late one from its former node and
    // must not overwrite the newer state.
    if (it == rooms_.end() || it->second.console || it->second.st == Room::St::Gone) return;
    Room& r = it->second;
    if (r.st == Room::St::Resuming) r.st = Room::St::Live;
    // A snapshot counts as a weaker sign of life than an announcement: a beat from 2000 ms ago
    // moves up to 750 ms ago, while one from 300 ms ago stays. Snapshots alone thus keep the room
    // Live only if they come often enough.
    r.beat = std::max(r.beat, now - kBeatLimit / 2);
    fan_out(r, e.payload);
    return;
  }
  if (e.channel.starts_with("tavrin:act:")) {
    auto it = rooms_.find(e.channel.substr(11));
    if (it == rooms_.end() || !it->second.console || it->second.st != Room::St::Live) return;
    // The limits on_frames() sets for a window's text are applied again, since this text came in
    // through Redis.
    if (e.payload.size() > opt_.max_window_message || !is_valid_utf8(e.payload)) return;
    send(it->second.console, ws_encode_message(WS_TEXT, e.payload, it->second.console->deflate_bits));
  }
}

void Node::tick() {
  const auto now = Clock::now();
  for (auto& [fd, cp] : conns_) {
    Conn* c = cp.get();
    if (c->dead) continue;
    if (c->closing || c->kind == Conn::Head || c->kind == Conn::Body) {
      if (now >= c->deadline) {
        // A late body gets a 408 and a new, short deadline as a closing connection. A late head,
        // or a close that has used up its grace time, is cut without a word.
        if (!c->closing && c->kind != Conn::Head) {
          answer(c, 408, "Request Timeout");
        } else {
          kill(c);
        }
      }
      continue;
    }
    if (!c->out.empty() && now - c->last_progress > kStallLimit) {
      if (c->kind == Conn::Console) {
        if (auto it = rooms_.find(c->room); it != rooms_.end() && it->second.console == c) console_gone(it->second);
      }
      kill(c);
      continue;
    }
    if (c->kind == Conn::Console) {
      // Any input counts, pongs included, so a console with nothing to send stays linked by
      // answering pings.
      if (now - c->last_input > kConsoleSilent) {
        if (auto it = rooms_.find(c->room); it != rooms_.end() && it->second.console == c) console_gone(it->second);
        kill(c);
      } else if (now - c->last_ping >= kConsolePing) {
        c->last_ping = now;
        send(c, ws_encode_frame(WS_PING, {}));
      }
    } else if (c->kind == Conn::Window) {
      if (now - c->last_input > kWindowSilent) {
        kill(c);
      } else if (now - c->last_ping >= kWindowPing) {
        c->last_ping = now;
        send(c, ws_encode_frame(WS_PING, {}));
      }
    } else if (c->kind == Conn::Events && now - c->last_ping >= kWindowPing) {
      c->last_ping = now;
      send_event(c, ":\n\n");  // a comment line keeps proxies and NATs from calling the stream idle
    }
  }
  const auto ttl = std::chrono::seconds(opt_.room_ttl_s);
  // Rooms are erased after the loop, because erasing one inside it would break the iteration.
  std::vector<std::string> forget;
  for (auto& [id, r] : rooms_) {
    // With a time to live of 60 seconds, a silent remote room is Resuming after 1.5 seconds and
    // Gone after 60, and its windows are closed after 120.
    if (r.owner != id_ && !r.console) {
      if (r.st == Room::St::Live && now - r.beat > kBeatLimit) {
        r.st = Room::St::Resuming;
        tell(r, kResuming);
      }
      if (r.st == Room::St::Resuming && now - r.beat > ttl) {
        r.st = Room::St::Gone;
        r.gone_at = now;
        r.newest.clear();
        tell(r, kGone);
        sync_subscriptions(r);
      }
    }
    if (r.st == Room::St::Gone && now - r.gone_at > ttl) {
      for (Conn* w : r.windows) {
        if (w->dead) continue;
        if (w->kind == Conn::Window) ws_close(w, CLOSE_GOING_AWAY, "console gone");
        else kill(w);
      }
      // Closed windows leave through reap() in the rounds that follow; any still listed when the
      // grace time is over are cut together with the room.
      if (r.windows.empty() || now - r.gone_at > ttl + kCloseGrace) forget.push_back(id);
    }
  }
  for (const auto& id : forget) {
    Room& r = rooms_[id];
    for (Conn* w : r.windows) {
      // The room is erased below, so reap() must not look it up by name any more.
      w->room.clear();
      kill(w);
    }
    r.windows.clear();
    sync_subscriptions(r);
    if (redis_) {
      if (r.snap_sub) redis_->unsubscribe("tavrin:snap:" + id);
      if (r.act_sub) redis_->unsubscribe("tavrin:act:" + id);
    }
    rooms_.erase(id);
  }
  if (redis_ && redis_->up() && now >= next_announce_) {
    next_announce_ = now + kAnnounceEvery;
    for (auto& [id, r] : rooms_) {
      // Only rooms with a linked console are repeated, as their sign of life; a gone one is
      // announced when it goes and when the Redis link comes up.
      if (r.owner == id_ && r.console) announce(r);
    }
  }
}

std::string Node::status_json() const {
  size_t consoles = 0, windows = 0, remote = 0;
  for (const auto& [id, r] : rooms_) {
    // "Remote" here means without a console on this node, so a room of our own whose console has
    // gone is counted there too.
    if (r.console) ++consoles;
    else ++remote;
    windows += r.windows.size();
  }
  json s = json::object();
  s["node"] = id_;
  s["rooms"] = rooms_.size();
  s["consoles"] = consoles;
  s["remoteRooms"] = remote;
  s["windows"] = windows;
  s["connections"] = conns_.size();
  s["snapshotsIn"] = snapshots_in_;
  s["framesOut"] = frames_out_;
  s["skipped"] = skipped_;
  s["refused"] = refused_;
  s["windowsEnded"] = ended_windows_;
  s["redis"] = !redis_ ? "off" : redis_->up() ? "up" : "down";
  return compact(s);
}

}  // namespace

// Blocks until stop is set, which the loop notices within about 50 ms when idle, and returns the
// exit code of Node::run().
int run_node(const NodeOptions& opt, std::atomic<bool>& stop) {
  Node n(opt);
  return n.run(stop);
}

}  // namespace tavrin::relaynode
