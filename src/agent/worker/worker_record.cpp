/*
 * Decides which worker records are acceptable and brings loose input into the one form the record
 * may hold. validatePersistentWorker runs its checks in a fixed order and returns the first
 * failure. For capabilities and recent submission ids it runs the normalising functions again and
 * demands an unchanged result, so values must be normalised before they are put into a record. The
 * two field tables set the keys of the JSON form and which empty values are left out.
 */
#include "agent/worker/worker_record.h"

#include <algorithm>

#include "agent/subagent/subagent_ref.h"
#include "base/json_table.h"
#include "base/random.h"
#include "base/strings.h"

namespace kestrune::agent {

using json::Field;
using enum json::Omit;

namespace {

// Plain ASCII ranges, independent of the locale. Dots, slashes and spaces are excluded, so an id
// cannot contain a path separator.
bool idChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Required texts are non-blank and carry no surrounding white space.
bool requiredText(std::string_view s) {
  return !s.empty() && strings::TrimSpace(s) == s;
}

bool validStatus(std::string_view s) {
  return s == kWorkerIdle || s == kWorkerRunning || s == kWorkerDone || s == kWorkerFailed ||
         s == kWorkerInterrupted || s == kWorkerArchived;
}

// A running worker needs only its token; the job id, submission id and process may be empty. In
// any other status, idle included, all four must be empty, so a change out of running has to clear
// them together with the status.
Error validateExecutionIdentity(const PersistentWorker& w) {
  if (!validStatus(w.status)) return Errorf("unsupported worker status %q", w.status);
  if (w.status == kWorkerRunning) {
    if (strings::TrimSpace(w.active_run_token).empty()) return Error::New("running worker has no run token");
    return {};
  }
  if (!w.active_job_id.empty() || !w.active_run_token.empty() || !w.active_submission_id.empty() ||
      !w.active_run_owner.empty()) {
    return Errorf("terminal worker status %q retains active execution identity", w.status);
  }
  return {};
}

// Compares the profile with its own normalised form. Tools {"read", "grep"} come back as {"grep",
// "read"} and are refused, and so is an empty access, which comes back as read-only. An error of
// the normaliser is passed on unchanged.
Error validateCapability(const WorkerCapabilityProfile& c) {
  auto normal = TRY(normalizeWorkerCapability(c.access, c.tools, c.max_steps, c.model, c.effort));
  if (normal != c) return Error::New("worker capability is not normalized");
  return {};
}

Error validateRecentSubmissions(const std::vector<std::string>& recent) {
  // Checked first, which also keeps the pairwise search for repeats below short.
  if (recent.size() > kMaxRecentWorkerSubmissions) {
    return Errorf("recent submission history exceeds %d entries", kMaxRecentWorkerSubmissions);
  }
  for (size_t i = 0; i < recent.size(); ++i) {
    // An empty id normalises without error because it means "none", so emptiness needs its own
    // test here.
    auto normal = normalizeWorkerSubmissionID(recent[i]);
    if (!normal || normal->empty() || *normal != recent[i])
      return Errorf("recent submission id %q is invalid", recent[i]);
    // Searches only the entries before i. For {"a", "b", "a"} the search at i = 2 finds the "a" at
    // index 0 and reports it.
    if (std::find(recent.begin(), recent.begin() + i, recent[i]) != recent.begin() + i) {
      return Errorf("recent submission id %q is duplicated", recent[i]);
    }
  }
  return {};
}

}  // namespace

// These keys are the stored format. Access carries no omit rule and is written even when empty;
// the other fields are dropped when empty or zero.
constexpr auto kWorkerCapabilityProfileFields =
    json::Fields(Field{"access", &WorkerCapabilityProfile::access},
                 Field{"tools", &WorkerCapabilityProfile::tools, kEmpty},
                 Field{"maxSteps", &WorkerCapabilityProfile::max_steps, kZero},
                 Field{"model", &WorkerCapabilityProfile::model, kEmpty},
                 Field{"effort", &WorkerCapabilityProfile::effort, kEmpty});
KESTRUNE_JSON_RECORD(WorkerCapabilityProfile, kWorkerCapabilityProfileFields, "capability")

constexpr auto kPersistentWorkerFields = json::Fields(
    Field{"version", &PersistentWorker::version, kZero}, Field{"id", &PersistentWorker::id},
    Field{"ownerSession", &PersistentWorker::owner_session, kEmpty}, Field{"label", &PersistentWorker::label},
    Field{"role", &PersistentWorker::role, kEmpty},
    Field{"workspaceRoot", &PersistentWorker::workspace_root, kEmpty},
    Field{"status", &PersistentWorker::status}, Field{"capability", &PersistentWorker::capability},
    Field{"transcriptRef", &PersistentWorker::transcript_ref, kEmpty},
    Field{"activeJobId", &PersistentWorker::active_job_id, kEmpty},
    Field{"activeRunToken", &PersistentWorker::active_run_token, kEmpty},
    Field{"activeSubmissionId", &PersistentWorker::active_submission_id, kEmpty},
    Field{"activeRunOwner", &PersistentWorker::active_run_owner, kEmpty},
    Field{"recentSubmissionIds", &PersistentWorker::recent_submission_ids, kEmpty},
    Field{"lastTaskDescription", &PersistentWorker::last_task_description, kEmpty},
    Field{"createdAt", &PersistentWorker::created_at}, Field{"updatedAt", &PersistentWorker::updated_at});
// A version of 0 is left out, and a fresh record read without that key keeps 0, which
// validatePersistentWorker refuses.
KESTRUNE_JSON_RECORD(PersistentWorker, kPersistentWorkerFields, "PersistentWorker")

Result<WorkerCapabilityProfile> normalizeWorkerCapability(std::string_view access,
                                                          const std::vector<std::string>& tools,
                                                          int64_t max_steps, std::string_view model,
                                                          std::string_view effort) {
  WorkerCapabilityProfile out;
  // Only a truly empty access gets the default. Unlike the other texts it is not trimmed, so "
  // writer" is an error.
  if (access.empty()) {
    out.access = kWorkerReadOnly;
  } else if (access == kWorkerReadOnly || access == kWorkerWriter) {
    out.access = access;
  } else {
    return Fail(Errorf("unsupported worker access %q", access));
  }
  if (max_steps < 0) return Fail(Error::New("worker max steps cannot be negative"));
  out.max_steps = max_steps;
  for (const std::string& tool : tools) {
    std::string name(strings::TrimSpace(tool));
    // Repeats are looked for after trimming, so "grep" and " grep" become one entry.
    if (name.empty() || std::find(out.tools.begin(), out.tools.end(), name) != out.tools.end()) continue;
    out.tools.push_back(std::move(name));
  }
  // Gives equal sets of tools one order, which the comparison in validateCapability relies on.
  std::sort(out.tools.begin(), out.tools.end());
  out.model = strings::TrimSpace(model);
  out.effort = strings::TrimSpace(effort);
  return out;
}

Result<std::string> normalizeWorkerSubmissionID(std::string_view id) {
  // Trimming comes before the length test, so padding does not count towards the limit. It also
  // means a newline at the end is dropped, while one inside the id is refused.
  std::string_view trimmed = strings::TrimSpace(id);
  if (trimmed.size() > kMaxWorkerSubmissionIDBytes) {
    return Fail(Errorf("worker submission id exceeds %d bytes", kMaxWorkerSubmissionIDBytes));
  }
  // Bytes of multi-byte UTF-8 sequences are all 0x80 or above, so a byte test finds
  // exactly the control characters below U+0020 and DEL.
  for (unsigned char c : trimmed) {
    // The byte has to be unsigned: as a signed char, anything from 0x80 up would be negative and
    // would pass for a control character.
    if (c < 0x20 || c == 0x7f) return Fail(Error::New("worker submission id contains control characters"));
  }
  return std::string(trimmed);
}

void rememberWorkerSubmission(PersistentWorker& worker, std::string_view id) {
  auto normal = normalizeWorkerSubmissionID(id);
  if (!normal || normal->empty()) return;
  auto& recent = worker.recent_submission_ids;
  // Removing the older entry first keeps the list free of repeats, as validateRecentSubmissions
  // demands, and makes its order that of last use.
  std::erase(recent, *normal);
  recent.push_back(std::move(*normal));
  if (recent.size() > kMaxRecentWorkerSubmissions) {
    // Drops from the front, where the oldest are: with 33 entries and a limit of 32, just the
    // first goes.
    recent.erase(recent.begin(), recent.end() - kMaxRecentWorkerSubmissions);
  }
}

Error validatePersistentWorker(const PersistentWorker& w) {
  // Comes first because the rules below describe version 1 only.
  if (w.version != 1) return Errorf("unsupported worker metadata version %d", w.version);
  if (!validWorkerID(w.id)) return Errorf("invalid worker id %q", w.id);
  if (!requiredText(w.owner_session)) return Error::New("worker owner session is invalid");
  if (!requiredText(w.label)) return Error::New("worker label is invalid");
  TRY(validateExecutionIdentity(w));
  if (!w.transcript_ref.empty() && !validSubagentRef(w.transcript_ref)) {
    return Errorf("invalid subagent reference %q", w.transcript_ref);
  }
  // Equal times are allowed, as in a record that has not changed since its creation.
  if (w.created_at.IsZero() || w.updated_at.IsZero() || w.updated_at.Before(w.created_at)) {
    return Error::New("worker timestamps are invalid");
  }
  TRY(validateCapability(w.capability));
  // An empty id passes, since a run need not come from a submission that has one.
  if (auto active = normalizeWorkerSubmissionID(w.active_submission_id); !active) {
    return Errorf("active submission id is invalid: %w", active.error());
  }
  return validateRecentSubmissions(w.recent_submission_ids);
}

bool validPrefixedID(std::string_view id, std::string_view prefix) {
  // The id must be longer than the prefix, so "wk_" alone is refused. The character test then
  // covers the prefix too, which must itself consist of allowed characters.
  if (!id.starts_with(prefix) || id.size() <= prefix.size()) return false;
  return std::all_of(id.begin(), id.end(), idChar);
}

std::string newWorkerID(const Clock& clock) {
  return newTimestampedID("wk_", 8, clock);
}

std::string newWorkerRunToken() {
  return RandomHex(16);
}

bool validWorkerID(std::string_view id) {
  return validPrefixedID(id, "wk_");
}

}  // namespace kestrune::agent
