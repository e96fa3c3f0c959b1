// The bound methods that close tabs and keep the single-surface layouts to one tab.
#include "desktop/app.h"
#include "desktop/app_method_args.h"

namespace kestrune::desktop {

using methods::Done;
using methods::StringArg;

void App::BindClosingMethods(shell::Methods& m) {
  m["CloseTab"] = [this](const Context&, const Json& args) -> Result<Json> {
    std::string id = TRY(StringArg(args, 0));
    return Done(CloseTab(id));
  };
  m["ActivateTopic"] = [this](const Context&, const Json& args) -> Result<Json> {
    std::string scope = TRY(StringArg(args, 0));
    std::string root = TRY(StringArg(args, 1));
    std::string topic = TRY(StringArg(args, 2));
    std::string path = TRY(StringArg(args, 3));
    TabMeta meta = TRY(ActivateTopic(scope, root, topic, path));
    return ToJson(meta);
  };
  m["EnsureBlankSurface"] = [this](const Context&, const Json& args) -> Result<Json> {
    std::string scope = TRY(StringArg(args, 0));
    std::string root = TRY(StringArg(args, 1));
    TabMeta meta = TRY(EnsureBlankSurface(scope, root));
    return ToJson(meta);
  };
}

}  // namespace kestrune::desktop
