/*
 * Tests the provider edits on small in-memory records, with no file involved. Entry and
 * WithProviders build the record, one edit runs, and the tests then compare message texts,
 * provider order and the references that should have moved. An Error converts to true when it
 * holds a failure, so ASSERT_FALSE around an edit means that it succeeded.
 */
#include "config/provider_edits.h"

#include <gtest/gtest.h>

namespace kestrune::config {
namespace {

// A provider that needs no key ("keyless") or one whose key is nowhere ("locked").
ProviderEntry Entry(std::string name, std::string model, bool keyless = true) {
  ProviderEntry p;
  p.name = std::move(name);
  p.kind = "openai";
  p.base_url = "https://api.example.com/v1";
  p.model = std::move(model);
  // Naming a variable that is not set keeps the entry from counting as configured, so it can never
  // be chosen as a fallback.
  if (!keyless) p.api_key_env = "KESTRUNE_TEST_NO_SUCH_KEY";
  return p;
}

Config WithProviders(std::vector<ProviderEntry> providers) {
  Config cfg;
  cfg.providers = std::move(providers);
  return cfg;
}

// Keeps the list order, so comparing the result checks positions as well as names.
std::vector<std::string> ProviderNames(const Config& cfg) {
  std::vector<std::string> out;
  for (const ProviderEntry& p : cfg.providers) out.push_back(p.name);
  return out;
}

TEST(RemoveProvider, RepointsOrRefuses) {
  // Only provider named by default_model, nothing to fall back to: refused, unchanged.
  Config cfg = WithProviders({Entry("a", "m1"), Entry("b", "m2", false)});
  cfg.default_model = "a/m1";
  // A full copy, so the comparison after the refused removal covers every field and not just
  // default_model.
  const Config before = cfg;
  EXPECT_EQ(RemoveProvider(cfg, "a").Text(),
            "remove provider: \"a\" is referenced by default_model and no other configured provider exists");
  EXPECT_TRUE(cfg == before);

  // A configured provider with a model takes every reference, as a bare name.
  cfg = WithProviders({Entry("a", "m1"), Entry("b", "m2", false), Entry("c", "m3")});
  cfg.default_model = "a/not-listed";  // names the provider even for an unknown model
  cfg.agent.planner_model = "a";
  cfg.agent.subagent_model = "m1";  // resolves to a by its model
  // One role points at a and must move; the other already names c and must come through unchanged.
  cfg.agent.subagent_models = {{"review", "a/m1"}, {"other", "c"}};
  // The name is given with blanks to show that it is trimmed. Provider b comes first but has no
  // key, so c is the fallback.
  ASSERT_FALSE(RemoveProvider(cfg, " a "));
  EXPECT_EQ(ProviderNames(cfg), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(cfg.default_model, "c");
  EXPECT_EQ(cfg.agent.planner_model, "c");
  EXPECT_EQ(cfg.agent.subagent_model, "c");
  EXPECT_EQ(cfg.agent.subagent_models, (StringMap{{"review", "c"}, {"other", "c"}}));

  // Only the planner and a role name it, nothing else usable: they are cleared.
  cfg = WithProviders({Entry("a", "m1"), Entry("b", "m2", false)});
  // The default names b, which is not the provider being removed, so the removal goes ahead
  // although b has no key and there is no fallback.
  cfg.default_model = "b";
  cfg.agent.planner_model = "a";
  cfg.agent.subagent_models = {{"review", "a"}, {"keep", "b"}};
  ASSERT_FALSE(RemoveProvider(cfg, "a"));
  EXPECT_EQ(cfg.default_model, "b");
  EXPECT_EQ(cfg.agent.planner_model, "");
  // The role that named a is erased from the map, not kept with an empty value.
  EXPECT_EQ(cfg.agent.subagent_models, (StringMap{{"keep", "b"}}));

  EXPECT_EQ(RemoveProvider(cfg, "zz").Text(), "remove provider: no provider \"zz\"");
}

TEST(UpsertProvider, ValidatesAndKeepsPosition) {
  struct Case {
    ProviderEntry entry;
    std::string want;
  } cases[] = {
      {Entry(" ", "m"), "provider: name is required"},
      {[] { auto e = Entry("p", "m"); e.kind = " "; return e; }(), "provider \"p\": kind is required"},
      {[] { auto e = Entry("p", "m"); e.base_url = ""; return e; }(), "provider \"p\": base_url is required"},
      {[] { auto e = Entry("p", ""); e.models = {"", " "}; return e; }(), "provider \"p\": model is required"},
  };
  for (const Case& c : cases) {
    Config cfg = WithProviders({Entry("x", "m")});
    EXPECT_EQ(UpsertProvider(cfg, c.entry).Text(), c.want);
    // The size is still 1, so the rejected entry was not added to the list.
    EXPECT_EQ(cfg.providers.size(), 1u);
  }
  Config cfg = WithProviders({Entry("a", "m1"), Entry("b", "m2")});
  // The single model is empty here; the entry is valid because models has names in it.
  ProviderEntry replaced = Entry("a", "", true);
  replaced.models = {"n1", "n2"};
  replaced.effort = " HIGH ";
  ASSERT_FALSE(UpsertProvider(cfg, replaced));
  // Provider a is still first, so it was replaced in place and not removed and appended.
  EXPECT_EQ(ProviderNames(cfg), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(cfg.providers[0].models, (std::vector<std::string>{"n1", "n2"}));
  // The effort " HIGH " was trimmed and lower-cased on the way in.
  EXPECT_EQ(cfg.providers[0].effort, "high");
  ASSERT_FALSE(UpsertProvider(cfg, Entry("c", "m3")));
  EXPECT_EQ(ProviderNames(cfg), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(ProviderSetters, Messages) {
  Config cfg = WithProviders({Entry("a", "m1"), Entry("b", "m2")});
  EXPECT_EQ(SetDefaultModel(cfg, "  ").Text(), "set default: empty name");
  // The message quotes the trimmed reference and lists the names in their order.
  EXPECT_EQ(SetDefaultModel(cfg, " nope ").Text(), "set default: no such model \"nope\" (configured: a, b)");
  ASSERT_FALSE(SetDefaultModel(cfg, " b/m2 "));
  EXPECT_EQ(cfg.default_model, "b/m2");

  // Unlike SetDefaultModel, this lookup does not trim, so " a " is refused and quoted with its
  // blanks.
  EXPECT_EQ(SetPlannerModel(cfg, " a ").Text(), "set planner: no provider \" a \" (configured: a, b)");
  ASSERT_FALSE(SetPlannerModel(cfg, "a"));
  EXPECT_EQ(cfg.agent.planner_model, "a");
  ASSERT_FALSE(SetPlannerModel(cfg, ""));
  EXPECT_EQ(cfg.agent.planner_model, "");

  ASSERT_FALSE(SetProviderEffort(cfg, "a", " High "));
  EXPECT_EQ(cfg.providers[0].effort, "high");
  // "OFF" is stored as an empty effort, whatever its case.
  ASSERT_FALSE(SetProviderEffort(cfg, "a", "OFF"));
  EXPECT_EQ(cfg.providers[0].effort, "");
  EXPECT_EQ(SetProviderEffort(cfg, "z", "high").Text(), "set provider effort: no provider \"z\"");
  ASSERT_FALSE(SetProviderThinking(cfg, "b", " Enabled "));
  EXPECT_EQ(cfg.providers[1].thinking, "enabled");
  EXPECT_EQ(SetProviderThinking(cfg, "z", "x").Text(), "set provider thinking: no provider \"z\"");
}

TEST(ModelRefsProvider, Table) {
  // Blanks around either side are ignored, but case is not, and an empty reference or provider
  // never matches. "ab/m" guards against a plain prefix comparison, which would take it for a
  // reference to a.
  struct Case {
    std::string ref, provider;
    bool want;
  } cases[] = {
      {" a ", "a", true}, {"a/m", " a ", true}, {"a/b/c", "a", true}, {"ab/m", "a", false},
      {"A/m", "a", false}, {"", "a", false},  {"a", "", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ModelRefsProvider(c.ref, c.provider), c.want) << c.ref << " " << c.provider;
}

}  // namespace
}  // namespace kestrune::config
