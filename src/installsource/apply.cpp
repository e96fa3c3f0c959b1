#include "base/format.h"
#include "installsource/install_tool.h"

namespace kestrune::installsource::detail {

// No action is carried out yet; each reports that it was not, and nothing is written.
Error installSourceTool::apply(const Context&, Action& action, const Request&) const {
  return Errorf("install_source: %s is not available in this build", action.action);
}

}  // namespace kestrune::installsource::detail
