/*
 * Checks the official price tables, the two ways of bringing stored prices up to date, host
 * recognition, and the rules that decide whether a model accepts images. Most tests build provider
 * entries by hand, run one function over them and compare whole values, so an unexpected change to
 * a neighbouring field also fails. The constants at the top are the expected table contents that
 * the pricing tests share.
 */
#include "config/pricing.h"

#include <gtest/gtest.h>

#include "config/official_prices.h"
#include "config/providers.h"
#include "config/vision.h"

namespace kestrune::config {
namespace {

// The numbers are written out here instead of being read from the tables, so changing a default
// price in the tables makes these tests fail until the constants follow.
const Pricing kFlashYuan{0.02, 1.0, 2.0, "¥"};
const Pricing kProYuan{0.025, 3.0, 6.0, "¥"};
const Pricing kFlashDollar{0.0028, 0.14, 0.28, "$"};
const Pricing kProDollar{0.003625, 0.435, 0.87, "$"};

// Only base_url makes the entry official; kind plays no part in that. Model and prices stay empty
// for each test to fill in.
ProviderEntry DeepSeek(std::string base = "https://api.deepseek.com") {
  ProviderEntry p;
  p.name = "ds";
  p.kind = "openai";
  p.base_url = std::move(base);
  return p;
}

TEST(OfficialPrices, Tables) {
  // Asking for "en" still gives the yuan price, and blanks around the model id are ignored.
  EXPECT_EQ(detail::deepSeekV4PriceForModel("en", " deepseek-v4-flash "), kFlashYuan);
  EXPECT_EQ(detail::deepSeekV4PriceForModel("zh", "deepseek-v4-pro"), kProYuan);
  EXPECT_FALSE(detail::deepSeekV4PriceForModel("zh", "deepseek-chat"));
  EXPECT_EQ(detail::deepSeekV4Prices(),
            (std::map<std::string, Pricing>{{"deepseek-v4-flash", kFlashYuan}, {"deepseek-v4-pro", kProYuan}}));

  struct Case {
    std::string_view model;
    std::optional<Pricing> price;
    bool want;
  } cases[] = {
      {"deepseek-v4-flash", kFlashYuan, true},
      {" deepseek-v4-pro ", kProDollar, true},
      {"deepseek-v4-flash", kProYuan, false},  // another model's price
      {"deepseek-v4-flash", Pricing{0.021, 1.0, 2.0, "¥"}, false},
      {"deepseek-v4-flash", Pricing{0.0028, 0.14, 0.28, "USD"}, false},  // same numbers, other currency text
      {"deepseek-chat", kFlashYuan, false},
      {"", kFlashYuan, false},
      {"deepseek-v4-flash", std::nullopt, false},
  };
  // A case without a price is passed as a null pointer, which must count as not recognised.
  for (const auto& c : cases) {
    EXPECT_EQ(detail::isKnownDeepSeekOfficialPricing(c.model, c.price ? &*c.price : nullptr), c.want) << c.model;
  }

  // The result keeps each key as the caller spelled it, so "mimo-v2.5 " is looked up without its
  // blank but stored with it. "other" and the upper-case id get no entry.
  auto mimo = detail::mimoDomesticPrices({"mimo-v2.5 ", "other", "mimo-v2-flash", "MIMO-V2-PRO"});
  EXPECT_EQ(mimo, (std::map<std::string, Pricing>{{"mimo-v2.5 ", {0.02, 1.0, 2.0, "¥"}},
                                                  {"mimo-v2-flash", {0.07, 0.7, 2.1, "¥"}}}));
}

TEST(OfficialPrices, ApplyReplacesOnlyRecognisedPricesOnTheDeepSeekHost) {
  Config cfg;
  // Blanks, upper case, an explicit port and a path must not hide the official host, so this
  // entry's dollar price 0.0028/0.14/0.28 is expected to become 0.02/1.0/2.0 in yuan.
  ProviderEntry dollar = DeepSeek(" https://API.DEEPSEEK.COM:443/v1 ");
  dollar.model = "deepseek-v4-flash";
  dollar.price = kFlashDollar;
  // One number is 0.021 where the table has 0.02. Recognition is exact, so this counts as the
  // user's own price and stays.
  ProviderEntry edited = DeepSeek();
  edited.model = "deepseek-v4-flash";
  edited.price = Pricing{0.021, 1.0, 2.0, "¥"};
  ProviderEntry usd = DeepSeek();
  usd.model = "deepseek-v4-flash";
  usd.price = Pricing{0.0028, 0.14, 0.28, "USD"};
  ProviderEntry map = DeepSeek();
  map.models = {"deepseek-v4-flash", "deepseek-v4-pro", "x"};
  // The three entries take different paths: pro holds its own dollar price and is converted, flash
  // holds pro's yuan price and so is not recognised, and x is no table model, so it keeps a price
  // that would be official for flash.
  map.prices = {{"deepseek-v4-pro", kProDollar}, {"deepseek-v4-flash", kProYuan}, {"x", kFlashDollar}};
  // Both prices here are genuine official ones, so the host alone is what protects this entry.
  ProviderEntry relay = DeepSeek("https://relay.example.test/v1");
  relay.model = "deepseek-v4-flash";
  relay.price = kFlashDollar;
  relay.prices = {{"deepseek-v4-pro", kProDollar}};
  cfg.providers = {dollar, edited, usd, map, relay};

  ApplyDeepSeekOfficialDefaultPricing(cfg);
  EXPECT_EQ(cfg.providers[0].price, kFlashYuan);
  EXPECT_EQ(cfg.providers[1].price, edited.price);
  EXPECT_EQ(cfg.providers[2].price, usd.price);
  EXPECT_EQ(cfg.providers[3].prices,
            (std::map<std::string, Pricing>{
                {"deepseek-v4-pro", kProYuan}, {"deepseek-v4-flash", kProYuan}, {"x", kFlashDollar}}));
  // Comparing the whole entry shows that neither price nor prices was touched.
  EXPECT_EQ(cfg.providers[4], relay);
  detail::applyDeepSeekOfficialDefaultPricing(nullptr);
  EXPECT_EQ(DeepSeekOfficialPricingLanguage(cfg), "zh");

  // The built-in providers already carry the defaults.
  Config defaults = Default();
  // Applying the rule to the built-in record must change nothing, or a fresh configuration would
  // differ from its own defaults after loading.
  Config applied = defaults;
  ApplyDeepSeekOfficialDefaultPricing(applied);
  EXPECT_EQ(applied, defaults);
}

TEST(OfficialPrices, ResetRewritesOfficialEntries) {
  // A single-model entry: the edited 9/9/9 price gives way to pro's yuan price, and the prices map
  // is dropped even though it had a key for that model.
  ProviderEntry single = DeepSeek();
  single.model = "deepseek-v4-pro";
  single.price = Pricing{9, 9, 9, "¥"};
  single.prices = {{"deepseek-v4-pro", kFlashYuan}};
  // With a model list the single price is removed and the yuan prices go into the map, next to the
  // "custom" entry, which stays.
  ProviderEntry listed = DeepSeek();
  listed.models = {"deepseek-v4-flash", "deepseek-v4-pro"};
  listed.price = kFlashYuan;
  listed.prices = {{"custom", Pricing{1, 2, 3, "$"}}};
  // The price is cleared before the table is consulted, so a model outside the table ends up with
  // no price at all.
  ProviderEntry unknown = DeepSeek();
  unknown.model = "deepseek-chat";
  unknown.price = kFlashYuan;
  ProviderEntry relay = DeepSeek("https://relay.example.test");
  relay.model = "deepseek-v4-pro";
  relay.price = Pricing{9, 9, 9, "¥"};
  Config cfg;
  cfg.providers = {single, listed, unknown, relay};

  detail::resetOfficialProviderPricingDefaults(cfg);
  EXPECT_EQ(cfg.providers[0].price, kProYuan);
  EXPECT_TRUE(cfg.providers[0].prices.empty());
  EXPECT_FALSE(cfg.providers[1].price);
  EXPECT_EQ(cfg.providers[1].prices, (std::map<std::string, Pricing>{{"custom", Pricing{1, 2, 3, "$"}},
                                                                     {"deepseek-v4-flash", kFlashYuan},
                                                                     {"deepseek-v4-pro", kProYuan}}));
  EXPECT_FALSE(cfg.providers[2].price);
  EXPECT_TRUE(cfg.providers[2].prices.empty());
  EXPECT_EQ(cfg.providers[3], relay);
}

TEST(OfficialPrices, OfficialProviderKind) {
  // The host has to match as a whole: another subdomain, or a longer name that merely begins with
  // the API host, gives "". So do an unparsable and an empty URL.
  struct Case {
    std::string_view base_url, want;
  } cases[] = {
      {"https://api.deepseek.com", "deepseek"},
      {"  https://Api.DeepSeek.com:8443/v1  ", "deepseek"},
      {"https://chat.deepseek.com", ""},
      {"https://api.deepseek.com.evil.test", ""},
      {"http://%zz", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    ProviderEntry p;
    p.base_url = c.base_url;
    EXPECT_EQ(detail::officialProviderKind(&p), c.want) << c.base_url;
  }
  EXPECT_EQ(detail::officialProviderKind(nullptr), "");
}

// The cases fix the order of the rules. An override decides first, in either direction; then the
// entry's vision flag or its vision_models list can say yes; last comes a built-in rule for
// certain MiMo hosts, models and the openai kind.
TEST(EffectiveVision, Precedence) {
  struct Case {
    std::string_view name;
    std::string kind, base_url, model;
    bool vision;
    // An absent optional means the setting was not given, which differs from an override of false:
    // that one beats even a matching list.
    std::optional<std::vector<std::string>> vision_models;
    std::optional<bool> override_vision;
    bool want;
  } cases[] = {
      {"override false beats the list", "openai", "https://x.test", "m", false, std::vector<std::string>{"m"},
       false, false},
      {"override true without settings", "openai", "https://x.test", "m", false, std::nullopt, true, true},
      {"flag", "openai", "https://x.test", "m", true, std::nullopt, std::nullopt, true},
      {"list ignores case and blanks", "anthropic", "https://x.test", " M1 ", false,
       std::vector<std::string>{"other", " m1"}, std::nullopt, true},
      {"blank model never listed", "openai", "https://x.test", "  ", false, std::vector<std::string>{""},
       std::nullopt, false},
      {"mimo china token plan", "openai", "https://token-plan-cn.xiaomimimo.com/v1", "MIMO-V2.5", false,
       std::nullopt, std::nullopt, true},
      {"mimo api omni", " OpenAI ", "https://api.xiaomimimo.com:443/v1", " mimo-v2-omni ", false, std::nullopt,
       std::nullopt, true},
      {"mimo singapore", "openai", "https://token-plan-sgp.xiaomimimo.com/v1", "mimo-v2.5", false, std::nullopt,
       std::nullopt, false},
      {"mimo singapore listed", "openai", "https://token-plan-sgp.xiaomimimo.com/v1", "mimo-v2.5", false,
       std::vector<std::string>{"mimo-v2.5"}, std::nullopt, true},
      {"mimo pro is text only", "openai", "https://api.xiaomimimo.com/v1", "mimo-v2.5-pro", false, std::nullopt,
       std::nullopt, false},
      {"mimo anthropic route", "anthropic", "https://api.xiaomimimo.com/anthropic", "mimo-v2.5", false,
       std::nullopt, std::nullopt, false},
      {"relay of mimo ids", "openai", "https://opencode.ai/zen/go/v1", "mimo-v2.5", false, std::nullopt,
       std::nullopt, false},
  };
  for (const auto& c : cases) {
    ProviderEntry p;
    p.kind = c.kind;
    p.base_url = c.base_url;
    p.model = c.model;
    p.vision = c.vision;
    p.vision_models = c.vision_models;
    p.vision_override = c.override_vision;
    EXPECT_EQ(EffectiveVision(p), c.want) << c.name;
  }
  // The pointer form takes null and answers false.
  EXPECT_FALSE(EffectiveVision(nullptr));

  // The override reaches the entry through resolution.
  Config cfg;
  ProviderEntry gw;
  gw.name = "gw";
  gw.models = {"m"};
  gw.vision_models = std::vector<std::string>{"m"};
  // Only the last field, vision, is set; the other three stay empty or absent.
  gw.model_overrides["m"] = ProviderModelOverride{"", std::nullopt, "", false};
  cfg.providers = {gw};
  // The list alone would give true for "m", so false proves that ResolveModel carried the model's
  // override into the entry it returned.
  EXPECT_FALSE(EffectiveVision(*ResolveModel(cfg, "gw/m")));
}

}  // namespace
}  // namespace kestrune::config
