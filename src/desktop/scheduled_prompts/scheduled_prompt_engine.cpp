// The engine's loop, its runs and its task file.
#include "desktop/scheduled_prompts/scheduled_prompt_engine.h"

#include <fcntl.h>
#include <unistd.h>
#include <stdio.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <shared_mutex>
#include <ctime>
#include <set>
#include <fstream>
#include <sstream>

#include "base/filepath.h"
#include "base/format.h"
#include "base/hash.h"
#include "desktop/entry.h"
#include "desktop/scheduled_prompts/scheduled_prompt_timetable.h"
#include "fileutil/atomic_write.h"
#include "fileutil/mkdir.h"
#include "fileutil/sibling.h"
#include "i18n/shown.h"
#include "event/event.h"

namespace kestrune::desktop {

namespace {

constexpr std::string_view kTasksFileName = "heartbeat-tasks.json";

// A claim file is named by the first digits of its task id's digest; only names of
// that shape in the claims' folder are ever removed.
constexpr size_t kClaimDigits = 24;

bool IsClaimName(std::string_view name) {
  constexpr std::string_view kSuffix = ".lock";
  if (name.size() != kClaimDigits + kSuffix.size() || !name.ends_with(kSuffix)) return false;
  return std::all_of(name.begin(), name.begin() + kClaimDigits,
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

class IntervalTicker final : public ScheduledPromptTicker {
 public:
  explicit IntervalTicker(std::chrono::nanoseconds period)
      : period_(period), next_(std::chrono::steady_clock::now() + period) {}
  bool Next() override {
    std::unique_lock lock(mu_);
    if (cv_.wait_until(lock, next_, [&] { return stopped_; })) return false;
    auto now = std::chrono::steady_clock::now();
    // Behind by more than a period: one tick comes at once, the rest are dropped.
    next_ = std::max(next_ + period_, now);
    return true;
  }
  void Stop() override {
    std::lock_guard lock(mu_);
    stopped_ = true;
    cv_.notify_all();
  }

 private:
  std::chrono::nanoseconds period_;
  std::chrono::steady_clock::time_point next_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
};

// As Go's standard logger writes: the local date and time, a blank, the line.
void LogToStandardError(const std::string& line) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string out = stamp + line + "\n";
  std::fwrite(out.data(), 1, out.size(), stderr);
}

// An unreadable file is moved, never replaced, so the next save cannot destroy the
// tasks it may still hold; a name already taken gets the time appended.
Result<std::string> KeepAside(const std::string& path, int64_t now_ms) {
  std::string aside = path + ".corrupt";
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) return aside;
    if (errno != EEXIST) return Fail(Errorf("rename %s: %s", path, std::strerror(errno)));
    aside = Sprintf("%s.corrupt-%d", path, now_ms + attempt);
  }
  return Fail(Errorf("rename %s: every name is taken", path));
}

}  // namespace

void to_json(Json& j, const ScheduledPromptTaskList& v) {
  j = Json{{"tasks", Json(v.tasks)}, {"revision", v.revision}};
}

std::string ScheduledPromptsRevision(const std::vector<ScheduledPromptTask>& tasks) {
  Json definitions = Json::array();
  for (ScheduledPromptTask t : tasks) {
    t.topic_id.clear();
    t.last_run_at = 0;
    t.created_at = 0;
    definitions.push_back(Json(t));
  }
  return Sha256Hex(definitions.dump()).substr(0, 32);
}

void to_json(Json& j, const ScheduledPromptRunView& v) {
  j = Json{{"taskId", v.task_id}, {"tabId", v.tab_id},   {"state", v.state},
           {"pendingId", v.pending_id}, {"since", v.since}, {"waitLimitMinutes", v.wait_limit_minutes}};
  if (!v.reason.empty()) j["reason"] = v.reason;
}

// The runs' states, shared with the watch each run puts on its tab: the watch may
// outlive the engine (a tab keeps it until its turn ends), so it holds the book
// weakly and the book stops talking to the host once the engine is gone.
class ScheduledPromptEngine::RunBook {
 public:
  RunBook(ScheduledPromptHost& host, const kestrune::Clock& clock, int64_t wait_limit_minutes)
      : host_(&host), clock_(clock), wait_limit_minutes_(wait_limit_minutes) {}

  // A new run of the task in the tab; its number tells its events from an older run's.
  uint64_t Begin(const ScheduledPromptTask& task, const std::string& tab_id) {
    std::lock_guard lock(mu_);
    Entry& e = entries_[task.id];
    e.previous = e.view;
    e.title = task.title;
    e.run = ++runs_;
    e.view = {task.id, tab_id, "running", "", clock_.Now().UnixMilli(), wait_limit_minutes_};
    return e.run;
  }
  // The run could not start, for the reason named by its code: the page says so, as a
  // run that never began would otherwise look like one that was sent.
  void NotStarted(const ScheduledPromptTask& task, std::string reason) {
    {
      std::lock_guard lock(mu_);
      Entry& e = entries_[task.id];
      e.previous = {};
      e.title = task.title;
      e.run = ++runs_;
      e.view = {task.id, "", "not_started", "", clock_.Now().UnixMilli(), wait_limit_minutes_, std::move(reason)};
    }
    Tell(std::nullopt);
  }
  // The submission was refused: the run never began.
  void Undo(const std::string& task_id, uint64_t run) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(task_id);
    if (it == entries_.end() || it->second.run != run) return;
    if (it->second.previous.task_id.empty())
      entries_.erase(it);
    else
      it->second.view = it->second.previous;
  }

  void Saw(const std::string& task_id, uint64_t run, const event::Event& e) {
    using event::Kind;
    std::optional<std::string> notify;
    {
      std::lock_guard lock(mu_);
      auto it = entries_.find(task_id);
      if (it == entries_.end() || it->second.run != run) return;
      ScheduledPromptRunView& v = it->second.view;
      if (!Live(v.state)) return;
      const std::string before = v.state;
      switch (e.kind) {
        case Kind::kApprovalRequest:
        case Kind::kAskRequest: {
          const bool approval = e.kind == Kind::kApprovalRequest;
          const std::string state = approval ? "waiting_approval" : "waiting_answer";
          const std::string& id = approval ? e.approval.id : e.ask.id;
          // The same request shown again (a page that loaded asks for what waits) is
          // no news, and its wait goes on from when it began.
          if (v.state == state && v.pending_id == id) return;
          v.state = state;
          v.pending_id = id;
          v.since = clock_.Now().UnixMilli();
          notify = i18n::SayF(approval ? i18n::text::kHeartbeatWaitsApprovalFmt : i18n::text::kHeartbeatWaitsAnswerFmt,
                              it->second.title);
          break;
        }
        case Kind::kTurnDone:
          v.state = e.run_outcome == event::kRunCancelled ? "cancelled"
                    : (e.err || e.run_outcome == event::kRunFailed) ? "failed"
                                                                    : "completed";
          v.pending_id.clear();
          v.since = clock_.Now().UnixMilli();
          break;
        // Work goes on once the person answered.
        case Kind::kToolDispatch:
        case Kind::kToolResult:
        case Kind::kText:
        case Kind::kMessage:
        case Kind::kReasoning:
        case Kind::kRetrying:
          if (v.state == "running") return;
          v.state = "running";
          v.pending_id.clear();
          v.since = clock_.Now().UnixMilli();
          break;
        default:
          return;
      }
      if (v.state == before && !notify) return;
    }
    Tell(notify);
  }

  // The tabs of runs that waited for a person longer than the limit, marked stopped.
  std::vector<std::pair<std::string, std::string>> TakeOverdue() {
    std::vector<std::pair<std::string, std::string>> out;  // tab, title
    std::lock_guard lock(mu_);
    const int64_t now = clock_.Now().UnixMilli();
    for (auto& [id, e] : entries_) {
      ScheduledPromptRunView& v = e.view;
      if (v.state != "waiting_approval" && v.state != "waiting_answer") continue;
      if (now - v.since < wait_limit_minutes_ * 60 * 1000) continue;
      v.state = "timed_out";
      v.pending_id.clear();
      v.since = now;
      out.emplace_back(v.tab_id, e.title);
    }
    return out;
  }

  std::vector<ScheduledPromptRunView> Views() {
    std::lock_guard lock(mu_);
    std::vector<ScheduledPromptRunView> out;
    for (const auto& [id, e] : entries_) out.push_back(e.view);
    return out;
  }

  void Tell(const std::optional<std::string>& notify) {
    std::shared_lock lock(host_mu_);
    if (host_ == nullptr) return;
    host_->RunsChanged();
    if (notify) host_->Notify(*notify);
  }
  void Close() {
    std::unique_lock lock(host_mu_);
    host_ = nullptr;
  }
  int64_t wait_limit_minutes() const { return wait_limit_minutes_; }

 private:
  static bool Live(std::string_view state) {
    return state == "running" || state == "waiting_approval" || state == "waiting_answer";
  }
  struct Entry {
    std::string title;
    uint64_t run = 0;
    ScheduledPromptRunView view, previous;
  };
  std::shared_mutex host_mu_;
  ScheduledPromptHost* host_;
  const kestrune::Clock& clock_;
  const int64_t wait_limit_minutes_;
  std::mutex mu_;
  std::map<std::string, Entry> entries_;
  uint64_t runs_ = 0;
};

namespace {

// Passes the events of one run's turn to the book.
class ScheduledPromptRunWatch final : public event::Sink {
 public:
  ScheduledPromptRunWatch(std::weak_ptr<ScheduledPromptEngine::RunBook> book, std::string task_id, uint64_t run)
      : book_(std::move(book)), task_id_(std::move(task_id)), run_(run) {}
  void Emit(const event::Event& e) override {
    if (auto book = book_.lock()) book->Saw(task_id_, run_, e);
  }

 private:
  std::weak_ptr<ScheduledPromptEngine::RunBook> book_;
  std::string task_id_;
  uint64_t run_;
};

}  // namespace

std::unique_ptr<ScheduledPromptTicker> NewScheduledPromptIntervalTicker(std::chrono::nanoseconds period) {
  return std::make_unique<IntervalTicker>(period);
}

std::string ScheduledPromptsPath() {
  auto paths = CurrentDesktopRuntimePaths();
  if (!paths || paths->state_root.empty()) return std::string(kTasksFileName);
  return filepath::Join(paths->state_root, kTasksFileName);
}

ScheduledPromptEngine::ScheduledPromptEngine(ScheduledPromptHost& host, ScheduledPromptEngineOptions options)
    : host_(host), options_(std::move(options)), clock_(options_.clock ? *options_.clock : SystemClock()) {
  if (!options_.ticker) options_.ticker = NewScheduledPromptIntervalTicker(std::chrono::seconds(30));
  if (!options_.log) options_.log = LogToStandardError;
  runs_ = std::make_shared<RunBook>(host_, clock_, options_.wait_limit.count());
}

ScheduledPromptEngine::~ScheduledPromptEngine() {
  Stop();
  runs_->Close();
}

void ScheduledPromptEngine::Log(const std::string& line) {
  options_.log(line);
}

int64_t ScheduledPromptEngine::NowMilli() const {
  return clock_.Now().UnixMilli();
}

void ScheduledPromptEngine::Start() {
  std::lock_guard lock(mu_);
  if (running_ || stopped_) return;
  {
    auto held = LockTaskFileLocked();
    std::optional<std::vector<ScheduledPromptTask>> file = ReadFileLocked();
    std::error_code ec;
    const bool missing = !std::filesystem::exists(options_.path, ec) && !ec;
    tasks_ = file.value_or(std::vector<ScheduledPromptTask>{});
    saved_ = true;
    // Claims of tasks deleted while no scheduler could clear them (a run that was
    // killed, another program's edit) go now; a file that could not be read keeps
    // its tasks' claims until it is read.
    if (file || missing) SweepClaimsLocked();
  }
  running_ = true;
  Log(Sprintf("[heartbeat] engine started (%d tasks)", tasks_.size()));
  loop_.Go([this](const Context&) {
    while (options_.ticker->Next() && !stop_.ctx.Done()) Tick();
  });
}

void ScheduledPromptEngine::Stop() {
  {
    std::lock_guard lock(mu_);
    if (!running_) return;
    running_ = false;
    stopped_ = true;
  }
  stop_.cancel();
  options_.ticker->Stop();
  (void)loop_.Wait();
}

std::vector<ScheduledPromptTask> ScheduledPromptEngine::ListTasks() {
  // The list shown is the one this scheduler holds, until it is read again from its
  // file (a reload): a change of another process is merged where this one writes.
  std::lock_guard lock(mu_);
  return tasks_;
}

ScheduledPromptTaskList ScheduledPromptEngine::ListTasksWithRevision() {
  std::lock_guard lock(mu_);
  return {tasks_, ScheduledPromptsRevision(tasks_)};
}

std::vector<ScheduledPromptRunView> ScheduledPromptEngine::RunViews() {
  return runs_->Views();
}

std::vector<ScheduledPromptTask> ScheduledPromptEngine::ReloadTasks() {
  std::lock_guard lock(mu_);
  auto held = LockTaskFileLocked();
  tasks_ = ReadFileLocked().value_or(std::vector<ScheduledPromptTask>{});
  saved_ = true;
  PruneLocked();
  return tasks_;
}

Error ScheduledPromptEngine::ReplaceTasks(std::vector<ScheduledPromptTask> tasks, std::optional<std::string> revision) {
  std::lock_guard lock(mu_);
  auto held = LockTaskFileLocked();
  RefreshLocked();
  // The page edited a list whose definitions another process (or another page, or a
  // hand edit) has changed since: saving it would put the older ones back unseen.
  if (revision && *revision != ScheduledPromptsRevision(tasks_)) return kErrScheduledPromptsChanged;
  // The page's list was read before a run (of this process or another) may have
  // finished: what that run learnt stays, as a run's merge keeps the page's edit.
  for (ScheduledPromptTask& t : tasks) {
    auto known = std::find_if(tasks_.begin(), tasks_.end(), [&](const ScheduledPromptTask& k) { return k.id == t.id; });
    if (known == tasks_.end() || known->last_run_at <= t.last_run_at) continue;
    t.last_run_at = known->last_run_at;
    if (!known->topic_id.empty()) t.topic_id = known->topic_id;
  }
  tasks_ = std::move(tasks);
  PruneLocked();
  TRY(SaveLocked());
  SweepClaimsLocked();  // a deleted task's claim goes with it unless its run holds it
  return {};
}

void ScheduledPromptEngine::TriggerNow(std::string_view id) {
  std::optional<Claim> task;
  {
    std::lock_guard lock(mu_);
    auto held = LockTaskFileLocked();
    RefreshLocked();
    task = ClaimLocked(id);
  }
  if (task) RunClaimed(std::move(*task));
}

void ScheduledPromptEngine::StopOverdueRuns() {
  for (const auto& [tab, title] : runs_->TakeOverdue()) {
    Log(Sprintf("[heartbeat] %q waited too long for a person, stopping it", "Heartbeat: " + title));
    host_.CancelTurn(tab);
    runs_->Tell(i18n::SayF(i18n::text::kHeartbeatWaitEndedFmt, title, runs_->wait_limit_minutes()));
  }
}

void ScheduledPromptEngine::Tick() {
  StopOverdueRuns();
  std::vector<std::string> ids;
  {
    std::lock_guard lock(mu_);
    for (const ScheduledPromptTask& t : tasks_)
      if (t.enabled) ids.push_back(t.id);
  }
  const Time now = clock_.Now();
  for (const std::string& id : ids) {
    if (stop_.ctx.Done()) return;
    std::optional<Claim> task;
    {
      // The entry as the file holds it now, not the copy: a run by hand, or another
      // scheduler on the state folder, may have served the slot or made the topic
      // since. The file is only looked at here; what this scheduler holds follows it
      // once the task is claimed.
      std::lock_guard lock(mu_);
      auto held = LockTaskFileLocked();
      std::optional<std::vector<ScheduledPromptTask>> file =
          saved_ ? ReadFileLocked(/*keep_aside=*/false) : std::nullopt;
      const std::vector<ScheduledPromptTask>& list = file ? *file : tasks_;
      auto it = std::find_if(list.begin(), list.end(), [&](const ScheduledPromptTask& t) { return t.id == id; });
      if (it == list.end() || !it->enabled || !scheduled_prompts::TaskDueAt(now, *it)) continue;
      RefreshLocked();
      task = ClaimLocked(id);
    }
    if (task) RunClaimed(std::move(*task));
  }
}

std::optional<ScheduledPromptEngine::Claim> ScheduledPromptEngine::ClaimLocked(std::string_view id) {
  auto it = std::find_if(tasks_.begin(), tasks_.end(), [&](const ScheduledPromptTask& t) { return t.id == id; });
  if (it == tasks_.end()) return std::nullopt;
  if (!in_flight_.insert(it->id).second) {
    Log(Sprintf("[heartbeat] run of %q still in progress, skipping", "Heartbeat: " + it->title));
    return std::nullopt;
  }
  // The claim is the run's own lock, taken while the task file's lock is held and
  // kept until the run's record is in the file: another scheduler that finds the
  // task due either fails to take it or, once it is let go, reads the record and
  // finds the slot served. A lock that cannot be made leaves this process to go on
  // as one alone would; a killed holder's claim ends with it.
  fileutil::File run;
  const std::string run_lock = ClaimPathOf(it->id);
  if (!fileutil::MkdirAllPath(filepath::Dir(run_lock), 0700)) {
    auto taken = fileutil::TryLockFile(run_lock);
    if (taken && !taken->valid()) {
      in_flight_.erase(it->id);
      Log(Sprintf("[heartbeat] run of %q still in progress, skipping", "Heartbeat: " + it->title));
      return std::nullopt;
    }
    if (taken) run = std::move(*taken);
  }
  return Claim{*it, std::move(run)};
}

std::string ScheduledPromptEngine::ClaimPathOf(std::string_view id) const {
  return Sprintf("%s.runs/%s.lock", options_.path, Sha256Hex(id).substr(0, kClaimDigits));
}

void ScheduledPromptEngine::SweepClaimsLocked() {
  std::set<std::string> kept;
  for (const ScheduledPromptTask& t : tasks_) kept.insert(filepath::Base(ClaimPathOf(t.id)));
  std::vector<std::string> orphans;
  std::error_code ec;
  const std::string dir = options_.path + ".runs";
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (IsClaimName(name) && !kept.contains(name)) orphans.push_back(filepath::Join(dir, name));
  }
  for (const std::string& path : orphans) {
    // Held by a run here or in another process: it goes when that run ends.
    auto taken = fileutil::TryLockFile(path);
    if (!taken || !taken->valid()) continue;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
      Log(Sprintf("[heartbeat] could not remove the run claim %s: %s", path, std::strerror(errno)));
  }
}

void ScheduledPromptEngine::RunClaimed(Claim claim) {
  ScheduledPromptTask record = Execute(std::move(claim.task));
  {
    std::lock_guard lock(mu_);
    auto held = LockTaskFileLocked();
    RefreshLocked();
    MergeLocked(record);
    (void)SaveLocked();  // written again with the next change
    in_flight_.erase(record.id);
    // A task deleted while it ran leaves no claim behind: no other claim of it can
    // be taken while the task file's lock is held, and the file is removed before
    // the lock on it is let go.
    const bool deleted = saved_ && claim.held.valid() &&
                         std::none_of(tasks_.begin(), tasks_.end(),
                                      [&](const ScheduledPromptTask& t) { return t.id == record.id; });
    if (deleted && ::unlink(ClaimPathOf(record.id).c_str()) != 0 && errno != ENOENT)
      Log(Sprintf("[heartbeat] could not remove the run claim of a deleted task: %s", std::strerror(errno)));
    claim.held = fileutil::File();  // let go once the record is in the file
  }
  runs_->Tell(std::nullopt);
}

// Only what the run learnt is taken, so that an edit the page saved meanwhile stays,
// and the record of a task deleted meanwhile goes with it.
void ScheduledPromptEngine::MergeLocked(const ScheduledPromptTask& record) {
  for (ScheduledPromptTask& t : tasks_) {
    if (t.id != record.id) continue;
    if (!record.topic_id.empty()) t.topic_id = record.topic_id;
    if (record.last_run_at != 0) t.last_run_at = record.last_run_at;
    if (t.created_at == 0 && record.created_at != 0) t.created_at = record.created_at;
  }
}

void ScheduledPromptEngine::PruneLocked() {
  if (pending_topics_.empty()) return;
  std::set<std::string> keep;
  for (const ScheduledPromptTask& t : tasks_)
    if (t.new_conversation_each_run) keep.insert(t.id);
  std::erase_if(pending_topics_, [&](const auto& entry) { return !keep.contains(entry.first); });
}

Result<fileutil::File> ScheduledPromptEngine::LockTaskFileLocked() {
  TRY(fileutil::MkdirAllPath(filepath::Dir(options_.path), 0700));
  return fileutil::LockFile(options_.path + ".lock");
}

void ScheduledPromptEngine::RefreshLocked() {
  if (!saved_) return;
  // A file that cannot be read now (another program may be writing it by hand) stays
  // where it is for the next reload to judge; what this scheduler holds goes on.
  std::optional<std::vector<ScheduledPromptTask>> current = ReadFileLocked(/*keep_aside=*/false);
  if (!current) return;
  tasks_ = std::move(*current);
  PruneLocked();
}

std::optional<std::vector<ScheduledPromptTask>> ScheduledPromptEngine::ReadFileLocked(bool keep_aside) {
  std::error_code ec;
  if (!keep_aside && !std::filesystem::is_regular_file(options_.path, ec)) return std::nullopt;
  std::ifstream in(options_.path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  auto tasks = DecodeScheduledPrompts(text.str());
  if (tasks) return std::move(*tasks);
  Log(Sprintf("[heartbeat] invalid config: %v", tasks.error()));
  if (!keep_aside) return std::nullopt;
  auto aside = KeepAside(options_.path, NowMilli());
  if (aside)
    Log(Sprintf("[heartbeat] kept the unreadable task file as %s", *aside));
  else
    Log(Sprintf("[heartbeat] could not keep the unreadable task file aside: %v", aside.error()));
  return std::nullopt;
}

Error ScheduledPromptEngine::SaveLocked() {
  saved_ = false;
  std::string text = TRY(EncodeScheduledPrompts(tasks_));
  TRY(fileutil::MkdirAllPath(filepath::Dir(options_.path), 0700));
  TRY(fileutil::AtomicWriteFile(options_.path, text, 0600));
  saved_ = true;
  return {};
}

ScheduledPromptTask ScheduledPromptEngine::Execute(ScheduledPromptTask task) {
  // The log keeps one stable form; the conversation is named in the person's words.
  const std::string title = "Heartbeat: " + task.title;
  const std::string topic_title = i18n::SayF(i18n::text::kHeartbeatTopicTitleFmt, task.title);
  const std::string scope = task.scope.empty() ? "global" : task.scope;
  // A project whose folder is gone gets no topic and no tab made for it: the run is
  // told as not started, with why, until the person changes the folder.
  if (scope == "project" && !task.workspace_root.empty()) {
    std::error_code ec;
    if (!std::filesystem::is_directory(task.workspace_root, ec)) {
      Log(Sprintf("[heartbeat] %q: its project folder %q is gone", title, task.workspace_root));
      runs_->NotStarted(task, "workspace-missing");
      task.last_run_at = NowMilli();
      return task;
    }
  }
  bool submitted_before = false;
  std::optional<std::string> topic = ChooseTopic(task, title, topic_title, scope, submitted_before);
  if (!topic) return task;

  Result<std::string> tab = scope == "project" && !task.workspace_root.empty()
                                ? host_.OpenProjectTabInactive(task.workspace_root, *topic)
                                : host_.OpenGlobalTabInactive(*topic);
  if (!tab) {
    Log(Sprintf("[heartbeat] OpenTab(%q): %v", title, tab.error()));
    runs_->NotStarted(task, "tab-not-opened");
    task.last_run_at = NowMilli();
    return task;
  }
  std::optional<control::RuntimeStatus> status = WaitForController(*tab);
  if (!status) {
    Log(Sprintf("[heartbeat] controller not ready for %q, skipping", title));
    return task;
  }
  if (status->Running || status->PendingPrompt) {
    Log(Sprintf("[heartbeat] controller busy for %q, skipping", title));
    return task;
  }
  if (task.new_conversation_each_run && submitted_before) {
    // The previous run's conversation is idle now: this run gets a fresh one.
    {
      std::lock_guard lock(mu_);
      auto it = pending_topics_.find(task.id);
      if (it != pending_topics_.end() && it->second.topic_id == *topic && it->second.submitted)
        pending_topics_.erase(it);
    }
    return Execute(std::move(task));
  }

  host_.SetToolApprovalMode(*tab, NormalizeScheduledPromptApprovalMode(task.approval_mode));
  bool attached = task.notify_channels.value_or(false) && AttachBotForwarder(*tab);
  const uint64_t run = runs_->Begin(task, *tab);
  const bool watched = host_.SetRunWatch(*tab, std::make_shared<ScheduledPromptRunWatch>(runs_, task.id, run));
  if (!host_.SubmitUserTurn(*tab, task.prompt)) {
    if (attached) host_.SetBotSink(*tab, nullptr);
    if (watched) host_.SetRunWatch(*tab, nullptr);
    runs_->Undo(task.id, run);
    Log(Sprintf("[heartbeat] submit skipped for %q", title));
    return task;
  }
  if (task.new_conversation_each_run) {
    std::lock_guard lock(mu_);
    auto it = pending_topics_.find(task.id);
    if (it != pending_topics_.end() && it->second.topic_id == *topic) it->second.submitted = true;
  }
  task.last_run_at = NowMilli();
  if (task.created_at == 0) task.created_at = task.last_run_at;
  return task;
}

std::optional<std::string> ScheduledPromptEngine::ChooseTopic(ScheduledPromptTask& task, const std::string& title,
                                                        const std::string& topic_title, const std::string& scope,
                                                        bool& submitted) {
  if (task.new_conversation_each_run) {
    std::lock_guard lock(mu_);
    auto it = pending_topics_.find(task.id);
    if (it != pending_topics_.end()) {
      submitted = it->second.submitted;
      task.topic_id = it->second.topic_id;
      return task.topic_id;
    }
  } else if (!task.topic_id.empty()) {
    return task.topic_id;
  }
  Result<std::string> created = host_.CreateTopic(scope, task.workspace_root, topic_title);
  if (!created) {
    Log(Sprintf("[heartbeat] CreateTopic(%q): %v", title, created.error()));
    task.last_run_at = NowMilli();
    return std::nullopt;
  }
  task.topic_id = *created;
  if (task.new_conversation_each_run) {
    std::lock_guard lock(mu_);
    pending_topics_[task.id] = PendingTopic{*created, false};
  }
  return task.topic_id;
}

std::optional<control::RuntimeStatus> ScheduledPromptEngine::WaitForController(const std::string& tab_id) {
  for (int attempt = 0; attempt < options_.controller_attempts; ++attempt) {
    if (auto status = host_.ControllerStatus(tab_id)) return status;
    if (stop_.ctx.WaitFor(std::chrono::duration_cast<Context::Duration>(options_.controller_wait)))
      return std::nullopt;
  }
  return std::nullopt;
}

bool ScheduledPromptEngine::AttachBotForwarder(const std::string& tab_id) {
  ScheduledPromptBotRuntime* bots = host_.BotRuntime();
  if (bots == nullptr || !bots->Running()) return false;
  if (Error err = bots->LoadConfig()) {
    Log(Sprintf("[heartbeat] load config for bot forward: %v", err));
    return false;
  }
  size_t targets = bots->ForwardTargetCount();
  if (targets == 0) return false;
  if (!host_.SetBotSink(tab_id, bots->NewForwarder())) return false;
  Log(Sprintf("[heartbeat] bot forwarding attached: %d target(s) for tab %s", targets, tab_id));
  return true;
}

}  // namespace kestrune::desktop
