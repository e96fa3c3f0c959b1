/*
 * Works out where an install source lives and where its result belongs: the config file for a
 * scope, the default scope, and the absolute form of a local path. The answers hang on root_;
 * while it is blank, a request without an explicit scope gets "global".
 */
#include "base/filepath.h"
#include "base/strings.h"
#include "config/roots.h"
#include "installsource/install_tool.h"
#include "installsource/names.h"

namespace kestrune::installsource::detail {

std::string installSourceTool::configPath(std::string_view scope) const {
  if (scope == "global") {
    if (std::string user = config::UserConfigPath(); !user.empty()) return user;
  }
  return filepath::Join(root_, "kestrune.toml");
}

std::string installSourceTool::installScope(std::string_view kind, std::string_view source,
                                            const Request& req) const {
  if (req.scope_explicit && !req.scope.empty()) return req.scope;
  if (kind == "mcp") return isProjectMCPJSONSource(source) ? "project" : "global";
  return strings::TrimSpace(root_).empty() ? "global" : "project";
}

bool installSourceTool::isProjectMCPJSONSource(std::string_view source) const {
  if (isURL(source) || !strings::EqualFold(filepath::Base(source), ".mcp.json")) return false;
  if (strings::TrimSpace(root_).empty()) return false;
  auto abs_source = filepath::Abs(source);
  auto abs_root = filepath::Abs(root_);
  if (!abs_source || !abs_root) return false;
  // With root /w, /w/sub/.mcp.json gives "sub/.mcp.json" and counts as the project's, while
  // /x/.mcp.json gives "../x/.mcp.json" and does not.
  auto rel = filepath::Rel(filepath::Clean(*abs_root), *abs_source);
  if (!rel) return false;
  return *rel == ".mcp.json" || (*rel != ".." && !rel->starts_with("../"));
}

std::string installSourceTool::resolvePath(std::string_view path) const {
  std::string p(strings::TrimSpace(path));
  // The tilde must be expanded before the join below, or "~/a" would end up as a folder under
  // root_.
  if (p.starts_with("~/") || p.starts_with("~\\")) {
    p = filepath::Join(home_, p.substr(2));
  } else if (p == "~") {
    p = home_;
  }
  if (!p.starts_with('/')) p = filepath::Join(root_, p);
  auto abs = filepath::Abs(p);
  return abs ? filepath::Clean(*abs) : filepath::Clean(p);
}

}  // namespace kestrune::installsource::detail
