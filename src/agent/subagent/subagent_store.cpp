/*
 * Hands out sub-agent runs and writes their outcome to a transcript file and a metadata file named
 * after the run's reference. PrepareFresh picks a reference, locks it in a set held in memory and
 * returns a run that carries the release. MarkRunning then records it as running, and
 * SaveCompleted, SaveFailed or SaveInterrupted records how it ended. Copies of a store share one
 * State, whose two mutexes guard the locked references and the settings. A store without a folder
 * has no State, and the methods that record a run skip one without a reference.
 */
#include "agent/subagent/subagent_store.h"

#include <mutex>
#include <set>

#include "agent/store/session_store.h"
#include "agent/store/session_store_files.h"
#include "base/filepath.h"
#include "base/strings.h"
#include "fileutil/atomic_write.h"
#include "fileutil/mkdir.h"

namespace kestrune::agent {

// Shared by the copies of a store and reached through a weak pointer by the locks it gave out.
// clock is a plain pointer, so a clock set with WithClock has to outlive its use here.
struct SubagentStore::State {
  std::string dir;

  std::mutex mu;  // guards locked only
  std::set<std::string, std::less<>> locked;

  mutable std::mutex config_mu;  // guards the two below
  SubagentDestroyedCheck destroyed;
  const Clock* clock = &SystemClock();
};

// ---- SubagentRun ----

SubagentRun::SubagentRun(SubagentRun&& other) noexcept
    : ref(std::move(other.ref)),
      session(std::move(other.session)),
      meta(std::move(other.meta)),
      forked_from(std::move(other.forked_from)),
      release_(std::exchange(other.release_, nullptr)) {}

// Frees the reference this run holds before taking the other's, as overwriting release_ would
// discard the callback that unlocks it. A self-move is skipped because it would unlock a run still
// in use.
SubagentRun& SubagentRun::operator=(SubagentRun&& other) noexcept {
  if (this != &other) {
    Release();
    ref = std::move(other.ref);
    session = std::move(other.session);
    meta = std::move(other.meta);
    forked_from = std::move(other.forked_from);
    release_ = std::exchange(other.release_, nullptr);
  }
  return *this;
}

// The callback is taken out before it is called, so a second Release does nothing.
void SubagentRun::Release() {
  if (auto release = std::exchange(release_, nullptr)) release();
}

SubagentRun EphemeralSubagentRun(std::string_view system_prompt) {
  SubagentRun run;
  run.session = NewSession(system_prompt);
  return run;
}

// ---- the store ----

SubagentStore NewSubagentStore(std::string_view dir) {
  std::string_view trimmed = strings::TrimSpace(dir);
  if (trimmed.empty()) return SubagentStore();
  auto state = std::make_shared<SubagentStore::State>();
  state->dir = std::string(trimmed);
  return SubagentStore(std::move(state));
}

const std::string& SubagentStore::Dir() const {
  static const std::string kNone;
  return state_ ? state_->dir : kNone;
}

std::string SubagentStore::SessionDir() const {
  return state_ ? filepath::Dir(state_->dir) : std::string();
}

std::string SubagentStore::TranscriptPath(std::string_view ref) const {
  return filepath::Join(Dir(), std::string(ref) + std::string(kSubagentTranscriptExt));
}

std::string SubagentStore::MetaPath(std::string_view ref) const {
  return filepath::Join(Dir(), std::string(ref) + std::string(kSubagentMetaExt));
}

SubagentStore& SubagentStore::WithDestroyedChecker(SubagentDestroyedCheck check) {
  if (state_) {
    std::lock_guard lock(state_->config_mu);
    state_->destroyed = std::move(check);
  }
  return *this;
}

SubagentStore& SubagentStore::WithClock(const Clock& clock) {
  if (state_) {
    std::lock_guard lock(state_->config_mu);
    state_->clock = &clock;
  }
  return *this;
}

const Clock& SubagentStore::clock() const {
  std::lock_guard lock(state_->config_mu);
  return *state_->clock;
}

Time SubagentStore::now() const {
  return clock().Now().UTC();
}

// The check may take the job manager's lock, so it runs outside every lock of ours.
bool SubagentStore::destroyed(const SubagentMeta& meta) const {
  SubagentDestroyedCheck check;
  {
    std::lock_guard lock(state_->config_mu);
    check = state_->destroyed;
  }
  return check && check(strings::TrimSpace(meta.parent_session));
}

Result<SubagentStore::RefLock> SubagentStore::lock(std::string_view ref) const {
  if (!validSubagentRef(ref)) return Fail(Errorf("invalid subagent reference %q", ref));
  {
    std::lock_guard lock(state_->mu);
    // emplace reports false when the reference is already in the set. Test and insertion happen
    // under one hold of mu, so of two callers racing for a reference one gets it.
    if (!state_->locked.emplace(ref).second) {
      return Fail(Errorf("subagent reference %q is already running; retry after it finishes", ref));
    }
  }
  // The run may outlive every copy of the store handle.
  std::weak_ptr<State> weak = state_;
  return RefLock([weak, key = std::string(ref)] {
    if (auto state = weak.lock()) {
      std::lock_guard lock(state->mu);
      state->locked.erase(key);
    }
  });
}

SubagentRun SubagentStore::runFor(std::string_view ref, RefLock& held, SessionPtr session,
                                  SubagentMeta meta) {
  SubagentRun run;
  run.ref = std::string(ref);
  run.session = std::move(session);
  run.meta = std::move(meta);
  run.release_ = held.Take();
  return run;
}

namespace {

// Listing and deletion find records by parent session, and a blank one matches nothing there, so a
// run without it could not be removed with its conversation.
Error requireParentSession(const SubagentRequest& request) {
  if (strings::TrimSpace(request.parent_session).empty()) {
    return Error::New("subagent transcript parent session is required");
  }
  return {};
}

}  // namespace

Result<SubagentRun> SubagentStore::PrepareFresh(const SubagentRequest& request) const {
  if (!state_) return Fail(Error::New("subagent transcript store is required"));
  TRY(requireParentSession(request));
  std::string ref = newRef(clock());
  RefLock held = TRY(lock(ref));
  // Nothing reaches the disk here: the record says "running" in memory until MarkRunning or a Save
  // method writes it.
  SubagentMeta meta = metaFromRequest(ref, kSubagentRunning, now(), request);
  return runFor(ref, held, NewSession(request.system_prompt), std::move(meta));
}

// ---- files ----

// Private state: the folder is the owner's alone, created before the transcript save
// would otherwise make it with wider permissions.
Error SubagentStore::ensureDir() const {
  return fileutil::MkdirAllPath(state_->dir, 0700);
}

Error SubagentStore::saveMeta(const SubagentMeta& meta) const {
  TRY(ensureDir());
  // The owner goes on a copy, so the caller's record stays as it was. CleanupStaleRunning later
  // uses it to tell a live run from one whose process is gone.
  SubagentMeta stamped = meta;
  stamped.owner = CurrentRunOwner();
  return fileutil::AtomicWriteFile(MetaPath(meta.ref), MarshalSubagentMeta(stamped), 0600);
}

Result<SubagentMeta> SubagentStore::LoadMeta(std::string_view ref) const {
  if (!validSubagentRef(ref)) return Fail(Errorf("invalid subagent reference %q", ref));
  auto data = detail::readWholeFile(MetaPath(ref));
  if (!data) return Fail(Errorf("load subagent metadata %q: %w", ref, data.error()));
  auto meta = ParseSubagentMeta(*data);
  if (!meta) return Fail(Errorf("decode subagent metadata %q: %w", ref, meta.error()));
  return meta;
}

Result<SessionPtr> SubagentStore::loadTranscript(std::string_view ref) const {
  auto session = LoadSession(TranscriptPath(ref));
  if (!session) return Fail(Errorf("load subagent transcript %q: %w", ref, session.error()));
  return session;
}

// ---- outcomes ----

Error SubagentStore::MarkRunning(const SubagentRun* run) const {
  // state_ is tested first because destroyed locks a mutex inside it. Skipping a destroyed parent
  // counts as success and keeps a late writer from bringing back files deleted with the
  // conversation.
  if (!state_ || run == nullptr || run->ref.empty() || destroyed(run->meta)) return {};
  SubagentMeta meta = run->meta;
  meta.status = std::string(kSubagentRunning);
  meta.updated_at = now();
  return saveMeta(meta);
}

Error SubagentStore::SaveCompleted(SubagentRun* run) const {
  if (!state_ || run == nullptr || run->ref.empty() || destroyed(run->meta)) return {};
  TRY(ensureDir());
  // The transcript goes first: if saving it fails, the method returns before the status changes,
  // so the file does not claim a completed run whose transcript was lost.
  if (run->session) TRY(Save(*run->session, TranscriptPath(run->ref)));
  run->meta.status = std::string(kSubagentCompleted);
  run->meta.updated_at = now();
  return saveMeta(run->meta);
}

Error SubagentStore::saveOutcome(SubagentRun* run, std::string_view status) const {
  if (!state_ || run == nullptr || run->ref.empty() || destroyed(run->meta)) return {};
  Error transcript_err;
  if (run->session) {
    transcript_err = ensureDir();
    if (!transcript_err) transcript_err = Save(*run->session, TranscriptPath(run->ref));
  }
  run->meta.status = std::string(status);
  run->meta.updated_at = now();
  // Unlike in SaveCompleted, a failed transcript save does not stop the record from being written,
  // since the status alone makes validateMeta refuse the run. Both errors are reported together.
  Error meta_err = saveMeta(run->meta);
  return Join({transcript_err, meta_err});
}

Error SubagentStore::SaveFailed(SubagentRun* run) const {
  return saveOutcome(run, kSubagentFailed);
}

Error SubagentStore::SaveInterrupted(SubagentRun* run) const {
  return saveOutcome(run, kSubagentInterrupted);
}

}  // namespace kestrune::agent
