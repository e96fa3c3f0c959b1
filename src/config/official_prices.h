// The official price tables of outside model services and the addresses of the
// built-in providers, kept in one place so that defaults, presets and the price
// normalisation agree. Prices are per million tokens.
#pragma once

#include <optional>
#include <string_view>

#include "provider/usage.h"

namespace kestrune::config {

// The DeepSeek API: its host, OpenAI-compatible base address and wallet balance.
inline constexpr std::string_view kDeepSeekAPIHost = "api.deepseek.com";
inline constexpr std::string_view kDeepSeekBaseURL = "https://api.deepseek.com";
inline constexpr std::string_view kDeepSeekBalanceURL = "https://api.deepseek.com/user/balance";

// The WeChat bot service that the built-in bot settings point at.
inline constexpr std::string_view kWeixinBotAPIBase = "https://ilinkai.weixin.qq.com";

namespace detail {

// The official yuan price of a DeepSeek V4 model (white space around the model is
// ignored), as a new record; none for any other model. The language is not
// consulted: the yuan prices are the defaults whatever the interface language.
std::optional<provider::Pricing> deepSeekV4PriceForModel(std::string_view language, std::string_view model);

}  // namespace detail
}  // namespace kestrune::config
