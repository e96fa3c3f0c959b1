// The skill store: Markdown playbooks found in an ordered list of folders (the
// workspace's conventional folders, configured ones, the configuration home) and in
// the built-in table. The store keeps no cache: every listing reads the disk again,
// so a skill written during a session is found by the next lookup.
//
//   skill::Store store = skill::New({.project_root = root, .disabled_names = names});
//   if (auto s = store.Read("deploy")) Use(s->body);
#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kestrune::skill {

using Scope = std::string;  // "project", "custom", "global" or "builtin"
inline constexpr std::string_view kScopeProject = "project";
inline constexpr std::string_view kScopeCustom = "custom";
inline constexpr std::string_view kScopeGlobal = "global";
inline constexpr std::string_view kScopeBuiltin = "builtin";

using RunAs = std::string;  // "inline" or "subagent"
inline constexpr std::string_view kRunInline = "inline";
inline constexpr std::string_view kRunSubagent = "subagent";

using PathStatus = std::string;  // "ok", "missing", "not-directory" or "unreadable"

struct Skill {
  std::string name;
  std::string description;
  std::string body;
  Scope scope;
  std::string path;  // the file read, "(builtin)" for built-ins
  std::vector<std::string> allowed_tools;
  RunAs run_as = std::string(kRunInline);
  std::string model;
  std::string effort;
  std::vector<std::string> triggers;
  std::vector<std::string> negative_triggers;
  std::string auto_use;
  bool needs_fresh_data = false;
  std::string cost;

  bool IsSubagent() const { return run_as == kRunSubagent; }
  bool operator==(const Skill&) const = default;
};

struct Root {
  std::string dir;
  Scope scope;
  int priority = 0;
  PathStatus status;
  bool operator==(const Root&) const = default;
};

// Writes the content of a new skill file to the open descriptor fd; tests swap it
// to make a write fail part-way.
using ContentWriter = std::function<Error(int fd, std::string_view content)>;

struct Options {
  std::string home_dir;
  std::string kestrune_home_dir;
  std::string project_root;  // empty: no project scope
  std::vector<std::string> custom_paths;
  std::vector<std::string> explicit_project_paths;
  std::vector<std::string> explicit_global_paths;
  bool disable_project_conventions = false;
  bool disable_global_conventions = false;
  std::string global_install_root;
  std::string project_install_root;
  std::vector<std::string> excluded_paths;
  std::vector<std::string> disabled_names;
  int max_depth = 0;  // 0 means 3
  bool disable_builtins = false;
  std::ostream* warnings = nullptr;  // null: the process's standard error
  ContentWriter write_content;       // empty: write it whole
};

// The skill overrides of one runtime mode.
struct RuntimeProfile {
  std::string key;
  std::vector<std::string> explicit_project_paths;
  std::vector<std::string> explicit_global_paths;
  std::vector<std::string> custom_paths;
  std::vector<std::string> excluded_paths;
  std::vector<std::string> disabled_names;
  bool disable_project_conventions = false;
  bool disable_global_conventions = false;
  std::string project_install_root;
  std::string global_install_root;

  Options StoreOptions(Options base) const;
};

bool IsValidName(std::string_view name);

class Store {
 public:
  bool HasProjectScope() const { return !project_root_.empty(); }
  std::vector<Root> Roots() const;
  std::vector<Skill> List() const;
  std::optional<Skill> Read(std::string_view name) const;
  Result<std::string> Create(std::string_view name, std::string_view scope) const;
  Result<std::string> CreateWithContent(std::string_view name, std::string_view scope,
                                        std::string_view content) const;
  // The skill file at path parsed as a package file of the given default name, as a
  // listing would read it; none when it cannot be read.
  std::optional<Skill> ReadFile(const std::string& path, std::string_view default_name,
                                std::string_view scope) const;

 private:
  friend Store New(Options opts);
  struct DiscoveryRoot {
    std::string dir;
    std::string scope;
    bool require_flat_marker = false;
    bool workspace_own = false;  // a conventional folder of the workspace
  };
  std::vector<DiscoveryRoot> discoveryRoots() const;
  std::string installRoot(std::string_view scope, Error* err) const;

  std::string home_;
  std::string kestrune_home_;
  std::string project_root_;
  std::vector<std::string> custom_;
  std::vector<std::string> explicit_project_;
  std::vector<std::string> explicit_global_;
  bool no_project_conventions_ = false;
  bool no_global_conventions_ = false;
  std::string global_install_;
  std::string project_install_;
  std::set<std::string> excluded_;
  std::set<std::string> disabled_;
  int depth_ = 3;
  bool no_builtins_ = false;
  std::ostream* warn_ = nullptr;
  ContentWriter write_content_;
};

// Never fails.
Store New(Options opts);

// The starter template that Create writes.
std::string StarterTemplate(std::string_view name);

}  // namespace kestrune::skill
