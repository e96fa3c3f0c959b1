#include "desktop/core/runtime_paths.h"

#include "base/filepath.h"
#include "config/roots.h"

namespace kestrune::desktop {

RuntimePaths ResolveDesktopRuntimePaths(std::string_view, std::string_view state_root,
                                        std::string_view cache_root) {
  if (state_root.empty() || cache_root.empty()) return {};
  return {filepath::Clean(state_root), filepath::Join(cache_root, "WebView2")};
}

Result<RuntimePaths> CurrentDesktopRuntimePaths() {
  auto roots = TRY(config::ResolveUserRoots());
  return ResolveDesktopRuntimePaths(roots.config_home, roots.state_home, roots.cache_home);
}

}  // namespace kestrune::desktop
