// The memory panel's, confirmation and onboarding methods as the page calls them.
#include "desktop/app.h"
#include "desktop/app_method_args.h"
#include "desktop/confirm_action.h"
#include "desktop/memory_view.h"

namespace kestrune::desktop {

using methods::Done;
using methods::StringArg;

void App::BindMemoryMethods(shell::Methods& m) {
  m["Memory"] = [this](const Context&, const Json&) -> Result<Json> { return Json(Memory()); };
  m["MemoryForTab"] = [this](const Context&, const Json& args) -> Result<Json> {
    return Json(MemoryForTab(TRY(StringArg(args, 0))));
  };
  m["Remember"] = [this](const Context&, const Json& args) -> Result<Json> {
    return TRY(Remember(TRY(StringArg(args, 0)), TRY(StringArg(args, 1))));
  };
  m["RememberForTab"] = [this](const Context&, const Json& args) -> Result<Json> {
    return TRY(RememberForTab(TRY(StringArg(args, 0)), TRY(StringArg(args, 1)), TRY(StringArg(args, 2))));
  };
  m["Forget"] = [this](const Context&, const Json& args) -> Result<Json> {
    return Done(Forget(TRY(StringArg(args, 0))));
  };
  m["ForgetForTab"] = [this](const Context&, const Json& args) -> Result<Json> {
    return Done(ForgetForTab(TRY(StringArg(args, 0)), TRY(StringArg(args, 1))));
  };
  m["SaveDoc"] = [this](const Context&, const Json& args) -> Result<Json> {
    return TRY(SaveDoc(TRY(StringArg(args, 0)), TRY(StringArg(args, 1))));
  };
  m["SaveDocForTab"] = [this](const Context&, const Json& args) -> Result<Json> {
    return TRY(SaveDocForTab(TRY(StringArg(args, 0)), TRY(StringArg(args, 1)), TRY(StringArg(args, 2))));
  };
  m["ConfirmAction"] = [this](const Context&, const Json& args) -> Result<Json> {
    NativeConfirmRequest req;
    TRY(FromJson(args.is_array() && !args.empty() ? args[0] : Json(), &req));
    return TRY(ConfirmAction(req));
  };
  m["NeedsOnboarding"] = [this](const Context&, const Json&) -> Result<Json> { return NeedsOnboarding(); };
  m["ConnectKey"] = [this](const Context&, const Json& args) -> Result<Json> {
    return TRY(ConnectKey(TRY(StringArg(args, 0))));
  };
  m["ConnectProvider"] = [this](const Context&, const Json& args) -> Result<Json> {
    return TRY(ConnectProvider(TRY(StringArg(args, 0)), TRY(StringArg(args, 1)), TRY(StringArg(args, 2)),
                               TRY(StringArg(args, 3))));
  };
}

}  // namespace kestrune::desktop
