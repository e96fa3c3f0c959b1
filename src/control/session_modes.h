// The session's modes and turn settings as its host asks for them: plan mode (the
// approvals keep it), auto-plan (the planner's setting), the languages of answers and
// reasoning (told to the composer, then to the agent) and the memory compiler (the
// management's switch). This is the one face a host holds of those owners.
//
//   SessionModes modes(approvals, planner, composer, agent, management);
//   modes.SetResponseLanguage("zh-CN");
//
// It keeps no state and takes no lock: the owners lock for themselves.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "control/session_api.h"

namespace kestrune::control {

class AutoPlanner;
class ManagementCommands;
class SessionAgent;
class SessionApprovals;
class SessionComposer;

class SessionModes final : public SessionModesAPI {
 public:
  // The other owners must outlive it; the auto-planner is its own, since nothing else
  // the session makes holds it (the orchestrated turn is handed it by the host).
  SessionModes(SessionApprovals& approvals, std::shared_ptr<AutoPlanner> planner, SessionComposer& composer,
               SessionAgent& agent, ManagementCommands& management)
      : approvals_(approvals),
        planner_(std::move(planner)),
        composer_(composer),
        agent_(agent),
        management_(management) {}

  const std::shared_ptr<AutoPlanner>& Planner() const { return planner_; }

  bool PlanMode() const override;
  // Plan mode as turns read it; the approvals are told.
  void SetPlanMode(bool on) override;
  void SetAutoPlan(std::string_view value) override;
  // Each normalised, for the composer and then the agent.
  void SetResponseLanguage(std::string_view text) override;
  void SetReasoningLanguage(std::string_view text) override;
  void SetMemoryCompilerEnabled(bool on) override;
  void SetMemoryCompilerVerbosity(std::string_view text) override;

 private:
  SessionApprovals& approvals_;
  const std::shared_ptr<AutoPlanner> planner_;
  SessionComposer& composer_;
  SessionAgent& agent_;
  ManagementCommands& management_;
};

}  // namespace kestrune::control
