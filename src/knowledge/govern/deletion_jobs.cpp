#include "knowledge/govern/deletion_jobs.h"

#include <algorithm>

#include "base/strings.h"
#include "knowledge/govern/deletion_closure.h"
#include "knowledge/helpers.h"
#include "knowledge/ids.h"
#include "knowledge/invariants.h"
#include "knowledge/rewrite.h"
#include "knowledge/types.h"

namespace kestrune::knowledge::govern {
namespace {

constexpr std::string_view kJobType = "deletion_job";

struct JobStep {
  std::string_view word;
  std::string_view reason;
};
constexpr JobStep kBarrierStep{"delete-barrier", "install complete deletion closure and revoke access"};
constexpr JobStep kPlanStep{"delete-plan", "plan deletion reference closure"};
constexpr JobStep kPayloadStep{"delete-payload", "purge deletion payloads from live canonical state"};
constexpr JobStep kCompactStep{"delete-compact", "remove purged payloads and hashes from canonical history"};
constexpr JobStep kCompactFailedStep{"delete-failed", "record deletion compaction failure"};
constexpr JobStep kProjectionFailedStep{"delete-projection-failed",
                                        "record deletion projection purge failure"};
constexpr JobStep kAssetsFailedStep{"delete-assets-failed", "record managed source asset purge failure"};
constexpr JobStep kVerifiedStep{"delete-verified", "verify managed deletion"};

// The first commit of a step is named by the step and the job; a step made again for
// the same job, and every failure record, also by the job's new update time, so the
// store never takes a retry for a repeat of an earlier, different request.
std::string stepOperation(const JobStep& step, const DeletionJob& job, bool again) {
  if (!again) return stableID("op", {step.word, job.id});
  return stableID("op", {step.word, job.id, FormatRFC3339Nano(job.updated_at)});
}

Result<CommitResult> commitStep(const Context& ctx, Store& store, const JobStep& step, const DeletionJob& job,
                                bool again, std::vector<Mutation> before, std::vector<Mutation> after = {},
                                std::vector<ObjectPrecondition> preconditions = {}) {
  Mutation upsert = TRY(NewUpsert(kJobType, job.id, job));
  std::vector<Mutation> mutations = std::move(before);
  mutations.push_back(std::move(upsert));
  mutations.insert(mutations.end(), std::make_move_iterator(after.begin()),
                   std::make_move_iterator(after.end()));
  return store.Commit(ctx, CommitRequest{.operation_id = stepOperation(step, job, again),
                                         .reason = std::string(step.reason),
                                         .mutations = std::move(mutations),
                                         .preconditions = std::move(preconditions),
                                         .expected_sequence = 0});
}

std::span<const std::string> jobObjects(const DeletionJob& job) {
  return job.object_ids ? std::span<const std::string>(*job.object_ids) : std::span<const std::string>();
}

// A check of the closure failed over a state that a writer outside the service lock
// moved on since the closure was read: the closure is read again.
const Error kErrClosureMoved = Error::New("knowledge changed while the deletion closure was checked");

// A round is lost only when another writer committed while it ran, so a deletion
// gives way this many times to writers that keep committing before it refuses.
constexpr int kClosureAttempts = 64;

// The closure with the commit that installs it, given the sequence the closure was
// read at; when a writer outside the service lock changed a survivor after it was
// read, or committed something the closure did not see, the closure is computed
// again.
template <class MakeCommit>
Error commitClosure(Service& service, std::span<const std::string> ids, MakeCommit commit) {
  for (int attempt = 1;; ++attempt) {
    const uint64_t read_at = service.store().Status().sequence;
    DeletionClosure closure = TRY(deletionClosure(service.store(), ids, service.clock()));
    auto r = commit(std::move(closure), read_at);
    if (r) return {};
    const bool stale = isStalePrecondition(r.error()) || r.error().Is(kErrClosureMoved);
    if (!stale || attempt == kClosureAttempts) return r.error();
  }
}

Error verifyGone(Store& store, const DeletionJob& job) {
  for (const std::string& id : jobObjects(job)) {
    auto obj = resolveObject(store, id);
    if (obj || !isNotFound(obj.error())) return Errorf("deletion verification failed for object/%s", id);
  }
  return {};
}

bool anyResolves(Store& store, const DeletionJob& job) {
  return std::ranges::any_of(jobObjects(job),
                             [&](const std::string& id) { return resolveObject(store, id).has_value(); });
}

Error jobFailure(const Error& err, const DeletionJob& job) {
  return Error::WithDetail(err.Text(), job, {err});
}

// Records a failure after the purge; the record's own outcome is not reported.
Error recordFailure(const Context& ctx, Service& service, DeletionJob& job, const JobStep& step,
                    const Error& err) {
  job.phase = "failed";
  job.error = err.Text();
  job.updated_at = utcNow(service.clock());
  (void)commitStep(ctx, service.store(), step, job, /*again=*/true, {});
  return jobFailure(err, job);
}

// Plan and purge: the closure computed again from the job's ids, then every member
// still present purged in one commit with the job "committed".
Error planAndPurge(const Context& ctx, Service& service, DeletionJob& job, std::string_view stored_phase) {
  Store& store = service.store();
  const bool plan_again = stored_phase != "barrier";
  const bool purge_again = plan_again && stored_phase != "planned";
  const std::vector<std::string> ids(jobObjects(job).begin(), jobObjects(job).end());
  TRY(commitClosure(service, ids, [&](DeletionClosure closure, uint64_t) -> Result<CommitResult> {
    DeletionJob planned = job;
    planned.object_ids = closure.ids;
    if (planned.managed_asset_ids.empty()) {
      planned.managed_asset_ids = TRY(service.managedAssetIDsForDeletion(closure.ids));
    }
    planned.phase = "planned";
    planned.updated_at = utcNow(service.clock());
    auto r = commitStep(ctx, store, kPlanStep, planned, plan_again, {}, std::move(closure.upserts),
                        std::move(closure.preconditions));
    if (r) job = std::move(planned);
    return r;
  }));
  std::vector<Mutation> purges;
  for (const std::string& id : jobObjects(job)) {
    auto obj = resolveObject(store, id);
    if (!obj && isNotFound(obj.error())) continue;  // gone since the barrier
    if (!obj) return obj.error();
    purges.push_back(TRY(NewPurge(obj->type, id)));
  }
  DeletionJob committed = job;
  committed.phase = "committed";
  committed.updated_at = utcNow(service.clock());
  TRY(commitStep(ctx, store, kPayloadStep, committed, purge_again, std::move(purges)));
  job = std::move(committed);
  return {};
}

// The compaction's operation id. A compaction that failed before may have left its
// staging directories behind (their removal failing too, as on a disk that went
// away), and the store refuses its id again until it is next opened; so every
// compaction of a job already past its purge when the resume began is named by the
// time of this attempt as well.
std::string compactOperation(const Service& service, const DeletionJob& job, bool again) {
  if (!again) return stableID("op", {kCompactStep.word, job.id});
  return stableID("op", {kCompactStep.word, job.id, FormatRFC3339Nano(utcNow(service.clock()))});
}

// Compaction, projection and assets, each failure recorded in the job.
Error removeFiles(const Context& ctx, Service& service, DeletionJob& job, bool compacted_before) {
  if (Error err = service.store().Compact(ctx, compactOperation(service, job, compacted_before),
                                          kCompactStep.reason)) {
    return recordFailure(ctx, service, job, kCompactFailedStep, err);
  }
  Error projection = service.hooks().purge_search_projection
                         ? service.hooks().purge_search_projection(service)
                         : Error::New("knowledge search projection is unavailable");
  if (projection) return recordFailure(ctx, service, job, kProjectionFailedStep, projection);
  if (Error err = service.purgeManagedSourceAssets(job.managed_asset_ids)) {
    return recordFailure(ctx, service, job, kAssetsFailedStep, err);
  }
  return {};
}

// Whether the barrier's mutations followed by the purge of every closure member
// would pass the store's invariants. Checked before the barrier so that a closure
// the invariants do not follow (a grant an allowed decision still names, a schema
// that pages use) is refused at the start, not left as a job that can never purge.
// The state is read whole under one hold of the store's read lock (a writer outside
// the service lock may commit meanwhile); a refusal over a state newer than read_at,
// the one the closure was computed from, asks for the closure again.
Error checkBarrierAndPurge(Store& store, std::span<const Mutation> barrier, std::span<const std::string> ids,
                           uint64_t read_at) {
  std::vector<std::string_view> types(std::begin(kSupportedObjectTypes.values),
                                      std::end(kSupportedObjectTypes.values));
  Store::BundleReadView whole = TRY(store.bundleReadView(types, [](std::string_view) {}));
  StoreView view;
  std::unordered_map<std::string, std::string> payloads;  // by hash
  std::unordered_map<std::string, std::string> type_of;
  for (std::string_view type : types) view.live[std::string(type)];
  for (StoredObject& obj : whole.objects) {
    view.live[obj.type].emplace(obj.id, obj.object_hash);
    type_of.emplace(obj.id, obj.type);
    payloads.emplace(obj.object_hash, std::move(obj.value));
  }
  view.read = [&](std::string_view, std::string_view, std::string_view hash) -> Result<std::string> {
    auto it = payloads.find(std::string(hash));
    if (it == payloads.end()) return Fail(kErrObjectNotFound);
    return it->second;
  };
  view.head_sequence = whole.status.sequence;
  std::vector<Mutation> mutations(barrier.begin(), barrier.end());
  for (const std::string& id : ids) {
    auto it = type_of.find(id);
    if (it != type_of.end()) mutations.push_back(TRY(NewPurge(it->second, id)));
  }
  if (Error err = validateProspectiveState(view, mutations, /*allow_immutable_rewrite=*/false)) {
    Error refused = Errorf("knowledge commit violates invariant: %w", err);
    if (whole.status.sequence != read_at) return Error::Wrap(refused.Text(), {refused, kErrClosureMoved});
    return refused;
  }
  return {};
}

Error checkTarget(const StoredObject& obj) {
  if (obj.type != kJobType) return {};
  DeletionJob job;
  TRY(DecodePayload(obj.value, &job));
  if (job.phase != "verified") return Errorf("deletion job %s is not verified and cannot be deleted", obj.id);
  return {};
}

// The ids once each, every one stored and none an unfinished job.
Result<std::vector<std::string>> deletionTargets(Store& store, std::span<const std::string> ids) {
  std::vector<std::string> targets = uniqueStrings(ids);
  if (targets.empty()) return Fail(Error::New("deletion requires at least one object"));
  for (const std::string& id : targets) {
    StoredObject obj = TRY(resolveObject(store, id));
    TRY(checkTarget(obj));
  }
  return targets;
}

}  // namespace

Result<StoredObject> resolveObject(Store& store, std::string_view id) {
  for (std::string_view type : kSupportedObjectTypes.values) {
    auto obj = store.Get(type, id);
    if (obj) return obj;
    if (!isNotFound(obj.error())) return obj;
  }
  return Fail(kErrObjectNotFound);
}

Result<DeletionClosure> PreviewDeletion(Service& service, std::span<const std::string> ids) {
  auto lock = TRY(service.lockOperation());
  const std::vector<std::string> targets = TRY(deletionTargets(service.store(), ids));
  return deletionClosure(service.store(), targets, service.clock());
}

Result<DeletionJob> StartDeletion(const Context& ctx, Service& service, std::span<const std::string> ids) {
  auto lock = TRY(service.lockOperation());
  Store& store = service.store();
  const std::vector<std::string> targets = TRY(deletionTargets(store, ids));
  DeletionJob job;
  TRY(commitClosure(service, targets, [&](DeletionClosure closure, uint64_t read_at) -> Result<CommitResult> {
    const Time now = utcNow(service.clock());
    DeletionJob next{
        .id = stableID("deletion", {strings::Join(targets, ":"), std::to_string(now.UnixNano())}),
        .object_ids = closure.ids,
        .managed_asset_ids = TRY(service.managedAssetIDsForDeletion(closure.ids)),
        .barrier_sequence = store.Status().sequence + 1,
        .phase = "barrier",
        .verification = {},
        .error = "",
        .created_at = now,
        .updated_at = now,
    };
    std::vector<Mutation> barrier = {TRY(NewUpsert(kJobType, next.id, next))};
    barrier.insert(barrier.end(), closure.upserts.begin(), closure.upserts.end());
    TRY(checkBarrierAndPurge(store, barrier, closure.ids, read_at));
    auto r = commitStep(ctx, store, kBarrierStep, next, false, {}, std::move(closure.upserts),
                        std::move(closure.preconditions));
    if (r) job = std::move(next);
    return r;
  }));
  return job;
}

Result<DeletionJob> ResumeDeletion(const Context& ctx, Service& service, std::string_view job_id) {
  auto lock = TRY(service.lockOperation());
  Store& store = service.store();
  DeletionJob job;
  TRY(store.Get(kJobType, job_id, &job));
  if (job.phase == "verified") return job;
  const std::string stored_phase = job.phase;
  // A job past its purge is planned again only when a writer outside the service
  // lock committed under a closure id since.
  const bool planned_and_purged = stored_phase != "barrier" && stored_phase != "planned";
  if (!planned_and_purged || anyResolves(store, job)) TRY(planAndPurge(ctx, service, job, stored_phase));
  TRY(removeFiles(ctx, service, job, /*compacted_before=*/planned_and_purged));
  if (Error err = verifyGone(store, job)) return Fail(jobFailure(err, job));
  job.phase = "verified";
  job.error.clear();
  job.verification.assign(std::begin(kDeletionVerification), std::end(kDeletionVerification));
  job.updated_at = utcNow(service.clock());
  TRY(commitStep(ctx, store, kVerifiedStep, job, false, {}));
  return job;
}

Result<std::vector<DeletionJob>> ListDeletionJobs(Service& service, bool include_verified) {
  std::vector<DeletionJob> jobs = TRY(listDecoded<DeletionJob>(service.store(), kJobType));
  if (!include_verified) std::erase_if(jobs, [](const DeletionJob& j) { return j.phase == "verified"; });
  std::ranges::stable_sort(jobs, [](const DeletionJob& a, const DeletionJob& b) {
    return a.updated_at.Compare(b.updated_at) > 0;
  });
  return jobs;
}

Error resumePendingDeletions(const Context& ctx, Service& service) {
  std::vector<DeletionJob> jobs = TRY(listDecoded<DeletionJob>(service.store(), kJobType));
  std::ranges::stable_sort(jobs, [](const DeletionJob& a, const DeletionJob& b) {
    return a.created_at.Compare(b.created_at) < 0;
  });
  std::vector<Error> failures;
  for (const DeletionJob& job : jobs) {
    if (job.phase == "verified") continue;
    auto r = ResumeDeletion(ctx, service, job.id);
    if (!r) failures.push_back(Errorf("deletion job/%s (%s): %w", job.id, job.phase, r.error()));
  }
  return Join(failures);
}

}  // namespace kestrune::knowledge::govern
