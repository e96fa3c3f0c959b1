// The four side files a session directory keeps beside its transcripts, each one JSON
// object keyed by session file base name: ".titles.json" (a session's title),
// ".display.json" (the text the user saw for a stored user text, by its display key),
// ".planner-display.json" (the planner's messages of each planned turn) and
// ".transcript-display.json" (the display messages of each user turn). Reads for
// display never fail; every change is a load-change-save under a lock of the file's
// path, written whole through an owner-only temporary file that replaces it in one
// step, so concurrent records lose nothing and readers never see half a file.
//
//   TRY(RecordSessionTranscriptDisplayTurn(dir, path, user.content, user.created_at, display));
//   auto resolve = SessionDisplayResolverFor(dir, path);
//   std::string shown = resolve(stored_text);
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "checkpoint/records.h"
#include "desktop/sessions/history_message.h"

namespace kestrune::control {
class SessionAPI;
}

namespace kestrune::desktop {

inline constexpr std::string_view kSessionTitlesFile = ".titles.json";
inline constexpr std::string_view kSessionDisplayFile = ".display.json";
inline constexpr std::string_view kSessionPlannerDisplayFile = ".planner-display.json";
inline constexpr std::string_view kSessionTranscriptDisplayFile = ".transcript-display.json";

struct PlannerDisplayTurn {
  std::string user_hash;
  std::vector<HistoryMessage> messages;
  bool operator==(const PlannerDisplayTurn&) const = default;
};

struct TranscriptDisplayTurn {
  std::string user_hash;
  int64_t user_created_at = 0;
  std::vector<HistoryMessage> messages;
  bool operator==(const TranscriptDisplayTurn&) const = default;
};

using SessionTitleMap = std::map<std::string, std::string>;
using SessionDisplayMap = std::map<std::string, std::map<std::string, std::string>>;
using SessionPlannerDisplayMap = std::map<std::string, std::vector<PlannerDisplayTurn>>;
using SessionTranscriptDisplayMap = std::map<std::string, std::vector<TranscriptDisplayTurn>>;

// The lower-case hex SHA-256 of the text's bytes as given.
std::string MessageDisplayKey(std::string_view text);

// Titles. The update load fails for a read failure other than a missing file; a file
// that does not decode is copied aside as "<file>.corrupt-<Unix nanoseconds>" (once
// per distinct content) and read as empty, so the next save replaces it. Every
// record operation of the other three files loads for its change the same way.
SessionTitleMap LoadSessionTitles(std::string_view dir);
Result<SessionTitleMap> LoadSessionTitlesForUpdate(std::string_view dir);
Error SaveSessionTitles(std::string_view dir, const SessionTitleMap& titles);
// Sets the trimmed title, or removes the session's title when it is blank. The path
// must be a session file of dir.
Error SetSessionTitle(std::string_view dir, std::string_view session_path, std::string_view title);

// Display texts.
SessionDisplayMap LoadSessionDisplays(std::string_view dir);
// For a change: a read failure other than a missing file is returned, and a damaged
// file is copied aside and read as empty (as for titles).
Result<SessionDisplayMap> LoadSessionDisplaysForUpdate(std::string_view dir);
Error SaveSessionDisplays(std::string_view dir, const SessionDisplayMap& displays);
// Keeps shown for the stored text unless the path or shown is blank or shown equals stored.
Error RecordSessionDisplayText(std::string_view dir, std::string_view session_path, std::string_view stored,
                               std::string_view shown);
using SessionDisplayResolver = std::function<std::string(std::string_view stored)>;
// The recorded text exactly when it is not blank, else the stored text without its
// composed prefixes and leading referenced-context block.
SessionDisplayResolver SessionDisplayResolverFor(std::string_view dir, std::string_view session_path);
SessionDisplayResolver SessionDisplayResolverFromMap(const SessionDisplayMap& displays,
                                                     std::string_view session_path);
// A user message the transcript shows as a turn of its own: not a steer message and
// not synthetic, neither as stored nor as shown.
bool IsVisibleHistoryUserMessage(const SessionDisplayResolver& resolve, std::string_view role,
                                 std::string_view stored);

// Planner display.
SessionPlannerDisplayMap LoadSessionPlannerDisplays(std::string_view dir);
Error SaveSessionPlannerDisplays(std::string_view dir, const SessionPlannerDisplayMap& displays);
Error RecordSessionPlannerDisplayTurn(std::string_view dir, std::string_view session_path,
                                      std::string_view user_text, const std::vector<HistoryMessage>& messages);
std::vector<PlannerDisplayTurn> SessionPlannerDisplayTurns(std::string_view dir, std::string_view session_path);
// The same, only the turns of these user hashes: what a page of the history can take,
// read without decoding the session's other turns.
std::vector<PlannerDisplayTurn> SessionPlannerDisplayTurnsOf(std::string_view dir, std::string_view session_path,
                                                             const std::set<std::string>& hashes);

// Transcript display.
SessionTranscriptDisplayMap LoadSessionTranscriptDisplays(std::string_view dir);
Error SaveSessionTranscriptDisplays(std::string_view dir, const SessionTranscriptDisplayMap& displays);
Error RecordSessionTranscriptDisplayTurn(std::string_view dir, std::string_view session_path,
                                         std::string_view user_text, int64_t user_created_at,
                                         const std::vector<HistoryMessage>& messages);
std::vector<TranscriptDisplayTurn> SessionTranscriptDisplayTurns(std::string_view dir,
                                                                 std::string_view session_path);
std::vector<TranscriptDisplayTurn> SessionTranscriptDisplayTurnsOf(std::string_view dir,
                                                                   std::string_view session_path,
                                                                   const std::set<std::string>& hashes);
// Only the roles "tool", "phase", "notice", "assistant" and "compaction".
std::vector<HistoryMessage> TranscriptDisplayMessages(const std::vector<HistoryMessage>& messages);
// old extended by new: a run already contained adds nothing, an overlap of old's end
// with new's start is joined once.
std::vector<HistoryMessage> MergeTranscriptDisplayMessages(const std::vector<HistoryMessage>& old_messages,
                                                           const std::vector<HistoryMessage>& new_messages);
bool HistoryMessageSequenceContains(const std::vector<HistoryMessage>& list, const std::vector<HistoryMessage>& run);

// Removes the session's titles, display texts and transcript display records (the
// planner display records stay); the first failure is returned.
Error PurgeSessionSideFileEntries(std::string_view dir, std::string_view base);

// Records a failed turn's notice (level "warn") into the transcript display record of
// the controller's last visible user turn; nothing for a blank error, a controller
// without a session path or a conversation without a visible user message. A failure
// is logged, never returned.
void FlushTurnFailureDisplay(const control::SessionAPI& ctrl, std::string_view session_dir,
                             std::string_view error_text);

// The journal's "turn-<n>.json" records whose turn is n, by turn, with turn,
// association id, time and prompt; empty when none.
std::vector<checkpoint::Meta> SessionCheckpointMetas(std::string_view session_path);

}  // namespace kestrune::desktop
