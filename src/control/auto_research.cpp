/*
 * Ties a goal to a research task in the store and keeps that task up to date as turns run. Ensure
 * finds or creates the task, and its id is then passed to the other methods, as the object itself
 * remembers no current task. After a turn, evidence blocks are parsed out of the model's reply and
 * recorded, and progress is the difference between the accepted findings before and after.
 * Finalize turns the goal's closing notice into a final status. Without a store or with a blank
 * task id the methods do nothing or return an empty answer, and store failures mostly end in a log
 * line or a notice.
 */
#include "control/auto_research.h"

#include <algorithm>

#include "autoresearch/store.h"
#include "base/format.h"
#include "base/json_table.h"
#include "base/log.h"
#include "base/strings.h"

namespace kestrune::control {
namespace {

// Both tags are matched exactly, case included. Parsing and stripping share them, so what is
// recorded as evidence is also what disappears from the summary.
constexpr std::string_view kOpenTag = "<autoresearch-evidence>";
constexpr std::string_view kCloseTag = "</autoresearch-evidence>";
// A goal that contains this path anywhere is taken to refer to a stored task.
constexpr std::string_view kTaskReference = ".kestrune/autoresearch/";
// Counted in bytes, so text outside ASCII gets fewer characters.
constexpr size_t kDirectionBytes = 160;
const Error kErrNoActiveTask = Error::New("autoresearch: no active task");

// The flat shape of a block in the reply; FromBlock splits it into the criterion id and the
// evidence. accepted starts as false, so acceptance has to be stated.
struct EvidenceBlock {
  std::string criterion_id, id, kind, summary, source, command;
  std::vector<std::string> paths;
  bool accepted = false;
};
constexpr auto kEvidenceBlockFields = json::Fields(
    json::Field{"criterion_id", &EvidenceBlock::criterion_id}, json::Field{"id", &EvidenceBlock::id},
    json::Field{"kind", &EvidenceBlock::kind}, json::Field{"summary", &EvidenceBlock::summary},
    json::Field{"source", &EvidenceBlock::source}, json::Field{"command", &EvidenceBlock::command},
    json::Field{"paths", &EvidenceBlock::paths}, json::Field{"accepted", &EvidenceBlock::accepted});
// Only ever read: a block is the model's, never written back.
Error DecodeBlock(const Json& j, EvidenceBlock* out) {
  return json::Decode(j, out, kEvidenceBlockFields, "autoResearchEvidenceBlock");
}

AutoResearchEvidenceBlock FromBlock(EvidenceBlock b) {
  // Filled by position, so the order must follow the fields of the evidence struct. Swapping two
  // of the strings would still compile and put text in the wrong field.
  return {std::move(b.criterion_id),
          {std::move(b.id), std::move(b.kind), std::move(b.summary), std::move(b.source),
           std::move(b.command), std::move(b.paths), b.accepted}};
}

// One block body: an array of objects, else one object, else nothing.
std::vector<AutoResearchEvidenceBlock> ParseBody(std::string_view body) {
  auto parsed = ParseJson(body);
  if (!parsed) return {};
  std::vector<AutoResearchEvidenceBlock> out;
  if (parsed->is_array()) {
    for (const auto& element : *parsed) {
      EvidenceBlock b;
      // One bad element discards the whole array, including those already decoded: a good entry
      // followed by a bad one yields nothing.
      if (DecodeBlock(element, &b)) return {};
      out.push_back(FromBlock(std::move(b)));
    }
    return out;
  }
  EvidenceBlock b;
  if (DecodeBlock(*parsed, &b)) return {};
  out.push_back(FromBlock(std::move(b)));
  return out;
}

// s cut to at most n bytes, never inside a character.
std::string_view CutAtCharacter(std::string_view s, size_t n) {
  // From here on the text is longer than n, so the loop below stops at the limit and not at the
  // end of the text.
  if (s.size() <= n) return s;
  size_t end = 0;
  while (end < s.size()) {
    strings::DecodedRune d = strings::DecodeRune(s, end);
    // With n = 160 and a three-byte character starting at byte 159, 159 + 3 is over the limit, so
    // the cut falls at 159.
    if (end + d.size > n) break;
    end += d.size;
  }
  return s.substr(0, end);
}

// The default criteria of a new task: the outcome and its verification need evidence.
autoresearch::CreateOptions DefaultTaskOptions() {
  autoresearch::CreateOptions opts;
  opts.allowed_operations = {true, false, false};
  opts.success_criteria = {
      {"objective_evidence",
       "The goal outcome is supported by direct evidence, such as inspected code, reproduced behavior, "
       "source "
       "material, or concrete findings.",
       true, std::nullopt},
      {"verification",
       "The result has relevant verification evidence, such as tests, commands, benchmarks, manual checks, "
       "or a "
       "documented reason why verification is not applicable.",
       true, std::nullopt},
  };
  return opts;
}

}  // namespace

// Collects the blocks in the order they stand. A body that doesn't decode adds nothing and the
// scan goes on; an opening tag without a closing one ends it, keeping the blocks found before.
std::vector<AutoResearchEvidenceBlock> ParseAutoResearchEvidenceBlocks(std::string_view text) {
  std::vector<AutoResearchEvidenceBlock> out;
  size_t pos = 0;
  while (true) {
    size_t open = text.find(kOpenTag, pos);
    if (open == std::string_view::npos) break;
    size_t body = open + kOpenTag.size();
    // The first closing tag after the opening one ends the block, so a second opening tag in
    // between is just part of the body.
    size_t close = text.find(kCloseTag, body);
    if (close == std::string_view::npos) break;
    std::string_view inner = strings::TrimSpace(text.substr(body, close - body));
    if (!inner.empty()) {
      auto blocks = ParseBody(inner);
      std::move(blocks.begin(), blocks.end(), std::back_inserter(out));
    }
    pos = close + kCloseTag.size();
  }
  return out;
}

// Removes tags and bodies and joins the text around them with nothing in between: "a", a block and
// "b" give "ab".
std::string StripAutoResearchEvidenceBlocks(std::string_view text) {
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t open = text.find(kOpenTag, pos);
    if (open == std::string_view::npos) break;
    out.append(text.substr(pos, open - pos));
    size_t close = text.find(kCloseTag, open + kOpenTag.size());
    // An unclosed block loses everything from its opening tag to the end, so half-written JSON
    // can't turn up in the summary.
    if (close == std::string_view::npos) return out;
    pos = close + kCloseTag.size();
  }
  out.append(text.substr(pos));
  return out;
}

// Picks the first line that says something, after the evidence blocks are gone. Blank lines and
// goal markers are skipped, whatever the marker's case: "[Goal: x]" followed by "  Fixed the
// parser" gives "Fixed the parser". If no line is left, a fixed phrase stands in.
std::string AutoResearchDirectionSummary(std::string_view reply) {
  for (const auto& line : strings::Split(StripAutoResearchEvidenceBlocks(reply), "\n")) {
    std::string_view trimmed = strings::TrimSpace(line);
    if (trimmed.empty() || strings::ToLower(trimmed).starts_with("[goal:")) continue;
    // The task files are UTF-8 JSON: a character cut in two would reach them garbled.
    return std::string(CutAtCharacter(trimmed, kDirectionBytes));
  }
  return "turn completed";
}

bool NamesAutoResearchTask(std::string_view goal) {
  return strings::Contains(goal, kTaskReference);
}

// The store is a plain pointer that isn't freed here and must outlive this object; it may be null.
// The clock and the notifier are called without a check, so both must be set.
AutoResearchTasks::AutoResearchTasks(autoresearch::Store* store, std::function<Time()> now, Notify notify)
    : store_(store), now_(std::move(now)), notify_(std::move(notify)) {}

// Returns the id of the task a goal should work on, or an error text, or neither. The order
// matters: a running task wins, then one named by the goal, and only then is a new one made, so
// repeated calls don't pile up tasks.
ResearchAttach AutoResearchTasks::Ensure(std::string_view goal, GoalResearchMode mode,
                                         std::string_view running_task, const Judge& judge) const {
  std::string_view text = strings::TrimSpace(goal);
  if (text.empty() || !store_) return {};
  // In auto mode a given judge replaces the path check and isn't added to it. An explicit research
  // mode skips both.
  const bool research =
      mode == GoalResearchMode::kResearch ||
      (mode == GoalResearchMode::kAuto && (judge ? judge(text) : NamesAutoResearchTask(text)));
  if (!research) return {};
  if (!strings::TrimSpace(running_task).empty()) return {std::string(running_task), ""};
  autoresearch::ResumeResult resumed = store_->ResumeFromGoalText(text);
  if (resumed.err) {
    log::Warn("controller: resume autoresearch task", {{"err", resumed.err}});
    // Stops here instead of going on to create: the goal pointed at a task that couldn't be
    // resumed, and a new one would silently take its place.
    return {"", resumed.err.Text()};
  }
  if (resumed.task) {
    notify_("autoresearch task resumed: " + resumed.task->id, false);
    return {resumed.task->id, ""};
  }
  auto created = store_->CreateTask(text, DefaultTaskOptions());
  // Unlike a failed resume, this is only logged. The result is the same empty one as for a goal
  // that needs no research.
  if (!created) {
    log::Warn("controller: create autoresearch task", {{"err", created.error()}});
    return {};
  }
  notify_("autoresearch task created: " + created->id, false);
  return {created->id, ""};
}

void AutoResearchTasks::Heartbeat(std::string_view task, std::string_view status,
                                  std::string_view message) const {
  if (!store_ || strings::TrimSpace(task).empty()) return;
  auto summary = store_->Summary(task);
  // If the summary can't be read the beat is still written, with iteration 0.
  autoresearch::Heartbeat beat{std::string(status), summary ? summary->iteration : 0, std::string(message),
                               now_()};
  if (Error err = store_->AppendHeartbeat(task, beat)) {
    log::Warn("controller: append autoresearch heartbeat",
              {{"task_id", task}, {"status", status}, {"err", err}});
  }
}

// Nothing returned means the ids are unknown, while an empty set means none is accepted.
// RecordTurnProgress relies on that difference.
std::optional<std::set<std::string>> AutoResearchTasks::AcceptedIDs(std::string_view task) const {
  if (!store_ || strings::TrimSpace(task).empty()) return std::nullopt;
  auto findings = store_->Findings(task, 0);
  if (!findings) {
    log::Warn("controller: read autoresearch findings", {{"task_id", task}, {"err", findings.error()}});
    return std::nullopt;
  }
  std::set<std::string> ids;
  for (const auto& f : *findings) {
    if (f.accepted) ids.insert(f.id);
  }
  return ids;
}

// Expects the ids that AcceptedIDs gave before the turn, and should run after the turn's evidence
// is recorded, or the new ids will be missed. With f1 before and f1, f2 now, only f2 is listed.
void AutoResearchTasks::RecordTurnProgress(std::string_view task,
                                           const std::optional<std::set<std::string>>& before,
                                           std::string_view reply) const {
  if (!store_ || strings::TrimSpace(task).empty()) return;
  autoresearch::Direction direction{AutoResearchDirectionSummary(reply), {}, now_()};
  // If the findings can't be read now, the direction is still recorded, just without evidence ids.
  if (auto now = AcceptedIDs(task)) {
    for (const auto& id : *now) {  // a std::set walks in ascending order
      // When the earlier ids are unknown, each accepted id counts as new.
      if (!before || !before->contains(id)) direction.accepted_evidence_ids.push_back(id);
    }
  }
  if (auto progress = store_->RecordDirection(task, direction); !progress) {
    log::Warn("controller: record autoresearch direction", {{"task_id", task}, {"err", progress.error()}});
  }
}

void AutoResearchTasks::RecordEvidenceFromReply(std::string_view task, std::string_view reply) const {
  if (!store_ || strings::TrimSpace(task).empty()) return;
  for (const auto& block : ParseAutoResearchEvidenceBlocks(reply)) {
    // A block that is refused is logged and the next is still tried, so one bad criterion id
    // doesn't cost the others.
    if (Error err = RecordEvidence(task, block.criterion_id, block.evidence)) {
      log::Warn("controller: record autoresearch evidence block",
                {{"task_id", task}, {"criterion_id", block.criterion_id}, {"err", err}});
    }
  }
}

// Fills the gaps in the input and passes the finding to the store, whose error goes back to the
// caller. Text fields are trimmed, while paths and the accepted flag go through as given.
Error AutoResearchTasks::RecordEvidence(std::string_view task, std::string_view criterion_id,
                                        const AutoResearchEvidenceInput& input) const {
  if (!store_ || strings::TrimSpace(task).empty()) return kErrNoActiveTask;
  auto or_default = [](std::string_view text, std::string_view fallback) {
    std::string_view trimmed = strings::TrimSpace(text);
    return std::string(trimmed.empty() ? fallback : trimmed);
  };
  autoresearch::Finding finding;
  // An id of only spaces counts as missing. A given id is used after trimming and isn't checked
  // against existing ones here.
  finding.id = strings::TrimSpace(input.id).empty() ? NextFindingID(task) : or_default(input.id, "");
  finding.kind = or_default(input.kind, "manual");
  finding.summary = or_default(input.summary, "");
  finding.source = or_default(input.source, "manual");
  finding.command = or_default(input.command, "");
  finding.paths = input.paths;
  finding.accepted = input.accepted;
  finding.created_at = now_();
  return store_->RecordEvidence(task, criterion_id, finding);
}

// Starts at the number of findings plus one and skips ids in use: with f1 and f3 stored it tries
// f3, finds it taken and returns f4. The loop ends because the taken ids are finite.
std::string AutoResearchTasks::NextFindingID(std::string_view task) const {
  auto findings = store_ ? store_->Findings(task, 0) : std::unexpected(kErrNoActiveTask);
  // The existing ids are unknown here, so the clock supplies a number far from the small counted
  // ones.
  if (!findings) return "f" + std::to_string(now_().UnixNano());
  std::set<std::string> taken;
  for (const auto& f : *findings) taken.insert(f.id);
  for (size_t n = findings->size() + 1;; n++) {
    std::string id = "f" + std::to_string(n);
    if (!taken.contains(id)) return id;
  }
}

// An empty result means nothing stands in the way, either because the task is ready or because
// there is none. Otherwise the causes are joined, as in "missing criteria: verification; blocked:
// no access", behind the common prefix.
std::string AutoResearchTasks::ReadinessFailure(std::string_view task) const {
  if (!store_ || strings::TrimSpace(task).empty()) return "";
  auto report = store_->Readiness(task);
  // A report that can't be read counts as not ready, so a store error can't let a goal pass as
  // finished.
  if (!report) return std::string(kReadinessFailurePrefix) + report.error().Text();
  if (report->ready) return "";
  std::vector<std::string> parts;
  if (!report->missing_criteria.empty())
    parts.push_back("missing criteria: " + strings::Join(report->missing_criteria, ", "));
  if (!report->blocked_reason.empty()) parts.push_back("blocked: " + report->blocked_reason);
  if (!report->errors.empty()) parts.push_back("state errors: " + strings::Join(report->errors, "; "));
  // Keeps the message from being a bare prefix when the report gives no cause.
  if (parts.empty()) parts.emplace_back("task is not ready");
  return std::string(kReadinessFailurePrefix) + strings::Join(parts, "; ");
}

// Recognises the goal's end by the exact wording of the notice. Other notices leave the task
// untouched, so rewording one of these texts where it is sent must be matched here.
void AutoResearchTasks::Finalize(std::string_view task, std::string_view goal_notice) const {
  if (!store_ || strings::TrimSpace(task).empty()) return;
  if (goal_notice == "goal complete") {
    markStatus(task, autoresearch::kStatusComplete, "",
               "autoresearch task completed: ", "autoresearch task completion update failed: ");
    return;
  }
  std::string_view reason = strings::TrimPrefix(goal_notice, "goal blocked: ");
  // TrimPrefix returns the text unchanged when the prefix isn't there, so a change in length means
  // it was. "goal blocked: no access" leaves "no access" as the reason.
  const bool blocked = reason.size() != goal_notice.size();
  if (!blocked && goal_notice != "goal continuation limit reached") return;
  // A prefix with nothing after it would leave no reason, and markStatus skips empty ones; the
  // whole notice is stored instead.
  if (reason.empty()) reason = goal_notice;
  markStatus(task, autoresearch::kStatusBlocked, reason,
             "autoresearch task blocked: ", "autoresearch task blocked update failed: ");
}

// Uses the store without a check, so callers must have made sure there is one. An empty reason
// stays out of the patch, as on completion. A failed update is sent to the user with the flag set
// to true.
void AutoResearchTasks::markStatus(std::string_view task, std::string_view status, std::string_view reason,
                                   std::string_view done_notice, std::string_view failed_notice) const {
  autoresearch::ProgressPatch patch;
  patch.status = std::string(status);
  if (!reason.empty()) patch.blocked_reason = std::string(reason);
  auto updated = store_->UpdateProgress(task, patch);
  if (updated) {
    notify_(std::string(done_notice) + std::string(task), false);
  } else {
    notify_(std::string(failed_notice) + updated.error().Text(), true);
  }
}

std::optional<autoresearch::Summary> AutoResearchTasks::Summary(std::string_view task) const {
  if (!store_ || strings::TrimSpace(task).empty()) return std::nullopt;
  auto summary = store_->Summary(task);
  if (summary) return std::move(*summary);
  // A task that can't be read is still returned, marked invalid with the error as its blocker, so
  // it stays visible instead of looking like no task.
  autoresearch::Summary invalid;
  invalid.task_id = std::string(task);
  invalid.status = autoresearch::kStatusInvalid;
  invalid.blocker = summary.error().Text();
  return invalid;
}

// No value means there is no store; an empty list can also mean that reading failed, which the log
// then shows.
std::optional<std::vector<autoresearch::Summary>> AutoResearchTasks::List() const {
  if (!store_) return std::nullopt;
  auto list = store_->ListSummaries();
  if (list) return std::move(*list);
  log::Warn("controller: list autoresearch tasks", {{"err", list.error()}});
  return std::vector<autoresearch::Summary>{};
}

std::optional<std::vector<autoresearch::Finding>> AutoResearchTasks::Findings(std::string_view task,
                                                                              int count) const {
  if (!store_ || strings::TrimSpace(task).empty()) return std::nullopt;
  // Negative counts become 0, the same value that AcceptedIDs and NextFindingID pass.
  auto findings = store_->Findings(task, count > 0 ? count : 0);
  if (findings) return std::move(*findings);
  // A read error looks like a task without findings, and unlike in List it isn't logged.
  return std::vector<autoresearch::Finding>{};
}

}  // namespace kestrune::control
