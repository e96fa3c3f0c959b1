// What the owners below the settings ask of the one write path of the user
// configuration (SettingsWrites, settings_writes.h): a save that no running session
// reads, and the layout's one-surface switch. The settings answer for it; an owner
// is handed this instead of the settings, so that nothing below them includes them.
//
//   UserConfigWrites& writes = settings.writes();  // handed by the App
//   TRY(writes.ApplyConfigOnly(mutate));            // saved, no tab rebuilt
//   if (writes.SingleSurfaceLayoutEnabled()) ...
#pragma once

#include <functional>

#include "base/error.h"

namespace kestrune::config {
struct Config;
}  // namespace kestrune::config

namespace kestrune::desktop {

class UserConfigWrites {
 public:
  using ConfigMutation = std::function<Error(config::Config&)>;
  // Saves without a work check or a rebuild: settings no running session reads.
  virtual Error ApplyConfigOnly(const ConfigMutation& mutate) = 0;
  // Whether the layout keeps one tab surface only; true when the user configuration
  // cannot be read.
  virtual bool SingleSurfaceLayoutEnabled() = 0;

 protected:
  ~UserConfigWrites() = default;
};

}  // namespace kestrune::desktop
