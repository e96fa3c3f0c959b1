// The session's state as its host asks for it: the snapshot of the session file, what
// the next prompt is composed of and shown with, the @-references, memory, the
// background jobs of the bound session and the figures of the session. Each is answered
// by the owner that keeps it: the snapshot pipeline, the host's callbacks, the composer,
// the reference sources, the memory manager, the job manager, the agent; releasing the
// resources is the close's. This is the one face a host holds of them.
//
//   SessionState::Parts parts;
//   parts.saves = &saves;  parts.composer = composer;  ...  parts.balance = {url, key, client};
//   SessionState state(std::move(parts));
//   auto jobs = state.Jobs();   // the bound session's, in start order
//
// It owns where the balance is read (fixed after construction); it takes no lock: the
// owners lock for themselves.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "control/balance_source.h"
#include "control/session_api.h"

namespace kestrune::jobs {
class Manager;
}

namespace kestrune::control {

class BoundSession;
class HostCallbacks;
class MemoryManager;
class RefSources;
class SessionAgent;
class SessionClose;
class SessionComposer;
class SnapshotPipeline;

class SessionState final : public SessionStateAPI {
 public:
  // What the face is handed; the raw pointers must outlive it.
  struct Parts {
    SnapshotPipeline* saves = nullptr;
    SessionClose* close = nullptr;
    HostCallbacks* host = nullptr;
    std::shared_ptr<SessionComposer> composer;
    std::shared_ptr<RefSources> refs;
    std::shared_ptr<MemoryManager> memory;
    // The background jobs, asked about the session bound now; null: none.
    std::shared_ptr<jobs::Manager> jobs;
    BoundSession* bound = nullptr;
    std::shared_ptr<SessionAgent> agent;
    BalanceSource balance;
  };
  explicit SessionState(Parts parts);
  ~SessionState() override;
  SessionState(const SessionState&) = delete;
  SessionState& operator=(const SessionState&) = delete;

  // The session's memory manager, with the notes waiting to be saved.
  MemoryManager& MemoryNotes() const { return *parts_.memory; }
  // The session's own composer, and the @-reference sources it resolves through.
  SessionComposer& Composer() const { return *parts_.composer; }
  RefSources& Refs() const { return *parts_.refs; }

  // ---- the snapshot and the resources ----
  Error Snapshot() override;
  Error SnapshotActivity() override;
  // Closes without the session-end hook, waiting for the jobs.
  void ReleaseResources() override;
  void SetDisplayRecorder(std::function<void(std::string_view sent, std::string_view displayed)> recorder) override;

  // ---- composing the next prompt and its references ----
  // The text as the model is shown it; takes what it shows: notes, job updates and
  // hook contexts.
  std::string Compose(std::string_view text) override;
  // Only the language blocks, for turns the host writes.
  std::string ComposeSynthetic(std::string_view text) override;
  bool HasRefs(std::string_view text) const override;
  ResolvedRefs ResolveRefs(const Context& ctx, std::string_view text) const override;
  // Registers a folder (links resolved) for the session's life; again gives the same token.
  Result<ExternalFolderRegistration> RegisterExternalFolderRef(std::string_view path) override;
  // Whether the session's model takes images, by the workspace's configuration.
  bool ImageInputEnabled() const override;

  // ---- memory: each write reloads the session's memory and tells the next prompt;
  // without memory each does nothing and answers an empty path ----
  void QueueMemory(std::string note) override;
  std::shared_ptr<const memory::Set> Memory() const override;
  Result<std::string> QuickAdd(std::string_view scope, std::string_view note) override;
  Result<std::string> SaveDoc(std::string_view doc, std::string_view contents) override;
  Result<std::string> SaveMemory(const memory::Memory& entry) override;
  Error ForgetMemory(std::string_view name) override;

  // ---- the background jobs of the bound session, in start order; none unbound ----
  std::vector<jobs::View> Jobs() const override;
  std::vector<jobs::View> JobHistory() const override;
  std::optional<jobs::JobResult> InspectJob(std::string_view id) const override;
  bool StopJob(std::string_view id) const override;
  Error DismissJob(std::string_view id) const override;

  // ---- figures of the executor; zero or empty without one ----
  std::pair<int64_t, int64_t> ContextSnapshot() const override;  // tokens in the context, window
  std::shared_ptr<const provider::Usage> LastUsage() const override;
  std::pair<int64_t, int64_t> SessionCache() const override;  // prompt-cache hit and miss tokens
  std::vector<evidence::TodoItem> Todos() const override;
  // None and no error without a balance address.
  Result<std::optional<billing::Balance>> Balance(const Context& ctx) const override;

 private:
  // The id the job manager knows the bound session by.
  std::string sessionID() const;
  // The job manager and that id, or null while the id is blank: the manager reads a
  // blank id as every session's jobs, and a session not bound to a file has none.
  jobs::Manager* boundJobs(std::string* id) const;

  const Parts parts_;
};

}  // namespace kestrune::control
