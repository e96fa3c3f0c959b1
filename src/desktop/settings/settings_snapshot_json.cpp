// The JSON of settings snapshots: the document's field tables, its strict reading
// (one value, keys unique under case folding, only known keys, each where it
// belongs, no nulls) and the views.
#include <algorithm>
#include <span>

#include "base/json_shape.h"
#include "base/json_table.h"
#include "desktop/settings/settings_snapshots.h"
#include "desktop/telemetry/sidecar_keys.h"

namespace kestrune::desktop {

namespace {

// Encodes settings snapshots and their views to JSON and reads a stored snapshot document back
// under strict rules. One field table per record pairs each JSON key with a struct member, and
// that table drives writing and decoding alike. For most objects of the document it also yields
// the keys the shape check accepts. A document is read in the order text, key uniqueness, parse,
// shape, decode, and a failure at any stage ends in the same corrupt-snapshot error. A field added
// to a document table without an Omit rule therefore becomes required, and documents stored
// without it are refused.
constexpr auto kSnapshotGeneralFields = json::Fields(
    json::Field{"language", &SettingsSnapshotGeneral::language},
    json::Field{"layoutStyle", &SettingsSnapshotGeneral::layout_style},
    json::Field{"closeBehavior", &SettingsSnapshotGeneral::close_behavior},
    json::Field{"displayMode", &SettingsSnapshotGeneral::display_mode},
    json::Field{"statusBarStyle", &SettingsSnapshotGeneral::status_bar_style},
    json::Field{"statusBarItems", &SettingsSnapshotGeneral::status_bar_items},
    json::Field{"defaultToolApprovalMode", &SettingsSnapshotGeneral::default_tool_approval_mode},
    json::Field{"expandThinking", &SettingsSnapshotGeneral::expand_thinking});

// The six fields with an Omit rule can be missing from the output, so the same six are named as
// optional in SnapshotDocumentShapeFits. If the two lists drift apart, a document written here
// could be refused when it is read back.
constexpr auto kSnapshotModelsFields = json::Fields(
    json::Field{"defaultModel", &SettingsSnapshotModels::default_model, json::Omit::kAbsent},
    json::Field{"plannerModel", &SettingsSnapshotModels::planner_model, json::Omit::kAbsent},
    json::Field{"subagentModel", &SettingsSnapshotModels::subagent_model, json::Omit::kAbsent},
    json::Field{"subagentEffort", &SettingsSnapshotModels::subagent_effort, json::Omit::kAbsent},
    json::Field{"knowledgeModelMode", &SettingsSnapshotModels::knowledge_model_mode, json::Omit::kAbsent},
    json::Field{"knowledgeModelRef", &SettingsSnapshotModels::knowledge_model_ref, json::Omit::kAbsent},
    json::Field{"autoPlan", &SettingsSnapshotModels::auto_plan});

// A rule list that is absent is left out rather than written as null, which the reader would
// refuse. Here too the Omit fields must match the optional keys of the shape check.
constexpr auto kSnapshotPermissionsFields =
    json::Fields(json::Field{"mode", &SettingsSnapshotPermissions::mode},
                 json::Field{"allow", &SettingsSnapshotPermissions::allow, json::Omit::kAbsent},
                 json::Field{"ask", &SettingsSnapshotPermissions::ask, json::Omit::kAbsent},
                 json::Field{"deny", &SettingsSnapshotPermissions::deny, json::Omit::kAbsent});

constexpr auto kSnapshotSandboxFields = json::Fields(json::Field{"bash", &SettingsSnapshotSandbox::bash},
                                                     json::Field{"network", &SettingsSnapshotSandbox::network},
                                                     json::Field{"shell", &SettingsSnapshotSandbox::shell});

constexpr auto kSnapshotNetworkFields = json::Fields(json::Field{"proxyMode", &SettingsSnapshotNetwork::proxy_mode},
                                                     json::Field{"type", &SettingsSnapshotNetwork::type},
                                                     json::Field{"port", &SettingsSnapshotNetwork::port});

constexpr auto kSnapshotUpdatesFields =
    json::Fields(json::Field{"checkUpdates", &SettingsSnapshotUpdates::check_updates});

constexpr auto kSnapshotPayloadFields =
    json::Fields(json::Field{"general", &SettingsSnapshotPayload::general},
                 json::Field{"models", &SettingsSnapshotPayload::models},
                 json::Field{"permissions", &SettingsSnapshotPayload::permissions},
                 json::Field{"sandbox", &SettingsSnapshotPayload::sandbox},
                 json::Field{"network", &SettingsSnapshotPayload::network},
                 json::Field{"appearance", &SettingsSnapshotPayload::appearance},
                 json::Field{"updates", &SettingsSnapshotPayload::updates});

// Eight of these ten keys are required; domain and triggerField may be left out. The size bounds
// in SnapshotDocumentShapeFits depend on those counts, so adding or removing a field means
// changing the bounds as well.
constexpr auto kSnapshotDocumentFields = json::Fields(
    json::Field{"version", &SettingsSnapshotDocument::version}, json::Field{"id", &SettingsSnapshotDocument::id},
    json::Field{"scopeId", &SettingsSnapshotDocument::scope_id},
    json::Field{"createdAt", &SettingsSnapshotDocument::created_at},
    json::Field{"reason", &SettingsSnapshotDocument::reason},
    json::Field{"domain", &SettingsSnapshotDocument::domain, json::Omit::kEmpty},
    json::Field{"triggerField", &SettingsSnapshotDocument::trigger_field, json::Omit::kEmpty},
    json::Field{"automatic", &SettingsSnapshotDocument::automatic},
    json::Field{"sourceRevision", &SettingsSnapshotDocument::source_revision},
    json::Field{"settings", &SettingsSnapshotDocument::settings});

// A reader of this view has to take a missing beforeState or afterState as empty and a missing
// valuesHidden as false.
constexpr auto kSnapshotChangeFields =
    json::Fields(json::Field{"domain", &SettingsSnapshotChangeView::domain},
                 json::Field{"field", &SettingsSnapshotChangeView::field},
                 json::Field{"beforeState", &SettingsSnapshotChangeView::before_state, json::Omit::kEmpty},
                 json::Field{"afterState", &SettingsSnapshotChangeView::after_state, json::Omit::kEmpty},
                 json::Field{"valuesHidden", &SettingsSnapshotChangeView::values_hidden, json::Omit::kZero});

// Shares the descriptive keys of the document but carries neither version nor settings; the list
// of changes and a count of protected fields stand in their place.
constexpr auto kSnapshotViewFields = json::Fields(
    json::Field{"id", &SettingsSnapshotView::id}, json::Field{"scopeId", &SettingsSnapshotView::scope_id},
    json::Field{"createdAt", &SettingsSnapshotView::created_at},
    json::Field{"reason", &SettingsSnapshotView::reason},
    json::Field{"domain", &SettingsSnapshotView::domain, json::Omit::kEmpty},
    json::Field{"triggerField", &SettingsSnapshotView::trigger_field, json::Omit::kEmpty},
    json::Field{"automatic", &SettingsSnapshotView::automatic},
    json::Field{"sourceRevision", &SettingsSnapshotView::source_revision},
    json::Field{"protectedFieldCount", &SettingsSnapshotView::protected_field_count},
    json::Field{"changes", &SettingsSnapshotView::changes});

// No field has an Omit rule, so zero counts and false flags are written out too.
constexpr auto kSnapshotCapacityFields =
    json::Fields(json::Field{"known", &SettingsSnapshotCapacityView::known},
                 json::Field{"used", &SettingsSnapshotCapacityView::used},
                 json::Field{"limit", &SettingsSnapshotCapacityView::limit},
                 json::Field{"manual", &SettingsSnapshotCapacityView::manual},
                 json::Field{"automatic", &SettingsSnapshotCapacityView::automatic},
                 json::Field{"manualLimit", &SettingsSnapshotCapacityView::manual_limit},
                 json::Field{"manualReady", &SettingsSnapshotCapacityView::manual_ready},
                 json::Field{"automaticReady", &SettingsSnapshotCapacityView::automatic_ready});

// The keys an object of a document must and may hold.
struct SnapshotKeys {
  // The views point at string literals, which last as long as the program, so the static key lists
  // below can keep them without copying text.
  std::vector<std::string_view> required, optional;
};

// A template because each table is a tuple of its own type, with a different member pointer in
// each field.
template <class... F>
std::vector<std::string_view> SnapshotTableKeys(const std::tuple<F...>& table) {
  std::vector<std::string_view> keys;
  // The fold over the comma operator appends the keys in table order: the network table gives
  // proxyMode, type, port.
  std::apply([&](const auto&... field) { (keys.push_back(field.key), ...); }, table);
  return keys;
}

// Splits all the keys into the two lists, so a key lands in exactly one of them. A name in
// optional that does not occur in all is ignored without a sign; misspell one and the real key
// stays required.
SnapshotKeys KeysOf(std::vector<std::string_view> all, std::initializer_list<std::string_view> optional) {
  SnapshotKeys k;
  for (std::string_view key : all) {
    if (std::find(optional.begin(), optional.end(), key) != optional.end()) {
      k.optional.push_back(key);
    } else {
      k.required.push_back(key);
    }
  }
  return k;
}

// Tests one object and does not descend into the objects it holds, so the caller runs it again for
// each nested level. Anything that is not an object fails, which also covers a section given as a
// number or a string.
bool SnapshotObjectKeysFit(const Json& j, const SnapshotKeys& keys) {
  if (!j.is_object()) return false;
  for (std::string_view key : keys.required)
    if (!j.contains(key)) return false;
  for (const auto& [key, value] : j.items()) {
    // Null is not a way to say absent: permissions without "ask" pass, while "ask": null fails
    // even though the key is optional.
    if (value.is_null()) return false;
    // The comparison is exact, case included, so "Allow" in permissions is an unknown key and
    // fails the object.
    const bool known = std::find(keys.required.begin(), keys.required.end(), key) != keys.required.end() ||
                       std::find(keys.optional.begin(), keys.optional.end(), key) != keys.optional.end();
    if (!known) return false;
    // Looks one level into arrays, so a rule list such as ["x", null] is refused here.
    if (value.is_array() && std::any_of(value.begin(), value.end(), [](const Json& e) { return e.is_null(); }))
      return false;
  }
  return true;
}

// Every object of the document holds exactly the keys of its place.
bool SnapshotDocumentShapeFits(const Json& doc) {
  // The key lists are function-local statics, built on the first call and only read afterwards.
  static const SnapshotKeys top = KeysOf(SnapshotTableKeys(kSnapshotDocumentFields), {"domain", "triggerField"});
  // With no optional keys, all seven sections must be present; the lookups by name further down
  // rely on this.
  static const SnapshotKeys settings = KeysOf(SnapshotTableKeys(kSnapshotPayloadFields), {});
  // Each name here must also be a key of the payload table, or the lookup below would ask for a
  // section nobody has checked for. A section added to the payload table needs an entry here, or
  // its keys go untested. The twelve appearance keys are spelled out by hand instead of coming
  // from a table, so a new one has to be added to this list too.
  static const std::vector<std::pair<std::string_view, SnapshotKeys>> sections = {
      {"general", KeysOf(SnapshotTableKeys(kSnapshotGeneralFields), {})},
      {"models", KeysOf(SnapshotTableKeys(kSnapshotModelsFields),
                        {"defaultModel", "plannerModel", "subagentModel", "subagentEffort", "knowledgeModelMode",
                         "knowledgeModelRef"})},
      {"permissions", KeysOf(SnapshotTableKeys(kSnapshotPermissionsFields), {"allow", "ask", "deny"})},
      {"sandbox", KeysOf(SnapshotTableKeys(kSnapshotSandboxFields), {})},
      {"network", KeysOf(SnapshotTableKeys(kSnapshotNetworkFields), {})},
      {"appearance", KeysOf({"theme", "themeStyle", "density", "scale", "uiFont", "uiFontCustom", "codeFont",
                             "codeFontCustom", "codeSize", "motion", "contrast", "transparency"},
                            {})},
      {"updates", KeysOf(SnapshotTableKeys(kSnapshotUpdatesFields), {})},
  };
  // Eight required plus two optional keys give the bounds 8 and 10. A document with 7 or 11 keys
  // is turned away before any key is looked up, and the object test comes first so that the size
  // is a count of keys.
  if (!doc.is_object() || doc.size() < 8 || doc.size() > 10 || !SnapshotObjectKeysFit(doc, top)) return false;
  // The key is known to be there, since settings is among the required keys just tested.
  const Json& s = doc.at("settings");
  if (!SnapshotObjectKeysFit(s, settings)) return false;
  for (const auto& [name, keys] : sections)
    if (!SnapshotObjectKeysFit(s.at(name), keys)) return false;
  return true;
}

}  // namespace

// These overloads sit in the namespace of their types, so argument-dependent lookup finds them
// when a section is written as part of a larger value.
void to_json(Json& j, const SettingsSnapshotGeneral& v) { json::Encode(j, v, kSnapshotGeneralFields); }
void to_json(Json& j, const SettingsSnapshotModels& v) { json::Encode(j, v, kSnapshotModelsFields); }
void to_json(Json& j, const SettingsSnapshotPermissions& v) { json::Encode(j, v, kSnapshotPermissionsFields); }
void to_json(Json& j, const SettingsSnapshotSandbox& v) { json::Encode(j, v, kSnapshotSandboxFields); }
void to_json(Json& j, const SettingsSnapshotNetwork& v) { json::Encode(j, v, kSnapshotNetworkFields); }
void to_json(Json& j, const SettingsSnapshotUpdates& v) { json::Encode(j, v, kSnapshotUpdatesFields); }
// The FromJson overloads do not run the shape check themselves. It is applied once to the whole
// document by DecodeSettingsSnapshotDocument, before any member is filled.
Error FromJson(const Json& j, SettingsSnapshotGeneral* out) { return json::Decode(j, out, kSnapshotGeneralFields, "general"); }
Error FromJson(const Json& j, SettingsSnapshotModels* out) { return json::Decode(j, out, kSnapshotModelsFields, "models"); }
Error FromJson(const Json& j, SettingsSnapshotPermissions* out) {
  return json::Decode(j, out, kSnapshotPermissionsFields, "permissions");
}
Error FromJson(const Json& j, SettingsSnapshotSandbox* out) { return json::Decode(j, out, kSnapshotSandboxFields, "sandbox"); }
Error FromJson(const Json& j, SettingsSnapshotNetwork* out) { return json::Decode(j, out, kSnapshotNetworkFields, "network"); }
Error FromJson(const Json& j, SettingsSnapshotUpdates* out) { return json::Decode(j, out, kSnapshotUpdatesFields, "updates"); }
Error FromJson(const Json& j, SettingsSnapshotPayload* out) { return json::Decode(j, out, kSnapshotPayloadFields, "settings"); }

void to_json(Json& j, const SettingsSnapshotPayload& v) { json::Encode(j, v, kSnapshotPayloadFields); }
void to_json(Json& j, const SettingsSnapshotDocument& v) { json::Encode(j, v, kSnapshotDocumentFields); }
void to_json(Json& j, const SettingsSnapshotChangeView& v) { json::Encode(j, v, kSnapshotChangeFields); }
KESTRUNE_WIRE_RECORD(SettingsSnapshotChangeView, kSnapshotChangeFields, "SettingsSnapshotChangeView");
void to_json(Json& j, const SettingsSnapshotView& v) { json::Encode(j, v, kSnapshotViewFields); }
KESTRUNE_WIRE_RECORD(SettingsSnapshotView, kSnapshotViewFields, "SettingsSnapshotView");
void to_json(Json& j, const SettingsSnapshotCapacityView& v) { json::Encode(j, v, kSnapshotCapacityFields); }
KESTRUNE_WIRE_RECORD(SettingsSnapshotCapacityView, kSnapshotCapacityFields, "SettingsSnapshotCapacityView");

// Returns a document only when every stage succeeds, and never a partly filled one. The version is
// not compared and the ids are not matched against their patterns here; that is left to the
// caller.
Result<SettingsSnapshotDocument> DecodeSettingsSnapshotDocument(std::string_view text) {
  // Has to look at the raw text, because a parsed object holds a key only once and a repeated one
  // would no longer show.
  if (!telemetry::TelemetryJsonHasUniqueObjectKeys(text)) return Fail(kErrSettingsSnapshotCorrupt);
  Result<Json> parsed = ParseJson(text);
  // The parse result is tested first, so the shape check never dereferences a failed parse.
  if (!parsed || !SnapshotDocumentShapeFits(*parsed)) return Fail(kErrSettingsSnapshotCorrupt);
  SettingsSnapshotDocument doc;
  // The shape check covers keys and nulls but not the types of plain values, so decoding can still
  // fail. A returned error tests as true, and its detail is dropped in favour of the common one.
  if (json::Decode(*parsed, &doc, kSnapshotDocumentFields, "document")) return Fail(kErrSettingsSnapshotCorrupt);
  return doc;
}

}  // namespace kestrune::desktop
