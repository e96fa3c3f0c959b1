// The errors of the checkpoint store that callers test for: the blocked store, the
// outcome of a conversation truncate, and the fates of a restore plan.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "i18n/said_forms.h"
#include "i18n/shown.h"

namespace kestrune::checkpoint {

// Every change is refused with this (wrapped as "%w: %v" with the cause's text)
// once the store recorded a recovery error.
inline const Error kErrRecoveryBlocked = Error::New("checkpoint recovery blocked");

inline const Error kErrRestorePlanNotFound = Error::New("restore plan not found");
inline const Error kErrRestorePlanStale = Error::New("restore plan is stale");
inline const Error kErrRestoreConflicts = Error::New("restore plan has workspace conflicts");

// A refusal of one of the kinds above as the page shows it: text's form in the
// interface's language filled with args, with kind as its cause, which callers test
// with Error::Is. The English forms are the texts the store always gave. Its words
// are kept, so a page that shows it says it again in each language it switches to.
template <typename... Args>
Error SaidRefusal(const Error& kind, const i18n::Text& text, const Args&... args) {
  return i18n::SaidWithCause(i18n::SayError(text, args...), kind);
}

// One of the store's own failures as a person reads it: text's form in the
// interface's language filled with args, an Error among them wrapped as its cause
// (%w) with its own words. The English forms are the texts the store always gave.
// The entry and its values are kept: a recovery error the store holds while it is
// open is said again (i18n::SayAgain) in the language of each moment it is shown.
template <typename... Args>
Error SaidError(const i18n::Text& text, const Args&... args) {
  return i18n::SayKeptError(text, args...);
}

// The entry of a restore item's conflict ("created", "modified", "deleted",
// "unknown-post-state"); nullptr for any other word, which is said as it came.
const i18n::Text* ConflictEntry(std::string_view conflict);

// What a conversation truncate did to the journal: "committed", "unchanged" or
// "indeterminate".
using TruncateAuthority = std::string;
inline constexpr std::string_view kTruncateCommitted = "committed";
inline constexpr std::string_view kTruncateUnchanged = "unchanged";
inline constexpr std::string_view kTruncateIndeterminate = "indeterminate";

// The detail a truncate error carries.
struct TruncateError {
  TruncateAuthority authority;
};

// An error with authority; its text is cause's ("checkpoint truncate failed" when
// there is none) and it unwraps to cause.
Error NewTruncateError(std::string_view authority, Error cause);

// "committed" for success; the authority of the first TruncateError in err's chain
// when that is "committed" or "indeterminate"; "unchanged" for every other error.
TruncateAuthority TruncateAuthorityOf(const Error& err);

// The blocked error for a recovery error: the fixed error and the cause's text, said
// in the interface's language of now; the cause itself cannot be unwrapped from it.
Error recoveryBlockedError(const Error& cause);

}  // namespace kestrune::checkpoint
