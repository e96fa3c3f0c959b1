// The task record's field table and the task file's text.
#include "desktop/heartbeat_task.h"

#include "base/json_shape.h"
#include "base/json_table.h"
#include "base/random.h"
#include "base/strings.h"

namespace kestrune::desktop {

namespace {

using json::Field;
using json::Omit;

// Both record macros below read this one table, so a key renamed here changes the task file and
// the wire form together.
constexpr auto kHeartbeatTaskFields = json::Fields(
    Field{"id", &HeartbeatTask::id}, Field{"title", &HeartbeatTask::title},
    Field{"prompt", &HeartbeatTask::prompt}, Field{"interval", &HeartbeatTask::interval},
    Field{"enabled", &HeartbeatTask::enabled}, Field{"scope", &HeartbeatTask::scope, Omit::kEmpty},
    Field{"workspaceRoot", &HeartbeatTask::workspace_root, Omit::kEmpty},
    Field{"topicId", &HeartbeatTask::topic_id, Omit::kEmpty},
    Field{"lastRunAt", &HeartbeatTask::last_run_at, Omit::kZero},
    Field{"newConversationEachRun", &HeartbeatTask::new_conversation_each_run, Omit::kZero},
    Field{"createdAt", &HeartbeatTask::created_at, Omit::kZero},
    Field{"approvalMode", &HeartbeatTask::approval_mode},
    Field{"timeWindowStart", &HeartbeatTask::time_window_start, Omit::kEmpty},
    Field{"timeWindowEnd", &HeartbeatTask::time_window_end, Omit::kEmpty},
    Field{"notifyChannels", &HeartbeatTask::notify_channels, Omit::kAbsent});

constexpr std::string_view kHeartbeatIDAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";

}  // namespace

KESTRUNE_JSON_RECORD(HeartbeatTask, kHeartbeatTaskFields, "HeartbeatTask")
KESTRUNE_WIRE_RECORD(HeartbeatTask, kHeartbeatTaskFields, "HeartbeatTask");

Result<std::string> EncodeHeartbeatTasks(const std::vector<HeartbeatTask>& tasks) {
  // Starting from an explicit array makes an empty vector come out as an empty list; a default
  // Json value would be null.
  Json list = Json::array();
  for (const HeartbeatTask& t : tasks) list.push_back(Json(t));
  return MarshalIndent(Json{{"tasks", std::move(list)}}, "", "  ");
}

// A null document, a missing "tasks" or a null one all mean no tasks, while any other wrong shape
// is an error. A single item that fails to decode fails the whole call through TRY, so the caller
// gets the full list or an error, not a shortened list.
Result<std::vector<HeartbeatTask>> DecodeHeartbeatTasks(std::string_view text) {
  Json doc = TRY(ParseJson(text));
  std::vector<HeartbeatTask> tasks;
  if (doc.is_null()) return tasks;
  if (!doc.is_object()) return Fail(Error::New("heartbeat config is not a JSON object"));
  auto it = doc.find("tasks");
  if (it == doc.end() || it->is_null()) return tasks;
  if (!it->is_array()) return Fail(Error::New("heartbeat config: \"tasks\" is not a list"));
  for (const Json& item : *it) {
    HeartbeatTask task;
    TRY(FromJson(item, &task));
    tasks.push_back(std::move(task));
  }
  return tasks;
}

// Only two words pass through, after trimming and lower-casing: " YOLO " gives "yolo", while "" or
// "always" gives "ask". An unknown or misspelt mode therefore falls back to asking.
std::string NormalizeHeartbeatApprovalMode(std::string_view mode) {
  std::string word = strings::ToLower(strings::TrimSpace(mode));
  if (word == "auto" || word == "yolo") return word;
  return "ask";
}

std::string HeartbeatGenerateID() {
  // The spaces only set the length; the loop overwrites each of the 12 with its own draw from the
  // 36 characters, which allows about 4.7e18 ids.
  std::string id(12, ' ');
  for (char& c : id) c = kHeartbeatIDAlphabet[RandomIntn(kHeartbeatIDAlphabet.size())];
  return id;
}

}  // namespace kestrune::desktop
