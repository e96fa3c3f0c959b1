// The page's methods of the typed settings pages: the summary, the domain views and
// the typed change, the snapshot operations and the diagnostics.
#include "desktop/app.h"
#include "desktop/app_method_args.h"

namespace kestrune::desktop {

namespace {

// The settings scope passed as argument i.
Result<SettingsScope> SettingsPageScopeArg(const Json& args, size_t i) {
  if (!args.is_array() || args.size() <= i || !args[i].is_object())
    return Fail(Errorf("argument %d must be a settings scope", static_cast<int>(i + 1)));
  SettingsScope scope;
  TRY(FromJson(args[i], &scope));
  return scope;
}

// The change request passed as argument i, decoded strictly.
Result<SettingsMutationRequest> SettingsMutationRequestArg(const Json& args, size_t i) {
  if (!args.is_array() || args.size() <= i || !args[i].is_object())
    return Fail(Errorf("argument %d must be a settings change", static_cast<int>(i + 1)));
  SettingsMutationRequest request;
  TRY(FromJson(args[i], &request));
  return request;
}

// A snapshot request record passed as argument i.
template <class T>
Result<T> SettingsSnapshotRequestArg(const Json& args, size_t i) {
  if (!args.is_array() || args.size() <= i || !args[i].is_object())
    return Fail(Errorf("argument %d must be a settings snapshot request", static_cast<int>(i + 1)));
  T request;
  TRY(FromJson(args[i], &request));
  return request;
}

}  // namespace

void App::BindSettingsDomainMethods(shell::Methods& m) {
  m["SettingsSummary"] = [this](const Context&, const Json& args) -> Result<Json> {
    SettingsScope scope = TRY(SettingsPageScopeArg(args, 0));
    return Json(TRY(SettingsSummary(scope)));
  };
  m["SettingsDomain"] = [this](const Context&, const Json& args) -> Result<Json> {
    SettingsScope scope = TRY(SettingsPageScopeArg(args, 0));
    std::string domain = TRY(methods::StringArg(args, 1));
    return Json(TRY(SettingsDomain(scope, domain)));
  };
  m["MutateSettings"] = [this](const Context&, const Json& args) -> Result<Json> {
    SettingsMutationRequest request = TRY(SettingsMutationRequestArg(args, 0));
    return Json(TRY(MutateSettings(request)));
  };
  m["ListSettingsSnapshots"] = [this](const Context&, const Json& args) -> Result<Json> {
    SettingsScope scope = TRY(SettingsPageScopeArg(args, 0));
    Json list = Json::array();
    for (const SettingsSnapshotView& v : TRY(ListSettingsSnapshots(scope))) list.push_back(Json(v));
    return list;
  };
  m["CreateSettingsSnapshot"] = [this](const Context&, const Json& args) -> Result<Json> {
    auto request = TRY(SettingsSnapshotRequestArg<CreateSettingsSnapshotRequest>(args, 0));
    return Json(TRY(CreateSettingsSnapshot(request)));
  };
  m["DeleteSettingsSnapshot"] = [this](const Context&, const Json& args) -> Result<Json> {
    auto request = TRY(SettingsSnapshotRequestArg<DeleteSettingsSnapshotRequest>(args, 0));
    return methods::Done(DeleteSettingsSnapshot(request));
  };
  m["RestoreSettingsSnapshot"] = [this](const Context&, const Json& args) -> Result<Json> {
    auto request = TRY(SettingsSnapshotRequestArg<RestoreSettingsSnapshotRequest>(args, 0));
    return Json(TRY(RestoreSettingsSnapshot(request)));
  };
  m["SettingsDiagnostics"] = [this](const Context&, const Json& args) -> Result<Json> {
    SettingsScope scope = TRY(SettingsPageScopeArg(args, 0));
    return Json(TRY(SettingsDiagnostics(scope)));
  };
}

}  // namespace kestrune::desktop
