// The notices of remembered approvals and the undo of a saved rule. An undo id is
// what lets the front end take a rule back, so it must not be guessable: without
// secure randomness the notice simply offers no undo.
#include "base/format.h"
#include "base/hash.h"
#include "base/log.h"
#include "base/random.h"
#include "base/strings.h"
#include "control/approval_manager.h"
#include "control/controller.h"

namespace kestrune::control {
namespace {

constexpr size_t kUndoIDBytes = 16;

}  // namespace

void Controller::SetPermissionUndoRandom(std::function<Error(void* buf, size_t n)> fill) {
  std::lock_guard lock(permission_undo_mu_);
  undo_random_ = std::move(fill);
}

std::string Controller::registerPermissionUndo(std::string_view rule) {
  std::string trimmed(strings::TrimSpace(rule));
  if (trimmed.empty() || !on_forget_permission_) return "";
  std::function<Error(void*, size_t)> fill;
  {
    std::lock_guard lock(permission_undo_mu_);
    fill = undo_random_;
  }
  std::string bytes(kUndoIDBytes, '\0');
  if (!fill) {
    RandomFill(bytes.data(), bytes.size());
  } else if (Error err = fill(bytes.data(), bytes.size())) {
    log::Warn("controller: permission undo id", {{"err", err}});
    return "";
  }
  std::string id = HexEncode(bytes);
  std::lock_guard lock(permission_undo_mu_);
  permission_undos_[id] = PermissionUndo{std::move(trimmed), false};
  return id;
}

Error Controller::UndoRememberedPermission(std::string_view undo_id) {
  std::string id(strings::TrimSpace(undo_id));
  std::string rule;
  {
    std::lock_guard lock(permission_undo_mu_);
    auto it = permission_undos_.find(id);
    if (it == permission_undos_.end()) return Error::New("permission undo is unavailable or already used");
    if (it->second.in_flight) return Error::New("permission undo is already in progress");
    it->second.in_flight = true;
    rule = it->second.rule;
  }
  // The settings file is rewritten without the lock; the in-flight mark keeps a
  // second undo of the same id out meanwhile.
  Error err =
      on_forget_permission_ ? on_forget_permission_(rule) : Error::New("permission undo is unavailable");
  if (err) {
    std::lock_guard lock(permission_undo_mu_);
    permission_undos_[id].in_flight = false;
    return err;
  }
  approval_->revokeSessionRule(rule);
  std::lock_guard lock(permission_undo_mu_);
  permission_undos_.erase(id);
  return {};
}

void Controller::emitRememberResult(const RememberResult& result) {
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
    std::string undo = registerPermissionUndo(result.Rule);
    if (!undo.empty()) {
      e.permission_rule_change = event::PermissionRuleChange{
          undo, std::string(strings::TrimSpace(result.Rule)), approval_->persistenceScope()};
    }
    sink_->Emit(e);
    return;
  }
  if (!strings::TrimSpace(result.CoveredBy).empty()) {
    emitNotice(event::Level::kInfo, Sprintf("permission already covered in %s: %s", label, result.CoveredBy));
  }
}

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
