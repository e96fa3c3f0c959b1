// The context panel's view of one tab: how full the context window is, the usage of
// the latest reply, the usage and cost of the whole session by source, the files the
// agent read and the files each checkpoint changed. Sent to the page as JSON.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/json.h"
#include "desktop/telemetry/snapshot.h"

namespace kestrune::desktop {

// A changed file as one checkpoint recorded it.
struct ChangedFileInfo {
  std::string path;
  std::vector<std::string> sources;
  std::vector<int64_t> turns;
  std::string latest_prompt;  // optional
  int64_t latest_time = 0;    // Unix ms, optional
};

struct ContextPanelInfo {
  int64_t used_tokens = 0, window_tokens = 0;
  // The latest reply, except total_tokens, which is the session's.
  int64_t prompt_tokens = 0, completion_tokens = 0, total_tokens = 0, reasoning_tokens = 0;
  int64_t cache_hit_tokens = 0, cache_miss_tokens = 0;
  int64_t session_cache_hit_tokens = 0, session_cache_miss_tokens = 0, session_completion_tokens = 0;
  int64_t request_count = 0, elapsed_ms = 0;
  double session_cost = 0;
  std::string session_currency;  // optional
  double session_cost_usd = 0;   // optional
  bool mixed_currency = false, pricing_incomplete = false;
  std::map<std::string, telemetry::UsageSourceStats> sources;  // optional
  std::vector<telemetry::ReadFileRecord> read_files;
  std::vector<ChangedFileInfo> changed_files;
};

void to_json(Json& j, const ChangedFileInfo& v);
void to_json(Json& j, const ContextPanelInfo& v);

}  // namespace kestrune::desktop
