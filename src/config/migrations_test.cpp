/*
 * Feeds hand-built configurations through the load migrations and checks the records that come
 * out. The main test gathers its cases in a table, then runs the migrations once for the case's
 * check and a second time over that result, which has to stay equal. Two shorter tests call the
 * provider access rule and the list and name helpers directly. Configurations are passed by value,
 * so one case cannot change the input of another.
 */
#include "config/migrations.h"

#include <gtest/gtest.h>

#include "config/official_prices.h"
#include "config/providers.h"
#include "config/stored_credentials_test.h"
#include "config/vendor_hosts.h"

namespace kestrune::config {
namespace {

using Models = std::vector<std::string>;

const std::string kDeepSeekBase(kDeepSeekBaseURL);

// The last argument is the name of the variable that holds the key, not the key itself. The kind
// is fixed to "openai", so a case about another kind has to set it afterwards, as the anthropic
// entry below does.
ProviderEntry MigrationEntry(std::string name, std::string base_url, std::string model, std::string key = "") {
  ProviderEntry p;
  p.name = std::move(name);
  p.kind = "openai";
  p.base_url = std::move(base_url);
  p.model = std::move(model);
  p.api_key_env = std::move(key);
  return p;
}

// A configuration with the given providers and nothing else that migrates.
Config With(std::vector<ProviderEntry> providers) {
  Config cfg;
  cfg.providers = std::move(providers);
  return cfg;
}

Config Migrated(Config cfg) {
  detail::applyLoadMigrations(cfg);
  return cfg;
}

// Each case: what a file held, and what every load makes of it. Running the
// migrations again over their own result changes nothing.
TEST(LoadMigrations, InputExpectedPairsAndIdempotence) {
  struct Case {
    std::string name;
    Config in;
    // Sees the configuration after the first run. A failing ASSERT inside it leaves only the
    // lambda, so the loop still goes on to the second run.
    std::function<void(const Config&)> check;
  };
  std::vector<Case> cases;

  // The added entry takes over MY_DS_KEY from the flash entry, so a custom key variable serves
  // both providers.
  cases.push_back({"deepseek-flash alone gains the defaults' deepseek-pro",
                   With({MigrationEntry("deepseek-flash", kDeepSeekBase, "deepseek-v4-flash", "MY_DS_KEY")}), [](const Config& c) {
                     ASSERT_EQ(c.providers.size(), 2u);
                     const ProviderEntry& pro = c.providers[1];
                     EXPECT_EQ(pro.name, "deepseek-pro");
                     EXPECT_EQ(pro.model, "deepseek-v4-pro");
                     EXPECT_EQ(pro.api_key_env, "MY_DS_KEY");
                     EXPECT_EQ(pro.price, detail::deepSeekV4PriceForModel("zh", "deepseek-v4-pro"));
                   }});

  {
    // The pro entry stands first and only the flash address ends in a slash. K_FLASH and the slash
    // in the result therefore show that the merged provider is built from the flash entry,
    // whatever the order in the list.
    Config in = With({MigrationEntry("deepseek-pro", kDeepSeekBase, "deepseek-v4-pro", "K_PRO"),
                      MigrationEntry("deepseek-flash", kDeepSeekBase + "/", "deepseek-v4-flash", "K_FLASH")});
    // The leading space checks that access names are matched after trimming.
    in.desktop.provider_access = {"deepseek-pro", " deepseek-flash"};
    in.default_model = "deepseek-pro";
    // With a model after the slash, only the provider part is replaced, giving deepseek/custom.
    // The bare "deepseek-pro" in default_model has no model part, so it has to gain the one its
    // name stood for: deepseek/deepseek-v4-pro.
    in.agent.planner_model = "deepseek-flash/custom";
    in.bot.model = "deepseek-pro";
    cases.push_back({"two official providers become one deepseek", in, [](const Config& c) {
                       EXPECT_EQ(c.desktop.provider_access, Models{"deepseek"});
                       const ProviderEntry* ds = Provider(c, "deepseek");
                       ASSERT_NE(ds, nullptr);
                       EXPECT_EQ(ds->api_key_env, "K_FLASH");
                       EXPECT_EQ(ds->base_url, kDeepSeekBase + "/");
                       EXPECT_EQ(ds->models, (Models{"deepseek-v4-flash", "deepseek-v4-pro"}));
                       EXPECT_EQ(ds->prices, detail::deepSeekV4Prices());
                       EXPECT_EQ(c.default_model, "deepseek/deepseek-v4-pro");
                       EXPECT_EQ(c.agent.planner_model, "deepseek/custom");
                       EXPECT_EQ(c.bot.model, "deepseek-pro") << "bot references are not retargeted";
                     }});
  }
  {
    // The name alone does not make a provider official. With another host, nothing is merged, no
    // second provider is added and the references stay as written.
    Config in = With({MigrationEntry("deepseek-pro", "https://relay.example/v1", "deepseek-v4-pro")});
    in.desktop.provider_access = {"deepseek-pro"};
    in.default_model = "deepseek-pro";
    cases.push_back({"a relay named deepseek-pro stays", in, [](const Config& c) {
                       EXPECT_EQ(c.desktop.provider_access, Models{"deepseek-pro"});
                       EXPECT_EQ(c.providers.size(), 1u);
                       EXPECT_EQ(c.default_model, "deepseek-pro");
                     }});
  }
  // The catalogue decides the order and so the value of model, its first item, while the
  // configured mimo-v2.5 lives on as default_model.
  cases.push_back({"mimo on the API host gets its catalogue",
                   With({MigrationEntry("mimo", "https://" + std::string(kMiMoAPIHost) + "/v1", "mimo-v2.5")}),
                   [](const Config& c) {
                     const ProviderEntry& p = c.providers[0];
                     EXPECT_EQ(p.models, (Models{"mimo-v2.5-pro", "mimo-v2.5", "mimo-v2-omni"}));
                     EXPECT_EQ(p.model, "mimo-v2.5-pro");
                     EXPECT_EQ(p.default_model, "mimo-v2.5");
                     EXPECT_EQ(p.vision_models, (Models{"mimo-v2.5", "mimo-v2-omni"}));
                     EXPECT_EQ(p.context_window, 1048576);
                     EXPECT_TRUE(p.no_proxy);
                     EXPECT_EQ(p.prices.size(), 3u);
                   }});
  {
    // The reference names a model and no provider, so the provider has to be derived from the
    // model's name, and its address, key variable and catalogue come from the migration.
    Config in;
    in.default_model = "mimo-v2.5-pro";
    cases.push_back({"a bare mimo model reference adds mimo-pro", in, [](const Config& c) {
                       const ProviderEntry* p = Provider(c, "mimo-pro");
                       ASSERT_NE(p, nullptr);
                       EXPECT_EQ(p->base_url, "https://" + std::string(kMiMoTokenPlanChinaHost) + "/v1");
                       EXPECT_EQ(p->api_key_env, "MIMO_API_KEY");
                       EXPECT_TRUE(p->HasModel("mimo-v2.5-pro"));
                     }});
  }
  {
    // The "openai/" prefix and the capitals do not prevent a match. "gpt-50" begins with the same
    // characters as "gpt-5" but is another model, and the third entry has the right model under
    // the wrong kind, so both keep 0.
    ProviderEntry gpt = MigrationEntry("oa", "https://api.openai.com/v1", "openai/GPT-5.1");
    ProviderEntry other = MigrationEntry("oa2", "https://api.openai.com/v1", "gpt-50");
    ProviderEntry anthropic = MigrationEntry("an", "https://x.example", "gpt-5");
    anthropic.kind = "anthropic";
    cases.push_back({"GPT-5 models get their context window", With({gpt, other, anthropic}), [](const Config& c) {
                       EXPECT_EQ(c.providers[0].context_window, 400000);
                       EXPECT_EQ(c.providers[1].context_window, 0);
                       EXPECT_EQ(c.providers[2].context_window, 0);
                     }});
  }
  {
    ProviderEntry p = MigrationEntry("x", "https://x.example", "m");
    // Blanks and capitals show that the value is compared trimmed and without regard to case.
    p.effort = " OFF ";
    cases.push_back({"effort off is cleared", With({p}), [](const Config& c) { EXPECT_EQ(c.providers[0].effort, ""); }});
  }
  // The configured model is kept in the list but loses its place as default. In the mimo case
  // above, the configured model belongs to the catalogue and remains the default.
  cases.push_back({"deepseek keeps its own model after the official ones",
                   With({MigrationEntry("deepseek", kDeepSeekBase, "deepseek-chat")}), [](const Config& c) {
                     const ProviderEntry& p = c.providers[0];
                     EXPECT_EQ(p.models, (Models{"deepseek-v4-flash", "deepseek-v4-pro", "deepseek-chat"}));
                     EXPECT_EQ(p.model, "deepseek-v4-flash");
                     EXPECT_EQ(p.default_model, "deepseek-v4-flash");
                     EXPECT_EQ(p.prices, detail::deepSeekV4Prices()) << "official prices backfilled";
                   }});
  cases.push_back({"a base URL without a scheme is never official",
                   With({MigrationEntry("deepseek", "api.deepseek.com", "deepseek-chat")}), [](const Config& c) {
                     EXPECT_TRUE(c.providers[0].models.empty());
                     EXPECT_TRUE(c.providers[0].prices.empty());
                   }});
  // The address is not DeepSeek's, yet the model is filled in: this rule goes by the provider's
  // name alone.
  cases.push_back({"a legacy name without a model gets one", With({MigrationEntry("deepseek-flash", "https://relay/v1", "")}),
                   [](const Config& c) { EXPECT_EQ(c.providers[0].model, "deepseek-v4-flash"); }});
  // Both official providers are present already, so neither is added a second time.
  cases.push_back({"the defaults", Default(), [](const Config& c) {
                     EXPECT_EQ(c.providers.size(), 2u);
                     EXPECT_EQ(c.providers[1].name, "deepseek-pro");
                   }});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Config once = Migrated(c.in);
    c.check(once);
    // Comparing whole configurations also covers fields the check does not look at, such as a list
    // that would grow by the same model on each load.
    EXPECT_EQ(Migrated(once), once) << "a second run changes nothing";
  }
}

TEST(LoadMigrations, DesktopProviderAccessFromReferences) {
  testing::StoredCredentials nothing_stored({});
  // "nomodel" has an address but no model, which is enough to keep it out of the access list.
  Config cfg = With({MigrationEntry("deepseek-flash", kDeepSeekBase, "deepseek-v4-flash", "DEEPSEEK_API_KEY"),
                     MigrationEntry("keyless", "http://127.0.0.1:11434/v1", "llama"), MigrationEntry("nomodel", "http://127.0.0.1", "")});
  // A reference does not bring its provider into the list by itself; the provider must also be
  // configured, and here its key is lacking.
  cfg.default_model = "deepseek-flash";
  NormalizeLegacyDesktopProviderAccess(&cfg);
  // deepseek-flash needs a key nobody stored, the local server needs none.
  EXPECT_EQ(cfg.desktop.provider_access, Models{"keyless"});

  cfg.desktop.provider_access = {"kept"};
  NormalizeLegacyDesktopProviderAccess(&cfg);
  EXPECT_EQ(cfg.desktop.provider_access, Models{"kept"});
  NormalizeLegacyDesktopProviderAccess(nullptr);
}

TEST(LoadMigrations, ModelListHelpers) {
  // Names are trimmed, empty ones dropped and repeats left out, with the first place kept: "b "
  // and the second "a" add nothing, so only "c" is appended.
  EXPECT_EQ(detail::mergeModelLists({" a", "b", ""}, {"b ", "c", "a"}), (Models{"a", "b", "c"}));
  // The four calls walk down the order of choice: the preferred model if listed, the fallback if
  // listed, the first of the list, and an empty string for an empty list.
  EXPECT_EQ(detail::firstKnownModel(" b ", {"a", "b"}, "a"), "b");
  EXPECT_EQ(detail::firstKnownModel("z", {"a", "b"}, "b"), "b");
  EXPECT_EQ(detail::firstKnownModel("z", {"a", "b"}, "y"), "a");
  EXPECT_EQ(detail::firstKnownModel("z", {}, "y"), "");
  for (std::string_view yes : {"gpt-5", " GPT-5.1 ", "openai/gpt-5-mini"}) EXPECT_TRUE(detail::isGPT5Family(yes)) << yes;
  // The part after the slash is what counts, so "openai/gpt-5-mini" belongs to the family and
  // "gpt-5/x" does not.
  for (std::string_view no : {"gpt-50", "gpt-4.1", "gpt-5/x"}) EXPECT_FALSE(detail::isGPT5Family(no)) << no;
  // A known provider before the slash is returned as it is, and a bare model is mapped to a
  // provider. With a foreign provider before the slash, the known model behind it does not count.
  EXPECT_EQ(detail::legacyMimoProviderNameForRef("xiaomi_mimo/mimo-v2.5"), "xiaomi_mimo");
  EXPECT_EQ(detail::legacyMimoProviderNameForRef("mimo-v2-omni"), "mimo-api");
  EXPECT_EQ(detail::legacyMimoProviderNameForRef("other/mimo-v2.5"), "");
}

}  // namespace
}  // namespace kestrune::config
