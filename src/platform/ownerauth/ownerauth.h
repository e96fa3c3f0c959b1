// Proof that the person at the computer owns it: their own account password, checked
// by the system's PAM stack, typed into a dialog the program draws itself (never the
// web page). One operation, Authenticate, answers with a code that the desktop maps
// to its errors.
//
//   ownerauth::PamOptions o;
//   o.prompt = [&](const ownerauth::PasswordRequest& r) { return window.AskPassword(...); };
//   o.retry_note = [] { return std::string(i18n::Say(i18n::text::kOwnerPasswordRetryNote)); };
//   auto auth = ownerauth::NewPamAuthenticator(std::move(o));
//   if (auth->Authenticate(reason) == ownerauth::kAuthenticated) ...
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kestrune::ownerauth {

// The codes of Authenticate.
inline constexpr int32_t kAuthenticated = 1;
inline constexpr int32_t kCancelled = 2;    // the person cancelled or closed the dialog
inline constexpr int32_t kUnavailable = 3;  // no reason, no window, or PAM cannot run
inline constexpr int32_t kFailed = 4;       // a wrong password, and whatever else PAM refuses
// The system would not check a password now: it refused without asking for one (as
// a lock after too many wrong passwords does), or took the password and then refused
// the account.
inline constexpr int32_t kRefused = 5;

// What Authenticate answered, and with kRefused what the system's modules said as
// they refused (their own words, such as "The account is locked due to 3 failed
// logins."), else empty: the person can act on it, and it is not asked anywhere else.
struct Outcome {
  int32_t code = kUnavailable;
  std::string said;
};

class Authenticator {
 public:
  virtual ~Authenticator() = default;
  // Blocks until the person has answered. reason is shown in every prompt; an empty
  // one gives kUnavailable with nothing shown.
  virtual int32_t Authenticate(std::string_view reason) = 0;
  // Authenticate, with what the system said when it refused; one that says nothing
  // answers Authenticate's code alone.
  virtual Outcome Check(std::string_view reason) { return {Authenticate(reason), {}}; }
};

// One question of the PAM stack, as the dialog shows it.
struct PasswordRequest {
  std::string reason;  // why the program asks
  std::string prompt;  // the module's prompt, such as "Password: "
  std::string note;    // messages of the modules and the retry note; may be empty
  bool visible = false;  // the module asks for text that may be shown as typed
  // The modules' own messages since the last prompt alone, as they wrote them (any
  // length, any language); note holds them too.
  std::string said;
  bool retry = false;  // the answer before this one was wrong
};

// A module's text made fit to show inside a dialog or a sentence of ours: valid
// UTF-8, no control or direction-changing characters (a tab or another blank reads
// as a space), no blank lines, at most max_lines lines of at most max_runes
// characters in all, with an ellipsis where it was cut.
std::string BoundedSystemText(std::string_view text, size_t max_runes, size_t max_lines);
// The bounds of what the modules say, and of their question.
inline constexpr size_t kSaidRunes = 400, kSaidLines = 6;
inline constexpr size_t kPromptRunes = 80, kPromptLines = 1;

// Asks the person: the text typed (which the caller wipes), none when cancelled or
// closed, an error when no dialog can be shown.
using PasswordPrompt = std::function<Result<std::optional<std::string>>(const PasswordRequest&)>;

// What keeps the system's password check from working in this process, as far as the
// process can tell. The check of a user who is not root runs a setgid helper of the
// system's (pam_unix's unix_chkpwd) to read the passwords; in a traced process, or one
// whose new privileges are forbidden (no_new_privs: a service with NoNewPrivileges,
// some sandboxes and containers), the helper runs without its group and answers that
// it cannot check, for every password, right or wrong. The helper is started with
// fork(), which the system refuses once the user has as many processes as it may (a
// person's other programs count too); pam_unix then refuses every password as wrong.
enum class Hindrance {
  kUnknown,          // nothing this process can see
  kTraced,           // a debugger or tracer follows it
  kNoNewPrivileges,  // started with new privileges forbidden
  kProcessLimit,     // its user has as many processes as the system allows
};
// Whether the process is traced or has new privileges forbidden (what stays for its
// run); the process limit, which comes and goes, is seen only by the authenticator,
// when a password is refused.
Hindrance ProcessHindrance();

// Wrong passwords accepted within one Authenticate.
inline constexpr int kMaxAttempts = 3;

struct PamOptions {
  PasswordPrompt prompt;        // none: no window, so kUnavailable
  // The line shown with the next prompt after a wrong password, in the person's
  // language, asked for when it is shown; none shows none.
  std::function<std::string()> retry_note;
  // Told, before Authenticate answers kUnavailable, when a password was asked and the
  // system then could not check it: the person typed one and must learn that it was
  // neither right nor wrong, and what to do instead. None tells nothing.
  std::function<void(Hindrance)> unchecked;
  std::string service = "kestrune";
  // A folder of PAM policies used in place of the system's; for tests only.
  std::string config_dir;
};

// The process's own user (its effective uid) through PAM. Calls from any thread are
// taken one at a time across the process, so one dialog is open at once.
std::unique_ptr<Authenticator> NewPamAuthenticator(PamOptions options);

// Overwrites every byte of s, up to its capacity, with zero in a way the compiler
// keeps, then empties it.
void Wipe(std::string& s);

}  // namespace kestrune::ownerauth
