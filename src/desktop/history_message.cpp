// The display message's JSON form and its text rules.
#include "desktop/history_message.h"

#include "base/json_table.h"
#include "base/strings.h"

namespace kestrune::desktop {

namespace {

// Cuts s to at most max bytes without splitting a UTF-8 sequence.
std::string_view CutAtBoundary(std::string_view s, size_t max) {
  // This return also guarantees that s[max] exists below, since the loop starts by reading the
  // first byte that would be dropped.
  if (s.size() <= max) return s;
  // A byte of the form 10xxxxxx continues a character, so the cut moves back until the first
  // dropped byte starts one. For "aé" (3 bytes) and max 2, s[2] is 0xA9, a continuation; s[1] is
  // 0xC3, a lead byte, so n ends at 1 and "a" is returned.
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

}  // namespace

namespace {

using json::Field;
using json::Omit;

constexpr auto kHistoryToolCallFields =
    json::Fields(Field{"id", &HistoryToolCall::id}, Field{"name", &HistoryToolCall::name},
                 Field{"arguments", &HistoryToolCall::arguments},
                 Field{"subject", &HistoryToolCall::subject, Omit::kEmpty},
                 Field{"summary", &HistoryToolCall::summary, Omit::kEmpty},
                 Field{"diff", &HistoryToolCall::diff, Omit::kEmpty},
                 Field{"added", &HistoryToolCall::added, Omit::kZero},
                 Field{"removed", &HistoryToolCall::removed, Omit::kZero},
                 Field{"argumentsArchived", &HistoryToolCall::arguments_archived, Omit::kZero});

// The optional fields use kAbsent rather than kZero, because a present checkpoint turn of 0 has to
// be told apart from no turn at all.
constexpr auto kHistoryMessageFields = json::Fields(
    Field{"role", &HistoryMessage::role}, Field{"content", &HistoryMessage::content},
    Field{"images", &HistoryMessage::images, Omit::kEmpty},
    Field{"imageGeneration", &HistoryMessage::image_generation, Omit::kAbsent},
    Field{"createdAt", &HistoryMessage::created_at, Omit::kZero},
    Field{"submitText", &HistoryMessage::submit_text, Omit::kEmpty},
    Field{"checkpointTurn", &HistoryMessage::checkpoint_turn, Omit::kAbsent},
    Field{"reasoning", &HistoryMessage::reasoning, Omit::kEmpty},
    Field{"memoryCitations", &HistoryMessage::memory_citations, Omit::kEmpty},
    Field{"level", &HistoryMessage::level, Omit::kEmpty},
    Field{"toolCalls", &HistoryMessage::tool_calls, Omit::kEmpty},
    Field{"toolCallId", &HistoryMessage::tool_call_id, Omit::kEmpty},
    Field{"toolName", &HistoryMessage::tool_name, Omit::kEmpty},
    Field{"toolResultArchived", &HistoryMessage::tool_result_archived, Omit::kZero},
    Field{"toolResultError", &HistoryMessage::tool_result_error, Omit::kEmpty},
    Field{"pending", &HistoryMessage::pending, Omit::kZero},
    Field{"trigger", &HistoryMessage::trigger, Omit::kEmpty},
    Field{"messages", &HistoryMessage::messages, Omit::kZero},
    Field{"summary", &HistoryMessage::summary, Omit::kEmpty},
    Field{"archive", &HistoryMessage::archive, Omit::kEmpty});

}  // namespace

KESTRUNE_JSON_RECORD(HistoryToolCall, kHistoryToolCallFields, "HistoryToolCall")
KESTRUNE_JSON_RECORD(HistoryMessage, kHistoryMessageFields, "HistoryMessage")

std::string ClipHistoryToolPreview(std::string_view text) {
  constexpr size_t kMax = 2000;
  // Text that fits is returned as it is, untrimmed. Clipped text is trimmed after the cut and then
  // gains the 4 bytes of "\n...", so the result can reach 2004 bytes.
  if (text.size() <= kMax) return std::string(text);
  return std::string(strings::TrimSpace(CutAtBoundary(text, kMax))) + "\n...";
}

bool HistoryToolResultFailed(std::string_view text) {
  std::string_view t = strings::TrimSpace(text);
  // The match is case-sensitive and only at the start: "  error: x" counts as a failure, "ERROR:
  // x" and "done, error: x" do not.
  for (std::string_view p : {"error:", "Error:", "[error", "blocked:"})
    if (strings::HasPrefix(t, p)) return true;
  return false;
}

std::string HistoryToolSubject(std::string_view, std::string_view arguments) {
  // With exceptions turned off, malformed arguments parse to a discarded value, which is not an
  // object and so gives an empty subject.
  Json args = Json::parse(arguments, nullptr, false);
  if (!args.is_object()) return "";
  // The order is the priority, and a key whose value is not a string or is blank falls through to
  // the next. {"path": " ", "command": "ls -l\nwc"} gives "ls -l".
  for (const char* key : {"path", "file_path", "command", "pattern", "query", "url"}) {
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) continue;
    // The view points into args, so the result is copied into a string before args goes out of
    // scope.
    std::string_view v = strings::TrimSpace(it->get_ref<const std::string&>());
    // Because v is already trimmed, its first line cannot be blank. Without a newline, find gives
    // npos and substr keeps the whole value.
    if (!v.empty()) return std::string(CutAtBoundary(v.substr(0, v.find('\n')), 160));
  }
  return "";
}

std::string HistoryToolSummary(std::string_view, std::string_view, std::string_view result) {
  for (std::string_view rest = result; !rest.empty();) {
    size_t nl = rest.find('\n');
    std::string_view line = strings::TrimSpace(rest.substr(0, nl));
    if (!line.empty()) return std::string(CutAtBoundary(line, 160));
    // The last line has no newline after it. Without this break, npos + 1 would wrap to 0, nothing
    // would be removed, and a blank last line would loop forever.
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return "";
}

void UpdateHistoryToolCallSummary(std::vector<HistoryMessage>& messages, std::string_view call_id,
                                  std::string_view result) {
  // Both loops run from the back, so when an id occurs more than once the newest call is the one
  // found.
  for (auto m = messages.rbegin(); m != messages.rend(); ++m) {
    for (auto c = m->tool_calls.rbegin(); c != m->tool_calls.rend(); ++c) {
      if (c->id != call_id) continue;
      if (c->summary.empty()) c->summary = HistoryToolSummary(c->name, c->arguments, result);
      // The search ends at the newest match even when it already had a summary; going on would
      // give this result to an older call with the same id.
      return;
    }
  }
}

}  // namespace kestrune::desktop
