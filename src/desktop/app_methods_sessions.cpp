// The page's methods that start, clear and compact the active tab's session.
#include "desktop/app.h"
#include "desktop/app_method_args.h"

namespace kestrune::desktop {

using methods::Done;

void App::BindSessionResetMethods(shell::Methods& m) {
  m["NewSession"] = [this](const Context&, const Json&) -> Result<Json> { return Done(NewSession()); };
  m["ClearSession"] = [this](const Context&, const Json&) -> Result<Json> { return Done(ClearSession()); };
  m["Compact"] = [this](const Context&, const Json&) -> Result<Json> { return Done(Compact()); };
}

}  // namespace kestrune::desktop
