// The page's methods of the providers page and the student-mode switch.
#include "desktop/app.h"
#include "desktop/app_method_args.h"
#include "desktop/page_bind.h"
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
  page::Bind<"AddOfficialProviderAccess">(m, [this](std::string kind, std::string key) -> Result<Json> {
    return TextResult(AddOfficialProviderAccess(kind, key));
  });
  page::Bind<"AddProviderPresetAccess">(m, [this](std::string id, std::string key) -> Result<Json> {
    return TextResult(AddProviderPresetAccess(id, key));
  });
  page::Bind<"ResetProviderPresetAccess">(m,
                                          [this](std::string id) { return ResetProviderPresetAccess(id); });
  page::Bind<"SetProviderKey">(m, [this](std::string name, std::string key) -> Result<Json> {
    return TextResult(SetProviderKey(name, key));
  });
  page::Bind<"ClearProviderKey">(m, [this](std::string name) { return ClearProviderKey(name); });
  page::Bind<"DeleteProvider">(m, [this](std::string name) { return DeleteProvider(name); });
  page::Bind<"RemoveProviderAccess">(m, [this](std::string name) { return RemoveProviderAccess(name); });
  page::Bind<"SetStudentMode">(m, [this](bool on) { return SetStudentMode(on); });
  page::Bind<"SetStudentModeForTab">(
      m, [this](std::string id, bool on) { return SetStudentModeForTab(id, on); });
}

}  // namespace kestrune::desktop
