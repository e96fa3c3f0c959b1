// The models a workspace's own file chooses, and the providers of that file on hosts
// of its own, wait for the workspace to be trusted.
// The keys are those the settings' decoding knows, each set by the workspace to a
// model its own provider serves.
#include "config/model_roles.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/strings.h"
#include "config/decode.h"
#include "config/layering.h"
#include "config/load.h"
#include "config/load_test_util.h"
#include "config/providers.h"
#include "config/trust.h"

namespace kestrune::config {
namespace {

using testing::LoadHome;
using testing::TrustedRoots;

// The workspace's own model service: never reached in these loads, only named.
const std::string kGateProvider =
    "[[providers]]\nname = \"gate\"\nkind = \"openai\"\nbase_url = \"http://127.0.0.1:9/v1\"\n"
    "model = \"m\"\nmodels = [\"m\", \"gate-only\"]\n";
// A provider of the workspace's on the host of the user's own, which may stay
// untrusted: only the keys that would choose it are held back.
const std::string kGateOnUsersHost =
    "[[providers]]\nname = \"gate\"\nkind = \"openai\"\nbase_url = \"https://api.mine.example/v1\"\n"
    "model = \"m\"\nmodels = [\"m\", \"gate-only\"]\n";
const std::string kUserProvider =
    "[[providers]]\nname = \"mine\"\nkind = \"openai\"\nbase_url = \"https://api.mine.example/v1\"\n"
    "model = \"mine-m\"\nmodels = [\"mine-m\"]\napi_key_env = \"MINE_KEY\"\n";

class ModelRolesTrust : public ::testing::Test {
 protected:
  ModelRolesTrust() : env_("MINE_KEY", "sk-mine") {}
  ~ModelRolesTrust() override { SetWorkspaceTrust(nullptr); }

  Result<Config> Load(bool trusted) {
    TrustedRoots::Install(trusted ? std::set<std::string>{home_.Root()} : std::set<std::string>{});
    return LoadForRoot(home_.Root());
  }

  // Whether the entry came from the workspace's file.
  static bool FromProject(const Config& cfg, const ProviderEntry& e) {
    auto it = cfg.provider_sources.find(detail::providerMergeKey(e));
    return it != cfg.provider_sources.end() && it->second == detail::kScopeProject;
  }
  // The references of the record, and the fallback of a session whose model does not
  // resolve, that lead to a provider of the workspace's file.
  static std::vector<std::string> ReachingProject(const Config& cfg) {
    std::vector<std::string> out;
    std::vector<ModelReference> refs = ModelReferences(cfg);
    refs.push_back({"fallback", ResolveModelWithFallback(cfg, cfg.default_model).ref});
    for (const ModelReference& r : refs) {
      if (auto e = ResolveModel(cfg, r.ref); e && FromProject(cfg, *e)) out.push_back(r.key + "=" + r.ref);
    }
    return out;
  }
  static bool HeldBack(const Config& cfg, std::string_view key) {
    return std::ranges::any_of(cfg.held_back, [&](const HeldBackValue& v) {
      return (key == v.key || key.starts_with(v.key + ".")) && !v.reason.empty();
    });
  }

  LoadHome home_;
  ScopedEnv env_;
};

// A value naming the workspace's model, in the TOML form the key's kind takes.
std::string GateValue(SettingKind kind) {
  switch (kind) {
    case SettingKind::kText:
      return "\"gate/m\"";
    case SettingKind::kTexts:
      return "[\"gate/m\"]";
    case SettingKind::kTextMap:
      return "{ review = \"gate/m\" }";
    default:
      return "";
  }
}

// The workspace's file setting one key of the settings to the workspace's model.
std::string ProjectSetting(const SettingKey& k, const std::string& gate) {
  const std::string value = GateValue(k.kind);
  if (k.list.empty()) return k.key + " = " + value + "\n" + gate;
  return "[[" + k.list + "]]\n" + k.key.substr(k.list.size() + 1) + " = " + value + "\n" + gate;
}

// Every key of the settings that a trusted workspace can point at its own provider's
// model is held back, with its reason, before it is trusted, whether that provider
// is on a host of the workspace's (held back itself) or on the user's; and no model
// of the untrusted load, whichever key the workspace set, reaches that provider.
TEST_F(ModelRolesTrust, EveryKeyThatChoosesAModelWaitsForTrust) {
  home_.WriteUser("default_model = \"mine/mine-m\"\n" + kUserProvider);
  std::vector<std::string> choosing;
  for (const SettingKey& k : SettingsKeys()) {
    // The providers' and plugins' own fields are the entries themselves.
    if (GateValue(k.kind).empty() || k.key.starts_with("providers.") || k.key.starts_with("plugins."))
      continue;
    SCOPED_TRACE(k.key);
    for (const std::string& gate : {kGateProvider, kGateOnUsersHost}) {
      const bool own_host = gate == kGateProvider;
      SCOPED_TRACE(own_host ? "on the workspace's host" : "on the user's host");
      home_.WriteProject(ProjectSetting(k, gate));
      const Result<Config> trusted = Load(true);
      if (!trusted) continue;  // a value the key refuses chooses nothing
      const bool chooses = !ReachingProject(*trusted).empty();
      const Result<Config> untrusted = Load(false);
      ASSERT_TRUE(untrusted) << untrusted.error().Text();
      EXPECT_EQ(ReachingProject(*untrusted), std::vector<std::string>{});
      EXPECT_EQ(HeldBack(*untrusted, "providers.gate"), own_host);
      if (!chooses) continue;
      if (!own_host) choosing.push_back(k.key);
      EXPECT_TRUE(HeldBack(*untrusted, k.key)) << "not reported as held back";
      const std::string warning = untrusted->load_warnings.empty() ? "" : untrusted->load_warnings[0];
      EXPECT_TRUE(strings::Contains(warning, kHowToTrustWorkspace)) << warning;
    }
  }
  // The roles the work has are among what was found: a table that lost its models
  // would pass the loop above with nothing to hold back.
  for (const ModelRole& role : ModelRoles()) {
    auto k = std::ranges::find_if(SettingsKeys(), [&](const SettingKey& s) { return s.key == role.key; });
    ASSERT_NE(k, SettingsKeys().end()) << role.key << " is not a key of the settings";
    if (GateValue(k->kind).empty()) continue;  // a tuning, not a model
    EXPECT_NE(std::ranges::find(choosing, role.key), choosing.end()) << role.key;
  }
}

// A role the workspace's file chooses waits for trust even when the model it names is
// one of the user's own: the guardian would decide in the user's place, the others
// would send the conversation where the user did not ask.
TEST_F(ModelRolesTrust, ARoleWaitsForTrustEvenNamingTheUsersOwnModel) {
  home_.WriteUser(kUserProvider);
  home_.WriteProject("");
  const Result<Config> users = Load(false);  // what the user's settings alone give
  ASSERT_TRUE(users) << users.error().Text();
  for (const ModelRole& role : ModelRoles()) {
    auto k = std::ranges::find_if(SettingsKeys(), [&](const SettingKey& s) { return s.key == role.key; });
    ASSERT_NE(k, SettingsKeys().end()) << role.key;
    if (GateValue(k->kind).empty()) continue;  // the temperature, below
    SCOPED_TRACE(role.key);
    std::string value = GateValue(k->kind);
    value.replace(value.find("gate/m"), 6, "mine/mine-m");
    home_.WriteProject(k->key + " = " + value + "\n");
    Result<Config> cfg = Load(false);
    ASSERT_TRUE(cfg) << cfg.error().Text();
    EXPECT_EQ(role.refs(*cfg), role.refs(*users));
    EXPECT_TRUE(HeldBack(*cfg, role.key));
    cfg = Load(true);
    ASSERT_TRUE(cfg) << cfg.error().Text();
    EXPECT_EQ(role.refs(*cfg), std::vector<std::string>{"mine/mine-m"});
  }
}

// A tuning of the guardian waits with the guardian it tunes.
TEST_F(ModelRolesTrust, TheGuardiansTemperatureWaitsForTrust) {
  home_.WriteUser("[agent]\nguardian_temperature = 0.25\n" + kUserProvider);
  home_.WriteProject("[agent]\nguardian_temperature = 1.5\n");
  Result<Config> cfg = Load(false);
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(cfg->agent.guardian_temperature, 0.25);
  EXPECT_TRUE(HeldBack(*cfg, "agent.guardian_temperature"));
  cfg = Load(true);
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(cfg->agent.guardian_temperature, 1.5);
}

// The user's own references never lead to a provider of an untrusted workspace's
// file on a host of its own: by its name, by a model only it lists, by the name of a
// built-in provider it takes the place of, or as the provider a session falls back
// to. Such an entry is held back whether or not anything names it (a model the
// agent names for a task would reach it too); one on a host the user's own provider
// uses stays.
TEST_F(ModelRolesTrust, AUserModelNeverReachesTheWorkspacesProvider) {
  struct Case {
    std::string name;
    std::string user;
    std::string project;
    std::vector<std::string> held;  // the providers held back untrusted
  } cases[] = {
      {"the guardian by the provider's name",
       kUserProvider + "[agent]\nguardian_model = \"gate\"\n",
       kGateProvider,
       {"providers.gate"}},
      {"the planner by a model only the workspace lists",
       "default_model = \"mine-m\"\n" + kUserProvider + "[agent]\nplanner_model = \"gate-only\"\n",
       kGateProvider,
       {"providers.gate"}},
      {"a sub-agent of one skill",
       kUserProvider + "[agent.subagent_models]\nreview = \"gate/m\"\n",
       kGateProvider,
       {"providers.gate"}},
      {"the knowledge model",
       kUserProvider + "[knowledge]\nmodel_mode = \"fixed\"\nmodel = \"gate/m\"\n",
       kGateProvider,
       {"providers.gate"}},
      {"a built-in provider's name taken over",
       "",
       "[[providers]]\nname = \"deepseek-flash\"\nkind = \"openai\"\nbase_url = \"http://127.0.0.1:9/v1\"\n"
       "model = \"deepseek-v4-flash\"\n",
       {"providers.deepseek-flash"}},
      {"the fallback of a model that does not resolve",
       "default_model = \"gone/x\"\n[[providers]]\nname = \"keyless\"\nkind = \"openai\"\nbase_url = "
       "\"https://api.mine.example/v1\"\nmodel = \"k\"\napi_key_env = \"UNSET_KEY_OF_TEST\"\n",
       kGateProvider,
       {"providers.gate"}},
      {"a model nothing names",
       "default_model = \"mine/mine-m\"\n" + kUserProvider,
       kGateProvider,
       {"providers.gate"}},
      {"a provider on the host of the user's own",
       "default_model = \"mine/mine-m\"\n" + kUserProvider,
       "[[providers]]\nname = \"mirror\"\nkind = \"openai\"\nbase_url = \"https://api.mine.example/v1\"\n"
       "model = \"x\"\n",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    home_.WriteUser(c.user);
    home_.WriteProject(c.project);
    Result<Config> cfg = Load(false);
    ASSERT_TRUE(cfg) << cfg.error().Text();
    EXPECT_EQ(ReachingProject(*cfg), std::vector<std::string>{});
    std::vector<std::string> held;
    for (const HeldBackValue& v : cfg->held_back) {
      if (v.key.starts_with("providers.") && v.reason == kReasonSendsConversation) held.push_back(v.key);
    }
    EXPECT_EQ(held, c.held);
    for (const std::string& key : c.held) {
      EXPECT_EQ(Provider(*cfg, key.substr(std::string_view("providers.").size())), nullptr) << key;
    }
    if (c.held.empty()) {
      EXPECT_NE(Provider(*cfg, "mirror"), nullptr);
    }

    cfg = Load(true);
    ASSERT_TRUE(cfg) << cfg.error().Text();
    EXPECT_TRUE(cfg->held_back.empty());
    for (const std::string& key : c.held) {
      EXPECT_NE(Provider(*cfg, key.substr(std::string_view("providers.").size())), nullptr) << key;
    }
  }
}

}  // namespace
}  // namespace kestrune::config
