/*
 * Picks the provider entry and model for a knowledge call and describes the choice. The reference
 * comes from the override if one is given, else from the fixed setting or the session, as the mode
 * says. ResolveModel turns it into an entry, from which the canonical reference, vision, boundary
 * and fingerprint are derived. Each step returns its own error before the next one runs, so a
 * filled result means that the entry is configured.
 */
#include "config/knowledge_model.h"

#include <algorithm>

#include "base/format.h"
#include "base/hash.h"
#include "base/strings.h"
#include "config/hosts.h"
#include "config/normalize.h"
#include "config/providers.h"
#include "config/vision.h"
#include "i18n/shown.h"

namespace kestrune::config {
namespace {

// Only this machine is local: a private network's server is someone else's.
std::string Boundary(const ProviderEntry& e) {
  // An address that does not parse gives the host "", which is neither a loopback name nor a
  // loopback address, so it counts as external.
  return detail::isLoopbackHost(detail::urlHost(e.base_url)) ? "local" : "external";
}

std::string Fingerprint(const Config& cfg, std::string_view selection, std::string_view model_ref,
                        const ProviderEntry& e, bool vision) {
  Json vision_models;  // null when there are none
  if (e.vision_models && !e.vision_models->empty()) {
    // Sorts a copy, so that the order in the settings does not matter: {"b", "a"} and {"a", "b"}
    // give one fingerprint.
    auto sorted = *e.vision_models;
    std::sort(sorted.begin(), sorted.end());
    vision_models = sorted;
  }
  // The hash covers the exact text, so a renamed or added member changes the fingerprint of every
  // choice. Keys, prices, headers and effort are not part of it and may change freely.
  Json record = {
      {"preferenceMode", detail::normalized(cfg.knowledge.model_mode)},
      {"preferenceRef", strings::TrimSpace(cfg.knowledge.model)},
      {"selectionMode", selection},
      {"modelRef", model_ref},
      {"kind", e.kind},
      {"baseUrl", e.base_url},
      {"chatUrl", e.chat_url},
      {"vision", vision},
      {"visionModels", vision_models},
      {"visionDetail", e.vision_detail},
      {"contextWindow", e.context_window},
      {"noProxy", e.no_proxy},
  };
  return Sha256Hex(MustMarshal(record));
}

}  // namespace

void to_json(Json& j, const KnowledgeResolvedModel& m) {
  j = Json{{"mode", m.mode},         {"modelRef", m.model_ref}, {"provider", m.provider},
           {"model", m.model},       {"vision", m.vision},      {"boundary", m.boundary},
           {"configFingerprint", m.config_fingerprint}};
}

// Does not fail: an unknown mode, or a fixed mode without a model, reads as follow_session here,
// where ResolveKnowledgeModel returns an error.
KnowledgeModelConfig NormalizedKnowledgeModelConfig(const Config* cfg) {
  if (cfg != nullptr && detail::normalized(cfg->knowledge.model_mode) == "fixed") {
    if (auto ref = strings::TrimSpace(cfg->knowledge.model); !ref.empty()) return {"fixed", std::string(ref)};
  }
  return {"follow_session", ""};
}

Result<KnowledgeResolvedModel> ResolveKnowledgeModel(const Config* cfg, std::string_view session_ref,
                                                     std::string_view override_ref) {
  if (cfg == nullptr) return std::unexpected(i18n::SayError(i18n::text::kKnowledgeModelConfigUnavailable));
  std::string mode = detail::normalized(cfg->knowledge.model_mode);
  if (mode.empty()) mode = "follow_session";
  // Checked before the override is looked at, so an unknown mode fails even when an override is
  // given.
  if (mode != "follow_session" && mode != "fixed")
    return std::unexpected(i18n::SayError(i18n::text::kKnowledgeModelModeInvalid));

  std::string selection;
  std::string ref;
  if (auto o = strings::TrimSpace(override_ref); !o.empty()) {
    selection = "override";
    ref = o;
  } else if (mode == "fixed") {
    selection = mode;
    ref = strings::TrimSpace(cfg->knowledge.model);
    if (ref.empty()) return std::unexpected(i18n::SayError(i18n::text::kKnowledgeModelFixedNeedsRef));
  } else {
    selection = mode;
    ref = strings::TrimSpace(session_ref);
    if (ref.empty()) {
      return std::unexpected(i18n::SayError(i18n::text::kKnowledgeModelNoSession));
    }
  }

  auto entry = ResolveModel(*cfg, ref);
  if (!entry) return std::unexpected(i18n::SayError(i18n::text::kKnowledgeModelUnavailableFmt, ref));
  if (!entry->Configured())
    return std::unexpected(i18n::SayError(i18n::text::kKnowledgeModelNotConfiguredFmt, ref));

  // Built from the entry and not from the reference asked for, so "dev" becomes "dev/d1".
  const std::string model_ref =
      std::string(strings::TrimSpace(entry->name)) + "/" + std::string(strings::TrimSpace(entry->model));
  // A blank name or model leaves the slash at one end, as in "/only-here".
  if (strings::HasPrefix(model_ref, "/") || strings::HasSuffix(model_ref, "/")) {
    return std::unexpected(i18n::SayError(i18n::text::kKnowledgeModelIdentityIncomplete));
  }

  KnowledgeResolvedModel out;
  out.mode = selection;
  out.model_ref = model_ref;
  out.provider = entry->name;
  out.model = entry->model;
  out.vision = EffectiveVision(*entry);
  out.boundary = Boundary(*entry);
  out.config_fingerprint = Fingerprint(*cfg, selection, model_ref, *entry, out.vision);
  // Moved last, because the lines above still read the entry.
  out.entry = std::move(*entry);
  return out;
}

}  // namespace kestrune::config
