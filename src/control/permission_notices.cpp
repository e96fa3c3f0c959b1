// The notices of remembered approvals, each saved rule with its undo id, and the
// undo of a saved rule.
#include "base/format.h"
#include "base/strings.h"
#include "control/approval_manager.h"
#include "control/controller.h"

#include "control/permission_undos.h"
#include "event/sink.h"

namespace kestrune::control {
void Controller::SetPermissionUndoRandom(std::function<Error(void* buf, size_t n)> fill) {
  permission_undos_->SetRandom(std::move(fill));
}

std::string Controller::registerPermissionUndo(std::string_view rule) { return permission_undos_->Register(rule); }

// The callback runs only after the forget function has succeeded, and it gets the trimmed rule
// kept at registration, not text from the caller. Session grants therefore go only once the saved
// rule is gone; after a failed forget both stay.
Error Controller::UndoRememberedPermission(std::string_view undo_id) {
  return permission_undos_->Undo(undo_id, [&](const std::string& rule) { approval_->revokeSessionRule(rule); });
}

void Controller::emitRememberResult(const RememberResult& result) {
  // A result with an error stops here whatever its other fields say, so a failed save never
  // registers an undo id.
  if (result.Err) {
    emitNotice(event::Level::kWarn, Sprintf("permission save failed for %s: %v", result.Rule, result.Err));
    return;
  }
  std::string label = RememberConfigDisplayPath(result.Path);
  if (result.Saved) {
    event::Event e;
    e.kind = event::Kind::kNotice;
    e.level = event::Level::kInfo;
    e.text = Sprintf("permission saved to %s: %s", label, result.Rule);
    // Registered before the event goes out, so the id already works when the front end receives
    // it.
    std::string undo = registerPermissionUndo(result.Rule);
    // An empty id means no undo can be offered. The notice is still emitted, just without
    // permission_rule_change.
    if (!undo.empty()) {
      e.permission_rule_change = event::PermissionRuleChange{
          undo, std::string(strings::TrimSpace(result.Rule)), approval_->persistenceScope()};
    }
    sink_->Emit(e);
    return;
  }
  // A result that neither failed, nor saved, nor names a covering rule produces no notice; a
  // CoveredBy of blanks counts as none.
  if (!strings::TrimSpace(result.CoveredBy).empty()) {
    emitNotice(event::Level::kInfo, Sprintf("permission already covered in %s: %s", label, result.CoveredBy));
  }
}

// Server and tool are trimmed once for all the messages, so " docs " and " search " read
// "docs/search". The covered message prints CoveredBy in the tool's place.
void Controller::emitMCPReadOnlyTrustResult(const MCPReadOnlyTrustResult& result) {
  std::string server(strings::TrimSpace(result.Server));
  std::string tool(strings::TrimSpace(result.Tool));
  if (result.Err) {
    emitNotice(event::Level::kWarn,
               Sprintf("MCP read-only trust save failed for %s/%s: %v", server, tool, result.Err));
    return;
  }
  std::string label = RememberConfigDisplayPath(result.Path);
  if (result.Saved) {
    emitNotice(event::Level::kInfo, Sprintf("MCP read-only trust saved to %s: %s/%s", label, server, tool));
  } else if (!strings::TrimSpace(result.CoveredBy).empty()) {
    emitNotice(event::Level::kInfo,
               Sprintf("MCP read-only trust already saved in %s: %s/%s", label, server, result.CoveredBy));
  }
}

// The path is printed as it stands here, without RememberConfigDisplayPath: "/ws/kestrune.toml"
// stays a path instead of becoming "project config".
void Controller::emitPlanModeReadOnlyCommandTrustResult(const PlanModeReadOnlyCommandTrustResult& result) {
  std::string prefix(strings::TrimSpace(result.Prefix));
  if (result.Err) {
    emitNotice(event::Level::kWarn,
               Sprintf("plan-mode read-only command trust save failed for %s: %v", prefix, result.Err));
  } else if (result.Saved) {
    emitNotice(event::Level::kInfo,
               Sprintf("plan-mode read-only command trust saved to %s: %s", result.Path, prefix));
  } else if (!strings::TrimSpace(result.CoveredBy).empty()) {
    emitNotice(event::Level::kInfo, Sprintf("plan-mode read-only command trust already saved in %s: %s",
                                            result.Path, result.CoveredBy));
  }
}

}  // namespace kestrune::control
