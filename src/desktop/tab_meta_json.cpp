// TabMeta as the page reads it: lower camel case keys in a fixed order, optional
// ones left out when empty.
#include "desktop/tab_meta.h"

namespace kestrune::desktop {

namespace {

void putMetaText(Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}
void PutFlag(Json& j, const char* key, bool v) {
  if (v) j[key] = true;
}
template <class N>
void PutNumber(Json& j, const char* key, N v) {
  if (v != 0) j[key] = v;
}

}  // namespace

Json ToJson(const TabMeta& m) {
  Json j = Json::object();
  j["id"] = m.id;
  j["sessionId"] = m.session_id;
  j["bindingId"] = m.binding_id;
  j["scope"] = m.scope;
  j["workspaceRoot"] = m.workspace_root;
  j["workspaceName"] = m.workspace_name;
  putMetaText(j, "workspacePath", m.workspace_path);
  putMetaText(j, "gitBranch", m.git_branch);
  j["topicId"] = m.topic_id;
  j["topicTitle"] = m.topic_title;
  putMetaText(j, "sessionPath", m.session_path);
  PutFlag(j, "readOnly", m.read_only);
  putMetaText(j, "projectColor", m.project_color);
  j["label"] = m.label;
  j["ready"] = m.ready;
  j["running"] = m.running;
  PutFlag(j, "pendingPrompt", m.pending_prompt);
  PutNumber(j, "backgroundJobs", m.background_jobs);
  PutFlag(j, "cancelRequested", m.cancel_requested);
  j["cancellable"] = m.cancellable;
  putMetaText(j, "submissionId", m.submission_id);
  PutNumber(j, "runGeneration", m.run_generation);
  PutNumber(j, "turnStartedAt", m.turn_started_at);
  j["mode"] = m.mode;
  j["collaborationMode"] = m.collaboration_mode;
  j["toolApprovalMode"] = m.tool_approval_mode;
  j["tokenMode"] = m.token_mode;
  j["studentMode"] = m.student_mode;
  j["skillProfile"] = m.skill_profile;
  putMetaText(j, "goal", m.goal);
  putMetaText(j, "goalStatus", m.goal_status);
  if (m.auto_research) j["autoResearch"] = *m.auto_research;
  PutFlag(j, "recovered", m.recovered);
  putMetaText(j, "recoveryReason", m.recovery_reason);
  putMetaText(j, "recoveryDigest", m.recovery_digest);
  putMetaText(j, "recoveryParentId", m.recovery_parent_id);
  putMetaText(j, "startupErr", m.startup_err);
  j["active"] = m.active;
  j["cwd"] = m.cwd;
  return j;
}

Json ToJson(const std::vector<TabMeta>& metas) {
  Json out = Json::array();
  for (const TabMeta& m : metas) out.push_back(ToJson(m));
  return out;
}

}  // namespace kestrune::desktop
