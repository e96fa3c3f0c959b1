// The protected vault's settings as the settings window changes them: its policy
// (local mode, authentication for reveal and copy, the clipboard delay, what may be
// sent to a model), the encrypted secret index and its scope, and the scoped grants
// that let a value reach one provider and model. Every method is a protected action:
// the page first has the person confirm exactly this change (the scope text built
// here from the values about to be applied), then the method spends that one-time
// capability and only then touches the vault, which must already be open. Every
// refusal reads kErrProtectedKnowledgeUnavailable.
//
//   auto scope = protectedSettingsUpdateScope(request);   // "" when invalid
//   auto view = settings.KnowledgeUpdateProtectedSettings(request);
//   if (view && view->status == "committed_verification_incomplete") warn();
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "desktop/knowledge/knowledge_protected_scope.h"
#include "knowledge/vault/protected_types.h"
#include "i18n/shown.h"

namespace kestrune::desktop {

// The reason the device owner reads when a settings change needs authentication.
inline constexpr const i18n::Text& kProtectedSettingsAuthReason = i18n::text::kAuthSettings;

struct DesktopProtectedSettingsReadRequest {
  std::string capability;
};
Error FromJson(const Json& j, DesktopProtectedSettingsReadRequest* out);

struct DesktopProtectedSettingsUpdateRequest {
  std::string capability;
  std::string local_mode;
  bool require_authentication_reveal = false;
  bool require_authentication_copy = false;
  int64_t clipboard_timeout_seconds = 0;
  std::string model_send;
};
Error FromJson(const Json& j, DesktopProtectedSettingsUpdateRequest* out);

struct DesktopProtectedIndexMutationRequest {
  std::string capability;
  std::string mode;
  bool all_items = false;
  std::vector<std::string> item_ids;
  std::vector<std::string> categories;
  std::vector<std::string> project_ids;
};
Error FromJson(const Json& j, DesktopProtectedIndexMutationRequest* out);

// The capability beside the nine fields of the grant, all in one object.
struct DesktopProtectedGrantMutationRequest {
  std::string capability;
  DesktopProtectedGrantSummary summary;
};
Error FromJson(const Json& j, DesktopProtectedGrantMutationRequest* out);

struct DesktopProtectedIndexView {
  bool enabled = false;
  std::string mode;
  bool all_items = false;
  std::vector<std::string> item_ids;     // written as null when empty
  std::vector<std::string> categories;   // always a list
  std::vector<std::string> project_ids;  // written as null when empty
};
void to_json(Json& j, const DesktopProtectedIndexView& v);

struct DesktopProtectedSettingsView {
  std::string local_mode;
  bool require_authentication_reveal = false;
  bool require_authentication_copy = false;
  int64_t clipboard_timeout_seconds = 0;
  DesktopProtectedIndexView index;
  std::string model_send;
  uint64_t epoch = 0;
  std::vector<DesktopProtectedGrantSummary> grants;
  std::string status;  // left out when empty
};
void to_json(Json& j, const DesktopProtectedSettingsView& v);

// The canonical scope of an update, "" when a value lies outside its set.
std::string protectedSettingsUpdateScope(const DesktopProtectedSettingsUpdateRequest& request);

struct DesktopProtectedIndexPlan {
  std::string scope;  // canonical, "" when invalid
  bool ok = false;
  knowledge::vault::ProtectedIndexConfiguration config;
};
// The index configuration an enable asks for (enabled) and its scope text.
DesktopProtectedIndexPlan desktopProtectedIndexConfiguration(
    const DesktopProtectedIndexMutationRequest& request);

// "grant:<operation>:<summary>:v1" for "create" or "revoke"; "" when the summary's
// JSON is empty, longer than 3072 bytes or the scope is not canonical.
std::string desktopProtectedGrantScope(std::string_view operation,
                                       const DesktopProtectedGrantSummary& summary);

// Whether a stored grant is the one the summary names: every field equal, the expiry
// to the millisecond.
bool desktopProtectedGrantMatchesSummary(const knowledge::vault::ProtectedScopedGrant& grant,
                                         const DesktopProtectedGrantSummary& summary);

DesktopProtectedGrantSummary desktopProtectedGrantSummary(
    const knowledge::vault::ProtectedScopedGrant& grant);

DesktopProtectedSettingsView desktopProtectedSettingsView(
    std::string_view status, const knowledge::vault::ProtectedSettings& settings);

}  // namespace kestrune::desktop
