// Protected tool handles: short-lived opaque texts, each standing for one protected
// item in one tool use the person allowed in the native confirmation. The secret
// stays in the vault; the vault only checks that the item may go to a tool and gives
// the binding (item, its project, the policy epoch, the byte limit), which the desktop
// keeps with the request's texts under the SHA-256 of the handle, for 30 seconds.
//
//   auto cap = TRY(bridge.KnowledgeConfirmProtectedAction({.purpose = "handle_issue", .item_id = id}));
//   auto handle = TRY(bridge.KnowledgeIssueProtectedHandle({.capability = cap.capability, ...}));
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/timeutil.h"
#include "knowledge/vault/protected_vault.h"

namespace kestrune::desktop {

inline constexpr std::chrono::seconds kProtectedHandleLifetime{30};
inline constexpr size_t kProtectedHandleLimit = 128;
inline constexpr int kProtectedHandleDraws = 16;
inline constexpr std::string_view kProtectedHandlePrefix = "protected-handle:";

struct DesktopKnowledgeProtectedHandleRequest {
  std::string capability;
  std::string item_id;
  std::string user_request_id;
  std::string run_id;
  std::string session_id;
  std::string tool;
  std::string argument;
  std::string purpose;
  std::string project_id;
  int64_t max_bytes = 0;
};
Error FromJson(const Json& j, DesktopKnowledgeProtectedHandleRequest* out);

struct DesktopKnowledgeProtectedHandleResult {
  std::string handle;
  int64_t expires_at = 0;  // Unix milliseconds
};
void to_json(Json& j, const DesktopKnowledgeProtectedHandleResult& v);

// One outstanding handle: what the vault bound and what asked for it.
struct protectedOpaqueHandleGrant {
  knowledge::vault::ProtectedToolHandleBinding binding;
  std::string user_request_id;
  std::string run_id;
  std::string session_id;
  std::string tool;
  std::string argument;
  std::string purpose;
  std::string project_id;
  Time expires_at;
};

// The item id valid, the purpose exactly "act", 1 to 1,048,576 bytes, and the six
// texts each a binding text.
bool validProtectedHandleIssueRequest(const DesktopKnowledgeProtectedHandleRequest& request);

}  // namespace kestrune::desktop
