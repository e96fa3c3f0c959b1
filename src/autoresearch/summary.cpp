/*
 * Computes a task's readiness report and summary from its stored files on each call, and lists the
 * summaries of the tasks in the store directory. Both views join two sources: the evidence ids
 * linked in the task definition and the accepted flags in the findings log. A required criterion
 * is met once at least one linked id was accepted. ListSummaries finds the task folders and builds
 * each entry through Summary; the to_json functions set the keys these results have as JSON.
 */
#include "autoresearch/summary.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "autoresearch/store.h"
#include "autoresearch/task_files.h"
#include "autoresearch/task_id.h"
#include "fileutil/file.h"
#include "fileutil/os_error.h"

namespace kestrune::autoresearch {
namespace {

using AcceptedSet = std::set<std::string, std::less<>>;

// Every line counts, so a finding accepted later satisfies the criteria linked to it.
AcceptedSet acceptedFindingIDs(const std::vector<Finding>& findings) {
  AcceptedSet accepted;
  for (const Finding& f : findings) {
    // Acceptance only adds: an id logged first as not accepted and later as accepted is in the
    // set, and a later line with accepted false does not take it out.
    if (f.accepted) accepted.insert(f.id);
  }
  return accepted;
}

int64_t countAcceptedEvidence(const SuccessCriterion& c, const AcceptedSet& accepted) {
  // A criterion may have no evidence list at all, which counts the same as an empty one.
  if (!c.evidence_ids) return 0;
  return std::count_if(c.evidence_ids->begin(), c.evidence_ids->end(),
                       [&](const std::string& id) { return accepted.contains(id); });
}

std::string_view nextRequiredAction(const Progress& progress) {
  // The order decides. A blocked task reports its blocker whatever its stale count, and the higher
  // limit is tested first: 4 or more asks for input, 2 or 3 pivots, 0 or 1 continues.
  if (progress.status == kStatusBlocked) return kActionResolveBlocker;
  if (progress.stale_count >= 4) return kActionAskForInput;
  if (progress.stale_count >= 2) return kActionPivot;
  return kActionContinue;
}

// The directory names below the store directory, links and other files left out.
Result<std::vector<std::string>> listTaskDirs(const std::string& root) {
  auto dir = fileutil::File::Open(root, O_RDONLY | O_DIRECTORY);
  // A store directory that does not exist yet means no tasks, not a failure.
  if (!dir && fileutil::IsNotExist(dir.error())) return std::vector<std::string>();
  if (!dir) return Fail(Errorf("autoresearch: list tasks: %w", dir.error()));
  // fdopendir takes over the descriptor only when it succeeds. Until then the File keeps it, so
  // Release must come after the null check, or a failure would leak the descriptor.
  DIR* stream = ::fdopendir(dir->fd());
  if (stream == nullptr) return Fail(Errorf("autoresearch: list tasks: %w", fileutil::PathError("open", root, errno)));
  dir->Release();  // the stream owns the descriptor now
  std::vector<std::string> names;
  while (struct dirent* entry = ::readdir(stream)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // The check does not follow links, so a link to a directory is not taken for one. An entry
    // that disappears between readdir and this call is skipped too.
    if (::fstatat(::dirfd(stream), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
    // True means the name was refused as a task id. Such a folder has to be left out here, because
    // an error from Summary would end the whole listing.
    if (detail::validateTaskID(name)) continue;
    names.push_back(std::move(name));
  }
  ::closedir(stream);
  return names;
}

}  // namespace

void to_json(Json& j, const ReadinessReport& v) {
  j = Json{{"ready", v.ready},
           {"missing_criteria", v.missing_criteria},
           {"blocked_reason", v.blocked_reason},
           {"errors", v.errors}};
}

void to_json(Json& j, const CriterionSummary& v) {
  j = Json{{"id", v.id},
           {"description", v.description},
           {"required", v.required},
           {"evidence_count", v.evidence_count},
           {"status", v.status}};
}

void to_json(Json& j, const Summary& v) {
  j = Json{{"task_id", v.task_id},
           {"goal", v.goal},
           {"status", v.status},
           {"iteration", v.iteration},
           {"current_direction", v.current_direction},
           {"stale_count", v.stale_count},
           {"pivot_count", v.pivot_count},
           {"pivot_required", v.pivot_required},
           {"last_heartbeat_at", v.last_heartbeat_at},
           {"finding_count", v.finding_count},
           {"open_criteria", Json::array()},
           {"blocker", v.blocker},
           {"task_path", v.task_path},
           {"next_required_action", v.next_required_action}};
  // The key starts as an empty array, so a task with no open criteria gives [] and not null.
  for (const CriterionSummary& c : v.open_criteria) j["open_criteria"].push_back(c);
}

// Works in stages, and the first that finds an obstacle ends the report: validation errors, then a
// blocker, then missing criteria. A blocked task therefore does not list its missing criteria.
Result<ReadinessReport> Store::Readiness(std::string_view id) const {
  ValidationReport validation = TRY(ValidateTask(id));
  ReadinessReport report;
  if (!validation.valid) {
    for (const ValidationError& e : validation.errors) {
      // Gives text such as "progress.json:status: status is invalid".
      report.errors.push_back(e.file + ":" + e.field + ": " + e.error);
    }
    return report;
  }
  Task task = TRY(LoadTask(id));
  detail::StoreDir dir = TRY(detail::openTaskRoot(workspace_root_, id));
  Progress progress = TRY(detail::readProgress(dir, id));
  if (progress.status == kStatusBlocked) {
    // A blocked task without a reason gets a fixed text, so the field is never empty for a blocked
    // task.
    report.blocked_reason = progress.blocked_reason.empty() ? "task is blocked" : progress.blocked_reason;
    return report;
  }
  AcceptedSet accepted = acceptedFindingIDs(TRY(detail::readFindings(dir, id)));
  for (const SuccessCriterion& c : task.definition.success_criteria) {
    // One accepted finding is enough, and criteria that are not required never hold a task back.
    if (c.required && countAcceptedEvidence(c, accepted) == 0) report.missing_criteria.push_back(c.id);
  }
  report.ready = report.missing_criteria.empty() && report.errors.empty() && report.blocked_reason.empty();
  return report;
}

Result<autoresearch::Summary> Store::Summary(std::string_view id) const {
  Task task = TRY(LoadTask(id));
  detail::StoreDir dir = TRY(detail::openTaskRoot(workspace_root_, id));
  Progress progress = TRY(detail::readProgress(dir, id));
  std::vector<Finding> findings = TRY(detail::readFindings(dir, id));
  std::optional<Heartbeat> last = TRY(LastHeartbeat(id));

  // The type needs its namespace here because inside Store the plain name means this method.
  // pivot_required stays true as long as the stale count is 2 or more, while pivot_count rises
  // once per stale run. Without a heartbeat the time is the zero Time.
  autoresearch::Summary out{.task_id = std::string(id),
                            .goal = task.definition.goal,
                            .status = progress.status,
                            .iteration = progress.iteration,
                            .current_direction = progress.current_direction,
                            .stale_count = progress.stale_count,
                            .pivot_count = progress.pivot_count,
                            .pivot_required = progress.stale_count >= 2,
                            .last_heartbeat_at = last ? last->created_at : Time(),
                            .finding_count = static_cast<int64_t>(findings.size()),
                            .open_criteria = {},
                            .blocker = progress.blocked_reason,
                            .task_path = task.root,
                            .next_required_action = std::string(nextRequiredAction(progress))};
  AcceptedSet accepted = acceptedFindingIDs(findings);
  for (const SuccessCriterion& c : task.definition.success_criteria) {
    int64_t count = countAcceptedEvidence(c, accepted);
    if (!c.required || count > 0) continue;
    // Only required criteria with a count of 0 get here; linked findings that were not accepted
    // are not counted.
    out.open_criteria.push_back({c.id, c.description, c.required, count, std::string(kCriterionOpen)});
  }
  return out;
}

Result<std::vector<autoresearch::Summary>> Store::ListSummaries() const {
  std::vector<std::string> names = TRY(listTaskDirs(root_));
  // Directory order is not defined, so the names are sorted, in descending order.
  std::sort(names.begin(), names.end(), std::greater<>());
  std::vector<autoresearch::Summary> out;
  // One task that cannot be summarized fails the whole list; no partial result is returned.
  for (const std::string& name : names) out.push_back(TRY(Summary(name)));
  return out;
}

}  // namespace kestrune::autoresearch
