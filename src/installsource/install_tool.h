// The install_source tool object and the operations its parts share: the scope and
// configuration-file rules, path resolution, the plan identity, fetching, and the
// seams through which Execute reaches planning and applying. Internal to the package
// and its tests.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "installsource/install_source.h"
#include "installsource/records.h"
#include "installsource/request.h"
#include "netclient/fetch_guard.h"
#include "netclient/http.h"

namespace kestrune::installsource::detail {

// What planning gives: the actions in plan order and warnings.
struct Plan {
  std::vector<Action> actions;
  std::vector<std::string> warnings;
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
  // Tests stand in for planning and applying; empty uses the package's own.
  PlanFunc plan;
  ApplyFunc apply;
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

  // Planning and carrying out one action; later parts of the installer fill them.
  Result<Plan> plan(const Context& ctx, const Request& req) const;
  Error apply(const Context& ctx, Action& action, const Request& req) const;

 private:
  Result<std::string> install(const Context& ctx, const Request& req) const;
  Response applyPlan(const Context& ctx, const Request& req, Plan plan, const std::string& plan_id) const;
  Response uninstall(const Request& req) const;
  std::vector<Action> uninstallActionsForScope(const Request& req, const std::string& scope) const;
  std::optional<std::string> resolveSkillPath(std::string_view name, std::string_view scope) const;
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
};

}  // namespace kestrune::installsource::detail
