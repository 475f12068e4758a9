// What the card does: the CSV import (card_import.cpp), the queue's JSON form
// (card_queue.cpp), the card's actions (card.cpp), the bout record kept as the
// match runs (card_record.cpp), and recovery (card_recovery.cpp).
//
// Pure over a MatchState and a wall-clock time in milliseconds; the caller
// owns the state's lock and does every disk write outside it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/card.h"
#include "engine/match_state.h"
#include "util/json_text.h"

namespace tavrin {

// Reads an organiser's CSV: a UTF-8 text (a byte-order mark is skipped) or,
// when the bytes are not UTF-8, a Windows-1252 text (what spreadsheets save
// as "CSV" on a Western European system; `converted` says so), a header row
// naming the columns, one bout per row, fields separated by commas
// or semicolons (the header row tells which), quoted as RFC 4180 says, rows
// ended by LF or CR LF, blank rows skipped. Round and rest lengths are whole
// seconds or m:ss. All or nothing: the bouts when every row reads, else every
// row's problem.
struct ImportResult {
  std::vector<QueuedBout> bouts;
  std::vector<ImportError> errors;
  std::string converted;  // "windows-1252" when read as such, else ""
};
ImportResult parse_queue_csv(std::string_view bytes);

// A queued bout from its JSON form (the queue file, the setQueue action);
// nullopt when a member is missing, of the wrong kind or out of range.
std::optional<QueuedBout> queued_bout_from_json(const json& j);
json queued_bout_json(const QueuedBout& b);

// The queue file's form ({"items":[...],"pos":n}) and its reading; nullopt
// for anything that does not read whole.
json queue_file_json(const CardState& card);
bool read_queue_file(const json& j, CardState& card);

// The card's actions. `record` receives the record of the bout that an
// action closes (a new bout begun, a result recorded), `save_queue` is set
// when the queue file must be written.
struct CardOutcome {
  std::optional<json> record;
  bool save_queue = false;
};
bool is_card_action(const std::string& action);
void do_card_action(MatchState& st, int64_t now, const std::string& action, const json& params, CardOutcome& out);

// A new bout begins at the ring ("newBout", "nextBout", "stop", "reset", a
// start or new names after a finished bout). When a round of the bout at the
// ring was started, its record goes to `out` first (the round or rest under
// way ends there) and the bout number moves on. Then the ring is clean: no
// result, side timers idle, an empty log, round 1 ready; the history too
// when `clear_history` (a new bout of the card; stop and a new match after
// the last round keep the history of the rounds, as they always have).
void begin_new_bout(MatchState& st, int64_t now, CardOutcome& out, bool clear_history);

// Whether an action about to run on `st` begins a new bout before it runs:
// a start after the last round, or new names for the corners, once the bout
// at the ring is over (finished, or a result recorded).
bool begins_new_bout_before(const MatchState& st, const std::string& action, const json& params);

// What the record needs to know of the state before an action.
struct CardBefore {
  int64_t remainingMs = 0;
  bool timed = false;  // a round or rest clock was running or paused
};
CardBefore card_before(const MatchState& st, int64_t now);
// After an applied action: logs it, and follows the rounds and rests it
// started, paused or ended.
void card_after_action(MatchState& st, int64_t now, const std::string& action, const json& params,
                       const CardBefore& before);
// After a phase step or an action. Returns the record when the bout has just
// ended: its last round over, or a result recorded.
std::optional<json> card_after_tick(MatchState& st, int64_t now);

// The bout at the ring is over as its record counts it: the last round ended
// or a result recorded.
bool bout_over(const MatchState& st);

// The bout record as JSON: number, corners, format, start and end, finished,
// result, final scores, rounds and rests (the ring's log: realMs without the
// pauses, wallMs from start to end with them), scores per round, actions.
json bout_record_json(const MatchState& st, int64_t now);

// The result to record: the ring's result when the state holds one, else
// "none".
json card_result(const MatchState& st);

// A recovery file's content as the pages see the offer: round, remaining time
// (paused), names, scores, queue position, when it was saved; null when the
// content does not read.
json recovery_summary(const json& file);
// Holds the file's content as the offer when it reads and is worth offering;
// false otherwise (nothing changes).
bool offer_recovery(CardState& card, const json& file);

// Whether a saved state is worth offering: a bout under way, not finished.
bool worth_recovering(const MatchState& saved);

// The state to resume from a recovery file's content: its clock paused (a
// running round paused with its time left; a rest paused too, resuming into
// the rest), the queue and records of `current` kept. nullopt when the
// content does not read.
std::optional<MatchState> recovered_state(const json& file, const MatchState& current, int64_t now);

// The limits of a bout's format, for the import and the queue's JSON form:
// those of the settings action, with an upper bound on the round so any
// deadline made from it fits.
inline constexpr int64_t kRoundMin = 10, kRoundMax = 24 * 3600, kRestMax = 3600, kRoundsMax = 99;

// A name or colour is a text of 1..64 code points (colours may be empty)
// (card_import.cpp).
bool card_text_ok(const json& v, bool allow_empty);

// A queue's items in their JSON form, all or nothing: nullopt when one does
// not read or there are more than kQueueMax (card_queue.cpp).
std::optional<std::vector<QueuedBout>> bouts_from_json(const json& items);

// The time left on the round or rest clock at `now` (its paused time when
// paused); 0 outside a timed phase (card_record.cpp).
int64_t remaining_ms(const MatchState& st, int64_t now);

}  // namespace tavrin
