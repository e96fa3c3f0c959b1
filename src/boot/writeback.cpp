/*
 * Turns a remember or forget request into an edit of a settings file. Rules and plan-mode commands
 * are first compared with the stored entries, and the file is written only when none already
 * grants the request. That comparison and the new list are made inside one callback given to the
 * config module, so both rest on the same loaded settings. The outcome goes back through the
 * result's Path, CoveredBy, Saved and Err; failures to remember are logged as well, while a
 * failure to forget is only returned.
 */
#include "boot/writeback.h"

#include <filesystem>
#include <optional>

#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "config/load.h"
#include "config/lock.h"
#include "config/paths.h"
#include "config/plugin_source.h"
#include "config/save.h"
#include "config/setters.h"
#include "permission/policy.h"

namespace kestrune::boot {
namespace {

using strings::TrimSpace;
using AllowList = std::optional<std::vector<std::string>>;

std::vector<std::string> words(std::string_view text) {
  return strings::Fields(text);
}

}  // namespace

std::string rememberPermissionConfigPath(std::string_view root) {
  // Trimming only decides whether root is blank. The path is built from root as given, so spaces
  // around a non-blank root stay part of it.
  if (!TrimSpace(root).empty()) return (std::filesystem::path(root) / "kestrune.toml").string();
  std::string source = config::SourcePathForRoot(".");
  return source.empty() ? "kestrune.toml" : source;
}

std::string coveredPermissionRule(const std::vector<std::string>& stored, std::string_view rule) {
  for (const auto& entry : stored) {
    // The stored entry is the covering side here; pruneCoveredPermissionRules passes the same two
    // the other way round. A stored "Edit" covers "write_file(src/a.go)", so "Edit" is returned.
    if (permission::RuleCoversString(entry, rule)) return std::string(TrimSpace(entry));
  }
  return "";
}

std::vector<std::string> pruneCoveredPermissionRules(const std::vector<std::string>& stored,
                                                     std::string_view rule) {
  std::vector<std::string> kept;
  for (const auto& entry : stored) {
    // Entries that stay keep their order and their exact text. With "Edit" as rule,
    // "write_file(src/a.go)" goes and "Bash(git log:*)" stays.
    if (TrimSpace(entry).empty() || permission::RuleCoversString(rule, entry)) continue;
    kept.push_back(entry);
  }
  return kept;
}

std::string coveredPlanModeReadOnlyCommand(const std::vector<std::string>& stored, std::string_view prefix) {
  const std::vector<std::string> want = words(prefix);
  for (const auto& entry : stored) {
    const std::vector<std::string> have = words(entry);
    // An entry without words would lead every prefix, so it is skipped. The size test must come
    // before std::equal, which reads as many words from want as have holds.
    if (have.empty() || have.size() > want.size()) continue;
    // Whole words are compared, with case: "git" leads "git log", but "gi" and "Git" do not.
    if (std::equal(have.begin(), have.end(), want.begin())) return strings::Join(have, " ");
  }
  return "";
}

control::RememberResult rememberPermissionRule(std::string_view root, std::string_view rule) {
  control::RememberResult r;
  r.Path = rememberPermissionConfigPath(root);
  r.Rule = std::string(TrimSpace(rule));
  // Tells a rule that AddPermissionRule rejects from a failed load or save, since both come back
  // as err.
  bool refused = false;
  Error err = config::EditPermissionsSection(r.Path, [&](const config::Config& loaded) -> Result<AllowList> {
    r.CoveredBy = coveredPermissionRule(loaded.permissions.allow, r.Rule);
    // An empty optional leaves the file untouched, unlike an optional that holds an empty list.
    if (!r.CoveredBy.empty()) return AllowList{};
    config::Config edit;
    edit.permissions.allow = pruneCoveredPermissionRules(loaded.permissions.allow, r.Rule);
    if (Error add = config::AddPermissionRule(edit, "allow", r.Rule)) {
      refused = true;
      return Fail(add);
    }
    return AllowList(edit.permissions.allow);
  });
  if (refused) {
    log::Warn("persist permission rule", {{"rule", rule}, {"err", err.Text()}});
  } else if (err) {
    log::Warn("save config after permission rule", {{"err", err.Text()}});
  }
  r.Err = err;
  // Saved is false both after a failure and for a covered rule; Err and CoveredBy tell the two
  // apart.
  r.Saved = !err && r.CoveredBy.empty();
  return r;
}

Error forgetPermissionRule(std::string_view root, std::string_view rule_in) {
  const std::string path = rememberPermissionConfigPath(root);
  const std::string rule(TrimSpace(rule_in));
  // Without this check a blank rule would equal any blank stored entry after trimming and drop it.
  if (rule.empty()) return Error::New("forget permission rule: empty rule");
  bool dropped = false;
  Error err = config::EditPermissionsSection(path, [&](const config::Config& loaded) -> Result<AllowList> {
    std::vector<std::string> kept;
    for (const auto& entry : loaded.permissions.allow) {
      if (TrimSpace(entry) == rule) {
        dropped = true;
      } else {
        kept.push_back(entry);
      }
    }
    if (!dropped) return AllowList{};
    return AllowList(std::move(kept));
  });
  // A file that cannot be loaded holds no rule this session could have saved.
  if (!dropped) return Error::New("forget permission rule: rule is no longer saved");
  // Reached only once an entry has matched, so err here means that the shortened list could not be
  // stored.
  if (err) return Errorf("forget permission rule: %w", err);
  return {};
}

control::MCPReadOnlyTrustResult rememberMCPReadOnlyTrust(std::string_view root, std::string_view server,
                                                         std::string_view tool) {
  control::MCPReadOnlyTrustResult r;
  r.Server = std::string(TrimSpace(server));
  r.Tool = std::string(TrimSpace(tool));
  auto edit = config::TrustPluginReadOnlyToolInSourceForRoot(root, r.Server, r.Tool);
  if (!edit) {
    log::Warn("persist MCP read-only trust",
              {{"server", r.Server}, {"tool", r.Tool}, {"err", edit.error().Text()}});
    // A failed edit carries no path, so the file is looked up separately and the result can still
    // name it.
    r.Path = config::detail::pluginTOMLSourcePathForRoot(root, r.Server);
    r.Err = edit.error();
    return r;
  }
  r.Path = edit->path;
  // An unchanged file means the tool was trusted before, so the tool is reported as its own cover.
  if (edit->changed) {
    r.Saved = true;
  } else {
    r.CoveredBy = r.Tool;
  }
  return r;
}

control::PlanModeReadOnlyCommandTrustResult rememberPlanModeReadOnlyCommand(std::string_view root,
                                                                            std::string_view prefix) {
  control::PlanModeReadOnlyCommandTrustResult r;
  r.Prefix = std::string(TrimSpace(prefix));
  r.Path = rememberPermissionConfigPath(root);
  Error err = config::WithFileWriteLock(r.Path, [&]() -> Error {
    config::Config cfg = TRY(config::LoadFileForEdit(r.Path));
    // Checked after the load, so a blank prefix on a file that cannot be loaded reports the load
    // error.
    if (r.Prefix.empty()) return Error::New("empty plan-mode read-only command prefix");
    auto& stored = cfg.agent.plan_mode_read_only_commands;
    r.CoveredBy = coveredPlanModeReadOnlyCommand(stored, r.Prefix);
    if (!r.CoveredBy.empty()) return {};
    // stored refers into cfg, so the save below includes the new entry. Narrower commands are not
    // pruned: "git log --oneline" stays beside a new "git log".
    stored.push_back(r.Prefix);
    return config::SaveToLocked(cfg, r.Path);
  });
  if (err)
    log::Warn("persist plan-mode read-only command trust", {{"prefix", r.Prefix}, {"err", err.Text()}});
  r.Err = err;
  r.Saved = !err && r.CoveredBy.empty();
  return r;
}

}  // namespace kestrune::boot
