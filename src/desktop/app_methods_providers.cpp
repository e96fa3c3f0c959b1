// The page's methods of the providers page and the student-mode switch.
#include "desktop/app.h"
#include "desktop/app_method_args.h"
#include "desktop/provider_view.h"

namespace kestrune::desktop {

using methods::BoolArg;
using methods::Done;
using methods::StringArg;

namespace {

Result<ProviderView> ProviderViewArg(const Json& args) {
  if (!args.is_array() || args.empty() || !args[0].is_object()) return Fail(Error::New("argument 1 must be a provider"));
  return ProviderViewFromJson(args[0]);
}

Result<Json> TextResult(const Result<std::string>& r) {
  if (!r) return Fail(r.error());
  return Json(*r);
}

}  // namespace

void App::BindProviderMethods(shell::Methods& m) {
  m["SaveProvider"] = [this](const Context&, const Json& args) -> Result<Json> {
    ProviderView view = TRY(ProviderViewArg(args));
    return Done(SaveProvider(view));
  };
  m["FetchProviderModels"] = [this](const Context&, const Json& args) -> Result<Json> {
    ProviderView view = TRY(ProviderViewArg(args));
    std::vector<std::string> models = TRY(FetchProviderModels(view));
    Json out = Json::array();
    for (auto& model : models) out.push_back(std::move(model));
    return out;
  };
  m["AddOfficialProviderAccess"] = [this](const Context&, const Json& args) -> Result<Json> {
    std::string kind = TRY(StringArg(args, 0));
    std::string key = TRY(StringArg(args, 1));
    return TextResult(AddOfficialProviderAccess(kind, key));
  };
  m["AddProviderPresetAccess"] = [this](const Context&, const Json& args) -> Result<Json> {
    std::string id = TRY(StringArg(args, 0));
    std::string key = TRY(StringArg(args, 1));
    return TextResult(AddProviderPresetAccess(id, key));
  };
  m["ResetProviderPresetAccess"] = [this](const Context&, const Json& args) -> Result<Json> {
    std::string id = TRY(StringArg(args, 0));
    return Done(ResetProviderPresetAccess(id));
  };
  m["SetProviderKey"] = [this](const Context&, const Json& args) -> Result<Json> {
    std::string name = TRY(StringArg(args, 0));
    std::string key = TRY(StringArg(args, 1));
    return TextResult(SetProviderKey(name, key));
  };
  m["ClearProviderKey"] = [this](const Context&, const Json& args) -> Result<Json> {
    std::string name = TRY(StringArg(args, 0));
    return Done(ClearProviderKey(name));
  };
  m["DeleteProvider"] = [this](const Context&, const Json& args) -> Result<Json> {
    std::string name = TRY(StringArg(args, 0));
    return Done(DeleteProvider(name));
  };
  m["RemoveProviderAccess"] = [this](const Context&, const Json& args) -> Result<Json> {
    std::string name = TRY(StringArg(args, 0));
    return Done(RemoveProviderAccess(name));
  };
  m["SetStudentMode"] = [this](const Context&, const Json& args) -> Result<Json> {
    bool on = TRY(BoolArg(args, 0));
    return Done(SetStudentMode(on));
  };
  m["SetStudentModeForTab"] = [this](const Context&, const Json& args) -> Result<Json> {
    std::string id = TRY(StringArg(args, 0));
    bool on = TRY(BoolArg(args, 1));
    return Done(SetStudentModeForTab(id, on));
  };
}

}  // namespace kestrune::desktop
