// Building a store: options resolved once into the folders, sets and limits that
// every later listing uses.
#include <algorithm>
#include <iostream>

#include "base/filepath.h"
#include "base/strings.h"
#include "config/accessors.h"
#include "config/paths.h"
#include "config/roots.h"
#include "skill/skill.h"

namespace kestrune::skill {
namespace {

std::string resolvePath(std::string_view entry, const std::string& home, const std::string& base) {
  std::string p(strings::TrimSpace(entry));
  if (p.empty()) return "";
  if (p == "~") {
    p = home;
  } else if (strings::HasPrefix(p, "~/") || strings::HasPrefix(p, "~\\")) {
    p = filepath::Join(home, p.substr(2));
  }
  if (!strings::HasPrefix(p, "/")) p = filepath::Join(base, p);
  return filepath::Clean(p);
}

std::vector<std::string> resolveAll(const std::vector<std::string>& entries, const std::string& home,
                                    const std::string& base) {
  std::vector<std::string> out;
  for (const std::string& e : entries) {
    std::string p = resolvePath(e, home, base);
    if (!p.empty() && std::find(out.begin(), out.end(), p) == out.end()) out.push_back(std::move(p));
  }
  return out;
}

std::string systemHome() {
  return config::UserHomeDir();
}

}  // namespace

bool IsValidName(std::string_view name) {
  return config::IsValidSkillName(name);
}

Options RuntimeProfile::StoreOptions(Options base) const {
  base.explicit_project_paths = explicit_project_paths;
  if (!strings::TrimSpace(project_install_root).empty())
    base.explicit_project_paths.push_back(project_install_root);
  base.explicit_global_paths = explicit_global_paths;
  if (!strings::TrimSpace(global_install_root).empty())
    base.explicit_global_paths.push_back(global_install_root);
  base.custom_paths = custom_paths;
  base.excluded_paths = excluded_paths;
  base.disabled_names = disabled_names;
  base.disable_project_conventions = disable_project_conventions;
  base.disable_global_conventions = disable_global_conventions;
  base.project_install_root = project_install_root;
  base.global_install_root = global_install_root;
  return base;
}

Store New(Options opts) {
  Store s;
  s.home_ = opts.home_dir.empty() ? systemHome() : opts.home_dir;
  if (!opts.kestrune_home_dir.empty()) {
    s.kestrune_home_ = opts.kestrune_home_dir;
  } else if (!opts.home_dir.empty()) {
    s.kestrune_home_ = opts.home_dir;
  } else {
    s.kestrune_home_ = config::KestruneHomeDir();
  }
  if (!opts.project_root.empty()) {
    auto abs = filepath::Abs(opts.project_root);
    s.project_root_ = abs ? *abs : opts.project_root;
  }
  // Relative entries hang off the project root, or without one the configuration
  // home whose files name them: never the folder the process started in, whose
  // "rel" would be someone else's.
  std::string base = s.project_root_;
  if (base.empty()) base = s.kestrune_home_.empty() ? s.home_ : s.kestrune_home_;
  s.custom_ = resolveAll(opts.custom_paths, s.home_, base);
  s.explicit_project_ = resolveAll(opts.explicit_project_paths, s.home_, base);
  s.explicit_global_ = resolveAll(opts.explicit_global_paths, s.home_, base);
  for (const std::string& p : resolveAll(opts.excluded_paths, s.home_, base)) {
    s.excluded_.insert(config::CanonicalSkillPath(p));
  }
  s.global_install_ = resolvePath(opts.global_install_root, s.home_, base);
  s.project_install_ = resolvePath(opts.project_install_root, s.home_, base);
  for (const std::string& n : opts.disabled_names) {
    std::string key = config::SkillNameKey(n);
    if (!key.empty()) s.disabled_.insert(std::move(key));
  }
  s.depth_ = opts.max_depth == 0 ? 3 : std::clamp(opts.max_depth, 1, 5);
  s.no_project_conventions_ = opts.disable_project_conventions;
  s.no_global_conventions_ = opts.disable_global_conventions;
  s.no_builtins_ = opts.disable_builtins;
  s.warn_ = opts.warnings ? opts.warnings : &std::cerr;
  s.write_content_ = std::move(opts.write_content);
  return s;
}

std::vector<Store::DiscoveryRoot> Store::discoveryRoots() const {
  std::vector<DiscoveryRoot> c;
  if (HasProjectScope() && !no_project_conventions_) {
    for (std::string_view d : {".kestrune", ".agents", ".agent", ".claude"}) {
      c.push_back(
          {filepath::Join(project_root_, d, "skills"), std::string(kScopeProject), d == ".claude", true});
    }
  }
  for (const auto& p : explicit_project_) c.push_back({p, std::string(kScopeProject)});
  for (const auto& p : custom_) c.push_back({p, std::string(kScopeCustom)});
  for (const auto& p : explicit_global_) c.push_back({p, std::string(kScopeGlobal)});
  if (!no_global_conventions_) {
    if (!kestrune_home_.empty())
      c.push_back({filepath::Join(kestrune_home_, "skills"), std::string(kScopeGlobal)});
    std::string home_canon = kestrune_home_.empty() ? "" : config::CanonicalSkillPath(kestrune_home_);
    for (std::string_view d : {".agents", ".agent", ".claude"}) {
      if (home_.empty()) break;
      std::string parent = filepath::Join(home_, d);
      if (!home_canon.empty() && config::CanonicalSkillPath(parent) == home_canon) continue;
      c.push_back({filepath::Join(parent, "skills"), std::string(kScopeGlobal), d == ".claude"});
    }
  }
  std::erase_if(
      c, [&](const DiscoveryRoot& r) { return excluded_.contains(config::CanonicalSkillPath(r.dir)); });
  return c;
}

}  // namespace kestrune::skill
