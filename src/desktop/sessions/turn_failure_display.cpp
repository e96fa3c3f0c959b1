// The notice of a failed turn in the transcript display of its user turn, and the
// checkpoint list read from a session's journal.
#include <sys/stat.h>

#include <algorithm>

#include "base/filepath.h"
#include "base/log.h"
#include "base/strings.h"
#include "checkpoint/names.h"
#include "control/session_api.h"
#include "desktop/sessions/session_side_files.h"
#include "pathaudit/pathaudit.h"

namespace kestrune::desktop {

// Attaches the trimmed error text, as a warning notice, to the newest visible user message. Blank
// text, a session without a path or a history without such a message records nothing.
void FlushTurnFailureDisplay(const control::SessionAPI& ctrl, std::string_view session_dir,
                             std::string_view error_text) {
  std::string notice(strings::TrimSpace(error_text));
  if (notice.empty()) return;
  std::string path(strings::TrimSpace(ctrl.SessionPath()));
  if (path.empty()) return;
  SessionDisplayResolver resolve = SessionDisplayResolverFor(session_dir, path);
  std::vector<provider::Message> history = ctrl.History();
  // Searching from the end finds the turn that failed; user messages the display hides are skipped
  // on the way.
  auto user = std::find_if(history.rbegin(), history.rend(), [&](const provider::Message& m) {
    return IsVisibleHistoryUserMessage(resolve, m.role, m.content);
  });
  if (user == history.rend()) return;
  HistoryMessage m = HistoryMessage::Of("notice", notice);
  m.level = "warn";
  // The stored content and time go in unchanged, the same pair TranscriptDisplayLookup matches
  // turns by. A failed write is only logged, since the caller gets no result.
  if (Error err = RecordSessionTranscriptDisplayTurn(session_dir, path, user->content, user->created_at, {m}))
    log::Warn("persist failed turn display", {{"session", filepath::Base(path)}, {"error", err}});
}

// A blank path or an unreadable directory gives an empty list, and an unusable entry costs only
// itself.
std::vector<checkpoint::Meta> SessionCheckpointMetas(std::string_view session_path) {
  std::vector<checkpoint::Meta> out;
  if (strings::IsBlank(session_path)) return out;
  std::string dir = checkpoint::JournalDirForTranscript(session_path);
  auto listed = pathaudit::ReadDir(dir);
  if (!listed) return out;
  for (const pathaudit::DirEntry& e : *listed) {
    const std::string& name = e.name;
    auto turn = checkpoint::canonicalCheckpointTurn(name);
    if (!turn) continue;
    std::string file = filepath::Join(dir, name);
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    auto data = pathaudit::ReadFile(file);
    if (!data) continue;
    auto doc = ParseJson(*data);
    checkpoint::Checkpoint record;
    // Name and content must agree: a file named for turn 4 whose record says 5 is left out.
    if (!doc || FromJson(*doc, &record) || record.turn != *turn) continue;
    out.push_back({.turn = record.turn,
                   .association_id = record.association_id,
                   .time = record.time,
                   .prompt = record.prompt,
                   .paths = {},
                   .durability = {}});
  }
  // Directory order means nothing, and comparing numbers puts turn 2 before turn 10.
  std::sort(out.begin(), out.end(),
            [](const checkpoint::Meta& a, const checkpoint::Meta& b) { return a.turn < b.turn; });
  return out;
}

}  // namespace kestrune::desktop
