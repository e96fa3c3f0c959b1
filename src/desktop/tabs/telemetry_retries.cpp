// Splitting a retry owner off a tab whose usage record could not be written, its
// completion when a write leaves it clean, the tab that takes it back, and the end
// of the retries at shutdown.
#include "desktop/sessions/session_paths.h"
#include "desktop/tabs/telemetry_retry.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "agent/store/lease.h"
#include "base/filepath.h"
#include "base/hash.h"
#include "base/strings.h"
#include "desktop/sessions/tab_binding.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_registry.h"
#include "event/event.h"

namespace kestrune::desktop {

namespace {

// An unsaved usage record and its writer lease travel from a tab to a registered owner and back,
// keyed by the cleaned sidecar path in a map under telemetry_retry_mu_. A split copies the dirty
// record into a fresh tab object, moves the lease there, registers it and arms a delayed write.
// The record's flush hook leads back to the completion step, which unregisters the owner once its
// state is clean. Taking back unregisters the owner first, then stops it and loads its record into
// the new tab. Splits and completions release leases after the mutex is dropped.
constexpr std::string_view kOwnerPrefix = "telemetry_retry_";
constexpr std::chrono::milliseconds kFirstRetry{1000};
constexpr std::chrono::milliseconds kLongestRetry{60000};

// The record's change that marks it unsaved at the session's sidecar without
// touching what it holds; the delayed write is armed with it.
class SessionOnly final : public telemetry::TabView {
 public:
  explicit SessionOnly(std::string path) : path_(std::move(path)) {}
  std::string TelemetryModel() const override { return ""; }
  std::string TelemetryProfile() const override { return ""; }
  std::string ControllerSessionPath() const override { return path_; }

 private:
  std::string path_;
};

// A freshly loaded record counts as clean, so nothing would write it without this call. The
// callback leaves the contents alone and returns true to report a change, which moves the
// generation on by one: a record loaded at 7 is written as 8.
void MarkUnsaved(telemetry::TabTelemetry& record, const std::string& session_path) {
  SessionOnly view(session_path);
  telemetry::TabTelemetry::MutateAndPersistTelemetry(
      record.LockTelemetryTransaction(view),
      [](telemetry::Record&, const telemetry::TabView&, int64_t) { return true; }, false);
}

// Puts data and generation into record, which then counts as clean and unaimed.
void LoadRecord(telemetry::TabTelemetry& record, telemetry::RecordData data, uint64_t generation) {
  telemetry::TabTelemetrySnapshot at;
  at.generation = generation;
  // The snapshot carries nothing but the generation, so the data has to go in after it.
  record.Restore(std::move(at));
  record.record().Replace(std::move(data));
}

// Leaves out id and session_path, which the retry owner gets from the canonical path instead.
void CopyIdentity(WorkspaceTab& from, WorkspaceTab& to) {
  to.place = from.place;
  to.label = from.label;
  to.settings.CopySessionSettingsFrom(from.settings);
  auto [session_id, binding_id] = from.event_identity.Get();
  to.event_identity.Set(std::move(session_id), std::move(binding_id));
}

// The shutdown hooks of a tab whose record is record.
void SetWriteHooks(WorkspaceTab& tab, const std::shared_ptr<telemetry::TabTelemetry>& record) {
  // Both hooks hold the record and not the tab, since a tab owning a hook that owns the tab would
  // never be freed. The id is copied here, so it must be set before this call.
  tab.shutdown.flush_telemetry = [record](const std::string& sidecar) {
    return record->FlushTelemetryNow(sidecar);
  };
  tab.shutdown.retire_telemetry = [record, id = tab.id] { telemetry::ShutdownTabTelemetry(*record, id); };
}

// A copy of the tab without controller or sink that holds its record, settings and
// writer lease; the record writes with the tab's save function and clock, its timers
// backing off, and is not marked unsaved yet.
std::shared_ptr<WorkspaceTab> MakeRetryOwner(WorkspaceTab& tab, const std::string& canonical,
                                             uint64_t generation) {
  telemetry::TabTelemetry::Options options = tab.telemetry->options();
  // Each owner gets its own count of timers, so its first retry comes after 1 s.
  options.after_func = TelemetryRetryBackoffTimers(std::move(options.after_func));
  auto owner = std::make_shared<WorkspaceTab>();
  owner->id = TelemetryRetryOwnerID(canonical);
  owner->session_path = canonical;
  CopyIdentity(tab, *owner);
  owner->telemetry = telemetry::TabTelemetry::Create(std::move(options));
  owner->telemetry->SetPersistedHook(tab.telemetry->persisted_hook());
  LoadRecord(*owner->telemetry, tab.telemetry->record().Copy(), generation);
  SetWriteHooks(*owner, owner->telemetry);
  // From here the tab has no lease, even if the split then discards the owner; the split has to
  // release it in that case.
  owner->session_lease = std::move(tab.session_lease);
  return owner;
}

void ReleaseAll(std::vector<std::unique_ptr<agent::SessionLease>>& leases) {
  for (auto& lease : leases)
    if (lease) lease->Release();
  leases.clear();
}

}  // namespace

std::string TelemetryRetryOwnerKey(std::string_view session_path) {
  const std::string sidecar = TelemetrySidecarPath(strings::TrimSpace(session_path));
  // An empty sidecar path skips Clean and stays "", which split, take-back and pause test for
  // before touching the maps.
  return sidecar.empty() ? "" : filepath::Clean(sidecar);
}

std::string TelemetryRetryOwnerID(std::string_view session_path) {
  // Hashes the path exactly as given, so two spellings of one session give different ids; callers
  // pass the canonical path.
  return std::string(kOwnerPrefix) + Sha256Hex(session_path).substr(0, 16);
}

std::chrono::milliseconds TelemetryRetryBackoff(int attempt) {
  // Attempt 0 gives 1 s, 3 gives 8 s and 5 gives 32 s; 6 gives 64 s, which is cut to 60 s. The
  // clamp also keeps the shift in range for negative or large attempts.
  const int doublings = std::clamp(attempt, 0, 6);  // 2^6 s is past the minute
  return std::min(kFirstRetry * (1 << doublings), kLongestRetry);
}

telemetry::TelemetryAfterFunc TelemetryRetryBackoffTimers(telemetry::TelemetryAfterFunc base) {
  if (!base) base = telemetry::DefaultTelemetryAfterFunc;
  // Shared, so that copies of the returned function go on with one count; fetch_add returns the
  // old value, so the first timer is attempt 0. The count never goes back.
  auto made = std::make_shared<std::atomic<int>>(0);
  return [base = std::move(base), made](std::chrono::milliseconds, std::function<void()> callback) {
    return base(TelemetryRetryBackoff(made->fetch_add(1)), std::move(callback));
  };
}

TelemetryRetries::TelemetryRetries(TabRegistry& registry, CommitSessionLease commit_session_lease,
                                   BeginTabTelemetry begin_tab_telemetry)
    : registry_(registry),
      commit_session_lease_(std::move(commit_session_lease)),
      begin_tab_telemetry_(std::move(begin_tab_telemetry)) {}

void TelemetryRetries::TelemetryRetrySplit::Finish() {
  for (const auto& record : retire) record->RetireTelemetryPersistence();
  // Emptied so that a second Finish does nothing.
  retire.clear();
}

void TelemetryRetries::ManageTelemetryRetryAfterFailure(const std::shared_ptr<WorkspaceTab>& tab,
                                                        std::string_view session_path) {
  SplitTelemetryRetryOwnerLocked(tab, session_path).Finish();
}

TelemetryRetries::TelemetryRetrySplit TelemetryRetries::SplitTelemetryRetryOwnerLocked(
    const std::shared_ptr<WorkspaceTab>& tab, std::string_view session_path) {
  TelemetryRetrySplit out;
  const std::string canonical = CanonicalTabSessionPath(session_path);
  const std::string key = TelemetryRetryOwnerKey(canonical);
  if (!tab || !tab->telemetry || key.empty()) return out;
  const telemetry::TabTelemetry::PersistState state = tab->telemetry->PersistenceState();
  // Up to here the tab is untouched: a return leaves it both its record and its lease.
  if (!state.dirty) return out;

  std::shared_ptr<WorkspaceTab> owner = MakeRetryOwner(*tab, canonical, state.generation);
  out.retire.push_back(tab->telemetry);  // the tab gives its unsaved record up

  // Collects the leases nobody keeps, so that they are released after the mutex is let go.
  std::vector<std::unique_ptr<agent::SessionLease>> leases;
  {
    std::lock_guard lock(telemetry_retry_mu_);
    // Checked under the mutex that shutdown and deletions also take, so no owner can slip in
    // behind either of them.
    if (telemetry_retry_closed_ || telemetry_retry_deleting_.contains(key)) {
      leases.push_back(std::move(owner->session_lease));
      owner = nullptr;
    } else if (auto it = telemetry_retry_owners_.find(key); it != telemetry_retry_owners_.end()) {
      WorkspaceTab& existing = *it->second;
      // The new owner's first write will carry the next generation.
      const uint64_t incoming = state.generation + 1;
      // With the tab at generation 7 the incoming one is 8: an existing owner at 8 stays, one at 7
      // is replaced. An existing owner without a record stays too.
      const bool keep = !existing.telemetry || existing.telemetry->PersistenceState().generation >= incoming;
      WorkspaceTab& winner = keep ? existing : *owner;
      WorkspaceTab& loser = keep ? *owner : existing;
      // The winner ends up with a lease if either had one. What is left with the loser may be
      // null, which ReleaseAll skips.
      if (!winner.session_lease) winner.session_lease = std::move(loser.session_lease);
      leases.push_back(std::move(loser.session_lease));
      if (keep) {
        owner = nullptr;
      } else {
        // Retired later by Finish; until then a late completion of its write finds another owner
        // in the map and does nothing.
        if (existing.telemetry) out.retire.push_back(existing.telemetry);
        it->second = owner;
      }
    } else {
      telemetry_retry_owners_[key] = owner;
    }
    // Armed while the mutex is held and after registration, so a completion on another thread
    // waits and then finds the owner in the map.
    if (owner) ArmTelemetryRetryOwner(owner);
  }
  ReleaseAll(leases);
  out.owner = owner;
  return out;
}

void TelemetryRetries::ArmTelemetryRetryOwner(const std::shared_ptr<WorkspaceTab>& owner) {
  std::weak_ptr<WorkspaceTab> weak = owner;  // the owner holds its record: no cycle
  owner->telemetry->SetFlushCompleteHook([this, weak](const std::string& path, uint64_t generation) {
    if (auto live = weak.lock()) CompleteTelemetryRetryOwner(live, path, generation);
  });
  // Comes after the hook is set, so that even the first write reports its completion.
  MarkUnsaved(*owner->telemetry, owner->session_path);
}

void TelemetryRetries::CompleteTelemetryRetryOwner(const std::shared_ptr<WorkspaceTab>& owner,
                                                   const std::string& sidecar, uint64_t generation) {
  std::unique_ptr<agent::SessionLease> lease;
  {
    std::lock_guard lock(telemetry_retry_mu_);
    auto it = telemetry_retry_owners_.find(TelemetryRetryOwnerKey(telemetry::TelemetrySessionPath(sidecar)));
    // The owner may have been replaced, taken back or paused since the write began; its lease is
    // then no longer this call's to release.
    if (it == telemetry_retry_owners_.end() || it->second != owner) return;
    const auto state = owner->telemetry->PersistenceState();
    // The write must cover the record's current state. If it reports generation 8 while the record
    // is already at 9, the owner stays registered for the next write.
    if (state.dirty || state.generation != generation ||
        filepath::Clean(state.path) != filepath::Clean(sidecar))
      return;
    // The caller's reference keeps the owner alive past this erase, while its record is still
    // running the hook.
    telemetry_retry_owners_.erase(it);
    lease = std::move(owner->session_lease);
  }
  if (lease) lease->Release();
}

std::shared_ptr<WorkspaceTab> TelemetryRetries::TelemetryRetryOwner(std::string_view session_path) {
  const std::string key = TelemetryRetryOwnerKey(CanonicalTabSessionPath(session_path));
  std::lock_guard lock(telemetry_retry_mu_);
  auto it = telemetry_retry_owners_.find(key);
  return it == telemetry_retry_owners_.end() ? nullptr : it->second;
}

bool TelemetryRetries::TakeBackTelemetryRetryOwner(const std::shared_ptr<WorkspaceTab>& tab,
                                                   std::string_view session_path) {
  const std::string canonical = CanonicalTabSessionPath(session_path);
  const std::string key = TelemetryRetryOwnerKey(canonical);
  if (!tab || key.empty()) return false;
  std::shared_ptr<WorkspaceTab> owner;
  {
    std::lock_guard lock(telemetry_retry_mu_);
    auto it = telemetry_retry_owners_.find(key);
    if (telemetry_retry_deleting_.contains(key) || it == telemetry_retry_owners_.end()) return false;
    // Unregistered before it is stopped, so a write finishing now cannot complete the owner and
    // release the lease the tab is about to get.
    owner = std::move(it->second);
    telemetry_retry_owners_.erase(it);
  }
  // Stopped first, so the owner writes nothing more once the tab holds its record.
  owner->telemetry->RetireTelemetryPersistence();
  const uint64_t generation = owner->telemetry->PersistenceState().generation;
  telemetry::RecordData data = owner->telemetry->record().Copy();
  std::unique_ptr<agent::SessionLease> lease = std::move(owner->session_lease);
  {
    // The App lock comes before telemetry_retry_mu_ in the lock order, so it is taken only after
    // that mutex was released.
    auto lock = registry_.LockForWriting();
    commit_session_lease_(tab, lease);
  }
  begin_tab_telemetry_(tab, canonical, true);
  // Must follow the begin call, which gives the tab a record of its own that the owner's data then
  // replaces.
  LoadRecord(*tab->telemetry, std::move(data), generation);
  // Written again whether or not the owner's last write went through: the sidecar may
  // be of a lower generation than the record, and writing it twice costs nothing.
  MarkUnsaved(*tab->telemetry, canonical);
  return true;
}

// Sets no completion hook and arms no write. Lookups find the owner only if key has the form
// TelemetryRetryOwnerKey returns.
void TelemetryRetries::AddTelemetryRetryOwner(std::string key, std::shared_ptr<WorkspaceTab> tab) {
  std::lock_guard lock(telemetry_retry_mu_);
  telemetry_retry_owners_[std::move(key)] = std::move(tab);
}

// No pause is registered beside the entry, so a later pause of the same key does not join it but
// puts its own entry in its place.
void TelemetryRetries::AddTelemetryRetryDeletion(std::string path,
                                                 std::shared_ptr<PendingTelemetryDeletion> deletion) {
  std::lock_guard lock(telemetry_retry_mu_);
  telemetry_retry_deleting_[std::move(path)] = std::move(deletion);
}

void TelemetryRetries::CloseTelemetryRetries(
    const std::function<void(const std::shared_ptr<WorkspaceTab>&)>& add) {
  std::lock_guard retry_lock(telemetry_retry_mu_);
  telemetry_retry_closed_ = true;
  // add runs under the mutex, which is not recursive, so it must not call back into this object.
  // It may be given null, for a deletion that held no owner.
  for (const auto& [key, tab] : telemetry_retry_owners_) add(tab);
  for (const auto& [path, deletion] : telemetry_retry_deleting_) {
    deletion->committed = true;
    add(deletion->owner);
  }
  telemetry_retry_owners_.clear();
  telemetry_retry_deleting_.clear();
}

void TelemetryRetries::DropTelemetryRetryOwners() {
  std::lock_guard lock(telemetry_retry_mu_);
  // Splits and finished deletions register nothing once the retries are closed, so owners added
  // after that came through AddTelemetryRetryOwner.
  telemetry_retry_owners_.clear();
}

}  // namespace kestrune::desktop
