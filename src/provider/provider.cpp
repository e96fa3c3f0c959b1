/*
 * Keeps a process-wide table of client factories and builds clients from it, next to small helpers
 * that question a provider or take apart model settings. Register, Kinds and New reach the table
 * under one mutex. The helpers for optional interfaces cast across from the Provider pointer, so a
 * null provider and one without the interface take the same path.
 */
#include "provider/provider.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "base/strings.h"

namespace kestrune::provider {
namespace {

struct Registry {
  std::mutex mu;
  // The transparent comparator lets New search with a string_view without building a std::string.
  std::map<std::string, Factory, std::less<>> factories;
};

Registry& TheRegistry() {
  static Registry* r = new Registry();  // never destroyed: factories may be used during exit
  return *r;
}

}  // namespace

void Register(std::string kind, Factory factory) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mu);
  if (r.factories.contains(kind)) {
    std::fprintf(stderr, "provider: duplicate kind %s\n", kind.c_str());
    std::abort();
  }
  r.factories.emplace(std::move(kind), std::move(factory));
}

std::vector<std::string> Kinds() {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mu);
  std::vector<std::string> kinds;
  kinds.reserve(r.factories.size());
  for (const auto& [kind, _] : r.factories) kinds.push_back(kind);
  return kinds;  // std::map keeps them sorted
}

Result<ProviderPtr> New(std::string_view kind, const Config& config) {
  // Copied out under the lock and called after its release: the mutex isn't recursive, and Kinds
  // below, or a factory that uses the registry, locks it again.
  Factory factory;
  {
    Registry& r = TheRegistry();
    std::lock_guard lock(r.mu);
    auto it = r.factories.find(kind);
    if (it != r.factories.end()) factory = it->second;
  }
  if (!factory) {
    return Fail(Errorf("provider: unknown kind %q (registered: %v)", kind, Kinds()));
  }
  ProviderPtr p = TRY(factory(config));
  if (p == nullptr) return Fail(Errorf("provider: factory %q returned nil provider", kind));
  return p;
}

std::pair<std::string, bool> ImageGenerationModel(const Provider* p) {
  const auto* gen = dynamic_cast<const ImageGenerationProvider*>(p);
  if (gen == nullptr) return {"", false};
  auto [name, ok] = gen->ImageGenerationModel();
  std::string trimmed(strings::TrimSpace(name));
  if (!ok || trimmed.empty()) return {trimmed, false};
  return {trimmed, true};
}

bool IsImageGenerationModel(std::string_view model) {
  const std::string m = strings::ToLower(strings::TrimSpace(model));
  // The closing dash is part of each prefix, so "dall-e-3" matches and a bare "dall-e" doesn't.
  return strings::HasPrefix(m, "gpt-image-") || strings::HasPrefix(m, "chatgpt-image-") ||
         strings::HasPrefix(m, "dall-e-");
}

bool AcceptsReasoningOnlyStop(const Provider* p) {
  const auto* policy = dynamic_cast<const ReasoningOnlyStopPolicy*>(p);
  return policy != nullptr && policy->AcceptsReasoningOnlyStop();
}

std::optional<ImageDataURL> ParseImageDataURL(std::string_view text) {
  auto rest = strings::CutPrefix(text, "data:");
  if (!rest.found) return std::nullopt;
  // The cut is at the first comma, so later ones stay in the payload:
  // "data:image/png;base64,QQ==,y" gives "image/png" and "QQ==,y".
  auto cut = strings::Cut(rest.rest, ",");
  if (!cut.found) return std::nullopt;
  auto media = strings::CutSuffix(cut.before, ";base64");
  if (!media.found || media.rest.empty()) return std::nullopt;
  return ImageDataURL{std::string(media.rest), std::string(cut.after)};
}

std::optional<double> OptionalTemperature(double t) {
  if (t == 0) return std::nullopt;
  return t;
}

}  // namespace kestrune::provider
