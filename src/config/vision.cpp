/*
 * Decides image support for a provider entry by asking three sources in turn, the first that has
 * an answer ending the search.
 */
#include "config/vision.h"

#include "base/strings.h"
#include "config/hosts.h"
#include "config/normalize.h"
#include "config/vendor_hosts.h"

namespace kestrune::config {

bool ProviderEntry::HasVisionModel(std::string_view want) const {
  const std::string_view m = strings::TrimSpace(want);
  // A blank model name matches nothing, even when the list holds a blank item.
  if (m.empty() || !vision_models) return false;
  for (const auto& listed : *vision_models) {
    if (strings::EqualFold(strings::TrimSpace(listed), m)) return true;
  }
  return false;
}

bool EffectiveVision(const ProviderEntry* entry) {
  if (entry == nullptr) return false;
  // The override is tested for presence, not for truth: one set to false returns false here, even
  // for a model that vision_models lists.
  if (entry->vision_override) return *entry->vision_override;
  if (entry->vision || entry->HasVisionModel(entry->model)) return true;
  return detail::isOfficialMimoVisionEntry(*entry);
}

namespace detail {

std::string officialMimoHost(std::string_view url) { return urlHost(url); }

bool isOfficialMimoVisionEntry(const ProviderEntry& entry) {
  if (!strings::EqualFold(strings::TrimSpace(entry.kind), "openai")) return false;
  if (!oneOf(normalized(entry.model), {"mimo-v2.5", "mimo-v2-omni"})) return false;
  const std::string host = officialMimoHost(entry.base_url);
  return host == kMiMoAPIHost || host == kMiMoTokenPlanChinaHost;
}

}  // namespace detail
}  // namespace kestrune::config
