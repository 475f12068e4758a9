// Control, the state stream, ping and the assets.
#include <memory>
#include <thread>

#include "http/access.h"
#include "match/card_store.h"
#include "match/engine.h"
#include "platform/socket.h"
#include "relay/relay_client.h"
#include "routes/core_routes.h"
#include "routes/routes.h"
#include "util/files.h"
#include "util/text.h"
#include "util/zstream.h"
#include "wire/request_reader.h"

namespace tavrin {

void route_control(Handler& h, const Request& req) {
  auto it = req.body.find("action");
  const json action = it != req.body.end() ? *it : json("");
  std::optional<ActionOrigin> sender = request_sender(h.svc, req);
  if (!sender) {
    Headers hs;
    h.cors(req, hs);
    h.send(403, hs, R"({"error":"invalid or missing token"})");
    return;
  }
  ActionOrigin from = *sender;
  // An action outside the sender's role: answered as refused, never applied
  // (apply_action would refuse it as well, and shows it to every page).
  if (const std::string* name = action_name(action); name && !action_permitted(h.svc, from, *name)) {
    apply_action(h.svc, action, json::object(), from);
    Headers hs;
    h.cors(req, hs);
    hs.emplace_back("Content-Type", "application/json");
    h.send(403, hs, spaced(json{{"error", "refused"}, {"action", *name}, {"role", role_text(from.role)}}));
    return;
  }
  // A page on the event stream names the device id it was given; a name the
  // service never gave is no device of this run.
  json body = req.body;
  if (body.is_object()) {
    if (auto d = body.find("device"); d != body.end()) {
      if (d->is_string() && h.svc.known_device_id(d->get<std::string>())) from.device = d->get<std::string>();
      body.erase(d);
    }
  }
  apply_action(h.svc, action, body, from);
  h.json_response(req, spaced(snapshot(h.svc)));
}

void route_device(Handler& h, const Request& req) {
  h.json_response(req, spaced(json{{"device", h.svc.issue_device_id()}}));
}

void route_access_renew(Handler& h, const Request& req) {
  if (!from_operator_machine(h.svc, req)) {
    h.empty(403);
    return;
  }
  const std::string err = h.svc.renew_control_token();
  if (!err.empty()) {
    h.json_response(req, spaced(json{{"ok", false}, {"error", err}}));
    return;
  }
  h.svc.close_remote_connections();
  if (h.svc.tunnel_mgr) {
    RelayClient& link = *h.svc.tunnel_mgr;
    const RelayStatus st = link.status();
    if (st == RelayStatus::Active || st == RelayStatus::Connecting) {
      link.stop_and_join();
      link.start_in_thread();
    }
  }
  h.json_response(req, spaced(json{{"ok", true}}));
}

void route_card_results(Handler& h, const Request& req, bool csv) {
  const std::string name = csv ? kResultsCsv : kResultsJson;
  FileRead file = read_regular_file(h.svc.DATADIR + "/" + name);
  if (file.kind == FileRead::Kind::kFailed) {
    h.empty(500);
    return;
  }
  std::string text = file.kind == FileRead::Kind::kRead ? std::move(file.bytes) : std::string();
  if (text.empty() && !csv) text = compact(card_results_json({}));
  Headers headers;
  h.cors(req, headers);
  headers.emplace_back("Content-Type", csv ? "text/csv; charset=utf-8" : "application/json; charset=utf-8");
  headers.emplace_back("Content-Disposition", "attachment; filename=\"" + name + "\"");
  h.send(200, headers, text);
}

void route_queue_import(Handler& h, const Request& req) {
  json params = json::object();
  params["action"] = "importQueue";
  params["csv"] = req.body_bytes;
  apply_action(h.svc, params["action"], params, action_origin(h.svc, req));
  h.json_response(req, spaced(snapshot(h.svc)));
}

void route_state(Handler& h, const Request& req) {
  Headers hs;
  h.cors(req, hs);
  hs.emplace_back("Content-Type", "text/event-stream");
  hs.emplace_back("Cache-Control", "no-cache");
  // Compressed for a client that takes gzip: one compressor for the whole
  // stream, so an event that repeats most of the one before costs a few
  // dozen bytes. Each event is flushed whole, readable as it arrives.
  const bool gzip = accepts_gzip(req);
  if (gzip) hs.emplace_back("Content-Encoding", "gzip");
  hs.emplace_back("Vary", "Accept-Encoding");
  // A proxy in front (nginx) passes each event on at once instead of
  // gathering them into lumps.
  hs.emplace_back("X-Accel-Buffering", "no");
  // The body has no length and no chunks: it ends when the connection does.
  hs.emplace_back("Connection", "close");
  if (h.head_request) {
    h.close_after = true;
    h.send(200, hs, {}, false);
    return;
  }
  h.take_over();
  // The stream ends the connection whatever the request said (a proxy sends
  // "Connection: close"); from here close_after tells a failed write only.
  h.close_after = false;
  h.send(200, hs, {}, false);
  if (h.close_after) return;  // the head could not be written
  Service& svc = h.svc;
  // A window that stops reading holds this thread for one send limit at most.
  h.conn->set_send_timeout(svc.settings.sse_send_limit);
  h.conn->set_unsent_limit(64 * 1024);
  // Events come from the feed the tick loop fills while streams are open: one
  // encoding per published snapshot, whatever the number of streams. Only the
  // first event, and any event the feed leaves waiting for longer than
  // feed_wait (a stalled or stopped tick loop), is built here.
  // The default feed polls the feed every sse_period; the changes feed waits
  // on it, so a change goes out as soon as it is published, and its
  // heartbeat keeps the stream from going quiet for longer than feed_wait.
  const bool changes = asks_changes_feed(req);
  const auto feed_wait = changes ? std::chrono::milliseconds(static_cast<int64_t>(svc.settings.heartbeat_s * 2000))
                                 : std::chrono::milliseconds(1000);
  // Joining wakes an idle tick loop: it resumes publishing for this stream.
  LatestText& feed = svc.feed.join_events(changes);
  struct Leave {
    SnapshotFeed& feeds;
    bool changes;
    ~Leave() { feeds.leave_events(changes); }
  } leave{svc.feed, changes};
  uint64_t seen = feed.latest().seq;  // what is there now may be old
  // A window of 4 KB holds the event before (a snapshot is about 2 KB), in about 32 KB of memory.
  std::unique_ptr<DeflateStream> gz = gzip ? std::make_unique<DeflateStream>(DeflateStream::Wrap::Gzip, 12, 5) : nullptr;
  auto put = [&](const std::string& text) {
    if (!gz) return h.conn->send_all(text.data(), text.size());
    const std::string z = gz->flush(text);
    return h.conn->send_all(z.data(), z.size());
  };
  std::shared_ptr<const std::string> last = std::make_shared<const std::string>(sse_event(snapshot(svc)));
  if (!put(*last)) return;
  while (!svc.stopping() && !h.conn->closed()) {
    if (!changes) std::this_thread::sleep_for(svc.settings.sse_period);
    std::shared_ptr<const std::string> event;
    if (auto item = feed.wait_newer(seen, feed_wait)) {
      seen = item->seq;
      event = std::move(item->text);
    } else {
      event = std::make_shared<const std::string>(sse_event(snapshot(svc)));
    }
    if (*event == *last) continue;  // an unchanged text is not sent again
    if (!put(*event)) return;
    last = std::move(event);
  }
}

void route_ping(Handler& h, const Request& req) { h.json_response(req, R"({"ok":true})"); }

bool valid_asset_name(const std::string& name) {
  return !name.empty() && name.find('.') != std::string::npos && name.find("..") == std::string::npos &&
         name.find_first_of("/\\:") == std::string::npos && name.size() < 128;
}

std::string asset_content_type(const std::string& name) {
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return "application/octet-stream";
  std::string ext = name.substr(dot);
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  if (ext == ".png") return "image/png";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".ico") return "image/x-icon";
  if (ext == ".svg") return "image/svg+xml";
  // The pages' modules and stylesheets: with X-Content-Type-Options "nosniff" a
  // browser runs a script (a module too) only when it is served with a script
  // type, and applies a stylesheet only when it is served as text/css.
  if (ext == ".js" || ext == ".mjs") return "text/javascript; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  return "application/octet-stream";
}

bool route_asset(Handler& h, const Request& req) {
  const std::string name = req.path.substr(8);  // after "/assets/"
  if (!valid_asset_name(name)) return false;
  const std::string file = h.svc.BASE + "/assets/" + name;
  if (!is_regular_file(file)) return false;
  std::optional<std::string> bytes = read_file(file);
  if (!bytes) return false;
  Headers hs;
  h.cors(req, hs);
  hs.emplace_back("Content-Type", asset_content_type(name));
  hs.emplace_back("Content-Length", std::to_string(bytes->size()));
  hs.emplace_back("Cache-Control", "public,max-age=3600");
  h.send(200, hs, *bytes, false);
  return true;
}

}  // namespace tavrin
