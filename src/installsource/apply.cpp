/*
 * Routes one planned action to the method that carries it out, first by its kind and then by its
 * action name, and hands back that method's error unchanged. The action is passed on by mutable
 * reference, so a handler can write results such as the target or tool count into it.
 */
#include "base/format.h"
#include "installsource/install_tool.h"

namespace kestrune::installsource::detail {

Error installSourceTool::apply(const Context& ctx, Action& action, const Request& req) const {
  if (action.kind == "skill") {
    if (action.action == "copy_skill") return applyCopySkill(action);
    if (action.action == "link_skill") return applyLinkSkill(action);
    if (action.action == "remove_skill") return applyRemoveSkill(action);
    if (action.action == "remove_skill_root") return applyRemoveSkillRoot(action);
    if (action.action == "register_skill_root") return applySkillRoot(action);
    // Each kind ends in its own return, so kind "skill" with an unheard-of action name is never
    // reported as an unknown kind.
    return Errorf("unknown skill action %q", action.action);
  }
  if (action.kind == "mcp") {
    if (action.action == "install_mcp_server") return applyInstallMCP(ctx, action, req);
    if (action.action == "remove_mcp_server") return applyRemoveMCP(action);
    return Errorf("unknown mcp action %q", action.action);
  }
  if (action.kind == "plugin") {
    if (action.action == "install_plugin_package") return applyInstallPluginPackage(ctx, action, req);
    if (action.action == "remove_plugin_package") return applyRemovePluginPackage(action, req);
    return Errorf("unknown plugin action %q", action.action);
  }
  return Errorf("unknown install action kind %q", action.kind);
}

}  // namespace kestrune::installsource::detail
