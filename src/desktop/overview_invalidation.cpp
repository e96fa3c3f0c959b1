// The usage overview's hard invalidation as the removals use it: begun before the
// first session file changes and ended on every way out, once.
#include <atomic>

#include "desktop/app.h"

namespace kestrune::desktop {

std::function<void()> App::BeginSettingsOverviewHardInvalidation() {
  std::function<void()> end = services_.overview ? services_.overview->BeginHardInvalidation() : nullptr;
  auto done = std::make_shared<std::atomic<bool>>(false);
  return [end = std::move(end), done] {
    if (done->exchange(true) || !end) return;
    end();
  };
}

}  // namespace kestrune::desktop
