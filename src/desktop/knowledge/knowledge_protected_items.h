// The page's requests and results for protected items: save, search, reveal, copy,
// delete and the access audit. Each method spends the capability the person got in a
// native confirmation before anything else, then makes one vault call as the trusted
// local user; "actor" is read and has no effect. What the page receives of an item
// is its metadata; a value reaches it only as the answer of a confirmed reveal.
//
//   auto saved = TRY(bridge.KnowledgeSaveProtected(request));   // request.secret is wiped
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "knowledge/vault/protected_types.h"

namespace kestrune::desktop {

struct DesktopKnowledgeSaveProtectedRequest {
  std::string actor;
  std::string capability;
  std::string category;
  std::string service;
  std::string account_alias;
  std::vector<std::string> tags;
  std::string project_id;
  std::string secret;
  std::string local_mode;
  std::string model_send;
};
Error FromJson(const Json& j, DesktopKnowledgeSaveProtectedRequest* out);

struct DesktopKnowledgeProtectedSearchRequest {
  std::string actor;
  std::string capability;
  std::string query;
};
Error FromJson(const Json& j, DesktopKnowledgeProtectedSearchRequest* out);

struct DesktopKnowledgeProtectedIDRequest {
  std::string actor;
  std::string capability;
  std::string id;
};
Error FromJson(const Json& j, DesktopKnowledgeProtectedIDRequest* out);

struct DesktopKnowledgeProtectedSaveResult {
  knowledge::vault::ProtectedItem item;
  std::string status;
};
void to_json(Json& j, const DesktopKnowledgeProtectedSaveResult& v);

struct DesktopKnowledgeProtectedReveal {
  std::string item_id;
  std::string value;
};
void to_json(Json& j, const DesktopKnowledgeProtectedReveal& v);

// A copied value and how long it stays on the clipboard.
struct DesktopKnowledgeProtectedCopyResult {
  int64_t clear_after_seconds = 0;
};
void to_json(Json& j, const DesktopKnowledgeProtectedCopyResult& v);

struct DesktopKnowledgeProtectedMutationResult {
  std::string status;
};
void to_json(Json& j, const DesktopKnowledgeProtectedMutationResult& v);

inline constexpr std::string_view kProtectedStatusComplete = "complete";
inline constexpr std::string_view kProtectedStatusUnverified = "committed_verification_incomplete";

// An item as the page receives it (never a value) and an access event.
Json ProtectedItemJson(const knowledge::vault::ProtectedItem& item);
Json ProtectedItemsJson(const std::vector<knowledge::vault::ProtectedItem>& items);
Json ProtectedAccessEventsJson(const std::vector<knowledge::vault::ProtectedAccessEvent>& events);

// "complete" for no error, "committed_verification_incomplete" for a change the vault
// committed without finishing its check, "" for any other failure.
std::string_view protectedMutationStatusFromError(const Error& err);

}  // namespace kestrune::desktop
