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
constexpr std::string_view kDollar = "$";

constexpr OfficialPrice kDeepSeekYuan[] = {
    {"deepseek-v4-flash", 0.02, 1.0, 2.0},
    {"deepseek-v4-pro", 0.025, 3.0, 6.0},
};

constexpr OfficialPrice kDeepSeekDollar[] = {
    {"deepseek-v4-flash", 0.0028, 0.14, 0.28},
    {"deepseek-v4-pro", 0.003625, 0.435, 0.87},
};

constexpr OfficialPrice kMiMoDomestic[] = {
    {"mimo-v2.5", 0.02, 1.0, 2.0},     {"mimo-v2-omni", 0.02, 1.0, 2.0},
    {"mimo-v2-pro", 0.025, 3.0, 6.0},  {"mimo-v2.5-pro", 0.025, 3.0, 6.0},
    {"mimo-v2-flash", 0.07, 0.7, 2.1},
};

template <size_t N>
std::optional<provider::Pricing> Lookup(const OfficialPrice (&table)[N], std::string_view currency,
                                        std::string_view model) {
  for (const auto& p : table) {
    if (p.model == model) return provider::Pricing{p.cache_hit, p.input, p.output, std::string(currency)};
  }
  return std::nullopt;
}

}  // namespace

std::optional<provider::Pricing> deepSeekV4PriceForModel(std::string_view /*language*/, std::string_view model) {
  return Lookup(kDeepSeekYuan, kYuan, strings::TrimSpace(model));
}

std::map<std::string, provider::Pricing> deepSeekV4Prices() {
  std::map<std::string, provider::Pricing> out;
  for (const auto& p : kDeepSeekYuan) out[std::string(p.model)] = *Lookup(kDeepSeekYuan, kYuan, p.model);
  return out;
}

bool isKnownDeepSeekOfficialPricing(std::string_view model, const provider::Pricing* price) {
  const std::string_view m = strings::TrimSpace(model);
  if (m.empty() || price == nullptr) return false;
  // Pricing's equality is exact: numbers compared as doubles, currency byte for byte.
  for (const auto& official : {Lookup(kDeepSeekYuan, kYuan, m), Lookup(kDeepSeekDollar, kDollar, m)}) {
    if (official && *official == *price) return true;
  }
  return false;
}

std::map<std::string, provider::Pricing> mimoDomesticPrices(const std::vector<std::string>& models) {
  std::map<std::string, provider::Pricing> out;
  for (const auto& model : models) {
    if (auto p = Lookup(kMiMoDomestic, kYuan, strings::TrimSpace(model))) out[model] = std::move(*p);
  }
  return out;
}

}  // namespace kestrune::config::detail
