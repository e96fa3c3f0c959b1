// A session file shown without a controller: a conversation transcript through the
// same conversion as a live tab, or an event log ("user.message", "model.final",
// "tool.result" and the like) turned entry by entry into transcript entries. The
// event log is tried first; a file none of whose records has a kind is a transcript.
// Each call reads the file again.
//
//   auto messages = TRY(PreviewSessionMessages(dir, path_from_page));
//   HistoryPage page = TRY(PreviewSessionPage(dir, path, /*before_turn=*/0, /*page_size=*/60));
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "desktop/sessions/history_message.h"
#include "desktop/sessions/history_pages.h"

namespace kestrune::desktop {

// The path must be a session file of dir.
Result<std::vector<HistoryMessage>> PreviewSessionMessages(std::string_view dir, std::string_view session_path);
// On failure the page is empty beside the error.
Result<HistoryPage> PreviewSessionPage(std::string_view dir, std::string_view session_path, int64_t before_turn,
                                       int64_t page_size);

struct PreviewEventMessages {
  std::vector<HistoryMessage> messages;
  bool found = false;  // some record had a kind
};
// The event-log reading of the file; a value that does not decode ends it quietly.
Result<PreviewEventMessages> PreviewEventSessionMessages(std::string_view session_path);
// A page of event-log entries, where every "user" entry is a turn.
HistoryPage HistoryPageFromMessages(const std::vector<HistoryMessage>& entries, int64_t before_turn,
                                    int64_t page_size);

}  // namespace kestrune::desktop
