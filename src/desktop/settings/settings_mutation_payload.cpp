// The typed change request: its strict decoding, the field table, validation, the
// domain appliers, restores to the built-in defaults and the compared values.
#include "desktop/settings/settings_mutation_payload.h"

#include <algorithm>
#include <map>
#include <span>

#include "base/json_shape.h"
#include "base/json_table.h"
#include "base/strings.h"
#include "config/accessors.h"
#include "config/effort.h"
#include "config/knowledge_model.h"
#include "config/providers.h"
#include "config/render.h"
#include "config/setters.h"
#include "desktop/settings/settings_models.h"
#include "i18n/said_forms.h"
#include "i18n/shown.h"
#include "platform/shell/bridge.h"
#include "netclient/proxy.h"

namespace kestrune::desktop {

namespace {

// The text limit counts bytes, not characters: 4096 bytes pass and 4097 are refused, so text
// outside ASCII reaches it sooner. The list limit counts items, and each item is held to the text
// limit as well.
constexpr size_t kMutationTextLimit = 4096;
constexpr size_t kMutationListLimit = 512;

// The mutation tables serve three uses: TableKeys takes the allowed keys from them, the decoder
// fills members by them and to_json writes by them. A new member also needs a row in
// kSettingsMutationFieldTable and a place in PresentMembers. The members are optional, so an
// absent one stays distinct from an empty text or a false.
constexpr auto kGeneralMutationFields = json::Fields(
    json::Field{"language", &SettingsGeneralMutation::language, json::Omit::kAbsent},
    json::Field{"layoutStyle", &SettingsGeneralMutation::layout_style, json::Omit::kAbsent},
    json::Field{"closeBehavior", &SettingsGeneralMutation::close_behavior, json::Omit::kAbsent},
    json::Field{"displayMode", &SettingsGeneralMutation::display_mode, json::Omit::kAbsent},
    json::Field{"statusBarStyle", &SettingsGeneralMutation::status_bar_style, json::Omit::kAbsent},
    json::Field{"statusBarItems", &SettingsGeneralMutation::status_bar_items, json::Omit::kAbsent},
    json::Field{"defaultToolApprovalMode", &SettingsGeneralMutation::default_tool_approval_mode,
                json::Omit::kAbsent},
    json::Field{"expandThinking", &SettingsGeneralMutation::expand_thinking, json::Omit::kAbsent});

// The mode decides whether modelRef counts: ApplyModelsMutation resolves it for "fixed" and
// ignores it for "follow_session".
constexpr auto kKnowledgeMutationFields =
    json::Fields(json::Field{"mode", &SettingsKnowledgeModelMutation::mode},
                 json::Field{"modelRef", &SettingsKnowledgeModelMutation::model_ref, json::Omit::kEmpty});

constexpr auto kModelsMutationFields = json::Fields(
    json::Field{"defaultModel", &SettingsModelsMutation::default_model, json::Omit::kAbsent},
    json::Field{"knowledgeModel", &SettingsModelsMutation::knowledge_model, json::Omit::kAbsent},
    json::Field{"plannerModel", &SettingsModelsMutation::planner_model, json::Omit::kAbsent},
    json::Field{"subagentModel", &SettingsModelsMutation::subagent_model, json::Omit::kAbsent},
    json::Field{"subagentEffort", &SettingsModelsMutation::subagent_effort, json::Omit::kAbsent},
    json::Field{"autoPlan", &SettingsModelsMutation::auto_plan, json::Omit::kAbsent});

constexpr auto kPermissionsMutationFields =
    json::Fields(json::Field{"mode", &SettingsPermissionsMutation::mode, json::Omit::kAbsent},
                 json::Field{"allow", &SettingsPermissionsMutation::allow, json::Omit::kAbsent},
                 json::Field{"ask", &SettingsPermissionsMutation::ask, json::Omit::kAbsent},
                 json::Field{"deny", &SettingsPermissionsMutation::deny, json::Omit::kAbsent});

constexpr auto kSandboxMutationFields =
    json::Fields(json::Field{"bash", &SettingsSandboxMutation::bash, json::Omit::kAbsent},
                 json::Field{"network", &SettingsSandboxMutation::network, json::Omit::kAbsent},
                 json::Field{"workspaceRoot", &SettingsSandboxMutation::workspace_root, json::Omit::kAbsent},
                 json::Field{"allowWrite", &SettingsSandboxMutation::allow_write, json::Omit::kAbsent},
                 json::Field{"shell", &SettingsSandboxMutation::shell, json::Omit::kAbsent});

// clearPassword is a plain bool where its neighbours are optional, so false means the same as
// leaving it out. A "set" whose network record holds just clearPassword false counts zero members
// and is refused.
constexpr auto kNetworkMutationFields =
    json::Fields(json::Field{"proxyMode", &SettingsNetworkMutation::proxy_mode, json::Omit::kAbsent},
                 json::Field{"proxyUrl", &SettingsNetworkMutation::proxy_url, json::Omit::kAbsent},
                 json::Field{"noProxy", &SettingsNetworkMutation::no_proxy, json::Omit::kAbsent},
                 json::Field{"type", &SettingsNetworkMutation::type, json::Omit::kAbsent},
                 json::Field{"server", &SettingsNetworkMutation::server, json::Omit::kAbsent},
                 json::Field{"port", &SettingsNetworkMutation::port, json::Omit::kAbsent},
                 json::Field{"username", &SettingsNetworkMutation::username, json::Omit::kAbsent},
                 json::Field{"password", &SettingsNetworkMutation::password, json::Omit::kAbsent},
                 json::Field{"clearPassword", &SettingsNetworkMutation::clear_password, json::Omit::kZero});

constexpr auto kUpdatesMutationFields =
    json::Fields(json::Field{"checkUpdates", &SettingsUpdatesMutation::check_updates, json::Omit::kAbsent});

// Of the six domain records a valid request holds exactly one, which
// SettingsMutationPayloadDomainMatches enforces. FromJson takes its list of allowed keys from this
// table but reads the members one by one, so a member added here has to be read there too.
constexpr auto kMutationRequestFields = json::Fields(
    json::Field{"scope", &SettingsMutationRequest::scope}, json::Field{"page", &SettingsMutationRequest::page},
    json::Field{"fieldId", &SettingsMutationRequest::field_id, json::Omit::kEmpty},
    json::Field{"operation", &SettingsMutationRequest::operation},
    json::Field{"expectedRevision", &SettingsMutationRequest::expected_revision},
    json::Field{"general", &SettingsMutationRequest::general, json::Omit::kAbsent},
    json::Field{"models", &SettingsMutationRequest::models, json::Omit::kAbsent},
    json::Field{"permissions", &SettingsMutationRequest::permissions, json::Omit::kAbsent},
    json::Field{"sandbox", &SettingsMutationRequest::sandbox, json::Omit::kAbsent},
    json::Field{"network", &SettingsMutationRequest::network, json::Omit::kAbsent},
    json::Field{"updates", &SettingsMutationRequest::updates, json::Omit::kAbsent});

// The keys each object of a request may hold.
template <class... F>
std::vector<std::string_view> TableKeys(const std::tuple<F...>& table) {
  // The views point at the string literals in the constexpr tables, so a caller may keep the
  // result for the life of the program, as FromJson does with its static list.
  std::vector<std::string_view> keys;
  std::apply([&](const auto&... field) { (keys.push_back(field.key), ...); }, table);
  return keys;
}

// The refusal as the page shows it, with the sentinel callers test for as its cause.
Error InvalidPayload(std::string_view why) {
  return Error::Wrap(i18n::SayF(i18n::text::kErrMutationPayloadFmt, why), {kErrInvalidSettingsMutationPayload});
}

// A text a change may carry; where says which member it is.
Error CheckMutationText(const std::string& s, std::string_view where) {
  // The length comes first, so the two scans below run over bounded text.
  if (s.size() > kMutationTextLimit) return InvalidPayload(i18n::SayF(i18n::text::kErrMutationTextTooLongFmt, where, kMutationTextLimit));
  if (!strings::ValidUTF8(s)) return InvalidPayload(i18n::SayF(i18n::text::kErrMutationTextNotUTF8Fmt, where));
  // The unsigned char matters: where plain char is signed, bytes from 0x80 up would be negative,
  // pass the test for < 0x20 and get every non-ASCII text refused. Tab (0x09) and newline (0x0a)
  // count as control characters here, so a change can carry single-line text only.
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return InvalidPayload(i18n::SayF(i18n::text::kErrMutationTextControlFmt, where));
  return {};
}

// Only known keys, exactly as written (so no two can fold together), and every text
// and list within bounds. Types are the decoder's to check.
Error CheckMutationObject(const Json& j, const std::vector<std::string_view>& keys, std::string_view where) {
  // This looks one level deep. A nested object, number, bool or null passes through unexamined, so
  // a caller with a nested object has to run the check on it with that object's own keys.
  if (!j.is_object()) return InvalidPayload(i18n::SayF(i18n::text::kErrMutationNotObjectFmt, where));
  for (const auto& [key, value] : j.items()) {
    // The comparison is case-sensitive: "Language" is refused where "language" is known. The
    // refusal names the key, so a misspelt member is reported instead of being dropped.
    if (std::find(keys.begin(), keys.end(), key) == keys.end())
      return InvalidPayload(i18n::SayF(i18n::text::kErrMutationUnknownFieldFmt, key, where));
    // The path goes into the messages, for example "general.language" for a text or
    // "permissions.allow" for a list and its items.
    const std::string at = Sprintf("%s.%s", where, key);
    if (value.is_string()) TRY(CheckMutationText(value.get_ref<const std::string&>(), at));
    if (value.is_array()) {
      if (value.size() > kMutationListLimit)
        return InvalidPayload(i18n::SayF(i18n::text::kErrMutationTooManyFmt, at, kMutationListLimit));
      // A list may hold texts only; one number or null among the items refuses the whole request.
      // The message names the list, not the position of the item.
      for (const Json& item : value) {
        if (!item.is_string()) return InvalidPayload(i18n::SayF(i18n::text::kErrMutationTextsFmt, at));
        TRY(CheckMutationText(item.get_ref<const std::string&>(), at));
      }
    }
  }
  return {};
}

// The shape check runs before the decoder, so unknown keys and oversized texts are refused before
// any member is filled. A type error from the decoder is wrapped again by InvalidPayload, so
// callers can test for one sentinel in both cases.
template <class R, class Table>
Error DecodeMutationRecord(const Json& j, const Table& table, std::string_view where, R* out) {
  TRY(CheckMutationObject(j, TableKeys(table), where));
  Error err = json::Decode(j, out, table, where);
  if (err) return InvalidPayload(i18n::SaidCause(err));
  return {};
}

// An absent key and an explicit null both leave out as it was. An empty object is different: it
// yields a record that is present but has no members, and that is the form a restore request
// needs. The record is decoded into a local first, so out changes only on success.
template <class R, class Table>
Error DecodeOptionalRecord(const Json& j, std::string_view key, const Table& table, std::optional<R>* out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  R record;
  TRY(DecodeMutationRecord(*it, table, key, &record));
  *out = std::move(record);
  return {};
}

// SettingsMutationPayloadLeaf pairs the rows of a domain with the list from PresentMembers by
// position. The two orders must agree: swapping two rows of a domain would report a change to one
// field under the id of the other.
struct SettingsMutationFieldRow {
  std::string_view id, domain;
};

// The field table, each domain's fields in the order its payload is examined.
constexpr SettingsMutationFieldRow kSettingsMutationFieldTable[] = {
    {"general-language", "general"},
    {"general-layout-style", "general"},
    {"general-close-behavior", "general"},
    {"general-display-mode", "general"},
    {"general-status-bar-style", "general"},
    {"general-status-bar-items", "general"},
    {"general-default-tool-approval-mode", "general"},
    {"general-expand-thinking", "general"},
    {"default-new-session-model", "models"},
    {"knowledge-model", "models"},
    {"models-planner-model", "models"},
    {"models-subagent-model", "models"},
    {"models-subagent-effort", "models"},
    {"models-auto-plan", "models"},
    {"permissions-mode", "permissions"},
    {"permissions-allow", "permissions"},
    {"permissions-ask", "permissions"},
    {"permissions-deny", "permissions"},
    {"sandbox-bash", "sandbox"},
    {"sandbox-network", "sandbox"},
    {"sandbox-workspace-root", "sandbox"},
    {"sandbox-allow-write", "sandbox"},
    {"sandbox-shell", "sandbox"},
    {"network-proxy-mode", "network"},
    {"network-proxy-url", "network"},
    {"network-no-proxy", "network"},
    {"network-type", "network"},
    {"network-server", "network"},
    {"network-port", "network"},
    {"network-username", "network"},
    {"network-password", "network"},
    {"network-clear-password", "network"},
    {"updates-check-updates", "updates"},
};

// Which members of the domain's record are present, in the table's order.
std::vector<bool> PresentMembers(std::string_view domain, const SettingsMutationRequest& r) {
  // A record that belongs to another domain is not looked at, and a missing record falls through
  // to the empty list at the end, which counts as no member present.
  if (domain == "general" && r.general) {
    const auto& m = *r.general;
    return {m.language.has_value(),         m.layout_style.has_value(),
            m.close_behavior.has_value(),   m.display_mode.has_value(),
            m.status_bar_style.has_value(), m.status_bar_items.has_value(),
            m.default_tool_approval_mode.has_value(), m.expand_thinking.has_value()};
  }
  if (domain == "models" && r.models) {
    const auto& m = *r.models;
    return {m.default_model.has_value(),  m.knowledge_model.has_value(),   m.planner_model.has_value(),
            m.subagent_model.has_value(), m.subagent_effort.has_value(), m.auto_plan.has_value()};
  }
  if (domain == "permissions" && r.permissions) {
    const auto& m = *r.permissions;
    return {m.mode.has_value(), m.allow.has_value(), m.ask.has_value(), m.deny.has_value()};
  }
  if (domain == "sandbox" && r.sandbox) {
    const auto& m = *r.sandbox;
    return {m.bash.has_value(), m.network.has_value(), m.workspace_root.has_value(), m.allow_write.has_value(),
            m.shell.has_value()};
  }
  if (domain == "network" && r.network) {
    const auto& m = *r.network;
    // The bool clear_password stands last, in ninth place, to line up with the
    // "network-clear-password" row.
    return {m.proxy_mode.has_value(), m.proxy_url.has_value(), m.no_proxy.has_value(),
            m.type.has_value(),       m.server.has_value(),    m.port.has_value(),
            m.username.has_value(),   m.password.has_value(),  m.clear_password};
  }
  if (domain == "updates" && r.updates) return {r.updates->check_updates.has_value()};
  // Reached for an unknown domain or one whose record is absent.
  return {};
}

// Blank covers text of whitespace only. Any other text comes back as stored, without trimming or
// case folding.
std::string StoredTextOrDefault(const std::string& stored, std::string_view fallback) {
  return strings::IsBlank(stored) ? std::string(fallback) : stored;
}

// Blank text is a valid choice here and clears the stored reference. Other text is stored in the
// form SelectableDesktopModelRef returns, not as typed, and if that call fails, the old reference
// stays.
Error SetOptionalModelRef(config::Config& cfg, const std::string& typed, std::string* out) {
  std::string ref = strings::Trimmed(typed);
  if (ref.empty()) {
    out->clear();
    return {};
  }
  *out = TRY(SelectableDesktopModelRef(cfg, ref));
  return {};
}

// Blank text clears the effort without looking up any model, so clearing works even when the model
// on record can no longer be resolved.
Error SetSubagentEffort(config::Config& cfg, const std::string& typed) {
  const std::string effort = strings::Trimmed(typed);
  if (effort.empty()) {
    cfg.agent.subagent_effort.clear();
    return {};
  }
  // An effort is checked against a particular model: the subagent's own or, when that is blank,
  // the default model. With subagent_model empty, changing the effort therefore depends on
  // default_model being selectable.
  std::string model = strings::Trimmed(cfg.agent.subagent_model);
  if (model.empty()) model = cfg.default_model;
  const std::string ref = TRY(SelectableDesktopModelRef(cfg, model));
  // The provider entry is needed because NormalizeEffort judges the effort by it; what it returns
  // is stored, not the typed text.
  std::optional<config::ProviderEntry> entry = config::ResolveModel(cfg, ref);
  if (!entry) return Errorf("unknown subagent model %q", model);
  cfg.agent.subagent_effort = TRY(config::NormalizeEffort(&*entry, effort));
  return {};
}

// target must be the list in cfg that the name stands for, since it is emptied here while
// AddPermissionRule is told only the name. An empty rules vector leaves the list empty. A refused
// rule stops the loop with the old list already gone, so a caller should not keep a cfg that came
// back with an error.
Error ReplaceRuleList(config::Config& cfg, std::string_view list, const std::vector<std::string>& rules,
                      std::vector<std::string>& target) {
  target.clear();
  for (const std::string& rule : rules) TRY(config::AddPermissionRule(cfg, list, rule));
  return {};
}

// An empty f restores every field of the domain, otherwise just the one named. An id that matches
// no line changes nothing and still returns success, so ownership has to be settled beforehand, as
// ValidateSettingsMutationPayload does. The other domain restores below work the same way.
Error RestoreGeneral(config::Config& cfg, const config::Config& d, std::string_view f) {
  auto& c = cfg.desktop;
  const auto& b = d.desktop;
  if (f.empty() || f == "general-language") c.language = b.language;
  if (f.empty() || f == "general-layout-style") c.layout_style = b.layout_style;
  if (f.empty() || f == "general-close-behavior") c.close_behavior = b.close_behavior;
  if (f.empty() || f == "general-display-mode") c.display_mode = b.display_mode;
  if (f.empty() || f == "general-status-bar-style") c.status_bar_style = b.status_bar_style;
  if (f.empty() || f == "general-status-bar-items") c.status_bar_items = std::vector<std::string>(b.status_bar_items);
  if (f.empty() || f == "general-default-tool-approval-mode") c.default_tool_approval_mode = b.default_tool_approval_mode;
  if (f.empty() || f == "general-expand-thinking") c.expand_thinking = b.expand_thinking;
  return {};
}

Error RestoreModels(config::Config& cfg, const config::Config& d, std::string_view f) {
  if (f.empty() || f == "default-new-session-model") cfg.default_model = d.default_model;
  // Mode and model reference are copied as one struct, so a default mode never ends up beside a
  // reference the user had chosen.
  if (f.empty() || f == "knowledge-model") cfg.knowledge = d.knowledge;
  if (f.empty() || f == "models-planner-model") cfg.agent.planner_model = d.agent.planner_model;
  if (f.empty() || f == "models-subagent-model") cfg.agent.subagent_model = d.agent.subagent_model;
  if (f.empty() || f == "models-subagent-effort") cfg.agent.subagent_effort = d.agent.subagent_effort;
  if (f.empty() || f == "models-auto-plan") cfg.agent.auto_plan = d.agent.auto_plan;
  return {};
}

Error RestorePermissions(config::Config& cfg, const config::Config& d, std::string_view f) {
  if (f.empty() || f == "permissions-mode") cfg.permissions.mode = d.permissions.mode;
  // The lists are replaced, not merged: rules the user added are gone after a restore.
  if (f.empty() || f == "permissions-allow") cfg.permissions.allow = std::vector<std::string>(d.permissions.allow);
  if (f.empty() || f == "permissions-ask") cfg.permissions.ask = std::vector<std::string>(d.permissions.ask);
  if (f.empty() || f == "permissions-deny") cfg.permissions.deny = std::vector<std::string>(d.permissions.deny);
  return {};
}

Error RestoreSandbox(config::Config& cfg, const config::Config& d, std::string_view f) {
  if (f.empty() || f == "sandbox-bash") cfg.sandbox.bash = d.sandbox.bash;
  if (f.empty() || f == "sandbox-network") cfg.sandbox.network = d.sandbox.network;
  if (f.empty() || f == "sandbox-workspace-root") cfg.sandbox.workspace_root = d.sandbox.workspace_root;
  if (f.empty() || f == "sandbox-allow-write") cfg.sandbox.allow_write = std::vector<std::string>(d.sandbox.allow_write);
  // The shell belongs to the sandbox domain on the page but is stored under tools, so copying
  // cfg.sandbox as a whole would miss it.
  if (f.empty() || f == "sandbox-shell") cfg.tools.shell.prefer = d.tools.shell.prefer;
  return {};
}

// The defaults are assigned directly, without the config::SetNetwork call that ends
// ApplyNetworkMutation.
Error RestoreNetwork(config::Config& cfg, const config::Config& d, std::string_view f) {
  auto& n = cfg.network;
  const auto& b = d.network;
  if (f.empty() || f == "network-proxy-mode") n.proxy_mode = b.proxy_mode;
  if (f.empty() || f == "network-proxy-url") n.proxy_url = b.proxy_url;
  if (f.empty() || f == "network-no-proxy") n.no_proxy = b.no_proxy;
  if (f.empty() || f == "network-type") n.proxy.type = b.proxy.type;
  if (f.empty() || f == "network-server") n.proxy.server = b.proxy.server;
  if (f.empty() || f == "network-port") n.proxy.port = b.proxy.port;
  if (f.empty() || f == "network-username") n.proxy.username = b.proxy.username;
  // Both ids stand for the same stored password, so restoring either one resets it.
  if (f.empty() || f == "network-password" || f == "network-clear-password") n.proxy.password = b.proxy.password;
  return {};
}

}  // namespace

Error SettingsRevisionConflict() {
  return shell::WithReplyKind(i18n::SayKeptKind(i18n::text::kSettingsRevisionConflict, kErrSettingsRevisionConflict),
                              kSettingsRevisionConflictReply);
}

// Encoding goes through the same tables as decoding, so a key renamed in a domain table changes in
// both directions at once. The request's own keys are spelled out a second time in its FromJson
// and have to be renamed there too.
void to_json(Json& j, const SettingsGeneralMutation& v) { json::Encode(j, v, kGeneralMutationFields); }
void to_json(Json& j, const SettingsKnowledgeModelMutation& v) { json::Encode(j, v, kKnowledgeMutationFields); }
void to_json(Json& j, const SettingsModelsMutation& v) { json::Encode(j, v, kModelsMutationFields); }
void to_json(Json& j, const SettingsPermissionsMutation& v) { json::Encode(j, v, kPermissionsMutationFields); }
void to_json(Json& j, const SettingsSandboxMutation& v) { json::Encode(j, v, kSandboxMutationFields); }
void to_json(Json& j, const SettingsNetworkMutation& v) { json::Encode(j, v, kNetworkMutationFields); }
void to_json(Json& j, const SettingsUpdatesMutation& v) { json::Encode(j, v, kUpdatesMutationFields); }
void to_json(Json& j, const SettingsMutationRequest& v) { json::Encode(j, v, kMutationRequestFields); }
KESTRUNE_WIRE_REQUEST(SettingsMutationRequest, kMutationRequestFields, "SettingsMutationRequest");

Error FromJson(const Json& j, SettingsKnowledgeModelMutation* out) {
  return DecodeMutationRecord(j, kKnowledgeMutationFields, "knowledgeModel", out);
}

// Everything is decoded into a local request and moved to out at the end, so a refusal at any step
// leaves out untouched. Here only the form is checked; whether operation, record and field id fit
// together is left to ValidateSettingsMutationPayload.
Error FromJson(const Json& j, SettingsMutationRequest* out) {
  static const std::vector<std::string_view> keys = TableKeys(kMutationRequestFields);
  TRY(CheckMutationObject(j, keys, "request"));
  SettingsMutationRequest r;
  for (const auto& [key, field] : {std::pair<std::string_view, std::string*>{"page", &r.page},
                                   {"fieldId", &r.field_id},
                                   {"operation", &r.operation},
                                   {"expectedRevision", &r.expected_revision}}) {
    if (Error err = json::Read(j, key, field)) return InvalidPayload(i18n::SaidCause(err));
  }
  if (auto scope = j.find("scope"); scope != j.end()) {
    // The scope's keys are listed by hand because its type is decoded by its own FromJson. A
    // member added to that type must be added here too, or requests carrying it are refused as
    // having an unknown field.
    static const std::vector<std::string_view> scope_keys = {"kind", "workspaceRoot", "skillProfile"};
    TRY(CheckMutationObject(*scope, scope_keys, "scope"));
    if (Error err = FromJson(*scope, &r.scope)) return InvalidPayload(i18n::SaidCause(err));
  }
  TRY(DecodeOptionalRecord(j, "general", kGeneralMutationFields, &r.general));
  // models does not go through DecodeOptionalRecord because it is the one domain record with an
  // object inside, and CheckMutationObject does not descend into it.
  if (auto models = j.find("models"); models != j.end() && !models->is_null()) {
    TRY(CheckMutationObject(*models, TableKeys(kModelsMutationFields), "models"));
    // Checking the inner object here gives messages the full path, such as
    // "models.knowledgeModel.mode", where the FromJson of that record would say
    // "knowledgeModel.mode".
    if (auto km = models->find("knowledgeModel"); km != models->end() && !km->is_null())
      TRY(CheckMutationObject(*km, TableKeys(kKnowledgeMutationFields), "models.knowledgeModel"));
    SettingsModelsMutation m;
    if (Error err = json::Decode(*models, &m, kModelsMutationFields, "models")) return InvalidPayload(i18n::SaidCause(err));
    r.models = std::move(m);
  }
  TRY(DecodeOptionalRecord(j, "permissions", kPermissionsMutationFields, &r.permissions));
  TRY(DecodeOptionalRecord(j, "sandbox", kSandboxMutationFields, &r.sandbox));
  TRY(DecodeOptionalRecord(j, "network", kNetworkMutationFields, &r.network));
  TRY(DecodeOptionalRecord(j, "updates", kUpdatesMutationFields, &r.updates));
  *out = std::move(r);
  return {};
}

// A page whose domain has no row in the field table gives nullopt, just like an unknown page:
// nothing on it can be changed through a mutation.
std::optional<SettingsDomainID> SettingsDomainForPage(std::string_view page) {
  for (const auto& [domain, own_page] : SettingsDomainPages())
    if (own_page == page && !SettingsMutationFields(domain).empty()) return domain;
  return std::nullopt;
}

// The map is built once, on first use, and keeps the table's row order within each domain, which
// SettingsMutationPayloadLeaf relies on. The returned reference stays valid until the program
// ends.
const std::vector<SettingsFieldID>& SettingsMutationFields(std::string_view domain) {
  static const std::map<std::string, std::vector<SettingsFieldID>, std::less<>> by_domain = [] {
    std::map<std::string, std::vector<SettingsFieldID>, std::less<>> m;
    for (const auto& f : kSettingsMutationFieldTable) m[std::string(f.domain)].emplace_back(f.id);
    return m;
  }();
  // An unknown domain gets this shared empty list; the static storage is what allows returning it
  // by reference.
  static const std::vector<SettingsFieldID> none;
  auto it = by_domain.find(domain);
  return it == by_domain.end() ? none : it->second;
}

// An empty id means the whole domain and is accepted for any domain, even an unknown one. A
// restore makes use of that; a set has to refuse the empty id itself.
bool SettingsMutationFieldOwnedByDomain(std::string_view domain, std::string_view field_id) {
  if (field_id.empty()) return true;
  const auto& fields = SettingsMutationFields(domain);
  return std::find(fields.begin(), fields.end(), field_id) != fields.end();
}

bool SettingsMutationPayloadDomainMatches(std::string_view domain, const SettingsMutationRequest& r) {
  // The bools add up to the number of records present. Two records are refused even if one matches
  // the domain, so no change for another domain can ride along unnoticed. A record without members
  // still counts as present.
  const int present = r.general.has_value() + r.models.has_value() + r.permissions.has_value() +
                      r.sandbox.has_value() + r.network.has_value() + r.updates.has_value();
  if (present != 1) return false;
  return (domain == "general" && r.general) || (domain == "models" && r.models) ||
         (domain == "permissions" && r.permissions) || (domain == "sandbox" && r.sandbox) ||
         (domain == "network" && r.network) || (domain == "updates" && r.updates);
}

// Returns the id of the one member present, plus the count. With a count other than one the id is
// left at its default: for a general record with language and displayMode both set, the result is
// the empty id and 2.
std::pair<SettingsFieldID, int> SettingsMutationPayloadLeaf(std::string_view domain,
                                                           const SettingsMutationRequest& request) {
  const std::vector<bool> present = PresentMembers(domain, request);
  const auto& fields = SettingsMutationFields(domain);
  SettingsFieldID only;
  int count = 0;
  // The position links the two lists: a network record with just port set is true at index 5, and
  // the network row at index 5 is "network-port".
  for (size_t i = 0; i < present.size() && i < fields.size(); ++i) {
    if (!present[i]) continue;
    ++count;
    only = fields[i];
  }
  return {count == 1 ? only : SettingsFieldID(), count};
}

Result<ValidatedSettingsMutation> ValidateSettingsMutationPayload(std::string_view domain,
                                                                 const SettingsMutationRequest& request) {
  // This must come before the leaf is worked out, because SettingsMutationPayloadLeaf sees only
  // the record of the given domain and would miss a second one.
  if (!SettingsMutationPayloadDomainMatches(domain, request)) return Fail(kErrInvalidSettingsMutationPayload);
  auto [leaf, count] = SettingsMutationPayloadLeaf(domain, request);
  SettingsFieldID field;
  if (request.operation == "set") {
    // A set changes exactly one field, and the request has to name that same field. A field id of
    // "general-language" with a payload that holds displayMode is refused.
    if (count != 1 || request.field_id.empty() || request.field_id != leaf ||
        !SettingsMutationFieldOwnedByDomain(domain, leaf)) {
      return Fail(kErrInvalidSettingsMutationPayload);
    }
    field = leaf;
  } else if (request.operation == "restore") {
    // A restore carries its domain record with no members in it, since the values come from the
    // defaults. An empty field id asks for the whole domain, while an id from another domain is
    // refused.
    if (count != 0 || !SettingsMutationFieldOwnedByDomain(domain, request.field_id))
      return Fail(kErrInvalidSettingsMutationPayload);
    field = request.field_id;
  } else {
    return Fail(kErrInvalidSettingsMutationPayload);
  }
  // The second value repeats the field for the models domain and is left at its default for the
  // other domains.
  return ValidatedSettingsMutation{field, domain == "models" ? field : SettingsFieldID()};
}

// Expects a request that has passed ValidateSettingsMutationPayload: an operation other than
// "restore" is treated as a set, and field_id is used for restores only.
Error ApplyTypedSettingsMutation(config::Config& cfg, std::string_view domain, std::string_view field_id,
                                 const SettingsMutationRequest& r) {
  // Restore has to branch off first, because its record has no members and the appliers below
  // refuse such a record.
  if (r.operation == "restore") return RestoreTypedSettingsMutation(cfg, domain, field_id);
  if (domain == "general" && r.general) return ApplyGeneralMutation(cfg, *r.general);
  if (domain == "models" && r.models) return ApplyModelsMutation(cfg, *r.models);
  if (domain == "permissions" && r.permissions) return ApplyPermissionsMutation(cfg, *r.permissions);
  if (domain == "sandbox" && r.sandbox) return ApplySandboxMutation(cfg, *r.sandbox);
  if (domain == "network" && r.network) return ApplyNetworkMutation(cfg, *r.network);
  if (domain == "updates" && r.updates) return ApplyUpdatesMutation(cfg, *r.updates);
  return kErrInvalidSettingsMutationPayload;
}

// Members are applied straight to cfg, one after the other. If a later one is refused, the earlier
// ones have already been written, so cfg is only fit for use when no error came back.
Error ApplyGeneralMutation(config::Config& cfg, const SettingsGeneralMutation& m) {
  // Records whether the payload held anything at all, so that an empty one is an error and not a
  // change that silently does nothing. The other appliers follow the same rule.
  bool any = false;
  auto set = [&](const std::optional<std::string>& v, Error (*setter)(config::Config&, std::string_view)) -> Error {
    if (!v) return {};
    any = true;
    return setter(cfg, *v);
  };
  TRY(set(m.language, config::SetDesktopLanguage));
  TRY(set(m.layout_style, config::SetDesktopLayoutStyle));
  TRY(set(m.close_behavior, config::SetDesktopCloseBehavior));
  TRY(set(m.display_mode, config::SetDesktopDisplayMode));
  TRY(set(m.status_bar_style, config::SetDesktopStatusBarStyle));
  if (m.status_bar_items) {
    any = true;
    TRY(config::SetDesktopStatusBarItems(cfg, *m.status_bar_items));
  }
  TRY(set(m.default_tool_approval_mode, config::SetDesktopDefaultToolApprovalMode));
  if (m.expand_thinking) {
    any = true;
    cfg.desktop.expand_thinking = *m.expand_thinking;
  }
  return any ? Error() : kErrInvalidSettingsMutationPayload;
}

Error ApplyModelsMutation(config::Config& cfg, const SettingsModelsMutation& m) {
  bool any = false;
  if (m.default_model) {
    any = true;
    // Unlike the planner and subagent models, blank text has no meaning of "clear" here: it goes
    // to SelectableDesktopModelRef like any other text.
    cfg.default_model = TRY(SelectableDesktopModelRef(cfg, strings::Trimmed(*m.default_model)));
  }
  if (m.knowledge_model) {
    any = true;
    // Case and outer whitespace are ignored, so " Fixed " counts as "fixed".
    const std::string mode = strings::ToLower(strings::TrimSpace(m.knowledge_model->mode));
    if (mode == "fixed") {
      std::string ref = TRY(SelectableDesktopModelRef(cfg, strings::Trimmed(m.knowledge_model->model_ref)));
      cfg.knowledge = config::KnowledgeConfig{"fixed", std::move(ref)};
    } else if (mode == "follow_session") {
      // The whole struct is replaced, which also drops the reference left from an earlier "fixed"
      // choice.
      cfg.knowledge = config::KnowledgeConfig{"follow_session", ""};
    } else {
      return Error::New("knowledge model mode must be follow_session or fixed");
    }
  }
  if (m.planner_model) {
    any = true;
    TRY(SetOptionalModelRef(cfg, *m.planner_model, &cfg.agent.planner_model));
  }
  // The model goes before the effort because SetSubagentEffort reads cfg.agent.subagent_model. In
  // the other order, a payload with both would have its effort checked against the old model.
  if (m.subagent_model) {
    any = true;
    TRY(SetOptionalModelRef(cfg, *m.subagent_model, &cfg.agent.subagent_model));
  }
  if (m.subagent_effort) {
    any = true;
    TRY(SetSubagentEffort(cfg, *m.subagent_effort));
  }
  if (m.auto_plan) {
    any = true;
    TRY(config::SetAutoPlan(cfg, *m.auto_plan));
  }
  return any ? Error() : kErrInvalidSettingsMutationPayload;
}

Error ApplyPermissionsMutation(config::Config& cfg, const SettingsPermissionsMutation& m) {
  bool any = false;
  if (m.mode) {
    any = true;
    TRY(config::SetPermissionMode(cfg, *m.mode));
  }
  // The pointers spare a copy of each list. A list that is absent is left alone, while one that is
  // present but empty clears the stored rules.
  const std::pair<const std::optional<std::vector<std::string>>*, std::string_view> lists[] = {
      {&m.allow, "allow"}, {&m.ask, "ask"}, {&m.deny, "deny"}};
  for (const auto& [rules, name] : lists) {
    if (!*rules) continue;
    any = true;
    // The choice has to match the name handed to ReplaceRuleList, or one list would be emptied
    // while the rules are added to another.
    std::vector<std::string>& target =
        name == "allow" ? cfg.permissions.allow : (name == "ask" ? cfg.permissions.ask : cfg.permissions.deny);
    TRY(ReplaceRuleList(cfg, name, **rules, target));
  }
  return any ? Error() : kErrInvalidSettingsMutationPayload;
}

Error ApplySandboxMutation(config::Config& cfg, const SettingsSandboxMutation& m) {
  bool any = false;
  if (m.bash) {
    any = true;
    // The folded form is what gets stored, so " OFF " ends up as "off". An unknown word is refused
    // before the assignment and the old value stays.
    const std::string bash = strings::ToLower(strings::TrimSpace(*m.bash));
    if (bash != "enforce" && bash != "off") return Error::New("sandbox bash mode is invalid");
    cfg.sandbox.bash = bash;
  }
  if (m.network) {
    any = true;
    cfg.sandbox.network = *m.network;
  }
  if (m.workspace_root) {
    any = true;
    cfg.sandbox.workspace_root = strings::Trimmed(*m.workspace_root);
  }
  if (m.allow_write) {
    any = true;
    cfg.sandbox.allow_write = TrimList(*m.allow_write);
  }
  if (m.shell) {
    any = true;
    const std::string shell = strings::ToLower(strings::TrimSpace(*m.shell));
    if (shell != "auto" && shell != "bash" && shell != "powershell" && shell != "pwsh")
      return Error::New("sandbox shell is invalid");
    cfg.tools.shell.prefer = shell;
  }
  return any ? Error() : kErrInvalidSettingsMutationPayload;
}

// The changes are gathered in a copy and handed over together, so SetNetwork receives the complete
// new settings and an error from it is passed on to the caller.
Error ApplyNetworkMutation(config::Config& cfg, const SettingsNetworkMutation& m) {
  config::NetworkConfig n = cfg.network;
  bool any = false;
  // The text is taken over as sent, without trimming.
  auto take = [&](const std::optional<std::string>& v, std::string& target) {
    if (!v) return;
    any = true;
    target = *v;
  };
  take(m.proxy_mode, n.proxy_mode);
  take(m.proxy_url, n.proxy_url);
  take(m.no_proxy, n.no_proxy);
  take(m.type, n.proxy.type);
  take(m.server, n.proxy.server);
  if (m.port) {
    any = true;
    n.proxy.port = *m.port;
  }
  take(m.username, n.proxy.username);
  take(m.password, n.proxy.password);
  // This comes after the password is taken, so if a payload holds both, clearing wins.
  if (m.clear_password) {
    any = true;
    n.proxy.password.clear();
  }
  if (!any) return kErrInvalidSettingsMutationPayload;
  return config::SetNetwork(cfg, n);
}

Error ApplyUpdatesMutation(config::Config& cfg, const SettingsUpdatesMutation& m) {
  if (!m.check_updates) return kErrInvalidSettingsMutationPayload;
  config::SetDesktopCheckUpdates(cfg, *m.check_updates);
  return {};
}

Error RestoreTypedSettingsMutation(config::Config& cfg, std::string_view domain, std::string_view field_id) {
  const config::Config defaults = config::Default();
  if (domain == "general") return RestoreGeneral(cfg, defaults, field_id);
  if (domain == "models") return RestoreModels(cfg, defaults, field_id);
  if (domain == "permissions") return RestorePermissions(cfg, defaults, field_id);
  if (domain == "sandbox") return RestoreSandbox(cfg, defaults, field_id);
  if (domain == "network") return RestoreNetwork(cfg, defaults, field_id);
  // updates has a single field, so the field id makes no difference here.
  if (domain == "updates") {
    cfg.desktop.check_updates = defaults.desktop.check_updates;
    return {};
  }
  return kErrInvalidSettingsMutationPayload;
}

// Gives the value of a field in a form meant for comparing, so that two spellings of the same
// setting come out equal: a blank sandbox shell and a stored "auto" both yield "auto".
std::optional<SettingsSemanticValue> SettingsMutationSemanticValue(const config::Config& cfg,
                                                                   std::string_view domain,
                                                                   std::string_view f) {
  // For a whole domain the value is the rendered user configuration, not just that domain's part,
  // so a difference in another domain shows as well. It is wrapped in a type of its own, apart
  // from the plain text of single fields.
  if (f.empty()) return SettingsRenderedText{config::RenderTOMLForScope(&cfg, "user")};
  // An id that belongs to another domain gives no value, even though one of the lines below would
  // know it.
  if (!SettingsMutationFieldOwnedByDomain(domain, f)) return std::nullopt;
  const auto& d = cfg.desktop;
  const auto& n = cfg.network;
  using V = SettingsSemanticValue;
  if (f == "general-language") return V(config::DesktopLanguage(cfg));
  if (f == "general-layout-style") return V(config::DesktopLayoutStyle(cfg));
  if (f == "general-close-behavior") return V(config::DesktopCloseBehavior(cfg));
  if (f == "general-display-mode") return V(config::DesktopDisplayMode(cfg));
  if (f == "general-status-bar-style") return V(config::DesktopStatusBarStyle(cfg));
  if (f == "general-status-bar-items") return V(config::DesktopStatusBarItems(cfg));
  if (f == "general-default-tool-approval-mode") return V(config::NormalizeToolApprovalMode(d.default_tool_approval_mode));
  if (f == "general-expand-thinking") return V(d.expand_thinking);
  if (f == "default-new-session-model") return V(cfg.default_model);
  if (f == "knowledge-model") {
    config::KnowledgeModelConfig km = config::NormalizedKnowledgeModelConfig(&cfg);
    // Mode and reference form one value, so changing only the model under "fixed" still counts as
    // a difference.
    return V(std::pair<std::string, std::string>(km.mode, km.model_ref));
  }
  if (f == "models-planner-model") return V(cfg.agent.planner_model);
  if (f == "models-subagent-model") return V(cfg.agent.subagent_model);
  if (f == "models-subagent-effort") return V(cfg.agent.subagent_effort);
  if (f == "models-auto-plan") return V(DesktopAutoPlanMode(cfg.agent.auto_plan));
  if (f == "permissions-mode") return V(StoredTextOrDefault(cfg.permissions.mode, "ask"));
  if (f == "permissions-allow") return V(cfg.permissions.allow);
  if (f == "permissions-ask") return V(cfg.permissions.ask);
  if (f == "permissions-deny") return V(cfg.permissions.deny);
  if (f == "sandbox-bash") return V(StoredTextOrDefault(cfg.sandbox.bash, "off"));
  if (f == "sandbox-network") return V(cfg.sandbox.network);
  if (f == "sandbox-workspace-root") return V(cfg.sandbox.workspace_root);
  if (f == "sandbox-allow-write") return V(cfg.sandbox.allow_write);
  if (f == "sandbox-shell") return V(StoredTextOrDefault(cfg.tools.shell.prefer, "auto"));
  if (f == "network-proxy-mode") return V(netclient::NormalizeMode(n.proxy_mode));
  if (f == "network-proxy-url") return V(strings::Trimmed(n.proxy_url));
  if (f == "network-no-proxy") return V(strings::Trimmed(n.no_proxy));
  if (f == "network-type") return V(StoredTextOrDefault(n.proxy.type, "socks5"));
  if (f == "network-server") return V(strings::Trimmed(n.proxy.server));
  if (f == "network-port") return V(n.proxy.port);
  if (f == "network-username") return V(strings::Trimmed(n.proxy.username));
  // Both ids read the same stored text, so clearing a password shows up as that value becoming
  // empty.
  if (f == "network-password" || f == "network-clear-password") return V(n.proxy.password);
  if (f == "updates-check-updates") return V(config::DesktopCheckUpdates(&cfg));
  return std::nullopt;
}

}  // namespace kestrune::desktop
