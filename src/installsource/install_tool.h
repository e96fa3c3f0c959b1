// The install_source tool object and the operations its parts share: the scope and
// configuration-file rules, path resolution, the plan identity, fetching, and the
// seams through which Execute reaches planning and applying. Internal to the package
// and its tests.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "installsource/install_source.h"
#include "installsource/names.h"
#include "installsource/records.h"
#include "installsource/request.h"
#include "netclient/fetch_guard.h"
#include "netclient/http.h"
#include "pathaudit/pathaudit.h"

namespace kestrune::installsource::detail {

// What planning gives: the actions in plan order and warnings.
struct Plan {
  std::vector<Action> actions;
  std::vector<std::string> warnings;  // in English, as the model reads them
  // A warning's words in each language ("en", "zh", "zh-TW"), by its English, for
  // the ones that are the program's own words.
  std::map<std::string, std::map<std::string, std::string>> warning_forms;
};

// Adds the warning, kept in English (KeptEnglishError), with its forms.
void AddWarning(std::vector<std::string>& warnings,
                std::map<std::string, std::map<std::string, std::string>>& forms, const Error& warning);

// Marks the action failed with err: in English as the model reads it, or, for a
// window's page (shown), as a person reads it with its forms in each language.
void FailAction(Action& a, const Error& err, bool shown);

// A planning step whose warnings survive its failure, for the steps whose caller
// keeps them either way.
struct Attempt {
  Plan plan;
  Error err;
};

struct GitHubRepoSource;
struct GitHubContentEntry;

// The folder a plugin package is installed from, and what removes it afterwards
// (empty when nothing was made for it).
struct PreparedSource {
  std::string dir;
  std::function<void()> cleanup;
};

using PlanFunc = std::function<Result<Plan>(const Context& ctx, const Request& req)>;
using ApplyFunc = std::function<Error(const Context& ctx, Action& action, const Request& req)>;

struct Deps {
  std::string root;
  std::string home;
  std::optional<netclient::Client> http;
  MCPConnector connect_mcp;
  OnDisconnectFunc on_disconnect;
  ApprovalFunc approval;
  std::optional<skill::RuntimeProfile> profile;
  netclient::FetchResolver resolve = netclient::SystemResolve;
  GitHubHosts github;
  // Tests stand in for planning and applying; empty uses the package's own.
  PlanFunc plan;
  ApplyFunc apply;
  // A person reads the answers (NewShownTool).
  bool shown = false;
};

class installSourceTool final : public tool::Tool {
 public:
  explicit installSourceTool(Deps deps);

  std::string Description() const override;
  tool::ExecuteResult Execute(const Context& ctx, std::string_view args) const override;
  std::string Name() const override { return std::string(kToolName); }
  bool ReadOnly() const override { return false; }
  std::string Schema() const override;

  const std::string& root() const { return root_; }
  const std::string& home() const { return home_; }
  const std::string& kestruneHome() const { return kestrune_home_; }

  std::string configPath(std::string_view scope) const;
  std::string installScope(std::string_view kind, std::string_view source, const Request& req) const;
  bool isProjectMCPJSONSource(std::string_view source) const;
  std::string resolvePath(std::string_view path) const;
  std::string computePlanID(const std::vector<Action>& actions, const Request& req) const;
  // One GET of address through the guarded client, at most 2 MiB.
  Result<std::string> fetchText(const Context& ctx, std::string_view address) const;

  const GitHubHosts& github() const { return github_; }

  // Planning: what the source is, then the actions for it. Nothing is written.
  Result<Plan> plan(const Context& ctx, const Request& req) const;
  Result<Plan> planURL(const Context& ctx, const Request& req) const;
  Result<Plan> planDownloadedURL(const Context& ctx, const std::string& address, const Request& req) const;
  Result<Plan> planLocal(const std::string& path, const pathaudit::FileInfo& info, const Request& req) const;
  Result<std::vector<Action>> localSkillActions(const std::string& path, const pathaudit::FileInfo& info,
                                                const Request& req) const;
  Result<Plan> localPluginPackageAction(const std::string& folder, const Request& req) const;
  Result<Plan> planGitHubPluginPackage(const Context& ctx, const Request& req) const;

  // GitHub repositories, walked through the contents API.
  Plan tryGitHubRepo(const Context& ctx, const Request& req) const;
  Attempt planGitHubSkillRepo(const Context& ctx, const std::string& branch, const Request& req,
                              const GitHubRepoSource& repo) const;
  Result<std::vector<GitHubContentEntry>> fetchGitHubContents(const Context& ctx, const std::string& branch,
                                                              const std::string& folder,
                                                              const std::string& owner,
                                                              const std::string& repo) const;

  // MCP server actions: every MCP source ends in mcpEntryAction.
  Action mcpEntryAction(const Request& req, config::PluginEntry entry, const std::string& source) const;
  Action remoteMCPAction(const std::string& address, const Request& req) const;
  Action localExecutableMCPAction(const std::string& path, const Request& req) const;
  Action packageMCPAction(const Request& req) const;

  // Skill actions and what the apply step asks of them.
  std::string skillProfileKey() const;
  Action skillAction(std::string_view mode, const Request& req, const SkillCandidate& candidate) const;
  Action skillRootAction(const std::string& root, std::vector<std::string> names, const Request& req) const;
  Result<std::string> skillInstallRoot(std::string_view scope) const;
  Result<std::string> skillCanonicalPath(std::string_view name, std::string_view scope) const;
  // The skill folder, its SKILL.md and the flat <name>.md: an install is refused
  // while any of them exists.
  Result<std::array<std::string, 3>> skillConflictTargets(std::string_view name,
                                                          std::string_view scope) const;
  skill::Options skillStoreOptions(std::vector<std::string> custom_paths, bool disable_builtins,
                                   std::ostream* diagnostics) const;
  // Marks action discoverable and indexed when the skill store finds the installed
  // skill; an error when it does not.
  Error verifySkill(std::string_view scope, const std::string& name, Action& action) const;

  // Carrying out one action, changed in place to say what was done.
  Error apply(const Context& ctx, Action& action, const Request& req) const;
  Error applySkillRoot(Action& a) const;
  Error applyCopySkill(Action& a) const;
  Error applyLinkSkill(Action& a) const;
  Error applyRemoveSkill(Action& a) const;
  Error applyRemoveSkillRoot(Action& a) const;
  Error applyInstallMCP(const Context& ctx, Action& a, const Request& req) const;
  Error applyRemoveMCP(Action& a) const;
  Error applyInstallPluginPackage(const Context& ctx, Action& a, const Request& req) const;
  Error applyRemovePluginPackage(Action& a, const Request& req) const;
  // A local folder as it is, or a shallow clone of a GitHub repository's branch.
  Result<PreparedSource> preparePluginSource(const Context& ctx, std::string_view source,
                                             const std::string& branch) const;

 private:
  Result<std::string> install(const Context& ctx, const Request& req) const;
  Response applyPlan(const Context& ctx, const Request& req, Plan plan, const std::string& plan_id) const;
  Response uninstall(const Request& req) const;
  std::vector<Action> uninstallActionsForScope(const Request& req, const std::string& scope) const;
  std::optional<std::string> resolveSkillPath(std::string_view name, std::string_view scope) const;
  // The canonical path of the action's skill, refused while any conflict target exists.
  Result<std::string> freeSkillPath(const Action& a) const;
  // Finishes or rolls back what installs that died half-way left, for every name
  // no live install holds. Best effort: failures are logged.
  void recoverInterrupted() const;
  Error stageSkill(const Action& a, const std::string& canonical,
                   const std::function<Error(const std::string& staging)>& fill) const;
  // Drops the record of name and what it installed; install_root is where its
  // folder or link stands ("" for a name no root can have).
  Error removePluginPackage(const std::string& name, const std::string& install_root) const;
  struct MCPInstall;
  Error restorePriorMCP(const MCPInstall& st) const;
  Error rollbackMCPReplace(Action& a, MCPInstall& st) const;
  std::optional<Action> registeredRootAction(const std::string& name, const std::string& scope,
                                             const std::string& config_path,
                                             const std::vector<std::string>& paths) const;

  std::string root_;
  std::string home_;
  std::string kestrune_home_;
  netclient::Client http_;
  MCPConnector connect_mcp_;
  OnDisconnectFunc on_disconnect_;
  ApprovalFunc approval_;
  std::optional<skill::RuntimeProfile> profile_;
  PlanFunc plan_seam_;
  ApplyFunc apply_seam_;
  GitHubHosts github_;
  bool shown_ = false;
};

}  // namespace kestrune::installsource::detail
