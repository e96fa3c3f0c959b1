// The in-process records of the vault's policy switches: the settings a user changes,
// the outcome of a change that advances the policy epoch, the request for a scoped
// grant, a model's request to use a value, and the binding through which a tool later
// receives one secret. None of them is stored in the vault state.
//
//   ProtectedSettingsMutationResult result;
//   Error err = vault->UpdateProtectedSettings(ctx, access, request, &result);
//   if (!err || err.Is(kErrProtectedCommitUnverified)) show(result.Settings, result.Status);
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/timeutil.h"
#include "knowledge/vault/protected_types.h"

namespace kestrune::knowledge::vault {

inline constexpr std::string_view kProtectedMutationComplete = "complete";
inline constexpr std::string_view kProtectedMutationUnverified = "committed_verification_incomplete";

// What a change of the settings left in force. An empty Status means nothing was
// committed and Settings holds nothing of the vault's.
struct ProtectedSettingsMutationResult {
  ProtectedSettings Settings;
  std::string Status;
};

struct UpdateProtectedSettingsRequest {
  std::string LocalMode;
  bool RequireAuthenticationReveal = false;
  bool RequireAuthenticationCopy = false;
  int64_t ClipboardTimeoutSeconds = 0;
  std::string ModelSend;
};

// Now is the caller's view of the time; the vault measures the expiry against its own
// clock, so a stale or future Now neither keeps a grant alive nor stretches its limit.
struct CreateProtectedScopedGrantRequest {
  std::string ItemID;
  std::string Category;
  std::string ProjectID;
  std::string Provider;
  std::string Model;
  std::string Purpose;
  int64_t MaxBytes = 0;
  Time ExpiresAt;
  std::string SessionID;
  Time Now;
};

// Now is ignored for the same reason: a grant matches only while the vault's clock is
// before its expiry.
struct ProtectedModelUseRequest {
  std::string ItemID;
  std::string ProjectID;
  std::string Provider;
  std::string Model;
  std::string Purpose;  // "send" or "derive"
  int64_t ByteCount = 0;
  std::string SessionID;
  Time Now;
};

// Which item a tool may receive, in which project, at which epoch and up to which
// size. Any epoch advance ends it. Seal is the vault's tag over the four fields, so a
// binding edited after it was prepared (another item, a larger maximum) is refused.
struct ProtectedToolHandleBinding {
  std::string ItemID;
  std::string ProjectID;
  uint64_t Epoch = 0;
  int64_t MaxBytes = 0;
  std::string Seal;
  bool operator==(const ProtectedToolHandleBinding&) const = default;
};

// Whether a create request is acceptable at now (the vault's clock): an expiry after
// now and at most 30 days later, an item id of the protected form or a category, a
// purpose "send" or "derive", 1 to 1 MiB, and project, provider, model (and a session
// when given) already in normalised metadata form.
bool validCreateProtectedGrantRequest(const CreateProtectedScopedGrantRequest& request, const Time& now);

}  // namespace kestrune::knowledge::vault
