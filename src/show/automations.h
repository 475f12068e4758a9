// Automations: rules "when X, do Y" that the operator keeps in the data
// folder's "tavrin_automations.json" and edits on the operator page.
//
// Events, found by comparing each snapshot with the one before it:
// roundStart, roundEnd, restStart, restEnd, last10s (a round's clock reaches
// 10 s left), pause, resume, result, nextBout, boutFinished, scoreChange,
// timerStart, timerEnd (a side timer; {{timer}} names it A, B or N),
// relayUp, relayDown.
//
// Actions (a rule's "action", by "type"):
//   http  {method, url, headers: {name: value}, body}
//   osc   {host, port, address, args: [text or number]}   one UDP datagram
//   obs   {requestType, requestData}   through the OBS link (show/obs_link.h),
//         e.g. SetCurrentProgramScene {sceneName} or SetSceneItemEnabled
//   vmix  {function, input, value}   a vMix function on the vMix address set
//         for the push, or on the rule's own "url"
// Texts may hold placeholders: {{clock}}, {{round}}, {{phase}}, {{nameA}} and
// every other show value, {{winner}} (the winner's name, "draw" or "none"),
// {{event}} and {{timer}}. In a URL a placeholder's text is percent-encoded.
//
// Sending: the worker "automations" finds the events and queues each rule's
// action on the lane of its target (one lane per host, at most 16 lanes, each
// a thread with a queue of 16 that drops what it cannot hold). A request has
// 2 s; a slow or dead target holds up its own lane only, never the clock,
// another target or the finding of events. With no rule nothing is found and
// nothing is sent. The last sends are kept for the operator page.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "exports/show_values.h"
#include "platform/thread.h"
#include "show/show_source.h"
#include "util/bounded_queue.h"
#include "util/json_text.h"
#include "util/mutex.h"

namespace tavrin {

class ObsLink;
class VmixPush;

const std::vector<std::string>& automation_events();

// One event found between two snapshots, with its extra placeholder values.
struct ShowEvent {
  std::string name;
  std::string timer;  // timerStart/timerEnd: "A", "B" or "N"
};
// Pure. No events for the first snapshot (prev null).
std::vector<ShowEvent> detect_events(const json* prev, const json& cur);

// The placeholders filled in; `url` percent-encodes the values.
std::string fill_placeholders(const std::string& text, const std::map<std::string, std::string>& values, bool url);

// The bytes of one OSC message: the address, the type tags and the args
// (integer 'i', other number 'f', anything else a text 's').
std::string osc_message(const std::string& address, const std::vector<json>& args);

// Cleans rules as a client sent them: keeps the well-formed ones (a known
// event, a known action type with its fields as texts), at most 64. Throws
// std::invalid_argument with a short text for a body that is not a list.
json clean_rules(const json& rules);

class Automations {
 public:
  Automations(std::string path, ObsLink& obs, VmixPush& vmix);
  ~Automations();

  // Reads the rules file; a file that does not read leaves no rule (and a
  // line on the console).
  void load();
  // Replaces every rule and saves the file; "" or the write's error text.
  // `baseline` is the match as it stands, so that the first change after new
  // rules is found even when nothing was watching before.
  std::string set_rules(json rules, SnapshotPtr baseline = nullptr);
  json rules() const;
  // The last sends, newest first: {ts, event, type, target, ok, detail, ms}.
  json last_sends() const;

  void run(const ShowSource& src, std::stop_token st);
  void stop_lanes();

 private:
  struct Job {
    std::string event, type, target;
    std::function<std::pair<bool, std::string>()> send;  // ok, detail
  };
  struct Lane {
    BoundedQueue<Job> q{16, Overflow::DropNew};
    Worker worker;
  };
  void dispatch(const ShowEvent& ev, const json& snap, const std::string& lang);
  void enqueue(Job job);
  void record(const Job& job, bool ok, const std::string& detail, int64_t ts, int64_t ms);

  const std::string path_;
  ObsLink& obs_;
  VmixPush& vmix_;
  mutable Mutex mu_;
  json rules_ GUARDED_BY(mu_) = json::array();
  std::deque<json> sends_ GUARDED_BY(mu_);
  std::map<std::string, std::unique_ptr<Lane>> lanes_ GUARDED_BY(mu_);
  std::shared_ptr<Clock> clock_;
  SnapshotPtr baseline_ GUARDED_BY(mu_);
  std::shared_ptr<Fanout<SnapshotPtr>::Subscriber> sub_ GUARDED_BY(mu_);
};

}  // namespace tavrin
