// The bound methods of session deletion, topics, projects and workspaces.
#include "desktop/app.h"
#include "desktop/app_method_args.h"

namespace kestrune::desktop {

using methods::BoolArg;
using methods::Done;
using methods::StringArg;
using methods::StringListArg;

void App::BindRemovalMethods(shell::Methods& m) {
  m["DeleteSession"] = [this](const Context&, const Json& args) -> Result<Json> {
    return Done(DeleteSession(TRY(StringArg(args, 0))));
  };
  m["CreateTopic"] = [this](const Context&, const Json& args) -> Result<Json> {
    TopicMeta meta =
        TRY(CreateTopic(TRY(StringArg(args, 0)), TRY(StringArg(args, 1)), TRY(StringArg(args, 2))));
    return Json(meta);
  };
  m["RenameProject"] = [this](const Context&, const Json& args) -> Result<Json> {
    return Done(RenameProject(TRY(StringArg(args, 0)), TRY(StringArg(args, 1))));
  };
  m["SetProjectColor"] = [this](const Context&, const Json& args) -> Result<Json> {
    return Done(SetProjectColor(TRY(StringArg(args, 0)), TRY(StringArg(args, 1))));
  };
  m["SetProjectPinned"] = [this](const Context&, const Json& args) -> Result<Json> {
    return Done(SetProjectPinned(TRY(StringArg(args, 0)), TRY(BoolArg(args, 1))));
  };
  m["ReorderProjects"] = [this](const Context&, const Json& args) -> Result<Json> {
    return Done(ReorderProjects(TRY(StringListArg(args, 0))));
  };
  m["RenameTopic"] = [this](const Context&, const Json& args) -> Result<Json> {
    return Done(RenameTopic(TRY(StringArg(args, 0)), TRY(StringArg(args, 1))));
  };
  m["DeleteTopic"] = [this](const Context&, const Json& args) -> Result<Json> {
    return Done(DeleteTopic(TRY(StringArg(args, 0))));
  };
  m["SetTopicPinned"] = [this](const Context&, const Json& args) -> Result<Json> {
    return Done(SetTopicPinned(TRY(StringArg(args, 0)), TRY(BoolArg(args, 1))));
  };
  m["TrashTopic"] = [this](const Context&, const Json& args) -> Result<Json> {
    return Done(TrashTopic(TRY(StringArg(args, 0))));
  };
  m["PickWorkspace"] = [this](const Context&, const Json&) -> Result<Json> {
    return Json(TRY(PickWorkspace()));
  };
  m["SwitchWorkspace"] = [this](const Context&, const Json& args) -> Result<Json> {
    return Json(TRY(SwitchWorkspace(TRY(StringArg(args, 0)))));
  };
  m["ListWorkspaces"] = [this](const Context&, const Json&) -> Result<Json> {
    Json out = Json::array();
    for (const WorkspaceMeta& w : ListWorkspaces()) out.push_back(w);
    return out;
  };
  m["RemoveWorkspace"] = [this](const Context&, const Json& args) -> Result<Json> {
    return Done(RemoveWorkspace(TRY(StringArg(args, 0))));
  };
}

}  // namespace kestrune::desktop
