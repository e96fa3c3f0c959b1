// The manager's state: the request path with its waits, the slots and their
// eviction, the jobs' registration, both invalidations and shutdown. Running a job and
// completing it is manager_job.cpp.
#include "desktop/overview/manager.h"

#include <algorithm>
#include <set>

#include "base/hash.h"
#include "desktop/overview/manager_job.h"

namespace kestrune::desktop::overview {

namespace {

// Each item is preceded by its length as eight big-endian bytes, so the items "ab", "c" and "a",
// "bc" give different hashes although their joined text is the same.
void AppendKeyItem(Sha256Hasher& h, std::string_view item) {
  uint64_t n = item.size();
  char len[8];
  for (int i = 7; i >= 0; --i) {
    len[i] = static_cast<char>(n & 0xff);
    n >>= 8;
  }
  h.Update(std::string_view(len, 8));
  h.Update(item);
}

}  // namespace

SettingsOverviewCacheKey NewSettingsOverviewCacheKey(const NormalizedSettingsOverviewRequest& request,
                                                     const SettingsOverviewEnvironment& env) {
  Sha256Hasher h;
  AppendKeyItem(h, "settings-overview-cache");
  AppendKeyItem(h, "1");
  AppendKeyItem(h, request.range);
  AppendKeyItem(h, request.granularity);
  AppendKeyItem(h, request.profile);
  // The set sorts the identities and drops duplicates, so neither the order of the roots nor a
  // root listed twice changes the key.
  std::set<std::string> identities;
  for (const auto& root : env.roots)
    if (!root.identity.empty()) identities.insert(root.identity);
  for (const auto& id : identities) AppendKeyItem(h, id);
  AppendKeyItem(h, env.timezone_id);
  AppendKeyItem(h, env.civil_date);
  std::string sum = h.Sum();
  SettingsOverviewCacheKey key{};
  std::copy_n(sum.begin(), std::min(sum.size(), key.size()), key.begin());
  return key;
}

SettingsOverviewView SettingsOverviewViewFromCached(std::string_view request_key, uint64_t generation,
                                                    bool cache_hit, bool refreshing,
                                                    const SettingsOverviewCachedValue& value) {
  SettingsOverviewView view;
  static_cast<SettingsOverviewComputed&>(view) = static_cast<const SettingsOverviewComputed&>(value);
  // The key of the request being answered, which may differ from that of the request whose job
  // computed the value.
  view.request_key = std::string(request_key);
  view.generation = generation;
  view.generated_at = value.generated_at;
  view.cache_hit = cache_hit;
  view.refreshing = refreshing;
  return view;
}

SettingsOverviewManager::SettingsOverviewManager(SettingsOverviewManagerDeps deps)
    : deps_(std::move(deps)), life_(WithCancel(Context::Background())) {
  if (!deps_.now) deps_.now = [] { return SystemClock().Now(); };
}

SettingsOverviewManager::~SettingsOverviewManager() {
  // Tasks started by Go capture this, so they must have ended before the members are destroyed.
  Shutdown();
}

void SettingsOverviewManager::Go(std::function<void()> task) {
  tasks_.Go([task = std::move(task)](const Context&) { task(); });
}

bool SettingsOverviewManager::IsOpen() {
  std::lock_guard lock(mu_);
  return !closed_;
}

// Returns with the lock held again. A condition that is met wins over closing and over the
// caller's end, so a result that arrives together with a cancellation is still delivered. The
// caller's end is noticed only if something notifies changed_, which Get arranges through OnDone.
Error SettingsOverviewManager::WaitLocked(std::unique_lock<std::mutex>& lock, const Context& ctx,
                                          const std::function<bool()>& ready) {
  changed_.wait(lock, [&] { return ready() || closed_ || ctx.Done(); });
  if (ready()) return {};
  if (closed_) return kErrSettingsOverviewClosed;
  return ctx.Err();
}

Error SettingsOverviewManager::WaitUntilUnfenced(const Context& ctx) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (closed_) return kErrSettingsOverviewClosed;
    if (hard_depth_ == 0) return {};
    // Waiting for the epoch to move, not for depth 0, means an opened gate wakes the waiter even
    // if a new invalidation has closed it again; the loop then checks the depth afresh.
    uint64_t epoch = gate_epoch_;
    if (Error err = WaitLocked(lock, ctx, [&] { return gate_epoch_ != epoch; })) return err;
  }
}

Result<SettingsOverviewView> SettingsOverviewManager::Get(const Context& ctx,
                                                          const NormalizedSettingsOverviewRequest& request) {
  // The caller's end wakes the waits below; declared first, so every lock is gone
  // before it is taken back.
  DoneRegistration woken = ctx.OnDone([this] {
    // Taking mu_ before notifying keeps the wake from falling between a waiter's test of
    // ctx.Done() and its sleep, where it would be lost.
    std::lock_guard lock(mu_);
    changed_.notify_all();
  });
  for (;;) {
    if (ctx.Done()) return Fail(ctx.Err());
    if (!deps_.capture_environment || !deps_.scan_and_aggregate) return Fail(kErrSettingsOverviewUnavailable);
    if (Error err = WaitUntilUnfenced(ctx)) return Fail(err);
    Result<SettingsOverviewEnvironment> env = deps_.capture_environment(ctx, request);
    if (!env) return Fail(kErrSettingsOverviewUnavailable);
    SettingsOverviewCacheKey key = NewSettingsOverviewCacheKey(request, *env);

    std::unique_lock lock(mu_);
    if (closed_) return Fail(kErrSettingsOverviewClosed);
    // The environment was captured without the lock, so a hard invalidation may have begun since.
    // After the wait the loop captures it again, as the key may have changed.
    if (hard_depth_ > 0) {
      uint64_t epoch = gate_epoch_;
      if (Error err = WaitLocked(lock, ctx, [&] { return gate_epoch_ != epoch; })) return Fail(err);
      continue;
    }
    Result<Slot*> found = EnsureSlotLocked(key);
    if (!found) return Fail(found.error());
    Slot& slot = **found;
    TouchSlotLocked(slot);
    // A stale entry is still served at once, marked as refreshing, while a job for the current
    // generation runs behind it. A failure to start that job doesn't fail the request.
    if (slot.entry && !request.force) {
      if (slot.entry->stale) (void)EnsureJobLocked(slot, false, request, *env);
      return SettingsOverviewViewFromCached(request.request_key, generation_, true, slot.entry->stale,
                                            slot.entry->value);
    }
    Result<std::shared_ptr<Job>> started = EnsureJobLocked(slot, request.force, request, *env);
    if (!started) return Fail(started.error());
    std::shared_ptr<Job> job = *started;
    ++job->waiters;
    // Completion removes the job from its slot and may erase the slot, so after this wait only the
    // shared job may be used, not the slot reference. A caller that gives up leaves the job
    // running for the others.
    Error waited = WaitLocked(lock, ctx, [&] { return job->done; });
    --job->waiters;
    if (waited) return Fail(waited);
    // The result was overtaken by an invalidation or a changed environment, so the request starts
    // over with a new key instead of failing.
    if (job->err.Is(kErrSettingsOverviewSuperseded)) continue;
    if (job->err) return Fail(job->err);
    return job->result;
  }
}

int64_t SettingsOverviewManager::WaitingRequests() {
  std::lock_guard lock(mu_);
  int64_t n = 0;
  for (const auto& [key, slot] : slots_)
    for (const auto& [gen, job] : slot.jobs) n += job->waiters;
  return n;
}

void SettingsOverviewManager::TouchSlotLocked(Slot& slot) {
  slot.last_use = ++touch_seq_;
}

// Returns the slot of the key, making room if the table is full. Slots with running jobs are never
// evicted, so when every slot has one the call fails.
Result<SettingsOverviewManager::Slot*> SettingsOverviewManager::EnsureSlotLocked(
    const SettingsOverviewCacheKey& key) {
  if (auto it = slots_.find(key); it != slots_.end()) return &it->second;
  if (slots_.size() >= kSettingsOverviewMaxSlots) {
    // The idle slot of the oldest use; the map's order breaks ties by the smaller key.
    auto victim = slots_.end();
    for (auto it = slots_.begin(); it != slots_.end(); ++it) {
      if (!it->second.jobs.empty()) continue;
      if (victim == slots_.end() || it->second.last_use < victim->second.last_use) victim = it;
    }
    if (victim == slots_.end()) return Fail(kErrSettingsOverviewSourceLimit);
    SettingsOverviewCacheKey evicted = victim->first;
    slots_.erase(victim);
    // The deletion runs as a task because it takes persist_mu_, which must be taken before mu_,
    // and mu_ is held here.
    SchedulePersistDeleteLocked(evicted);
  }
  Slot& slot = slots_[key];
  slot.key = key;
  return &slot;
}

// A slot has at most one job per generation, and later requests join it. A joining force only
// raises the flag on the running job; the job keeps the request and environment it began with.
Result<std::shared_ptr<SettingsOverviewManager::Job>> SettingsOverviewManager::EnsureJobLocked(
    Slot& slot, bool force, const NormalizedSettingsOverviewRequest& request,
    const SettingsOverviewEnvironment& env) {
  if (closed_) return Fail(kErrSettingsOverviewClosed);
  if (auto it = slot.jobs.find(generation_); it != slot.jobs.end()) {
    if (force) it->second->force = true;
    TouchSlotLocked(slot);
    return it->second;
  }
  auto job = std::make_shared<Job>();
  job->key = slot.key;
  job->generation = generation_;
  // Lets completion tell whether a hard invalidation came since the start, or only soft ones.
  job->hard_runs = hard_runs_;
  job->request = request;
  job->environment = env;
  // Derived from the manager's life and not from the caller's context, because other requests may
  // be waiting for the same job.
  job->ctx = WithCancel(life_.ctx);
  job->force = force;
  slot.jobs[generation_] = job;
  TouchSlotLocked(slot);
  Go([this, job] { RunJob(job); });
  return job;
}

bool SettingsOverviewManager::IsCurrentJobLocked(const Job& job) const {
  if (closed_ || hard_depth_ != 0 || job.generation != generation_) return false;
  auto it = slots_.find(job.key);
  if (it == slots_.end()) return false;
  auto j = it->second.jobs.find(job.generation);
  return j != it->second.jobs.end() && j->second.get() == &job;
}

bool SettingsOverviewManager::IsCurrentJob(const Job& job) {
  std::lock_guard lock(mu_);
  return IsCurrentJobLocked(job);
}

// Keeps the entries but marks them stale. With an entry of generation 7, this moves to 8: the next
// Get returns the old value and starts job 8. Unforced jobs of slots with an entry are cancelled,
// while forced ones run on.
void SettingsOverviewManager::SoftInvalidate() {
  std::vector<CancelFunc> cancels;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    ++generation_;
    for (auto& [key, slot] : slots_) {
      if (!slot.entry) continue;  // a first computation runs on: there is nothing to serve meanwhile
      slot.entry->stale = true;
      for (auto& [gen, job] : slot.jobs)
        if (!job->force) cancels.push_back(job->ctx.cancel);
    }
  }
  // Called after mu_ is released, since a callback on a context may take mu_, as the one in Get
  // does.
  for (auto& cancel : cancels) cancel();
}

// Drops all entries and holds requests back until the returned function is called. Overlapping
// invalidations form one run: only the first moves the generation and deletes the files, the rest
// just raise the depth.
std::function<void()> SettingsOverviewManager::BeginHardInvalidation() {
  std::vector<CancelFunc> cancels;
  {
    std::lock_guard lock(mu_);
    if (closed_) return [] {};
    if (hard_depth_ == 0) {
      ++generation_;
      ++hard_runs_;
      hard_delete_done_ = false;
      for (auto it = slots_.begin(); it != slots_.end();) {
        it->second.entry.reset();
        for (auto& [gen, job] : it->second.jobs) cancels.push_back(job->ctx.cancel);
        // A slot with jobs stays, so that they can still find it; the completion of its last job
        // erases it.
        it = it->second.jobs.empty() ? slots_.erase(it) : std::next(it);
      }
      Go([this] {
        DeleteAllPersisted();
        std::lock_guard lock(mu_);
        hard_delete_done_ = true;
        changed_.notify_all();
      });
    }
    ++hard_depth_;
  }
  for (auto& cancel : cancels) cancel();
  // Copies of the returned function share this flag, so calling it twice lowers the depth only
  // once.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  return [this, ended] {
    if (!ended->exchange(true)) EndHardInvalidation();
  };
}

void SettingsOverviewManager::EndHardInvalidation() {
  std::unique_lock lock(mu_);
  if (closed_ || hard_depth_ == 0) return;
  if (hard_depth_ >= 2) {
    --hard_depth_;
    return;
  }
  // The last end of a run: no request may pass before the run's files are gone.
  changed_.wait(lock, [&] { return hard_delete_done_ || closed_; });
  if (closed_ || hard_depth_ == 0) return;
  // Another invalidation may have begun during the wait. The depth is then 2 and falls to 1, and
  // the gate stays shut until that one ends.
  if (--hard_depth_ == 0) {
    ++gate_epoch_;
    changed_.notify_all();
  }
}

// Closes first, so that waits return and no new job starts, then cancels, then waits for the
// tasks. The wait must be outside mu_, which the tasks need to finish.
void SettingsOverviewManager::Shutdown() {
  std::call_once(shutdown_once_, [this] {
    std::vector<CancelFunc> cancels;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      ++generation_;
      for (auto& [key, slot] : slots_)
        for (auto& [gen, job] : slot.jobs) cancels.push_back(job->ctx.cancel);
      if (hard_depth_ > 0) ++gate_epoch_;
      hard_depth_ = 0;
      changed_.notify_all();
    }
    life_.cancel();
    for (auto& cancel : cancels) cancel();
    (void)tasks_.Wait();
  });
}

}  // namespace kestrune::desktop::overview
