// The usage overview's job manager: one cache slot per cache key, answered from
// memory at once, at most one background job per key and generation to compute or
// refresh it, any number of callers waiting on that job, and progress and completion
// announced as "settings:overview-progress" and "settings:overview-updated".
//
// A soft invalidation (a session's usage record was written) marks the cached results
// stale and stops the refreshes that would only replace them; a first computation or a
// forced one keeps running, so an overview appears even while tabs write their usage
// every second. A hard invalidation (session files are being removed or brought back)
// drops every result and every persisted file, and requests wait until the last one
// has ended. The persisted cache (settings_overview_manager_persisted_cache.cpp) lets
// the first request after a start reuse an earlier result while its sources are
// unchanged.
//
//   SettingsOverviewManager m(deps);
//   auto view = m.Get(ctx, request);      // from memory, or waits for a job
//   m.SoftInvalidate();
//   auto end = m.BeginHardInvalidation(); ... end();
//   m.Shutdown();
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/task_group.h"
#include "base/timeutil.h"
#include "desktop/overview/request.h"
#include "desktop/overview/scan.h"
#include "desktop/overview/view.h"

namespace kestrune::desktop::overview {

inline const Error kErrSettingsOverviewClosed = Error::New("settings_overview_closed");
inline const Error kErrSettingsOverviewUnavailable = Error::New("settings_overview_unavailable");
// A job's result no longer belongs to the current state; Get starts over on it.
inline const Error kErrSettingsOverviewSuperseded = Error::New("settings_overview_superseded");
inline const Error kErrSettingsOverviewSourceLimit = Error::New("source_limit");

inline constexpr std::string_view kSettingsOverviewProgressEvent = "settings:overview-progress";
inline constexpr std::string_view kSettingsOverviewUpdatedEvent = "settings:overview-updated";
inline constexpr size_t kSettingsOverviewMaxSlots = 64;
inline constexpr int64_t kSettingsOverviewProgressStep = 250;

using SettingsOverviewCacheKey = std::array<uint8_t, 32>;

// SHA-256 over length-prefixed items: a tag, the format version, range, granularity,
// profile, each distinct non-empty root identity in byte order, the zone fingerprint
// and the local date. Force, request key and the current time are not part of it.
SettingsOverviewCacheKey NewSettingsOverviewCacheKey(const NormalizedSettingsOverviewRequest& request,
                                                     const SettingsOverviewEnvironment& env);

// A view with the given request-specific fields over a copy of the value.
SettingsOverviewView SettingsOverviewViewFromCached(std::string_view request_key, uint64_t generation,
                                                    bool cache_hit, bool refreshing,
                                                    const SettingsOverviewCachedValue& value);

// What one full computation gives.
struct SettingsOverviewComputation {
  SettingsOverviewCachedValue value;
  SettingsOverviewSourceManifest manifest;
};

// The progress callback gets the running count of records consumed, 1, 2, 3 ...
using SettingsOverviewProgress = std::function<void(int64_t processed)>;

struct SettingsOverviewManagerDeps {
  std::function<Result<SettingsOverviewEnvironment>(const Context&, const NormalizedSettingsOverviewRequest&)>
      capture_environment;
  std::function<Result<SettingsOverviewComputation>(const Context&, const NormalizedSettingsOverviewRequest&,
                                                    const SettingsOverviewEnvironment&,
                                                    const SettingsOverviewProgress&)>
      scan_and_aggregate;
  // Whether the sources on disk still give the fingerprint; fails once ctx has ended.
  std::function<Error(const Context&, const SettingsOverviewEnvironment&, const SettingsOverviewFingerprint&)>
      verify_persisted_manifest;
  std::function<Error(const Context&, std::string_view name, const Json& payload)> emit;
  // The cache root, the parent of the persisted cache's folder.
  std::function<std::string()> cache_dir;
  std::function<Time()> now;  // unset: the system clock
};

class SettingsOverviewManager {
 public:
  explicit SettingsOverviewManager(SettingsOverviewManagerDeps deps);
  SettingsOverviewManager(const SettingsOverviewManager&) = delete;
  SettingsOverviewManager& operator=(const SettingsOverviewManager&) = delete;
  // Shuts down and waits for every task.
  ~SettingsOverviewManager();

  // The overview for a normalised request: from memory at once when an entry exists
  // and the request is not forced, else after the key's job of this generation.
  Result<SettingsOverviewView> Get(const Context& ctx, const NormalizedSettingsOverviewRequest& request);
  void SoftInvalidate();
  // The returned end has effect on its first call only; after Shutdown it does nothing.
  std::function<void()> BeginHardInvalidation();
  // Ends every wait with settings_overview_closed and returns once every task the
  // manager started has ended; later and concurrent calls wait for the same.
  void Shutdown();
  // How many requests wait for a job now.
  int64_t WaitingRequests();
  // Whether results are still read from and written to files; false for good once
  // the cache folder or a write failed.
  bool PersistedCacheOn();

 private:
  struct Job;
  struct Entry {
    uint64_t generation = 0;
    bool stale = false;
    SettingsOverviewCachedValue value;
    SettingsOverviewSourceManifest manifest;
  };
  struct Slot {
    SettingsOverviewCacheKey key{};
    std::optional<Entry> entry;
    std::map<uint64_t, std::shared_ptr<Job>> jobs;
    uint64_t last_use = 0;
  };
  // What storing a job's result did.
  struct Stored {
    bool stored = false;
    bool ran = false;  // this call completed the job
    SettingsOverviewView view;
  };

  Error WaitUntilUnfenced(const Context& ctx);
  // Waits under lock until ready() or the manager closes or ctx ends.
  Error WaitLocked(std::unique_lock<std::mutex>& lock, const Context& ctx,
                   const std::function<bool()>& ready);
  Result<Slot*> EnsureSlotLocked(const SettingsOverviewCacheKey& key);
  void TouchSlotLocked(Slot& slot);
  Result<std::shared_ptr<Job>> EnsureJobLocked(Slot& slot, bool force,
                                               const NormalizedSettingsOverviewRequest& request,
                                               const SettingsOverviewEnvironment& env);
  bool IsCurrentJobLocked(const Job& job) const;
  bool IsCurrentJob(const Job& job);
  bool IsOpen();

  void RunJob(const std::shared_ptr<Job>& job);
  void RunJobSteps(const std::shared_ptr<Job>& job);
  void Progress(const std::shared_ptr<Job>& job, int64_t n);
  Error ClassifyJobErrorLocked(const Job& job) const;
  // Completes the job once with err, or with the value when err is empty.
  Stored CompleteJob(const std::shared_ptr<Job>& job, Error err, const SettingsOverviewComputation* result,
                     bool cache_hit);
  // Completes from a persisted value unless the job was forced meanwhile.
  Stored CompletePersistedJob(const std::shared_ptr<Job>& job, const SettingsOverviewComputation& result);
  Stored CompleteJobLocked(const std::shared_ptr<Job>& job, Error err,
                           const SettingsOverviewComputation* result, bool cache_hit);
  // Starts the refresh of a stale entry that a job stored, as a request would.
  void StartStaleRefresh(const std::shared_ptr<Job>& job);
  void EmitSuccessfulJob(const Job& job, const SettingsOverviewView& view, int64_t processed);
  void EmitFailedJob(const Job& job);
  void EmitSafely(const Context& ctx, std::string_view name, const Json& payload);
  void EndHardInvalidation();
  void Go(std::function<void()> task);

  // The persisted cache (settings_overview_manager_persisted_cache.cpp).
  std::optional<std::string> CacheBase();
  std::optional<std::string> PersistedCachePath(const SettingsOverviewCacheKey& key);
  std::optional<SettingsOverviewComputation> LoadPersistedCandidate(const std::shared_ptr<Job>& job);
  void PersistCurrentEntry(uint64_t generation, const SettingsOverviewCacheKey& key,
                           const SettingsOverviewFingerprint& fingerprint);
  void SchedulePersistDeleteLocked(const SettingsOverviewCacheKey& key);
  void DeletePoisonedPersisted(const std::string& path);
  void DeleteAllPersisted();

  SettingsOverviewManagerDeps deps_;

  std::mutex mu_;
  std::condition_variable changed_;  // under mu_: a job ended, a gate opened, or closing
  uint64_t generation_ = 1;
  bool closed_ = false;
  int hard_depth_ = 0;
  uint64_t hard_runs_ = 0;        // hard invalidation runs begun so far
  uint64_t gate_epoch_ = 0;       // raised each time the fence opens
  bool hard_delete_done_ = true;  // the current run's file deletion has finished
  uint64_t touch_seq_ = 0;
  std::map<SettingsOverviewCacheKey, Slot> slots_;

  CancelableContext life_;  // every job's context derives from it

  std::mutex persist_mu_;  // taken before mu_ where both are held
  bool persist_disabled_ = false;

  // Concurrent callers of Shutdown wait inside call_once for the first to finish.
  std::once_flag shutdown_once_;

  // Last: its destructor joins the tasks, which use everything above.
  TaskGroup tasks_;
};

}  // namespace kestrune::desktop::overview
