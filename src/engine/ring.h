// The bout at the ring: what officials record and time beside the round clock.
// A result at stoppage, the side timers (each corner's injury/medical timeout
// and a neutral timer), the undo of the last changes, and the log of rounds
// and rests with the time they really took.
//
// RingState is part of the MatchState (its `ring` member) and shares its lock.
// The functions below are pure over a MatchState and a wall-clock time in ms,
// like the rest of the engine's core; the caller owns the state's lock.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/json_text.h"

namespace tavrin {

struct MatchState;

// How long a change stays undoable.
inline constexpr int64_t UNDO_MS = 10000;
// Side timers: the default length, and the bounds a length is set within.
inline constexpr int64_t SIDE_TIMER_DEFAULT_MS = 120000;
inline constexpr int64_t SIDE_TIMER_MIN_S = 5;
inline constexpr int64_t SIDE_TIMER_MAX_S = 3600;
// The referee's count over a fighter who is down: the neutral timer counts up
// to 10 s.
inline constexpr int64_t TEN_COUNT_MS = 10000;

struct BoutResult {
  std::string winner;  // "A", "B", "draw" or "none"
  std::string method;  // one of RESULT_METHODS
  std::string text;    // free text, at most 64 code points, may be empty
  int64_t round = 0;
  int64_t timeMs = 0;     // time left on the round clock, as it stands
  int64_t elapsedMs = 0;  // time fought in that round
  int64_t ts = 0;         // when it was recorded
};

// The methods a result may name; "other" needs a free text.
extern const std::array<const char*, 9> RESULT_METHODS;

// One side timer. Stopped, it keeps leftMs; never started (or reset) it stands
// at its full length; run out, it shows 0 until it is started or reset again.
struct SideTimer {
  bool running = false;
  int64_t endTs = 0;                  // deadline while running
  std::optional<int64_t> leftMs;      // time left while stopped; none: full length
  int64_t endedTs = 0;                // when it ran out; 0 if it has not
};

struct TimerSettings {
  int64_t injuryMs = SIDE_TIMER_DEFAULT_MS;   // both corners' timeouts
  int64_t neutralMs = SIDE_TIMER_DEFAULT_MS;
  bool neutralUp = false;   // the neutral timer counts up (to its length)
  bool pauseClock = true;   // starting a side timer pauses a running round
};

// A round or a rest as it really went.
struct LogEntry {
  std::string type;  // "combat" or "rest"
  int64_t round = 0;
  int64_t realMs = 0;    // time the clock ran, pauses left out (everywhere realMs appears)
  int64_t pauses = 0;
  int64_t pausedMs = 0;
  int64_t adjustMs = 0;  // net time added (or taken off) by adjustments
  int64_t startTs = 0;
  int64_t endTs = 0;
  std::string end;       // "time", "stop", "skip", "result", or "interrupted" (the program stopped)
};

// The round or rest under way, until it ends and becomes a LogEntry.
struct OpenSegment {
  LogEntry entry;
  std::optional<int64_t> pausedSince;
};

// The parts of the bout a change can touch, as bits: an undo puts back only
// the parts its change touched, and a later change to one of them by another
// device blocks it.
using Touched = uint32_t;
inline constexpr Touched kTouchPtsA = 1u << 0, kTouchWarnA = 1u << 1, kTouchPenA = 1u << 2, kTouchPtsB = 1u << 3,
                         kTouchWarnB = 1u << 4, kTouchPenB = 1u << 5,
                         kTouchCornerA = 1u << 6,  // corner A's name and colour
                         kTouchCornerB = 1u << 7,
                         kTouchResult = 1u << 8,
                         kTouchClock = 1u << 9,  // phase, round, lengths, side timers, the log, the bout number
                         kTouchAll = (1u << 10) - 1;

struct UndoEntry {
  int64_t id = 0;
  std::string what;  // the action undone: "score", "stop", "reset", "settings", "result", ...
  int64_t ts = 0;
  std::string device;  // the device that made the change; only it may undo it
  Touched touched = 0;
  std::shared_ptr<const MatchState> before;  // its own undo stack left empty
};

// A change to the bout by one device, undoable or not, kept for UNDO_MS so
// that an older offer of another device that it overlaps is blocked.
struct ChangeMark {
  int64_t id = 0;  // in the sequence of the undo offers' ids
  int64_t ts = 0;
  std::string device;
  Touched touched = 0;
};

// Side timers by index: corner A, corner B, neutral.
enum SideTimerId { TimerA = 0, TimerB = 1, TimerN = 2 };

struct RingState {
  std::optional<BoutResult> result;
  std::array<SideTimer, 3> timers;
  TimerSettings timerSettings;
  std::vector<UndoEntry> undo;  // oldest first
  std::vector<ChangeMark> changes;  // oldest first, the last UNDO_MS
  int64_t nextUndoId = 1;
  std::vector<LogEntry> log;
  std::optional<OpenSegment> open;
  bool count = false;  // the neutral timer runs as a 10-count (tenCount), until it is reset
};

// The action names handled here.
bool is_ring_action(const std::string& action);

// Ends the round or rest under way in the log at `end`, with `why` as its end.
void close_ring_segment(RingState& r, int64_t end, const char* why);

// What the ring follows around one action: taken before it runs, finished
// after (also when it failed half-way). finish() keeps the log of real
// times; offer() then makes the action undoable by its device when it is one
// of the undoable kinds and changed the match, and notes what it touched so
// older offers of other devices that it overlaps are blocked. Returns false
// from allowed() when the action must not run at all (a standing result holds
// the clock: start and resume wait until it is cleared).
class RingTurn {
 public:
  RingTurn(const MatchState& st, int64_t now, std::string action, std::string device = {});
  bool allowed() const { return allowed_; }
  void finish(MatchState& st);
  void offer(MatchState& st);

 private:
  struct Mark {
    int phase;
    int64_t round;
    int64_t leftMs;
    int64_t phaseEndTs;
  };
  Mark mark_;
  int64_t now_;
  std::string action_;
  std::string device_;
  bool allowed_ = true;
  std::shared_ptr<MatchState> before_;
};

// Makes the change a caller is about to make undoable like the ring's own:
// the match as it is now, offered for UNDO_MS under `label` (the `what` of
// bout.undo). For actions outside this file's list (the next bout of a card).
void remember_for_undo(MatchState& st, const std::string& label, int64_t now);

// The parts of the bout that differ between two states.
Touched touched_between(const MatchState& before, const MatchState& after);

// The device of a newer change that overlaps offer `u`, or nullopt.
std::optional<std::string> undo_blocked_by(const RingState& r, const UndoEntry& u);

// The standing result as the snapshot shows it (bout.result), or null.
json result_json(const MatchState& st);

// One round or rest of the log as the snapshot shows it (an entry of bout.log).
json log_entry_json(const LogEntry& e);

// Applies a ring action (is_ring_action) with cleaned parameters. Missing or
// wrong parameters change nothing. `device` is the sender's (undo takes back
// only that device's own change).
void do_ring_action(MatchState& st, int64_t now, const std::string& action, const json& params,
                    const std::string& device = {});

// The side timers' step: a running timer whose deadline has come runs out.
void ring_tick(MatchState& st, int64_t now);

// The earliest deadline of the bout: the phase's (phase_deadline) or a running
// side timer's; nullopt while nothing runs.
std::optional<int64_t> bout_deadline(const MatchState& st);

// Time left on a side timer at `now`, and its length.
int64_t timer_left_ms(const MatchState& st, int id, int64_t now);
int64_t timer_length_ms(const MatchState& st, int id);

// The ring's part of the snapshot's `bout` member: result, timers,
// timerSettings, undo, log (the members appended to `into`, in that order).
void bout_ring_json(const MatchState& st, int64_t now, json::object_t& into);

}  // namespace tavrin
