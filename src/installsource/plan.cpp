#include "installsource/install_tool.h"

namespace kestrune::installsource::detail {

// No source kind is planned yet: every source is answered as one without anything
// installable, which writes nothing.
Result<Plan> installSourceTool::plan(const Context&, const Request& req) const {
  Plan p;
  p.warnings.push_back("planning installs from " + req.source + " is not available in this build");
  return p;
}

}  // namespace kestrune::installsource::detail
