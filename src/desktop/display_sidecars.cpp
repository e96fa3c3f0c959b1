// The base bodies of the display sidecars of SessionsService: plain JSON files in the
// session directory, read whole, changed and written back durably under one process
// lock. A file that cannot be read as such is left alone and the write refused, so a
// damaged sidecar loses nothing more.
#include <functional>
#include <mutex>

#include "base/filepath.h"
#include "base/strings.h"
#include "desktop/services.h"
#include "fileutil/atomic_write.h"
#include "fileutil/os_error.h"
#include "pathaudit/pathaudit.h"

namespace kestrune::desktop {

namespace {

std::mutex& SidecarMu() {
  static std::mutex mu;
  return mu;
}

Result<Json> LoadSidecar(const std::string& path) {
  auto data = pathaudit::ReadFile(path);
  if (!data) {
    if (fileutil::IsNotExist(data.error())) return Json::object();
    return Fail(data.error());
  }
  auto doc = ParseJson(*data);
  if (!doc || !doc->is_object()) return Fail(Errorf("display sidecar %s is not a JSON object", path));
  return std::move(*doc);
}

// Applies change to the list of turns filed under the session's base name.
Error ChangeSessionTurns(std::string_view dir, std::string_view session_path, const char* file,
                         const std::function<void(Json& turns)>& change) {
  std::lock_guard lock(SidecarMu());
  std::string path = filepath::Join(std::string(dir), file);
  auto doc = LoadSidecar(path);
  if (!doc) return doc.error();
  Json& sessions = (*doc)["sessions"];
  if (!sessions.is_object()) sessions = Json::object();
  Json& turns = sessions[filepath::Base(std::string(session_path))];
  if (!turns.is_array()) turns = Json::array();
  change(turns);
  auto bytes = Marshal(*doc);
  if (!bytes) return bytes.error();
  return fileutil::AtomicWriteFile(path, *bytes, 0600);
}

}  // namespace

Error SessionsService::RecordSessionPlannerDisplay(std::string_view dir, std::string_view session_path,
                                                   std::string_view user_text,
                                                   const std::vector<HistoryMessage>& messages) {
  if (strings::IsBlank(session_path) || strings::IsBlank(user_text) || messages.empty()) return {};
  return ChangeSessionTurns(dir, session_path, ".planner-display.json", [&](Json& turns) {
    turns.push_back({{"user", std::string(strings::TrimSpace(user_text))}, {"messages", messages}});
  });
}

Error SessionsService::RecordSessionTranscriptDisplay(std::string_view dir, std::string_view session_path,
                                                      std::string_view user_content, int64_t user_created_at,
                                                      const std::vector<HistoryMessage>& messages) {
  if (strings::IsBlank(session_path) || strings::IsBlank(user_content) || messages.empty()) return {};
  Json turn = {{"user", std::string(strings::TrimSpace(user_content))},
               {"createdAt", user_created_at},
               {"messages", messages}};
  return ChangeSessionTurns(dir, session_path, ".transcript-display.json", [&](Json& turns) {
    for (Json& t : turns) {
      // Entries of another shape are kept as they are and never match.
      if (!t.is_object()) continue;
      auto user = t.find("user"), created = t.find("createdAt");
      if (user == t.end() || created == t.end() || *user != turn["user"] || *created != turn["createdAt"])
        continue;
      t = std::move(turn);
      return;
    }
    turns.push_back(std::move(turn));
  });
}

bool SessionsService::IsVisibleHistoryUser(std::string_view, std::string_view, const provider::Message& m) {
  return m.role == provider::kRoleUser && !strings::IsBlank(m.content);
}

std::vector<HistoryMessage> SessionsService::HistoryDisplayMessages(
    std::string_view, std::string_view, std::span<const provider::Message> span,
    const std::map<std::string, std::string>& todo_args,
    const std::map<std::string, const provider::Message*>& tool_results) {
  std::vector<HistoryMessage> out;
  for (const provider::Message& m : span) {
    if (m.role == provider::kRoleAssistant) {
      HistoryMessage h = HistoryMessage::Of("assistant", m.content);
      h.reasoning = m.reasoning_content;
      h.memory_citations = m.memory_citations;
      for (const provider::ToolCall& c : m.tool_calls) {
        auto args = todo_args.find(c.id);
        std::string arguments = args == todo_args.end() ? c.arguments : args->second;
        auto result = tool_results.find(c.id);
        std::string summary = result == tool_results.end()
                                  ? ""
                                  : HistoryToolSummary(c.name, arguments, result->second->content);
        h.tool_calls.push_back({.id = c.id,
                                .name = c.name,
                                .arguments = arguments,
                                .subject = HistoryToolSubject(c.name, arguments),
                                .summary = std::move(summary),
                                .diff = c.diff,
                                .added = c.added,
                                .removed = c.removed});
      }
      if (!strings::IsBlank(h.content) || !h.tool_calls.empty() || !strings::IsBlank(h.reasoning)) out.push_back(std::move(h));
    } else if (m.role == provider::kRoleTool) {
      HistoryMessage h = HistoryMessage::Of("tool", ClipHistoryToolPreview(strings::TrimSpace(m.content)));
      h.tool_call_id = m.tool_call_id;
      h.tool_name = m.name;
      if (HistoryToolResultFailed(m.content)) h.tool_result_error = h.content;
      out.push_back(std::move(h));
    }
  }
  return out;
}

}  // namespace kestrune::desktop
