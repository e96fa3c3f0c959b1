/*
 * Prices a model call from its token counts and turns a currency's name, code or sign into a
 * display symbol. The free Cost and Symbol accept null pointers and otherwise forward to the
 * Pricing methods, and every symbol other than the defaults for an absent pricing or empty
 * currency is chosen by CurrencySymbol. The field table at the end ties the JSON keys to Pricing's
 * members.
 */
#include "provider/usage.h"

#include <utf8proc.h>

#include <array>

#include "base/json_table.h"
#include "base/strings.h"

namespace kestrune::provider {

using json::Field;

double Pricing::Cost(const Usage& usage) const {
  const int64_t hit = usage.cache_hit_tokens;
  const int64_t miss = usage.cache_miss_tokens;
  const int64_t prompt = usage.prompt_tokens;
  // With a prompt of 1000: no cache figures give 1000 uncached, 600 hits alone give 400, and 600
  // hits with 300 misses give 300, the reported misses being taken as they are. Hits above the
  // prompt give 0, not a negative count.
  int64_t uncached = 0;
  if (hit + miss == 0 && prompt > 0) {
    uncached = prompt;
  } else if (miss == 0 && hit > 0) {
    uncached = hit < prompt ? prompt - hit : 0;
  } else {
    uncached = miss;
  }
  // Prices are per million tokens: 600 hits at 0.5, 400 uncached at 2 and 1000 completion tokens
  // at 8 make 9100 / 1,000,000 = 0.0091.
  return (static_cast<double>(hit) * cache_hit + static_cast<double>(uncached) * input +
          static_cast<double>(usage.completion_tokens) * output) /
         1'000'000;
}

std::string Pricing::Symbol() const {
  if (currency.empty()) return "¥";
  return CurrencySymbol(currency);
}

double Cost(const Pricing* pricing, const Usage* usage) {
  if (pricing == nullptr || usage == nullptr) return 0;
  return pricing->Cost(*usage);
}

std::string Symbol(const Pricing* pricing) {
  if (pricing == nullptr) return "¥";
  return pricing->Symbol();
}

namespace {

bool HasCurrencySign(std::string_view s) {
  for (size_t pos = 0; pos < s.size();) {
    strings::DecodedRune r = strings::DecodeRune(s, pos);
    if (utf8proc_category(static_cast<utf8proc_int32_t>(r.rune)) == UTF8PROC_CATEGORY_SC &&
        !(r.rune == strings::kRuneError && r.size == 1)) {
      return true;
    }
    pos += r.size;
  }
  return false;
}

bool IsThreeLetterCurrencyCode(std::string_view s) {
  if (s.size() != 3) return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  }
  return true;
}

}  // namespace

std::string CurrencySymbol(std::string_view currency) {
  std::string_view trimmed = strings::TrimSpace(currency);
  if (trimmed.empty()) return "¥";
  const std::string lower = strings::ToLower(trimmed);
  struct Name {
    std::string_view name;
    std::string_view symbol;
  };
  static constexpr std::array<Name, 20> kNames = {{
      {"usd", "$"},        {"us$", "$"},    {"dollar", "$"},   {"dollars", "$"}, {"us dollar", "$"},
      {"us dollars", "$"}, {"eur", "€"},    {"euro", "€"},     {"euros", "€"},   {"gbp", "£"},
      {"pound", "£"},      {"pounds", "£"}, {"sterling", "£"}, {"cny", "¥"},     {"cnh", "¥"},
      {"rmb", "¥"},        {"yuan", "¥"},   {"renminbi", "¥"}, {"jpy", "¥"},     {"yen", "¥"},
  }};
  // Names are tried before the three-letter rule, which would otherwise turn "usd" into "USD ".
  for (const Name& n : kNames) {
    if (lower == n.name) return std::string(n.symbol);
  }
  if (trimmed == "$" || trimmed == "£" || trimmed == "€") return std::string(trimmed);
  // The full-width sign is folded here, since the next test would return it as written.
  if (trimmed == "¥" || trimmed == "￥") return "¥";
  if (HasCurrencySign(trimmed)) return std::string(trimmed);
  // The trailing space parts the code from the amount: "chf" gives "CHF ". Text that no rule
  // recognises falls back to "¥".
  if (IsThreeLetterCurrencyCode(trimmed)) return strings::ToUpper(trimmed) + " ";
  return "¥";
}

constexpr auto kPricingFields =
    json::Fields(Field{"cache_hit", &Pricing::cache_hit}, Field{"input", &Pricing::input},
                 Field{"output", &Pricing::output}, Field{"currency", &Pricing::currency});
KESTRUNE_JSON_RECORD(Pricing, kPricingFields, "Pricing")

}  // namespace kestrune::provider
