// The task record's field table and the task file's text.
#include "desktop/scheduled_prompts/scheduled_prompt_task.h"

#include "base/json_shape.h"
#include "base/json_table.h"
#include "base/random.h"
#include "base/strings.h"

namespace kestrune::desktop {

namespace {

using json::Field;
using json::Omit;

// The keys are those of the task file and of the page's record alike, so renaming one affects
// tasks already saved. Fields without an Omit rule, such as enabled and approvalMode, are written
// whatever their value. notifyChannels is optional so that an unset choice stays distinct from an
// explicit false.
constexpr auto kScheduledPromptTaskFields = json::Fields(
    Field{"id", &ScheduledPromptTask::id}, Field{"title", &ScheduledPromptTask::title},
    Field{"prompt", &ScheduledPromptTask::prompt}, Field{"interval", &ScheduledPromptTask::interval},
    Field{"enabled", &ScheduledPromptTask::enabled}, Field{"scope", &ScheduledPromptTask::scope, Omit::kEmpty},
    Field{"workspaceRoot", &ScheduledPromptTask::workspace_root, Omit::kEmpty},
    Field{"topicId", &ScheduledPromptTask::topic_id, Omit::kEmpty},
    Field{"lastRunAt", &ScheduledPromptTask::last_run_at, Omit::kZero},
    Field{"newConversationEachRun", &ScheduledPromptTask::new_conversation_each_run, Omit::kZero},
    Field{"createdAt", &ScheduledPromptTask::created_at, Omit::kZero},
    Field{"approvalMode", &ScheduledPromptTask::approval_mode},
    Field{"timeWindowStart", &ScheduledPromptTask::time_window_start, Omit::kEmpty},
    Field{"timeWindowEnd", &ScheduledPromptTask::time_window_end, Omit::kEmpty},
    Field{"notifyChannels", &ScheduledPromptTask::notify_channels, Omit::kAbsent});

constexpr std::string_view kScheduledPromptIDAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";

}  // namespace

// Both records are made from the one table, so a field added there reaches the JSON form and the
// wire form together.
KESTRUNE_JSON_RECORD(ScheduledPromptTask, kScheduledPromptTaskFields, "HeartbeatTask")
KESTRUNE_WIRE_RECORD(ScheduledPromptTask, kScheduledPromptTaskFields, "HeartbeatTask");

Result<std::string> EncodeScheduledPrompts(const std::vector<ScheduledPromptTask>& tasks) {
  // Made an array from the start: a default Json is null and would stay so with no tasks to push.
  Json list = Json::array();
  for (const ScheduledPromptTask& t : tasks) list.push_back(Json(t));
  return MarshalIndent(Json{{"tasks", std::move(list)}}, "", "  ");
}

// All or nothing: one task that fails to decode fails the whole call, and no partial list is
// returned. The texts null and {} give no tasks, while [] is an error because the top level must
// be an object.
Result<std::vector<ScheduledPromptTask>> DecodeScheduledPrompts(std::string_view text) {
  Json doc = TRY(ParseJson(text));
  std::vector<ScheduledPromptTask> tasks;
  if (doc.is_null()) return tasks;
  if (!doc.is_object()) return Fail(Error::New("heartbeat config is not a JSON object"));
  auto it = doc.find("tasks");
  if (it == doc.end() || it->is_null()) return tasks;
  if (!it->is_array()) return Fail(Error::New("heartbeat config: \"tasks\" is not a list"));
  for (const Json& item : *it) {
    ScheduledPromptTask task;
    TRY(FromJson(item, &task));
    tasks.push_back(std::move(task));
  }
  return tasks;
}

// " YOLO " gives "yolo", while "automatic" gives "ask": the whole word must match.
std::string NormalizeScheduledPromptApprovalMode(std::string_view mode) {
  std::string word = strings::ToLower(strings::TrimSpace(mode));
  if (word == "auto" || word == "yolo") return word;
  return "ask";
}

// Each character is drawn separately from 36, giving 36^12 or about 4.7e18 possible ids. Nothing
// is compared with the ids in use, so uniqueness rests on that number.
std::string NewScheduledPromptID() {
  std::string id(12, ' ');
  for (char& c : id) c = kScheduledPromptIDAlphabet[RandomIntn(kScheduledPromptIDAlphabet.size())];
  return id;
}

}  // namespace kestrune::desktop
