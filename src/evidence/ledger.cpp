/*
 * Keeps a log of tool receipts in the order they were recorded and answers questions about what
 * has been proven by them. Copies of a Ledger share one State, so a copy taken from a context
 * records into the same log, and the mutex in State guards each access. A Ledger without a State
 * ignores what is recorded and proves nothing. Positions in the log stand for time: the index of
 * the latest write is passed to the "After" queries, which look only at later receipts. Record and
 * the path queries clean their paths with the same helper, which is what makes plain string
 * comparison work.
 */
#include "evidence/ledger.h"

#include <algorithm>
#include <mutex>
#include <set>

#include "base/strings.h"
#include "evidence/session_calls.h"
#include "shellparse/shellparse.h"

namespace kestrune::evidence {

// The mutex is not recursive, so a method that holds it must not call another one that locks.
// Receipts are only appended or cleared together, so an index stays valid until Reset.
struct Ledger::State {
  mutable std::mutex mu;
  std::vector<Receipt> receipts;
};

namespace {

const ContextKey<Ledger> kLedgerKey{"evidence ledger"};
const ContextKey<std::vector<provider::Message>> kMessagesKey{"session messages"};

bool IsBash(const Receipt& r) {
  return r.tool_name == "bash";
}
bool IsTodoReceipt(const Receipt& r) {
  return r.success && r.tool_name == "todo_write";
}

// The segments of a command: its top-level simple commands when the static splitter
// can read it, else a split on the separators, one after the other.
std::vector<std::string> Segments(std::string_view text) {
  // The splitter understands shell syntax and is preferred. The fallback below cuts at the
  // separators alone, so "a && b | c" becomes "a", "b" and "c".
  auto split = shellparse::SplitTopLevel(text);
  if (split.ok) return split.segments;
  std::vector<std::string> pieces{std::string(text)};
  for (std::string_view sep : {"&&", "||", ";", "|", "\n"}) {
    std::vector<std::string> next;
    for (const auto& p : pieces) {
      for (auto& part : strings::Split(p, sep)) next.push_back(std::move(part));
    }
    pieces = std::move(next);
  }
  std::vector<std::string> out;
  for (const auto& p : pieces) {
    std::string_view t = strings::TrimSpace(p);
    // A command made of nothing but blanks and comments ends with no segments, which callers treat
    // as matching nothing.
    if (t.empty() || t.front() == '#') continue;
    out.emplace_back(t);
  }
  return out;
}

std::vector<std::string> Tokens(const std::string& segment) {
  // When the words cannot be read statically, the fallback splits on blanks and deletes quote
  // characters, so that a quoted and an unquoted spelling of a word compare equal.
  if (auto fields = shellparse::StaticFields(segment)) return *fields;
  std::vector<std::string> out;
  for (auto& word : strings::Fields(segment)) {
    std::erase_if(word, [](char c) { return c == '"' || c == '\''; });
    if (!word.empty()) out.push_back(std::move(word));
  }
  return out;
}

// Equal word lists match. Otherwise the first words must agree and each cited word must occur
// somewhere in the recorded command: "go test ./a" is matched by "go test -v ./a", but not the
// other way round, as "-v" would be missing. A single cited word such as "make" needs an exact
// match, or it would match any use of that program.
bool SegmentMatches(const std::vector<std::string>& cited, const std::vector<std::string>& recorded) {
  if (cited.empty() || recorded.empty()) return false;
  if (strings::Join(cited, " ") == strings::Join(recorded, " ")) return true;
  if (cited.size() < 2 || cited[0] != recorded[0]) return false;
  std::set<std::string_view> have(recorded.begin(), recorded.end());
  return std::all_of(cited.begin(), cited.end(), [&](const std::string& t) { return have.count(t) > 0; });
}

bool Contains(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Every wanted path is among the paths of some successful receipt that counts.
template <class Counts>
bool EveryPathIn(const std::vector<Receipt>& receipts, const std::vector<std::string>& wanted,
                 Counts counts) {
  // An empty request proves nothing; without this line the loop would be skipped and the answer
  // would be true.
  if (wanted.empty()) return false;
  for (const auto& path : wanted) {
    bool found = false;
    for (const auto& r : receipts) {
      if (r.success && counts(r) && Contains(r.paths, path)) {
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  return true;
}

// One shared path is enough here, whereas EveryPathIn needs all of them.
bool NamesAny(const Receipt& r, const std::vector<std::string>& wanted) {
  return std::any_of(wanted.begin(), wanted.end(),
                     [&](const std::string& p) { return Contains(r.paths, p); });
}

// A successful read of a whole file: "read_file" without a positive offset or limit.
bool IsWholeFileRead(const Receipt& r) {
  if (!r.success || r.tool_name != "read_file" || !r.read) return false;
  auto parsed = ParseJson(r.args);
  if (!parsed || !parsed->is_object()) return false;
  for (const char* key : {"limit", "offset"}) {
    auto it = parsed->find(key);
    if (it == parsed->end()) continue;
    // The JSON type reports unsigned numbers as integers too, so the signed test below excludes
    // them. A limit or offset of zero or less still counts as a whole read.
    if (it->is_number_unsigned() && it->get<uint64_t>() > 0) return false;
    if (it->is_number_integer() && !it->is_number_unsigned() && it->get<int64_t>() > 0) return false;
  }
  return true;
}

// The first position a query "after index" looks at; an index below -1 counts as -1.
size_t FirstAfter(int64_t index) {
  // Index 4 gives position 5 and -1 gives 0. The addition is done unsigned so that the largest
  // int64_t does not overflow; it yields a position past the end of the log.
  return index < 0 ? 0 : static_cast<size_t>(static_cast<uint64_t>(index) + 1);
}

std::optional<size_t> NewestTodoReceipt(const std::vector<Receipt>& receipts) {
  for (size_t i = receipts.size(); i-- > 0;) {
    if (IsTodoReceipt(receipts[i])) return i;
  }
  return std::nullopt;
}

// Whether a "complete_step" receipt signs off item i (1-based) of the proposed list.
bool ProvesItem(const Receipt& r, size_t i, const std::vector<TodoItem>& proposed) {
  if (r.todo_step && r.todo_step->found) {
    if (i < 1 || i > proposed.size()) return false;
    const TodoItem& item = proposed[i - 1];
    if (detail::sameTodoMatch(item, *r.todo_step)) return true;
    if (!detail::todoContentRelates(item, *r.todo_step)) return false;
  }
  TodoStepMatch m = MatchStep(r.step, proposed);
  return m.found && m.index == static_cast<int64_t>(i);
}

}  // namespace

Ledger NewLedger() {
  return Ledger(std::make_shared<Ledger::State>());
}

void Ledger::Record(const Receipt& receipt) const {
  if (!state_) return;
  // The cleaning is done on a private copy before the lock is taken, so the lock is held only for
  // the lookup and the append.
  Receipt r = receipt;
  r.command = std::string(strings::TrimSpace(r.command));
  r.step = std::string(strings::TrimSpace(r.step));
  r.paths = detail::normalizePaths(r.paths);
  r.todos = detail::normalizeTodos(std::move(r.todos));
  std::lock_guard lock(state_->mu);
  if (r.tool_name == "complete_step" && !r.step.empty() && !r.todo_step) {
    if (auto latest = NewestTodoReceipt(state_->receipts)) {
      TodoStepMatch m = MatchStep(r.step, state_->receipts[*latest].todos);
      if (m.found) r.todo_step = std::move(m);
    }
  }
  state_->receipts.push_back(std::move(r));
}

// Clears the log for all copies that share the State. An index obtained earlier no longer refers
// to the same receipt.
void Ledger::Reset() const {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  state_->receipts.clear();
}

std::vector<Receipt> Ledger::Receipts() const {
  if (!state_) return {};
  std::lock_guard lock(state_->mu);
  // Returns a copy, made under the lock, so the caller can go through it while others record.
  return state_->receipts;
}

bool Ledger::HasSuccessfulCommand(std::string_view command) const {
  // An index of -1 starts the search at the first receipt.
  return HasSuccessfulCommandAfter(command, -1);
}

bool Ledger::HasFailedCommand(std::string_view command) const {
  std::string_view cited = strings::TrimSpace(command);
  if (!state_ || cited.empty()) return false;
  std::lock_guard lock(state_->mu);
  for (const auto& r : state_->receipts) {
    // Unlike the query for success, this wants one failed receipt to cover the whole cited
    // command; segments are not gathered from several receipts.
    if (IsBash(r) && !r.success && CommandMatches(cited, r.command)) return true;
  }
  return false;
}

bool Ledger::HasSuccessfulCommandAfter(std::string_view command, int64_t index) const {
  std::string_view cited = strings::TrimSpace(command);
  if (!state_ || cited.empty()) return false;
  const auto segments = Segments(cited);
  // Needed because a command without segments would pass the loop below untested and count as
  // proven.
  if (segments.empty()) return false;
  std::lock_guard lock(state_->mu);
  const auto& rs = state_->receipts;
  // Each segment of a chain may have been run on its own, in any later receipt.
  for (const auto& segment : segments) {
    bool proven = false;
    // With index 3 the search starts at position 4. "go vet && go test" is proven by two separate
    // runs there, in either order.
    for (size_t i = FirstAfter(index); i < rs.size() && !proven; ++i) {
      proven = IsBash(rs[i]) && rs[i].success && CommandMatches(segment, rs[i].command);
    }
    if (!proven) return false;
  }
  return true;
}

// Newest first and at most n; a command that was run twice is listed twice.
std::vector<std::string> Ledger::SuccessfulCommands(int64_t n) const {
  std::vector<std::string> out;
  if (!state_ || n <= 0) return out;
  std::lock_guard lock(state_->mu);
  const auto& rs = state_->receipts;
  for (size_t i = rs.size(); i-- > 0 && static_cast<int64_t>(out.size()) < n;) {
    if (IsBash(rs[i]) && rs[i].success && !rs[i].command.empty()) out.push_back(rs[i].command);
  }
  return out;
}

// Looks for each path as a substring of the successful bash commands, ignoring case and with
// backslashes turned into slashes. The paths may be spread over several commands, but each has to
// appear in at least one.
bool Ledger::HasSuccessfulBashMentioningPaths(const std::vector<std::string>& paths) const {
  const auto wanted = detail::normalizePaths(paths);
  if (!state_ || wanted.empty()) return false;
  std::lock_guard lock(state_->mu);
  std::vector<std::string> commands;
  for (const auto& r : state_->receipts) {
    if (IsBash(r) && r.success)
      commands.push_back(strings::ToLower(strings::ReplaceAll(r.command, "\\", "/")));
  }
  for (const auto& p : wanted) {
    const std::string needle = strings::ToLower(p);
    if (std::none_of(commands.begin(), commands.end(),
                     [&](const std::string& c) { return strings::Contains(c, needle); })) {
      return false;
    }
  }
  return true;
}

bool Ledger::HasSuccessfulWrite(const std::vector<std::string>& paths) const {
  if (!state_) return false;
  const auto wanted = detail::normalizePaths(paths);
  std::lock_guard lock(state_->mu);
  return EveryPathIn(state_->receipts, wanted, [](const Receipt& r) { return r.write; });
}

bool Ledger::HasSuccessfulReadOrWrite(const std::vector<std::string>& paths) const {
  if (!state_) return false;
  const auto wanted = detail::normalizePaths(paths);
  std::lock_guard lock(state_->mu);
  return EveryPathIn(state_->receipts, wanted, [](const Receipt& r) { return r.read || r.write; });
}

// Goes from the newest receipt back, keeps the order within a receipt and skips repeats. With
// receipts naming [a, b] and then [c, a], a limit of 3 gives c, a, b.
std::vector<std::string> Ledger::TouchedPaths(int64_t n, bool writes_only) const {
  std::vector<std::string> out;
  if (!state_ || n <= 0) return out;
  std::lock_guard lock(state_->mu);
  const auto& rs = state_->receipts;
  for (size_t i = rs.size(); i-- > 0;) {
    const Receipt& r = rs[i];
    if (!r.success || !(writes_only ? r.write : (r.read || r.write))) continue;
    for (const auto& p : r.paths) {
      if (Contains(out, p)) continue;
      out.push_back(p);
      if (static_cast<int64_t>(out.size()) >= n) return out;
    }
  }
  return out;
}

// Finds the newest successful write that names at least one of the paths. The flag must be read
// before the index: a failed search gives 0 when there was nothing to search with and -1 when no
// write matched.
Ledger::IndexResult Ledger::LatestSuccessfulWriteIndex(const std::vector<std::string>& paths) const {
  const auto wanted = detail::normalizePaths(paths);
  if (!state_ || wanted.empty()) return {0, false};
  std::lock_guard lock(state_->mu);
  const auto& rs = state_->receipts;
  for (size_t i = rs.size(); i-- > 0;) {
    if (rs[i].success && rs[i].write && NamesAny(rs[i], wanted)) return {static_cast<int64_t>(i), true};
  }
  return {-1, false};
}

// Takes any successful write, whatever its paths.
Ledger::IndexResult Ledger::LatestSuccessfulWriterIndex() const {
  if (!state_) return {0, false};
  std::lock_guard lock(state_->mu);
  const auto& rs = state_->receipts;
  for (size_t i = rs.size(); i-- > 0;) {
    if (rs[i].success && rs[i].write) return {static_cast<int64_t>(i), true};
  }
  return {-1, false};
}

bool Ledger::HasSuccessfulAnchorRefreshReadAfter(const std::vector<std::string>& paths, int64_t index) const {
  const auto wanted = detail::normalizePaths(paths);
  if (!state_ || wanted.empty()) return false;
  std::lock_guard lock(state_->mu);
  const auto& rs = state_->receipts;
  for (size_t i = FirstAfter(index); i < rs.size(); ++i) {
    // A partial read does not count, and reading one of the paths is enough.
    if (IsWholeFileRead(rs[i]) && NamesAny(rs[i], wanted)) return true;
  }
  return false;
}

bool Ledger::HasSuccessfulCompleteStepAfter(int64_t index) const {
  if (!state_) return false;
  std::lock_guard lock(state_->mu);
  const auto& rs = state_->receipts;
  for (size_t i = FirstAfter(index); i < rs.size(); ++i) {
    if (rs[i].success && rs[i].tool_name == "complete_step") return true;
  }
  return false;
}

bool Ledger::HasSuccessfulTodoWrite() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mu);
  return NewestTodoReceipt(state_->receipts).has_value();
}

bool Ledger::HasSuccessfulTodoProgressReceipt() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mu);
  // A successful sign-off counts as progress here, while work_between in UnverifiedCompletedTodos
  // leaves sign-offs out.
  return std::any_of(state_->receipts.begin(), state_->receipts.end(),
                     [](const Receipt& r) { return r.success && r.tool_name != "todo_write" && !r.read; });
}

bool Ledger::HasAnySuccessfulReceipt() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mu);
  return std::any_of(state_->receipts.begin(), state_->receipts.end(),
                     [](const Receipt& r) { return r.success; });
}

Ledger::TodosResult Ledger::LatestTodos() const {
  if (!state_) return {};
  std::lock_guard lock(state_->mu);
  auto latest = NewestTodoReceipt(state_->receipts);
  if (!latest) return {};
  return {state_->receipts[*latest].todos, true};
}

Ledger::MatchesResult Ledger::IncompleteLatestTodos() const {
  // LatestTodos takes and releases the lock itself, so this method must not hold it. Found with an
  // empty result means that nothing is left to do; not found means that there is no list.
  TodosResult latest = LatestTodos();
  if (!latest.found) return {};
  return {IncompleteTodos(latest.todos), true};
}

Ledger::StepResult Ledger::MatchLatestTodoStep(std::string_view step) const {
  if (strings::TrimSpace(step).empty()) return {};
  TodosResult latest = LatestTodos();
  if (!latest.found) return {};
  // The flag says only that a list exists. Whether the step matched one of its items is told by
  // the match's own found field.
  return {MatchStep(step, latest.todos), true};
}

// Reports the items a new list marks as completed without support: they were not already completed
// in the latest recorded list, and no sign-off proves them. Without an earlier list there is
// nothing to compare with, and the result is "not found".
Ledger::MatchesResult Ledger::UnverifiedCompletedTodos(const std::vector<TodoItem>& proposed_raw) const {
  if (!state_) return {};
  const std::vector<TodoItem> proposed = detail::normalizeTodos(proposed_raw);
  std::vector<Receipt> rs;
  {
    // The receipts are copied so that the matching below, which compares items with the whole log,
    // runs without holding the lock.
    std::lock_guard lock(state_->mu);
    rs = state_->receipts;
  }
  auto latest_index = NewestTodoReceipt(rs);
  if (!latest_index) return {};
  const size_t L = *latest_index;
  const std::vector<TodoItem>& latest = rs[L].todos;

  // A receipt of real work between the todo list and a failed sign-off: the step
  // was worked on again after the sign-off failed.
  auto work_between = [&](size_t end) {
    // Looks strictly between the two positions: with the list at 4 and the sign-off at 7, only
    // receipts 5 and 6 count. Reads, list updates and other sign-offs are not work.
    for (size_t k = L + 1; k < end; ++k) {
      const Receipt& r = rs[k];
      if (r.success && r.tool_name != "todo_write" && r.tool_name != "complete_step" && !r.read) return true;
    }
    return false;
  };

  MatchesResult out{{}, true};
  for (size_t i = 1; i <= proposed.size(); ++i) {
    const TodoItem& item = proposed[i - 1];
    if (item.status != "completed") continue;

    // Tries the same position first, then every other one, so an item that was moved keeps its
    // completed state.
    bool already = i <= latest.size() && latest[i - 1].status == "completed" &&
                   detail::sameTodoIdentity(latest[i - 1], item);
    for (size_t k = 0; !already && k < latest.size(); ++k) {
      already = latest[k].status == "completed" && detail::sameTodoIdentity(latest[k], item);
    }
    if (already) continue;

    bool signed_off = false;
    // Goes through the whole log, so a successful sign-off from before the latest list still
    // counts.
    for (size_t k = 0; !signed_off && k < rs.size(); ++k) {
      const Receipt& r = rs[k];
      if (r.tool_name != "complete_step" || r.step.empty()) continue;
      if (r.success) {
        signed_off = ProvesItem(r, i, proposed);
      } else if (k > L && r.step_proof) {
        // A failed sign-off is accepted only under stricter terms: it comes after the latest list,
        // carries step_proof, fits the item, and has work recorded between the list and itself.
        signed_off = ProvesItem(r, i, proposed) && work_between(k);
      }
    }
    if (signed_off) continue;
    out.items.push_back(
        TodoStepMatch{true, static_cast<int64_t>(i), item.content, "completed", item.active_form});
  }
  return out;
}

// Each cited segment needs a match among the recorded ones, in any order, and extra recorded
// segments do no harm: "go test ./a" is matched by "cd x && go test -v ./a". A cited command
// without segments matches nothing.
bool CommandMatches(std::string_view cited, std::string_view recorded) {
  const auto cited_segments = Segments(cited);
  if (cited_segments.empty()) return false;
  std::vector<std::vector<std::string>> recorded_tokens;
  for (const auto& s : Segments(recorded)) recorded_tokens.push_back(Tokens(s));
  for (const auto& segment : cited_segments) {
    const auto tokens = Tokens(segment);
    bool matched =
        std::any_of(recorded_tokens.begin(), recorded_tokens.end(),
                    [&](const std::vector<std::string>& rec) { return SegmentMatches(tokens, rec); });
    if (!matched) return false;
  }
  return true;
}

// Any status other than "completed" after trimming counts as open, and a blank one is reported as
// "pending". Indexes are 1-based, so the item at position 2 of the vector is reported as 3.
std::vector<TodoStepMatch> IncompleteTodos(const std::vector<TodoItem>& todos) {
  std::vector<TodoStepMatch> out;
  for (size_t i = 0; i < todos.size(); ++i) {
    const TodoItem& t = todos[i];
    std::string status(strings::TrimSpace(t.status));
    if (status == "completed") continue;
    if (status.empty()) status = "pending";
    out.push_back(
        TodoStepMatch{true, static_cast<int64_t>(i + 1), t.content, std::move(status), t.active_form});
  }
  return out;
}

// Answers the path questions from the conversation instead of the ledger, by rebuilding a receipt
// from each tool call.
bool PathsProvenInSession(const std::vector<provider::Message>& messages,
                          const std::vector<std::string>& paths, bool writes_only) {
  const auto wanted_list = detail::normalizePaths(paths);
  if (wanted_list.empty()) return false;
  std::set<std::string> wanted(wanted_list.begin(), wanted_list.end());

  // Collected over all messages first, so that the loop can skip a failed call when it meets it.
  const std::set<std::string> failed_ids = FailedCallIDs(messages);
  std::set<std::string> proven;
  for (const auto& m : messages) {
    for (const auto& call : m.tool_calls) {
      if (failed_ids.count(call.id)) continue;
      Receipt r = ReceiptFromToolCall(call.name, call.arguments, true, false);
      if (!(writes_only ? r.write : (r.read || r.write))) continue;
      for (const auto& p : detail::normalizePaths(r.paths)) {
        if (wanted.count(p)) proven.insert(p);
      }
    }
  }
  // Only wanted paths are inserted, so equal sizes mean that each one was found. Both sides are
  // sets, so a path requested twice is not counted twice.
  return proven.size() == wanted.size();
}

Context WithLedger(const Context& parent, Ledger ledger) {
  return WithValue(parent, kLedgerKey, std::move(ledger));
}

Ledger FromContext(const Context& ctx) {
  const Ledger* ledger = ctx.Value(kLedgerKey);
  // Without a ledger in the context the caller gets one with no State, which can be used without a
  // check. Otherwise the copy shares the log of the one stored.
  return ledger ? *ledger : Ledger();
}

Context WithSessionMessages(const Context& parent, std::vector<provider::Message> messages) {
  return WithValue(parent, kMessagesKey, std::move(messages));
}

const std::vector<provider::Message>* SessionMessagesFromContext(const Context& ctx) {
  return ctx.Value(kMessagesKey);
}

}  // namespace kestrune::evidence
