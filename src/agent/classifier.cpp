/*
 * Decides whether an input is a task, either by keyword rules or through the session's model with
 * a time-limited cache. The factory picks the classifier, and the model one passes its provider
 * and cache on to ModelIsTask. Lookups share the cache's lock, while storing and clearing hold it
 * alone.
 */
#include "agent/classifier.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "base/hash.h"
#include "base/strings.h"
#include "agent/task_classifier.h"

namespace kestrune::agent {

namespace detail {
// Inputs differing only in case or spacing share a key: " Fix  THE bug" and "fix the bug" both
// hash "fix the bug".
std::string normalizeInputForCache(std::string_view input) {
  return Sha256Hex(strings::Join(strings::Fields(strings::ToLower(strings::TrimSpace(input))), " "));
}
}  // namespace detail

Result<bool> HeuristicClassifier::IsTask(const Context&, std::string_view input) {
  return HeuristicIsTask(input);
}

ClassificationCache::ClassificationCache(size_t max_size, std::chrono::nanoseconds ttl, const Clock* clock)
    : max_size_(max_size), ttl_(ttl), clock_(clock) {}

std::optional<bool> ClassificationCache::Get(std::string_view input) const {
  std::shared_lock lock(mu_);
  auto it = entries_.find(detail::normalizeInputForCache(input));
  // An expired entry is reported as absent but not erased, since the lock here is shared; Size
  // still counts it.
  if (it == entries_.end() || clock_->Since(it->second.stored) > ttl_) return std::nullopt;
  return it->second.is_task;
}

void ClassificationCache::Set(std::string_view input, bool is_task) {
  std::unique_lock lock(mu_);
  // The emptiness test matters when max_size_ is 0: without it the first Set would index an empty
  // by_age.
  if (!entries_.empty() && entries_.size() >= max_size_) {
    // Drop the oldest fifth, at least one.
    std::vector<std::pair<Time, std::string>> by_age;
    for (const auto& [key, entry] : entries_) by_age.emplace_back(entry.stored, key);
    std::sort(by_age.begin(), by_age.end(),
              [](const auto& a, const auto& b) { return a.first.Before(b.first); });
    // Of 100 entries 20 go; of 3 the division gives 0, so the minimum of one applies.
    size_t drop = std::max<size_t>(1, by_age.size() / 5);
    for (size_t i = 0; i < drop; ++i) entries_.erase(by_age[i].second);
  }
  entries_[detail::normalizeInputForCache(input)] = {is_task, clock_->Now()};
}

void ClassificationCache::Clear() {
  std::unique_lock lock(mu_);
  entries_.clear();
}

size_t ClassificationCache::Size() const {
  std::shared_lock lock(mu_);
  return entries_.size();
}

ModelClassifier::ModelClassifier(provider::ProviderPtr provider)
    : provider_(std::move(provider)), cache_(100, std::chrono::seconds(300)) {}

Result<bool> ModelClassifier::IsTask(const Context& ctx, std::string_view input) {
  return ModelIsTask(ctx, *provider_, cache_, input);
}

std::shared_ptr<TaskClassifier> NewTaskClassifier(provider::ProviderPtr provider, bool model_classification) {
  // ModelClassifier dereferences its provider on each call, so a null one must not reach it.
  if (model_classification && provider != nullptr)
    return std::make_shared<ModelClassifier>(std::move(provider));
  return std::make_shared<HeuristicClassifier>();
}

}  // namespace kestrune::agent
