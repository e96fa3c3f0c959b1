// Token usage of one model call and the price of a model per million tokens, from
// which the cost of a call is worked out.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"

namespace kestrune::provider {

struct Usage {
  int64_t prompt_tokens = 0;
  int64_t completion_tokens = 0;
  int64_t total_tokens = 0;
  int64_t cache_hit_tokens = 0;   // prompt tokens served from the provider's cache
  int64_t cache_miss_tokens = 0;  // prompt tokens not served from it
  int64_t reasoning_tokens = 0;
  std::string finish_reason;  // "stop", "tool_calls", "length", ...

  bool operator==(const Usage&) const = default;
};

struct Pricing {
  double cache_hit = 0;  // per million cache-hit prompt tokens
  double input = 0;      // per million uncached prompt tokens
  double output = 0;     // per million completion tokens
  std::string currency;  // a name, code or symbol; empty shows as "¥"

  bool operator==(const Pricing&) const = default;

  // What the call cost, in this pricing's currency. Providers that report no cache
  // figures are charged the input price for the whole prompt; those that report only
  // hits are charged it for the rest of the prompt. Reasoning is not charged apart.
  double Cost(const Usage& usage) const;
  // The currency as a symbol for display ("$", "€", "CHF ", ...).
  std::string Symbol() const;
};

// Absent pricing or usage costs nothing.
double Cost(const Pricing* pricing, const Usage* usage);
// "¥" for an absent pricing.
std::string Symbol(const Pricing* pricing);

// The display symbol of a currency name, code or symbol.
std::string CurrencySymbol(std::string_view currency);

// The configuration's keys: "cache_hit", "input", "output", "currency".
void to_json(Json& j, const Pricing& p);
Error FromJson(const Json& j, Pricing* out);

}  // namespace kestrune::provider
