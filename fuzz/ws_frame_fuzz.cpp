// Fuzzes the message reader (frames, reassembly, UTF-8, close codes) on its
// own, then a page session's message handling: the input is
// the byte stream a page sends after the upgrade, delivered in receives of a
// size the input chooses. The session answers through a real page connection
// on a socket pair and ends with the registries left clean.
#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>

#include "app/service_assembly.h"
#include "live/ws_session.h"
#include "match/engine.h"
#include "platform/clock.h"
#include "platform/socket.h"
#include "server/service.h"
#include "util/json_text.h"
#include "ws/ws_codec.h"
#include "ws/ws_registry.h"

namespace {

using namespace tavrin;

// The input as a stream, in receives of at most `step` bytes.
class FuzzStream final : public Connection {
 public:
  FuzzStream(const uint8_t* data, size_t size, size_t step) : data_(data), size_(size), step_(step) {}
  bool send_all(const void*, size_t) override { return true; }
  void close() override {}
  bool closed() const override { return false; }

 protected:
  ssize_t recv_raw(void* buf, size_t n) override {
    if (pos_ >= size_) return 0;
    size_t k = std::min({n, size_ - pos_, step_});
    std::memcpy(buf, data_ + pos_, k);
    pos_ += k;
    return static_cast<ssize_t>(k);
  }

 private:
  const uint8_t* data_;
  size_t size_, step_, pos_ = 0;
};

// Actions reach the engine, except those that touch the file system (an
// export folder named by the input would be created for real).
void fuzz_action(Service& svc, const json& action, const json& params, const ActionOrigin& from) {
  if (action.is_string()) {
    const auto& a = action.get_ref<const std::string&>();
    if (a == "export" || a == "exportConfig") return;
  }
  apply_action(svc, action, params, from);
}

// The service's data folder, removed when the fuzzing process ends (after
// the service, which is destroyed first).
struct FuzzDir {
  FuzzDir() {
    path = (std::filesystem::temp_directory_path() / "tavrin-fuzz-XXXXXX").string();
    if (!::mkdtemp(path.data())) std::abort();
  }
  ~FuzzDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string path;
};

Service& fuzz_service() {
  static FuzzDir fuzz_dir;
  static const std::string& dir = fuzz_dir.path;
  static Service svc([] {
    ServiceOptions o;
    o.paths.BASE = dir;
    o.paths.RUNDIR = dir;
    o.paths.DATADIR = dir;
    o.port = 0;
    o.clock = std::make_shared<FakeClock>();
    o.settings.ws_max_payload = 4096;
    o.settings.ws_fail_linger = std::chrono::milliseconds(0);  // the harness's peer never closes
    return o;
  }(), assemble_service);
  return svc;
}

}  // namespace

// The message reader alone, as either side, with a small bound (compressed
// messages too when the input agrees to them): what it
// gives must keep its promises (a whole message within the bound, text that
// is UTF-8, control frames of at most 125 bytes, a close code for a fault).
void fuzz_messages(const uint8_t* data, size_t size, size_t step, WsPeer peer, bool compression) {
  FuzzStream in(data, size, step);
  WsMessageReader reader(in, peer, 300);
  reader.allow_compressed(compression);
  for (;;) {
    WsMessage m = reader.next();
    switch (m.kind) {
      case WsMessage::Closed: return;
      case WsMessage::Fail:
        if (m.code != WS_CLOSE_PROTOCOL && m.code != WS_CLOSE_INVALID_DATA && m.code != WS_CLOSE_TOO_BIG) std::abort();
        return;
      case WsMessage::Control:
        if (m.opcode < 8 || m.opcode > 10 || m.payload.size() > 125) std::abort();
        if (m.opcode == WS_CLOSE) (void)ws_close_reply(m.payload);
        break;
      case WsMessage::Data:
        if (m.payload.size() > 300 || (m.opcode != WS_TEXT && m.opcode != WS_BINARY)) std::abort();
        if (m.opcode == WS_TEXT && !is_valid_utf8(m.payload)) std::abort();
        break;
    }
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte: the receive size, the peer's side, and whether compression was agreed.
  const bool compression = (data[0] & 0x40) != 0;
  fuzz_messages(data + 1, size - 1, 1 + data[0] % 64, (data[0] & 0x80) ? WsPeer::Server : WsPeer::Client, compression);
  Service& svc = fuzz_service();
  const size_t step = 1 + data[0] % 64;
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
  auto tcp = std::make_shared<TcpConnection>(sv[0], "127.0.0.1");
  auto peer = std::make_shared<TcpConnection>(sv[1], "peer");
  auto page = std::make_shared<PageConnection>(tcp, false, compression ? 15 : 0);
  ws_register_page(svc, page);
  page->write(std::make_shared<const std::string>(ws_encode_frame(1, "{}")), PageConnection::Kind::First);
  FuzzStream in(data + 1, size - 1, step);
  ws_client_loop(svc, page, in, ActionOrigin{ActionOrigin::Road::Lan, {}}, fuzz_action);
  {
    MutexLock g(svc.ws->ws_lock);
    if (!svc.ws->ws_clients.empty() || !svc.ws->ws_last_activity.empty() || !svc.ws->ws_client_category.empty())
      std::abort();  // a session end must leave nothing behind
  }
  if (!tcp->closed()) std::abort();
  // Flush requests name pages of this input only.
  svc.ws->take_flush_requests();
  return 0;
}
