// Typed settings changes through an App made with the program's services, over real
// files: the revision check (threads and a second process), the automatic snapshot
// of risky domains, no-ops, the appearance fence, the change audit and what a
// damaged audit does, and hostile requests that must leave config.toml as it was.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "base/env.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/test_wait.h"
#include "config/trust.h"
#include "desktop/core/state_test_util.h"
#include "desktop/settings/appearance_journal.h"
#include "desktop/settings/desktop_appearance_page.h"
#include "desktop/settings/settings_area.h"
#include "desktop/settings/settings_audit.h"
#include "desktop/settings/settings_domains.h"
#include "desktop/settings/settings_mutation_payload.h"
#include "desktop/settings/settings_pages.h"
#include "desktop/settings/settings_pages_test_util.h"
#include "desktop/settings/settings_writes.h"
#include "desktop/tabs/settings_write.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_opening.h"
#include "desktop/tabs/tab_runtimes.h"
#include "desktop/tabs/tab_steps.h"
#include "fileutil/test_util.h"
#include "proc/command.h"

namespace kestrune::desktop {
namespace {

using testing::SettingsPagesTest;

Json ChangeJson(const std::string& page, const std::string& field, const std::string& op, Json payload,
                const std::string& revision) {
  Json j = {{"scope", {{"kind", "global"}}}, {"page", page}, {"operation", op}, {"expectedRevision", revision}};
  if (!field.empty()) j["fieldId"] = field;
  j[page] = std::move(payload);
  return j;
}

Result<SettingsDomainView> MutateOn(testing::SettingsOwners& app, const Json& j) {
  SettingsMutationRequest r;
  TRY(FromJson(j, &r));
  return app.settings().pages().MutateSettings(r);
}

class MutationTrust final : public config::WorkspaceTrust {
 public:
  explicit MutationTrust(std::string root) : root_(std::move(root)) {}
  bool IsTrusted(const std::string& root) const override { return root == root_; }

 private:
  std::string root_;
};

class SettingsMutationsTest : public SettingsPagesTest {
 protected:
  ~SettingsMutationsTest() override { config::SetWorkspaceTrust(nullptr); }
  Result<SettingsDomainView> Mutate(const std::string& page, const std::string& field, Json payload,
                                    const std::string& op = "set", std::optional<std::string> revision = {}) {
    return MutateOn(*app_, ChangeJson(page, field, op, std::move(payload), revision.value_or(Revision())));
  }
  std::optional<std::string> Audit() const {
    const std::string path = SettingsAuditPath();
    if (!fileutil::testing::Exists(path)) return std::nullopt;
    return fileutil::testing::ReadFileOrDie(path);
  }
  std::vector<std::string> Snapshots() const {
    std::vector<std::string> out;
    if (!std::filesystem::exists(SnapshotDir())) return out;
    for (const auto& e : std::filesystem::directory_iterator(SnapshotDir())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  void LaySnapshot(int n, bool automatic) {
    SettingsSnapshotDocument d;
    d.version = 1;
    d.id = "snap_" + Sprintf("%032x", n);
    d.scope_id = SettingsSnapshotGlobalScopeID();
    d.created_at = 1000 + n;
    d.reason = automatic ? "automatic" : "manual";
    d.automatic = automatic;
    d.source_revision = std::string(64, 'a');
    d.settings = CaptureSettingsSnapshotPayload(config::Default());
    ASSERT_FALSE(EnsureSettingsSnapshotScopeDirectory(d.scope_id));
    fileutil::testing::WriteFileOrDie(SnapshotDir() + "/" + d.id + ".json", MustMarshal(Json(d)), 0600);
  }
};

TEST_F(SettingsMutationsTest, AChangeIsSavedAuditedAndAnsweredWithTheNewRevision) {
  WriteUserConfig(ProviderTable("other", "o") + "# kept by hand\n[desktop]\nlanguage = \"en\"\n");
  AddTab("tab_a", "global");
  auto view = Mutate("general", "general-language", {{"language", "zh"}});
  ASSERT_TRUE(view) << view.error().Text();
  EXPECT_TRUE(view->applied);
  EXPECT_EQ(view->runtime_status, "in-sync");
  EXPECT_EQ(view->audit_status, "recorded");
  EXPECT_EQ(view->general->language, "zh");
  EXPECT_NE(UserFile()->find("# kept by hand"), std::string::npos);
  auto summary = app_->settings().pages().SettingsSummary(Global());
  ASSERT_TRUE(summary);
  EXPECT_EQ(view->revision, summary->revision) << "the answer's revision is the file's";
  EXPECT_EQ(fileutil::testing::ModeOf(SettingsAuditPath()), 0600);
  Json audit = Json::parse(*Audit());
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0]["scopeId"], Authorized().id);
  EXPECT_EQ(audit[0]["domain"], "general");
  EXPECT_EQ(audit[0]["fieldId"], "general-language");
  EXPECT_EQ(audit[0]["operation"], "set");
  EXPECT_EQ(audit[0]["revision"], view->revision);
  EXPECT_TRUE(ParseRFC3339(audit[0]["at"].get<std::string>()));
  EXPECT_TRUE(Snapshots().empty()) << "general takes no snapshot";

  view = Mutate("models", "default-new-session-model", {{"defaultModel", "other"}});
  ASSERT_TRUE(view) << view.error().Text();
  EXPECT_EQ(view->runtime_status, "restart-required");
  EXPECT_EQ(Json(*view->models), (Json{{"defaultModel", "other/o"}})) << "only the changed field";

  view = Mutate("general", "", Json::object(), "restore");
  ASSERT_TRUE(view) << view.error().Text();
  audit = Json::parse(*Audit());
  EXPECT_FALSE(audit.back().contains("fieldId")) << "a whole-domain restore";

  // Through the bound method as the page calls it.
  shell::Methods m = app_->Methods();
  Result<Json> bound = m.at("MutateSettings")(
      Context::Background(), Json::array({ChangeJson("updates", "updates-check-updates", "set",
                                                     {{"checkUpdates", false}}, Revision())}));
  ASSERT_TRUE(bound) << bound.error().Text();
  EXPECT_EQ((*bound)["updates"]["checkUpdates"], false);
  EXPECT_EQ((*bound)["applied"], true);
}

TEST_F(SettingsMutationsTest, TheFirstChangeBorrowsOnlyATrustedProjectsSettings) {
  for (bool trusted : {true, false}) {
    SCOPED_TRACE(trusted ? "trusted" : "untrusted");
    std::filesystem::remove(UserPath());
    std::filesystem::remove(SettingsAuditPath());
    boot::testing::WriteFile(work_.Join("kestrune.toml"), "[permissions]\nmode = \"allow\"\nallow = [\"Bash(rm *)\"]\n");
    config::SetWorkspaceTrust(trusted ? std::make_shared<MutationTrust>(work_.path()) : nullptr);
    AddTab(trusted ? "tab_t" : "tab_u", "project");
    auto view = Mutate("general", "general-language", {{"language", "zh"}});
    ASSERT_TRUE(view) << view.error().Text();
    auto saved = LoadDesktopConfigSnapshot(UserPath());
    ASSERT_TRUE(saved && saved->exists);
    EXPECT_EQ(saved->config.desktop.language, "zh");
    EXPECT_EQ(saved->config.permissions.mode, trusted ? "allow" : config::Default().permissions.mode);
    EXPECT_EQ(saved->config.permissions.allow.empty(), !trusted);
  }
}

TEST_F(SettingsMutationsTest, AnOutdatedPageIsRefusedAndTheFileStaysByteForByte) {
  WriteUserConfig();
  AddTab("tab_a", "global");
  const std::string original = *UserFile();
  const std::string revision = Revision();
  {
    SCOPED_TRACE("blanks are refused before any lock: the settings write lock is held elsewhere meanwhile");
    std::mutex& write = app_->settings().writes().SettingsWriteMutex();
    write.lock();
    auto view = Mutate("general", "general-language", {{"language", "zh"}}, "set", "   ");
    write.unlock();
    EXPECT_EQ(view.error().Text(), "settings revision conflict");
  }
  for (const std::string& wrong : {revision + " ", " " + revision, std::string(64, '0'), revision.substr(1)}) {
    SCOPED_TRACE(wrong);
    auto view = Mutate("general", "general-language", {{"language", "zh"}}, "set", wrong);
    EXPECT_EQ(view.error().Text(), "settings revision conflict");
    EXPECT_EQ(*UserFile(), original);
  }
  EXPECT_FALSE(Audit().has_value());
  {
    SCOPED_TRACE("two threads prepared against one revision");
    std::atomic<int> ok{0}, conflict{0};
    std::vector<std::thread> threads;
    for (const char* lang : {"zh", "en"}) {
      threads.emplace_back([&, lang] {
        auto view = Mutate("general", "general-language", {{"language", lang}}, "set", revision);
        if (view) ++ok;
        if (!view && view.error().Is(kErrSettingsRevisionConflict)) ++conflict;
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), 1);
    EXPECT_EQ(conflict.load(), 1);
  }
}

TEST_F(SettingsMutationsTest, HostileRequestsChangeNothing) {
  WriteUserConfig("[network.proxy]\npassword = \"hunter2\"\n");
  AddTab("tab_a", "global");
  const std::string original = *UserFile();
  const std::string r = Revision();
  struct Case {
    const char* name;
    Json request;
    std::string err;
  };
  const Case cases[] = {
      {"two fields", ChangeJson("general", "general-language", "set", {{"language", "zh"}, {"displayMode", "compact"}}, r),
       "invalid settings mutation payload"},
      {"an unknown field", ChangeJson("general", "general-language", "set", {{"language", "zh"}, {"colour", "x"}}, r),
       "invalid settings mutation payload: unknown field \"colour\" in general"},
      {"a wrong type", ChangeJson("sandbox", "sandbox-network", "set", {{"network", "yes"}}, r), "invalid settings mutation payload: "},
      {"a huge value", ChangeJson("models", "models-planner-model", "set", {{"plannerModel", std::string(100000, 'm')}}, r),
       "invalid settings mutation payload: models.plannerModel is longer than 4096 bytes"},
      {"a control character", ChangeJson("permissions", "permissions-allow", "set", {{"allow", {"Bash(ls)\r\n[x]"}}}, r),
       "invalid settings mutation payload: permissions.allow holds a control character"},
      {"the appearance page", ChangeJson("appearance", "", "set", Json::object(), r), "invalid settings mutation payload"},
      {"a field of the page's policy that no payload has", ChangeJson("models", "providers", "restore", Json::object(), r),
       "invalid settings mutation payload"},
      {"a proxy password that cannot be recovered", ChangeJson("network", "network-password", "set", {{"password", "x"}}, r),
       "settings change cannot be safely recovered"},
      {"a restore of the whole network", ChangeJson("network", "", "restore", Json::object(), r),
       "settings change cannot be safely recovered"},
      {"a sandbox path", ChangeJson("sandbox", "sandbox-workspace-root", "set", {{"workspaceRoot", "/"}}, r),
       "settings change cannot be safely recovered"},
      {"an unknown model", ChangeJson("models", "default-new-session-model", "set", {{"defaultModel", "x\\y"}}, r),
       "unknown model \"x\\\\y\""},
      {"an operation of another page", ChangeJson("general", "general-language", "add", {{"language", "zh"}}, r),
       "invalid settings mutation payload"},
  };
  shell::Methods m = app_->Methods();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Json> got = m.at("MutateSettings")(Context::Background(), Json::array({c.request}));
    ASSERT_FALSE(got);
    EXPECT_TRUE(strings::HasPrefix(got.error().Text(), c.err)) << got.error().Text();
    EXPECT_EQ(*UserFile(), original);
    EXPECT_FALSE(Audit().has_value());
    EXPECT_TRUE(Snapshots().empty());
  }
  EXPECT_FALSE(m.at("MutateSettings")(Context::Background(), Json::array({"general"})));
  EXPECT_FALSE(m.at("MutateSettings")(Context::Background(), Json::array()));
  EXPECT_EQ(*UserFile(), original);
}

TEST_F(SettingsMutationsTest, ARiskyChangeIsSnapshottedFirstAndOnlyWhenItCanBeUndone) {
  WriteUserConfig("[network]\nproxy_mode = \"custom\"\n[network.proxy]\nserver = \"s.example\"\nport = 1080\n");
  AddTab("tab_a", "global");
  const std::string before = Revision();
  auto view = Mutate("network", "network-port", {{"port", 8080}});
  ASSERT_TRUE(view) << view.error().Text();
  EXPECT_EQ(view->runtime_status, "restart-required");
  EXPECT_EQ(view->network->proxy.port, 8080);
  auto store = ReadSettingsSnapshotDocuments(SettingsSnapshotGlobalScopeID(), false);
  ASSERT_TRUE(store);
  ASSERT_EQ(store->documents.size(), 1u);
  const SettingsSnapshotDocument& doc = store->documents[0];
  EXPECT_EQ(doc.reason, "before-network-change");
  EXPECT_EQ(doc.domain, "network");
  EXPECT_EQ(doc.trigger_field, "network-port");
  EXPECT_EQ(doc.source_revision, before);
  EXPECT_EQ(doc.settings.network.port, 1080);

  const std::string saved = *UserFile();
  const std::vector<std::string> snaps = Snapshots();
  auto refused = Mutate("network", "network-proxy-url", {{"proxyUrl", "http://p.example:1"}});
  EXPECT_EQ(refused.error().Text(), "settings change cannot be safely recovered");
  EXPECT_EQ(*UserFile(), saved);
  EXPECT_EQ(Snapshots(), snaps);
  EXPECT_EQ(Json::parse(*Audit()).size(), 1u);

  {
    SCOPED_TRACE("a save failing after the snapshot leaves no new document and the evicted one in place");
    for (int i = 0; i < 19; ++i) LaySnapshot(i, i >= 15);
    const std::vector<std::string> full = Snapshots();
    ASSERT_EQ(full.size(), 20u);
    app_->settings().writes().SetSettingsWriteSteps({[](const config::Config&, const std::string&) {
      return Error::New("write config.toml: no space left on device");
    }});
    auto failed = Mutate("sandbox", "sandbox-bash", {{"bash", "enforce"}});
    EXPECT_EQ(failed.error().Text(), "write config.toml: no space left on device");
    EXPECT_EQ(Snapshots(), full);
    EXPECT_EQ(*UserFile(), saved);
    app_->settings().writes().SetSettingsWriteSteps({});
    auto done = Mutate("sandbox", "sandbox-bash", {{"bash", "enforce"}});
    ASSERT_TRUE(done) << done.error().Text();
    EXPECT_EQ(Snapshots().size(), 20u) << "one in, the oldest automatic out";
    EXPECT_FALSE(std::filesystem::exists(SnapshotDir() + "/snap_" + Sprintf("%032x", 15) + ".json"));
  }
  {
    SCOPED_TRACE("full retention stops the change");
    std::filesystem::remove_all(SnapshotDir());
    for (int i = 0; i < 20; ++i) LaySnapshot(i, false);
    const std::string file = *UserFile();
    auto full = Mutate("permissions", "permissions-mode", {{"mode", "deny"}});
    EXPECT_EQ(full.error().Text(), "settings snapshot retention is full");
    EXPECT_EQ(*UserFile(), file);
  }
}

TEST_F(SettingsMutationsTest, AChangeThatChangesNothingIsRefusedAndSnapshotsNothing) {
  WriteUserConfig("[desktop]\nlanguage = \"en\"\n");
  AddTab("tab_a", "global");
  const std::string original = *UserFile();
  EXPECT_EQ(Mutate("general", "general-language", {{"language", " EN "}}).error().Text(),
            "settings mutation does not change the selected field");
  EXPECT_EQ(Mutate("general", "general-layout-style", Json::object(), "restore").error().Text(),
            "settings mutation does not change the selected field");
  EXPECT_EQ(Mutate("sandbox", "sandbox-bash", {{"bash", "off"}}).error().Text(),
            "settings mutation does not change the selected field");
  EXPECT_TRUE(Snapshots().empty());
  EXPECT_EQ(*UserFile(), original);
}

TEST_F(SettingsMutationsTest, AnAppearanceTransitionLeftOpenHoldsTheChangeOff) {
  WriteUserConfig();
  AddTab("tab_a", "global");
  app_->settings().appearance().SetAppearanceActiveToken("open");
  std::atomic<int64_t> now{0};
  int pauses = 0;
  app_->settings().writes().SetSettingsMutationClock(
      {[&] { return now.load(); }, [&] { ++pauses, now += 2; }, nullptr});
  EXPECT_EQ(Mutate("general", "general-language", {{"language", "zh"}}).error().Text(),
            "desktop appearance transition is active");
  EXPECT_EQ(pauses, 251) << "2 ms steps until past the 500 ms";
  app_->settings().appearance().SetAppearanceActiveToken("");
  EXPECT_TRUE(Mutate("general", "general-language", {{"language", "zh"}}));
}

TEST_F(SettingsMutationsTest, TheAuditKeepsAHundredAndADamagedOneNeverStopsAChange) {
  WriteUserConfig("[network.proxy]\npassword = \"AUDITSECRET\"\nusername = \"AUDITUSER\"\n");
  AddTab("tab_a", "global");
  const std::string scope_id = Authorized().id;
  Json hundred = Json::array();
  for (int i = 0; i < 100; ++i)
    hundred.push_back({{"scopeId", scope_id}, {"domain", "general"}, {"fieldId", "general-language"},
                       {"operation", "set"}, {"revision", "audit-revision-" + std::to_string(i)}, {"at", "2031-04-05T07:08:09Z"}});
  fileutil::testing::WriteFileOrDie(SettingsAuditPath(), MustMarshal(hundred), 0600);
  ASSERT_TRUE(Mutate("general", "general-language", {{"language", "zh"}}));
  Json audit = Json::parse(*Audit());
  ASSERT_EQ(audit.size(), 100u);
  EXPECT_EQ(audit[0]["revision"], "audit-revision-1") << "the oldest goes";

  auto entry = [&](const char* key, const char* value) {
    Json e = hundred[0];
    e[key] = value;
    return MustMarshal(Json::array({e}));
  };
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> lay;
  };
  const Case cases[] = {
      {"an add operation", [&](const std::string& p) { fileutil::testing::WriteFileOrDie(p, entry("operation", "add"), 0600); }},
      {"a time that is not RFC 3339", [&](const std::string& p) { fileutil::testing::WriteFileOrDie(p, entry("at", "yesterday"), 0600); }},
      {"a scope id without ss_", [&](const std::string& p) { fileutil::testing::WriteFileOrDie(p, entry("scopeId", "tab_audit_scope"), 0600); }},
      {"a field of another domain", [&](const std::string& p) { fileutil::testing::WriteFileOrDie(p, entry("fieldId", "sandbox-bash"), 0600); }},
      {"not a list", [&](const std::string& p) { fileutil::testing::WriteFileOrDie(p, "{}", 0600); }},
      {"131,073 bytes", [&](const std::string& p) { fileutil::testing::WriteFileOrDie(p, "[" + std::string(131071, ' ') + "]", 0600); }},
      {"a link", [&](const std::string& p) {
         fileutil::testing::WriteFileOrDie(home_.Join("real.json"), "[]", 0600);
         ASSERT_EQ(::symlink(home_.Join("real.json").c_str(), p.c_str()), 0);
       }},
      {"a directory", [&](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); }},
      {"mode 0644", [&](const std::string& p) { fileutil::testing::WriteFileOrDie(p, "[]", 0644); }},
  };
  const std::string path = SettingsAuditPath();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(path);
    c.lay(path);
    struct stat before {};
    ASSERT_EQ(::lstat(path.c_str(), &before), 0);
    const std::optional<std::string> bytes = S_ISREG(before.st_mode) ? Audit() : std::nullopt;
    log::ScopedCapture logs(log::Level::kWarn);
    auto view = Mutate("general", "general-language", {{"language", ++n % 2 ? "en" : "zh"}});
    ASSERT_TRUE(view) << view.error().Text();
    EXPECT_EQ(view->audit_status, "unavailable");
    EXPECT_EQ(view->revision, Revision()) << "the change is saved";
    struct stat after {};
    ASSERT_EQ(::lstat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
    if (bytes) {
      EXPECT_EQ(Audit(), bytes);
    }
    const std::string text = logs.Text();
    EXPECT_NE(text.find("desktop: non-authoritative settings audit unavailable"), std::string::npos) << text;
    for (const char* secret : {"AUDITSECRET", "AUDITUSER", "audit-revision-0", "yesterday", "tab_audit_scope"}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
    }
  }
  std::filesystem::remove_all(path);
  ASSERT_TRUE(Mutate("general", "general-language", {{"language", "zh-TW"}}));
  const std::string clean = *Audit();
  for (const char* secret : {"AUDITSECRET", "AUDITUSER"}) {
    EXPECT_EQ(clean.find(secret), std::string::npos);
  }
}

// A risky change of a configuration full of secrets and paths: neither the automatic
// snapshot, nor its change list, nor the audit, nor any log line holds one of them.
TEST_F(SettingsMutationsTest, NoSecretOrPathReachesTheSnapshotAuditOrLog) {
  WriteUserConfig("[providers.headers]\nAuthorization = \"Bearer HEADERSECRET\"\n"
                  "[agent]\nplanner_model = \"/home/alice/private.gguf\"\n"
                  "[permissions]\nallow = [\"Edit(/home/alice/.ssh/id_rsa)\"]\n"
                  "[sandbox]\nworkspace_root = \"/home/alice/work\"\nallow_write = [\"/srv/PRIVATEDIR\"]\n"
                  "[network]\nproxy_mode = \"custom\"\nproxy_url = \"http://PROXYUSER:PROXYPASS@p.example:1\"\n"
                  "no_proxy = \"NOPROXYHOST\"\n"
                  "[network.proxy]\nserver = \"SERVERHOST\"\nport = 1080\nusername = \"PROXYNAME\"\n"
                  "password = \"PROXYPASSWORD\"\n"
                  "[desktop]\nui_font = \"custom\"\nui_font_custom = \"/Users/alice/secret.ttf\"\n"
                  "[bot.feishu]\napp_id = \"BOTAPPID\"\nverification_token = \"BOTVERIFY\"\n");
  AddTab("tab_a", "global");
  log::ScopedCapture logs(log::Level::kDebug);
  ASSERT_TRUE(Mutate("network", "network-port", {{"port", 2080}}));
  ASSERT_TRUE(Mutate("sandbox", "sandbox-bash", {{"bash", "enforce"}}));
  ASSERT_TRUE(Mutate("permissions", "permissions-mode", {{"mode", "deny"}}));
  // A damaged audit, so that the warning is written too.
  fileutil::testing::WriteFileOrDie(SettingsAuditPath(), "[{\"scopeId\":\"PROXYPASSWORD\"}]", 0600);
  ASSERT_TRUE(Mutate("network", "network-type", {{"type", "http"}}));
  auto listed = app_->settings().pages().ListSettingsSnapshots(Global());
  ASSERT_TRUE(listed) << listed.error().Text();
  ASSERT_EQ(listed->size(), 4u);
  std::string written = Json(*listed).dump() + *Audit() + logs.Text();
  for (const std::string& name : Snapshots()) written += fileutil::testing::ReadFileOrDie(SnapshotDir() + "/" + name);
  EXPECT_NE(logs.Text().find("non-authoritative settings audit unavailable"), std::string::npos);
  for (const char* secret : {"sk-loop", "HEADERSECRET", "/home/", "alice", "id_rsa", "PRIVATEDIR", "PROXYUSER",
                             "PROXYPASS", "p.example", "NOPROXYHOST", "SERVERHOST", "PROXYNAME", "/Users/",
                             "secret.ttf", "BOTAPPID", "BOTVERIFY"}) {
    if (std::string_view(secret) == "PROXYPASS") continue;  // the damaged audit holds it on purpose
    EXPECT_EQ(written.find(secret), std::string::npos) << secret;
  }
  EXPECT_EQ(logs.Text().find("PROXYPASS"), std::string::npos) << "the warning names the file, not what it holds";
}

// A process killed while it appends leaves the old list or the new one, never a torn
// file; forked before this test starts any thread.
TEST(SettingsAuditCrash, AKilledAppenderLeavesAWholeList) {
  fileutil::testing::TempDir dir;
  ScopedEnv env({{"HOME", dir.Join("home")},
                 {"KESTRUNE_HOME", dir.Join("config")},
                 {"KESTRUNE_STATE_HOME", dir.Join("state")},
                 {"KESTRUNE_CACHE_HOME", dir.Join("cache")}});
  const std::string scope = "ss_" + std::string(32, 'c');
  ASSERT_FALSE(AppendNonAuthoritativeSettingsAudit(scope, "general", "", "restore", "r", Time::Unix(1)));
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(report[0]);
    for (int i = 0;; ++i) {
      if (AppendNonAuthoritativeSettingsAudit(scope, "general", "general-language", "set", "r" + std::to_string(i),
                                              Time::Unix(2))) {
        ::_exit(3);
      }
      if (i == 20) (void)!::write(report[1], "a", 1);
    }
  }
  ::close(report[1]);
  struct pollfd p = {report[0], POLLIN, 0};
  char c = 0;
  ASSERT_EQ(::poll(&p, 1, kTestEventWaitMs), 1) << "the child's appends";
  ASSERT_EQ(::read(report[0], &c, 1), 1);
  ::close(report[0]);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  const std::string text = fileutil::testing::ReadFileOrDie(SettingsAuditPath());
  Result<Json> list = ParseJson(text);
  ASSERT_TRUE(list && list->is_array()) << text;
  EXPECT_GE(list->size(), 21u);
  EXPECT_LE(list->size(), kSettingsAuditMaxEntries);
  EXPECT_FALSE(AppendNonAuthoritativeSettingsAudit(scope, "general", "", "restore", "r", Time::Unix(3)))
      << "the next append reads it";
}

// One App of a process of its own: changes the language against the revision it is
// given and writes its answer to a file.
std::string RunMutationApp(const std::string& revision, const std::string& lang) {
  testing::SettingsOwners app({.appearance = std::make_shared<DesktopAppearanceService>()});
  auto tab = std::make_shared<WorkspaceTab>();
  tab->id = "tab_p";
  tab->place.scope = "global";
  tab->settings.skill_profile = "standard";
  app.tab_steps().AddTab(tab);
  (void)app.tab_runtimes().opening().SetActiveTab("tab_p");
  auto view = MutateOn(app, ChangeJson("general", "general-language", "set", {{"language", lang}}, revision));
  return view ? "ok" : view.error().Text();
}

TEST(SettingsMutationChild, ChangesTheLanguageAgainstItsRevision) {
  auto revision = Getenv("KESTRUNE_MUTATION_CHILD_REVISION");
  auto out = Getenv("KESTRUNE_MUTATION_CHILD_OUT");
  if (!revision || !out) GTEST_SKIP() << "the child of SettingsMutationProcesses";
  fileutil::testing::WriteFileOrDie(*out, RunMutationApp(*revision, "zh"), 0600);
}

// Two processes, each with its own App over one configuration home, prepared against
// the same revision: the file lock lets exactly one through.
TEST(SettingsMutationProcesses, TwoAppsOnOneFileGetOneSuccessAndOneConflict) {
  fileutil::testing::TempDir dir;
  ScopedEnv env({{"HOME", dir.Join("home")},
                 {"KESTRUNE_HOME", dir.Join("config")},
                 {"KESTRUNE_STATE_HOME", dir.Join("state")},
                 {"KESTRUNE_CACHE_HOME", dir.Join("cache")},
                 {"KESTRUNE_CONTROL_PLANE_URL", std::nullopt}});
  std::filesystem::create_directories(dir.Join("config"));
  const std::string user = dir.Join("config/config.toml");
  fileutil::testing::WriteFileOrDie(user, "[desktop]\nlanguage = \"en\"\n", 0600);
  const std::string revision = LoadDesktopAppearanceConfigState(user)->revision;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  proc::Command child(Context::Background(), self, {"--gtest_filter=SettingsMutationChild.*"});
  child.env = EnvBuilder::FromCurrent()
                  .Set("KESTRUNE_MUTATION_CHILD_REVISION", revision)
                  .Set("KESTRUNE_MUTATION_CHILD_OUT", dir.Join("child.out"))
                  .Entries();
  proc::Command::OutputResult out;
  std::thread second([&] { out = child.CombinedOutput(); });
  const std::string mine = RunMutationApp(revision, "zh-TW");
  second.join();
  ASSERT_TRUE(fileutil::testing::Exists(dir.Join("child.out"))) << out.output;
  std::vector<std::string> got = {mine, fileutil::testing::ReadFileOrDie(dir.Join("child.out"))};
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"ok", "settings revision conflict"}));
  const std::string lang = LoadDesktopAppearanceConfigState(user)->config.desktop.language;
  EXPECT_TRUE(lang == "zh" || lang == "zh-TW") << lang;
}

}  // namespace
}  // namespace kestrune::desktop
