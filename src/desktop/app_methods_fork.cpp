// The page's methods that fork the active tab's conversation and summarise it.
#include "desktop/app.h"
#include "desktop/app_method_args.h"

namespace kestrune::desktop {

using methods::Done;
using methods::IntArg;

void App::BindForkMethods(shell::Methods& m) {
  m["Fork"] = [this](const Context&, const Json& args) -> Result<Json> {
    int64_t turn = TRY(IntArg(args, 0));
    TabMeta meta = TRY(Fork(turn));
    return ToJson(meta);
  };
  m["SummarizeFrom"] = [this](const Context&, const Json& args) -> Result<Json> {
    int64_t index = TRY(IntArg(args, 0));
    return Done(SummarizeFrom(index));
  };
  m["SummarizeUpTo"] = [this](const Context&, const Json& args) -> Result<Json> {
    int64_t index = TRY(IntArg(args, 0));
    return Done(SummarizeUpTo(index));
  };
}

}  // namespace kestrune::desktop
