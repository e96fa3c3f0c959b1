// TabMeta as the page reads it: lower camel case keys in a fixed order, optional
// ones left out when empty.
#include "base/json_shape.h"
#include "base/json_table.h"
#include "desktop/tabs/tab_meta.h"

namespace kestrune::desktop {

namespace {

using json::Field;
using json::Omit;

// A field without an Omit mark is written whatever its value, so ready, running, cancellable,
// student_mode and active go out as false, and workspace_name even when blank. Omit::kZero drops
// false and 0, Omit::kEmpty drops blank strings and an empty notices list, and Omit::kAbsent drops
// an optional that holds no value. A missing readOnly therefore means false and a missing
// backgroundJobs means 0. A field added to TabMeta stays out of the encoded record until it has an
// entry here.
constexpr auto kTabMetaFields = json::Fields(
    Field{"id", &TabMeta::id}, Field{"sessionId", &TabMeta::session_id},
    Field{"bindingId", &TabMeta::binding_id}, Field{"scope", &TabMeta::scope},
    Field{"workspaceRoot", &TabMeta::workspace_root}, Field{"workspaceName", &TabMeta::workspace_name},
    Field{"workspacePath", &TabMeta::workspace_path, Omit::kEmpty},
    Field{"gitBranch", &TabMeta::git_branch, Omit::kEmpty}, Field{"topicId", &TabMeta::topic_id},
    Field{"topicTitle", &TabMeta::topic_title}, Field{"sessionPath", &TabMeta::session_path, Omit::kEmpty},
    Field{"readOnly", &TabMeta::read_only, Omit::kZero},
    Field{"projectColor", &TabMeta::project_color, Omit::kEmpty}, Field{"label", &TabMeta::label},
    Field{"ready", &TabMeta::ready}, Field{"running", &TabMeta::running},
    Field{"pendingPrompt", &TabMeta::pending_prompt, Omit::kZero},
    Field{"backgroundJobs", &TabMeta::background_jobs, Omit::kZero},
    Field{"cancelRequested", &TabMeta::cancel_requested, Omit::kZero},
    Field{"cancellable", &TabMeta::cancellable}, Field{"submissionId", &TabMeta::submission_id, Omit::kEmpty},
    Field{"runGeneration", &TabMeta::run_generation, Omit::kZero},
    Field{"turnStartedAt", &TabMeta::turn_started_at, Omit::kZero}, Field{"mode", &TabMeta::mode},
    Field{"collaborationMode", &TabMeta::collaboration_mode},
    Field{"toolApprovalMode", &TabMeta::tool_approval_mode}, Field{"tokenMode", &TabMeta::token_mode},
    Field{"studentMode", &TabMeta::student_mode}, Field{"skillProfile", &TabMeta::skill_profile},
    Field{"goal", &TabMeta::goal, Omit::kEmpty}, Field{"goalStatus", &TabMeta::goal_status, Omit::kEmpty},
    Field{"autoResearch", &TabMeta::auto_research, Omit::kAbsent},
    Field{"recovered", &TabMeta::recovered, Omit::kZero},
    Field{"recoveryReason", &TabMeta::recovery_reason, Omit::kEmpty},
    Field{"recoveryDigest", &TabMeta::recovery_digest, Omit::kEmpty},
    Field{"recoveryParentId", &TabMeta::recovery_parent_id, Omit::kEmpty},
    Field{"startupErr", &TabMeta::startup_err, Omit::kEmpty},
    Field{"unsaved", &TabMeta::unsaved, Omit::kZero},
    Field{"unsavedFolder", &TabMeta::unsaved_folder, Omit::kEmpty},
    Field{"workspaceGone", &TabMeta::workspace_gone, Omit::kZero},
    Field{"notices", &TabMeta::notices, Omit::kEmpty}, Field{"liveTurn", &TabMeta::live_turn, Omit::kAbsent},
    Field{"active", &TabMeta::active}, Field{"cwd", &TabMeta::cwd});

}  // namespace

KESTRUNE_WIRE_RECORD(TabMeta, kTabMetaFields, "TabMeta");

// The encoding is driven wholly by the table, so a change to a key or to its omission belongs
// there and not here.
Json ToJson(const TabMeta& m) {
  return json::Encoded(m, kTabMetaFields);
}

// Encodes each record through the single-tab overload and keeps the order of the input, so entry i
// of the array is metas[i].
Json ToJson(const std::vector<TabMeta>& metas) {
  // Starting from an explicit array makes an empty list of tabs encode as [], so a reader can loop
  // over the result without a special case.
  Json out = Json::array();
  for (const TabMeta& m : metas) out.push_back(ToJson(m));
  return out;
}

}  // namespace kestrune::desktop
