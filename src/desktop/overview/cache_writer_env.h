// What the persisted cache's crash test and its child writer agree on: the request,
// the environment and the numbered overview whose file the child writes.
#pragma once

#include <string>

#include "desktop/overview/manager.h"

namespace kestrune::desktop::overview {

inline NormalizedSettingsOverviewRequest CacheWriterRequest() {
  return *NormalizeSettingsOverviewRequest("ov1:all:day:all", "all", "day", "all", true);
}

inline SettingsOverviewEnvironment CacheWriterEnvironment() {
  SettingsOverviewEnvironment env;
  env.timezone_id = "crash-test-zone";
  env.civil_date = "2026-12-19";
  env.now = Time::UnixMilli(1767225600000);
  return env;
}

// Overview number n: generated at n, with a bucket list whose length changes with n,
// so a torn file cannot pass for a whole one.
inline SettingsOverviewComputation CacheWriterComputation(int64_t n) {
  SettingsOverviewComputation out;
  auto& v = out.value;
  v.generated_at = n;
  auto& t = v.totals;
  for (auto* c : {&t.total_tokens, &t.task_count, &t.longest_task_ms, &t.active_days, &t.current_streak_days,
                  &t.longest_streak_days, &t.recovery_count})
    *c = SettingsNullableInt64View::Known(n);
  t.cache_hit_rate = SettingsNullableFloat64View::Unknown("insufficient_samples");
  const int64_t buckets = n * 7919 % 1000;
  for (int64_t i = 0; i < buckets; ++i)
    v.buckets.push_back({"day-" + std::to_string(i), i * 10, i * 10 + 10, SettingsNullableInt64View::Known(i),
                         SettingsNullableInt64View::Known(1), "model",
                         SettingsNullableFloat64View::Known(0.25), "USD"});
  out.manifest.persistable = true;
  out.manifest.fingerprint[0] = static_cast<uint8_t>(n);
  return out;
}

}  // namespace kestrune::desktop::overview
