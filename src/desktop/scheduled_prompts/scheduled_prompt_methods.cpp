// The scheduled prompts' methods bound for the settings page, over the engine the
// chat-bot bridge's scheduler runs.
#include "desktop/scheduled_prompts/scheduled_prompt_methods.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "desktop/core/page_bind.h"
#include "desktop/core/services.h"
#include "desktop/scheduled_prompts/scheduled_prompt_engine.h"
#include "i18n/shown.h"
#include "platform/shell/bridge.h"

namespace kestrune::desktop {

namespace {

// Said to the page at once, in the interface's language of the call.
Error scheduledPromptsNotRunning() {
  return i18n::SayError(i18n::text::kScheduledPromptsNotRunning);
}

// Null is no tasks; each task is read by its own decoder.
Error tasksArg(const Json* arg, std::vector<ScheduledPromptTask>* tasks) {
  if (arg == nullptr || !(arg->is_null() || arg->is_array()))
    return Error::New(
        i18n::SayF(i18n::text::kErrArgRecordFmt, 1, i18n::Say(i18n::text::kPageRecordTaskList)));
  if (arg->is_null()) return {};
  for (const Json& item : *arg) {
    ScheduledPromptTask task;
    TRY(FromJson(item, &task));
    tasks->push_back(std::move(task));
  }
  return {};
}

}  // namespace

void AddScheduledPromptMethods(shell::Methods& m, std::function<BotBridge*()> bots) {
  auto engine = [bots = std::move(bots)] { return bots() ? bots()->Scheduler() : nullptr; };
  page::Bind<"HeartbeatListTasks">(m, [engine]() -> Result<Json> {
    auto e = engine();
    return e ? Json(e->ListTasks()) : Json(nullptr);
  });
  page::Bind<"HeartbeatTaskList">(m, [engine]() -> Result<Json> {
    auto e = engine();
    return e ? Json(e->ListTasksWithRevision()) : Json(nullptr);
  });
  page::Bind<"HeartbeatReloadTasks">(m, [engine]() -> Result<Json> {
    auto e = engine();
    return e ? Json(e->ReloadTasks()) : Json(nullptr);
  });
  // Before the scheduler runs nothing would keep or run a task: saying so is the
  // truth, where an answer of success would lose the tasks without a word.
  page::Bind<"HeartbeatSaveTasks">(
      m, [engine](page::Judged<std::vector<ScheduledPromptTask>, tasksArg> tasks, std::string revision) -> Error {
        auto e = engine();
        if (!e) return scheduledPromptsNotRunning();
        Error err = e->ReplaceTasks(std::move(tasks.value),
                                    revision.empty() ? std::nullopt : std::optional<std::string>(revision));
        if (err.Is(kErrScheduledPromptsChanged)) return shell::WithReplyKind(std::move(err), kScheduledPromptsChangedReply);
        return err;
      });
  page::Bind<"HeartbeatTriggerNow">(m, [engine](std::string id) -> Result<Json> {
    auto e = engine();
    if (!e) return Fail(scheduledPromptsNotRunning());
    e->TriggerNow(id);
    return Json(nullptr);
  });
  page::Bind<"HeartbeatRunStates">(m, [engine]() -> Result<Json> {
    auto e = engine();
    return e ? Json(e->RunViews()) : Json(nullptr);
  });
  page::Bind<"HeartbeatGenerateID">(m, []() { return NewScheduledPromptID(); });
}

}  // namespace kestrune::desktop
