// The two task classifiers an agent chooses between when it is built: the offline
// keyword heuristic and the model classifier, which asks the session's model, keeps
// its answers for a while and falls back to the heuristic.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "agent/collaborators.h"
#include "base/timeutil.h"
#include "provider/provider.h"

namespace kestrune::agent {

class HeuristicClassifier final : public TaskClassifier {
 public:
  // The keyword rules of HeuristicIsTask; never fails.
  Result<bool> IsTask(const Context& ctx, std::string_view input) override;
};

// Answers of the model classifier by normalised input, each valid for ttl.
class ClassificationCache {
 public:
  ClassificationCache(size_t max_size, std::chrono::nanoseconds ttl, const Clock* clock = &SystemClock());
  std::optional<bool> Get(std::string_view input) const;
  void Set(std::string_view input, bool is_task);
  void Clear();
  size_t Size() const;

 private:
  struct Entry {
    bool is_task = false;
    Time stored;
  };
  mutable std::shared_mutex mu_;
  std::map<std::string, Entry> entries_;
  size_t max_size_;
  std::chrono::nanoseconds ttl_;
  const Clock* clock_;
};

class ModelClassifier final : public TaskClassifier {
 public:
  explicit ModelClassifier(provider::ProviderPtr provider);
  // The cached answer, else one small request to the model (ModelIsTask).
  Result<bool> IsTask(const Context& ctx, std::string_view input) override;
  ClassificationCache& cache() { return cache_; }
  const provider::ProviderPtr& provider() const { return provider_; }

 private:
  provider::ProviderPtr provider_;
  ClassificationCache cache_;
};

// The model classifier over provider when asked for and a provider is given, else
// the heuristic.
std::shared_ptr<TaskClassifier> NewTaskClassifier(provider::ProviderPtr provider, bool model_classification);

namespace detail {
// Trimmed, lower-cased, white space collapsed, as 64 hex digits of its SHA-256.
std::string normalizeInputForCache(std::string_view input);
}  // namespace detail

}  // namespace kestrune::agent
