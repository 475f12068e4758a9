#include "engine/action_log.h"

#include <algorithm>
#include <initializer_list>

#include "engine/values.h"

namespace tavrin {

namespace {

void copy_members(json& out, const json& params, std::initializer_list<const char*> keys) {
  for (const char* k : keys)
    if (auto it = params.find(k); it != params.end()) out[k] = *it;
}

// A corner as setCoins reads it: its five members, nothing else.
json corner_read(const json& c) {
  json out = json::object();
  if (!c.is_object()) return out;
  copy_members(out, c, {"name", "color", "pts", "warn", "pen"});
  return out;
}

int64_t int_member(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

// The summary's parameters, in this order: {"count","actions":{name:n},
// "fromTs","toTs"}; every member is there before any reference is taken
// (a member added later would move the others).
void absorb(ActionLog& summary, const ActionLog& e) {
  json& p = summary.params;
  if (p.empty()) p = json{{"count", 0}, {"actions", json::object()}, {"fromTs", e.ts}, {"toTs", e.ts}};
  int64_t count = p["count"].get<int64_t>();
  json& counts = p["actions"];
  auto add = [&counts](const std::string& name, int64_t n) {
    auto it = counts.find(name);
    if (it == counts.end()) counts[name] = n;
    else *it = sat_add(it->get<int64_t>(), n);
  };
  if (e.action == kSummaryAction && e.params.is_object()) {
    // A summary of its own (a log read back from a file): its counts add up.
    count = sat_add(count, int_member(e.params, "count"));
    if (auto a = e.params.find("actions"); a != e.params.end() && a->is_object())
      for (auto it = a->begin(); it != a->end(); ++it)
        if (it->is_number_integer()) add(it.key(), it->get<int64_t>());
  } else {
    count = sat_add(count, 1);
    add(e.action, 1);
  }
  p["count"] = count;
  p["toTs"] = e.ts;
}

}  // namespace

size_t logged_bytes(const json& params) { return compact(params).size(); }

json logged_params(const std::string& a, const json& params) {
  json out = json::object();
  if (!params.is_object()) return out;
  if (a == "adjustTime") copy_members(out, params, {"delta"});
  else if (a == "settings") copy_members(out, params, {"durationSec", "duration", "rounds", "rest"});
  else if (a == "style") copy_members(out, params, {"color", "font", "bgType", "bgColor"});
  else if (a == "setCountMode") copy_members(out, params, {"mode"});
  else if (a == "setCoins") {
    copy_members(out, params, {"advMode", "coinsTs"});
    if (auto c = params.find("coins"); c != params.end() && c->is_object()) {
      json coins = json::object();
      for (const char* side : {"A", "B"})
        if (auto s = c->find(side); s != c->end()) coins[side] = corner_read(*s);
      out["coins"] = std::move(coins);
    }
  } else if (a == "score") copy_members(out, params, {"corner", "field", "delta"});
  else if (a == "export" || a == "exportConfig") copy_members(out, params, {"enabled", "formats", "exportDir"});
  else if (a == "result") copy_members(out, params, {"winner", "method", "text"});
  else if (a == "timerStart" || a == "timerStop" || a == "timerReset") copy_members(out, params, {"timer"});
  else if (a == "timerSettings") copy_members(out, params, {"injurySec", "neutralSec", "neutralMode", "pauseClock"});
  else if (a == "undo") copy_members(out, params, {"id"});
  else if (a == "announce") copy_members(out, params, {"on"});
  else if (a == "setQueue") {
    // A queue's content has its own file: the record notes its size only.
    if (auto it = params.find("items"); it != params.end()) out["items"] = it->is_array() ? json(it->size()) : json(nullptr);
    copy_members(out, params, {"pos"});
  } else if (a == "importQueue") {
    if (auto it = params.find("csv"); it != params.end())
      out["csv"] = it->is_string() ? json(it->get_ref<const std::string&>().size()) : json(nullptr);
  }
  return out;
}

void bound_action_log(BoutLog& log) {
  auto& list = log.actions;
  size_t bytes = 0;
  for (auto& e : list) {
    if (e.bytes == 0) e.bytes = logged_bytes(e.params);
    bytes += e.bytes;
  }
  if (list.size() <= kActionLogMaxEntries && bytes <= kActionLogMaxBytes) return;
  // Fold the oldest entries into the summary at the head until the log is
  // back to three quarters of each bound, so the fold runs once in a while
  // rather than on every action past the bound.
  const size_t keep_entries = kActionLogMaxEntries * 3 / 4, keep_bytes = kActionLogMaxBytes * 3 / 4;
  ActionLog summary;
  summary.action = kSummaryAction;
  summary.params = json::object();
  size_t i = 0;
  for (; i < list.size(); ++i) {
    const size_t left = list.size() - i;
    if (left + 1 <= keep_entries && bytes <= keep_bytes) break;
    if (i == 0) summary.ts = list[0].ts;
    bytes -= list[i].bytes;
    absorb(summary, list[i]);
  }
  if (i == 0) return;
  list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(i));
  summary.bytes = logged_bytes(summary.params);
  list.insert(list.begin(), std::move(summary));
}

void log_action(BoutLog& log, int64_t ts, const std::string& action, const json& params) {
  json kept = logged_params(action, params);
  size_t n = logged_bytes(kept);
  if (n > kActionEntryMax) {
    kept = json{{"omittedBytes", n}};
    n = logged_bytes(kept);
  }
  log.actions.push_back(ActionLog{ts, action, std::move(kept), n});
  bound_action_log(log);
}

}  // namespace tavrin
