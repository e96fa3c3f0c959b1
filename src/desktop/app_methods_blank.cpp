// The bound method that gives the page a blank conversation.
#include "desktop/app.h"
#include "desktop/app_method_args.h"

namespace kestrune::desktop {

using methods::StringArg;

void App::BindBlankMethods(shell::Methods& m) {
  m["EnsureBlankTab"] = [this](const Context&, const Json& args) -> Result<Json> {
    std::string scope = TRY(StringArg(args, 0));
    std::string root = TRY(StringArg(args, 1));
    TabMeta meta = TRY(EnsureBlankTab(scope, root));
    return ToJson(meta);
  };
}

}  // namespace kestrune::desktop
