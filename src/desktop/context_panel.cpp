// The context panel: assembled from the tab's controller and its usage record.
#include "desktop/context_panel.h"

#include "checkpoint/records.h"
#include "desktop/app.h"
#include "desktop/telemetry/flush.h"
#include "provider/usage.h"

namespace kestrune::desktop {

// Writes one changed file for the page. The prompt and the time are left out when empty or 0, so
// an absent key means that the value is not known.
void to_json(Json& j, const ChangedFileInfo& v) {
  j = {{"path", v.path}, {"sources", v.sources}, {"turns", v.turns}};
  if (!v.latest_prompt.empty()) j["latestPrompt"] = v.latest_prompt;
  if (v.latest_time != 0) j["latestTime"] = v.latest_time;
}

void to_json(Json& j, const ContextPanelInfo& v) {
  j = {{"usedTokens", v.used_tokens},
       {"windowTokens", v.window_tokens},
       {"promptTokens", v.prompt_tokens},
       {"completionTokens", v.completion_tokens},
       {"totalTokens", v.total_tokens},
       {"reasoningTokens", v.reasoning_tokens},
       {"cacheHitTokens", v.cache_hit_tokens},
       {"cacheMissTokens", v.cache_miss_tokens},
       {"sessionCacheHitTokens", v.session_cache_hit_tokens},
       {"sessionCacheMissTokens", v.session_cache_miss_tokens},
       {"sessionCompletionTokens", v.session_completion_tokens},
       {"requestCount", v.request_count},
       {"elapsedMs", v.elapsed_ms},
       {"sessionCost", v.session_cost}};
  if (!v.session_currency.empty()) j["sessionCurrency"] = v.session_currency;
  // An exact comparison with 0: the key appears only once a dollar cost has been recorded, whereas
  // sessionCost above is written even at 0.
  if (v.session_cost_usd != 0) j["sessionCostUsd"] = v.session_cost_usd;
  j["mixedCurrency"] = v.mixed_currency;
  j["pricingIncomplete"] = v.pricing_incomplete;
  if (!v.sources.empty()) j["sources"] = v.sources;
  // Both lists are set to an empty array before they are filled. With nothing to push, the loops
  // alone would never create the keys, and the page would find them absent instead of [].
  j["readFiles"] = Json::array();
  for (const auto& r : v.read_files) j["readFiles"].push_back(r);
  j["changedFiles"] = Json::array();
  for (const auto& c : v.changed_files) j["changedFiles"].push_back(c);
}

// Gathers the panel in two steps: it copies what it needs from the tab under the registry's lock,
// then questions those copies with the lock released. An unknown id, or an entry holding no tab,
// gives a panel of default values.
ContextPanelInfo App::ContextPanel(std::string_view tab_id) {
  std::shared_ptr<WorkspaceTab> tab;
  std::shared_ptr<control::SessionAPI> ctrl;
  std::shared_ptr<telemetry::TabTelemetry> telemetry;
  std::string root;
  {
    // The lock covers only the lookup and the copies. The shared pointers keep the controller and
    // the usage record alive if the tab is closed meanwhile, and the slower calls below do not
    // hold up the registry.
    std::shared_lock lock(registry_.mutex());
    auto it = registry_.tabs().find(std::string(tab_id));  // exactly: an empty id is no tab
    if (it == registry_.tabs().end() || !it->second) return {};
    tab = it->second;
    ctrl = tab->ctrl;
    telemetry = tab->telemetry;
    root = tab->workspace_root;
  }
  ContextPanelInfo info;
  if (ctrl) {
    std::tie(info.used_tokens, info.window_tokens) = ctrl->ContextSnapshot();
    // These figures describe the last request alone and keep their defaults when there has been
    // none. The total below comes from the session's record, so it need not equal prompt plus
    // completion.
    if (auto last = ctrl->LastUsage()) {
      info.prompt_tokens = last->prompt_tokens;
      info.completion_tokens = last->completion_tokens;
      info.reasoning_tokens = last->reasoning_tokens;
      info.cache_hit_tokens = last->cache_hit_tokens;
      info.cache_miss_tokens = last->cache_miss_tokens;
    }
  }
  if (telemetry) {
    // One copy of the usage serves all the fields below, so they belong to the same moment.
    const telemetry::SessionUsageStats u = telemetry->TelemetrySnapshot().usage;
    info.total_tokens = u.total_tokens;
    info.request_count = u.request_count;
    info.elapsed_ms = u.elapsed_ms;
    info.session_cost = u.session_cost;
    info.session_currency = u.session_currency;
    info.session_cost_usd = u.session_cost_usd;
    info.mixed_currency = u.mixed_currency;
    info.pricing_incomplete = u.pricing_incomplete;
    info.sources = u.sources;
    info.session_cache_hit_tokens = u.cache_hit_tokens;
    info.session_cache_miss_tokens = u.cache_miss_tokens;
    info.session_completion_tokens = u.completion_tokens;
    info.read_files = telemetry->record().LiveReadTelemetrySnapshot();
  }
  // Each path of each checkpoint becomes an entry of its own, carrying that checkpoint's turn and
  // prompt. A zero time is stored as 0, which to_json then leaves out.
  if (ctrl && !root.empty())
    for (const checkpoint::Meta& cp : ctrl->Checkpoints())
      for (const std::string& path : cp.paths)
        info.changed_files.push_back(
            {path, {"session"}, {cp.turn}, cp.prompt, cp.time.IsZero() ? 0 : cp.time.UnixMilli()});
  return info;
}

}  // namespace kestrune::desktop
