/*
 * Turns the short buttons of control surfaces into action messages and decides which devices may
 * send them. split_path cuts a path into pieces and button_message reads them, using query_scalar
 * for a number carried as text. apply_control passes the message on to apply_action, first turning
 * a toggle into the action that suits the current phase. Permission is a separate step:
 * control_device and control_surface_key look up a key, apply_control_message checks the device id
 * again for each message, and apply_control itself checks none.
 */
#include "control/control_road.h"

#include <cctype>
#include <stdexcept>

#include "devices/device_store.h"
#include "match/engine.h"

namespace tavrin {

namespace {

bool may_control(DeviceRole r) { return r == DeviceRole::Control || r == DeviceRole::Operator; }

bool is_one_of(const std::string& s, std::initializer_list<const char*> names) {
  for (const char* n : names)
    if (s == n) return true;
  return false;
}

}  // namespace

std::optional<ControlDevice> control_device(Service& svc, std::string_view key) {
  // Without a device store no key is accepted, and an empty key is turned away before the lookup.
  if (key.empty() || !svc.devices) return std::nullopt;
  auto d = svc.devices->authenticate(key);
  if (!d || !may_control(d->role)) return std::nullopt;
  return ControlDevice{d->id, d->name, d->role};
}

bool control_surface_key(Service& svc, std::string_view key) {
  if (key.empty() || !svc.devices) return false;
  auto d = svc.devices->authenticate(key);
  return d && d->role == DeviceRole::Control;
}

bool control_device_listed(Service& svc, const std::string& id) {
  if (!svc.devices) return false;
  // The list is read afresh on each call, so a revoked device or a changed role counts from the
  // next message on.
  for (const Device& d : svc.devices->list())
    if (d.id == id) return may_control(d.role);
  return false;
}

std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    // Only a piece with at least one character is kept: "/score//A/" gives "score" and "A".
    if (j > i) out.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

std::optional<std::string> percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Both digits are checked before std::stoi, which would throw on text that is not hexadecimal.
    // "%2F" becomes "/", while "%2" and "%G1" refuse the whole string.
    if (i + 2 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(s[i + 2])))
      return std::nullopt;
    out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

json query_scalar(const std::string& text) {
  if (text == "true") return true;
  if (text == "false") return false;
  // [+-]digits[.digits][(e|E)[+-]digits]
  size_t i = 0;
  const size_t n = text.size();
  if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
  const size_t digits = i;
  while (i < n && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
  if (i == digits || i - digits > 18) return text;  // no digits, or past what 64 bits hold for sure
  bool integer = true;
  if (i < n && text[i] == '.') {
    integer = false;
    const size_t f = ++i;
    while (i < n && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
    // A point needs digits on both sides, so "1." and ".5" stay text.
    if (i == f) return text;
  }
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    integer = false;
    ++i;
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    const size_t e = i;
    while (i < n && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
    if (i == e || i - e > 3) return text;
  }
  if (i != n) return text;
  const std::string body = text[0] == '+' ? text.substr(1) : text;
  // Only plain digits become an integer: "+10" gives the integer 10, while "10.0" and "1e1" give a
  // double.
  if (integer) return static_cast<int64_t>(std::stoll(body));
  try {
    const double d = std::stod(body);
    // The difference is 0 for a finite number but NaN for an infinity, which therefore stays text.
    if (d - d == 0) return d;
  } catch (const std::out_of_range&) {
  }
  return text;  // past what a double holds
}

std::optional<json> button_message(const std::vector<std::string>& s, const json* value) {
  if (s.empty() || s.size() > 4) return std::nullopt;
  const std::string& verb = s[0];
  // The trailing number: the path's own segment, else the argument given.
  auto number = [&](size_t at) -> std::optional<json> {
    // "score/A/pts/+1" has four segments, so with at = 3 the last one is the number 1. With three
    // segments, the number comes from value instead. A last segment that is no number fails even
    // when value holds one.
    if (s.size() == at + 1) {
      json v = query_scalar(s[at]);
      if (!v.is_number()) return std::nullopt;
      return v;
    }
    if (s.size() == at && value && value->is_number()) return *value;
    return std::nullopt;
  };
  if (s.size() == 1 && is_one_of(verb, {"start", "pause", "resume", "stop", "reset", "toggle"}))
    return json{{"action", verb}};
  if (s.size() == 1 && verb == "next") return json{{"action", "nextBout"}};
  if (verb == "adjust") {
    auto d = number(1);
    if (!d) return std::nullopt;
    return json{{"action", "adjustTime"}, {"delta", *d}};
  }
  if (verb == "score" && s.size() >= 3 && is_one_of(s[1], {"A", "B"}) && is_one_of(s[2], {"pts", "warn", "pen"})) {
    auto d = number(3);
    if (!d) return std::nullopt;
    return json{{"action", "score"}, {"corner", s[1]}, {"field", s[2]}, {"delta", *d}};
  }
  if (verb == "timer" && s.size() == 3 && is_one_of(s[1], {"A", "B", "N"})) {
    if (s[2] == "start") return json{{"action", "timerStart"}, {"timer", s[1]}};
    if (s[2] == "stop") return json{{"action", "timerStop"}, {"timer", s[1]}};
    if (s[2] == "reset") return json{{"action", "timerReset"}, {"timer", s[1]}};
    return std::nullopt;
  }
  if (verb == "result" && s.size() == 3 && is_one_of(s[1], {"A", "B", "draw", "none"}))
    return json{{"action", "result"}, {"winner", s[1]}, {"method", s[2]}};
  return std::nullopt;
}

bool apply_control(Service& svc, const json& message, const ActionOrigin& from) {
  if (!message.is_object()) return false;
  auto it = message.find("action");
  if (it == message.end() || !it->is_string()) return false;
  if (*it == "toggle") {
    // The phase is read under LOCK, the action applied after it (no action is
    // applied while LOCK is held).
    const char* name = svc.match->with_state([](const MatchState& st) -> const char* {
      switch (st.phase) {
        case Phase::Ready: return "start";
        case Phase::Running: return "pause";
        case Phase::Paused: return "resume";
        case Phase::Ended: return st.finished ? "start" : nullptr;
        case Phase::Rest: break;
      }
      // In a phase with nothing to toggle no action is applied, yet apply_control still returns
      // true because the message itself was understood.
      return nullptr;
    });
    if (name) apply_action(svc, json(name), json{{"action", name}}, from);
    return true;
  }
  if (!action_name(*it)) return false;
  apply_action(svc, *it, message, from);
  return true;
}

void apply_control_message(Service& svc, const json& action, const json& params, const ActionOrigin& from) {
  if (!control_device_listed(svc, from.device)) return;
  json message = params.is_object() ? params : json::object();
  // Set after the copy, so an "action" field inside params cannot replace the action given.
  message["action"] = action;
  apply_control(svc, message, from);
}

}  // namespace tavrin
