// Asking the device owner before the protected vault opens a secret: the desktop's
// view of device-owner authentication, an error per outcome, over the platform's
// authenticator (PAM with the window's own password dialog).
//
//   auto auth = NewWindowProtectedAuthenticator(window);
//   Error err = auth->Authenticate(i18n::Say(i18n::text::kAuthSave));
//   if (err.Is(kErrProtectedAuthenticationCancelled)) ...
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/ownerauth/ownerauth.h"

namespace kestrune::shell {
class Window;
}

namespace kestrune::desktop {

inline const Error kErrProtectedAuthenticationCancelled = Error::New("protected authentication was cancelled");
inline const Error kErrProtectedAuthenticationUnavailable = Error::New("protected authentication is unavailable");
inline const Error kErrProtectedAuthenticationFailed = Error::New("protected authentication failed");
// The system would not check the password now (too many wrong ones, or the account
// may not sign in): nothing the person typed was refused.
inline const Error kErrProtectedAuthenticationRefused =
    Error::New("protected authentication was refused by the system");

// The refusal of the system that said why in its own words: refused, followed by them.
Error ProtectedAuthenticationRefusedSaying(std::string_view said);
// The system's own words of a refusal (ProtectedAuthenticationRefusedSaying), else empty.
std::string ProtectedRefusalSaid(const Error& refused);

class PlatformProtectedAuthenticator {
 public:
  virtual ~PlatformProtectedAuthenticator() = default;
  // None when the device owner authenticated. Blocks while the dialog is open; the
  // caller holds no lock of the App meanwhile.
  virtual Error Authenticate(std::string_view reason) = 0;
};

// The error of an authenticator's code: 1 none, 2 cancelled, 3 unavailable, 5 refused
// by the system, any other failed.
Error ProtectedAuthenticationError(int32_t code);

// Over an authenticator of the platform; an empty reason never reaches it.
std::unique_ptr<PlatformProtectedAuthenticator> NewPlatformProtectedAuthenticator(
    std::shared_ptr<ownerauth::Authenticator> native);

// The PAM options of the desktop's authenticator: its prompt asks in window's password
// dialog, in words of the program's own around the modules' bounded texts (none: no
// window). A test points config_dir at policies of its own.
ownerauth::PamOptions WindowOwnerPamOptions(shell::Window* window);

// The desktop's: the user's own password checked by PAM, asked in window's password
// dialog (none: no window, so unavailable). The window must outlive it.
std::unique_ptr<PlatformProtectedAuthenticator> NewWindowProtectedAuthenticator(shell::Window* window);

}  // namespace kestrune::desktop
