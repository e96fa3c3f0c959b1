// The tests' way into the registry beyond its named steps: its lock itself, for the
// tests that watch who holds it or hold it as a close does, and the stored order as
// it is, ids that are gone and repeated ones included.
#pragma once

#include <shared_mutex>
#include <string>
#include <vector>

#include "desktop/tabs/tab_registry.h"

namespace kestrune::desktop {

class TabRegistryTestPeer {
 public:
  static std::shared_mutex& Mutex(TabRegistry& registry) { return registry.mu_; }
  static std::vector<std::string>& Order(TabRegistry& registry) { return registry.order_; }
};

}  // namespace kestrune::desktop
