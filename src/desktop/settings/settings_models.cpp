/*
 * Turns a typed model reference into its canonical form, or a refusal the user can be shown, and
 * normalises agent values and lists with small independent helpers.
 */
#include "desktop/settings/settings_models.h"

#include "base/strings.h"
#include "config/provider_entry.h"
#include "config/providers.h"
#include "i18n/shown.h"

namespace kestrune::desktop {

Result<std::string> SelectableDesktopModelRef(const config::Config& cfg, std::string_view ref) {
  std::optional<config::ProviderEntry> entry = config::ResolveModel(cfg, ref);
  // Kept: a page that shows the refusal says it again after a change of language.
  if (!entry) return Fail(i18n::SayKeptError(i18n::text::kErrUnknownModelFmt, ref));
  // The first failing test decides the message, so a provider that is neither added nor configured
  // is reported as not added.
  if (!ModelProviderAccessAllowed(cfg, entry->name))
    return Fail(i18n::SayKeptError(i18n::text::kErrModelProviderNotAddedFmt, ref, entry->name));
  if (!entry->Configured())
    return Fail(i18n::SayKeptError(i18n::text::kErrModelProviderNoKeyFmt, ref, entry->name));
  return entry->name + "/" + entry->model;
}

int64_t DesktopMaxSubagentDepth(int64_t depth) { return depth == 1 ? 1 : 2; }

std::string DesktopAutoPlanMode(std::string_view value) {
  std::string mode = strings::ToLower(strings::TrimSpace(value));
  // Case and outer blanks don't count: " ASK " gives "on", an empty value "off".
  return mode == "on" || mode == "ask" ? "on" : "off";
}

std::vector<std::string> TrimList(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  for (const std::string& item : items) {
    std::string_view trimmed = strings::TrimSpace(item);
    // For example {" a ", " ", "a"} gives {"a", "a"}.
    if (!trimmed.empty()) out.emplace_back(trimmed);
  }
  return out;
}

}  // namespace kestrune::desktop
