// The model the knowledge feature calls (capture, compilation, organisation): the
// session's model, a model fixed in the knowledge settings, or one named for a
// single operation. The result carries a fingerprint of every setting that decided
// the choice, so stored results can tell whether they were made under the same one.
//
//   auto km = ResolveKnowledgeModel(&cfg, session_ref, "");
//   if (!km) return km.error();      // one of seven fixed messages
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "config/config.h"

namespace kestrune::config {

struct KnowledgeModelConfig {
  std::string mode;       // "fixed" or "follow_session"
  std::string model_ref;  // set only for "fixed"

  bool operator==(const KnowledgeModelConfig&) const = default;
};

struct KnowledgeResolvedModel {
  std::string mode;  // "override", "fixed" or "follow_session"
  std::string model_ref;
  std::string provider;
  std::string model;
  bool vision = false;
  std::string boundary;            // "local" or "external"
  std::string config_fingerprint;  // 64 lower-case hex digits
  ProviderEntry entry;             // not serialised
};

// JSON for the desktop page: mode, modelRef, provider, model, vision, boundary,
// configFingerprint.
void to_json(Json& j, const KnowledgeResolvedModel& m);

// ("fixed", model) when model_mode is fixed and model is set; else follow_session.
KnowledgeModelConfig NormalizedKnowledgeModelConfig(const Config* cfg);

Result<KnowledgeResolvedModel> ResolveKnowledgeModel(const Config* cfg, std::string_view session_ref,
                                                     std::string_view override_ref);

}  // namespace kestrune::config
