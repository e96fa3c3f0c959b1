// The composer's history of earlier prompts: the user prompts of the session
// directory's transcripts, as the user saw them, the current session's first and then
// the others' by last activity, each session's newest first, served page by page
// with opaque cursors. A scan is kept as a tape that reads each transcript at most
// once and only when a page reaches it; whoever changes the set of sessions drops
// it (PromptHistory::Invalidate), and a cursor of a dropped tape starts over. The
// order of the sessions outlives the tapes: PromptHistory keeps it and checks it
// against the sidecars' status, so a tape built again reads only changed sidecars.
//
//   PromptHistoryTape tape = TRY(PromptHistoryTape::Build(dir, current, nonce));
//   PromptHistoryResult page = tape.ReadOlder("", 50);
//   PromptHistoryResult next = tape.ReadOlder(page.older_cursor, 50);
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/timeutil.h"
#include "desktop/sessions/session_side_files.h"

namespace kestrune::agent {
class SessionOrderCache;
}  // namespace kestrune::agent

namespace kestrune::desktop {

inline constexpr int64_t kPromptHistoryDefaultLimit = 50;
inline constexpr int64_t kPromptHistoryMaxLimit = 200;

struct PromptHistoryEntry {
  std::string text;
  int64_t at = 0;  // Unix milliseconds
  std::string session_path;
  int64_t turn = 0;  // among the prompts kept from that file, from 0 in file order
  bool operator==(const PromptHistoryEntry&) const = default;
};
void to_json(Json& j, const PromptHistoryEntry& v);

struct PromptHistoryResult {
  // null in the answer to a legacy call that already holds the tape, and on failure.
  std::optional<std::vector<PromptHistoryEntry>> entries;
  std::string nonce;
  std::string older_cursor;
  bool has_older = false;
};
void to_json(Json& j, const PromptHistoryResult& v);

// The method's one argument: a JSON object {"nonce","cursor","limit"}, or else, when
// not blank, a legacy nonce alone.
struct PromptHistoryRequest {
  std::string nonce;
  std::string cursor;
  int64_t limit = kPromptHistoryDefaultLimit;
  bool legacy = false;
};
PromptHistoryRequest ParsePromptHistoryRequest(std::string_view arg);
// 0 or less gives the default, more than the maximum the maximum.
int64_t PromptHistoryLimit(int64_t limit);

// {"n","s","o"} as URL-safe Base64 without padding.
std::string EncodePromptHistoryCursor(std::string_view nonce, int64_t session, int64_t offset);
struct PromptHistoryCursor {
  std::string nonce;
  int64_t session = 0, offset = 0;
};
// None for anything but the Base64 of a JSON object with a text "n" and whole numbers.
std::optional<PromptHistoryCursor> DecodePromptHistoryCursor(std::string_view cursor);

// The Unix milliseconds of one timestamp field's raw JSON: seconds, milliseconds,
// microseconds or nanoseconds since 1970 (numbers or decimal texts, fractions too), or
// an RFC 3339 text; none for null, zero, negatives and values under 1,000,000,000.
std::optional<int64_t> ParseJSONTimestampMillis(const Json& value);
// The time of a transcript or event record: the first of "time", "timestamp",
// "createdAt", "created_at", "updatedAt" and "updated_at" that reads as one.
std::optional<int64_t> PromptHistoryEventMillis(const Json& record);

// The prompts of one transcript, newest first, shown through resolve. Reading stops
// quietly at the first value that does not decode.
Result<std::vector<PromptHistoryEntry>> ScanPromptHistoryFile(const std::string& path,
                                                              const SessionDisplayResolver& resolve);

class PromptHistoryTape {
 public:
  // The session files of dir (the current one first) and its display texts, under
  // nonce (the Unix nanoseconds of the build), in the order that order keeps when
  // given, else as the directory's sidecars give it now (the same order either way).
  // Fails only when dir cannot be listed.
  static Result<PromptHistoryTape> Build(std::string_view dir, std::string_view current, int64_t nonce,
                                         agent::SessionOrderCache* order = nullptr);

  const std::string& nonce() const { return nonce_; }
  const std::string& dir() const { return dir_; }
  const std::string& current() const { return current_; }
  const std::vector<std::string>& files() const { return files_; }

  // The page after cursor (from the start for a blank, foreign or damaged one).
  PromptHistoryResult ReadOlder(std::string_view cursor, int64_t limit);

 private:
  const std::vector<PromptHistoryEntry>& EntriesForSession(size_t index);

  std::string nonce_, dir_, current_;
  SessionDisplayMap displays_;
  std::vector<std::string> files_;
  std::map<size_t, std::vector<PromptHistoryEntry>> collected_;
};

// The composer's prompt history as the page reads it: one kept tape over the active
// session directory, rebuilt when that directory or its current session changes or
// when a caller drops it, over the order of the sessions kept between tapes. The lock
// is taken after every tab lookup, and nothing else is locked while it is held.
class PromptHistory {
 public:
  // active_dir gives the active session directory, active_path the active session
  // in it ("" without one); both are asked before the lock is taken.
  PromptHistory(std::function<std::string()> active_dir,
                std::function<std::string(std::string_view dir)> active_path)
      : active_dir_(std::move(active_dir)), active_path_(std::move(active_path)) {}
  PromptHistory(const PromptHistory&) = delete;
  PromptHistory& operator=(const PromptHistory&) = delete;

  // One page per call from the kept tape (the method's argument: see
  // PromptHistoryRequest).
  Result<PromptHistoryResult> Scan(std::string_view request);
  // Drops the tape; every change of the set of sessions calls this.
  void Invalidate();
  // The clock that tells the kept order of the sessions when a sidecar it read had
  // settled; for tests, set before the first scan.
  void SetOrderClock(const Clock& clock);

 private:
  std::function<std::string()> active_dir_;
  std::function<std::string(std::string_view)> active_path_;
  std::mutex mu_;
  std::shared_ptr<PromptHistoryTape> tape_;  // under mu_
  int64_t last_nonce_ = 0;                   // under mu_
  // The order of the sessions the tapes are built over, made by the first scan.
  std::shared_ptr<agent::SessionOrderCache> order_;  // under mu_
};

}  // namespace kestrune::desktop
