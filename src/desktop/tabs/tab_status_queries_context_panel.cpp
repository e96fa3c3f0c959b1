// The context panel: assembled from the tab's controller and its usage record.
#include "desktop/tabs/context_panel.h"

#include "base/json_shape.h"
#include "base/json_table.h"
#include "checkpoint/records.h"
#include "control/session_api.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_registry.h"
#include "desktop/tabs/tab_status_queries.h"
#include "desktop/telemetry/flush.h"
#include "event/event.h"
#include "provider/usage.h"

namespace kestrune::desktop {

namespace {

using json::Field;
using json::Omit;

// The prompt and time are left out when empty or zero, so a checkpoint with neither is sent with
// path, sources and turns alone.
constexpr auto kChangedFileFields =
    json::Fields(Field{"path", &ChangedFileInfo::path}, Field{"sources", &ChangedFileInfo::sources},
                 Field{"turns", &ChangedFileInfo::turns},
                 Field{"latestPrompt", &ChangedFileInfo::latest_prompt, Omit::kEmpty},
                 Field{"latestTime", &ChangedFileInfo::latest_time, Omit::kZero});

// The file lists are written even when empty.
constexpr auto kContextPanelFields = json::Fields(
    Field{"usedTokens", &ContextPanelInfo::used_tokens},
    Field{"windowTokens", &ContextPanelInfo::window_tokens},
    Field{"promptTokens", &ContextPanelInfo::prompt_tokens},
    Field{"completionTokens", &ContextPanelInfo::completion_tokens},
    Field{"totalTokens", &ContextPanelInfo::total_tokens},
    Field{"reasoningTokens", &ContextPanelInfo::reasoning_tokens},
    Field{"cacheHitTokens", &ContextPanelInfo::cache_hit_tokens},
    Field{"cacheMissTokens", &ContextPanelInfo::cache_miss_tokens},
    Field{"sessionCacheHitTokens", &ContextPanelInfo::session_cache_hit_tokens},
    Field{"sessionCacheMissTokens", &ContextPanelInfo::session_cache_miss_tokens},
    Field{"sessionCompletionTokens", &ContextPanelInfo::session_completion_tokens},
    Field{"requestCount", &ContextPanelInfo::request_count},
    Field{"elapsedMs", &ContextPanelInfo::elapsed_ms}, Field{"sessionCost", &ContextPanelInfo::session_cost},
    Field{"sessionCurrency", &ContextPanelInfo::session_currency, Omit::kEmpty},
    Field{"sessionCostUsd", &ContextPanelInfo::session_cost_usd, Omit::kZero},
    Field{"mixedCurrency", &ContextPanelInfo::mixed_currency},
    Field{"pricingIncomplete", &ContextPanelInfo::pricing_incomplete},
    Field{"sources", &ContextPanelInfo::sources, Omit::kEmpty},
    Field{"readFiles", &ContextPanelInfo::read_files},
    Field{"changedFiles", &ContextPanelInfo::changed_files});

}  // namespace

KESTRUNE_WIRE_RECORD(ChangedFileInfo, kChangedFileFields, "ChangedFileInfo");
KESTRUNE_WIRE_RECORD(ContextPanelInfo, kContextPanelFields, "ContextPanelInfo");

// Only sent to the page, which never sends them back: encoders without decoders.
void to_json(Json& j, const ChangedFileInfo& v) {
  json::Encode(j, v, kChangedFileFields);
}

void to_json(Json& j, const ContextPanelInfo& v) {
  json::Encode(j, v, kContextPanelFields);
}

// Joins two independent sources: the controller gives the window and latest-reply figures, the
// telemetry record gives the session totals and read files. Either may be absent, and its fields
// then keep their defaults. A tab whose build failed therefore still shows its totals.
ContextPanelInfo TabStatusQueries::ContextPanel(std::string_view tab_id) {
  std::shared_ptr<WorkspaceTab> tab;
  std::shared_ptr<control::SessionAPI> ctrl;
  std::shared_ptr<telemetry::TabTelemetry> telemetry;
  std::string root;
  {
    // The lock covers just the lookup and the copies. The shared pointers keep the tab, controller
    // and telemetry alive once it is released, so the calls below run without holding up the
    // registry.
    auto lock = registry_.LockForReading();
    tab = registry_.OpenTabLocked(tab_id);  // exactly: an empty id is no tab
    // An unknown id is answered with a default record, not an error: zero totals and empty file
    // lists.
    if (!tab) return {};
    ctrl = tab->ctrl;
    telemetry = tab->telemetry;
    root = tab->place.workspace_root;
  }
  ContextPanelInfo info;
  if (ctrl) {
    std::tie(info.used_tokens, info.window_tokens) = ctrl->ContextSnapshot();
    // A null usage leaves the latest-reply fields at their defaults. The reply's own total is not
    // copied, because the panel's total_tokens is the session's: a reply of 320 tokens in a
    // session of 900 shows 900.
    if (auto last = ctrl->LastUsage()) {
      info.prompt_tokens = last->prompt_tokens;
      info.completion_tokens = last->completion_tokens;
      info.reasoning_tokens = last->reasoning_tokens;
      info.cache_hit_tokens = last->cache_hit_tokens;
      info.cache_miss_tokens = last->cache_miss_tokens;
    }
  }
  if (telemetry) {
    // One snapshot serves all the usage figures, so they belong to the same moment.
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
    // The same field names mean different spans here. The record's cache and completion counts
    // cover the session, so they go to the session_ fields, while the unprefixed ones keep the
    // latest reply's values set above.
    info.session_cache_hit_tokens = u.cache_hit_tokens;
    info.session_cache_miss_tokens = u.cache_miss_tokens;
    info.session_completion_tokens = u.completion_tokens;
    info.read_files = telemetry->record().LiveReadTelemetrySnapshot();
  }
  // Adds one entry per checkpoint and path without merging: turn 1 with a.cc and b.cc, then turn 2
  // with a.cc, gives three entries. An unset time becomes 0, the value the encoder omits. Without
  // a workspace root the list stays empty, even if the controller has checkpoints.
  if (ctrl && !root.empty())
    for (const checkpoint::Meta& cp : ctrl->HistoryGroup().Checkpoints())
      for (const std::string& path : cp.paths)
        info.changed_files.push_back(
            {path, {"session"}, {cp.turn}, cp.prompt, cp.time.IsZero() ? 0 : cp.time.UnixMilli()});
  return info;
}

}  // namespace kestrune::desktop
