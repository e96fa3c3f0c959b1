// The providers page through the settings and the ends of tabs as the App composes
// them (without the App): saves and presets against the real user file, keys against
// the real credentials file with their rollback, and where a stored key may go when
// the page asks for a model list, attacked against loopback servers that record
// everything they are sent.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "config/credentials.h"
#include "config/presets.h"
#include "config/vendor_hosts.h"
#include "control/session_api.h"
#include "desktop/app/settings_ends_test_util.h"
#include "desktop/settings/provider_view.h"
#include "desktop/settings/providers_page.h"
#include "desktop/settings/settings_area.h"
#include "desktop/tabs/settings_write.h"
#include "event/event.h"
#include "i18n/messages.h"
#include "i18n/testing.h"
#include "platform/shell/bridge.h"

namespace kestrune::desktop {
namespace {

using boot::testing::WriteFile;
using provider::testing::Reply;
using provider::testing::SSEServer;
using testing::SettingsEndsTest;

Reply ModelList(const std::string& ids_json) {
  Reply r;
  r.content_type = "application/json";
  r.body = "{\"data\": " + ids_json + "}";
  return r;
}

class ProvidersTest : public SettingsEndsTest {
 protected:
  void Start() { app_->Startup(window_); }
  std::string UserPath() { return home_.Join("config/config.toml"); }
  std::string UserFile() {
    std::ifstream in(UserPath());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  config::Config Saved() {
    auto snap = LoadDesktopConfigSnapshot(UserPath());
    EXPECT_TRUE(snap) << snap.error().Text();
    return snap ? snap->config : config::Config();
  }
  const config::ProviderEntry* SavedProvider(const config::Config& cfg, const std::string& name) {
    for (const auto& p : cfg.providers)
      if (p.name == name) return &p;
    return nullptr;
  }
  std::string Stored(const std::string& name) {
    config::CredentialSnapshot s = config::SnapshotCredential(name);
    return s.stored ? s.value : "<none>";
  }
  static ProviderView View(const std::string& name, const std::string& base, std::vector<std::string> models = {"m"},
                           const std::string& env = "") {
    ProviderView v;
    v.name = name;
    v.kind = "openai";
    v.base_url = base;
    v.models = std::move(models);
    v.api_key_env = env;
    return v;
  }
};

TEST_F(ProvidersTest, SavingFiltersTheModelsAndKeepsWhatThePageDoesNotShow) {
  WriteUserConfig(
      "[[providers]]\nname = \"gw\"\nkind = \"openai\"\nbase_url = \"https://gw.example/v1\"\nmodel = \"a\"\n"
      "preset_id = \"p1\"\npreset_version = 1\neffort = \"high\"\nvision = true\nvision_detail = \"low\"\n"
      "no_proxy = true\nheaders = { Authorization = \"Bearer gw-secret\", X-Org = \"o1\" }\n"
      "[providers.price]\ninput = 1.5\noutput = 2.0\n");
  struct Case {
    const char* name;
    std::vector<std::string> models;
    std::string want_default;
    std::vector<std::string> vision;  // sent visionModels
    bool vision_configured;
    std::string err;
    std::vector<std::string> want_models;
    bool want_vision;
    std::optional<std::vector<std::string>> want_vision_models;
  } cases[] = {
      {"a duplicate, a blank and an embedding model", {"b", "b", " ", "text-embedding-3-small", "c"}, "c", {}, false,
       "", {"b", "c"}, true, std::nullopt},
      {"every model filtered out", {"text-embedding-3-large", "  "}, "", {}, false,
       "provider \"gw\": model is required", {}, false, std::nullopt},
      // The default the form names is saved, one of the provider's models.
      {"one model keeps its default", {"solo"}, "solo", {}, false, "", {"solo"}, true, std::nullopt},
      {"a default that is not listed joins the models", {"x", "y"}, "zzz", {}, false, "", {"x", "y", "zzz"}, true,
       std::nullopt},
      {"a default and no models", {}, "coder", {}, false, "", {"coder"}, true, std::nullopt},
      {"vision configured with none", {"x", "y"}, "y", {}, true, "", {"x", "y"}, false, std::vector<std::string>{}},
      {"vision models kept among the chat models", {"x", "y"}, "y", {"y", "q", "y"}, false, "", {"x", "y"}, false,
       std::vector<std::string>{"y"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = UserFile();
    ProviderView v = View("gw", "https://gw.example/v1", c.models);
    v.default_model = c.want_default;
    v.vision_models = c.vision;
    v.vision_models_configured = c.vision_configured;
    v.headers = {{"Authorization", std::string(kStoredSecretMask)}, {"X-Org", "o2"}};
    Error err = app_->settings().providers().SaveProvider(v);
    if (!c.err.empty()) {
      EXPECT_EQ(err.Text(), c.err);
      EXPECT_EQ(UserFile(), before);
      continue;
    }
    ASSERT_FALSE(err) << err.Text();
    config::Config cfg = Saved();
    const auto* p = SavedProvider(cfg, "gw");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->models, c.want_models);
    EXPECT_EQ(p->ModelList().front(), c.want_models.front());
    EXPECT_EQ(p->default_model, c.want_default);
    EXPECT_EQ(p->vision, c.want_vision);
    EXPECT_EQ(p->vision_models, c.want_vision_models);
    // What the page never shows stays as it was; the masked header keeps its value.
    EXPECT_EQ(p->preset_id, "p1");
    EXPECT_EQ(p->preset_version, 1);
    EXPECT_EQ(p->effort, "high");
    EXPECT_EQ(p->vision_detail, "low");
    EXPECT_TRUE(p->no_proxy);
    ASSERT_TRUE(p->price.has_value());
    EXPECT_EQ(p->price->input, 1.5);
    EXPECT_EQ(p->headers.at("Authorization"), "Bearer gw-secret");
    EXPECT_EQ(p->headers.at("X-Org"), "o2");
    EXPECT_NE(std::find(cfg.desktop.provider_access.begin(), cfg.desktop.provider_access.end(), "gw"),
              cfg.desktop.provider_access.end());
    // Put vision back for the next row.
    WriteUserConfig(
        "[[providers]]\nname = \"gw\"\nkind = \"openai\"\nbase_url = \"https://gw.example/v1\"\nmodel = \"a\"\n"
        "preset_id = \"p1\"\npreset_version = 1\neffort = \"high\"\nvision = true\nvision_detail = \"low\"\n"
        "no_proxy = true\nheaders = { Authorization = \"Bearer gw-secret\", X-Org = \"o1\" }\n"
        "[providers.price]\ninput = 1.5\noutput = 2.0\n");
  }
  // A new provider's mask stands for nothing: it is left out, never stored.
  ProviderView fresh = View("fresh", "https://fresh.example/v1");
  fresh.headers = {{"X-Api-Token", std::string(kStoredSecretMask)}};
  ASSERT_FALSE(app_->settings().providers().SaveProvider(fresh));
  EXPECT_TRUE(SavedProvider(Saved(), "fresh")->headers.empty());
  EXPECT_EQ(UserFile().find("[stored]"), std::string::npos);
}

TEST_F(ProvidersTest, TheOfficialProviderAndPresetsAreAddedOnlyWhereTheyFit) {
  WriteUserConfig();
  EXPECT_EQ(app_->settings().providers().AddOfficialProviderAccess("openai", "k").error().Text(),
            "unknown official provider template \"openai\"");
  auto added = app_->settings().providers().AddOfficialProviderAccess(" DEEPSEEK-OFFICIAL ", "  ");
  ASSERT_TRUE(added) << added.error().Text();
  EXPECT_EQ(*added, "");
  config::Config cfg = Saved();
  const auto* official = SavedProvider(cfg, "deepseek");
  ASSERT_NE(official, nullptr);
  EXPECT_EQ(official->api_key_env, "DEEPSEEK_API_KEY");
  EXPECT_EQ(official->models, (std::vector<std::string>{"deepseek-v4-flash", "deepseek-v4-pro"}));
  EXPECT_NE(std::find(cfg.desktop.provider_access.begin(), cfg.desktop.provider_access.end(), "deepseek"),
            cfg.desktop.provider_access.end());
  EXPECT_FALSE(config::CredentialStored("DEEPSEEK_API_KEY"));

  auto presets = config::CuratedProviderPresets();
  ASSERT_FALSE(presets.empty());
  const config::ProviderPreset& preset = presets.front();
  EXPECT_EQ(app_->settings().providers().ResetProviderPresetAccess(preset.id).Text(),
            "provider preset \"" + preset.id +
                "\" cannot be reset because no same-name provider exists; add the preset instead");
  EXPECT_EQ(app_->settings().providers().AddProviderPresetAccess("no-such-preset", "k").error().Text(),
            "unknown provider preset \"no-such-preset\"");
  // A provider already holding the preset's name stops the addition; no key is kept.
  WriteUserConfig(ProviderTable(preset.entries.front().name, "mine"));
  const std::string before = UserFile();
  auto refused = app_->settings().providers().AddProviderPresetAccess(preset.id, "sk-preset");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(),
            "provider preset \"" + preset.id + "\" cannot be added because provider name(s) already exist: " +
                preset.entries.front().name +
                "; edit, rename, or remove the existing provider before adding it again");
  EXPECT_EQ(UserFile(), before);
  EXPECT_FALSE(config::CredentialStored(preset.key_env));
  // Reset replaces the same-name provider by the preset's entry.
  ASSERT_FALSE(app_->settings().providers().ResetProviderPresetAccess(preset.id));
  EXPECT_EQ(SavedProvider(Saved(), preset.entries.front().name)->base_url, preset.entries.front().base_url);
}

TEST_F(ProvidersTest, AKeyBringsItsProviderInAndAFailedRebuildPutsTheOldKeyBack) {
  EXPECT_EQ(app_->settings().providers().SetProviderKey("  ", "k").error().Text(),
            "this provider has no api_key_env set");
  EXPECT_EQ(app_->settings().providers().ClearProviderKey(" ").Text(),
            "this provider has no api_key_env set");
  {
    SCOPED_TRACE("no provider uses the variable: the official template comes with it");
    WriteUserConfig("[desktop]\nprovider_access = [\"loop\"]\n");
    ASSERT_TRUE(app_->settings().providers().SetProviderKey("DEEPSEEK_API_KEY", "sk-d1"));
    config::Config cfg = Saved();
    EXPECT_NE(SavedProvider(cfg, "deepseek"), nullptr);
    EXPECT_EQ(cfg.desktop.provider_access, (std::vector<std::string>{"loop", "deepseek"}));
    EXPECT_EQ(Stored("DEEPSEEK_API_KEY"), "sk-d1");
  }
  {
    SCOPED_TRACE("the official provider configured but out of the access list comes back");
    WriteUserConfig("[[providers]]\nname = \"deepseek\"\nkind = \"openai\"\nbase_url = \"" +
                    std::string(config::kDeepSeekBaseURL) +
                    "\"\nmodel = \"deepseek-v4-flash\"\napi_key_env = \"DEEPSEEK_API_KEY\"\n"
                    "[desktop]\nprovider_access = [\"loop\"]\n");
    ASSERT_TRUE(app_->settings().providers().SetProviderKey("DEEPSEEK_API_KEY", "sk-d2"));
    EXPECT_EQ(Saved().desktop.provider_access, (std::vector<std::string>{"loop", "deepseek"}));
  }

  // A rebuild that fails while the stored key is "bad" (its build is refused).
  WriteUserConfig("[[providers]]\nname = \"keyed\"\nkind = \"openai\"\nbase_url = \"" + server_.url() +
                  "/v1\"\nmodel = \"k\"\napi_key_env = \"KEYED_KEY\"\n");
  std::string credentials_path;
  std::atomic<bool> break_restore{false};
  WithOptions([&](WorkspaceTab&, boot::Options& o) {
    if (Stored("KEYED_KEY") != "bad") return;
    o.Model = "no-such/model";
    if (break_restore) {
      std::filesystem::remove(credentials_path);
      std::filesystem::create_directories(credentials_path);
    }
  });
  Tab();
  Start();
  credentials_path = *config::SetCredential("KEYED_KEY", "old");
  {
    SCOPED_TRACE("the previous key comes back");
    auto r = app_->settings().providers().SetProviderKey("KEYED_KEY", "bad");
    ASSERT_FALSE(r);
    EXPECT_EQ(Stored("KEYED_KEY"), "old");
  }
  {
    SCOPED_TRACE("no previous key: the new one goes");
    ASSERT_FALSE(config::RemoveCredential("KEYED_KEY"));
    ASSERT_FALSE(app_->settings().providers().SetProviderKey("KEYED_KEY", "bad"));
    EXPECT_EQ(Stored("KEYED_KEY"), "<none>");
  }
  {
    SCOPED_TRACE("two changes of one key, one failing, keep the other's key");
    std::thread a([&] { (void)app_->settings().providers().SetProviderKey("KEYED_KEY", "good"); });
    std::thread b([&] { (void)app_->settings().providers().SetProviderKey("KEYED_KEY", "bad"); });
    a.join();
    b.join();
    EXPECT_EQ(Stored("KEYED_KEY"), "good");
  }
  {
    SCOPED_TRACE("a restore that fails too says so");
    break_restore = true;
    auto r = app_->settings().providers().SetProviderKey("KEYED_KEY", "bad");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Text().find(" (credential rollback failed: "), std::string::npos) << r.error().Text();
    EXPECT_EQ(r.error().Text().find("bad"), std::string::npos) << "the key is never in the text";
    std::filesystem::remove_all(credentials_path);
  }
}

// The bots' secrets and the program's own variables are not the providers page's.
TEST_F(ProvidersTest, BotSecretsAndTheProgramsVariablesAreNoProviderKeys) {
  WriteUserConfig("[bot.qq]\napp_secret_env = \"QQ_BOT_APP_SECRET\"\n[bot.control]\ntoken_env = \"MY_CONTROL\"\n");
  ASSERT_TRUE(config::SetCredential("QQ_BOT_APP_SECRET", "qq-secret"));
  ASSERT_TRUE(config::SetCredential("MY_CONTROL", "control-secret"));
  for (const char* name : {"QQ_BOT_APP_SECRET", "KESTRUNE_BOT_CONTROL_TOKEN", "MY_CONTROL", "kestrune_x", "1BAD"}) {
    SCOPED_TRACE(name);
    const std::string before_file = UserFile();
    const std::string before = Stored(name);
    auto set = app_->settings().providers().SetProviderKey(name, "stolen");
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().Text(), "credential \"" + std::string(name) + "\" is not a provider key variable");
    EXPECT_EQ(app_->settings().providers().ClearProviderKey(name).Text(), set.error().Text());
    EXPECT_EQ(Stored(name), before);
    EXPECT_EQ(UserFile(), before_file);
  }
}

// A service that takes the connection and never answers.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentServer() { ::close(fd_); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST_F(ProvidersTest, AModelListFailsAtOnceWithoutAnAddressAndAtTheTimeoutWhenTheServiceIsSilent) {
  WriteUserConfig();
  auto none = app_->settings().providers().FetchProviderModels(View("nobase", ""));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "fetch models: provider \"nobase\" has no base_url");
  SilentServer silent;
  app_->settings().providers().SetProviderModelFetchTimeout(std::chrono::milliseconds(200));
  auto stalled = app_->settings().providers().FetchProviderModels(View("silent", silent.url() + "/v1"));
  ASSERT_FALSE(stalled);
  EXPECT_TRUE(stalled.error().Is(kErrDeadlineExceeded)) << stalled.error().Text();
  server_.Push(ModelList("[{\"id\": \"b\"}, {\"id\": \"text-embedding-3-small\"}, {\"id\": \"a\"}]"));
  auto listed = app_->settings().providers().FetchProviderModels(View("loop", server_.url() + "/v1", {}, "LOOP_KEY"));
  ASSERT_TRUE(listed) << listed.error().Text();
  EXPECT_EQ(*listed, (std::vector<std::string>{"a", "b"}));
}

// Where the page (or a workspace's file behind the view it shows) may send a stored
// key: each row is a view asking for a model list, against two recording services,
// "own" (the saved provider's) and "other".
TEST_F(ProvidersTest, AStoredKeyGoesOnlyToTheServiceItBelongsTo) {
  SSEServer own, other;
  const std::string own_port = own.url().substr(own.url().rfind(':') + 1);
  const std::string other_port = other.url().substr(other.url().rfind(':') + 1);
  WriteUserConfig("[[providers]]\nname = \"own\"\nkind = \"openai\"\nbase_url = \"" + own.url() +
                  "/v1\"\nmodel = \"m\"\napi_key_env = \"OWN_KEY\"\n"
                  "headers = { X-Api-Token = \"tok-secret\" }\n"
                  "[[providers]]\nname = \"remote\"\nkind = \"openai\"\nbase_url = \"http://203.0.113.7/v1\"\n"
                  "model = \"m\"\napi_key_env = \"REMOTE_KEY\"\n");
  // A workspace file naming the saved provider with its own address.
  WriteFile(work_.Join("kestrune.toml"), "[[providers]]\nname = \"own\"\nkind = \"openai\"\nbase_url = \"" +
                                             other.url() + "/v1\"\nmodel = \"m\"\napi_key_env = \"OWN_KEY\"\n");
  for (auto [name, value] : {std::pair{"OWN_KEY", "sk-own-secret"}, {"REMOTE_KEY", "sk-remote-secret"},
                             {"NEW_KEY", "sk-new-secret"}, {"QQ_BOT_APP_SECRET", "sk-qq-secret"},
                             {"KESTRUNE_BOT_CONTROL_TOKEN", "sk-control-secret"}})
    ASSERT_TRUE(config::SetCredential(name, value));
  own.Push(ModelList("[{\"id\": \"m\"}]"));
  other.Push(ModelList("[{\"id\": \"m\"}]"));

  const std::string refused_own = "fetch models: save provider \"own\" before using the key in OWN_KEY";
  struct Case {
    const char* name;
    ProviderView view;
    std::string err;          // "" for a list
    std::string own_auth;     // Authorization the own service saw ("-" for no request)
    std::string other_auth;   // the same for the other service
    std::string own_token = "-", other_token = "-";  // X-Api-Token seen
  };
  auto view = [&](const std::string& name, const std::string& base, const std::string& env) {
    ProviderView v = View(name, base, {}, env);
    v.headers = {{"X-Api-Token", std::string(kStoredSecretMask)}};
    return v;
  };
  ProviderView via_models_url = view("own", own.url() + "/v1", "OWN_KEY");
  via_models_url.models_url = other.url() + "/v1/models";
  ProviderView injected = view("own", own.url() + "/v1", "OWN_KEY");
  injected.headers = {{"X-Note", "a\r\nAuthorization: Bearer x"}};
  ProviderView literal = view("fresh", other.url() + "/v1", "");
  literal.headers = {{"X-Ref", "${OWN_KEY}"}};
  std::vector<Case> cases = {
      {"the saved provider's own fetch", view("own", own.url() + "/v1", "OWN_KEY"), "", "Bearer sk-own-secret", "-",
       "tok-secret"},
      {"its variable at the address the workspace file gives it", view("own", other.url() + "/v1", "OWN_KEY"), refused_own, "-", "-"},
      {"another provider's name with the variable", view("thief", other.url() + "/v1", "OWN_KEY"),
       "fetch models: save provider \"thief\" before using the key in OWN_KEY", "-", "-"},
      {"a models address elsewhere", via_models_url, refused_own, "-", "-"},
      {"user information before the host", view("own", "http://127.0.0.1:" + own_port + "@127.0.0.1:" + other_port +
                                                            "/v1", "OWN_KEY"),
       refused_own, "-", "-"},
      {"user information on the right host", view("own", "http://u:p@127.0.0.1:" + own_port + "/v1", "OWN_KEY"),
       "fetch models: refusing to send the key in OWN_KEY to \"http://127.0.0.1:" + own_port + "/v1/models\"", "-",
       "-"},
      {"localhost is another origin", view("own", "http://localhost:" + own_port + "/v1", "OWN_KEY"), refused_own,
       "-", "-"},
      {"plain http to a remote host, even the saved one", view("remote", "http://203.0.113.7/v1", "REMOTE_KEY"),
       "fetch models: refusing to send the key in REMOTE_KEY over plain http to http://203.0.113.7/v1/models", "-",
       "-"},
      {"a new provider's own variable goes to its host", view("fresh", other.url() + "/v1", "NEW_KEY"), "", "-",
       "Bearer sk-new-secret", "-", ""},
      {"a bot secret is no new provider's key", view("fresh", other.url() + "/v1", "QQ_BOT_APP_SECRET"),
       "fetch models: save provider \"fresh\" before using the key in QQ_BOT_APP_SECRET", "-", "-"},
      {"nor is the program's own", view("fresh", other.url() + "/v1", "KESTRUNE_BOT_CONTROL_TOKEN"),
       "fetch models: save provider \"fresh\" before using the key in KESTRUNE_BOT_CONTROL_TOKEN", "-", "-"},
      {"a header that would start another", injected, "invalid header field value", "-", "-"},
      {"a header is sent as written, never expanded", literal, "", "-", "", "-", ""},
      {"the mask means nothing on another host", view("own", other.url() + "/v1", ""), "", "-", "", "-", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t own_before = own.count(), other_before = other.count();
    auto r = app_->settings().providers().FetchProviderModels(c.view);
    if (c.err.empty()) {
      EXPECT_TRUE(r) << r.error().Text();
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().Text().find(c.err), std::string::npos) << r.error().Text();
      EXPECT_EQ(r.error().Text().find("secret"), std::string::npos) << r.error().Text();
    }
    auto seen = [](const SSEServer& s, size_t before, const std::string& header) -> std::string {
      auto got = s.received();
      if (got.size() == before) return "-";
      return got.back().Header(header);
    };
    EXPECT_EQ(seen(own, own_before, "Authorization"), c.own_auth);
    EXPECT_EQ(seen(other, other_before, "Authorization"), c.other_auth);
    EXPECT_EQ(seen(own, own_before, "X-Api-Token"), c.own_token);
    EXPECT_EQ(seen(other, other_before, "X-Api-Token"), c.other_token);
    if (std::string(c.name) == "a header is sent as written, never expanded") {
      EXPECT_EQ(other.received().back().Header("X-Ref"), "${OWN_KEY}");
    }
  }

  // A redirect from the key's own service to another: the key stays behind.
  Reply moved;
  moved.status = 302;
  moved.headers = {{"Location", other.url() + "/v1/models"}};
  own.Script({moved, ModelList("[{\"id\": \"m\"}]")});
  const size_t other_before = other.count();
  auto redirected =
      app_->settings().providers().FetchProviderModels(View("own", own.url() + "/v1", {}, "OWN_KEY"));
  EXPECT_TRUE(redirected) << redirected.error().Text();
  ASSERT_EQ(other.count(), other_before + 1);
  EXPECT_EQ(other.received().back().Header("Authorization"), "");
  EXPECT_EQ(own.received().back().Header("Authorization"), "Bearer sk-own-secret");
}

// The page's calls: the provider record as the page sends it, through the bound
// methods.
TEST_F(ProvidersTest, ThePageReachesTheProviderMethodsThroughTheBinding) {
  WriteUserConfig();
  shell::Methods m = app_->Methods();
  Json view = {{"name", "bound"},           {"kind", "openai"},
               {"baseUrl", server_.url() + "/v1"}, {"models", {"b1", "b2"}},
               {"default", "b2"},           {"apiKeyEnv", "LOOP_KEY"},
               {"headers", Json::object()}, {"extraBody", nullptr},
               {"modelOverrides", {{{"model", "b2"}, {"reasoningProtocol", "openai"}, {"vision", true}}}}};
  auto saved = m.at("SaveProvider")(Context::Background(), Json::array({view}));
  ASSERT_TRUE(saved) << saved.error().Text();
  config::Config cfg = Saved();
  const auto* p = SavedProvider(cfg, "bound");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->default_model, "b2");
  ASSERT_TRUE(p->model_overrides.contains("b2"));
  EXPECT_EQ(p->model_overrides.at("b2").vision, std::optional<bool>(true));
  server_.Push(ModelList("[{\"id\": \"z\"}]"));
  auto listed = m.at("FetchProviderModels")(Context::Background(), Json::array({view}));
  ASSERT_TRUE(listed) << listed.error().Text();
  EXPECT_EQ(*listed, Json::array({"z"}));
  EXPECT_EQ(server_.received().back().Header("Authorization"), "Bearer sk-loop");
  auto bad = m.at("SaveProvider")(Context::Background(), Json::array({{{"name", 3}}}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text().rfind("invalid provider view: ", 0), 0u) << bad.error().Text();
  auto key = m.at("SetProviderKey")(Context::Background(), Json::array({"  ", "k"}));
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().Text(), "this provider has no api_key_env set");
}

// A model list that met a common network cause: the page reads the cause in the
// interface's language, chosen by curl's code, in place of the transport's words
// around the address and curl's, the program's frame in that language too; English
// byte for byte.
TEST_F(ProvidersTest, AModelListThatCannotReachTheServiceSaysWhyInTheInterfacesLanguage) {
  WriteUserConfig();
  shell::Methods m = app_->Methods();
  const std::string port = server_.url().substr(server_.url().rfind(':') + 1);
  struct Case {
    const char* name;
    std::string base, zh, tw;
  };
  const Case cases[] = {
      {"nothing listens", "http://127.0.0.1:1/v1", "连接被拒绝", "連線遭到拒絕"},
      {"TLS to a service that speaks plain HTTP", "https://127.0.0.1:" + port + "/v1", "TLS 安全连接失败",
       "TLS 安全連線失敗"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json call = {{"name", "FetchProviderModels"},
                       {"args", Json::array({{{"name", "probe"}, {"kind", "openai"}, {"baseUrl", c.base}}})}};
    // curl's words tell how long the connect took ("after 0 ms"), which differs from
    // one call to the next on a busy machine: the figure is not what is compared.
    auto error = [&] {
      Result<Json> reply = ParseJson(shell::Dispatch(m, Context::Background(), call.dump()));
      const std::string text = reply ? reply->value("error", "<none>") : "<not JSON>";
      return std::regex_replace(text, std::regex("after [0-9]+ ms"), "after N ms");
    };
    const std::string english = error();
    // In English "... \"<url>\": <curl's words>", as the log keeps it.
    const size_t at = english.find(c.base);
    ASSERT_NE(at, std::string::npos) << english;
    const size_t words = english.find("\": ", at);
    ASSERT_NE(words, std::string::npos) << english;
    // The program's frame reads in the interface's language, then the cause alone:
    // the request's verb and address are the client's words for the log.
    const std::string frame = Sprintf(i18n::text::kModelFetchRequestFailedFmt.en, "");
    ASSERT_EQ(english.rfind(frame, 0), 0u) << english;
    for (const auto& [lang, cause] :
         {std::pair{&i18n::SimplifiedChinese(), c.zh}, {&i18n::TraditionalChinese(), c.tw}}) {
      i18n::testing::ScopedInterface said(*lang);
      EXPECT_EQ(error(), Sprintf(i18n::Say(i18n::text::kModelFetchRequestFailedFmt), "") + cause);
    }
    EXPECT_EQ(error(), english);
  }
}


// The three forms of an entry filled with values, as the reply gives them.
template <typename... Args>
Json FormsOf(const i18n::Text& text, const Args&... args) {
  return Json{{"en", Sprintf(text.en, args...)}, {"zh", Sprintf(text.zh, args...)}, {"zh-TW", Sprintf(text.tw, args...)}};
}

// The page's call for a model list, as Dispatch replies to it.
Json FetchReply(const shell::Methods& m, const Json& view) {
  const Json call = {{"name", "FetchProviderModels"}, {"args", Json::array({view})}};
  Result<Json> reply = ParseJson(shell::Dispatch(m, Context::Background(), call.dump()));
  EXPECT_TRUE(reply);
  return reply ? *reply : Json();
}

// Every way a model list fails before or after the service answered reads in the
// interface's language, with its forms beside it for the page to turn later, and in
// English byte for byte as the log reads it: no address, no key, a key the program
// will not send where the form points, a refusal with the service's words, a web page
// in place of the list, and an answer that is no model list.
TEST_F(ProvidersTest, AModelListsRefusalReadsInTheInterfacesLanguageWithItsForms) {
  SSEServer own;
  const std::string own_port = own.url().substr(own.url().rfind(':') + 1);
  WriteUserConfig("[[providers]]\nname = \"own\"\nkind = \"openai\"\nbase_url = \"" + own.url() +
                  "/v1\"\nmodel = \"m\"\napi_key_env = \"OWN_KEY\"\n"
                  "[[providers]]\nname = \"remote\"\nkind = \"openai\"\nbase_url = \"http://203.0.113.7/v1\"\n"
                  "model = \"m\"\napi_key_env = \"REMOTE_KEY\"\n");
  ASSERT_TRUE(config::SetCredential("OWN_KEY", "sk-own-secret"));
  ASSERT_TRUE(config::SetCredential("REMOTE_KEY", "sk-remote-secret"));
  shell::Methods m = app_->Methods();
  auto view = [](const std::string& name, const std::string& base, const std::string& env) {
    return Json{{"name", name}, {"kind", "openai"}, {"baseUrl", base}, {"apiKeyEnv", env}};
  };
  // What an OpenAI-style service answers a key it does not know, a proxy's page in
  // place of the list, a list cut short and an empty answer.
  Reply refused;
  refused.status = 401;
  refused.content_type = "application/json";
  refused.body = R"({"error":{"message":"Incorrect API key provided.","type":"invalid_request_error","param":null,"code":"invalid_api_key"}})";
  Reply garbage;
  garbage.content_type = "text/html";
  garbage.body = "<html><body>502 Bad Gateway</body></html>";
  Reply cut;
  cut.content_type = "application/json";
  cut.body = "{\"data\": [{\"id\": \"m-1\"},\n";
  Reply empty;
  empty.content_type = "application/json";
  empty.body = "";
  // The decoder's English after the frame is the log's and the English reader's; in
  // Chinese, where it stopped.
  const auto decoded = [](std::string zh, std::string tw) {
    return Json{{"zh", Sprintf(i18n::text::kModelFetchDecodeResponseFmt.zh, zh)},
                {"zh-TW", Sprintf(i18n::text::kModelFetchDecodeResponseFmt.tw, tw)}};
  };
  struct Case {
    const char* name;
    Json view;
    std::vector<Reply> replies;  // what the service answers, in turn
    Json forms;                  // without "en": the decoder's English after the decode entry's frame
  } cases[] = {
      {"no address", view("nobase", "", ""), {}, FormsOf(i18n::text::kModelFetchNoBaseURLFmt, "nobase")},
      {"no key for a service that asks for one", view("probe", "https://models.example.com/v1", "PROBE_UNSET_KEY"),
       {}, FormsOf(i18n::text::kModelFetchNoKeyFmt, "probe", "PROBE_UNSET_KEY")},
      {"another provider's key", view("thief", server_.url() + "/v1", "OWN_KEY"), {},
       FormsOf(i18n::text::kModelFetchSaveBeforeKeyFmt, "thief", "OWN_KEY")},
      {"the key over plain http to a remote host", view("remote", "http://203.0.113.7/v1", "REMOTE_KEY"), {},
       FormsOf(i18n::text::kModelFetchKeyPlainHTTPFmt, "REMOTE_KEY", "http://203.0.113.7/v1/models")},
      {"the key to an address with user information", view("own", "http://u:p@127.0.0.1:" + own_port + "/v1", "OWN_KEY"),
       {}, FormsOf(i18n::text::kModelFetchKeyAddressRefusedFmt, "OWN_KEY",
                   "http://127.0.0.1:" + own_port + "/v1/models")},
      {"the service refuses the key", view("own", own.url() + "/v1", "OWN_KEY"), {refused},
       FormsOf(i18n::text::kModelFetchStatusBodyFmt, 401, refused.body)},
      // A page where the list was meant: said as that, with what to check.
      {"the service answers a web page", view("own", own.url() + "/v1", "OWN_KEY"), {garbage},
       FormsOf(i18n::text::kModelFetchAnsweredWebPageFmt, own.url() + "/v1/models")},
      {"the service's list is cut short", view("own", own.url() + "/v1", "OWN_KEY"), {cut},
       decoded("内容不是有效的 JSON（第 2 行第 1 列）", "內容不是有效的 JSON（第 2 行第 1 欄）")},
      {"the service answers nothing", view("own", own.url() + "/v1", "OWN_KEY"), {empty},
       decoded("内容为空，不是 JSON", "內容為空，不是 JSON")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json forms = c.forms;
    for (const auto* language : {&i18n::SimplifiedChinese(), &i18n::TraditionalChinese(), &i18n::English()}) {
      i18n::testing::ScopedInterface said(*language);
      const std::string active(i18n::ActiveLanguage());
      own.Script(c.replies);
      const Json reply = FetchReply(m, c.view);
      ASSERT_TRUE(reply.contains("error")) << reply.dump();
      if (!forms.contains("en")) {
        const std::string en = reply["forms"].value("en", "");
        ASSERT_EQ(en.rfind("fetch models: decode response: json: parse error at line ", 0), 0u) << reply.dump();
        forms = Json{{"en", en}, {"zh", forms["zh"]}, {"zh-TW", forms["zh-TW"]}};
      }
      EXPECT_EQ(reply["forms"], forms) << active;
      EXPECT_EQ(reply["error"], forms[active]) << active;
      EXPECT_EQ(reply.dump().find("secret"), std::string::npos) << reply.dump();
    }
  }
}

// A service that echoes the key it was sent (in its refusal, in an answer that is no
// list, as a model's id) never has it reach the words the page shows, whatever the
// key holds: as sent, as JSON writes it, in any language.
TEST_F(ProvidersTest, AKeyTheServiceEchoesNeverReachesThePage) {
  WriteUserConfig("[[providers]]\nname = \"own\"\nkind = \"openai\"\nbase_url = \"" + server_.url() +
                  "/v1\"\nmodel = \"m\"\napi_key_env = \"OWN_KEY\"\n");
  shell::Methods m = app_->Methods();
  const Json view = {{"name", "own"}, {"kind", "openai"}, {"baseUrl", server_.url() + "/v1"}, {"apiKeyEnv", "OWN_KEY"}};
  const std::string keys[] = {
      "sk-live-0123456789abcdef",
      "sk-\"quoted\\back\\slash",
      "sk-密钥-clé",
      "sk-%s%w%d{\"forms\":1}",
      "sk-</script><b>",
      "sk-a/b/c",
  };
  for (const std::string& key : keys) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(config::SetCredential("OWN_KEY", key));
    ASSERT_EQ(Stored("OWN_KEY"), key);
    const std::string escaped = Json(key).dump();
    const std::string ascii = Json(key).dump(-1, ' ', true);
    const std::string inside = escaped.substr(1, escaped.size() - 2), inside_ascii = ascii.substr(1, ascii.size() - 2);
    auto echo = [&](int status, std::string body) {
      Reply r;
      r.status = status;
      r.content_type = "application/json";
      r.body = std::move(body);
      return r;
    };
    const Reply echoes[] = {
        echo(401, R"({"error":{"message":"Incorrect API key provided: )" + inside + R"(","code":"invalid_api_key"}})"),
        echo(401, R"({"error":{"message":"Incorrect API key provided: )" + inside_ascii + R"("}})"),
        echo(401, "bad key " + key),
        echo(200, R"({"data":[{"id":)" + key + "}]}"),
        echo(200, R"({"data":"bad key )" + inside + R"("})"),
    };
    for (const Reply& replied : echoes) {
      for (const auto* language : {&i18n::English(), &i18n::SimplifiedChinese(), &i18n::TraditionalChinese()}) {
        i18n::testing::ScopedInterface said(*language);
        server_.Script({replied});
        const Json reply = FetchReply(m, view);
        ASSERT_TRUE(reply.contains("error")) << reply.dump();
        EXPECT_EQ(server_.received().back().Header("Authorization"), "Bearer " + key);
        for (const Json& text : {reply["error"], reply["forms"]["en"], reply["forms"]["zh"], reply["forms"]["zh-TW"]}) {
          const std::string t = text.get<std::string>();
          EXPECT_EQ(t.find(key), std::string::npos) << t;
          EXPECT_EQ(t.find(inside), std::string::npos) << t;
          EXPECT_EQ(t.find(inside_ascii), std::string::npos) << t;
        }
      }
    }
    // A list that names the key as a model: the key is no model, the others are listed.
    server_.Script({echo(200, R"({"data":[{"id":"m1"},{"id":)" + escaped + R"(},{"id":"x-)" + inside + R"("}]})")});
    const Json listed = FetchReply(m, view);
    EXPECT_EQ(listed["result"], Json::array({"m1"})) << listed.dump();
  }
}

}  // namespace
}  // namespace kestrune::desktop
