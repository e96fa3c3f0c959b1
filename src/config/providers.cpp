/*
 * Turns a model reference into a copy of a configured provider entry that is ready to use.
 * ResolveModel does the lookups and sends each hit through Finish, which sets the model before the
 * price and override that depend on it. ResolveModelWithFallback and Validate build on
 * ResolveModel, so they see the same matching rules. The detail functions rewrite the reference
 * before lookup and adjust the copy after it. The system prompt functions stand apart and read
 * only the agent settings and, when one is named, a file.
 */
#include "config/providers.h"

#include <string>
#include <vector>

#include "base/filepath.h"
#include "base/format.h"
#include "base/strings.h"
#include "pathaudit/pathaudit.h"

namespace kestrune::config {

// ---- the entry's models ----

std::vector<std::string> ProviderEntry::ModelList() const {
  if (!models.empty()) return models;
  if (!model.empty()) return {model};
  return {};
}

std::vector<std::string> ProviderEntry::ChatModelList() const {
  std::vector<std::string> out;
  // ModelList returns a fresh vector, so moving ids out of it leaves the entry's own models
  // untouched.
  for (auto& id : ModelList()) {
    if (IsLikelyChatModel(id)) out.push_back(std::move(id));
  }
  return out;
}

std::string ProviderEntry::DefaultModel() const {
  if (!default_model.empty()) return default_model;
  if (!models.empty()) return models.front();
  return model;
}

bool ProviderEntry::HasModel(std::string_view id) const {
  for (const auto& m : ModelList()) {
    if (m == id) return true;
  }
  return false;
}

std::optional<Pricing> ProviderEntry::PriceForModel(std::string_view id) const {
  // Only the id is trimmed, not the stored keys: " m1 " finds the key "m1". Without a match the
  // entry's general price is returned, which may itself be unset.
  if (auto it = prices.find(std::string(strings::TrimSpace(id))); it != prices.end()) return it->second;
  return price;
}

bool IsLikelyChatModel(std::string_view raw) {
  const std::string_view trimmed = strings::TrimSpace(raw);
  if (trimmed.empty()) return false;
  const std::string id = strings::ToLower(trimmed);
  // These names are sought in the whole id because the split below would break them up:
  // "text-to-speech" becomes text, to and speech, none of which is on the word list.
  for (std::string_view part : {"text-embedding", "text-to-speech", "speech-to-text"}) {
    if (strings::Contains(id, part)) return false;
  }
  const auto words = strings::FieldsFunc(id, [](char32_t r) {
    return r == '-' || r == '_' || r == '.' || r == '/' || r == ':';
  });
  // Words must match in full, so "bge-reranker-v2" passes although it contains "rerank", while
  // "dall-e-3" fails on its first word.
  for (const auto& w : words) {
    for (std::string_view bad :
         {"asr", "stt", "tts", "whisper", "embedding", "moderation", "rerank", "dall", "transcription"}) {
      if (w == bad) return false;
    }
  }
  return true;
}

// ---- resolution ----

const ProviderEntry* Provider(const Config& cfg, std::string_view name) {
  for (const auto& p : cfg.providers) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

ProviderEntry* Provider(Config& cfg, std::string_view name) {
  // Casting const away is valid because cfg itself is not const here. The pointer leads into
  // cfg.providers, so adding or removing entries can invalidate it.
  return const_cast<ProviderEntry*>(Provider(std::as_const(cfg), name));
}

namespace {

ProviderEntry Finish(const ProviderEntry& configured, std::string model) {
  ProviderEntry out = configured;
  // The model must be set first: both the price lookup and the override search use it.
  // PriceForModel falls back to out.price, which at this point is still the entry's general price.
  out.model = std::move(model);
  out.price = out.PriceForModel(out.model);
  detail::applyModelOverride(out);
  return out;
}

}  // namespace

std::optional<ProviderEntry> ResolveModel(const Config& cfg, std::string_view raw) {
  if (raw.empty()) return std::nullopt;
  std::string ref(raw);
  // Once the access list has a name in it, the reference also comes back trimmed, whatever
  // provider it names.
  if (auto access = detail::desktopProviderAccessMap(cfg); !access.empty()) {
    ref = detail::retargetDesktopOfficialRef(ref, access);
  }
  // A failed match here falls through instead of ending the search, because model ids may contain
  // slashes: "org/m" can be an id that some provider lists.
  if (auto cut = strings::Cut(ref, "/"); cut.found) {
    if (const auto* p = Provider(cfg, cut.before); p != nullptr && p->HasModel(cut.after)) {
      return Finish(*p, std::string(cut.after));
    }
  }
  if (const auto* p = Provider(cfg, ref)) return Finish(*p, p->DefaultModel());
  for (const auto& p : cfg.providers) {
    if (p.HasModel(ref)) return Finish(p, ref);
  }
  return std::nullopt;
}

ModelFallback ResolveModelWithFallback(const Config& cfg, std::string_view raw) {
  const std::string_view ref = strings::TrimSpace(raw);
  if (!ref.empty()) {
    if (auto e = ResolveModel(cfg, ref)) return {e->name + "/" + e->model, false, true};
  }
  // A default equal to the reference has just failed to resolve, so it is not tried again.
  if (!cfg.default_model.empty() && cfg.default_model != ref) {
    if (auto e = ResolveModel(cfg, cfg.default_model); e && e->Configured()) {
      return {e->name + "/" + e->model, true, true};
    }
  }
  for (const auto& p : cfg.providers) {
    // Without the model check, an entry that lists nothing could yield a reference with no model
    // after the slash.
    if (!p.ModelList().empty() && p.Configured()) return {p.name + "/" + p.DefaultModel(), true, true};
  }
  return {};
}

Error Validate(const Config& cfg, std::string_view ref) {
  auto e = ResolveModel(cfg, ref);
  if (!e) {
    std::vector<std::string> names;
    for (const auto& p : cfg.providers) names.push_back(p.name);
    return Errorf("unknown model %q (configured: %s)", ref, strings::Join(names, ", "));
  }
  // The checks run on the resolved copy and stop at the first problem. An empty Error means
  // success.
  if (e->kind.empty()) return Errorf("provider %q: kind is required", ref);
  if (e->base_url.empty()) return Errorf("provider %q: base_url is required", ref);
  if (e->RequiresAPIKey() && e->APIKey().empty()) return Errorf("provider %q: missing env %s", ref, e->api_key_env);
  return Error();
}

Result<std::string> ResolveSystemPromptForRoot(const Config& cfg, std::string_view root) {
  const std::string& file = cfg.agent.system_prompt_file;
  if (!file.empty()) {
    std::string path = file;
    // Only a leading slash makes the path absolute. With root "/w", "p.md" is read from "/w/p.md";
    // an empty root stands for the current directory.
    if (!strings::HasPrefix(file, "/")) {
      const std::string base = (root.empty() || root == ".") ? std::string(".") : filepath::Clean(root);
      path = filepath::Join(base, file);
    }
    auto data = pathaudit::ReadFile(path);
    if (!data) return std::unexpected(Errorf("system_prompt_file: %w", data.error()));
    // An empty file is a valid, empty prompt and does not fall back to the inline text.
    return std::string(strings::TrimSpace(*data));
  }
  if (!strings::TrimSpace(cfg.agent.system_prompt).empty()) return cfg.agent.system_prompt;
  return std::string(kBuiltInSystemPrompt);
}

Result<std::string> ResolveSystemPrompt(const Config& cfg) { return ResolveSystemPromptForRoot(cfg, "."); }

namespace detail {

std::set<std::string> desktopProviderAccessMap(const Config& cfg) {
  std::set<std::string> out;
  for (const auto& name : cfg.desktop.provider_access) {
    std::string_view n = strings::TrimSpace(name);
    if (!n.empty()) out.emplace(n);
  }
  return out;
}

std::string retargetDesktopOfficialRef(std::string_view raw, const std::set<std::string>& access) {
  const std::string_view ref = strings::TrimSpace(raw);
  if (ref.empty()) return "";
  const auto cut = strings::Cut(ref, "/");
  // "deepseek-pro/ " is trimmed to "deepseek-pro/", so it names no model and gets the fixed id
  // below.
  const bool has_model = cut.found && !strings::TrimSpace(cut.after).empty();
  if (access.contains("deepseek")) {
    if (cut.before == "deepseek-pro") {
      return "deepseek/" + std::string(has_model ? cut.after : "deepseek-v4-pro");
    }
    if (cut.before == "deepseek-flash") {
      return "deepseek/" + std::string(has_model ? cut.after : "deepseek-v4-flash");
    }
  }
  return std::string(ref);
}

void applyModelOverride(ProviderEntry& entry) {
  if (entry.model_overrides.empty()) return;
  const std::string model(strings::TrimSpace(entry.model));
  const ProviderModelOverride* o = nullptr;
  if (auto it = entry.model_overrides.find(model); it != entry.model_overrides.end()) {
    o = &it->second;
  } else {
    // Reached only without an exact key; the first match in the map's order wins.
    for (const auto& [key, value] : entry.model_overrides) {
      if (strings::EqualFold(strings::TrimSpace(key), model)) {
        o = &value;
        break;
      }
    }
  }
  if (o == nullptr) return;
  if (!o->reasoning_protocol.empty()) entry.reasoning_protocol = o->reasoning_protocol;
  if (o->supported_efforts) entry.supported_efforts = *o->supported_efforts;
  // A replaced effort list always brings its own default, even an empty one. Otherwise an entry
  // with efforts {"low"} and default "low" would keep "low" after the list was replaced by
  // {"high"}.
  if (!o->default_effort.empty() || o->supported_efforts) entry.default_effort = o->default_effort;
  if (o->vision) entry.vision_override = o->vision;
}

}  // namespace detail
}  // namespace kestrune::config
