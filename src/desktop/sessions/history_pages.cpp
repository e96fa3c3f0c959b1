// The transcript conversion and its pages.
#include "desktop/sessions/history_pages.h"

#include <algorithm>
#include <set>
#include <unordered_map>

#include "agent/readiness.h"
#include "agent/steering.h"
#include "agent/transcript/transient_blocks.h"
#include "agent/turn_loop.h"
#include "base/format.h"
#include "base/json_shape.h"
#include "base/json_table.h"
#include "base/strings.h"
#include "control/compose.h"
#include "desktop/sessions/history_tools.h"
#include "i18n/shown.h"

namespace kestrune::desktop {

namespace {

using json::Field;

// No field has an omit rule, so a page without messages still carries its empty list, its zero
// counts and hasOlder.
constexpr auto kHistoryPageFields =
    json::Fields(Field{"messages", &HistoryPage::messages}, Field{"startTurn", &HistoryPage::start_turn},
                 Field{"endTurn", &HistoryPage::end_turn}, Field{"totalTurns", &HistoryPage::total_turns},
                 Field{"hasOlder", &HistoryPage::has_older});

// Builds the entry of one stored message, with display as its text. A user message gets only the
// common fields; an assistant message adds its reasoning, images, citations and calls; a tool
// message has display replaced by the processed result. Both lookups are keyed by tool call id.
HistoryMessage EntryFor(const provider::Message& m, std::string display, const HistoryTodoArgs& todo_args,
                        const HistoryToolResults& tool_results) {
  HistoryMessage h = HistoryMessage::Of(m.role, std::move(display));
  h.image_generation = m.image_generation;
  h.created_at = m.created_at;
  if (m.role == provider::kRoleAssistant) {
    h.reasoning = m.reasoning_content;
    h.images = m.images;
    h.memory_citations = m.memory_citations;
    h.tool_calls.reserve(m.tool_calls.size());
    for (const provider::ToolCall& c : m.tool_calls) {
      std::string_view arguments = c.arguments;
      if (c.name == "todo_write")
        if (auto it = todo_args.find(c.id); it != todo_args.end()) arguments = it->second;
      auto result = tool_results.find(c.id);
      // A call whose result has not been stored, such as one still running, is described with
      // empty content. Otherwise the view points into the conversation's message, so nothing is
      // copied here.
      std::string_view content = result == tool_results.end() ? std::string_view() : result->second->content;
      h.tool_calls.push_back(MakeHistoryToolCall(arguments, c, content));
    }
  } else if (m.role == provider::kRoleTool) {
    h.tool_call_id = m.tool_call_id;
    h.tool_name = m.name;
    HistoryToolResult r = HistoryToolResultContent(m.content, !m.tool_call_id.empty());
    h.content = std::move(r.content);
    h.tool_result_archived = r.archived;
    h.tool_result_error = std::move(r.error);
  }
  return h;
}

void AppendCopies(std::vector<HistoryMessage>& out, const std::vector<HistoryMessage>& messages) {
  out.insert(out.end(), messages.begin(), messages.end());
}

// The turn ordinal of each message: -1 before the first visible user message.
std::vector<int64_t> TurnOrdinals(const std::vector<provider::Message>& conversation,
                                  const SessionDisplayResolver& resolve, const std::vector<bool>* visible = nullptr) {
  // Ordinals never decrease, so the last one plus one is the number of turns: assistant, user,
  // assistant, user gives -1, 0, 0, 1. The visible flags, when given, are indexed unchecked and
  // must have one entry per message.
  std::vector<int64_t> out(conversation.size());
  int64_t turn = -1;
  for (size_t i = 0; i < conversation.size(); ++i) {
    if (visible ? (*visible)[i] : IsVisibleHistoryUser(resolve, conversation[i])) ++turn;
    out[i] = turn;
  }
  return out;
}

}  // namespace

KESTRUNE_JSON_RECORD(HistoryPage, kHistoryPageFields, "HistoryPage")
KESTRUNE_WIRE_RECORD(HistoryPage, kHistoryPageFields, "HistoryPage");

// Queues the planner turns by the hash of the user message they belong to, in their given order,
// so a prompt sent twice takes its first turn and then its second. Turns without a hash or without
// messages are left out and so use up no place in a queue. The queues point into turns, which must
// outlive them.
PlannerTurnQueues PlannerTurnsByUserHash(const std::vector<PlannerDisplayTurn>& turns) {
  PlannerTurnQueues out;
  for (const PlannerDisplayTurn& t : turns)
    if (!strings::IsBlank(t.user_hash) && !t.messages.empty()) out[t.user_hash].push_back(&t);
  return out;
}

// Gives the notice that stands for a prompt the program wrote, or nothing when the prompt is to
// stay hidden. The before list holds the entries built so far: an interruption prompt is told only
// when the last of them is an assistant reply with visible text, as there is no cut answer to
// explain otherwise.
std::optional<HistoryMessage> ProgramMessageEntry(std::string_view stored, const std::vector<HistoryMessage>& before) {
  if (auto steps = agent::OpenStepsOfReadinessPrompt(stored)) {
    agent::FinalReadiness r;
    r.open_steps = std::move(*steps);
    HistoryMessage m = HistoryMessage::Of("notice", agent::readinessReminderWords(r));
    m.level = "info";
    return m;
  }
  // The partial answer of a broken stream stays for the model to go on from; the
  // person reads that it was cut and asked again.
  if (agent::IsInterruptionPrompt(stored) && !before.empty() && before.back().role == "assistant" &&
      !strings::IsBlank(before.back().content)) {
    HistoryMessage m = HistoryMessage::Of("notice", std::string(i18n::Say(i18n::text::kAnswerCutRetried)));
    m.level = "warn";
    return m;
  }
  return std::nullopt;
}

SessionDisplayResolver MemoizedDisplayResolver(SessionDisplayResolver resolve) {
  // An empty resolver is returned empty, not wrapped, so that the "resolve ?" tests of its users
  // still see that there is none.
  if (!resolve) return resolve;
  // The map is shared, so copies of the returned function use one cache. It has no lock, so those
  // copies must not run on several threads at once. Empty answers are kept too and are not asked
  // for again.
  auto seen = std::make_shared<std::unordered_map<std::string, std::string>>();
  return [resolve = std::move(resolve), seen](std::string_view stored) -> std::string {
    auto it = seen->find(std::string(stored));
    if (it == seen->end()) it = seen->emplace(std::string(stored), resolve(stored)).first;
    return it->second;
  };
}

// Points at each call's result message without copying it, so the conversation must outlive the
// map. When an id occurs twice the later message wins; tool messages without an id cannot be
// matched and are left out.
HistoryToolResults HistoryToolResultsByID(std::span<const provider::Message> conversation) {
  HistoryToolResults out;
  for (const provider::Message& m : conversation)
    if (m.role == provider::kRoleTool && !m.tool_call_id.empty()) out[m.tool_call_id] = &m;
  return out;
}

bool IsVisibleHistoryUser(const SessionDisplayResolver& resolve, const provider::Message& m) {
  return IsVisibleHistoryUserMessage(resolve, m.role, m.content);
}

// Turns stored messages into display entries in one pass. A user message is followed by its
// planner turn and then by its recorded transcript turn, when it has them. The keys of
// checkpoint_turns are positions in the messages given here, not in a longer conversation they
// were cut from.
std::vector<HistoryMessage> HistoryMessagesWithPlannerDisplaysAndLookups(
    std::span<const provider::Message> messages, const SessionDisplayResolver& resolve,
    const std::vector<PlannerDisplayTurn>& planner, const HistoryCheckpointTurnMap& checkpoint_turns,
    const HistoryTodoArgs& todo_args, const std::vector<TranscriptDisplayTurn>& transcript,
    const HistoryToolResults& tool_results) {
  PlannerTurnQueues planner_queues = PlannerTurnsByUserHash(planner);
  TranscriptDisplayLookup lookup(transcript);
  std::vector<HistoryMessage> out;
  out.reserve(messages.size());
  bool skip = false;
  for (size_t i = 0; i < messages.size(); ++i) {
    const provider::Message& m = messages[i];
    // While skip is set, the copied transcript turn already shows what followed the user message,
    // so stored messages are passed over until the next visible user message. Without this the
    // replies would appear twice.
    if (skip && !IsVisibleHistoryUser(resolve, m)) continue;
    if (m.role != provider::kRoleUser) {
      out.push_back(EntryFor(m, m.content, todo_args, tool_results));
      continue;
    }
    // Steering text is looked for before the synthetic check and becomes a notice, so it gets no
    // checkpoint turn, planner turn or transcript turn.
    if (auto steer = agent::SteerText(m.content)) {
      out.push_back(HistoryMessage::Of("notice", "\xE2\x86\xAA " + *steer));
      skip = false;
      continue;
    }
    // Either form is enough to mark the message as the program's: the stored text or the text the
    // resolver shows for it.
    std::string display = resolve ? resolve(m.content) : m.content;
    if (control::IsSyntheticUserMessage(m.content) || control::IsSyntheticUserMessage(display)) {
      // The program wrote it to the model: never the person's turn, but what it did
      // to the turn is told as the program's.
      if (std::optional<HistoryMessage> said = ProgramMessageEntry(m.content, out)) out.push_back(std::move(*said));
      skip = false;
      continue;
    }
    HistoryMessage h = EntryFor(m, display, todo_args, tool_results);
    if (auto it = checkpoint_turns.find(i); it != checkpoint_turns.end()) h.checkpoint_turn = it->second;
    // The compiler's execution block is no text to offer back for editing.
    if (display != m.content && !agent::ContainsMemoryCompilerExecution(m.content)) h.submit_text = m.content;
    out.push_back(std::move(h));
    if (!planner_queues.empty()) {
      // Each match is taken off its queue, so the next message with the same text gets the next
      // planner turn instead of this one again.
      auto q = planner_queues.find(MessageDisplayKey(m.content));
      if (q != planner_queues.end() && !q->second.empty()) {
        AppendCopies(out, q->second.front()->messages);
        q->second.pop_front();
      }
    }
    // Takes the recorded display of this turn, if there is one. For user A, reply, tool, user B
    // with two recorded entries for A, the output is A, the two entries, B: the stored reply and
    // tool message are skipped. Without a record skip is false and the stored messages are shown.
    const TranscriptDisplayTurn* shown = lookup.Take(m.content, m.created_at);
    if (shown) AppendCopies(out, shown->messages);
    skip = shown != nullptr;
  }
  return out;
}

// The whole conversation is converted, so message positions and checkpoint keys agree without any
// shifting, and both lookups cover every message.
std::vector<HistoryMessage> HistoryMessagesWithSessionDisplays(const std::vector<provider::Message>& conversation,
                                                               const SessionDisplayResolver& resolve,
                                                               const std::vector<PlannerDisplayTurn>& planner,
                                                               const HistoryCheckpointTurnMap& checkpoint_turns,
                                                               const std::vector<TranscriptDisplayTurn>& transcript) {
  return HistoryMessagesWithPlannerDisplaysAndLookups(conversation, resolve, planner, checkpoint_turns,
                                                      HistoryTodoArgsWithCompleteSteps(conversation), transcript,
                                                      HistoryToolResultsByID(conversation));
}

// Zero and negative limits mean the default, and larger ones are cut to the maximum, so the result
// can be subtracted from a turn number without a further check.
int64_t NormalizeHistoryPageLimit(int64_t limit) {
  if (limit <= 0) return kHistoryDefaultPageTurns;
  return limit > kHistoryMaxPageTurns ? kHistoryMaxPageTurns : limit;
}

// Counts with the same test that starts a turn in TurnOrdinals, so it equals the total_turns of a
// page framed without given flags.
int64_t VisibleHistoryUserTurns(const std::vector<provider::Message>& conversation,
                                const SessionDisplayResolver& resolve) {
  int64_t n = 0;
  for (const provider::Message& m : conversation) n += IsVisibleHistoryUser(resolve, m);
  return n;
}

// Picks the turns from start up to but not including end, together with each message's position in
// the conversation. Messages before the first visible user message have ordinal -1 and come along
// only when start is 0, so they belong to the oldest window and no other.
HistoryWindow ProviderMessagesForVisibleTurnRange(const std::vector<provider::Message>& conversation,
                                                  const SessionDisplayResolver& resolve, int64_t start, int64_t end) {
  HistoryWindow w;
  std::vector<int64_t> turns = TurnOrdinals(conversation, resolve);
  for (size_t i = 0; i < conversation.size(); ++i) {
    int64_t t = turns[i];
    if ((t >= start && t < end) || (start == 0 && t < 0)) {
      w.messages.push_back(conversation[i]);
      w.indices.push_back(i);
    }
  }
  return w;
}

// Chooses the page that ends just before before_turn; zero, a negative or a too large value gives
// the newest page. With 25 turns and a limit of 10, before_turn 0 gives turns 15 to 24, then 15
// gives 5 to 14, and 5 gives 0 to 4 with has_older false. Visible flags of the wrong length are
// ignored and worked out anew.
HistoryPageFrame HistoryPageFrameFor(const std::vector<provider::Message>& conversation,
                                     const SessionDisplayResolver& resolve, int64_t before_turn, int64_t page_size,
                                     const std::vector<bool>* visible) {
  const int64_t limit = NormalizeHistoryPageLimit(page_size);
  HistoryPageFrame f;
  HistoryPage& page = f.page;
  // One pass tells every message's turn; the last ordinal gives the total.
  std::vector<int64_t> turns =
      TurnOrdinals(conversation, resolve, visible && visible->size() == conversation.size() ? visible : nullptr);
  page.total_turns = turns.empty() ? 0 : turns.back() + 1;
  page.end_turn = before_turn > 0 && before_turn <= page.total_turns ? before_turn : page.total_turns;
  page.start_turn = std::max<int64_t>(page.end_turn - limit, 0);
  page.has_older = page.end_turn - limit > 0;
  // Without a visible user message there are no turns, so start and end are both 0 and the window
  // stays empty even if other messages exist.
  if (conversation.empty() || page.start_turn >= page.end_turn) return f;
  for (size_t i = 0; i < conversation.size(); ++i) {
    const int64_t t = turns[i];
    if ((t >= page.start_turn && t < page.end_turn) || (page.start_turn == 0 && t < 0)) {
      f.window.messages.push_back(conversation[i]);
      f.window.indices.push_back(i);
    }
  }
  return f;
}

// Collects the keys of the window's user messages, visible or not, in the form by which planner
// turns are looked up. Messages with equal text share one key.
std::set<std::string> HistoryWindowUserHashes(const HistoryWindow& window) {
  std::set<std::string> out;
  for (const provider::Message& m : window.messages)
    if (m.role == provider::kRoleUser) out.insert(MessageDisplayKey(m.content));
  return out;
}

// Fills a frame with its messages. The conversation must be the one the frame was made from, as
// the window's positions are used to index it.
HistoryPage HistoryPageFromFrame(HistoryPageFrame frame, const std::vector<provider::Message>& conversation,
                                 const SessionDisplayResolver& resolve, const std::vector<PlannerDisplayTurn>& planner,
                                 const HistoryCheckpointTurnMap& checkpoint_turns,
                                 const std::vector<TranscriptDisplayTurn>& transcript) {
  HistoryPage page = std::move(frame.page);
  const HistoryWindow& w = frame.window;
  // An empty window still returns the turn numbers already worked out, and front and back below
  // need at least one entry.
  if (w.indices.empty()) return page;
  // Checkpoint turns are keyed by position in the conversation, but the conversion counts from the
  // window's start. If the window begins at message 40, the turn bound to 40 moves to key 0 and
  // that of 42 to key 2.
  HistoryCheckpointTurnMap window_turns;
  if (!checkpoint_turns.empty())
    for (size_t k = 0; k < w.indices.size(); ++k)
      if (auto it = checkpoint_turns.find(w.indices[k]); it != checkpoint_turns.end()) window_turns[k] = it->second;
  // A call's result and the steps that complete its list lie at or after it, so both
  // are looked for from the window's first message on.
  const size_t begin = w.indices.front();
  // One past the window's last message; the results span below has no such end and runs on to the
  // last message of the conversation.
  const size_t end = w.indices.back() + 1;
  page.messages = HistoryMessagesWithPlannerDisplaysAndLookups(
      w.messages, resolve, planner, window_turns, HistoryTodoArgsWithCompleteSteps(conversation, begin, end),
      transcript, HistoryToolResultsByID(std::span(conversation).subspan(begin)));
  return page;
}

HistoryPage HistoryPageFromProviderMessagesWithSessionDisplays(
    const std::vector<provider::Message>& conversation, const SessionDisplayResolver& resolve,
    const std::vector<PlannerDisplayTurn>& planner, const HistoryCheckpointTurnMap& checkpoint_turns,
    int64_t before_turn, const std::vector<TranscriptDisplayTurn>& transcript, int64_t page_size) {
  return HistoryPageFromFrame(HistoryPageFrameFor(conversation, resolve, before_turn, page_size), conversation,
                              resolve, planner, checkpoint_turns, transcript);
}

bool CheckpointPromptMatchesMessage(std::string_view prompt, std::string_view stored,
                                    const SessionDisplayResolver& resolve) {
  // Equal stored texts match even when blank. Otherwise the shown forms are compared, and a prompt
  // shown as blank matches nothing, since it would fit every message that is also shown as blank.
  if (prompt == stored) return true;
  std::string shown_prompt = resolve ? resolve(prompt) : std::string(prompt);
  if (strings::IsBlank(shown_prompt)) return false;
  return shown_prompt == (resolve ? resolve(stored) : std::string(stored));
}

// One flag per message, made once so that HistoryPageFrameFor and ResolveHistoryCheckpointTurns
// can both take it instead of asking the resolver about visibility again.
std::vector<bool> VisibleHistoryUsers(const std::vector<provider::Message>& conversation,
                                      const SessionDisplayResolver& resolve) {
  std::vector<bool> out(conversation.size());
  for (size_t i = 0; i < conversation.size(); ++i) out[i] = IsVisibleHistoryUser(resolve, conversation[i]);
  return out;
}

// Binds checkpoint records to visible user messages, keyed by message position. Three steps run
// from the strongest evidence to the weakest, and what one step binds the later ones leave alone.
// A message gets at most one turn and a turn at most one message; whatever stays ambiguous is left
// unbound.
HistoryCheckpointTurnMap ResolveHistoryCheckpointTurns(const std::vector<provider::Message>& conversation,
                                                       const SessionDisplayResolver& resolve,
                                                       const std::vector<checkpoint::Meta>& checkpoints,
                                                       const std::map<int64_t, int64_t>* bindings,
                                                       const std::vector<bool>* visible_in) {
  HistoryCheckpointTurnMap bound;
  if (conversation.empty() || checkpoints.empty()) return bound;
  std::map<int64_t, const checkpoint::Meta*> by_turn;
  // A later record of the same turn replaces the earlier one. The association index is built from
  // this map, so a replaced record cannot make an id look shared.
  for (const checkpoint::Meta& c : checkpoints) by_turn[c.turn] = &c;
  std::map<std::string, std::vector<const checkpoint::Meta*>> by_association;
  for (const auto& [turn, c] : by_turn)
    if (!strings::IsBlank(c->association_id)) by_association[c->association_id].push_back(c);
  const std::vector<bool> visible = visible_in && visible_in->size() == conversation.size()
                                        ? *visible_in
                                        : VisibleHistoryUsers(conversation, resolve);
  // Kept in step with bound by the bind helper, so that a turn already given away is found without
  // searching the map's values.
  std::set<int64_t> turns_bound;
  auto bind = [&](size_t index, int64_t turn) {
    bound[index] = turn;
    turns_bound.insert(turn);
  };

  // 1. A message and a record that alone share an association id.
  std::map<std::string, std::vector<size_t>> messages_by_association;
  for (size_t i = 0; i < conversation.size(); ++i) {
    const provider::Message& m = conversation[i];
    if (visible[i] && m.checkpoint_turn && !strings::IsBlank(m.checkpoint_association_id))
      messages_by_association[m.checkpoint_association_id].push_back(i);
  }
  for (const auto& [id, indices] : messages_by_association) {
    auto records = by_association.find(id);
    // An id on two messages or on two records does not tell which belongs to which, so none of
    // them is bound.
    if (indices.size() != 1 || records == by_association.end() || records->second.size() != 1) continue;
    int64_t turn = records->second.front()->turn;
    // The turn stored on the message must agree with the record as well; the shared id alone is
    // not enough.
    if (*conversation[indices.front()].checkpoint_turn == turn && !turns_bound.contains(turn))
      bind(indices.front(), turn);
  }

  auto open_message = [&](size_t i, std::string_view prompt) {
    const provider::Message& m = conversation[i];
    // A message with an association id is open to step 1 only. If that failed, its text is not
    // used to guess a turn.
    return !bound.contains(i) && strings::IsBlank(m.checkpoint_association_id) && visible[i] &&
           CheckpointPromptMatchesMessage(prompt, m.content, resolve);
  };

  // 2. What the controller bound, while it still fits the list and the message.
  if (bindings)
    for (const auto& [index, turn] : *bindings) {
      auto record = by_turn.find(turn);
      // Records with an association id are likewise left to step 1. Bindings are visited by rising
      // index, so when two name the same turn, the first that fits gets it.
      if (record == by_turn.end() || !strings::IsBlank(record->second->association_id)) continue;
      // The negative test has to come before the cast, which would turn -1 into a huge index.
      if (turns_bound.contains(turn) || index < 0 || static_cast<uint64_t>(index) >= conversation.size()) continue;
      if (open_message(static_cast<size_t>(index), record->second->prompt)) bind(static_cast<size_t>(index), turn);
    }

  // 3. A prompt that names one message, which no other record names. The open
  // messages are indexed by their stored and their shown text, so a long session
  // does not compare every record with every message.
  std::unordered_map<std::string_view, std::vector<size_t>> by_stored;
  std::unordered_map<std::string, std::vector<size_t>> by_shown;
  for (size_t i = 0; i < conversation.size(); ++i) {
    const provider::Message& m = conversation[i];
    if (bound.contains(i) || !visible[i] || !strings::IsBlank(m.checkpoint_association_id)) continue;
    by_stored[m.content].push_back(i);
    by_shown[resolve ? resolve(m.content) : m.content].push_back(i);
  }
  std::vector<std::pair<int64_t, std::vector<size_t>>> candidates;
  std::map<size_t, int> claims;
  for (const checkpoint::Meta& c : checkpoints) {
    if (by_turn[c.turn] != &c) continue;  // replaced by a later record of its turn
    if (turns_bound.contains(c.turn) || !strings::IsBlank(c.association_id) || strings::IsBlank(c.prompt)) continue;
    std::vector<size_t> mine;
    if (auto it = by_stored.find(c.prompt); it != by_stored.end()) mine = it->second;
    std::string shown = resolve ? resolve(c.prompt) : c.prompt;
    if (!strings::IsBlank(shown))
      if (auto it = by_shown.find(shown); it != by_shown.end()) mine.insert(mine.end(), it->second.begin(), it->second.end());
    // A message found by both its stored and its shown text is listed twice, so {4, 4} has to
    // become {4} for the tests below to count it once.
    std::sort(mine.begin(), mine.end());
    mine.erase(std::unique(mine.begin(), mine.end()), mine.end());
    // A record with several candidates claims them all. If one prompt fits messages 4 and 9 and
    // another only 9, message 9 has two claims and neither record is bound.
    for (size_t i : mine) ++claims[i];
    candidates.emplace_back(c.turn, std::move(mine));
  }
  // Binding waits until all claims are counted; done in the loop above, the first of two records
  // with the same prompt would win by its order.
  for (const auto& [turn, mine] : candidates)
    if (mine.size() == 1 && claims[mine.front()] == 1) bind(mine.front(), turn);
  return bound;
}

HistoryCheckpointTurnMap StableHistoryCheckpointTurns(const std::vector<provider::Message>& conversation,
                                                      const SessionDisplayResolver& resolve,
                                                      std::string_view session_path) {
  // No controller bindings are passed, so only association ids and unique prompts decide, and the
  // result depends on the stored conversation, its records and the resolver.
  return ResolveHistoryCheckpointTurns(conversation, resolve, SessionCheckpointMetas(session_path), nullptr);
}

// Gives one entry per visible user message, in order, so a position in the result is the turn's
// ordinal. With visible messages at 0 and 3 and only 3 bound, to turn 2, the result is -1, 2.
std::vector<int64_t> HistoryCheckpointTurns(const std::vector<provider::Message>& conversation,
                                            const SessionDisplayResolver& resolve,
                                            const HistoryCheckpointTurnMap& resolved) {
  std::vector<int64_t> out;
  for (size_t i = 0; i < conversation.size(); ++i) {
    if (!IsVisibleHistoryUser(resolve, conversation[i])) continue;
    auto it = resolved.find(i);
    out.push_back(it == resolved.end() ? -1 : it->second);
  }
  return out;
}

}  // namespace kestrune::desktop
