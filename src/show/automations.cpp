/*
 * Turns changes between match snapshots into outgoing messages according to stored rules. run()
 * takes snapshots from the feed, detect_events() compares each with an earlier one, and dispatch()
 * fills in the texts of matching rules and packs each action into a job. enqueue() hands the job
 * to its target's lane, whose thread performs the send and stores the outcome through record().
 * mu_ guards the rules, lanes, baseline and send log shared between threads, and is not held
 * during a send. Rules from the file and from clients both pass clean_rules(), whose field checks
 * dispatch() relies on.
 */
#include "show/automations.h"

#include <cstdio>
#include <cstring>

#include "platform/udp.h"
#include "show/http_client.h"
#include "show/obs_link.h"
#include "show/vmix.h"
#include "util/files.h"

namespace tavrin {

namespace {

constexpr auto kRequestLimit = std::chrono::milliseconds(2000);
constexpr size_t kMaxRules = 64;
constexpr size_t kMaxLanes = 16;
constexpr size_t kMaxSends = 20;
constexpr size_t kMaxText = 4096;

// Walks down nested objects by key and gives null as soon as a step is missing or is not an
// object, so callers need no checks of their own. The pointer leads into `j` and is valid only as
// long as `j` is unchanged.
const json* at(const json& j, std::initializer_list<const char*> path) {
  const json* v = &j;
  for (const char* k : path) {
    if (!v->is_object()) return nullptr;
    auto it = v->find(k);
    if (it == v->end()) return nullptr;
    v = &*it;
  }
  return v;
}

std::string str_at(const json& j, std::initializer_list<const char*> path) {
  const json* v = at(j, path);
  return v && v->is_string() ? v->get<std::string>() : "";
}

// A number written with a fraction, even 5.0, is not an integer to the JSON library and gives
// `dflt`.
int64_t int_at(const json& j, std::initializer_list<const char*> path, int64_t dflt = 0) {
  const json* v = at(j, path);
  return v && v->is_number_integer() ? v->get<int64_t>() : dflt;
}

bool bool_at(const json& j, std::initializer_list<const char*> path) {
  const json* v = at(j, path);
  return v && v->is_boolean() && v->get<bool>();
}

size_t history_size(const json& s) {
  const json* h = at(s, {"history"});
  return h && h->is_array() ? h->size() : 0;
}

std::string last_history_type(const json& s) {
  const json* h = at(s, {"history"});
  if (!h || !h->is_array() || h->empty()) return "";
  return str_at(h->back(), {"type"});
}

std::string timer_state(const json& s, size_t i) {
  const json* t = at(s, {"bout", "timers"});
  if (!t || !t->is_array() || i >= t->size()) return "";
  return str_at((*t)[i], {"state"});
}

// The six scores as one comparable text, e.g. "3,0,0,1,1,0,". The commas keep 1 and 12 apart from
// 11 and 2; a missing score counts as 0.
std::string score_key(const json& s) {
  std::string k;
  for (const char* side : {"A", "B"})
    for (const char* f : {"pts", "warn", "pen"}) k += std::to_string(int_at(s, {"coins", side, f})) + ",";
  return k;
}

// An optional field may be absent, but once present it must be a text of at most kMaxText bytes
// like a required one.
bool is_text(const json& o, const char* key, bool required = true) {
  auto it = o.find(key);
  if (it == o.end()) return !required;
  return it->is_string() && it->get_ref<const std::string&>().size() <= kMaxText;
}

// OSC ends a text with at least one NUL and fills it up to a multiple of four: "/a" becomes 4
// bytes, and "/abc", already 4 long, becomes 8.
void pad4(std::string& s) {
  s += '\0';
  while (s.size() % 4) s += '\0';
}

void put_be32(std::string& s, uint32_t v) {
  for (int i = 3; i >= 0; --i) s += static_cast<char>((v >> (8 * i)) & 0xff);
}

}  // namespace

const std::vector<std::string>& automation_events() {
  static const std::vector<std::string> e = {"roundStart", "roundEnd",  "restStart",    "restEnd",     "last10s",
                                             "pause",      "resume",    "result",       "nextBout",    "boutFinished",
                                             "scoreChange", "timerStart", "timerEnd",   "relayUp",     "relayDown"};
  return e;
}

std::vector<ShowEvent> detect_events(const json* prev, const json& cur) {
  std::vector<ShowEvent> out;
  if (!prev) return out;
  const json& p = *prev;
  const std::string pp = str_at(p, {"phase"}), cp = str_at(cur, {"phase"});
  auto add = [&](const char* n, std::string timer = "") { out.push_back({n, std::move(timer)}); };
  // Rounds and rests that end leave a line in the history.
  if (history_size(cur) > history_size(p)) {
    // Only the newest line is looked at, so one comparison reports at most one ending, however
    // many lines were added.
    const std::string t = last_history_type(cur);
    if (t == "combat") add("roundEnd");
    if (t == "rest") add("restEnd");
  }
  // Leaving a pause is a resume, not a new start: a round starts only out of "ready", and a rest
  // that continues after a pause gives no restStart.
  if (cp == "running" && pp == "ready") add("roundStart");
  if (cp == "rest" && pp != "rest" && pp != "paused") add("restStart");
  if (cp == "paused" && (pp == "running" || pp == "rest")) add("pause");
  if (pp == "paused" && (cp == "running" || cp == "rest")) add("resume");
  if (cp == "running" && pp == "running") {
    const int64_t a = int_at(p, {"timeLeftMs"}), b = int_at(cur, {"timeLeftMs"});
    // Fires on the crossing alone: 10020 then 9990 gives the event, 9990 then 9960 does not. A
    // clock already at 0 gives none. If time is added back above 10 s, the next crossing fires
    // again.
    if (a > 10000 && b <= 10000 && b > 0) add("last10s");
  }
  const json* pr = at(p, {"bout", "result"});
  const json* cr = at(cur, {"bout", "result"});
  // The timestamp identifies a result, so one entered again with a new `ts` counts as a new result
  // even if its winner is the same.
  if (cr && cr->is_object() && (!pr || !pr->is_object() || int_at(*pr, {"ts"}) != int_at(*cr, {"ts"}))) add("result");
  if (int_at(cur, {"bout", "number"}, -1) != int_at(p, {"bout", "number"}, -1)) add("nextBout");
  if (bool_at(cur, {"finished"}) && !bool_at(p, {"finished"})) add("boutFinished");
  if (score_key(cur) != score_key(p)) add("scoreChange");
  static const char* const kTimers[] = {"A", "B", "N"};
  for (size_t i = 0; i < 3; ++i) {
    const std::string a = timer_state(p, i), b = timer_state(cur, i);
    // An empty earlier state means the timer was not in that snapshot; a timer that first appears
    // already running is therefore not reported as started.
    if (b == "running" && a != "running" && !a.empty()) add("timerStart", kTimers[i]);
    if (b == "ended" && a == "running") add("timerEnd", kTimers[i]);
  }
  // Any status other than "active", a missing one included, counts as down, so changes among the
  // inactive states give no event.
  const bool up_before = str_at(p, {"tunnelStatus"}) == "active", up_now = str_at(cur, {"tunnelStatus"}) == "active";
  if (up_now && !up_before) add("relayUp");
  if (up_before && !up_now) add("relayDown");
  return out;
}

// Goes through the text once and never rescans what it inserted, so a name that itself contains
// "{{clock}}" is sent as it stands. Keys must match exactly, spaces included. With `url`, the
// value "A B" goes in as "A%20B" while the text around it is left untouched.
std::string fill_placeholders(const std::string& text, const std::map<std::string, std::string>& values, bool url) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    size_t open = text.find("{{", i);
    if (open == std::string::npos) break;
    size_t close = text.find("}}", open + 2);
    if (close == std::string::npos) break;
    out.append(text, i, open - i);
    std::string key = text.substr(open + 2, close - open - 2);
    auto it = values.find(key);
    if (it != values.end()) out += url ? url_encode(it->second) : it->second;
    else out.append(text, open, close + 2 - open);  // unknown: left as written
    i = close + 2;
  }
  // Copies what follows the last placeholder, including a "{{" that is never closed.
  out.append(text, i, std::string::npos);
  return out;
}

// Tags and data grow side by side because all tags must precede the data. "/a" with the argument 1
// gives 12 bytes: "/a" and two NULs, ",i" and two NULs, then 00 00 00 01.
std::string osc_message(const std::string& address, const std::vector<json>& args) {
  std::string msg = address;
  pad4(msg);
  std::string tags = ",";
  std::string data;
  for (const auto& a : args) {
    // OSC's 'i' holds 32 bits; a larger integer such as 3000000000 goes out as a float instead,
    // with a float's precision.
    if (a.is_number_integer() && a.get<int64_t>() >= INT32_MIN && a.get<int64_t>() <= INT32_MAX) {
      tags += 'i';
      put_be32(data, static_cast<uint32_t>(static_cast<int32_t>(a.get<int64_t>())));
    } else if (a.is_number()) {
      tags += 'f';
      float f = a.get<float>();
      uint32_t bits;
      // Copies the float's bit pattern, since a cast would convert the value: 1.5 must go out as
      // 3F C0 00 00.
      std::memcpy(&bits, &f, 4);
      put_be32(data, bits);
    } else {
      tags += 's';
      std::string s = a.is_string() ? a.get<std::string>() : a.dump();
      pad4(s);
      data += s;
    }
  }
  pad4(tags);
  return msg + tags + data;
}

json clean_rules(const json& rules) {
  if (!rules.is_array()) throw std::invalid_argument("rules: a list is expected");
  json out = json::array();
  const auto& events = automation_events();
  for (const auto& r : rules) {
    // Counts the rules kept, not those read, so malformed entries do not use up the limit.
    if (out.size() >= kMaxRules) break;
    if (!r.is_object() || !is_text(r, "when") || !r.contains("action") || !r["action"].is_object()) continue;
    const std::string when = r["when"].get<std::string>();
    if (std::find(events.begin(), events.end(), when) == events.end()) continue;
    const json& a = r["action"];
    if (!is_text(a, "type")) continue;
    const std::string type = a["type"].get<std::string>();
    json clean = {{"type", type}};
    bool ok = true;
    // Copies a field only after checking it and clears `ok` otherwise. Fields not named here never
    // reach the stored rule.
    auto copy_text = [&](const char* k, bool required) {
      if (!is_text(a, k, required)) ok = false;
      else if (a.contains(k)) clean[k] = a[k];
    };
    if (type == "http") {
      copy_text("method", false);
      copy_text("url", true);
      copy_text("body", false);
      HttpUrl u;
      // A URL with placeholders may become valid only once they are filled, so it is let through
      // here and parsed again at sending. `ok` is tested first because a["url"] may be read only
      // if the key exists.
      if (ok && !parse_http_url(a["url"].get<std::string>(), u) && a["url"].get<std::string>().find("{{") == std::string::npos) ok = false;
      if (a.contains("headers")) {
        if (!a["headers"].is_object()) ok = false;
        else {
          json h = json::object();
          for (auto it = a["headers"].begin(); it != a["headers"].end(); ++it)
            if (it->is_string() && it->get_ref<const std::string&>().size() <= kMaxText && it.key().size() <= 128) h[it.key()] = *it;
          clean["headers"] = h;
        }
      }
    } else if (type == "osc") {
      copy_text("host", true);
      copy_text("address", true);
      if (!a.contains("port") || !a["port"].is_number_integer() || a["port"].get<int64_t>() < 1 || a["port"].get<int64_t>() > 65535) ok = false;
      else clean["port"] = a["port"];
      if (ok && a["address"].get<std::string>().rfind("/", 0) != 0) ok = false;
      json args = json::array();
      if (a.contains("args")) {
        // Too many arguments reject the rule, while a single argument of another type is merely
        // skipped.
        if (!a["args"].is_array() || a["args"].size() > 16) ok = false;
        else
          for (const auto& v : a["args"])
            if (v.is_number() || (v.is_string() && v.get_ref<const std::string&>().size() <= kMaxText)) args.push_back(v);
      }
      // Written even when empty, because dispatch() reads "args" without checking that it is
      // there.
      clean["args"] = args;
    } else if (type == "obs") {
      copy_text("requestType", true);
      if (a.contains("requestData")) {
        if (!a["requestData"].is_object()) ok = false;
        else clean["requestData"] = a["requestData"];
      }
    } else if (type == "vmix") {
      copy_text("function", true);
      copy_text("input", false);
      copy_text("value", false);
      copy_text("url", false);
    } else {
      ok = false;
    }
    if (!ok) continue;
    json rule = {{"when", when}, {"action", clean}};
    if (r.contains("enabled") && r["enabled"].is_boolean()) rule["enabled"] = r["enabled"];
    else rule["enabled"] = true;
    out.push_back(std::move(rule));
  }
  return out;
}

Automations::Automations(std::string path, ObsLink& obs, VmixPush& vmix) : path_(std::move(path)), obs_(obs), vmix_(vmix) {}

Automations::~Automations() { stop_lanes(); }

// A missing file is silent. A file that does not parse, or whose "rules" is not a list, is
// reported and leaves rules_ as it was, since the assignment comes last.
void Automations::load() {
  auto text = read_file(path_);
  if (!text) return;
  try {
    auto j = parse_json_object(*text);
    if (!j || !j->contains("rules")) throw std::invalid_argument("no rules");
    json r = clean_rules((*j)["rules"]);
    MutexLock g(mu_);
    rules_ = std::move(r);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[Tavrin] %s ignoré : %s\n", path_.c_str(), e.what());
  }
}

std::string Automations::set_rules(json rules, SnapshotPtr baseline) {
  // Cleaning comes first because it may throw: the rules in force and the file are then untouched.
  json clean = clean_rules(rules);
  {
    MutexLock g(mu_);
    rules_ = clean;
    baseline_ = std::move(baseline);
    // The tick loop publishes from its next pass on, also while nobody watches.
    if (sub_) {
      sub_->keep_awake(!rules_.empty());
      sub_->listen(!rules_.empty());
    }
  }
  // Written outside the lock so that a slow disk does not hold up the lanes or run(). If the write
  // fails, the new rules still apply in memory.
  return atomic_write(path_, to_indented_text(json{{"rules", clean}}));
}

json Automations::rules() const {
  MutexLock g(mu_);
  return rules_;
}

json Automations::last_sends() const {
  MutexLock g(mu_);
  json out = json::array();
  for (const auto& s : sends_) out.push_back(s);
  return out;
}

void Automations::record(const Job& job, bool ok, const std::string& detail, int64_t ts, int64_t ms) {
  MutexLock g(mu_);
  sends_.push_front(json{{"ts", ts},     {"event", job.event}, {"type", job.type}, {"target", job.target},
                         {"ok", ok},     {"detail", detail},   {"ms", ms}});
  while (sends_.size() > kMaxSends) sends_.pop_back();
}

// Finds or creates the lane for the job's type and target, then queues the job without waiting for
// room. Jobs for one target are thus sent one after another, while other targets proceed on their
// own threads.
void Automations::enqueue(Job job) {
  Lane* lane = nullptr;
  {
    MutexLock g(mu_);
    std::string key = job.type + " " + job.target;
    auto it = lanes_.find(key);
    // Once 16 lanes exist, a new target uses the lane under "*", which the first such target
    // creates. Targets that already have a lane keep it.
    if (it == lanes_.end() && lanes_.size() >= kMaxLanes) it = lanes_.find("*");  // the rest share one lane
    if (it == lanes_.end()) {
      if (lanes_.size() >= kMaxLanes) key = "*";
      auto l = std::make_unique<Lane>();
      Lane* raw = l.get();
      // The thread keeps a plain pointer to its lane; the lane sits behind a unique_ptr, so its
      // address stays the same when it moves into the map.
      l->worker = Worker("automation-lane", [this, raw](std::stop_token st) {
        while (!st.stop_requested()) {
          auto j = raw->q.pop(st);
          if (!j) continue;
          std::pair<bool, std::string> r{false, ""};
          const auto t0 = std::chrono::steady_clock::now();
          try {
            r = j->send();
          } catch (const std::exception& e) {
            r = {false, e.what()};
          }
          const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
          record(*j, r.first, r.second, clock_ ? clock_->wall_ms() : 0, took.count());
        }
      });
      it = lanes_.emplace(key, std::move(l)).first;
    }
    lane = it->second.get();
  }
  // The push takes the job over, so a copy is kept for the log entry of a job the full queue
  // refuses.
  Job copy = job;
  if (!lane->q.push(std::move(job))) record(copy, false, "file pleine : envoi abandonné", clock_ ? clock_->wall_ms() : 0, 0);
}

void Automations::stop_lanes() {
  // The lanes are taken out under the lock but stopped after it is released: a lane finishing its
  // send needs mu_ in record(), and waiting for it with the lock held could block both.
  std::map<std::string, std::unique_ptr<Lane>> lanes;
  {
    MutexLock g(mu_);
    lanes.swap(lanes_);
  }
  for (auto& [k, l] : lanes) l->worker.stop();
}

void Automations::dispatch(const ShowEvent& ev, const json& snap, const std::string& lang) {
  json rules;
  {
    MutexLock g(mu_);
    // Works on a copy, so set_rules() can replace the rules meanwhile and no lock is held when
    // enqueue() takes mu_ itself.
    rules = rules_;
  }
  std::map<std::string, std::string> values;
  bool have_values = false;
  for (const auto& r : rules) {
    if (r.value("when", "") != ev.name || !r.value("enabled", true)) continue;
    // The values are built once per event, and only when an enabled rule matches it.
    if (!have_values) {
      for (const auto& [k, v] : show_values(snap, lang).items) values[k] = v;
      const std::string w = str_at(snap, {"bout", "result", "winner"});
      // "A" or "B" is replaced by that side's name; any other text stays as it is.
      values["winner"] = w == "A" || w == "B" ? str_at(snap, {"coins", w == "A" ? "A" : "B", "name"}) : w;
      values["event"] = ev.name;
      values["timer"] = ev.timer;
      have_values = true;
    }
    const json& a = r["action"];
    const std::string type = a.value("type", "");
    Job job{ev.name, type, "", nullptr};
    if (type == "http") {
      HttpRequest req;
      req.method = a.value("method", "POST");
      if (req.method.empty()) req.method = "POST";
      req.url = fill_placeholders(a.value("url", ""), values, true);
      req.body = fill_placeholders(a.value("body", ""), values, false);
      if (a.contains("headers"))
        for (auto it = a["headers"].begin(); it != a["headers"].end(); ++it)
          req.headers.emplace_back(it.key(), fill_placeholders(it->get<std::string>(), values, false));
      HttpUrl u;
      // Host and port name the lane, so rules for different paths on one server share it. A URL
      // that does not parse is still queued, so that its failure shows among the last sends.
      job.target = parse_http_url(req.url, u) ? u.host + ":" + std::to_string(u.port) : req.url.substr(0, 64);
      // The job runs later on the lane's thread, so it holds its own copy of the request. Status 0
      // means no usable answer; any status below 400 counts as success, redirects included.
      job.send = [req] {
        HttpAnswer ans = http_request(req, kRequestLimit);
        if (ans.status) return std::pair<bool, std::string>{ans.status < 400, "HTTP " + std::to_string(ans.status)};
        return std::pair<bool, std::string>{false, ans.error};
      };
    } else if (type == "osc") {
      const std::string host = a.value("host", "");
      const int port = a.value("port", 0);
      std::vector<json> args;
      for (const auto& v : a["args"]) args.push_back(v.is_string() ? json(fill_placeholders(v.get<std::string>(), values, false)) : v);
      const std::string bytes = osc_message(fill_placeholders(a.value("address", ""), values, false), args);
      job.target = host + ":" + std::to_string(port);
      job.send = [host, port, bytes] {
        std::string err = udp_send(host, port, bytes);
        return std::pair<bool, std::string>{err.empty(), err.empty() ? "UDP" : err};
      };
    } else if (type == "obs") {
      json data = a.value("requestData", json::object());
      // Only texts at the top level of requestData are filled; nested ones are sent as written.
      for (auto it = data.begin(); it != data.end(); ++it)
        if (it->is_string()) *it = fill_placeholders(it->get<std::string>(), values, false);
      json req = {{"requestType", a.value("requestType", "")}, {"requestData", data}};
      job.target = "OBS";
      // The job keeps a pointer to the link, so the ObsLink must outlive the lanes.
      ObsLink* obs = &obs_;
      job.send = [obs, req] {
        bool ok = obs->request(req);
        return std::pair<bool, std::string>{ok, ok ? "envoyé à OBS" : "OBS non connecté"};
      };
    } else if (type == "vmix") {
      std::string base = a.value("url", "");
      // The push address is read at each event, so a change to it applies without saving the rules
      // again.
      if (base.empty()) base = vmix_.config().url;
      const std::string url = vmix_function_url(base, fill_placeholders(a.value("function", ""), values, false),
                                                fill_placeholders(a.value("input", ""), values, false),
                                                fill_placeholders(a.value("value", ""), values, false));
      HttpUrl u;
      job.target = parse_http_url(url, u) ? u.host + ":" + std::to_string(u.port) : "vMix";
      job.send = [url] {
        HttpAnswer ans = http_request({"GET", url, {}, ""}, kRequestLimit);
        if (ans.status) return std::pair<bool, std::string>{ans.status < 400, "HTTP " + std::to_string(ans.status)};
        return std::pair<bool, std::string>{false, ans.error.empty() ? "adresse vMix manquante" : ans.error};
      };
    } else {
      continue;
    }
    enqueue(std::move(job));
  }
}

void Automations::run(const ShowSource& src, std::stop_token st) {
  // Set before the first lane can be created, as lane threads read it without the lock.
  clock_ = src.clock;
  auto sub = src.feed->subscribe();
  {
    MutexLock g(mu_);
    // Shared so that set_rules() can switch the subscription on at once instead of at this loop's
    // next round.
    sub_ = sub;
  }
  SnapshotPtr prev;
  while (!st.stop_requested()) {
    bool any;
    {
      MutexLock g(mu_);
      any = !rules_.empty();
      sub->keep_awake(any);
      sub->listen(any);
    }
    auto snap = sub->take_for(st, std::chrono::milliseconds(500));
    if (!snap || !*snap) continue;
    {
      MutexLock g(mu_);
      // Read again because the rules may have changed during the wait of up to 500 ms.
      any = !rules_.empty();
      if (!any) baseline_.reset();
      if (any && baseline_) {
        // Replaces the older state for one comparison. If rules are set at "ready" and the next
        // snapshot says "running", roundStart is found even though no snapshot was taken in
        // between.
        prev = std::move(baseline_);  // the state the rules were set in
        baseline_.reset();
      }
    }
    if (!any) {
      prev.reset();  // rules added later start from the state they find
      continue;
    }
    try {
      const std::string lang = src.language();
      for (const auto& ev : detect_events(prev.get(), **snap)) dispatch(ev, **snap, lang);
    } catch (...) {
    }
    prev = *snap;
  }
  {
    MutexLock g(mu_);
    sub_.reset();
  }
  src.feed->unsubscribe(sub);
  stop_lanes();
}

}  // namespace tavrin
