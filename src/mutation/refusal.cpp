#include "mutation/refusal.h"

#include <span>
#include <utility>

#include "i18n/shown.h"
#include "mutation/lease.h"

namespace kestrune::mutation {

std::string SaidRefusalText(const Error& err) {
  const BlockedBy* by = err.As<BlockedBy>();
  if (by == nullptr || !err.Is(kErrMutationBlocked)) {
    std::string said = i18n::SaidCause(err);
    // The closed lease's words sit last where a frame put them, as every cause's do.
    if (err.Is(kErrLeaseClosed)) {
      const std::string& closed = kErrLeaseClosed.Text();
      if (const size_t at = said.rfind(closed); at != std::string::npos)
        said.replace(at, closed.size(), i18n::Say(i18n::text::kMutationLeaseClosed));
    }
    return said;
  }
  std::string said = i18n::SayF(i18n::text::kRejectBlockedByRecoveryFmt, by->recovery_id);
  // A block with a cause is the block and its cause joined, one line each.
  std::span<const Error> parts = err.Causes();
  // A kept cause (a damaged intent a binding change met) is said again in the
  // language of this refusal rather than of the block.
  if (parts.size() == 2 && parts[0].Is(kErrMutationBlocked)) said += "\n" + i18n::SayAgain(parts[1]);
  return said;
}

Error SaidRefusal(Error err) {
  std::string said = SaidRefusalText(err);
  if (said == err.Text()) return err;
  return Error::Wrap(std::move(said), {std::move(err)});
}

}  // namespace kestrune::mutation
