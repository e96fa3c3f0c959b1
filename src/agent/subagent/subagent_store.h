// The durable transcripts of delegated sub-agent runs: in the "subagents" folder of a
// sessions directory, "<ref>.jsonl" (the session line format) with "<ref>.meta.json"
// beside it. The store hands out references, lets one reference be driven by at most
// one run of this store at a time, records each run's outcome, repairs records left
// "running" by processes that have ended, and decides what a reference named by a
// later call means in the current conversation (continue in place, continue a copy
// for a branched conversation, or refuse).
//
//   SubagentStore store = NewSubagentStore(sessions_dir + "/subagents");
//   auto run = continuing ? store.PrepareContinue(ref, request) : store.PrepareFresh(request);
//   if (!run) return run.error();                  // refusals are meant for the model
//   if (background) TRY(store.MarkRunning(&*run));
//   Error err = RunTheSubagent(run->session);
//   if (!err) err = store.SaveCompleted(&*run);
//   if (err) (void)store.SaveFailed(&*run);
//   run->Release();                                // also done by the destructor
//
// A default-constructed SubagentStore is the missing store: every operation then
// behaves as documented for it. Copies of a store share one lock set; two stores made
// by two NewSubagentStore calls (two session runtimes) do not, and no file lock
// exists between them. Every operation may be called from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/subagent/subagent_meta.h"
#include "agent/subagent/subagent_ref.h"
#include "agent/transcript/session.h"
#include "base/error.h"
#include "base/timeutil.h"

namespace kestrune::agent {

inline constexpr std::string_view kSubagentsDirName = "subagents";
inline constexpr std::string_view kSubagentTranscriptExt = ".jsonl";
inline constexpr std::string_view kSubagentMetaExt = ".meta.json";

// A prepared run, owned by its caller. It holds its reference's lock until Release
// (or destruction). ref is empty for a run without a transcript.
class SubagentRun {
 public:
  std::string ref;
  SessionPtr session;
  SubagentMeta meta;
  // The source reference when the run works on a copy made or reused for the current
  // conversation; otherwise empty.
  std::string forked_from;

  SubagentRun() = default;
  SubagentRun(SubagentRun&& other) noexcept;
  SubagentRun& operator=(SubagentRun&& other) noexcept;
  SubagentRun(const SubagentRun&) = delete;
  SubagentRun& operator=(const SubagentRun&) = delete;
  ~SubagentRun() { Release(); }

  // Gives the reference lock back; only the first call acts.
  void Release();

 private:
  friend class SubagentStore;
  std::function<void()> release_;
};

// One stored transcript of a listing.
struct SubagentArtifact {
  std::string ref;
  std::string session_path;  // "<dir>/<ref>.jsonl"
  std::string meta_path;     // "<dir>/<ref>.meta.json"
  // The files the session store keeps beside the transcript that exist now (its
  // revision sidecar and lock files); whoever moves an artifact moves these too.
  std::vector<std::string> side_paths;
  SubagentMeta meta;
};

// Whether the conversation of a session id is being torn down right now.
using SubagentDestroyedCheck = std::function<bool(std::string_view parent_session)>;

struct StaleRunCleanup {
  int changed = 0;  // records set to "interrupted"
  Error err;        // the repair stopped here
};

class SubagentStore {
 public:
  // The missing store.
  SubagentStore() = default;

  explicit operator bool() const { return state_ != nullptr; }
  // The "subagents" folder; "" for the missing store.
  const std::string& Dir() const;
  // The sessions directory that holds Dir().
  std::string SessionDir() const;
  std::string TranscriptPath(std::string_view ref) const;
  std::string MetaPath(std::string_view ref) const;

  // Saves then write nothing for runs whose parent session check reports true.
  // No effect on the missing store.
  SubagentStore& WithDestroyedChecker(SubagentDestroyedCheck check);
  // Where "now" comes from; the clock must outlive the store. No effect on the
  // missing store.
  SubagentStore& WithClock(const Clock& clock);

  // A new reference with status "running" in memory and a session holding only the
  // request's system prompt; nothing is written. Fails without a store, without a
  // parent session, and when the reference is locked.
  Result<SubagentRun> PrepareFresh(const SubagentRequest& request) const;

  // The run for a "continue_from" reference: the reference itself when the current
  // conversation owns it, else this conversation's own copy of the nearest version in
  // its branch lineage (made now, or reused once saved). Refusals name what to do.
  Result<SubagentRun> PrepareContinue(std::string_view ref, const SubagentRequest& request) const;
  // The older "fork_from": a reference of another conversation in the lineage becomes
  // a continuation (of a copy); one of the current conversation is refused.
  Result<SubagentRun> PrepareLegacyForkFrom(std::string_view ref, const SubagentRequest& request) const;

  // The outcome writes. Each succeeds without writing for the missing store, a null
  // run, a run without ref, or a parent conversation being destroyed.
  // MarkRunning writes a copy of run's record as "running" (run is not changed).
  Error MarkRunning(const SubagentRun* run) const;
  // Saves the transcript, then records "completed"; when the transcript save fails
  // its error comes back and the record is left as it was on disk.
  Error SaveCompleted(SubagentRun* run) const;
  // Save the transcript (when the run has a session) and record "failed" or
  // "interrupted" whatever the transcript save did; the errors are joined,
  // transcript first.
  Error SaveFailed(SubagentRun* run) const;
  Error SaveInterrupted(SubagentRun* run) const;

  // The decoded "<ref>.meta.json": "invalid subagent reference %q", "load subagent
  // metadata %q: %w", "decode subagent metadata %q: %w". Its "ref" is not checked.
  Result<SubagentMeta> LoadMeta(std::string_view ref) const;

  // Removes the temporary files that killed writers left in the folder, then sets
  // every record "running" whose owning process has ended (or that names no owner)
  // to "interrupted". Records of live processes, this one included, are left
  // alone. A missing folder is no error; an unreadable or undecodable record stops
  // the repair with its error and the count so far.
  StaleRunCleanup CleanupStaleRunning() const;

 private:
  friend SubagentStore NewSubagentStore(std::string_view dir);
  struct State;
  explicit SubagentStore(std::shared_ptr<State> state) : state_(std::move(state)) {}

  // One reference held in the lock set; given back once, when released or destroyed.
  class RefLock {
   public:
    explicit RefLock(std::function<void()> release) : release_(std::move(release)) {}
    RefLock(RefLock&& other) noexcept : release_(std::exchange(other.release_, nullptr)) {}
    RefLock& operator=(RefLock&&) = delete;
    ~RefLock() { Release(); }
    void Release() {
      if (auto release = std::exchange(release_, nullptr)) release();
    }
    // Hands the release over to a run.
    std::function<void()> Take() { return std::exchange(release_, nullptr); }

   private:
    std::function<void()> release_;
  };
  Result<RefLock> lock(std::string_view ref) const;
  const Clock& clock() const;
  Time now() const;
  bool destroyed(const SubagentMeta& meta) const;
  Error ensureDir() const;
  Error saveMeta(const SubagentMeta& meta) const;
  Error saveOutcome(SubagentRun* run, std::string_view status) const;
  Result<SessionPtr> loadTranscript(std::string_view ref) const;
  static SubagentRun runFor(std::string_view ref, RefLock& held, SessionPtr session, SubagentMeta meta);
  // Lineage steps (lineage.cpp).
  Result<SubagentRun> prepareContinueInPlace(std::string_view ref, const SubagentRequest& request,
                                             bool* owned) const;
  Result<SubagentRun> prepareContinueFromAncestor(std::string_view ref, const SubagentRequest& request) const;
  Result<std::string> nearestLineageSource(std::string_view ref, const SubagentRequest& request) const;
  Result<std::vector<SubagentArtifact>> compatibleCopiesFromSource(std::string_view source,
                                                                   const SubagentRequest& request) const;
  Result<SubagentRun> prepareFork(std::string_view source, const SubagentRequest& request) const;
  Error validateForkOwner(std::string_view source, const SubagentMeta& meta,
                          const SubagentRequest& request) const;
  bool derivesFrom(const SubagentMeta& meta, std::string_view ref) const;

  std::shared_ptr<State> state_;
};

// The store over dir (trimmed); the missing store when dir is blank. The session
// runtime then calls CleanupStaleRunning and attaches its destroyed check.
SubagentStore NewSubagentStore(std::string_view dir);

// A run with no reference whose session holds only the system prompt; its outcome
// saves write nothing.
SubagentRun EphemeralSubagentRun(std::string_view system_prompt);

// The stored transcripts in "<session_dir>/subagents" whose "parentSession" is
// parent_session (both trimmed), in reference order. Blank arguments give none; a
// missing folder gives none; undecodable records are skipped; an unreadable one fails.
Result<std::vector<SubagentArtifact>> ListSubagentsByParent(std::string_view session_dir,
                                                            std::string_view parent_session);
// Removes the transcript, its side files and then the metadata file of each listed
// artifact. Files
// already gone are skipped; the first other failure ends the deletion.
Error DeleteSubagentsByParent(std::string_view session_dir, std::string_view parent_session);

}  // namespace kestrune::agent
