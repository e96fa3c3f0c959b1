// Agent events as the tests of this package feed them to a record.
#pragma once

#include <string>
#include <string_view>

#include "event/event.h"

namespace kestrune::desktop::telemetry::testing {

inline event::Event TurnStarted() {
  event::Event ev;
  ev.kind = event::Kind::kTurnStarted;
  return ev;
}

// With both defaults this is a turn that ended with no outcome text and an empty Error; a test of
// a failed or cancelled turn passes its own.
inline event::Event TurnDone(std::string outcome = "", Error err = {}) {
  event::Event ev;
  ev.kind = event::Kind::kTurnDone;
  ev.run_outcome = std::move(outcome);
  ev.err = std::move(err);
  return ev;
}

// An empty name falls back to the tool's own, so Dispatch("1", "read") carries the capability
// {"tool", "read"}. An empty kind leaves the capability unset, whatever name says.
inline event::Event Dispatch(std::string id, std::string tool, std::string kind = "tool",
                             std::string name = "") {
  event::Event ev;
  ev.kind = event::Kind::kToolDispatch;
  ev.tool.id = std::move(id);
  // Copied, not moved, because the next line may still need tool as the capability's name.
  ev.tool.name = tool;
  if (!kind.empty()) ev.tool.capability = event::CapabilityRef{std::move(kind), name.empty() ? tool : name};
  return ev;
}

inline event::Event Result(std::string id, std::string tool, int64_t duration_ms = 0, std::string err = "") {
  event::Event ev;
  ev.kind = event::Kind::kToolResult;
  ev.tool.id = std::move(id);
  ev.tool.name = std::move(tool);
  ev.tool.duration_ms = duration_ms;
  // A duration of 0 or less counts as unknown, so this helper cannot make a result with a known
  // duration of zero.
  ev.tool.duration_known = duration_ms > 0;
  ev.tool.err = std::move(err);
  return ev;
}

inline provider::Pricing Price(std::string currency, double input = 1, double output = 2,
                               double cache_hit = 0.5) {
  provider::Pricing p;
  p.input = input;
  p.output = output;
  p.cache_hit = cache_hit;
  p.currency = std::move(currency);
  return p;
}

// The total is derived, so Usage(100, 20) reports 120 tokens. Without pricing the event carries
// none, and the other usage fields keep their defaults.
inline event::Event Usage(int64_t prompt, int64_t completion,
                          std::optional<provider::Pricing> pricing = std::nullopt, std::string source = "") {
  event::Event ev;
  ev.kind = event::Kind::kUsage;
  provider::Usage u;
  u.prompt_tokens = prompt;
  u.completion_tokens = completion;
  u.total_tokens = prompt + completion;
  ev.usage = u;
  ev.pricing = std::move(pricing);
  ev.usage_source = std::move(source);
  return ev;
}

}  // namespace kestrune::desktop::telemetry::testing
