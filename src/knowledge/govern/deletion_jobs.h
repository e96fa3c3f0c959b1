// Deletion jobs: a deletion first puts its whole closure behind a barrier in one
// commit (with the rewrites of what stays), then is planned, purged from the live
// state, compacted out of history, its search projection and managed assets removed,
// and verified. Every phase but "verified" keeps the barrier, so a job interrupted
// at any point hides its objects until a resume finishes it.
//
//   DeletionJob job = TRY(govern::StartDeletion(ctx, service, {"src-1"}));
//   job = TRY(govern::ResumeDeletion(ctx, service, job.id));   // phase "verified"
//
// A resume continues from what the stored phase says is done, so a step already
// committed is never asked of the store again under the same operation id.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "knowledge/govern/deletion_closure.h"
#include "knowledge/records.h"
#include "knowledge/service.h"

namespace kestrune::knowledge::govern {

// The five statements of a verified job, in order.
inline constexpr std::string_view kDeletionVerification[] = {
    "live canonical state has no target references", "canonical history compacted",
    "unreferenced payload objects removed", "managed search projection purged",
    "managed source assets removed"};

// The type under which the store holds id, with its stored form; "knowledge object
// not found" when no type does.
Result<StoredObject> resolveObject(Store& store, std::string_view id);

// What a deletion of ids would remove and rewrite as the store stands, with the
// same refusals as StartDeletion's; nothing is committed. Read under the service
// lock, so no deletion step runs between the closure's reads.
Result<DeletionClosure> PreviewDeletion(Service& service, std::span<const std::string> ids);

// Installs the barrier of a new job over the closure of ids.
Result<DeletionJob> StartDeletion(const Context& ctx, Service& service, std::span<const std::string> ids);

// Drives the job to "verified". A failure after the payload purge is recorded in the
// job (phase "failed" and its text) and returned; the job as it then stands is the
// error's detail (err.As<DeletionJob>()).
Result<DeletionJob> ResumeDeletion(const Context& ctx, Service& service, std::string_view job_id);

// The jobs, newest update first; verified ones only when asked for.
Result<std::vector<DeletionJob>> ListDeletionJobs(Service& service, bool include_verified);

// Resumes every unverified job, oldest first, going on past a failing one; the
// failures joined, each as "deletion job/<id> (<phase>): <cause>".
Error resumePendingDeletions(const Context& ctx, Service& service);

}  // namespace kestrune::knowledge::govern
