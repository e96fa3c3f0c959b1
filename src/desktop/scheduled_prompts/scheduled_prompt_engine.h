// The scheduled prompt engine: every tick it asks the timetable (scheduled_prompt_timetable.h)
// which enabled tasks are due and runs each one by submitting its prompt as a user
// turn into the task's conversation, opened in a background tab; the page edits the
// list and can start a task by hand. A run that cannot reach an idle controller or
// is refused is tried again at the next tick; one that cannot make or open its topic
// counts as served. A task never runs twice at once.
//
// The list is kept in "heartbeat-tasks.json" in the state root, written durably and
// privately; an unreadable file is kept aside rather than overwritten by the next
// save. Every save, claim and run record reads the file again under a lock that holds
// across processes, so that two processes on one state folder keep each other's
// changes. The lock guards only the list, the pending topics and the in-flight set and is
// never held while a task runs.
//
// A list carries a revision, a digest of the tasks' definitions (what the page edits,
// not the run state the engine records), and a save that quotes one is refused when
// the file's definitions are no longer those: a page's read-edit-save never puts an
// older list over an edit made meanwhile in another process. A run is claimed under
// the task file's lock by a lock of its own, held until its record is written, so two
// schedulers on one state folder never run one due task twice. A deleted task's claim
// file goes with it once no run holds it, and a start clears those of tasks the file
// no longer holds.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/task_group.h"
#include "base/json.h"
#include "base/timeutil.h"
#include "control/session_api.h"
#include "desktop/scheduled_prompts/scheduled_prompt_task.h"
#include "event/sink.h"
#include "fileutil/file.h"

namespace kestrune::desktop {

// The least a run asks of the desktop's chat-bot runtime: whether it runs, the bot
// configuration it reads, how many chats a run could forward to and a forwarder for
// them.
class ScheduledPromptBotRuntime {
 public:
  virtual ~ScheduledPromptBotRuntime() = default;
  virtual bool Running() = 0;
  // Loads the credentials and the user configuration the targets come from.
  virtual Error LoadConfig() = 0;
  virtual size_t ForwardTargetCount() = 0;
  virtual event::SinkPtr NewForwarder() = 0;
};

// What a run needs of the App: topics, background tabs, their controllers, the tool
// approval mode, the submission and the tab's bot sink.
class ScheduledPromptHost {
 public:
  virtual ~ScheduledPromptHost() = default;
  // The new topic's id; scope "global" ignores root.
  virtual Result<std::string> CreateTopic(std::string_view scope, std::string_view root,
                                          std::string_view title) = 0;
  // The opened tab's id; the active tab stays as it is.
  virtual Result<std::string> OpenProjectTabInactive(std::string_view root, std::string_view topic_id) = 0;
  virtual Result<std::string> OpenGlobalTabInactive(std::string_view topic_id) = 0;
  // The run state of the tab's controller; none while the tab has none.
  virtual std::optional<control::RuntimeStatus> ControllerStatus(std::string_view tab_id) = 0;
  virtual void SetToolApprovalMode(std::string_view tab_id, std::string_view mode) = 0;
  // True when the text reached the controller as a user turn.
  virtual bool SubmitUserTurn(std::string_view tab_id, std::string_view text) = 0;
  // Sets (or with null clears) the bot sink of the tab's event sink; false when the
  // tab or its sink does not exist.
  virtual bool SetBotSink(std::string_view tab_id, event::SinkPtr sink) = 0;
  // None while no bot runtime exists.
  virtual ScheduledPromptBotRuntime* BotRuntime() = 0;
  // Has sink see every event of the tab's turn beside the bot sink; false when the
  // tab or its sink does not exist.
  virtual bool SetRunWatch(std::string_view tab_id, event::SinkPtr sink) {
    (void)tab_id;
    (void)sink;
    return false;
  }
  // The list or a run's state changed: whoever shows them reads them again.
  virtual void RunsChanged() {}
  // A desktop notification for a person who is not looking at the run's tab.
  virtual void Notify(std::string_view body) { (void)body; }
  // Ends the tab's running turn.
  virtual void CancelTurn(std::string_view tab_id) { (void)tab_id; }
};

// What the latest run of a task is doing, as far as this process saw it: "running",
// "waiting_approval" or "waiting_answer" (a person must act in its tab), then
// "completed", "failed", "cancelled" or "timed_out" (stopped after it waited longer
// than the wait limit). Kept in memory only.
struct ScheduledPromptRunView {
  std::string task_id{};
  std::string tab_id{};
  std::string state{};
  std::string pending_id{};  // the approval or question waited for
  int64_t since = 0;         // Unix ms when the state began
  int64_t wait_limit_minutes = 0;
  // Why a run did not start ("not_started"), by code: "workspace-missing" (its project
  // folder is gone) or "tab-not-opened" (its tab could not be opened).
  std::string reason{};
  bool operator==(const ScheduledPromptRunView&) const = default;
};
void to_json(Json& j, const ScheduledPromptRunView& v);

// What wakes the loop: every period in the program; tests hand in their own.
class ScheduledPromptTicker {
 public:
  virtual ~ScheduledPromptTicker() = default;
  // Blocks until the next tick (true) or until Stop (false).
  virtual bool Next() = 0;
  virtual void Stop() = 0;
};

// Ticks every period after its start (none at once); a tick missed while the loop
// was busy comes once, at once.
std::unique_ptr<ScheduledPromptTicker> NewScheduledPromptIntervalTicker(std::chrono::nanoseconds period);

struct ScheduledPromptEngineOptions {
  std::string path{};                         // the task file
  const kestrune::Clock* clock = nullptr;     // the system clock when null
  std::unique_ptr<ScheduledPromptTicker> ticker{};  // every 30 seconds when null
  int controller_attempts = 40;
  // How long a run waits for a person's approval or answer before it is stopped: a
  // run nobody attends must not hold its tab for ever, and half an hour is what an
  // unattended chat session waits too.
  std::chrono::minutes wait_limit{30};
  std::chrono::nanoseconds controller_wait = std::chrono::milliseconds(250);
  // Where the "[heartbeat] ..." lines go; standard error after the local date and
  // time when null.
  std::function<void(const std::string& line)> log{};
};

// A list and the revision of its definitions.
struct ScheduledPromptTaskList {
  std::vector<ScheduledPromptTask> tasks{};
  std::string revision{};
};
void to_json(Json& j, const ScheduledPromptTaskList& v);

// The refusal of a save against a revision that is no longer the file's.
inline const Error kErrScheduledPromptsChanged =
    Error::New("scheduled prompts changed since they were listed; list them again before saving");
// Its kind for the page (the error reply's kind), which reads the list again rather
// than reading the refusal's words.
inline constexpr std::string_view kScheduledPromptsChangedReply = "scheduled-prompts-changed";

// The digest of the tasks' definitions in their order: every field but the topic,
// the last run and the creation time, which runs record.
std::string ScheduledPromptsRevision(const std::vector<ScheduledPromptTask>& tasks);

// "heartbeat-tasks.json" in the state root, the current directory standing in for a
// root that cannot be resolved.
std::string ScheduledPromptsPath();

class ScheduledPromptEngine {
 public:
  ScheduledPromptEngine(ScheduledPromptHost& host, ScheduledPromptEngineOptions options);
  ScheduledPromptEngine(const ScheduledPromptEngine&) = delete;
  ScheduledPromptEngine& operator=(const ScheduledPromptEngine&) = delete;
  ~ScheduledPromptEngine();

  // Loads the file and starts the loop, once.
  void Start();
  // Ends the loop and waits for it; a run waiting for a controller gives up.
  void Stop();

  std::vector<ScheduledPromptTask> ListTasks();
  // The list as ListTasks answers it, with its revision.
  ScheduledPromptTaskList ListTasksWithRevision();
  // The latest run of each task that ran since the start, in no set order.
  std::vector<ScheduledPromptRunView> RunViews();
  std::vector<ScheduledPromptTask> ReloadTasks();
  // Takes the page's list unchanged and writes it; the list stays replaced when the
  // write fails. With a revision, refuses with kErrScheduledPromptsChanged (and
  // changes nothing) when the file's definitions are no longer those of the revision.
  Error ReplaceTasks(std::vector<ScheduledPromptTask> tasks, std::optional<std::string> revision = std::nullopt);
  // Runs the first task with the id at once, enabled and due or not; an unknown id
  // does nothing. Returns once the run was submitted or skipped.
  void TriggerNow(std::string_view id);
  // One check of the timetable, what the loop runs on every tick; a run that waited
  // for a person longer than the wait limit is stopped first.
  void Tick();

  class RunBook;

 private:
  struct PendingTopic {
    std::string topic_id;
    bool submitted = false;
  };

  // The lock of every read and load-change-save of the task file, in every process
  // on the state folder: an flock of "heartbeat-tasks.json.lock" beside it, taken
  // under mu_. Held only for its lifetime; a failure to take it leaves the call to
  // go on as one process alone would.
  Result<fileutil::File> LockTaskFileLocked();
  // The task file's list; none when it is missing or cannot be read, and none for an
  // undecodable file, which is kept aside.
  std::optional<std::vector<ScheduledPromptTask>> ReadFileLocked(bool keep_aside = true);
  // Takes the file's list when the list held here was saved (another process may
  // have changed the file since); a list whose save failed stays as it is.
  void RefreshLocked();
  Error SaveLocked();
  void PruneLocked();
  void MergeLocked(const ScheduledPromptTask& record);
  // A run's claim: the entry it runs and the lock that keeps every other scheduler
  // on the state folder from running it until its record is written.
  struct Claim {
    ScheduledPromptTask task;
    fileutil::File held;
  };
  // Claims the current entry of the task for one run, under the task file's lock;
  // none when it is gone or is already running here or in another process.
  std::optional<Claim> ClaimLocked(std::string_view id);
  // The claim file of a task: one per task id, in "heartbeat-tasks.json.runs".
  std::string ClaimPathOf(std::string_view id) const;
  // Removes the claim files of tasks the list held here (the file's, just read or
  // written) no longer has, but for those a run still holds; under the task file's
  // lock, which every claim is taken under, so none is taken meanwhile.
  void SweepClaimsLocked();
  void RunClaimed(Claim claim);
  ScheduledPromptTask Execute(ScheduledPromptTask task);
  std::optional<std::string> ChooseTopic(ScheduledPromptTask& task, const std::string& title,
                                         const std::string& topic_title, const std::string& scope,
                                         bool& submitted);
  std::optional<control::RuntimeStatus> WaitForController(const std::string& tab_id);
  bool AttachBotForwarder(const std::string& tab_id);
  void StopOverdueRuns();
  void Log(const std::string& line);
  int64_t NowMilli() const;

  ScheduledPromptHost& host_;
  ScheduledPromptEngineOptions options_;
  const kestrune::Clock& clock_;

  std::mutex mu_;
  std::vector<ScheduledPromptTask> tasks_;
  bool saved_ = true;  // tasks_ is what the task file held when last read or written
  std::map<std::string, PendingTopic> pending_topics_;
  std::set<std::string> in_flight_;
  bool running_ = false;
  bool stopped_ = false;

  std::shared_ptr<RunBook> runs_;

  // Ends with Stop: the loop and a run waiting for a controller see it.
  CancelableContext stop_ = WithCancel(Context::Background());
  TaskGroup loop_;
};

}  // namespace kestrune::desktop
