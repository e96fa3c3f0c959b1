// What a typed settings change may say: strict decoding of hostile requests, the
// one-field rule, the appliers and restores on real configurations, and the values
// that decide whether a change changed anything.
#include <gtest/gtest.h>

#include "base/strings.h"
#include "config/load.h"
#include "desktop/settings/settings_mutation_payload.h"
#include "desktop/settings/settings_pages_test_util.h"
#include "desktop/tabs/tab.h"
#include "event/event.h"
#include "i18n/messages.h"
#include "i18n/testing.h"

namespace kestrune::desktop {
namespace {

using testing::SettingsPagesTest;

Result<SettingsMutationRequest> Decode(const Json& j) {
  SettingsMutationRequest r;
  TRY(FromJson(j, &r));
  return r;
}

Json Request(const std::string& page, const std::string& field, const std::string& op, Json payload) {
  Json j = {{"scope", {{"kind", "global"}}}, {"page", page}, {"operation", op}, {"expectedRevision", "r"}};
  if (!field.empty()) j["fieldId"] = field;
  if (!payload.is_null()) j[page] = std::move(payload);
  return j;
}

TEST(SettingsMutationPayload, HostileRequestsAreRefusedWithAClearError) {
  struct Case {
    const char* name;
    Json request;
    std::string detail;  // part of the message after "invalid settings mutation payload: "
  };
  const std::string huge(5000, 'x');
  Json many = Json::array();
  for (int i = 0; i < 513; ++i) many.push_back("Bash(ls)");
  const Case cases[] = {
      {"not an object", Json::array({1}), "request must be an object"},
      {"an unknown top-level key", [] { Json j = Request("general", "general-language", "set", {{"language", "en"}}); j["extra"] = 1; return j; }(), "unknown field \"extra\" in request"},
      {"an unknown member", Request("general", "general-language", "set", {{"language", "en"}, {"lang", "en"}}), "unknown field \"lang\" in general"},
      {"a member in another case", Request("general", "general-language", "set", {{"Language", "en"}}), "unknown field \"Language\""},
      {"an unknown scope key", [] { Json j = Request("updates", "updates-check-updates", "set", {{"checkUpdates", true}}); j["scope"]["root"] = "/"; return j; }(), "unknown field \"root\" in scope"},
      {"a text where a flag belongs", Request("updates", "updates-check-updates", "set", {{"checkUpdates", "yes"}}), "cannot unmarshal"},
      {"a number where a text belongs", Request("general", "general-language", "set", {{"language", 5}}), "cannot unmarshal"},
      {"a fraction for the port", Request("network", "network-port", "set", {{"port", 1.5}}), ""},
      {"a record that is a text", Request("general", "general-language", "set", "en"), "general must be an object"},
      {"a huge text", Request("general", "general-language", "set", {{"language", huge}}), "longer than 4096 bytes"},
      {"a control character", Request("general", "general-language", "set", {{"language", "en\n"}}), "control character"},
      {"a NUL inside a rule", Request("permissions", "permissions-allow", "set", {{"allow", {std::string("Bash(ls\0)", 9)}}}), "control character"},
      {"invalid UTF-8", Request("general", "general-language", "set", {{"language", "\xff"}}), ""},
      {"a list too long", Request("permissions", "permissions-allow", "set", {{"allow", many}}), "more than 512 entries"},
      {"a null inside a list", Request("general", "general-status-bar-items", "set", {{"statusBarItems", {nullptr}}}), "list of texts"},
      {"a knowledge model with an extra key", Request("models", "knowledge-model", "set", {{"knowledgeModel", {{"mode", "fixed"}, {"x", 1}}}}), "unknown field \"x\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<SettingsMutationRequest> r = Decode(c.request);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(kErrInvalidSettingsMutationPayload)) << r.error().Text();
    EXPECT_TRUE(strings::HasPrefix(r.error().Text(), "invalid settings mutation payload: ")) << r.error().Text();
    EXPECT_NE(r.error().Text().find(c.detail), std::string::npos) << r.error().Text();
    EXPECT_EQ(r.error().Text().find(huge), std::string::npos) << "the value is not echoed";
  }
  // JSON null and a missing key both leave a member out; an empty text is a value.
  Result<SettingsMutationRequest> r =
      Decode(Request("general", "general-language", "set", {{"language", ""}, {"displayMode", nullptr}}));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->general->language, "");
  EXPECT_FALSE(r->general->display_mode.has_value());
}

// The refusals as a person reads them in each language: the members by the names the
// page gave them, the rest in the interface's words; the sentinel is still the cause.
TEST(SettingsMutationPayload, AHostileRequestIsRefusedInTheInterfacesLanguage) {
  Json many = Json::array();
  for (int i = 0; i < 513; ++i) many.push_back("Bash(ls)");
  struct Case {
    Json request;
    std::string en, zh, tw;
  } cases[] = {
      {Json::array({1}), "request must be an object", "request 必须是对象", "request 必須是物件"},
      {Request("general", "general-language", "set", {{"language", "en"}, {"lang", "en"}}),
       "unknown field \"lang\" in general", "未知的字段 \"lang\"（在 general 中）", "未知的欄位 \"lang\"（在 general 中）"},
      {Request("general", "general-language", "set", {{"language", std::string(5000, 'x')}}),
       "general.language is longer than 4096 bytes", "general.language 超过 4096 字节",
       "general.language 超過 4096 位元組"},
      {Request("general", "general-language", "set", {{"language", "en\n"}}),
       "general.language holds a control character", "general.language 含有控制字符",
       "general.language 含有控制字元"},
      {Request("general", "general-language", "set", {{"language", "\xff"}}), "general.language is not valid UTF-8",
       "general.language 不是有效的 UTF-8 文本", "general.language 不是有效的 UTF-8 文字"},
      {Request("permissions", "permissions-allow", "set", {{"allow", many}}),
       "permissions.allow has more than 512 entries", "permissions.allow 超过 512 项",
       "permissions.allow 超過 512 項"},
      {Request("general", "general-status-bar-items", "set", {{"statusBarItems", {nullptr}}}),
       "general.statusBarItems must be a list of texts", "general.statusBarItems 必须是文本的列表",
       "general.statusBarItems 必須是文字的清單"},
  };
  for (const Case& c : cases) {
    const std::pair<const i18n::Messages*, std::string> languages[] = {
        {&i18n::English(), "invalid settings mutation payload: " + c.en},
        {&i18n::SimplifiedChinese(), "设置更改的内容无效：" + c.zh},
        {&i18n::TraditionalChinese(), "設定變更的內容無效：" + c.tw}};
    for (const auto& [language, want] : languages) {
      i18n::testing::ScopedInterface said(*language);
      Result<SettingsMutationRequest> r = Decode(c.request);
      ASSERT_FALSE(r) << c.en;
      EXPECT_EQ(r.error().Text(), want);
      EXPECT_TRUE(r.error().Is(kErrInvalidSettingsMutationPayload)) << want;
    }
  }
}

TEST(SettingsMutationPayload, ARequestNamesExactlyOneFieldOfItsOwnDomain) {
  struct Case {
    const char* name;
    std::string domain;
    Json request;
    std::string want_field;  // "!" for the invalid payload
  };
  const Case cases[] = {
      {"two members", "general", Request("general", "general-language", "set", {{"language", "en"}, {"displayMode", "compact"}}), "!"},
      {"the field names another member", "general", Request("general", "general-layout-style", "set", {{"language", "en"}}), "!"},
      {"a set without a field id", "general", Request("general", "", "set", {{"language", "en"}}), "!"},
      {"a set of nothing", "general", Request("general", "general-language", "set", Json::object()), "!"},
      {"a restore with a member", "general", Request("general", "general-language", "restore", {{"language", "en"}}), "!"},
      {"a restore of another domain's field", "general", Request("general", "sandbox-bash", "restore", Json::object()), "!"},
      {"the wrong domain's record", "general", Request("models", "default-new-session-model", "set", {{"defaultModel", "x"}}), "!"},
      {"no record", "general", Request("general", "general-language", "restore", nullptr), "!"},
      {"another operation", "general", Request("general", "general-language", "add", {{"language", "en"}}), "!"},
      {"a clear-password of false is nothing", "network", Request("network", "network-clear-password", "set", {{"clearPassword", false}}), "!"},
      {"a restore of one field", "general", Request("general", "general-language", "restore", Json::object()), "general-language"},
      {"a restore of the whole domain", "general", Request("general", "", "restore", Json::object()), ""},
      {"a models field reaches the location", "models", Request("models", "models-planner-model", "set", {{"plannerModel", ""}}), "models-planner-model"},
      {"clear-password", "network", Request("network", "network-clear-password", "set", {{"clearPassword", true}}), "network-clear-password"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<SettingsMutationRequest> r = Decode(c.request);
    ASSERT_TRUE(r) << r.error().Text();
    Result<ValidatedSettingsMutation> v = ValidateSettingsMutationPayload(c.domain, *r);
    if (c.want_field == "!") {
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error().Text(), "invalid settings mutation payload");
      continue;
    }
    ASSERT_TRUE(v) << v.error().Text();
    EXPECT_EQ(v->field_id, c.want_field);
    EXPECT_EQ(v->location_field_id, c.domain == "models" ? c.want_field : "");
  }
  for (const char* page : {"appearance", "skills", "overview", "Models"}) EXPECT_FALSE(SettingsDomainForPage(page)) << page;
  EXPECT_EQ(SettingsDomainForPage("updates").value_or(""), "updates");
  const size_t counts[] = {SettingsMutationFields("general").size(), SettingsMutationFields("models").size(),
                           SettingsMutationFields("permissions").size(), SettingsMutationFields("sandbox").size(),
                           SettingsMutationFields("network").size(), SettingsMutationFields("updates").size()};
  EXPECT_EQ(std::vector<size_t>(std::begin(counts), std::end(counts)), (std::vector<size_t>{8, 6, 4, 5, 9, 1}));
  for (const char* f : {"current-session-model", "providers", "interface-scale", "settings-snapshots"})
    for (const char* d : {"general", "models", "appearance"}) EXPECT_FALSE(SettingsMutationFieldOwnedByDomain(d, f));
}

class SettingsAppliersTest : public SettingsPagesTest {
 protected:
  config::Config Cfg(const std::string& extra = "") {
    auto cfg = config::DecodeForEditStrictWithoutCredentials(
        "default_model = \"loop/m\"\n" + ProviderTable("loop", "m") + "reasoning_protocol = \"openai\"\n"
        "supported_efforts = [\"low\", \"high\"]\n" + ProviderTable("other", "o") + extra);
    EXPECT_TRUE(cfg) << cfg.error().Text();
    return cfg ? *cfg : config::Config();
  }
  Error Apply(config::Config& cfg, const std::string& page, const std::string& field, Json payload,
              const std::string& op = "set") {
    Result<SettingsMutationRequest> r = Decode(Request(page, field, op, std::move(payload)));
    if (!r) return r.error();
    auto domain = SettingsDomainForPage(page);
    if (!domain) return kErrInvalidSettingsMutationPayload;
    auto v = ValidateSettingsMutationPayload(*domain, *r);
    if (!v) return v.error();
    return ApplyTypedSettingsMutation(cfg, *domain, v->field_id, *r);
  }
};

TEST_F(SettingsAppliersTest, EachFieldIsAppliedThroughItsSetterOrRefusedWithItsMessage) {
  struct Case {
    const char* page;
    const char* field;
    Json payload;
    std::string err;
    std::function<void(const config::Config&)> check;
  };
  const Case cases[] = {
      {"sandbox", "sandbox-bash", {{"bash", " Enforce "}}, "", [](const auto& c) { EXPECT_EQ(c.sandbox.bash, "enforce"); }},
      {"sandbox", "sandbox-bash", {{"bash", "strict"}}, "sandbox bash mode is invalid", nullptr},
      {"sandbox", "sandbox-shell", {{"shell", "zsh"}}, "sandbox shell is invalid", nullptr},
      {"sandbox", "sandbox-shell", {{"shell", " PWSH "}}, "", [](const auto& c) { EXPECT_EQ(c.tools.shell.prefer, "pwsh"); }},
      {"sandbox", "sandbox-allow-write", {{"allowWrite", {" /a ", "  ", "/a"}}}, "",
       [](const auto& c) { EXPECT_EQ(c.sandbox.allow_write, (std::vector<std::string>{"/a", "/a"})); }},
      {"permissions", "permissions-allow", {{"allow", Json::array()}}, "", [](const auto& c) { EXPECT_TRUE(c.permissions.allow.empty()); }},
      {"permissions", "permissions-allow", {{"allow", {"Bash(ls)", "Bash(ls)", "Read"}}}, "",
       [](const auto& c) { EXPECT_EQ(c.permissions.allow, (std::vector<std::string>{"Bash(ls)", "Read"})); }},
      {"permissions", "permissions-deny", {{"deny", {"Read", "(ls)"}}}, "invalid permission rule \"(ls)\" (want \"ToolName\" or \"ToolName(glob)\")", nullptr},
      {"permissions", "permissions-mode", {{"mode", "sometimes"}}, "permission mode \"sometimes\": must be ask|allow|deny", nullptr},
      {"models", "models-subagent-effort", {{"subagentEffort", " High "}}, "",
       [](const auto& c) { EXPECT_EQ(c.agent.subagent_effort, "high"); }},
      {"models", "models-subagent-effort", {{"subagentEffort", "extreme"}}, "usage", nullptr},
      {"models", "models-subagent-effort", {{"subagentEffort", "  "}}, "", [](const auto& c) { EXPECT_EQ(c.agent.subagent_effort, ""); }},
      {"models", "knowledge-model", {{"knowledgeModel", {{"mode", "sometimes"}}}}, "knowledge model mode must be follow_session or fixed", nullptr},
      {"models", "knowledge-model", {{"knowledgeModel", {{"mode", " FIXED "}, {"modelRef", "other"}}}}, "",
       [](const auto& c) { EXPECT_EQ(c.knowledge, (config::KnowledgeConfig{"fixed", "other/o"})); }},
      {"models", "knowledge-model", {{"knowledgeModel", {{"mode", "follow_session"}, {"modelRef", "other"}}}}, "",
       [](const auto& c) { EXPECT_EQ(c.knowledge, (config::KnowledgeConfig{"follow_session", ""})); }},
      {"models", "default-new-session-model", {{"defaultModel", " other "}}, "", [](const auto& c) { EXPECT_EQ(c.default_model, "other/o"); }},
      {"models", "default-new-session-model", {{"defaultModel", "nope"}}, "unknown model \"nope\"", nullptr},
      {"models", "models-planner-model", {{"plannerModel", " "}}, "", [](const auto& c) { EXPECT_EQ(c.agent.planner_model, ""); }},
      {"models", "models-auto-plan", {{"autoPlan", "maybe"}}, "auto_plan \"maybe\": must be off|on", nullptr},
      {"general", "general-status-bar-items", {{"statusBarItems", {"nope"}}}, "status bar item \"nope\": unknown item", nullptr},
      {"general", "general-language", {{"language", "zh-TW"}}, "", [](const auto& c) { EXPECT_EQ(config::DesktopLanguage(c), "zh-TW"); }},
      {"updates", "updates-check-updates", {{"checkUpdates", true}}, "",
       [](const auto& c) { EXPECT_EQ(c.desktop.check_updates, std::optional<bool>(true)); }},
      {"network", "network-clear-password", {{"clearPassword", true}}, "", [](const auto& c) {
         EXPECT_EQ(c.network.proxy.password, "");
         EXPECT_EQ(c.network.proxy.username, "carol");
         EXPECT_EQ(c.network.proxy.server, "socks.example");
         EXPECT_EQ(c.network.proxy.port, 1080);
         EXPECT_EQ(c.network.proxy_mode, "custom");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.field) + " " + c.payload.dump());
    config::Config cfg =
        Cfg("[network]\nproxy_mode = \"custom\"\n[network.proxy]\ntype = \"socks5\"\nserver = \"socks.example\"\n"
            "port = 1080\nusername = \"carol\"\npassword = \"hunter2\"\n");
    cfg.permissions.allow = {"Read"};
    Error err = Apply(cfg, c.page, c.field, c.payload);
    if (!c.err.empty()) {
      ASSERT_TRUE(err);
      EXPECT_NE(err.Text().find(c.err), std::string::npos) << err.Text();
      continue;
    }
    ASSERT_FALSE(err) << err.Text();
    c.check(cfg);
  }
  {
    SCOPED_TRACE("an effort with no sub-agent model is checked against the default model");
    config::Config cfg = Cfg();
    cfg.default_model = "nope/x";
    EXPECT_EQ(Apply(cfg, "models", "models-subagent-effort", {{"subagentEffort", "low"}}).Text(),
              "unknown model \"nope/x\"");
    EXPECT_FALSE(Apply(cfg, "models", "models-subagent-effort", {{"subagentEffort", ""}})) << "clearing checks nothing";
  }
}

TEST_F(SettingsAppliersTest, RestoresTakeEveryKeyFromTheBuiltInDefaults) {
  const config::Config defaults = config::Default();
  config::Config cfg = Cfg("[desktop]\nlanguage = \"zh\"\nstatus_bar_items = [\"model\"]\n"
                           "[permissions]\nmode = \"deny\"\nallow = [\"Read\"]\n"
                           "[sandbox]\nbash = \"enforce\"\nallow_write = [\"/x\"]\n[tools.shell]\nprefer = \"bash\"\n"
                           "[network.proxy]\nserver = \"s\"\npassword = \"p\"\n");
  ASSERT_FALSE(Apply(cfg, "general", "", Json::object(), "restore"));
  EXPECT_EQ(cfg.desktop.language, defaults.desktop.language);
  EXPECT_EQ(cfg.desktop.status_bar_items, defaults.desktop.status_bar_items);
  ASSERT_FALSE(Apply(cfg, "permissions", "", Json::object(), "restore"));
  EXPECT_EQ(cfg.permissions, defaults.permissions);
  ASSERT_FALSE(Apply(cfg, "sandbox", "sandbox-allow-write", Json::object(), "restore"));
  EXPECT_EQ(cfg.sandbox.allow_write, defaults.sandbox.allow_write);
  EXPECT_EQ(cfg.sandbox.bash, "enforce") << "one field only";
  ASSERT_FALSE(Apply(cfg, "network", "network-server", Json::object(), "restore"));
  EXPECT_EQ(cfg.network.proxy.password, "p");
  ASSERT_FALSE(Apply(cfg, "network", "network-clear-password", Json::object(), "restore"));
  EXPECT_EQ(cfg.network.proxy.password, defaults.network.proxy.password);
  EXPECT_EQ(RestoreTypedSettingsMutation(cfg, "appearance", "").Text(), "invalid settings mutation payload");
}

TEST_F(SettingsAppliersTest, TheComparedValueDecidesWhetherAChangeChangedAnything) {
  config::Config unset = Cfg();
  unset.sandbox.bash = "";
  config::Config off = Cfg();
  off.sandbox.bash = "off";
  EXPECT_EQ(SettingsMutationSemanticValue(unset, "sandbox", "sandbox-bash"),
            SettingsMutationSemanticValue(off, "sandbox", "sandbox-bash"));
  EXPECT_EQ(SettingsMutationSemanticValue(unset, "sandbox", "sandbox-bash"),
            std::optional<SettingsSemanticValue>(std::string("off")));
  EXPECT_FALSE(SettingsMutationSemanticValue(unset, "sandbox", "general-language")) << "a field of another domain";
  config::Config a = Cfg(), b = Cfg();
  b.permissions.allow = {};
  a.permissions.allow = {};
  EXPECT_EQ(SettingsMutationSemanticValue(a, "permissions", "permissions-allow"),
            SettingsMutationSemanticValue(b, "permissions", "permissions-allow"));
  b.desktop.language = "en";
  EXPECT_NE(SettingsMutationSemanticValue(a, "general", ""), SettingsMutationSemanticValue(b, "general", ""))
      << "a whole domain compares the rendered user settings";
  EXPECT_EQ(SettingsMutationSemanticValue(a, "updates", "updates-check-updates"),
            std::optional<SettingsSemanticValue>(true))
      << "true when unset";
}

}  // namespace
}  // namespace kestrune::desktop
