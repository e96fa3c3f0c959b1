// The display message's JSON form and its text rules.
#include "desktop/history_message.h"

#include "base/strings.h"

namespace kestrune::desktop {

namespace {

void putHistoryText(Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

// Cuts s to at most max bytes without splitting a UTF-8 sequence.
std::string_view CutAtBoundary(std::string_view s, size_t max) {
  if (s.size() <= max) return s;
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

}  // namespace

void to_json(Json& j, const HistoryToolCall& v) {
  j = Json::object();
  putHistoryText(j, "id", v.id);
  putHistoryText(j, "name", v.name);
  putHistoryText(j, "arguments", v.arguments);
  putHistoryText(j, "subject", v.subject);
  putHistoryText(j, "summary", v.summary);
  putHistoryText(j, "diff", v.diff);
  if (v.added != 0) j["added"] = v.added;
  if (v.removed != 0) j["removed"] = v.removed;
}

void to_json(Json& j, const HistoryMessage& v) {
  j = Json::object();
  putHistoryText(j, "role", v.role);
  putHistoryText(j, "content", v.content);
  putHistoryText(j, "reasoning", v.reasoning);
  if (!v.memory_citations.empty()) j["memoryCitations"] = v.memory_citations;
  putHistoryText(j, "level", v.level);
  if (!v.tool_calls.empty()) j["toolCalls"] = v.tool_calls;
  putHistoryText(j, "toolCallId", v.tool_call_id);
  putHistoryText(j, "toolName", v.tool_name);
  putHistoryText(j, "toolResultError", v.tool_result_error);
}

std::string ClipHistoryToolPreview(std::string_view text) {
  constexpr size_t kMax = 2000;
  if (text.size() <= kMax) return std::string(text);
  return std::string(strings::TrimSpace(CutAtBoundary(text, kMax))) + "\n...";
}

bool HistoryToolResultFailed(std::string_view text) {
  std::string_view t = strings::TrimSpace(text);
  for (std::string_view p : {"error:", "Error:", "[error", "blocked:"})
    if (strings::HasPrefix(t, p)) return true;
  return false;
}

std::string HistoryToolSubject(std::string_view, std::string_view arguments) {
  Json args = Json::parse(arguments, nullptr, false);
  if (!args.is_object()) return "";
  for (const char* key : {"path", "file_path", "command", "pattern", "query", "url"}) {
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) continue;
    std::string_view v = strings::TrimSpace(it->get_ref<const std::string&>());
    if (!v.empty()) return std::string(CutAtBoundary(v.substr(0, v.find('\n')), 160));
  }
  return "";
}

std::string HistoryToolSummary(std::string_view, std::string_view, std::string_view result) {
  for (std::string_view rest = result; !rest.empty();) {
    size_t nl = rest.find('\n');
    std::string_view line = strings::TrimSpace(rest.substr(0, nl));
    if (!line.empty()) return std::string(CutAtBoundary(line, 160));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return "";
}

void UpdateHistoryToolCallSummary(std::vector<HistoryMessage>& messages, std::string_view call_id,
                                  std::string_view result) {
  for (auto m = messages.rbegin(); m != messages.rend(); ++m) {
    for (auto c = m->tool_calls.rbegin(); c != m->tool_calls.rend(); ++c) {
      if (c->id != call_id) continue;
      if (c->summary.empty()) c->summary = HistoryToolSummary(c->name, c->arguments, result);
      return;
    }
  }
}

}  // namespace kestrune::desktop
