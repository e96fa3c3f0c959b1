// A tab's transcript rebuilt from its conversation and its session's display side
// files: the whole of it or one page of user turns at a time, newest first, with the
// checkpoint turn each user message rewinds to. Nothing is kept between calls.
//
//   HistoryPage page = HistoryPageFromProviderMessagesWithSessionDisplays(
//       conversation, resolve, planner, turns, /*before_turn=*/0, transcript, /*page_size=*/60);
//   // older: before_turn = page.start_turn
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "checkpoint/records.h"
#include "desktop/sessions/history_message.h"
#include "desktop/sessions/session_side_files.h"
#include "provider/message.h"

namespace kestrune::desktop {

inline constexpr int64_t kHistoryDefaultPageTurns = 60;
inline constexpr int64_t kHistoryMaxPageTurns = 200;

// One page of user turns; start is inclusive, end exclusive, both 0-based ordinals of
// visible user messages. Every key is always written.
struct HistoryPage {
  std::vector<HistoryMessage> messages;
  int64_t start_turn = 0, end_turn = 0, total_turns = 0;
  bool has_older = false;
  bool operator==(const HistoryPage&) const = default;
};
void to_json(Json& j, const HistoryPage& v);
Error FromJson(const Json& j, HistoryPage* out);

// A checkpoint turn by message index (of the conversation, or of a window of it).
using HistoryCheckpointTurnMap = std::map<size_t, int64_t>;
using HistoryToolResults = std::map<std::string, const provider::Message*>;
using HistoryTodoArgs = std::map<std::string, std::string>;

// The planner's recorded turns, first in first out by user hash; turns with a blank
// hash or no messages are dropped.
using PlannerTurnQueues = std::map<std::string, std::deque<const PlannerDisplayTurn*>>;
PlannerTurnQueues PlannerTurnsByUserHash(const std::vector<PlannerDisplayTurn>& turns);

// The recorded transcript displays, first in first out, by user hash and creation
// time for turns recorded with one and by hash alone for the others.
class TranscriptDisplayLookup {
 public:
  explicit TranscriptDisplayLookup(const std::vector<TranscriptDisplayTurn>& turns);
  // The next turn of the stored text: the one recorded with its creation time first
  // (when not 0), else one recorded without a time; it leaves its queue.
  const TranscriptDisplayTurn* Take(std::string_view stored, int64_t created_at);

 private:
  std::map<std::string, std::deque<const TranscriptDisplayTurn*>> by_time_, by_hash_;
};

// The resolver with each stored text's answer kept for the rest of the call: the
// passes of one page ask it for the same user messages several times.
SessionDisplayResolver MemoizedDisplayResolver(SessionDisplayResolver resolve);
// What the history shows for a user message the program wrote to the model, given the
// entries before it: its reminder to finish open plan steps, or the mark that the
// answer before it was cut by a broken stream; none for the rest, which only the model
// reads.
std::optional<HistoryMessage> ProgramMessageEntry(std::string_view stored, const std::vector<HistoryMessage>& before);

// The tool messages with a call id by that id; a later one replaces an earlier one.
HistoryToolResults HistoryToolResultsByID(std::span<const provider::Message> conversation);

// The conversion of messages into transcript entries: steers become notices, hidden
// user messages are dropped, a recorded planner display follows its user message, and
// a recorded transcript display stands in for the stored messages up to the next
// visible user message. Indices of checkpoint_turns are those of messages.
std::vector<HistoryMessage> HistoryMessagesWithPlannerDisplaysAndLookups(
    std::span<const provider::Message> messages, const SessionDisplayResolver& resolve,
    const std::vector<PlannerDisplayTurn>& planner, const HistoryCheckpointTurnMap& checkpoint_turns,
    const HistoryTodoArgs& todo_args, const std::vector<TranscriptDisplayTurn>& transcript,
    const HistoryToolResults& tool_results);

// The whole transcript, with task lists and results taken over the same messages.
std::vector<HistoryMessage> HistoryMessagesWithSessionDisplays(const std::vector<provider::Message>& conversation,
                                                               const SessionDisplayResolver& resolve,
                                                               const std::vector<PlannerDisplayTurn>& planner,
                                                               const HistoryCheckpointTurnMap& checkpoint_turns,
                                                               const std::vector<TranscriptDisplayTurn>& transcript);

// 0 or less gives 60, more than 200 gives 200.
int64_t NormalizeHistoryPageLimit(int64_t limit);
// The page of at most page_size turns ending at before_turn (the newest page when it
// is 0, negative or past the total). Task lists and tool results are taken over the
// whole conversation, so a call on this page sees what later pages did.
HistoryPage HistoryPageFromProviderMessagesWithSessionDisplays(
    const std::vector<provider::Message>& conversation, const SessionDisplayResolver& resolve,
    const std::vector<PlannerDisplayTurn>& planner, const HistoryCheckpointTurnMap& checkpoint_turns,
    int64_t before_turn, const std::vector<TranscriptDisplayTurn>& transcript, int64_t page_size);

// The messages whose turn lies in [start, end) (and, when start is 0, those before the
// first visible user message), with their indices in the conversation.
struct HistoryWindow {
  std::vector<provider::Message> messages;
  std::vector<size_t> indices;
};

// A page's counters and its window of the conversation, before any conversion: the
// window tells which recorded display turns the page can take (those of its user
// messages' hashes), so only those need to be read.
struct HistoryPageFrame {
  HistoryPage page;
  HistoryWindow window;
};
// visible, when given, is VisibleHistoryUsers of the conversation, reused.
HistoryPageFrame HistoryPageFrameFor(const std::vector<provider::Message>& conversation,
                                     const SessionDisplayResolver& resolve, int64_t before_turn, int64_t page_size,
                                     const std::vector<bool>* visible = nullptr);
// The user hashes of the window's user messages (MessageDisplayKey of their stored text).
std::set<std::string> HistoryWindowUserHashes(const HistoryWindow& window);
// The page of the frame, converted with the display turns given (any superset of those
// of the window's hashes gives the same page).
HistoryPage HistoryPageFromFrame(HistoryPageFrame frame, const std::vector<provider::Message>& conversation,
                                 const SessionDisplayResolver& resolve, const std::vector<PlannerDisplayTurn>& planner,
                                 const HistoryCheckpointTurnMap& checkpoint_turns,
                                 const std::vector<TranscriptDisplayTurn>& transcript);
HistoryWindow ProviderMessagesForVisibleTurnRange(const std::vector<provider::Message>& conversation,
                                                  const SessionDisplayResolver& resolve, int64_t start, int64_t end);
int64_t VisibleHistoryUserTurns(const std::vector<provider::Message>& conversation,
                                const SessionDisplayResolver& resolve);
bool IsVisibleHistoryUser(const SessionDisplayResolver& resolve, const provider::Message& m);
// IsVisibleHistoryUser of every message, for the passes of one call to share.
std::vector<bool> VisibleHistoryUsers(const std::vector<provider::Message>& conversation,
                                      const SessionDisplayResolver& resolve);

// Binds visible user messages to checkpoint turns: by association id, then by the
// controller's bindings, then by an unambiguous prompt. Empty when nothing is bound.
HistoryCheckpointTurnMap ResolveHistoryCheckpointTurns(const std::vector<provider::Message>& conversation,
                                                       const SessionDisplayResolver& resolve,
                                                       const std::vector<checkpoint::Meta>& checkpoints,
                                                       const std::map<int64_t, int64_t>* bindings,
                                                       const std::vector<bool>* visible = nullptr);
// The same with the checkpoint list of the session's journal on disk and no bindings.
HistoryCheckpointTurnMap StableHistoryCheckpointTurns(const std::vector<provider::Message>& conversation,
                                                      const SessionDisplayResolver& resolve,
                                                      std::string_view session_path);
// The bound turn of each visible user message, -1 where none.
std::vector<int64_t> HistoryCheckpointTurns(const std::vector<provider::Message>& conversation,
                                            const SessionDisplayResolver& resolve,
                                            const HistoryCheckpointTurnMap& resolved);
bool CheckpointPromptMatchesMessage(std::string_view prompt, std::string_view stored,
                                    const SessionDisplayResolver& resolve);

}  // namespace kestrune::desktop
