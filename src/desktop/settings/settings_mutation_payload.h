// What a typed settings change may say: the request record the page sends, the
// payload record of each changeable domain, the one table of field ids with the
// configuration key each stands for, the check that a request names exactly one
// field of its own domain, and how a payload is applied to, or a field restored in,
// a configuration held in memory. Nothing here reads or writes a file.
//
//   auto [field, location_field] = TRY(ValidateSettingsMutationPayload(domain, request));
//   auto before = SettingsMutationSemanticValue(cfg, domain, field);
//   TRY(ApplyTypedSettingsMutation(cfg, domain, field, request));
//   if (before == SettingsMutationSemanticValue(cfg, domain, field)) ... nothing changed
//
// Every member of a payload is optional: JSON null and a missing key both mean "not
// part of the change", a present empty text or list is a value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "config/config.h"
#include "desktop/settings/settings_location.h"
#include "desktop/settings/settings_scope.h"

namespace kestrune::desktop {

inline const Error kErrInvalidSettingsMutationPayload = Error::New("invalid settings mutation payload");
inline const Error kErrSettingsRevisionConflict = Error::New("settings revision conflict");
// The page's name for that refusal (the error reply's kind): it reads the settings
// again and offers the change once more, without reading the words.
inline constexpr std::string_view kSettingsRevisionConflictReply = "revision-conflict";
// kErrSettingsRevisionConflict as every writer that checks a revision (the bots
// page's save among them) refuses: in the interface's language, kept so a notice
// turns with the language, and of its kind for the page. Is still finds the sentinel.
Error SettingsRevisionConflict();
inline const Error kErrSettingsMutationNoChange = Error::New("settings mutation does not change the selected field");

struct SettingsGeneralMutation {
  std::optional<std::string> language, layout_style, close_behavior, display_mode, status_bar_style;
  std::optional<std::vector<std::string>> status_bar_items;
  std::optional<std::string> default_tool_approval_mode;
  std::optional<bool> expand_thinking;
};

struct SettingsKnowledgeModelMutation {
  std::string mode;       // "mode"
  std::string model_ref;  // "modelRef", omitted when empty
};

struct SettingsModelsMutation {
  std::optional<std::string> default_model;
  std::optional<SettingsKnowledgeModelMutation> knowledge_model;
  std::optional<std::string> planner_model, subagent_model, subagent_effort, auto_plan;
};

struct SettingsPermissionsMutation {
  std::optional<std::string> mode;
  std::optional<std::vector<std::string>> allow, ask, deny;
};

struct SettingsSandboxMutation {
  std::optional<std::string> bash;
  std::optional<bool> network;
  std::optional<std::string> workspace_root;
  std::optional<std::vector<std::string>> allow_write;
  std::optional<std::string> shell;
};

struct SettingsNetworkMutation {
  std::optional<std::string> proxy_mode, proxy_url, no_proxy, type, server;
  std::optional<int64_t> port;
  std::optional<std::string> username, password;
  bool clear_password = false;  // false is not part of the change
};

struct SettingsUpdatesMutation {
  std::optional<bool> check_updates;
};

struct SettingsMutationRequest {
  SettingsScope scope;                  // "scope"
  SettingsPageID page;                  // "page"
  SettingsFieldID field_id;             // "fieldId": for "restore", empty is the whole domain
  SettingsMutationOperation operation;  // "operation": "set" or "restore"
  std::string expected_revision;        // "expectedRevision"
  std::optional<SettingsGeneralMutation> general;
  std::optional<SettingsModelsMutation> models;
  std::optional<SettingsPermissionsMutation> permissions;
  std::optional<SettingsSandboxMutation> sandbox;
  std::optional<SettingsNetworkMutation> network;
  std::optional<SettingsUpdatesMutation> updates;
};

void to_json(Json& j, const SettingsGeneralMutation& v);
void to_json(Json& j, const SettingsKnowledgeModelMutation& v);
Error FromJson(const Json& j, SettingsKnowledgeModelMutation* out);
void to_json(Json& j, const SettingsModelsMutation& v);
void to_json(Json& j, const SettingsPermissionsMutation& v);
void to_json(Json& j, const SettingsSandboxMutation& v);
void to_json(Json& j, const SettingsNetworkMutation& v);
void to_json(Json& j, const SettingsUpdatesMutation& v);
void to_json(Json& j, const SettingsMutationRequest& v);
// Strict: every object (the request, its scope, each record) holds only its own keys,
// none twice under case folding, each of its type. A text is valid UTF-8 of at most
// 4096 bytes without control characters; a list holds at most 512 entries. Every
// refusal wraps kErrInvalidSettingsMutationPayload and says what was wrong.
Error FromJson(const Json& j, SettingsMutationRequest* out);

// The domain whose page is page, for the six domains a change can reach.
std::optional<SettingsDomainID> SettingsDomainForPage(std::string_view page);

// The field ids of a domain in the order a payload's members are examined; none for
// a domain without a payload record.
const std::vector<SettingsFieldID>& SettingsMutationFields(std::string_view domain);
// An empty id belongs to every domain.
bool SettingsMutationFieldOwnedByDomain(std::string_view domain, std::string_view field_id);
// Exactly the domain's own record is present.
bool SettingsMutationPayloadDomainMatches(std::string_view domain, const SettingsMutationRequest& request);
// The one field present (empty unless exactly one) and how many are.
std::pair<SettingsFieldID, int> SettingsMutationPayloadLeaf(std::string_view domain,
                                                           const SettingsMutationRequest& request);

struct ValidatedSettingsMutation {
  SettingsFieldID field_id;
  SettingsFieldID location_field_id;  // the field on the models page, else empty
};
Result<ValidatedSettingsMutation> ValidateSettingsMutationPayload(std::string_view domain,
                                                                 const SettingsMutationRequest& request);

// In place; a failure may leave cfg partly changed, and the caller discards it.
Error ApplyTypedSettingsMutation(config::Config& cfg, std::string_view domain, std::string_view field_id,
                                 const SettingsMutationRequest& request);
Error RestoreTypedSettingsMutation(config::Config& cfg, std::string_view domain, std::string_view field_id);

Error ApplyGeneralMutation(config::Config& cfg, const SettingsGeneralMutation& m);
Error ApplyModelsMutation(config::Config& cfg, const SettingsModelsMutation& m);
Error ApplyPermissionsMutation(config::Config& cfg, const SettingsPermissionsMutation& m);
Error ApplySandboxMutation(config::Config& cfg, const SettingsSandboxMutation& m);
Error ApplyNetworkMutation(config::Config& cfg, const SettingsNetworkMutation& m);
Error ApplyUpdatesMutation(config::Config& cfg, const SettingsUpdatesMutation& m);

// The value a change is judged by: a text, a flag, a number, a list, a pair, or for
// a whole domain the user settings text. Equal values mean nothing changed.
struct SettingsRenderedText {
  std::string text;
  bool operator==(const SettingsRenderedText&) const = default;
};
using SettingsSemanticValue = std::variant<std::string, bool, int64_t, std::vector<std::string>,
                                           std::pair<std::string, std::string>, SettingsRenderedText>;
// Nothing for a field of no domain.
std::optional<SettingsSemanticValue> SettingsMutationSemanticValue(const config::Config& cfg,
                                                                   std::string_view domain,
                                                                   std::string_view field_id);

}  // namespace kestrune::desktop
