// The session's state as its host asks for it, each answered by its owner. Every job
// operation is filed under the bound session, so a session never sees or stops
// another's jobs, and a session not bound to a file has none.
#include "control/session_state.h"

#include <string>
#include <string_view>
#include <utility>

#include "agent/store/branch_meta.h"
#include "base/format.h"
#include "base/strings.h"
#include "billing/balance.h"
#include "control/bound_session.h"
#include "control/compose_session.h"
#include "control/host_callbacks.h"
#include "control/memory_manager.h"
#include "control/ref_sources.h"
#include "control/session_agent.h"
#include "control/session_close.h"
#include "control/snapshot_pipeline.h"
#include "evidence/receipt.h"
#include "i18n/shown.h"
#include "jobs/manager.h"
#include "memory/docs.h"
#include "memory/store.h"
#include "provider/usage.h"

namespace kestrune::control {

SessionState::SessionState(Parts parts) : parts_(std::move(parts)) {}

SessionState::~SessionState() = default;

Error SessionState::Snapshot() { return parts_.saves->Save(false, false, false); }

Error SessionState::SnapshotActivity() { return parts_.saves->Save(true, false, false); }

void SessionState::ReleaseResources() { parts_.close->Close(false, false); }

void SessionState::SetDisplayRecorder(std::function<void(std::string_view, std::string_view)> recorder) {
  parts_.host->SetDisplayRecorder(std::move(recorder));
}

std::string SessionState::Compose(std::string_view text) { return parts_.composer->Compose(text); }

std::string SessionState::ComposeSynthetic(std::string_view text) {
  return parts_.composer->ComposeSynthetic(text);
}

bool SessionState::HasRefs(std::string_view text) const { return !parts_.refs->Detect(text, false).empty(); }

ResolvedRefs SessionState::ResolveRefs(const Context& ctx, std::string_view text) const {
  return parts_.refs->Resolve(ctx, text, false);
}

Result<ExternalFolderRegistration> SessionState::RegisterExternalFolderRef(std::string_view path) {
  return parts_.refs->Register(path);
}

bool SessionState::ImageInputEnabled() const { return parts_.composer->ImageInputEnabled(); }

void SessionState::QueueMemory(std::string note) { parts_.memory->queue(std::move(note)); }

std::shared_ptr<const memory::Set> SessionState::Memory() const { return parts_.memory->current(); }

Result<std::string> SessionState::QuickAdd(std::string_view scope, std::string_view note) {
  return parts_.memory->quickAdd(scope, note);
}

Result<std::string> SessionState::SaveDoc(std::string_view doc, std::string_view contents) {
  return parts_.memory->saveDoc(doc, contents);
}

Result<std::string> SessionState::SaveMemory(const memory::Memory& entry) {
  return parts_.memory->saveMemory(entry);
}

Error SessionState::ForgetMemory(std::string_view name) { return parts_.memory->forget(name); }

std::string SessionState::sessionID() const { return agent::BranchID(parts_.bound->Path()); }

jobs::Manager* SessionState::boundJobs(std::string* id) const {
  if (!parts_.jobs) return nullptr;
  *id = sessionID();
  return strings::IsBlank(*id) ? nullptr : parts_.jobs.get();
}

std::vector<jobs::View> SessionState::Jobs() const {
  std::string id;
  jobs::Manager* jobs = boundJobs(&id);
  return jobs ? jobs->RunningForSession(id) : std::vector<jobs::View>{};
}

std::vector<jobs::View> SessionState::JobHistory() const {
  std::string id;
  jobs::Manager* jobs = boundJobs(&id);
  return jobs ? jobs->SnapshotForSession(id) : std::vector<jobs::View>{};
}

std::optional<jobs::JobResult> SessionState::InspectJob(std::string_view job_id) const {
  std::string id;
  jobs::Manager* jobs = boundJobs(&id);
  return jobs ? jobs->InspectForSession(id, job_id) : std::nullopt;
}

bool SessionState::StopJob(std::string_view job_id) const {
  std::string id;
  jobs::Manager* jobs = boundJobs(&id);
  return jobs && jobs->KillForSession(id, job_id);
}

// The manager's refusals are said in the interface's language with their kinds kept;
// a file it could not delete keeps the system's words.
Error SessionState::DismissJob(std::string_view job_id) const {
  if (!parts_.jobs) return i18n::SayError(i18n::text::kErrBackgroundJobsUnavailable);
  const std::string_view named = strings::TrimSpace(job_id);
  std::string id;
  jobs::Manager* jobs = boundJobs(&id);
  // The manager's own answer for a job this session does not have.
  Error err = jobs ? jobs->DismissForSession(id, job_id)
                   : Error::Wrap(Sprintf("background job %q not found", named), {jobs::kErrJobNotFound});
  for (const auto& [kind, said] :
       {std::pair{&jobs::kErrJobNotFound, &i18n::text::kErrBackgroundJobNotFoundFmt},
        std::pair{&jobs::kErrJobStillRunning, &i18n::text::kErrBackgroundJobStillRunningFmt},
        std::pair{&jobs::kErrJobStillStopping, &i18n::text::kErrBackgroundJobStillStoppingFmt}}) {
    if (err.Is(*kind)) return Error::Wrap(i18n::SayF(*said, named), {err});
  }
  return err;
}

// The estimate, not the service's last report: the report is lost at a restart, and a
// person must read the same figure for the same conversation before and after it.
std::pair<int64_t, int64_t> SessionState::ContextSnapshot() const { return parts_.agent->ContextFigures(); }

std::shared_ptr<const provider::Usage> SessionState::LastUsage() const { return parts_.agent->LastUsage(); }

std::pair<int64_t, int64_t> SessionState::SessionCache() const { return parts_.agent->SessionCache(); }

std::vector<evidence::TodoItem> SessionState::Todos() const { return parts_.agent->Todos(); }

Result<std::optional<billing::Balance>> SessionState::Balance(const Context& ctx) const {
  return parts_.balance.Fetch(ctx);
}

}  // namespace kestrune::control
