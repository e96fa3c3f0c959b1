// Which settings pages, fields and operations an authorised scope may read or change,
// by the fixed policy table of the seventeen settings pages. A student scope reaches
// only the "models" and "skills" pages, and on "models" only the fields a student may
// set; a page without field policies is reached only as a whole. Every refusal is
// kErrSettingsLocationNotAuthorized.
//
//   AuthorizedSettingsLocation loc = TRY(AuthorizeSettingsLocation("models", "", "read", scope));
//   for (const SettingsFieldID& f : loc.fields) ...   // or everything when loc.all_fields
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "desktop/settings/settings_scope.h"

namespace kestrune::desktop {

using SettingsPageID = std::string;
using SettingsFieldID = std::string;
using SettingsDomainID = std::string;
// "set", "add", "update", "remove" or "restore".
using SettingsMutationOperation = std::string;

inline const Error kErrSettingsLocationNotAuthorized = Error::New("settings location is not authorized");

struct SettingsFieldPolicy {
  bool student_visible = false;
  std::set<SettingsMutationOperation> mutation_ops;
};

struct SettingsPagePolicy {
  bool catalog_entry = true;
  bool student_visible = false;
  std::set<SettingsMutationOperation> mutation_ops;  // for the page as a whole
  std::map<SettingsFieldID, SettingsFieldPolicy> fields;
};

// The tables, fixed when first asked for and only read afterwards.
// The seventeen pages by id.
const std::map<SettingsPageID, SettingsPagePolicy>& SettingsPagePolicies();
// Further fields consulted after a page's own: only "models" has any.
const std::map<SettingsPageID, std::map<SettingsFieldID, SettingsFieldPolicy>>& SettingsPageDomainFields();
// The seven domains, each on the page of its own name.
const std::map<SettingsDomainID, SettingsPageID>& SettingsDomainPages();
// The order in which summaries list the domains.
const std::vector<SettingsDomainID>& SettingsDomainOrder();

struct AuthorizedSettingsLocation {
  SettingsPageID page;
  SettingsFieldID field_id;  // empty for the whole page
  std::string operation;     // the access: "read", "navigate" or "mutate"
  // The field asked for, or for the whole page every field the scope may see,
  // sorted by bytes.
  std::vector<SettingsFieldID> fields;
  // The page has no field policies at all, so the whole page is in reach.
  bool all_fields = false;
};

struct SettingsScopeValidity {
  bool valid = false;
  bool restricted = false;  // a student scope
};
// Valid with an id and tab id, a known kind, and either the standard profile with
// student mode off or the student profile with it on (restricted).
SettingsScopeValidity ValidAuthorizedSettingsScope(const AuthorizedSettingsScope& scope);

struct ProjectedSettingsLocation {
  AuthorizedSettingsLocation location;
  const SettingsPagePolicy* page = nullptr;
  const SettingsFieldPolicy* field = nullptr;  // null for the whole page
};
// The shared core of both checks below.
Result<ProjectedSettingsLocation> ProjectSettingsLocation(std::string_view page, std::string_view field_id,
                                                          std::string_view access,
                                                          const AuthorizedSettingsScope& scope);

// Read access: access must be "navigate" or "read".
Result<AuthorizedSettingsLocation> AuthorizeSettingsLocation(std::string_view page, std::string_view field_id,
                                                             std::string_view access,
                                                             const AuthorizedSettingsScope& scope);
// Change access: the operation must be allowed on the field (or the whole page); a
// student scope never changes the whole "models" page.
Result<AuthorizedSettingsLocation> AuthorizeSettingsMutationLocation(std::string_view page,
                                                                     std::string_view field_id,
                                                                     std::string_view operation,
                                                                     const AuthorizedSettingsScope& scope);

}  // namespace kestrune::desktop
