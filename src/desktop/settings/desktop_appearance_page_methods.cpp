// The page's appearance operations: the view, and begin, acknowledge, commit and
// abort of a change, each under the settings write lock so they queue with every
// other settings write of the App.
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>

#include "desktop/core/app_method_args.h"
#include "desktop/core/lock_order.h"
#include "desktop/core/page_bind.h"
#include "desktop/settings/appearance_journal.h"
#include "desktop/settings/desktop_appearance_page.h"
#include "event/event.h"
#include "i18n/said_forms.h"
#include "i18n/shown.h"
#include "platform/shell/bridge.h"

namespace kestrune::desktop {

namespace {

// The service answers the same words when it has no settings path, so the page receives one
// message in both cases.
const Error kErrAppearanceServiceMissing = Error::New("desktop appearance config is unavailable");

// The gate's refusal as the page receives it: in the interface's language, and of the
// kind the page knows it by. Is still finds the sentinel.
Error SaidAppearanceRefusal(Error err) {
  // Only the bare refusal is reworded: an error that holds the sentinel inside longer text passes
  // unchanged, so its details are not lost.
  if (!err || err.Text() != kErrDesktopAppearanceRecoveryRequired.Text() ||
      !err.Is(kErrDesktopAppearanceRecoveryRequired))
    return err;
  return shell::WithReplyKind(
      i18n::SayKeptKind(i18n::text::kDesktopAppearanceRecoveryRequired, kErrDesktopAppearanceRecoveryRequired),
      kDesktopAppearanceRecoveryRequiredReply);
}

// Runs op on the program's appearance service under the settings write lock.
template <class R, class Op>
R AppearanceServiceCall(const std::shared_ptr<AppearanceRecovery>& recovery, std::mutex& settings_write_mu, Op&& op) {
  // Held for the whole call.
  std::shared_ptr<AppearanceRecovery> held = recovery;
  // The service can be missing in two ways, no recovery object or one without operations. Both are
  // answered before the write lock is taken, so this refusal does not wait for other settings
  // writes.
  DesktopAppearanceService* service = held ? held->Operations() : nullptr;
  if (service == nullptr) {
    if constexpr (std::is_same_v<R, Error>) {
      return kErrAppearanceServiceMissing;
    } else {
      return Fail(kErrAppearanceServiceMissing);
    }
  }
  // The rank is declared before the lock and therefore goes after it on return. Inside op the
  // service takes its own mutex and then, for a change, the settings file's lock, so the order is
  // settings write, service, file.
  LockRankGuard rank(LockRank::kSettingsWrite);
  std::lock_guard lock(settings_write_mu);
  R r = op(*service);
  if constexpr (std::is_same_v<R, Error>) {
    return SaidAppearanceRefusal(std::move(r));
  } else {
    // Errors alone are reworded; an answer with a status such as "busy" or "conflict" is a success
    // here and goes on untouched.
    if (!r) return Fail(SaidAppearanceRefusal(std::move(r.error())));
    return r;
  }
}

}  // namespace

// Keeps a reference to the caller's pointer instead of a copy, so a service put there later is
// found by the next call.
DesktopAppearancePage::DesktopAppearancePage(std::mutex& settings_write_mu,
                                             const std::shared_ptr<AppearanceRecovery>& recovery)
    : settings_write_mu_(settings_write_mu), recovery_(recovery) {}

// The scope can be captured by reference because the lambda runs before this call returns.
Result<DesktopAppearanceView> DesktopAppearancePage::DesktopAppearance(const SettingsScope& scope) {
  return AppearanceServiceCall<Result<DesktopAppearanceView>>(
      recovery_, settings_write_mu_, [&](DesktopAppearanceService& s) { return s.View(scope); });
}

Result<DesktopAppearanceTransition> DesktopAppearancePage::BeginDesktopAppearance(
    const BeginDesktopAppearanceRequest& request) {
  return AppearanceServiceCall<Result<DesktopAppearanceTransition>>(
      recovery_, settings_write_mu_, [&](DesktopAppearanceService& s) { return s.Begin(request); });
}

Error DesktopAppearancePage::AcknowledgeDesktopAppearance(std::string_view token) {
  return AppearanceServiceCall<Error>(recovery_, settings_write_mu_,
                                      [&](DesktopAppearanceService& s) { return s.Acknowledge(token); });
}

Result<DesktopAppearanceResult> DesktopAppearancePage::CommitDesktopAppearance(std::string_view token) {
  return AppearanceServiceCall<Result<DesktopAppearanceResult>>(
      recovery_, settings_write_mu_, [&](DesktopAppearanceService& s) { return s.Commit(token); });
}

Result<DesktopAppearanceResult> DesktopAppearancePage::AbortDesktopAppearance(std::string_view token) {
  return AppearanceServiceCall<Result<DesktopAppearanceResult>>(
      recovery_, settings_write_mu_, [&](DesktopAppearanceService& s) { return s.Abort(token); });
}

// The lambdas keep this page's address, so the page has to outlive the methods bound in m.
void DesktopAppearancePage::AddMethods(shell::Methods& m) {
  page::Bind<"DesktopAppearance">(m, [this](SettingsScope scope) { return DesktopAppearance(scope); });
  page::Bind<"BeginDesktopAppearance">(
      m, [this](BeginDesktopAppearanceRequest request) { return BeginDesktopAppearance(request); });
  // Acknowledge has no value to return, so Done turns its Error into a Json result. The token is a
  // string of its own and lives through the call that views it.
  page::Bind<"AcknowledgeDesktopAppearance">(m, [this](std::string token) -> Result<Json> {
    return methods::Done(AcknowledgeDesktopAppearance(token));
  });
  page::Bind<"CommitDesktopAppearance">(m,
                                        [this](std::string token) { return CommitDesktopAppearance(token); });
  page::Bind<"AbortDesktopAppearance">(m,
                                       [this](std::string token) { return AbortDesktopAppearance(token); });
}

}  // namespace kestrune::desktop
