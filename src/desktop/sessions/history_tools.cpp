// The summary rules of a transcript's tool calls and the replay of task lists.
#include "desktop/sessions/history_tools.h"

#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "textutil/byte_clip.h"

namespace kestrune::desktop {

namespace {

using Args = Json;  // an object; anything else reads as no arguments

// Empty text, text that is not JSON and JSON of another type such as "[1]" all give an empty
// object, so the lookups below need no check of their own and simply find no keys.
Args ParseHistoryToolArgs(std::string_view arguments) {
  if (arguments.empty()) return Json::object();
  auto parsed = ParseJson(arguments);
  if (!parsed || !parsed->is_object()) return Json::object();
  return std::move(*parsed);
}

// The value's text when it is a JSON string.
std::string_view HistoryArgString(const Args& args, std::string_view key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return {};
  // The view points into the string stored in args and copies nothing, so it is valid just as long
  // as args lives unchanged.
  return it->get_ref<const std::string&>();
}

// The order of keys is the order of preference. A missing key, a value that is no string and an
// empty string are all passed over: {"pattern": "", "path": "src"} asked for pattern, then path,
// gives "src".
std::string_view FirstNonEmpty(const Args& args, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys)
    if (std::string_view v = HistoryArgString(args, key); !v.empty()) return v;
  return {};
}

// The text comes back at full length and may hold newlines, as a bash command often does;
// HistoryToolSubject folds and clips it.
std::string SubjectText(std::string_view name, const Args& args) {
  if (name == "glob" || name == "grep") return std::string(FirstNonEmpty(args, {"pattern", "path"}));
  if (name == "bash") return std::string(HistoryArgString(args, "command"));
  if (name == "task") return std::string(FirstNonEmpty(args, {"description", "prompt"}));
  if (name == "remember") return std::string(FirstNonEmpty(args, {"name", "description"}));
  if (name == "move_file") {
    std::string_view from = HistoryArgString(args, "source_path"), to = HistoryArgString(args, "destination_path");
    // The arrow needs both ends. With one path missing or empty the line below shows the other one
    // alone.
    if (!from.empty() && !to.empty()) return std::string(from) + " -> " + std::string(to);
    return std::string(FirstNonEmpty(args, {"source_path", "destination_path"}));
  }
  if (name == "run_skill") return std::string(HistoryArgString(args, "name"));
  if (name == "web_fetch") return std::string(HistoryArgString(args, "url"));
  // These names must return before the fallback at the end, or a "path" among their arguments
  // would be shown as the subject.
  if (name == "todo_write" || name == "exit_plan_mode") return "";
  // Every name without a row above lands here, unknown tools included, and gets an empty subject
  // when it has neither path.
  return std::string(FirstNonEmpty(args, {"path", "file_path"}));
}

// The unit is printed as given and is not made singular, so a count of one reads "1 lines".
std::string Lines(int64_t n, std::string_view unit) {
  return Sprintf("%d %s", n, unit);
}

// The rows that read the arguments; nullopt when none applies.
std::optional<std::string> ArgumentSummary(std::string_view name, const Args& args) {
  if (name == "edit_file") {
    std::string_view old_s = HistoryArgString(args, "old_string"), new_s = HistoryArgString(args, "new_string");
    // One empty side is still an edit: inserting "c" in place of nothing reads "0 -> 1 lines".
    // With both empty the function ends in nullopt and the result rules get their turn.
    if (!old_s.empty() || !new_s.empty())
      return Sprintf("%d -> %d lines", HistoryLineCount(old_s), HistoryLineCount(new_s));
  } else if (name == "multi_edit") {
    auto it = args.find("edits");
    // The elements are counted without being looked at, so [1, 2, 3] gives "3 edits".
    if (it != args.end() && it->is_array() && !it->empty()) return Lines(static_cast<int64_t>(it->size()), "edits");
  } else if (name == "write_file") {
    if (std::string_view content = HistoryArgString(args, "content"); !content.empty())
      return Lines(HistoryLineCount(content), "lines");
  }
  return std::nullopt;
}

// The caller has already turned failed results away. An empty result is left without a summary
// before any tool is looked at, which is why bash shows "no output" for "\n\n\n" but nothing at
// all for "".
std::string ResultSummary(std::string_view name, std::string_view result) {
  if (result.empty()) return "";
  if (name == "ls") return Lines(HistoryNonEmptyLineCount(result), "entries");
  if (name == "bash") return strings::IsBlank(result) ? "no output" : Lines(HistoryLineCount(result), "lines");
  if (name == "glob") return Lines(HistoryNonEmptyLineCount(result), "files");
  if (name == "grep") return Lines(HistoryNonEmptyLineCount(result), "matches");
  if (name == "read_file") {
    if (strings::HasPrefix(result, "(empty file)")) return "empty file";
    // Numbered listings mark each line with an arrow; a raw file has none.
    size_t arrows = strings::Count(result, "\xE2\x86\x92");
    return Lines(arrows > 0 ? static_cast<int64_t>(arrows) : HistoryLineCount(result), "lines");
  }
  // Without a newline find returns npos and substr takes the whole result. A first line of 100
  // bytes becomes 77 bytes and three dots.
  if (name == "web_fetch") return ClipSingleLine(result.substr(0, result.find('\n')), 80);
  return "";
}

// The comparison is made on the trimmed status, so " completed " counts as completed.
bool IsCompleted(const evidence::TodoItem& item) {
  return TodoStatusForHistory(item.status) == "completed";
}

}  // namespace

bool HistoryToolResultFailed(std::string_view text) {
  std::string_view t = strings::TrimSpace(text);
  // These are plain prefixes of the trimmed text: "[error" has no closing bracket, so "[error] x"
  // and "[error 5]" both match, while "the error: is later" does not.
  for (std::string_view p : {"error:", "Error:", "[error", "blocked:"})
    if (strings::HasPrefix(t, p)) return true;
  return false;
}

HistoryToolResult HistoryToolResultContent(std::string_view stored, bool has_call_id) {
  // An empty result has nothing to fetch, so it must not reach the branch below that marks a
  // successful one as archived.
  if (stored.empty()) return {};
  bool failed = HistoryToolResultFailed(stored);
  if (!has_call_id) return {std::string(stored), false, failed ? std::string(stored) : ""};
  if (!failed) return {"", true, ""};
  std::string preview = ClipHistoryToolPreview(strings::TrimSpace(stored));
  // The preview is compared with the untrimmed text, so losing a single trailing newline already
  // counts as archived: "error: missing\n" does, "error: exact" does not.
  bool archived = preview != stored;
  return {preview, archived, preview};
}

std::string ClipHistoryToolPreview(std::string_view text) {
  if (text.size() <= kHistoryToolPreviewBytes) return std::string(text);
  std::string_view cut = textutil::ClipStringBytes(text, static_cast<int64_t>(kHistoryToolPreviewBytes));
  // The marker is added after the cut, so the preview can be up to 2004 bytes long. Do not size a
  // buffer by the constant alone.
  return std::string(strings::TrimSpace(cut)) + "\n...";
}

std::string ClipSingleLine(std::string_view text, int64_t width) {
  std::string line = strings::Join(strings::Fields(text), " ");
  // The length is taken after the blanks are folded, so a long text made mostly of white space may
  // fit uncut.
  if (static_cast<int64_t>(line.size()) <= width) return line;
  if (width <= 0) return "";
  // Three bytes or fewer leave no room for text beside the dots, so the cut is bare: "abcdefgh" at
  // width 3 gives "abc", at width 6 "abc...".
  if (width <= 3) return std::string(textutil::ClipStringBytes(line, width));
  return std::string(textutil::ClipStringBytes(line, width - 3)) + "...";
}

int64_t HistoryLineCount(std::string_view text) {
  // Just one newline is dropped: "a\nb\n" has 2 lines, "a\nb\n\n" has 3, and "\n" becomes empty
  // and has 0.
  if (strings::HasSuffix(text, "\n")) text.remove_suffix(1);
  if (text.empty()) return 0;
  return static_cast<int64_t>(strings::Count(text, "\n")) + 1;
}

int64_t HistoryNonEmptyLineCount(std::string_view text) {
  int64_t n = 0;
  // The comparison adds 0 or 1. The empty piece after a final newline is blank and adds nothing.
  for (const std::string& piece : strings::Split(text, "\n")) n += !strings::IsBlank(piece);
  return n;
}

std::string HistoryToolSubject(std::string_view name, std::string_view arguments) {
  return ClipSingleLine(SubjectText(name, ParseHistoryToolArgs(arguments)), kHistoryToolSubjectBytes);
}

std::string HistoryToolSummary(std::string_view name, std::string_view arguments, std::string_view result) {
  // The failure check comes first because the argument rules do not see the result; a failed edit
  // would otherwise be summed up as if it had been made.
  if (HistoryToolResultFailed(result)) return "";
  if (auto s = ArgumentSummary(name, ParseHistoryToolArgs(arguments))) return *s;
  return ResultSummary(name, result);
}

// At most one of arguments and arguments_archived is set. A call with an id but no arguments gets
// neither, since there is nothing to fetch.
HistoryToolCall MakeHistoryToolCall(std::string_view arguments, const provider::ToolCall& call,
                                    std::string_view result) {
  // Subject and summary are built from the arguments parameter, not from call.arguments, so a
  // replayed task list passed in here is what counts.
  HistoryToolCall out{.id = call.id,
                      .name = call.name,
                      .arguments = "",
                      .subject = HistoryToolSubject(call.name, arguments),
                      .summary = HistoryToolSummary(call.name, arguments, result),
                      .diff = call.diff,
                      .added = call.added,
                      .removed = call.removed};
  // The page fetches a call's arguments by its id; a task list is shown from them
  // directly, and a call without an id could not be fetched.
  if (call.name == "todo_write" || call.id.empty()) out.arguments = std::string(arguments);
  else out.arguments_archived = !arguments.empty();
  return out;
}

void UpdateHistoryToolCallSummary(std::vector<HistoryMessage>& entries, std::string_view call_id,
                                  std::string_view result) {
  // Calls without an id all share the empty one, so an empty call_id would pick an unrelated call.
  if (call_id.empty()) return;
  for (auto m = entries.rbegin(); m != entries.rend(); ++m) {
    for (HistoryToolCall& c : m->tool_calls) {
      if (c.id != call_id) continue;
      // For a call with an id, MakeHistoryToolCall leaves c.arguments empty unless it is a task
      // list, so an edit or write gets no summary here and the result rules do the work.
      if (c.summary.empty()) c.summary = HistoryToolSummary(c.name, c.arguments, result);
      // The search ends at the first match even if that call already had a summary, so an older
      // call with the same id stays untouched.
      return;
    }
  }
}

std::string TodoStatusForHistory(std::string_view status) {
  std::string_view t = strings::TrimSpace(status);
  return t.empty() ? "pending" : std::string(t);
}

// The first pass must cover the whole list before anything changes, since the running item may
// stand behind a pending one: completed, pending, in_progress stays as it is.
void PromoteNextHistoryTodo(std::vector<evidence::TodoItem>& todos) {
  for (const auto& item : todos)
    if (TodoStatusForHistory(item.status) == "in_progress") return;
  for (auto& item : todos)
    if (TodoStatusForHistory(item.status) == "pending") {
      item.status = "in_progress";
      return;
    }
}

// On failure out keeps its old value, so the caller must check the return before using it.
bool TodoArgsJSON(const std::vector<evidence::TodoItem>& todos, std::string* out) {
  Json list = Json::array();
  for (const auto& item : todos) list.push_back(Json(item));
  auto text = Marshal(Json{{"todos", std::move(list)}});
  if (!text) return false;
  *out = std::move(*text);
  return true;
}

// An empty result counts as a success, while a call with no tool message at all is absent from the
// set.
std::set<std::string> SuccessfulHistoryToolCallIDs(const std::vector<provider::Message>& conversation) {
  std::set<std::string> out;
  for (const provider::Message& m : conversation)
    if (m.role == provider::kRoleTool && !m.tool_call_id.empty() && !HistoryToolResultFailed(m.content))
      out.insert(m.tool_call_id);
  return out;
}

std::map<std::string, std::string> HistoryTodoArgsWithCompleteSteps(const std::vector<provider::Message>& conversation) {
  return HistoryTodoArgsWithCompleteSteps(conversation, 0, conversation.size());
}

std::map<std::string, std::string> HistoryTodoArgsWithCompleteSteps(const std::vector<provider::Message>& conversation,
                                                                    size_t begin, size_t end) {
  // A call's result comes after it, so the results from begin on decide every call
  // the walk meets.
  std::set<std::string> succeeded;
  // The scan runs to the end of the conversation, not to end, because the result of the window's
  // last call and the steps that finish its list may lie behind the window.
  for (size_t i = begin; i < conversation.size(); ++i) {
    const provider::Message& m = conversation[i];
    if (m.role == provider::kRoleTool && !m.tool_call_id.empty() && !HistoryToolResultFailed(m.content))
      succeeded.insert(m.tool_call_id);
  }
  std::map<std::string, std::string> out;
  std::vector<evidence::TodoItem> current;
  std::string current_id;
  // Each call overwrites the entry of the same id, so the map ends up with the last state of each
  // list. If encoding fails, the earlier entry remains.
  auto record = [&](const std::string& id) {
    std::string text;
    if (TodoArgsJSON(current, &text)) out[id] = std::move(text);
  };
  // The walk goes past end as well, since a step completed after the window still changes the last
  // list written inside it.
  for (size_t i = begin; i < conversation.size(); ++i) {
    for (const provider::ToolCall& c : conversation[i].tool_calls) {
      if (c.id.empty() || !succeeded.contains(c.id)) continue;
      if (c.name == "todo_write") {
        evidence::Receipt r = evidence::ReceiptFromToolCall(c.name, c.arguments, true, true);
        // An empty list neither replaces the current one nor ends the walk; later steps still
        // apply to the list before it.
        if (r.todos.empty()) continue;
        if (i >= end) return out;  // later steps change only this list, which is no call of the window
        current = r.todos;
        current_id = c.id;
        record(current_id);
      } else if (c.name == "complete_step" && !current.empty() && !current_id.empty()) {
        evidence::Receipt r = evidence::ReceiptFromToolCall(c.name, c.arguments, true, true);
        evidence::TodoStepMatch match = evidence::MatchStep(r.step, current);
        // The match counts from 1, so index 1 is current[0]. The bounds must be checked before the
        // subtraction and the cast to an unsigned index.
        if (!match.found || match.index < 1 || match.index > static_cast<int64_t>(current.size())) continue;
        evidence::TodoItem& item = current[static_cast<size_t>(match.index - 1)];
        // Without this a step reported twice would go on to the promotion and could start a
        // further item.
        if (IsCompleted(item)) continue;
        item.status = "completed";
        // This must follow the status change: an item still marked in_progress would stop the
        // promotion. Completing 1 of {in_progress, pending} gives {completed, in_progress};
        // completing 2 leaves 1 running and starts nothing.
        PromoteNextHistoryTodo(current);
        record(current_id);
      }
    }
  }
  return out;
}

}  // namespace kestrune::desktop
