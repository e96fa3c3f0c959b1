// The memory panel over a real controller's memory, the native confirmation through
// the recording window, and onboarding: NeedsOnboarding over real configuration and
// credential files, ConnectKey against a balance service on loopback over TLS.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/log.h"
#include "boot/test_util.h"
#include "config/credentials.h"
#include "config/roots.h"
#include "control/controller.h"
#include "desktop/app/onboarding.h"
#include "desktop/app/session_pages.h"
#include "desktop/app/settings_ends_owners_test_util.h"
#include "desktop/confirm_action.h"
#include "desktop/sessions/session_stub_test.h"
#include "desktop/settings/memory_panel.h"
#include "desktop/settings/memory_view.h"
#include "desktop/settings/settings_owners_test_util.h"
#include "desktop/tabs/shared_host.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_controller_builds.h"
#include "desktop/tabs/tab_controllers.h"
#include "desktop/tabs/tab_runtimes.h"
#include "desktop/tabs/tab_steps.h"
#include "i18n/messages.h"
#include "i18n/said_forms.h"
#include "i18n/testing.h"
#include "memory/docs.h"
#include "netclient/http.h"
#include "netclient/testpeers_test.h"
#include "platform/shell/bridge.h"
#include "platform/shell/recording.h"

namespace kestrune::desktop {
namespace {

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class MemoryTest : public boot::testing::BootTest {
 protected:
  MemoryTest() {
    TabSeams seams;
    seams.controller_sink = [this](WorkspaceTab&) -> event::SinkPtr { return sink_; };
    seams.ready = [](const std::string&) {};
    seams.notice = [](WorkspaceTab&, event::Level, const std::string&) {};
    seams.init_telemetry = [](WorkspaceTab&, const std::string&, bool) {};
    app_ = std::make_unique<testing::SettingsEndsOwners>(
        testing::SettingsEndsOwners::Parts{.seams = std::move(seams)});
  }
  ~MemoryTest() override {
    app_->tab_steps().WaitTabTasks();
    for (const auto& tab : app_->tab_registry().OrderedTabs())
      if (tab->ctrl) tab->ctrl->Close();
  }

  std::shared_ptr<WorkspaceTab> ProjectTab(bool build = true) {
    auto tab = std::make_shared<WorkspaceTab>();
    tab->id = "tab_" + std::to_string(++tabs_made_);
    tab->place.scope = "project";
    tab->place.workspace_root = work_.path();
    app_->tab_steps().AddTab(tab);
    if (build) app_->controllers().builds().BuildTabController(tab);
    return tab;
  }

  std::unique_ptr<testing::SettingsEndsOwners> app_;
  int tabs_made_ = 0;
};

TEST_F(MemoryTest, TheViewAndTheWritesGoThroughTheTabsController) {
  WriteUserConfig();
  boot::testing::WriteFile(work_.Join("AGENTS.md"), "# Rules\nUse tabs.\n");
  auto tab = ProjectTab();
  ASSERT_EQ(tab->build.startup_err, "");
  ASSERT_NE(tab->ctrl, nullptr);
  ASSERT_TRUE(tab->ctrl->SaveMemory(
      {.name = "tide", .description = "the tide word", .type = "project", .body = "heron"}));
  ASSERT_TRUE(tab->ctrl->SaveMemory(
      {.name = "old", .title = "Old one", .description = "stale", .type = "project", .body = "gone soon"}));
  ASSERT_FALSE(app_->session_pages().memory().Forget("old"));

  Json view = app_->Methods()["Memory"](Context::Background(), Json::array()).value();
  EXPECT_TRUE(view["available"].get<bool>());
  ASSERT_EQ(view["docs"].size(), 1u) << view.dump();
  EXPECT_EQ(view["docs"][0]["path"], work_.Join("AGENTS.md"));
  EXPECT_EQ(view["docs"][0]["scope"], "project");
  EXPECT_EQ(view["docs"][0]["body"], "# Rules\nUse tabs.");
  ASSERT_EQ(view["facts"].size(), 1u);
  EXPECT_EQ(view["facts"][0]["name"], "tide");
  EXPECT_FALSE(view["facts"][0].contains("title"));
  ASSERT_EQ(view["archives"].size(), 1u);
  EXPECT_EQ(view["archives"][0]["title"], "Old one");
  ASSERT_TRUE(view["archives"][0].contains("archivedAt"));
  EXPECT_TRUE(ParseRFC3339(view["archives"][0]["archivedAt"].get<std::string>()).has_value());
  EXPECT_NE(view["storeDir"].get<std::string>(), "");
  std::vector<std::string> scopes;
  for (const auto& s : view["scopes"]) scopes.push_back(s["scope"]);
  EXPECT_EQ(scopes, (std::vector<std::string>{"user", "project", "local"}));
  EXPECT_EQ(view["scopes"][1]["path"], work_.Join("AGENTS.md"));

  // Only the exact words pick the user and local documents.
  const std::string user_doc = view["scopes"][0]["path"];
  struct Case {
    std::string scope, want;
  } cases[] = {{"User", work_.Join("AGENTS.md")},
               {" user", work_.Join("AGENTS.md")},
               {"", work_.Join("AGENTS.md")},
               {"user", user_doc},
               {"local", work_.Join("AGENTS.local.md")}};
  for (const Case& c : cases) {
    auto path = app_->session_pages().memory().RememberForTab(tab->id, c.scope, "note for [" + c.scope + "]");
    ASSERT_TRUE(path) << c.scope << ": " << path.error().Text();
    EXPECT_EQ(*path, c.want) << c.scope;
    EXPECT_NE(ReadText(c.want).find("- note for [" + c.scope + "]"), std::string::npos) << c.scope;
  }

  auto saved = app_->session_pages().memory().SaveDoc(work_.Join("AGENTS.md"), "fresh rules");
  ASSERT_TRUE(saved) << saved.error().Text();
  EXPECT_EQ(ReadText(work_.Join("AGENTS.md")), "fresh rules\n");
  auto refused = app_->session_pages().memory().SaveDocForTab(tab->id, work_.Join("notes.txt"), "x");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find("not a recognized memory file"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(work_.Join("notes.txt")));
}

TEST_F(MemoryTest, ATabWithoutAControllerAnswersEmptyAndWritesNothing) {
  auto active = ProjectTab(false);  // the active tab, never built
  WriteUserConfig();
  auto built = ProjectTab();
  ASSERT_NE(built->ctrl, nullptr);
  for (std::string id : {std::string(""), active->id, std::string("tab_missing")}) {
    Json view = app_->Methods()["MemoryForTab"](Context::Background(), Json::array({id})).value();
    EXPECT_EQ(view, (Json{{"docs", Json::array()},
                          {"facts", Json::array()},
                          {"archives", Json::array()},
                          {"scopes", Json::array()},
                          {"storeDir", ""},
                          {"available", false}}))
        << id;
    auto path = app_->session_pages().memory().RememberForTab(id, "project", "lost note");
    ASSERT_TRUE(path) << id;
    EXPECT_EQ(*path, "") << id;
    EXPECT_FALSE(app_->session_pages().memory().ForgetForTab(id, "anything")) << id;
    auto saved = app_->session_pages().memory().SaveDocForTab(id, work_.Join("AGENTS.md"), "x");
    ASSERT_TRUE(saved) << id;
    EXPECT_EQ(*saved, "") << id;
  }
  EXPECT_FALSE(std::filesystem::exists(work_.Join("AGENTS.md")));
}

TEST(MemoryViewOf, AMemorySetWithoutAUserDirectoryHasNoUserScope) {
  fileutil::testing::TempDir dir;
  memory::Set set = memory::Load(dir.path(), "");
  Json view = MemoryViewOf(&set);
  std::vector<std::string> scopes;
  for (const auto& s : view["scopes"]) scopes.push_back(s["scope"]);
  EXPECT_EQ(scopes, (std::vector<std::string>{"project", "local"}));
  EXPECT_FALSE(view.contains("storeGlobalDir"));
  EXPECT_TRUE(view["available"].get<bool>());
}

// A window whose dialogs answer with the button (the default one when empty), or
// fail with err.
std::unique_ptr<shell::RecordingWindow> WindowAnswering(const std::string& button, Error err = {}) {
  auto w = std::make_unique<shell::RecordingWindow>();
  w->SetAnswers({.screens = {},
                 .screens_error = {},
                 .save_path = {},
                 .pressed_button = button,
                 .positions_known = true,
                 .message_error = std::move(err)});
  return w;
}

TEST(ConfirmAction, TheDialogAndTheAnswer) {
  struct Case {
    std::string name;
    NativeConfirmRequest req;
    std::string pressed;  // "" takes the default button
    shell::MessageKind kind;
    std::string title, message, default_button;
    std::vector<std::string> buttons;
    bool confirmed;
  } cases[] = {
      {"message and detail",
       {"Delete?", "Delete the file", "It cannot be undone", "Delete", "Keep", true},
       "",
       shell::MessageKind::kWarning,
       "Delete?",
       "Delete the file\n\nIt cannot be undone",
       "Keep",
       {"Delete", "Keep"},
       false},
      {"destructive, confirmed",
       {"", "Delete the file", "", "Delete", "", true},
       "Delete",
       shell::MessageKind::kWarning,
       "Delete the file",
       "Delete the file",
       "Cancel",
       {"Delete", "Cancel"},
       true},
      {"detail alone, defaults",
       {"", "", "Only the detail", "", "", false},
       "",
       shell::MessageKind::kQuestion,
       "",
       "Only the detail",
       "OK",
       {"OK", "Cancel"},
       true},
      {"cancelled",
       {"Go?", "Go on", "", "", "", false},
       "Cancel",
       shell::MessageKind::kQuestion,
       "Go?",
       "Go on",
       "OK",
       {"OK", "Cancel"},
       false},
  };
  for (const Case& c : cases) {
    auto w = WindowAnswering(c.pressed);
    auto got = ConfirmAction(w.get(), c.req);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, c.confirmed) << c.name;
    auto dialogs = w->MessageDialogs();
    ASSERT_EQ(dialogs.size(), 1u) << c.name;
    EXPECT_EQ(dialogs[0].kind, c.kind) << c.name;
    EXPECT_EQ(dialogs[0].title, c.title) << c.name;
    EXPECT_EQ(dialogs[0].message, c.message) << c.name;
    EXPECT_EQ(dialogs[0].default_button, c.default_button) << c.name;
    EXPECT_EQ(dialogs[0].buttons, c.buttons) << c.name;
  }

  auto failing = WindowAnswering("", Error::New("no display"));
  auto failed = ConfirmAction(failing.get(), {"t", "m", "", "", "", false});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "no display");

  // Before the window exists the page gets false and no dialog opens.
  testing::SettingsOwners app;
  Json args = Json::array({Json{{"title", "t"}, {"message", "m"}, {"destructive", false}}});
  EXPECT_EQ(app.Methods()["ConfirmAction"](Context::Background(), args).value(), Json(false));
}

// The page's request is read by its exact keys; a member of another type is refused
// by its name, and a member left out or null keeps its default.
TEST(ConfirmAction, TheRequestIsReadByItsKeysAndRefusedByTheMembersName) {
  struct Case {
    Json in;
    std::string error;  // "" when it is read
    std::string title = "", detail = "", confirm_label = "";
    bool destructive = false;
  } cases[] = {
      {Json{{"title", "T"}, {"detail", "D"}, {"confirmLabel", "Go"}, {"destructive", true}}, "", "T", "D",
       "Go", true},
      {Json{{"title", nullptr}, {"destructive", nullptr}}, "", "", "", "", false},
      {Json{{"Title", "T"}, {"DESTRUCTIVE", true}}, "", "", "", "", false},
      {Json::object(), "", "", "", "", false},
      {Json{{"title", 5}}, "confirmation title must be a text"},
      {Json{{"title", "T"}, {"cancelLabel", Json::array()}}, "confirmation cancelLabel must be a text"},
      {Json{{"destructive", "yes"}}, "confirmation destructive must be true or false"},
      {Json{{"message", false}, {"destructive", "yes"}}, "confirmation message must be a text"},
      {Json("Delete?"), "argument 1 must be a confirmation request"},
      {Json::array(), "argument 1 must be a confirmation request"},
  };
  for (const Case& c : cases) {
    NativeConfirmRequest req;
    Error err = FromJson(c.in, &req);
    EXPECT_EQ(err ? err.Text() : "", c.error) << c.in.dump();
    if (err) continue;
    EXPECT_EQ(req.title, c.title) << c.in.dump();
    EXPECT_EQ(req.detail, c.detail) << c.in.dump();
    EXPECT_EQ(req.confirm_label, c.confirm_label) << c.in.dump();
    EXPECT_EQ(req.destructive, c.destructive) << c.in.dump();
  }
}

// ---- onboarding ----

class StubBusySession : public control::stub::StubSession {
 public:
  control::RuntimeStatus RuntimeStatus() const override {
    control::RuntimeStatus s;
    s.Running = true;
    return s;
  }
};

class OnboardingTest : public MemoryTest {
 protected:
  void SetUp() override {
    cert_ = testpeers::MakeTestCert(home_.Join("cert.pem"), "IP:127.0.0.1");
    balance_ = testpeers::StartTLSServer(*cert_, "127.0.0.1");
    balance_->server.Get("/user/balance", [this](const httplib::Request& req, httplib::Response& res) {
      const std::string auth = req.get_header_value("Authorization");
      requests_.push_back(auth);
      if (auth != "Bearer sk-good") {
        res.status = 401;  // a service that echoes what it was sent
        res.set_content("{\"error\":\"bad key " + auth + "\"}", "application/json");
        return;
      }
      res.set_content(R"({"is_available":true,"balance_infos":[{"currency":"CNY","total_balance":"1.00"}]})",
                      "application/json");
    });
    balance_->Start();
    auto transport = std::make_shared<netclient::Transport>();
    transport->ca_file = cert_->pem_path;
    transport->disable_keep_alives = true;
    client_ = std::make_shared<netclient::Client>(transport, std::chrono::seconds(60));
    app_->session_pages().onboarding().SetKeyCheck({balance_->URL(""), client_});
    log::SetOutput([this](std::string_view r) { logs_.emplace_back(r); });
  }
  void TearDown() override {
    log::SetOutput(nullptr);
    balance_->Stop();
  }
  // The user configuration with one provider on the loopback model service whose
  // key is the DeepSeek credential.
  void WriteKeyedConfig() {
    boot::testing::WriteFile(home_.Join("config/config.toml"),
                             "default_model = \"loop/m\"\n[[providers]]\nname = \"loop\"\nkind = \"openai\"\n"
                             "base_url = \"" +
                                 server_.url() +
                                 "/v1\"\nmodel = \"m\"\napi_key_env = \"DEEPSEEK_API_KEY\"\n");
  }
  std::string Credentials() const { return ReadText(config::UserCredentialsPath()); }
  void ExpectNoKeyLogged(const std::string& key) {
    for (const auto& r : logs_) EXPECT_EQ(r.find(key), std::string::npos) << r;
  }

  std::unique_ptr<testpeers::TestCert> cert_;
  std::unique_ptr<testpeers::HttpServer> balance_;
  std::shared_ptr<netclient::Client> client_;
  std::vector<std::string> requests_;
  std::vector<std::string> logs_;
};

TEST_F(OnboardingTest, AConnectedKeyEndsOnboardingAndReachesTheRebuiltTab) {
  // the built-in providers name a key nobody stored
  EXPECT_TRUE(app_->session_pages().onboarding().NeedsOnboarding());
  WriteKeyedConfig();
  EXPECT_TRUE(app_->session_pages().onboarding().NeedsOnboarding());
  auto tab = ProjectTab();
  ASSERT_NE(tab->ctrl, nullptr);  // keys are read per request: the tab builds without one
  std::shared_ptr<control::SessionAPI> before = tab->ctrl;

  auto done = app_->Methods()["ConnectKey"](Context::Background(), Json::array({"  sk-good\n"}));
  ASSERT_TRUE(done) << done.error().Text();
  EXPECT_EQ(*done, Json(""));
  EXPECT_EQ(requests_, (std::vector<std::string>{"Bearer sk-good"}));
  EXPECT_FALSE(app_->session_pages().onboarding().NeedsOnboarding());
  EXPECT_NE(Credentials().find("DEEPSEEK_API_KEY=sk-good\n"), std::string::npos) << Credentials();
  struct stat st {};
  ASSERT_EQ(::stat(config::UserCredentialsPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A new controller on the same session, which sends the stored key to the model
  // service; the old one gave its reference on the workspace's host back.
  ASSERT_EQ(tab->build.startup_err, "");
  ASSERT_NE(tab->ctrl, nullptr);
  EXPECT_NE(tab->ctrl, before);
  EXPECT_EQ(tab->ctrl->SessionPath(), before->SessionPath());
  EXPECT_NE(tab->session_lease, nullptr);
  EXPECT_EQ(app_->tab_runtimes().shared_hosts().SharedHostRefs(work_.path()), 1);
  server_.Push(boot::testing::TextReply("hello"));
  tab->ctrl->Submit("hi");
  ASSERT_TRUE(sink_->WaitFor(event::Kind::kTurnDone));
  ASSERT_FALSE(server_.received().empty());
  EXPECT_EQ(server_.received().back().Header("Authorization"), "Bearer sk-good");
  ExpectNoKeyLogged("sk-good");
  for (const auto& e : sink_->events()) EXPECT_EQ(e.text.find("sk-good"), std::string::npos) << e.text;
}

TEST_F(OnboardingTest, OneUsableProviderIsEnough) {
  ASSERT_TRUE(config::SetCredential("OWN_KEY", "v"));
  auto provider = [](const std::string& fields) {
    return "[[providers]]\nname = \"p\"\nkind = \"openai\"\n" + fields;
  };
  struct Case {
    std::string name, file;
    bool needs;
  } cases[] = {
      {"a stored key", provider("api_key_env = \" OWN_KEY \"\n"), false},
      {"no key, an address and a model", provider("base_url = \"http://127.0.0.1:9/v1\"\nmodel = \"m\"\n"),
       false},
      {"no key, an address and models",
       provider("base_url = \"http://127.0.0.1:9/v1\"\nmodels = [\"a\", \"b\"]\n"), false},
      {"no key, an address, no model", provider("base_url = \"http://127.0.0.1:9/v1\"\n"), true},
      {"no key, a model, no address", provider("base_url = \" \"\nmodel = \"m\"\n"), true},
      {"a key never stored",
       provider("api_key_env = \"NOBODY_KEY\"\nbase_url = \"http://127.0.0.1:9/v1\"\nmodel = \"m\"\n"), true},
      {"an unreadable file", "providers = [\n", true},
  };
  for (const Case& c : cases) {
    boot::testing::WriteFile(home_.Join("config/config.toml"), c.file);
    EXPECT_EQ(app_->session_pages().onboarding().NeedsOnboarding(), c.needs) << c.name;
  }
}

TEST_F(OnboardingTest, FailuresStoreNothingAndNeverShowTheKey) {
  WriteKeyedConfig();
  struct Case {
    std::string name, key;
    std::function<void()> arrange;
    std::string want;  // the error text's beginning
  } cases[] = {
      {"blank", "  \t", [] {}, "key is required"},
      {"rejected", " sk-wrong-123 ", [] {},
       "validate: balance: status 401: {\"error\":\"bad key Bearer [redacted]\"}"},
      {"unreachable", "sk-good",
       [this] {
         app_->session_pages().onboarding().SetKeyCheck({"https://127.0.0.1:1", client_});
       },
       "validate: "},
      {"plain http", "sk-good",
       [this] {
         app_->session_pages().onboarding().SetKeyCheck({"http" + balance_->URL("").substr(5), client_});
       },
       "validate: balance: refusing to send the account key"},
      {"busy tab", "sk-good",
       [this] {
         auto tab = std::make_shared<WorkspaceTab>();
         tab->id = "tab_0";  // before the others: the active tab
         tab->ctrl = std::make_shared<StubBusySession>();
         app_->tab_steps().AddTab(tab);
       },
       "finish or cancel the current turn, answer pending prompts, and stop background jobs before "
       "changing provider key"},
  };
  for (const Case& c : cases) {
    c.arrange();
    auto got = app_->session_pages().onboarding().ConnectKey(c.key);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Text().rfind(c.want, 0), 0u) << c.name << ": " << got.error().Text();
    EXPECT_EQ(got.error().Text().find("sk-"), std::string::npos) << c.name << ": " << got.error().Text();
    EXPECT_EQ(Credentials().find("DEEPSEEK_API_KEY"), std::string::npos) << c.name;
    EXPECT_TRUE(app_->session_pages().onboarding().NeedsOnboarding()) << c.name;
  }
  ExpectNoKeyLogged("sk-wrong-123");
  ExpectNoKeyLogged("sk-good");
}

// What the two roads of onboarding refuse is said in the interface's language, with
// the name, address and cause as they came; the settings and the credentials stay as
// they were.
TEST_F(OnboardingTest, TheRefusalsAreSaidInTheInterfacesLanguage) {
  WriteKeyedConfig();
  const std::string config_before = ReadText(home_.Join("config/config.toml"));
  const std::string credentials_before = Credentials();
  auto& onboarding = app_->session_pages().onboarding();
  struct Road {
    std::string name;
    std::function<Result<std::string>()> call;
    std::string en, zh, tw;
  };
  const Road roads[] = {
      {"blank key", [&] { return onboarding.ConnectKey(" \t"); }, "key is required", "需要填写密钥",
       "需要填寫金鑰"},
      {"rejected key", [&] { return onboarding.ConnectKey("sk-wrong-123"); },
       "validate: balance: status 401: {\"error\":\"bad key Bearer [redacted]\"}",
       "验证失败：查询余额时服务返回状态码 401：{\"error\":\"bad key Bearer [redacted]\"}",
       "驗證失敗：查詢餘額時服務回傳狀態碼 401：{\"error\":\"bad key Bearer [redacted]\"}"},
      {"no name", [&] { return onboarding.ConnectProvider(" ", "https://models.example/v1", "m", ""); },
       "name is required", "需要填写名称", "需要填寫名稱"},
      {"a name with a space",
       [&] { return onboarding.ConnectProvider("my box", "https://models.example/v1", "m", ""); },
       "name \"my box\": use letters, digits, '-' and '_'", "名称 \"my box\"：只能使用字母、数字、“-”和“_”",
       "名稱 \"my box\"：只能使用字母、數字、「-」和「_」"},
      {"no model", [&] { return onboarding.ConnectProvider("box", "https://models.example/v1", " ", ""); },
       "model is required", "需要填写模型", "需要填寫模型"},
      {"no address", [&] { return onboarding.ConnectProvider("box", "", "m", ""); }, "base URL is required",
       "需要填写服务地址", "需要填寫服務位址"},
      {"not a web address",
       [&] { return onboarding.ConnectProvider("box", "ftp://models.example", "m", ""); },
       "base URL \"ftp://models.example\": an http or https address is required",
       "服务地址 \"ftp://models.example\"：需要 http 或 https 地址",
       "服務位址 \"ftp://models.example\"：需要 http 或 https 位址"},
      {"a key in the address",
       [&] { return onboarding.ConnectProvider("box", "https://me:sk-in-url@models.example/v1", "m", ""); },
       "base URL: the key goes in its own field, not in the address",
       "服务地址：密钥请填在单独的输入框中，不要写进地址", "服務位址：金鑰請填在單獨的欄位中，不要寫進位址"},
      {"a key over plain http elsewhere",
       [&] { return onboarding.ConnectProvider("box", "http://models.example/v1", "m", "sk-plain"); },
       "a key is sent only over https, or over http to this machine",
       "密钥只能通过 https 发送，或通过 http 发送到本机", "金鑰只能透過 https 傳送，或透過 http 傳送到本機"},
  };
  for (const Road& r : roads) {
    for (const auto& [language, want] :
         {std::pair{&i18n::English(), r.en}, std::pair{&i18n::SimplifiedChinese(), r.zh},
          std::pair{&i18n::TraditionalChinese(), r.tw}}) {
      i18n::testing::ScopedInterface said(*language);
      auto got = r.call();
      ASSERT_FALSE(got) << r.name;
      EXPECT_EQ(got.error().Text(), want) << r.name;
    }
  }
  EXPECT_EQ(ReadText(home_.Join("config/config.toml")), config_before);
  EXPECT_EQ(Credentials(), credentials_before);
  EXPECT_TRUE(onboarding.NeedsOnboarding());
}

// The balance service's refusal, echoing whatever key it was sent, is said in the
// interface's language with its forms, the service's words as it wrote them; the key
// never appears in any language, also when it is made of our own words, markup or a
// line separator.
TEST_F(OnboardingTest, ARefusedKeyIsSaidInEachLanguageAndNeverShowsTheKey) {
  WriteKeyedConfig();
  auto& onboarding = app_->session_pages().onboarding();
  const std::string keys[] = {"sk-wrong-123", "sk-</script><b>x</b>", "sk-\"quoted\"\\", "sk-a\u2028b",
                              "balance",      "status 401: {",        "401",
                              "[redacted]x"};
  const i18n::Messages* languages[] = {&i18n::English(), &i18n::SimplifiedChinese(), &i18n::TraditionalChinese()};
  for (const std::string& key : keys) {
    for (const i18n::Messages* language : languages) {
      SCOPED_TRACE(key);
      i18n::testing::ScopedInterface said(*language);
      auto got = onboarding.ConnectKey(key);
      ASSERT_FALSE(got);
      const std::string& text = got.error().Text();
      EXPECT_EQ(text.find(key), std::string::npos) << text;
      if (auto forms = i18n::KeptForms(got.error(), text)) {
        for (const std::string* form : {&forms->en, &forms->zh, &forms->tw})
          EXPECT_EQ(form->find(key), std::string::npos) << *form;
      }
    }
  }
  // A key made of none of our words is refused in our words of each language.
  i18n::testing::ScopedInterface chinese(i18n::SimplifiedChinese());
  auto got = onboarding.ConnectKey("sk-wrong-123");
  ASSERT_FALSE(got);
  auto forms = i18n::KeptForms(got.error(), got.error().Text());
  ASSERT_TRUE(forms) << got.error().Text();
  const std::string echoed = "{\"error\":\"bad key Bearer [redacted]\"}";
  EXPECT_EQ(forms->en, "validate: balance: status 401: " + echoed);
  EXPECT_EQ(forms->zh, "验证失败：查询余额时服务返回状态码 401：" + echoed);
  EXPECT_EQ(forms->tw, "驗證失敗：查詢餘額時服務回傳狀態碼 401：" + echoed);
  EXPECT_EQ(got.error().Text(), forms->zh);
  ExpectNoKeyLogged("sk-wrong-123");
  EXPECT_TRUE(onboarding.NeedsOnboarding());
}

// A model service that refuses the model list, as the page hears it: the refusal in
// the interface's language of the call with its three forms, the service's words
// after it (the key redacted), and nothing in the user's files.
TEST_F(OnboardingTest, ARefusedModelListIsSaidInEachLanguageWithItsForms) {
  const std::string config_before = ReadText(home_.Join("config/config.toml"));
  const std::string body =
      R"({"error":{"message":"Incorrect API key provided: sk-loop-9","type":"invalid_request_error",)"
      R"("param":null,"code":"invalid_api_key"}})";
  const std::string shown = R"({"error":{"message":"Incorrect API key provided: [redacted]","type":)"
                            R"("invalid_request_error","param":null,"code":"invalid_api_key"}})";
  const std::string en = "validate: fetch models: status 401: " + shown;
  const std::string zh = "验证失败：获取模型列表失败：服务返回状态码 401：" + shown;
  const std::string tw = "驗證失敗：取得模型清單失敗：服務回傳狀態碼 401：" + shown;
  const std::pair<const i18n::Messages*, std::string> languages[] = {
      {&i18n::English(), en}, {&i18n::SimplifiedChinese(), zh}, {&i18n::TraditionalChinese(), tw}};
  const shell::Methods methods = app_->Methods();
  const std::string call = Json{{"name", "ConnectProvider"},
                                {"args", Json::array({"loop", server_.url() + "/v1", "m", "sk-loop-9"})}}
                               .dump();
  for (const auto& [language, want] : languages) {
    i18n::testing::ScopedInterface said(*language);
    SCOPED_TRACE(i18n::ActiveLanguage());
    provider::testing::Reply refused;
    refused.status = 401;
    refused.content_type = "application/json";
    refused.body = body;
    server_.Push(refused);
    const Json reply = Json::parse(shell::Dispatch(methods, Context::Background(), call));
    EXPECT_EQ(reply.value("error", ""), want);
    EXPECT_EQ(reply["forms"], (Json{{"en", en}, {"zh", zh}, {"zh-TW", tw}}));
  }
  EXPECT_EQ(ReadText(home_.Join("config/config.toml")), config_before);
  EXPECT_EQ(Credentials().find("sk-loop-9"), std::string::npos);
  ExpectNoKeyLogged("sk-loop-9");
}

TEST_F(OnboardingTest, AFailedRebuildIsTheTabsStartupError) {
  WriteKeyedConfig();
  auto tab = ProjectTab();
  boot::testing::WriteFile(home_.Join("config/config.toml"), "default_model = [\n");
  auto done = app_->session_pages().onboarding().ConnectKey("sk-good");
  ASSERT_TRUE(done) << done.error().Text();
  EXPECT_NE(Credentials().find("DEEPSEEK_API_KEY=sk-good"), std::string::npos);
  EXPECT_TRUE(tab->build.ready);
  EXPECT_NE(tab->build.startup_err.find("config"), std::string::npos) << tab->build.startup_err;
  EXPECT_EQ(tab->ctrl, nullptr);
  EXPECT_EQ(tab->session_lease, nullptr);
  EXPECT_EQ(app_->tab_runtimes().shared_hosts().SharedHostRefs(work_.path()), 0);
  ExpectNoKeyLogged("sk-good");
}

}  // namespace
}  // namespace kestrune::desktop
