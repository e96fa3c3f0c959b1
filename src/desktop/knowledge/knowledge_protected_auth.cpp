// The mapping of the platform's codes to the desktop's errors, and the PAM prompt
// over the window's password dialog.
#include "desktop/knowledge/knowledge_protected_auth.h"

#include <string>

#include "base/format.h"
#include "i18n/shown.h"
#include "platform/shell/window.h"

namespace kestrune::desktop {

namespace {

class protectedAuthenticatorOverNative final : public PlatformProtectedAuthenticator {
 public:
  explicit protectedAuthenticatorOverNative(std::shared_ptr<ownerauth::Authenticator> native)
      : native_(std::move(native)) {}

  Error Authenticate(std::string_view reason) override {
    if (reason.empty() || native_ == nullptr) return kErrProtectedAuthenticationUnavailable;
    ownerauth::Outcome out = native_->Check(reason);
    if (out.code == ownerauth::kRefused && !out.said.empty()) return ProtectedAuthenticationRefusedSaying(out.said);
    return ProtectedAuthenticationError(out.code);
  }

 private:
  std::shared_ptr<ownerauth::Authenticator> native_;
};

// What follows a refusal's own text when the system said why.
constexpr std::string_view kSaidAfter = ": ";

}  // namespace

namespace {

// The system's words beside the refusal, held apart from its text so nobody reads
// them back out of a sentence.
struct ProtectedSystemSaid {
  std::string said;
};

}  // namespace

Error ProtectedAuthenticationRefusedSaying(std::string_view said) {
  std::string text = kErrProtectedAuthenticationRefused.Text() + std::string(kSaidAfter) + std::string(said);
  return Error::WithDetail(std::move(text), ProtectedSystemSaid{std::string(said)},
                           {kErrProtectedAuthenticationRefused});
}

std::string ProtectedRefusalSaid(const Error& refused) {
  if (!refused.Is(kErrProtectedAuthenticationRefused)) return {};
  const ProtectedSystemSaid* said = refused.As<ProtectedSystemSaid>();
  return said ? said->said : std::string();
}

Error ProtectedAuthenticationError(int32_t code) {
  switch (code) {
    case ownerauth::kAuthenticated:
      return {};
    case ownerauth::kCancelled:
      return kErrProtectedAuthenticationCancelled;
    case ownerauth::kUnavailable:
      return kErrProtectedAuthenticationUnavailable;
    case ownerauth::kRefused:
      return kErrProtectedAuthenticationRefused;
    default:
      return kErrProtectedAuthenticationFailed;
  }
}

std::unique_ptr<PlatformProtectedAuthenticator> NewPlatformProtectedAuthenticator(
    std::shared_ptr<ownerauth::Authenticator> native) {
  return std::make_unique<protectedAuthenticatorOverNative>(std::move(native));
}

ownerauth::PamOptions WindowOwnerPamOptions(shell::Window* window) {
  ownerauth::PamOptions o;
  if (window == nullptr) return o;
  // The program's own words, in the interface's language as it is when asked; what
  // the system's modules wrote (any length, any language) is cut to fit and shown
  // inside words of ours that say whose it is. The entry never shows what is typed,
  // even for a module that asks with its text shown: the dialog asks for secrets only.
  o.prompt = [window](const ownerauth::PasswordRequest& req) {
    const std::string asks = ownerauth::BoundedSystemText(req.prompt, ownerauth::kPromptRunes, ownerauth::kPromptLines);
    const std::string said = ownerauth::BoundedSystemText(req.said, ownerauth::kSaidRunes, ownerauth::kSaidLines);
    std::string note = req.retry ? std::string(i18n::Say(i18n::text::kOwnerPasswordRetryNote)) : std::string();
    if (!said.empty()) {
      if (!note.empty()) note += '\n';
      note += i18n::SayF(i18n::text::kOwnerPasswordSystemSaysFmt, said);
    }
    return window->AskPassword({req.reason, asks.empty() ? std::string() : i18n::SayF(i18n::text::kOwnerPasswordSystemAsksFmt, asks),
                                note, false, std::string(i18n::Say(i18n::text::kOwnerPasswordTitle)),
                                std::string(i18n::Say(i18n::text::kOwnerPasswordVerify)),
                                std::string(i18n::Say(i18n::text::kOwnerPasswordCancel))});
  };
  o.retry_note = [] { return std::string(i18n::Say(i18n::text::kOwnerPasswordRetryNote)); };
  // The page hears only that protected knowledge is unavailable; the person who typed
  // a password hears here that it was neither right nor wrong, why, and what to do.
  o.unchecked = [window](ownerauth::Hindrance why) {
    const i18n::Text& says =
        why == ownerauth::Hindrance::kTraced            ? i18n::text::kOwnerPasswordUncheckedTraced
        : why == ownerauth::Hindrance::kNoNewPrivileges ? i18n::text::kOwnerPasswordUncheckedNoNewPrivileges
        : why == ownerauth::Hindrance::kProcessLimit    ? i18n::text::kOwnerPasswordUncheckedProcessLimit
                                                        : i18n::text::kOwnerPasswordUnchecked;
    const std::string ok(i18n::Say(i18n::text::kConfirmOk));
    // A window that has closed meanwhile has no one to tell.
    (void)window->MessageDialog({shell::MessageKind::kWarning, std::string(i18n::Say(i18n::text::kOwnerPasswordUncheckedTitle)),
                                 std::string(i18n::Say(says)), {ok}, ok});
  };
  return o;
}

std::unique_ptr<PlatformProtectedAuthenticator> NewWindowProtectedAuthenticator(shell::Window* window) {
  return NewPlatformProtectedAuthenticator(ownerauth::NewPamAuthenticator(WindowOwnerPamOptions(window)));
}

}  // namespace kestrune::desktop
