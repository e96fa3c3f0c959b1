#include "boot/callbacks.h"

#include <gtest/gtest.h>

#include "boot/build.h"
#include "boot/provider_client.h"
#include "boot/test_util.h"
#include "boot/writeback.h"
#include "control/controller.h"
#include "provider/anthropic/client.h"

namespace kestrune::boot {
namespace {

config::ProviderEntry entry(std::string name, std::string model, std::string kind = "openai") {
  config::ProviderEntry e;
  e.name = std::move(name);
  e.kind = std::move(kind);
  e.model = std::move(model);
  e.base_url = "http://127.0.0.1:9/v1";
  return e;
}

TEST(SubagentModelTest, PerSkillSettingsThenTheSkillsOwnThenTheDefault) {
  EXPECT_EQ(subagentModelKeys(" security-review "),
            (std::vector<std::string>{"security-review", "security_review"}));
  EXPECT_EQ(subagentModelKeys("a_b-c"), (std::vector<std::string>{"a_b-c", "a_b_c", "a-b-c"}));
  EXPECT_TRUE(subagentModelKeys("  ").empty());

  struct Case {
    config::StringMap models;
    std::string own;
    std::string fallback;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{{"security-review", " p/dash "}, {"security_review", "p/under"}}, "p/own", "p/default", "p/dash"},
      {{{"security_review", "p/under"}}, "p/own", "p/default", "p/under"},
      {{{"security-review", "  "}}, " p/own ", "p/default", "p/own"},
      {{}, "", " p/default ", "p/default"},
  };
  skill::Skill s;
  s.name = "security-review";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    config::Config cfg = config::Default();
    cfg.agent.subagent_models = c.models;
    cfg.agent.subagent_model = c.fallback;
    s.model = c.own;
    EXPECT_EQ(subagentModelRef(&cfg, s), c.want);
    auto profile = skillProfile(&cfg, s);
    ASSERT_TRUE(profile.has_value());
    EXPECT_EQ(profile->model, c.want);
  }
  s.model.clear();
  EXPECT_EQ(subagentModelRef(nullptr, s), "");
  EXPECT_FALSE(skillProfile(nullptr, s).has_value());
}

TEST(SubagentModelTest, EffectiveIdentity) {
  config::Config cfg = config::Default();
  cfg.providers = {entry("main", "m1"), entry("other", "m2")};
  const config::ProviderEntry exec = entry("main", "m1");
  struct Case {
    const config::Config* cfg;
    std::string model;
    std::string want;
  };
  const std::vector<Case> cases = {
      {&cfg, "", "main/m1"},             // the session's own model
      {&cfg, " other/m2 ", "other/m2"},  // another configured model
      {&cfg, "ghost", "main/ghost"},     // unknown: the name as requested on the entry
      {nullptr, "bare", "main/bare"},    // without a configuration
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    EXPECT_EQ(subagentEffectiveIdentity(c.cfg, "main/m1", &exec, c.model, "").model, c.want);
  }
  EXPECT_EQ(subagentEffectiveIdentity(nullptr, "ref-only", nullptr, "", "").model, "ref-only");
}

TEST(SubagentModelTest, ProviderResolverErrors) {
  auto values = std::make_shared<ModelValues>();
  auto cfg = std::make_shared<config::Config>(config::Default());
  cfg->providers = {entry("main", "m1")};
  values->cfg = cfg;
  values->entry = cfg->providers[0];
  auto resolve = subagentProviderResolver(values);
  auto unknown = resolve("nope", "");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().Text(), "unknown model \"nope\"");
  EXPECT_TRUE(unknown.error().Is(kErrUnknownModel));
  EXPECT_FALSE(resolve("", "no-such-effort").has_value());
  EXPECT_TRUE(resolve(" main/m1 ", "").has_value());
}

class CallbacksBuildTest : public testing::BootTest {};

// An effort asked of an Anthropic model turns its adaptive thinking on, unless the
// entry chose its own thinking.
TEST_F(CallbacksBuildTest, SubagentEffortOnAnthropicTurnsThinkingOn) {
  provider::anthropic::RegisterKind();
  for (auto [thinking, want] : std::vector<std::pair<std::string, bool>>{{"", true}, {"disabled", false}}) {
    SCOPED_TRACE(thinking);
    auto values = std::make_shared<ModelValues>();
    values->entry = entry("claude", "c1", "anthropic");
    values->entry.base_url = server_.url();
    values->entry.thinking = thinking;
    server_.Push(testing::TextReply("x"));
    auto rt = subagentProviderResolver(values)("", "high");
    ASSERT_TRUE(rt.has_value()) << rt.error().Text();
    provider::Request req;
    provider::Message m;
    m.role = "user";
    m.content = "hi";
    req.messages.push_back(m);
    auto stream = rt->provider->Stream(Context::Background(), req);
    if (stream) {
      while ((*stream)->Recv(Context::Background())) {
      }
    }
    const std::string body = server_.received().back().body;
    EXPECT_EQ(body.find(R"("type":"adaptive")") != std::string::npos, want) << body;
  }
}

// "Always allow" in a workspace that is not trusted goes to its own file, and the next
// session says why that rule is not applied yet.
TEST_F(CallbacksBuildTest, RuleRememberedInAnUntrustedWorkspaceIsNamedWhenHeldBack) {
  WriteUserConfig();
  RememberCallbacks callbacks = rememberCallbacks(work_.path());
  control::RememberResult r = callbacks.remember("Bash(make check)");
  ASSERT_FALSE(r.Err) << r.Err.Text();
  EXPECT_EQ(r.Path, work_.Join("kestrune.toml"));
  EXPECT_TRUE(r.Saved);

  auto built = Build(Context::Background(), BaseOptions());
  ASSERT_TRUE(built.has_value()) << built.error().Text();
  bool named = false;
  for (const auto& text : sink_->notices(event::Level::kWarn)) {
    if (text.find("permissions.allow") != std::string::npos) named = true;
  }
  EXPECT_TRUE(named);
  (*built)->Close();
}

TEST(HookNoticeTest, IsAWarnNotice) {
  auto sink = std::make_shared<testing::RecordingSink>();
  hookNoticeCallback(sink)(hook::Notice{"hook said so", Error::New("hook said so")});
  EXPECT_EQ(sink->notices(event::Level::kWarn), std::vector<std::string>{"hook said so"});
  hookNoticeCallback(nullptr)(hook::Notice{"nobody listens", {}});  // no sink: nothing, no crash
}

}  // namespace
}  // namespace kestrune::boot
