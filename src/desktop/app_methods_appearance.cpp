// The page's appearance operations: the view, and begin, acknowledge, commit and
// abort of a change, each under the settings write lock so they queue with every
// other settings write of the App.
#include <mutex>
#include <type_traits>

#include "desktop/app.h"
#include "desktop/app_method_args.h"
#include "desktop/appearance_journal.h"
#include "desktop/lock_order.h"

namespace kestrune::desktop {

namespace {

const Error kErrAppearanceServiceMissing = Error::New("desktop appearance config is unavailable");

// Runs op on the program's appearance service under the settings write lock.
template <class R, class Op>
R AppearanceServiceCall(const std::shared_ptr<AppearanceRecovery>& recovery, std::mutex& settings_write_mu, Op&& op) {
  auto service = std::dynamic_pointer_cast<DesktopAppearanceService>(recovery);
  if (!service) {
    if constexpr (std::is_same_v<R, Error>) {
      return kErrAppearanceServiceMissing;
    } else {
      return Fail(kErrAppearanceServiceMissing);
    }
  }
  LockRankGuard rank(LockRank::kSettingsWrite);
  std::lock_guard lock(settings_write_mu);
  return op(*service);
}

}  // namespace

Result<DesktopAppearanceView> App::DesktopAppearance(const SettingsScope& scope) {
  return AppearanceServiceCall<Result<DesktopAppearanceView>>(
      services_.appearance, settings_write_mu_, [&](DesktopAppearanceService& s) { return s.View(scope); });
}

Result<DesktopAppearanceTransition> App::BeginDesktopAppearance(const BeginDesktopAppearanceRequest& request) {
  return AppearanceServiceCall<Result<DesktopAppearanceTransition>>(
      services_.appearance, settings_write_mu_, [&](DesktopAppearanceService& s) { return s.Begin(request); });
}

Error App::AcknowledgeDesktopAppearance(std::string_view token) {
  return AppearanceServiceCall<Error>(services_.appearance, settings_write_mu_,
                                      [&](DesktopAppearanceService& s) { return s.Acknowledge(token); });
}

Result<DesktopAppearanceResult> App::CommitDesktopAppearance(std::string_view token) {
  return AppearanceServiceCall<Result<DesktopAppearanceResult>>(
      services_.appearance, settings_write_mu_, [&](DesktopAppearanceService& s) { return s.Commit(token); });
}

Result<DesktopAppearanceResult> App::AbortDesktopAppearance(std::string_view token) {
  return AppearanceServiceCall<Result<DesktopAppearanceResult>>(
      services_.appearance, settings_write_mu_, [&](DesktopAppearanceService& s) { return s.Abort(token); });
}

void App::BindAppearanceMethods(shell::Methods& m) {
  m["DesktopAppearance"] = [this](const Context&, const Json& args) -> Result<Json> {
    SettingsScope scope = TRY(methods::RecordArg<SettingsScope>(args, 0, "a settings scope"));
    return Json(TRY(DesktopAppearance(scope)));
  };
  m["BeginDesktopAppearance"] = [this](const Context&, const Json& args) -> Result<Json> {
    auto request = TRY(methods::RecordArg<BeginDesktopAppearanceRequest>(args, 0, "an appearance request"));
    return Json(TRY(BeginDesktopAppearance(request)));
  };
  m["AcknowledgeDesktopAppearance"] = [this](const Context&, const Json& args) -> Result<Json> {
    std::string token = TRY(methods::StringArg(args, 0));
    return methods::Done(AcknowledgeDesktopAppearance(token));
  };
  m["CommitDesktopAppearance"] = [this](const Context&, const Json& args) -> Result<Json> {
    std::string token = TRY(methods::StringArg(args, 0));
    return Json(TRY(CommitDesktopAppearance(token)));
  };
  m["AbortDesktopAppearance"] = [this](const Context&, const Json& args) -> Result<Json> {
    std::string token = TRY(methods::StringArg(args, 0));
    return Json(TRY(AbortDesktopAppearance(token)));
  };
}

}  // namespace kestrune::desktop
