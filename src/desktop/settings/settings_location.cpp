/*
 * Both authorising functions run through ProjectSettingsLocation, which tests the scope first,
 * then the page, then the field, and returns the reachable fields with pointers to the matching
 * policies. AuthorizeSettingsLocation keeps only the location from that result, while
 * AuthorizeSettingsMutationLocation goes on to test the operation against the policy pointed to.
 * Field policies sit in two tables, and both are read for a single lookup and for a whole-page
 * listing. The tables are function-local statics, so those pointers stay good after the call.
 */
#include "desktop/settings/settings_location.h"

#include <algorithm>

namespace kestrune::desktop {

namespace {

using SettingsOps = std::set<SettingsMutationOperation>;

const SettingsOps kSettingsOpsNone{};
const SettingsOps kSettingsOpsSetRestore{"set", "restore"};
const SettingsOps kSettingsOpsAll{"set", "add", "update", "remove", "restore"};
const SettingsOps kSettingsOpsCollection{"add", "update", "remove", "restore"};

std::map<SettingsPageID, SettingsPagePolicy> BuildSettingsPagePolicies() {
  // The leading true is catalog_entry. The aggregate is filled by position, so moving a member of
  // SettingsPagePolicy changes what these values mean.
  auto page = [](bool student, const SettingsOps& ops,
                 std::map<SettingsFieldID, SettingsFieldPolicy> fields = {}) {
    return SettingsPagePolicy{true, student, ops, std::move(fields)};
  };
  return {
      {"overview", page(false, kSettingsOpsNone)},
      {"models", page(true, kSettingsOpsAll,
                      {{"current-session-model", {false, kSettingsOpsNone}},
                       {"default-new-session-model", {true, kSettingsOpsSetRestore}},
                       {"knowledge-model", {true, kSettingsOpsSetRestore}},
                       {"providers", {true, kSettingsOpsAll}}})},
      {"skills", page(true, {"add", "update", "remove"})},
      {"mcp", page(false, kSettingsOpsCollection)},
      {"plugins", page(false, kSettingsOpsCollection)},
      {"memory", page(false, kSettingsOpsCollection)},
      {"bots", page(false, kSettingsOpsCollection)},
      {"hooks", page(false, kSettingsOpsCollection)},
      {"permissions", page(false, kSettingsOpsSetRestore)},
      {"sandbox", page(false, kSettingsOpsSetRestore)},
      {"network", page(false, kSettingsOpsSetRestore)},
      {"general", page(false, kSettingsOpsSetRestore)},
      {"appearance", page(false, kSettingsOpsSetRestore, {{"interface-scale", {true, kSettingsOpsSetRestore}}})},
      {"dynamic-island", page(false, kSettingsOpsSetRestore)},
      {"shortcuts", page(false, kSettingsOpsSetRestore)},
      {"updates", page(false, kSettingsOpsSetRestore)},
      {"diagnostics", page(false, kSettingsOpsNone, {{"settings-snapshots", {true, kSettingsOpsNone}}})},
  };
}

// The page's fields from both tables, own ones first.
const SettingsFieldPolicy* SettingsLocationFieldPolicy(const SettingsPagePolicy& policy, std::string_view page,
                                                       std::string_view field_id) {
  // The maps use the default std::less, which takes no string_view, so each lookup builds a
  // std::string.
  if (auto it = policy.fields.find(std::string(field_id)); it != policy.fields.end()) return &it->second;
  const auto& extra = SettingsPageDomainFields();
  auto page_it = extra.find(std::string(page));
  if (page_it == extra.end()) return nullptr;
  auto it = page_it->second.find(std::string(field_id));
  return it == page_it->second.end() ? nullptr : &it->second;
}

}  // namespace

const std::map<SettingsPageID, SettingsPagePolicy>& SettingsPagePolicies() {
  static const auto policies = BuildSettingsPagePolicies();
  return policies;
}

const std::map<SettingsPageID, std::map<SettingsFieldID, SettingsFieldPolicy>>& SettingsPageDomainFields() {
  static const std::map<SettingsPageID, std::map<SettingsFieldID, SettingsFieldPolicy>> fields{
      {"models",
       {{"models-planner-model", {false, kSettingsOpsSetRestore}},
        {"models-subagent-model", {false, kSettingsOpsSetRestore}},
        {"models-subagent-effort", {false, kSettingsOpsSetRestore}},
        {"models-auto-plan", {false, kSettingsOpsSetRestore}}}}};
  return fields;
}

const std::map<SettingsDomainID, SettingsPageID>& SettingsDomainPages() {
  static const std::map<SettingsDomainID, SettingsPageID> pages{
      {"general", "general"},         {"models", "models"},   {"permissions", "permissions"},
      {"sandbox", "sandbox"},         {"network", "network"}, {"appearance", "appearance"},
      {"updates", "updates"}};
  return pages;
}

const std::vector<SettingsDomainID>& SettingsDomainOrder() {
  // Iterating the map above would give alphabetical order, starting with appearance, so the order
  // has its own list; a new domain has to be entered in both.
  static const std::vector<SettingsDomainID> order{"models",  "general",    "permissions", "sandbox",
                                                   "network", "appearance", "updates"};
  return order;
}

SettingsScopeValidity ValidAuthorizedSettingsScope(const AuthorizedSettingsScope& scope) {
  // The empty result has valid and restricted both false, so test valid before taking restricted
  // == false to mean a standard scope.
  if (scope.id.empty() || scope.tab_id.empty()) return {};
  if (scope.kind != "global" && scope.kind != "profile" && scope.kind != "project") return {};
  if (scope.skill_profile == "standard" && !scope.student_mode) return {true, false};
  if (scope.skill_profile == "student" && scope.student_mode) return {true, true};
  return {};
}

Result<ProjectedSettingsLocation> ProjectSettingsLocation(std::string_view page, std::string_view field_id,
                                                          std::string_view access,
                                                          const AuthorizedSettingsScope& scope) {
  const SettingsScopeValidity validity = ValidAuthorizedSettingsScope(scope);
  if (!validity.valid) return Fail(kErrSettingsLocationNotAuthorized);
  const auto& policies = SettingsPagePolicies();
  auto it = policies.find(std::string(page));
  // A hidden page gets the same error as an unknown one. The page is judged before its fields: a
  // student asking for interface-scale on appearance stops here although that field is
  // student_visible.
  if (it == policies.end() || (validity.restricted && !it->second.student_visible)) {
    return Fail(kErrSettingsLocationNotAuthorized);
  }
  const SettingsPagePolicy& policy = it->second;
  ProjectedSettingsLocation out{{std::string(page), std::string(field_id), std::string(access), {}, false},
                                &policy, nullptr};
  if (field_id.empty()) {
    const auto& extra = SettingsPageDomainFields();
    auto extra_it = extra.find(std::string(page));
    const bool has_extra = extra_it != extra.end() && !extra_it->second.empty();
    // Taken from the tables, not from the filtered list: an empty fields list with all_fields
    // false means the scope may see none of the page's fields, not that the page has none.
    out.location.all_fields = policy.fields.empty() && !has_extra;
    auto add = [&](const std::map<SettingsFieldID, SettingsFieldPolicy>& fields) {
      for (const auto& [id, field] : fields) {
        if (!validity.restricted || field.student_visible) out.location.fields.push_back(id);
      }
    };
    add(policy.fields);
    if (has_extra) add(extra_it->second);
    // Each map is sorted by itself but the joined list is not: models-auto-plan is appended after
    // providers and has to move before it. An id present in both tables would be listed twice, so
    // keep them disjoint.
    std::sort(out.location.fields.begin(), out.location.fields.end());
    return out;
  }
  const SettingsFieldPolicy* field = SettingsLocationFieldPolicy(policy, page, field_id);
  // A page without field policies has nothing to find, so general-language on general is refused
  // even though general as a whole is in reach.
  if (field == nullptr || (validity.restricted && !field->student_visible)) {
    return Fail(kErrSettingsLocationNotAuthorized);
  }
  out.location.fields.push_back(std::string(field_id));
  out.field = field;
  return out;
}

Result<AuthorizedSettingsLocation> AuthorizeSettingsLocation(std::string_view page, std::string_view field_id,
                                                             std::string_view access,
                                                             const AuthorizedSettingsScope& scope) {
  // Refusing "mutate" here leaves change requests to the function below, which also checks the
  // operation.
  if (access != "navigate" && access != "read") return Fail(kErrSettingsLocationNotAuthorized);
  return TRY(ProjectSettingsLocation(page, field_id, access, scope)).location;
}

Result<AuthorizedSettingsLocation> AuthorizeSettingsMutationLocation(std::string_view page,
                                                                     std::string_view field_id,
                                                                     std::string_view operation,
                                                                     const AuthorizedSettingsScope& scope) {
  ProjectedSettingsLocation projected = TRY(ProjectSettingsLocation(page, field_id, "mutate", scope));
  // The page's own set contains "set", so without this test a student could change the whole page,
  // hidden fields such as models-planner-model included.
  if (scope.skill_profile == "student" && page == "models" && field_id.empty()) {
    return Fail(kErrSettingsLocationNotAuthorized);
  }
  // A field's set replaces the page's, with no merging: models allows update, yet update on
  // knowledge-model is refused because its own set holds only set and restore. An empty set
  // refuses every operation.
  const SettingsOps& ops = projected.field != nullptr ? projected.field->mutation_ops : projected.page->mutation_ops;
  if (!ops.contains(std::string(operation))) return Fail(kErrSettingsLocationNotAuthorized);
  return std::move(projected.location);
}

}  // namespace kestrune::desktop
