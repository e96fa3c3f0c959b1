// The research task behind a long-horizon goal, as the controller keeps it: deciding
// whether a goal gets one, creating it or resuming the one the goal text names, the
// heartbeats, evidence and direction of every turn, the readiness check that holds
// back completion, and marking the task when the goal ends. The task's files are the
// store's; every store failure during a turn is logged and the turn goes on.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "autoresearch/records.h"
#include "autoresearch/summary.h"
#include "base/error.h"
#include "base/timeutil.h"
#include "control/recognizers.h"

namespace kestrune::autoresearch {
class Store;
}

namespace kestrune::control {

inline constexpr std::string_view kReadinessFailurePrefix = "AutoResearch readiness check failed: ";

// Evidence as a caller or a reply hands it in.
struct AutoResearchEvidenceInput {
  std::string id;
  std::string kind;
  std::string summary;
  std::string source;
  std::string command;
  std::vector<std::string> paths;
  bool accepted = false;
};

// One object of an "<autoresearch-evidence>" block of a reply.
struct AutoResearchEvidenceBlock {
  std::string criterion_id;
  AutoResearchEvidenceInput evidence;
};

// The blocks in the order they appear, array elements in order; a block that is not
// JSON, and an unterminated one with all after it, give nothing.
std::vector<AutoResearchEvidenceBlock> ParseAutoResearchEvidenceBlocks(std::string_view text);
// text without its blocks; from an unterminated opening tag on, nothing is kept.
std::string StripAutoResearchEvidenceBlocks(std::string_view text);
// The first line of the reply that is neither evidence nor a goal marker, cut to the
// last whole character within 160 bytes; "turn completed" without one.
std::string AutoResearchDirectionSummary(std::string_view reply);
// Whether a goal of mode 0 names a research task's directory.
bool NamesAutoResearchTask(std::string_view goal);

// What attaching a task to a goal gave: the task (empty: none) and, when a named task
// could not be resumed, why.
struct ResearchAttach {
  std::string task_id;
  std::string resume_error;
};

class AutoResearchTasks {
 public:
  // failed: the text reports a store failure rather than a step of the task.
  using Notify = std::function<void(std::string text, bool failed)>;
  using Judge = std::function<bool(std::string_view goal)>;
  // store may be null: then nothing is kept and evidence is refused.
  AutoResearchTasks(autoresearch::Store* store, std::function<Time()> now, Notify notify);

  bool HasStore() const { return store_ != nullptr; }
  // running_task is the task of the same goal already running, if any; judge decides
  // a mode-0 goal.
  ResearchAttach Ensure(std::string_view goal, GoalResearchMode mode, std::string_view running_task,
                        const Judge& judge) const;

  void Heartbeat(std::string_view task, std::string_view status, std::string_view message) const;
  // nullopt when the findings cannot be read.
  std::optional<std::set<std::string>> AcceptedIDs(std::string_view task) const;
  void RecordTurnProgress(std::string_view task, const std::optional<std::set<std::string>>& before,
                          std::string_view reply) const;
  void RecordEvidenceFromReply(std::string_view task, std::string_view reply) const;
  Error RecordEvidence(std::string_view task, std::string_view criterion_id,
                       const AutoResearchEvidenceInput& input) const;
  std::string NextFindingID(std::string_view task) const;
  // Empty when the task is ready or there is none.
  std::string ReadinessFailure(std::string_view task) const;
  // Mirrors the goal's end, by its notice, into the task's status.
  void Finalize(std::string_view task, std::string_view goal_notice) const;

  // For the desktop; nullopt where there is no store (or task).
  std::optional<autoresearch::Summary> Summary(std::string_view task) const;
  std::optional<std::vector<autoresearch::Summary>> List() const;
  std::optional<std::vector<autoresearch::Finding>> Findings(std::string_view task, int count) const;

 private:
  void markStatus(std::string_view task, std::string_view status, std::string_view reason,
                  std::string_view done_notice, std::string_view failed_notice) const;

  autoresearch::Store* store_;
  std::function<Time()> now_;
  Notify notify_;
};

}  // namespace kestrune::control
