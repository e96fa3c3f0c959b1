// Where the desktop keeps its state and the web view's cache: the state root and the
// cache root of the user's roots, resolved again at every call.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kestrune::desktop {

struct RuntimePaths {
  std::string state_root;
  std::string webview_dir;  // the cache root joined with "WebView2"
};
// Both empty when the state root or the cache root is.
RuntimePaths ResolveDesktopRuntimePaths(std::string_view config_root, std::string_view state_root,
                                        std::string_view cache_root);
Result<RuntimePaths> CurrentDesktopRuntimePaths();

}  // namespace kestrune::desktop
