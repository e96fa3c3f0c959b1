// The bound methods that open, list, switch and order tabs.
#include "desktop/app.h"
#include "desktop/app_method_args.h"

namespace kestrune::desktop {

using methods::Done;
using methods::StringArg;
using methods::StringListArg;

namespace {

Result<Json> MetaResult(Result<TabMeta> meta) {
  if (!meta) return Fail(meta.error());
  return ToJson(*meta);
}

}  // namespace

void App::BindOpeningMethods(shell::Methods& m) {
  m["ListTabs"] = [this](const Context&, const Json&) -> Result<Json> { return ToJson(ListTabs()); };
  m["OpenProjectTab"] = [this](const Context&, const Json& args) -> Result<Json> {
    std::string root = TRY(StringArg(args, 0));
    std::string topic = TRY(StringArg(args, 1));
    return MetaResult(OpenProjectTab(root, topic));
  };
  m["OpenGlobalTab"] = [this](const Context&, const Json& args) -> Result<Json> {
    std::string topic = TRY(StringArg(args, 0));
    return MetaResult(OpenGlobalTab(topic));
  };
  m["OpenTopicSession"] = [this](const Context&, const Json& args) -> Result<Json> {
    std::string scope = TRY(StringArg(args, 0));
    std::string root = TRY(StringArg(args, 1));
    std::string topic = TRY(StringArg(args, 2));
    std::string path = TRY(StringArg(args, 3));
    return MetaResult(OpenTopicSession(scope, root, topic, path));
  };
  m["SetActiveTab"] = [this](const Context&, const Json& args) -> Result<Json> {
    std::string id = TRY(StringArg(args, 0));
    return Done(SetActiveTab(id));
  };
  m["ReorderTabs"] = [this](const Context&, const Json& args) -> Result<Json> {
    std::vector<std::string> ids = TRY(StringListArg(args, 0));
    return Done(ReorderTabs(ids));
  };
}

}  // namespace kestrune::desktop
