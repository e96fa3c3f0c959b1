#include "config/official_prices.h"

#include "base/strings.h"

namespace kestrune::config::detail {
namespace {

struct OfficialPrice {
  std::string_view model;
  double cache_hit;
  double input;
  double output;
};

constexpr std::string_view kYuan = "¥";
constexpr OfficialPrice kDeepSeekYuan[] = {
    {"deepseek-v4-flash", 0.02, 1.0, 2.0},
    {"deepseek-v4-pro", 0.025, 3.0, 6.0},
};

}  // namespace

std::optional<provider::Pricing> deepSeekV4PriceForModel(std::string_view /*language*/, std::string_view model) {
  const std::string_view trimmed = strings::TrimSpace(model);
  for (const auto& p : kDeepSeekYuan) {
    if (p.model == trimmed) return provider::Pricing{p.cache_hit, p.input, p.output, std::string(kYuan)};
  }
  return std::nullopt;
}

}  // namespace kestrune::config::detail
