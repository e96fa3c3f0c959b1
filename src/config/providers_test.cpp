/*
 * Checks how references resolve, where keys and prompts come from, and what the error messages
 * say. Configurations are built in memory, many from the Entry helper, and case tables run one
 * function over many inputs, printing the input on failure. State outside the Config is supplied
 * by ScopedEnv, StoredCredentials and TempDir objects declared in the test or block that needs
 * them. Several tests change one Config or entry step by step, so their expectations depend on
 * statement order.
 */
#include "config/providers.h"

#include <gtest/gtest.h>

#include <map>

#include "base/env.h"
#include "config/api_key.h"
#include "config/hosts.h"
#include "config/stored_credentials_test.h"
#include "fileutil/test_util.h"

namespace kestrune::config {
namespace {

using testing::StoredCredentials;

// The default address is loopback, which needs no key, so such an entry counts as configured
// without any credentials. Tests that want a key to be required pass a public host instead.
ProviderEntry Entry(std::string name, std::vector<std::string> models, std::string base = "http://127.0.0.1:1") {
  ProviderEntry p;
  p.name = std::move(name);
  p.kind = "openai";
  p.base_url = std::move(base);
  p.models = std::move(models);
  return p;
}

Config TwoProviders() {
  Config cfg;
  // The ids overlap on purpose: a and b both list "y", which shows that order decides, and gw
  // lists "a/x2", which reads like a model of provider a.
  cfg.providers = {Entry("a", {"x", "y"}), Entry("b", {"y"}), Entry("gw", {"org/m", "a/x2"})};
  return cfg;
}

TEST(ResolveModel, ReferenceForms) {
  const Config cfg = TwoProviders();
  struct Case {
    std::string_view ref;
    std::string_view provider;  // "" when nothing resolves
    std::string_view model;
  } cases[] = {
      {"a/y", "a", "y"},        // provider/model
      {"b/x", "", ""},          // b does not list x, and "b/x" is no name and no listed id
      {"y", "a", "y"},          // a bare id goes to the first provider in file order
      {"b", "b", "y"},          // a provider name takes its default model
      {"a", "a", "x"},          // ... the first listed model without a default
      {"gw/org/m", "gw", "org/m"},  // split at the first slash only
      {"org/m", "gw", "org/m"},     // no provider "org": the whole reference is a listed id
      {"a/x2", "gw", "a/x2"},       // a lists no "x2": the whole reference is gw's id
      {"", "", ""},
      {" a", "", ""},  // not trimmed here
      {"A/x", "", ""},  // names compare exactly
  };
  for (const auto& c : cases) {
    auto got = ResolveModel(cfg, c.ref);
    if (c.provider.empty()) {
      EXPECT_FALSE(got.has_value()) << c.ref;
      // There is no entry to inspect after an expected miss, so the case ends before got is
      // dereferenced.
      continue;
    }
    // ASSERT rather than EXPECT: going on would dereference an empty optional.
    ASSERT_TRUE(got.has_value()) << c.ref;
    EXPECT_EQ(got->name, c.provider) << c.ref;
    EXPECT_EQ(got->model, c.model) << c.ref;
  }
}

TEST(ResolveModel, DesktopAccessRetargetsBuiltInDeepSeek) {
  Config cfg = Default();
  // This has to be a copy: changing the name and models through a reference would alter the
  // built-in entry, and the push_back below may move the vector's elements.
  ProviderEntry ds = cfg.providers[0];
  ds.name = "deepseek";
  // With model cleared, the ids come from models alone.
  ds.model.clear();
  ds.models = {"deepseek-v4-flash", "deepseek-v4-pro"};
  cfg.providers.push_back(ds);
  EXPECT_EQ(ResolveModel(cfg, "deepseek-pro")->name, "deepseek-pro");  // no access list: as written

  // The first name counts only after trimming and the second is dropped as blank, leaving the set
  // {"deepseek"}.
  cfg.desktop.provider_access = {" deepseek ", " "};
  struct Case {
    std::string_view ref, provider, model;
  } cases[] = {
      {"deepseek-pro", "deepseek", "deepseek-v4-pro"},
      {"deepseek-flash", "deepseek", "deepseek-v4-flash"},
      {"deepseek-flash/deepseek-v4-pro", "deepseek", "deepseek-v4-pro"},
      {"deepseek-pro/ ", "deepseek", "deepseek-v4-pro"},
  };
  for (const auto& c : cases) {
    auto got = ResolveModel(cfg, c.ref);
    ASSERT_TRUE(got.has_value()) << c.ref;
    EXPECT_EQ(got->name, c.provider) << c.ref;
    EXPECT_EQ(got->model, c.model) << c.ref;
  }
  const std::set<std::string> none = {"other"};
  // Without "deepseek" in the set the provider part stays as it is, yet the outer blanks are still
  // removed.
  EXPECT_EQ(detail::retargetDesktopOfficialRef(" deepseek-pro/x ", none), "deepseek-pro/x");
  // The trailing blank goes before the split, so the model is "x" and not "x ".
  EXPECT_EQ(detail::retargetDesktopOfficialRef("deepseek-pro/x ", {"deepseek"}), "deepseek/x");
}

TEST(ResolveModel, PricesAndOverridesOnACopy) {
  Config cfg;
  ProviderEntry p = Entry("gw", {"m1", "m2", "m3"});
  // The general price, which m2 and m3 get because prices has a row for m1 only.
  p.price = Pricing{0.1, 1, 2, "$"};
  p.prices["m1"] = Pricing{0.5, 5, 10, "¥"};
  p.reasoning_protocol = "openai";
  p.supported_efforts = {"low"};
  p.default_effort = "low";
  // The padded, upper-case key cannot match "m2" exactly, so this exercises the second,
  // case-insensitive search. The values are protocol, efforts, default effort and vision.
  p.model_overrides[" M2 "] = ProviderModelOverride{"deepseek", std::vector<std::string>{"high", "max"}, "max", false};
  // The efforts are present but empty, which differs from leaving them unset: a present list
  // replaces the entry's {"low"}, an unset one would keep it.
  p.model_overrides["m3"] = ProviderModelOverride{"", std::vector<std::string>{}, "", std::nullopt};
  // Stores a copy, so p stays as the untouched original for the comparison at the end.
  cfg.providers = {p};

  auto m1 = ResolveModel(cfg, "m1");
  ASSERT_TRUE(m1);
  EXPECT_EQ(m1->price, (Pricing{0.5, 5, 10, "¥"}));
  EXPECT_EQ(m1->reasoning_protocol, "openai");
  EXPECT_FALSE(m1->vision_override.has_value());

  // The override key differs in case and blanks, and applies all it sets.
  auto m2 = ResolveModel(cfg, "gw/m2");
  ASSERT_TRUE(m2);
  EXPECT_EQ(m2->price, (Pricing{0.1, 1, 2, "$"}));
  EXPECT_EQ(m2->reasoning_protocol, "deepseek");
  EXPECT_EQ(m2->supported_efforts, (std::vector<std::string>{"high", "max"}));
  EXPECT_EQ(m2->default_effort, "max");
  // An unset optional does not equal false, so this also proves that the override set the value.
  EXPECT_EQ(m2->vision_override, false);

  // Present but empty efforts replace the entry's, and take the default with them.
  auto m3 = ResolveModel(cfg, "m3");
  ASSERT_TRUE(m3);
  // The empty protocol in the override means no change, so the entry's own value stays.
  EXPECT_EQ(m3->reasoning_protocol, "openai");
  EXPECT_TRUE(m3->supported_efforts.empty());
  EXPECT_EQ(m3->default_effort, "");

  // Results and PriceForModel are copies: changing them leaves the settings alone.
  m1->price->input = 99;
  m1->models.push_back("new");
  auto price = cfg.providers[0].PriceForModel(" m1 ");
  ASSERT_TRUE(price);
  price->output = 99;
  // Comparing the whole entry catches a change to any field its equality covers, not just the
  // price and models altered above.
  EXPECT_EQ(cfg.providers[0], p);
  // PriceForModel does not ask whether the entry lists the id, so the unknown "m9" gets the
  // general price.
  EXPECT_EQ(cfg.providers[0].PriceForModel("m9"), (Pricing{0.1, 1, 2, "$"}));
}

TEST(ResolveModelWithFallback, Order) {
  ScopedEnv env("KX_KEY_UNSET", std::nullopt);
  Config cfg;
  ProviderEntry keyless = Entry("cloud", {"c1"}, "https://api.openai.com/v1");  // needs a key, has none
  keyless.api_key_env = "KX_KEY_UNSET";
  // This one is configured, being on loopback, but has no model to offer, so the fallback has to
  // pass over it.
  ProviderEntry empty = Entry("empty", {});
  // The order matters: cloud lacks a key and empty lacks models, so the search must reach the
  // third entry and take its first model, l1.
  cfg.providers = {keyless, empty, Entry("local", {"l1", "l2"})};
  cfg.default_model = "cloud";

  struct Case {
    std::string_view ref;
    ModelFallback want;
  } cases[] = {
      {" local/l2 ", {"local/l2", false, true}},
      {"cloud", {"cloud/c1", false, true}},  // resolving alone is enough for the reference itself
      {"nope", {"local/l1", true, true}},    // default_model has no key: first configured with models
      {"", {"local/l1", true, true}},
  };
  for (const auto& c : cases) {
    auto got = ResolveModelWithFallback(cfg, c.ref);
    EXPECT_EQ(got.ref, c.want.ref) << c.ref;
    EXPECT_EQ(got.fell_back, c.want.fell_back) << c.ref;
    EXPECT_EQ(got.found, c.want.found) << c.ref;
  }

  // A usable default comes before the scan of the providers, which would have given "local/l1".
  cfg.default_model = "local/l2";
  EXPECT_EQ(ResolveModelWithFallback(cfg, "nope").ref, "local/l2");
  // Without local the default no longer resolves, and neither remaining entry meets both
  // conditions of the scan, so the result stays empty.
  cfg.providers.pop_back();
  auto none = ResolveModelWithFallback(cfg, "nope");
  EXPECT_FALSE(none.found);
  EXPECT_EQ(none.ref, "");
}

TEST(IsLikelyChatModel, Words) {
  // The ids mix case and separators: "qwen-TTS.latest" is lowered and split into qwen, tts and
  // latest, and the second word rules it out.
  struct Case {
    std::string_view id;
    bool want;
  } cases[] = {
      {"gpt-5", true},          {"bge-reranker-v2", true},   {"whisperx", true},
      {"", false},              {"   ", false},              {"text-embedding-3-small", false},
      {"openai/whisper-1", false}, {"qwen-TTS.latest", false}, {"org:asr", false},
      {"my_rerank", false},     {"dall-e-3", false},         {"omni-moderation-latest", false},
      {"x/Text-To-Speech", false}, {"gpt-4o-transcription", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsLikelyChatModel(c.id), c.want) << c.id;

  ProviderEntry p;
  p.model = "only";
  EXPECT_EQ(p.ModelList(), (std::vector<std::string>{"only"}));
  EXPECT_EQ(p.DefaultModel(), "only");
  // Once models is filled it hides the single model field, so "only" drops out of the lists and
  // the default.
  p.models = {"text-embedding-3", "gpt-5", "tts-1"};
  EXPECT_EQ(p.ChatModelList(), (std::vector<std::string>{"gpt-5"}));
  // The default is the first listed model as it stands; the chat filter does not apply to it.
  EXPECT_EQ(p.DefaultModel(), "text-embedding-3");
}

TEST(APIKey, WhoNeedsAKey) {
  // In the rows that name a key variable, the address decides: loopback, private and link-local
  // hosts need no key, while public hosts and a URL that does not parse do. In the rows with a
  // blank variable name, a key is expected only for certain hosts, and a name of two spaces counts
  // as blank.
  struct Case {
    std::string_view base_url, key_env;
    bool want;
  } cases[] = {
      {"http://127.0.0.1:11434/v1", "K", false},
      {"http://localhost:8080", "K", false},
      {"http://models.localhost/v1", "K", false},
      {"http://[::1]:8000", "K", false},
      {"http://10.1.2.3/v1", "K", false},
      {"http://172.20.0.5/v1", "K", false},
      {"http://172.32.0.5/v1", "K", true},  // outside 172.16/12
      {"http://192.168.1.10/v1", "K", false},
      {"http://169.254.0.9/v1", "K", false},
      {"http://[fd00::1]/v1", "K", false},
      {"http://[fe80::1]/v1", "K", false},
      {"http://[::ffff:127.0.0.1]/v1", "K", false},
      {"https://api.example.test/v1", "K", true},
      {"http://%zz", "K", true},  // does not parse
      {"https://api.openai.com/v1", "", true},
      {"https://API.DeepSeek.com", "", true},
      {"https://api.minimaxi.com/v1", "", true},
      {"https://api.minimax.io/v1", "", false},
      {"https://api.xiaomimimo.com/v1", "", true},
      {"https://token-plan-cn.xiaomimimo.com/v1", "", true},
      {"https://token-plan-sgp.xiaomimimo.com/v1", "", false},
      {"http://127.0.0.1:1", "", false},
      {"https://relay.example.test/v1", "  ", false},
  };
  for (const auto& c : cases) {
    // Only the address and the variable name are set, so the answer cannot depend on the entry's
    // name, kind or models.
    ProviderEntry p;
    p.base_url = c.base_url;
    p.api_key_env = c.key_env;
    EXPECT_EQ(p.RequiresAPIKey(), c.want) << c.base_url << " " << c.key_env;
  }
}

TEST(APIKey, SourcesInOrder) {
  // The entry has no key of its own at first, so the first three checks can only be met from this
  // store.
  StoredCredentials store{{"KX_STORED", "sk-stored"}};
  ProviderEntry p = Entry("cloud", {"m"}, "https://api.example.test/v1");
  p.api_key_env = "KX_STORED";
  EXPECT_EQ(p.APIKey(), "sk-stored");
  EXPECT_EQ(p.APIKeySourceLabel(), "Kestrune credentials (.env)");
  EXPECT_TRUE(p.Configured());

  // A key resolved into the entry wins over the store; its label comes from its kind.
  p.api_key = "sk-resolved";
  p.api_key_source = {"project_env", "/w/.env", ""};
  EXPECT_EQ(p.APIKey(), "sk-resolved");
  EXPECT_EQ(p.APIKeySourceLabel(), "project .env");

  // The probe takes the process environment, trimmed.
  {
    ScopedEnv env("KX_PROBE", "  sk-env \n");
    // Starts from p with its resolved key removed, so the key checked below can come only from the
    // probe.
    ProviderEntry probe = p;
    probe.api_key.clear();
    // The padding shows that the variable's name is trimmed as well as its value.
    probe.api_key_env = " KX_PROBE ";
    probe.ResolveAPIKeyFromProcessEnvForProbe();
    EXPECT_EQ(probe.APIKey(), "sk-env");
    EXPECT_EQ(probe.api_key_source, (CredentialSource{"environment", "", "setup prompt"}));
    // The third field of the source, when filled, is the label. Above it was empty, and the label
    // followed from the kind "project_env".
    EXPECT_EQ(probe.APIKeySourceLabel(), "setup prompt");
  }
  {
    // A value of blanks trims to nothing and must not count as a key.
    ScopedEnv env("KX_PROBE", "   ");
    ProviderEntry probe;
    probe.api_key_env = "KX_PROBE";
    probe.ResolveAPIKeyFromProcessEnvForProbe();
    EXPECT_EQ(probe.api_key, "");
  }

  // The process environment alone is no key: only loading or the probe put one in.
  ScopedEnv env("KX_ONLY_ENV", "sk-env");
  ProviderEntry env_only = Entry("e", {"m"}, "https://api.example.test/v1");
  env_only.api_key_env = "KX_ONLY_ENV";
  EXPECT_EQ(env_only.APIKey(), "");
  EXPECT_EQ(env_only.APIKeySourceLabel(), "");
  // The host is public and a variable is named, so a key is required; without one the entry is not
  // configured.
  EXPECT_FALSE(env_only.Configured());
}

TEST(APIKey, ManagedAccountTokenIsReadOnEveryCall) {
  // The store holds a value under the managed name so that the test can show it is ignored.
  StoredCredentials store{{std::string(kManagedAccountKeyEnv), "sk-from-file"}};
  ProviderEntry p = Entry("managed", {"m"}, "https://api.example.test/v1");
  // The blanks around the name must not keep it from being recognised as the managed account's
  // variable.
  p.api_key_env = " KESTRUNE_MANAGED_ACCOUNT_SESSION ";
  p.api_key = "sk-resolved";
  EXPECT_EQ(p.APIKey(), "");  // neither the resolved key nor the file counts
  EXPECT_EQ(p.APIKeySourceLabel(), "");
  SetManagedAccountAccessToken(" tok-1 ");
  EXPECT_EQ(p.APIKey(), "tok-1");
  EXPECT_EQ(p.APIKeySourceLabel(), "Kestrune account session");
  // The same entry returns the new token at once, so the token must not be cached in the entry.
  SetManagedAccountAccessToken("tok-2");
  EXPECT_EQ(p.APIKey(), "tok-2");
  // The token is kept outside the entry, so clearing it also keeps it from reaching tests that run
  // later.
  ClearManagedAccountAccessToken();
  EXPECT_FALSE(p.Configured());
}

TEST(Validate, Messages) {
  Config cfg = Default();
  // The list in the message gives provider names in configured order, not model ids.
  EXPECT_EQ(Validate(cfg, "nope").Text(), "unknown model \"nope\" (configured: deepseek-flash, deepseek-pro)");
  EXPECT_EQ(Validate(cfg, "deepseek-flash").Text(), "provider \"deepseek-flash\": missing env DEEPSEEK_API_KEY");
  // The message names the reference as given, not the provider.
  EXPECT_EQ(Validate(cfg, "deepseek-v4-pro").Text(), "provider \"deepseek-v4-pro\": missing env DEEPSEEK_API_KEY");
  {
    StoredCredentials store{{"DEEPSEEK_API_KEY", "sk"}};
    // An Error converts to true when it holds a problem, so EXPECT_FALSE means that validation
    // passed.
    EXPECT_FALSE(Validate(cfg, "deepseek-flash"));
  }

  // Each of the next two entries has a single defect, so its message can come from one check only.
  cfg.providers.push_back(Entry("nokind", {"k1"}));
  cfg.providers.back().kind.clear();
  cfg.providers.push_back(Entry("nobase", {"b1"}, ""));
  cfg.providers.push_back(Entry("local", {"l1"}));
  // The variable is never set, yet "local" passes below because its loopback address needs no key.
  cfg.providers.back().api_key_env = "KX_NOT_NEEDED";
  EXPECT_EQ(Validate(cfg, "k1").Text(), "provider \"k1\": kind is required");
  EXPECT_EQ(Validate(cfg, "nobase/b1").Text(), "provider \"nobase/b1\": base_url is required");
  EXPECT_FALSE(Validate(cfg, "local"));
}

TEST(SystemPrompt, FileTextOrBuiltIn) {
  fileutil::testing::TempDir dir;
  fileutil::testing::WriteFileOrDie(dir.Join("prompt.md"), "\n  Be brief.  \n\n");
  Config cfg;
  EXPECT_EQ(*ResolveSystemPrompt(cfg), kBuiltInSystemPrompt);
  // Blank text counts as unset, so the built-in prompt is still used.
  cfg.agent.system_prompt = "   ";
  EXPECT_EQ(*ResolveSystemPrompt(cfg), kBuiltInSystemPrompt);
  cfg.agent.system_prompt = "  Mine.\n";
  EXPECT_EQ(*ResolveSystemPrompt(cfg), "  Mine.\n");  // untrimmed

  // system_prompt still holds "  Mine.\n" from here on, so each result below also shows that the
  // file takes precedence.
  cfg.agent.system_prompt_file = "prompt.md";
  EXPECT_EQ(*ResolveSystemPromptForRoot(cfg, dir.path()), "Be brief.");
  cfg.agent.system_prompt_file = dir.Join("prompt.md");
  // An absolute path is used as it is, so a root that does not exist does no harm.
  EXPECT_EQ(*ResolveSystemPromptForRoot(cfg, "/nonexistent"), "Be brief.");
  fileutil::testing::WriteFileOrDie(dir.Join("empty.md"), "");
  cfg.agent.system_prompt_file = "empty.md";
  // An empty file gives an empty prompt rather than falling back to the inline text.
  EXPECT_EQ(*ResolveSystemPromptForRoot(cfg, dir.path()), "");

  cfg.agent.system_prompt_file = "missing.md";
  auto missing = ResolveSystemPromptForRoot(cfg, dir.path());
  ASSERT_FALSE(missing);
  // Only the prefix is compared, since the rest is the text of the underlying read error.
  EXPECT_TRUE(missing.error().Text().starts_with("system_prompt_file: ")) << missing.error().Text();
}

// Hosts are asked for over and over during a load; answers kept from earlier
// questions must never stand for another address.
TEST(URLHost, RepeatedAndInterleavedAddresses) {
  struct Case {
    std::string url, want;
  } cases[] = {
      {"https://API.DeepSeek.com", "api.deepseek.com"},
      {"  https://api.deepseek.com/v1 ", "api.deepseek.com"},
      {"https://api.deepseek.com.evil.example", "api.deepseek.com.evil.example"},
      {"https://api.deepseek.co", "api.deepseek.co"},
      {"http://[::1]:8000/v1", "::1"},
      {"http://127.0.0.1:11434", "127.0.0.1"},
      {"%zz://bad", ""},
      {"", ""},
  };
  // Several addresses differ only at the end or in case, so a kept answer matched by prefix would
  // show up as a wrong host. Repeating the rounds asks for addresses that were already answered.
  for (int round = 0; round < 3; ++round) {
    for (const Case& c : cases) EXPECT_EQ(detail::urlHost(c.url), c.want) << c.url << " round " << round;
    // Going backwards gives the addresses other predecessors and asks for the last one twice in a
    // row.
    for (auto it = std::rbegin(cases); it != std::rend(cases); ++it)
      EXPECT_EQ(detail::urlHost(it->url), it->want);
  }
}

}  // namespace
}  // namespace kestrune::config
