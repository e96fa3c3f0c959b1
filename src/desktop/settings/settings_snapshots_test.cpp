// Settings snapshots over real folders: the store's safety checks, the strict reading
// of documents, retention, capture and apply of real configurations, the change
// lists, and a table of secrets and paths none of which may reach a document.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "base/filepath.h"
#include "base/hash.h"
#include "base/strings.h"
#include "base/test_wait.h"
#include "config/load.h"
#include "desktop/core/state_test_util.h"
#include "desktop/settings/settings_area.h"
#include "desktop/settings/settings_pages.h"
#include "desktop/settings/settings_pages_test_util.h"
#include "desktop/settings/settings_snapshots.h"
#include "desktop/tabs/tab.h"
#include "event/event.h"
#include "fileutil/temp_file.h"
#include "fileutil/test_util.h"

namespace kestrune::desktop {
namespace {

using testing::PrivateRootsTest;
using testing::SettingsPagesTest;

const std::string kSourceRevision(64, 'a');

std::string SnapID(int n) { return "snap_" + Sprintf("%032x", n); }

SettingsSnapshotDocument Doc(int n, bool automatic, const std::string& reason = "") {
  SettingsSnapshotDocument d;
  d.version = 1;
  d.id = SnapID(n);
  d.scope_id = SettingsSnapshotGlobalScopeID();
  d.created_at = 1000 + n;
  d.reason = reason.empty() ? (automatic ? "automatic" : "manual") : reason;
  d.automatic = automatic;
  d.source_revision = kSourceRevision;
  d.settings = CaptureSettingsSnapshotPayload(config::Default());
  return d;
}

mode_t FileModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// A store in private roots, filled by hand as another writer (or the user) would.
class SnapshotStoreTest : public PrivateRootsTest {
 protected:
  std::string ScopeID() const { return SettingsSnapshotGlobalScopeID(); }
  std::string Dir() const { return SettingsSnapshotScopeDir(ScopeID()); }
  void Lay(const std::string& name, const std::string& text, mode_t mode = 0600) {
    ASSERT_FALSE(EnsureSettingsSnapshotScopeDirectory(ScopeID()));
    fileutil::testing::WriteFileOrDie(Dir() + "/" + name, text, mode);
  }
  void Lay(const SettingsSnapshotDocument& d) { Lay(d.id + ".json", MustMarshal(Json(d))); }
  static AuthorizedSettingsScope Scope() {
    AuthorizedSettingsScope s;
    s.id = "ss_" + std::string(32, '1');
    s.kind = "global";
    s.tab_id = "tab";
    s.skill_profile = "standard";
    return s;
  }
  Result<SettingsSnapshotCreated> Create(bool automatic, const std::string& reason = "",
                                         const SettingsSnapshotPayload& payload = CaptureSettingsSnapshotPayload(config::Default())) {
    SettingsSnapshotCreateRequest r;
    r.source_revision = kSourceRevision;
    r.reason = reason.empty() ? (automatic ? "automatic" : "manual") : reason;
    r.automatic = automatic;
    r.payload = payload;
    return CreateSettingsSnapshotDocument(Scope(), r, hooks_);
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(Dir())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  SettingsSnapshotHooks hooks_;
};

TEST_F(SnapshotStoreTest, TheFoldersAreMadeOwnerOnlyAndAnyStrayEntryMakesTheStoreCorrupt) {
  auto empty = ReadSettingsSnapshotDocuments(ScopeID(), false);
  ASSERT_TRUE(empty) << empty.error().Text();
  EXPECT_TRUE(empty->views.empty());
  EXPECT_FALSE(std::filesystem::exists(SettingsSnapshotBaseDir())) << "a read makes nothing";
  auto made = Create(false);
  ASSERT_TRUE(made) << made.error().Text();
  EXPECT_EQ(FileModeOf(SettingsSnapshotBaseDir()), 0700u);
  EXPECT_EQ(FileModeOf(Dir()), 0700u);
  EXPECT_EQ(FileModeOf(made->path), 0600u);
  EXPECT_EQ(Names(), std::vector<std::string>{made->view.id + ".json"});

  for (const char* stray : {"notes.txt", ".DS_Store", "sub", "snap_nothex.json"}) {
    SCOPED_TRACE(stray);
    if (std::string_view(stray) == "sub") {
      ASSERT_EQ(::mkdir((Dir() + "/sub").c_str(), 0700), 0);
    } else {
      Lay(stray, "{}");
    }
    for (bool create : {false, true})
      EXPECT_EQ(ReadSettingsSnapshotDocuments(ScopeID(), create).error().Text(), "settings snapshot is corrupt");
    EXPECT_EQ(Create(false).error().Text(), "settings snapshot is corrupt");
    std::filesystem::remove_all(Dir() + "/" + stray);
  }
  ASSERT_EQ(::chmod(Dir().c_str(), 0755), 0);
  EXPECT_EQ(ReadSettingsSnapshotDocuments(ScopeID(), false).error().Text(),
            "settings snapshot storage is unavailable");
  EXPECT_TRUE(ReadSettingsSnapshotDocuments(ScopeID(), true)) << "a creating read tightens it";
  EXPECT_EQ(FileModeOf(Dir()), 0700u);
}

// A writer killed in the middle of its durable write leaves its temporary file; the
// next reader, under the same configuration lock, sweeps it instead of refusing.
TEST_F(SnapshotStoreTest, ALeftoverOfAKilledWriterIsSweptAndTheStoreReadsAgain) {
  ASSERT_TRUE(Create(false));
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(report[0]);
    hooks_.write = [&](const std::string& path, std::string_view data) -> Error {
      const std::string dir = filepath::Dir(path);
      const int dirfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
      auto temp = fileutil::detail::CreateLockedTemp(dirfd, dir, fileutil::detail::AtomicTempNames(filepath::Base(path)), 0600);
      if (temp.err || temp.exhausted) ::_exit(3);
      (void)!::write(temp.temp.file().fd(), data.data(), data.size() / 2);
      (void)!::write(report[1], "w", 1);
      for (;;) ::pause();
    };
    (void)Create(false);
    ::_exit(4);
  }
  ::close(report[1]);
  struct pollfd p = {report[0], POLLIN, 0};
  char c = 0;
  ASSERT_EQ(::poll(&p, 1, kTestEventWaitMs), 1) << "the child's write to begin";
  ASSERT_EQ(::read(report[0], &c, 1), 1);
  ::close(report[0]);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_EQ(Names().size(), 2u) << "the document and the leftover";
  auto store = ReadSettingsSnapshotDocuments(ScopeID(), false);
  ASSERT_TRUE(store) << store.error().Text();
  EXPECT_EQ(store->views.size(), 1u);
  EXPECT_EQ(Names().size(), 1u) << "swept";
  EXPECT_TRUE(Create(true));
}

TEST_F(SnapshotStoreTest, EveryDocumentThatBreaksARuleReadsAsCorrupt) {
  const SettingsSnapshotDocument good = Doc(1, false);
  const std::string text = MustMarshal(Json(good));
  auto replace = [&](const std::string& from, const std::string& to) {
    std::string t = text;
    const size_t at = t.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return t.replace(at, from.size(), to);
  };
  auto with = [&](const std::function<void(SettingsSnapshotDocument&)>& edit) {
    SettingsSnapshotDocument d = good;
    edit(d);
    return MustMarshal(Json(d));
  };
  struct Case {
    const char* name;
    std::string text;
    mode_t mode = 0600;
    bool link = false;
    std::string want = "settings snapshot is corrupt";
  };
  const Case cases[] = {
      {"valid", text, 0600, false, ""},
      {"an explicit empty domain", replace("\"reason\":\"manual\",", "\"reason\":\"manual\",\"domain\":\"\","), 0600, false, ""},
      {"mode 0644", text, 0644},
      {"a link to a valid document", text, 0600, true},
      {"one byte", "{"},
      {"262,145 bytes", text + std::string(262145 - text.size(), ' ')},
      {"a key repeated in another case", replace("\"version\":1,", "\"version\":1,\"Version\":1,")},
      {"an extra top-level key", replace("\"version\":1,", "\"version\":1,\"note\":\"x\",")},
      {"a key inside settings that matches no field", replace("\"general\":{", "\"general\":{\"font\":\"x\",")},
      {"a null member", replace("\"reason\":\"manual\"", "\"reason\":null")},
      {"text after the object", text + " {}"},
      {"before-network-change for the sandbox",
       with([](auto& d) { d.automatic = true, d.reason = "before-network-change", d.domain = "sandbox"; })},
      {"a manual document with a trigger field", with([](auto& d) { d.domain = "general", d.trigger_field = "general-language"; })},
      {"an automatic trigger of another domain",
       with([](auto& d) { d.automatic = true, d.reason = "before-network-change", d.domain = "network", d.trigger_field = "sandbox-bash"; })},
      {"version 2", with([](auto& d) { d.version = 2; })},
      {"another scope id", with([](auto& d) { d.scope_id = "ss_" + std::string(32, 'b'); })},
      {"an upper-case revision", with([](auto& d) { d.source_revision = std::string(64, 'A'); })},
      {"a planner model that is a path", with([](auto& d) { d.settings.models.planner_model = "/home/me/model"; })},
      {"status-bar items repeated", with([](auto& d) { d.settings.general.status_bar_items = {"model", "model"}; })},
      {"an unknown status-bar item", with([](auto& d) { d.settings.general.status_bar_items = {"model", "weather"}; })},
      {"129 rules", with([](auto& d) { d.settings.permissions.allow = std::vector<std::string>(129, "Read"); })},
      {"a port out of range", with([](auto& d) { d.settings.network.port = 70000; })},
      {"an unknown theme", with([](auto& d) { d.settings.appearance.theme = "neon"; })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(SettingsSnapshotBaseDir());
    if (c.link) {
      ASSERT_FALSE(EnsureSettingsSnapshotScopeDirectory(ScopeID()));
      fileutil::testing::WriteFileOrDie(dir_.Join("valid.json"), c.text, 0600);
      ASSERT_EQ(::symlink(dir_.Join("valid.json").c_str(), (Dir() + "/" + good.id + ".json").c_str()), 0);
    } else {
      Lay(good.id + ".json", c.text, c.mode);
    }
    auto doc = ReadSettingsSnapshotDocument(ScopeID(), good.id);
    if (c.want.empty()) {
      EXPECT_TRUE(doc) << doc.error().Text();
      continue;
    }
    ASSERT_FALSE(doc);
    EXPECT_EQ(doc.error().Text(), c.want);
    EXPECT_EQ(ReadSettingsSnapshotDocuments(ScopeID(), false).error().Text(), c.want);
  }
  EXPECT_EQ(ReadSettingsSnapshotDocument(ScopeID(), good.id + " ").error().Text(), "settings snapshot not found");
  EXPECT_EQ(ReadSettingsSnapshotDocument(ScopeID(), "snap_" + std::string(32, 'A')).error().Text(),
            "invalid settings snapshot id");
  EXPECT_EQ(ReadSettingsSnapshotDocument("ss_bad", good.id).error().Text(), "invalid settings snapshot id");
}

TEST_F(SnapshotStoreTest, RetentionKeepsFifteenManualAndTwentyInAll) {
  struct Case {
    const char* name;
    int manual, automatic;
    bool ask_automatic;
    std::string err;
    int evicted = -1;  // the n of the document the creation evicts
  };
  const Case cases[] = {
      {"15 manual and 5 automatic refuse a manual one", 15, 5, false, "manual settings snapshot retention is full"},
      {"15 manual and 5 automatic: an automatic one replaces the oldest automatic", 15, 5, true, "", 15},
      {"14 manual and 6 automatic take a manual one, evicting the oldest automatic", 14, 6, false, "", 14},
      {"20 manual placed by hand refuse an automatic one", 20, 0, true, "settings snapshot retention is full"},
      {"20 manual placed by hand refuse a manual one", 20, 0, false, "manual settings snapshot retention is full"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(SettingsSnapshotBaseDir());
    int n = 0;
    for (int i = 0; i < c.manual; ++i) Lay(Doc(n++, false));
    for (int i = 0; i < c.automatic; ++i) Lay(Doc(n++, true));
    const std::vector<std::string> before = Names();
    auto made = Create(c.ask_automatic);
    if (!c.err.empty()) {
      ASSERT_FALSE(made);
      EXPECT_EQ(made.error().Text(), c.err);
      EXPECT_EQ(Names(), before);
      continue;
    }
    ASSERT_TRUE(made) << made.error().Text();
    EXPECT_FALSE(std::filesystem::exists(Dir() + "/" + SnapID(c.evicted) + ".json"));
    auto store = ReadSettingsSnapshotDocuments(ScopeID(), false);
    ASSERT_TRUE(store);
    EXPECT_EQ(store->documents.size(), 20u);
    EXPECT_EQ(store->views.front().id, made->view.id) << "the newest lists first";
    const SettingsSnapshotCapacityView cap = SettingsSnapshotCapacity(store->documents);
    if (!c.ask_automatic) {
      EXPECT_EQ(cap.manual, 15);
      EXPECT_FALSE(cap.manual_ready);
      EXPECT_TRUE(cap.automatic_ready);
    }
  }
  {
    SCOPED_TRACE("a deferred eviction hands the victim back and removes nothing");
    std::filesystem::remove_all(SettingsSnapshotBaseDir());
    for (int i = 0; i < 20; ++i) Lay(Doc(i, i >= 10));
    SettingsSnapshotCreateRequest r{kSourceRevision, "automatic", "", true, "", CaptureSettingsSnapshotPayload(config::Default()), true};
    auto made = CreateSettingsSnapshotDocument(Scope(), r, hooks_);
    ASSERT_TRUE(made) << made.error().Text();
    EXPECT_EQ(made->victim_path, Dir() + "/" + SnapID(10) + ".json");
    EXPECT_EQ(Names().size(), 21u);
  }
}

TEST_F(SnapshotStoreTest, CreationIsOrderedAndFailsWhole) {
  hooks_.now_millis = [] { return int64_t{5000}; };
  auto first = Create(false);
  auto second = Create(false);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->view.created_at, 5000);
  EXPECT_EQ(second->view.created_at, 5001) << "strictly newer than every stored one";
  auto store = ReadSettingsSnapshotDocuments(ScopeID(), false);
  ASSERT_TRUE(store);
  EXPECT_EQ(store->views.front().id, second->view.id);

  SettingsSnapshotPayload many = CaptureSettingsSnapshotPayload(config::Default());
  many.permissions.allow = std::vector<std::string>(129, "Read");
  EXPECT_EQ(Create(false, "", many).error().Text(), "settings snapshot is corrupt");
  EXPECT_EQ(Create(false, "before-network-change").error().Text(), "settings snapshot is corrupt");
  EXPECT_EQ(Create(true, "manual").error().Text(), "settings snapshot is corrupt");
  const std::vector<std::string> before = Names();
  hooks_.write = [](const std::string& path, std::string_view data) -> Error {
    fileutil::testing::WriteFileOrDie(path, std::string(data.substr(0, 10)), 0600);  // what a full disk leaves
    return Error::New("write: no space left on device");
  };
  auto full = Create(true);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().Text(), "settings snapshot storage is unavailable");
  EXPECT_EQ(Names(), before) << "nothing is left behind";
  hooks_.write = nullptr;
  hooks_.new_id = []() -> Result<std::string> { return Fail(Error::New("random source failed")); };
  EXPECT_EQ(Create(true).error().Text(), "settings snapshot storage is unavailable");
  AuthorizedSettingsScope project = Scope();
  project.kind = "project";
  SettingsSnapshotCreateRequest r{kSourceRevision, "manual", "", false, "", many, false};
  EXPECT_EQ(CreateSettingsSnapshotDocument(project, r, {}).error().Text(), "settings snapshot storage is unavailable");
}

// ---- Capture, apply and changes over real configurations ----

class SnapshotPayloadTest : public SettingsPagesTest {
 protected:
  config::Config Cfg(const std::string& text) {
    auto cfg = config::DecodeForEditStrictWithoutCredentials(text);
    EXPECT_TRUE(cfg) << cfg.error().Text();
    return cfg ? *cfg : config::Config();
  }
};

TEST_F(SnapshotPayloadTest, CaptureNormalisesWhatItKeepsAndLeavesOutWhatItMayNot) {
  struct Case {
    const char* name;
    std::string toml;
    std::function<void(const SettingsSnapshotPayload&)> check;
  };
  const Case cases[] = {
      {"a port of 70000", "[network.proxy]\nport = 70000\n", [](const auto& p) { EXPECT_EQ(p.network.port, 0); }},
      {"a port of -1", "[network.proxy]\nport = -1\n", [](const auto& p) { EXPECT_EQ(p.network.port, 0); }},
      {"SOCKS5H", "[network.proxy]\ntype = \"SOCKS5H\"\n", [](const auto& p) { EXPECT_EQ(p.network.type, "socks5h"); }},
      {"an empty type", "[network.proxy]\ntype = \"\"\n", [](const auto& p) { EXPECT_EQ(p.network.type, "socks5"); }},
      {"Ask", "[agent]\nauto_plan = \"Ask\"\n", [](const auto& p) { EXPECT_EQ(p.models.auto_plan, "on"); }},
      {"maybe", "[agent]\nauto_plan = \"maybe\"\n", [](const auto& p) { EXPECT_EQ(p.models.auto_plan, "off"); }},
      {"ENFORCE", "[sandbox]\nbash = \"ENFORCE\"\n", [](const auto& p) { EXPECT_EQ(p.sandbox.bash, "enforce"); }},
      {"zh-TW", "[desktop]\nlanguage = \"zh-TW\"\n", [](const auto& p) { EXPECT_EQ(p.general.language, "zh-TW"); }},
      {"check-updates unset", "", [](const auto& p) { EXPECT_TRUE(p.updates.check_updates); }},
      {"a planner model under a home directory", "[agent]\nplanner_model = \"/home/me/weights.gguf\"\n",
       [](const auto& p) { EXPECT_FALSE(p.models.planner_model.has_value()); }},
      {"an allow list with one absolute path argument",
       "[permissions]\nallow = [\"Read\", \"Edit(/etc/passwd)\"]\nask = [\"Bash(ls)\"]\n", [](const auto& p) {
         EXPECT_FALSE(p.permissions.allow.has_value());
         EXPECT_EQ(p.permissions.ask, std::optional<std::vector<std::string>>({"Bash(ls)"}));
       }},
      {"a custom interface font named by a path",
       "[desktop]\nui_font = \"custom\"\nui_font_custom = \"/usr/share/fonts/x.ttf\"\n", [](const auto& p) {
         EXPECT_EQ(p.appearance.ui_font, "system");
         EXPECT_EQ(p.appearance.ui_font_custom, "");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const config::Config cfg = Cfg(c.toml);
    const SettingsSnapshotPayload p = CaptureSettingsSnapshotPayload(cfg);
    c.check(p);
    EXPECT_FALSE(ValidateSettingsSnapshotPayload(p)) << "whatever is captured can be stored";
  }
  const config::Config paths = Cfg("[agent]\nplanner_model = \"/home/me/weights.gguf\"\n"
                                   "[permissions]\nallow = [\"Edit(/etc/passwd)\"]\nask = [\"Bash(ls)\"]\n"
                                   "[desktop]\nui_font = \"custom\"\nui_font_custom = \"/usr/share/fonts/x.ttf\"\n");
  EXPECT_EQ(ValidateSettingsSnapshotRecoveryCoverage(&paths, "before-permissions-change", "permissions",
                                                     "permissions-allow").Text(),
            "settings change cannot be safely recovered");
  EXPECT_FALSE(ValidateSettingsSnapshotRecoveryCoverage(&paths, "before-permissions-change", "permissions",
                                                        "permissions-ask"));
  EXPECT_TRUE(ValidateSettingsSnapshotRecoveryCoverage(&paths, "before-bulk-restore", "", ""));
  const config::Config fonts_only = Cfg("[desktop]\nui_font = \"custom\"\nui_font_custom = \"/usr/share/fonts/x.ttf\"\n");
  EXPECT_TRUE(ValidateSettingsSnapshotRecoveryCoverage(&fonts_only, "before-bulk-restore", "", ""))
      << "an unsafe custom font alone limits a bulk restore";
  EXPECT_FALSE(ValidateSettingsSnapshotRecoveryCoverage(&fonts_only, "automatic", "", ""));
  EXPECT_TRUE(ValidateSettingsSnapshotRecoveryCoverage(nullptr, "automatic", "", ""));
}

TEST_F(SnapshotPayloadTest, ApplyRestoresWhatWasCapturedAndNothingElse) {
  const config::Config before =
      Cfg("[desktop]\nlanguage = \"zh-TW\"\ntheme = \"dark\"\n[agent]\nplanner_model = \"/home/me/p\"\n"
          "[permissions]\nmode = \"deny\"\nallow = [\"Read\"]\n[sandbox]\nbash = \"enforce\"\n");
  const SettingsSnapshotPayload p = CaptureSettingsSnapshotPayload(before);
  config::Config now = Cfg("[agent]\nplanner_model = \"loop/m\"\n[network]\nproxy_url = \"http://keep.example:1\"\n"
                           "[network.proxy]\npassword = \"kept\"\n[sandbox]\nallow_write = [\"/keep\"]\n");
  ASSERT_FALSE(ApplySettingsSnapshotPayload(now, p));
  EXPECT_EQ(now.desktop.language, "zh-TW");
  EXPECT_EQ(now.desktop.theme, "dark");
  EXPECT_EQ(now.permissions.mode, "deny");
  EXPECT_EQ(now.permissions.allow, std::vector<std::string>{"Read"});
  EXPECT_EQ(now.sandbox.bash, "enforce");
  EXPECT_EQ(now.agent.planner_model, "loop/m") << "an uncaptured value keeps the current one";
  EXPECT_EQ(now.network.proxy_url, "http://keep.example:1");
  EXPECT_EQ(now.network.proxy.password, "kept");
  EXPECT_EQ(now.sandbox.allow_write, std::vector<std::string>{"/keep"});
  EXPECT_EQ(now.desktop.check_updates, std::optional<bool>(true)) << "explicit after a restore";
  for (const auto& ch : SettingsSnapshotChanges(CaptureSettingsSnapshotPayload(now), p)) {
    EXPECT_NE(ch.field, "models-planner-model");
  }

  // Items the configuration would normalise differently (a repeat, an unknown one, a
  // blank around a name) are not what capture writes.
  for (const std::vector<std::string>& items : std::vector<std::vector<std::string>>{
           {"model", "model"}, {"model", "weather"}, {" model"}, {}}) {
    SettingsSnapshotPayload odd = p;
    odd.general.status_bar_items = items;
    config::Config untouched = now;
    EXPECT_EQ(ApplySettingsSnapshotPayload(untouched, odd).Text(), "settings snapshot is corrupt");
    EXPECT_EQ(untouched, now) << "refused before anything is written";
  }
}

TEST_F(SnapshotPayloadTest, TheChangeListNamesEveryFieldInItsOrderShowsHarmlessValuesAndHidesRules) {
  const SettingsSnapshotPayload a = CaptureSettingsSnapshotPayload(config::Default());
  EXPECT_TRUE(SettingsSnapshotChanges(a, a).empty());
  SettingsSnapshotPayload b = a;
  b.general = {"zh", "classic", "quit", "compact", "icon", {"model"}, "yolo", !a.general.expand_thinking};
  b.general.status_bar_items = {"model"};
  b.models = {"m/x", "fixed", "m/x", "m/p", "m/s", "high", a.models.auto_plan == "on" ? "off" : "on"};
  b.permissions = {"deny", std::vector<std::string>{"Read"}, std::vector<std::string>{"Read"},
                   std::vector<std::string>{"Read"}};
  b.sandbox = {"enforce", !a.sandbox.network, "bash"};
  b.network = {"custom", "http", 8080};
  b.appearance = {"dark", "ocean", "compact", "large", "custom", "Inter", "custom", "Fira", 16, "reduced", "high", "reduced"};
  b.updates.check_updates = !a.updates.check_updates;
  const std::vector<SettingsSnapshotChangeView> changes = SettingsSnapshotChanges(a, b);
  std::vector<std::string> got;
  for (const auto& c : changes) {
    got.push_back(c.domain + " " + c.field + (c.values_hidden ? " hidden" : " " + c.before_state + ">" + c.after_state));
    if (c.values_hidden) {
      EXPECT_TRUE(c.before_state.empty() && c.after_state.empty());
    }
  }
  // The rule lists may quote a command with a token in it: they alone stay hidden.
  const std::string knowledge_before =
      a.models.knowledge_model_mode.value_or("") == "fixed" ? a.models.knowledge_model_ref.value_or("")
                                                            : a.models.knowledge_model_mode.value_or("");
  const std::vector<std::string> want = {
      "general general-language language:" + a.general.language + ">language:zh",
      "general general-layout-style layout:" + a.general.layout_style + ">layout:classic",
      "general general-close-behavior close:" + a.general.close_behavior + ">close:quit",
      "general general-display-mode display:" + a.general.display_mode + ">display:compact",
      "general general-status-bar-style statusbar:" + a.general.status_bar_style + ">statusbar:icon",
      "general general-status-bar-items items:" + strings::Join(a.general.status_bar_items, ", ") + ">items:model",
      "general general-default-tool-approval-mode approval:" + a.general.default_tool_approval_mode + ">approval:yolo",
      std::string("general general-expand-thinking ") + (a.general.expand_thinking ? "boolean:on>boolean:off" : "boolean:off>boolean:on"),
      "models default-new-session-model model:" + a.models.default_model.value_or("") + ">model:m/x",
      "models knowledge-model model:" + knowledge_before + ">model:m/x",
      "models models-planner-model model:" + a.models.planner_model.value_or("") + ">model:m/p",
      "models models-subagent-model model:" + a.models.subagent_model.value_or("") + ">model:m/s",
      "models models-subagent-effort effort:" + a.models.subagent_effort.value_or("") + ">effort:high",
      "models models-auto-plan autoplan:" + a.models.auto_plan + ">autoplan:" + b.models.auto_plan,
      "permissions permissions-mode permission:ask>permission:deny",
      "permissions permissions-allow hidden",
      "permissions permissions-ask hidden",
      "permissions permissions-deny hidden",
      "sandbox sandbox-bash sandbox:off>sandbox:enforce",
      std::string("sandbox sandbox-network ") + (a.sandbox.network ? "boolean:on>boolean:off" : "boolean:off>boolean:on"),
      "sandbox sandbox-shell shell:auto>shell:bash",
      "network network-proxy-mode proxy:" + a.network.proxy_mode + ">proxy:custom",
      "network network-type proxytype:socks5>proxytype:http",
      "network network-port port:" + std::to_string(a.network.port) + ">port:8080",
      "appearance appearance-theme theme:" + a.appearance.theme + ">theme:dark",
      "appearance appearance-theme-style themestyle:" + a.appearance.theme_style + ">themestyle:ocean",
      "appearance appearance-density density:" + a.appearance.density + ">density:compact",
      "appearance interface-scale scale:" + a.appearance.scale + ">scale:large",
      "appearance appearance-ui-font font:" + a.appearance.ui_font + ">font:Inter",
      "appearance appearance-code-font font:" + a.appearance.code_font + ">font:Fira",
      "appearance appearance-code-size size:" + std::to_string(a.appearance.code_size) + ">size:16",
      "appearance appearance-motion motion:" + a.appearance.motion + ">motion:reduced",
      "appearance appearance-contrast contrast:" + a.appearance.contrast + ">contrast:high",
      "appearance appearance-transparency transparency:" + a.appearance.transparency + ">transparency:reduced",
      std::string("updates updates-check-updates ") + (a.updates.check_updates ? "boolean:on>boolean:off" : "boolean:off>boolean:on"),
  };
  EXPECT_EQ(got, want);
  SettingsSnapshotPayload no_default = b;
  no_default.models.default_model.reset();
  SettingsSnapshotPayload other_default = b;
  other_default.models.default_model = "z/z";
  for (const auto& c : SettingsSnapshotChanges(other_default, no_default)) {
    EXPECT_NE(c.field, "default-new-session-model");
  }
  EXPECT_EQ(SettingsSnapshotRecoverableFieldCount(b), 35);
  EXPECT_EQ(SettingsSnapshotRecoverableFieldCount(no_default), 34);
}

// A fixed knowledge model of the user's own provider is stored and read back, and a
// restore resolves it in the configuration it restores into.
TEST_F(SnapshotPayloadTest, AFixedKnowledgeModelIsResolvedOnlyWhereItIsRestored) {
  const config::Config mine = Cfg(ProviderTable("mine", "k") + "[knowledge]\nmodel_mode = \"fixed\"\nmodel = \"mine/k\"\n");
  const SettingsSnapshotPayload p = CaptureSettingsSnapshotPayload(mine);
  ASSERT_EQ(p.models.knowledge_model_ref.value_or(""), "mine/k");
  EXPECT_FALSE(ValidateSettingsSnapshotPayload(p)) << "the defaults know no such provider, yet it validates";
  config::Config into = Cfg(ProviderTable("mine", "k"));
  ASSERT_FALSE(ApplySettingsSnapshotPayload(into, p));
  EXPECT_EQ(into.knowledge, (config::KnowledgeConfig{"fixed", "mine/k"}));
  config::Config without = Cfg("");
  Error err = ApplySettingsSnapshotPayload(without, p);
  EXPECT_TRUE(err.Is(kErrSettingsSnapshotCorrupt));
  EXPECT_EQ(err.Text(), "settings snapshot is corrupt: unknown model \"mine/k\"");
}

// No secret and no path a configuration holds reaches a snapshot document, its view
// or the change list built against it.
TEST_F(SnapshotPayloadTest, NoSecretAndNoPathReachesASnapshot) {
  WriteUser(ProviderTable("loop", "m") +
            "[providers.headers]\nAuthorization = \"Bearer HEADERSECRET\"\n"
            "X-Api-Key = \"HDRKEY456\"\n"
            "[agent]\nplanner_model = \"/home/alice/models/private.gguf\"\nsubagent_model = \"C:\\\\Users\\\\alice\\\\m\"\n"
            "subagent_effort = \"\\\\\\\\server\\\\share\"\n"
            "[knowledge]\nmodel_mode = \"fixed\"\nmodel = \"/var/secret/model\"\n"
            "[permissions]\nallow = [\"Edit(/home/alice/.ssh/id_rsa)\"]\ndeny = [\"Read(\\\\\\\\host\\\\c)\"]\n"
            "[sandbox]\nworkspace_root = \"/home/alice/work\"\nallow_write = [\"/home/alice/PRIVATEDIR\"]\n"
            "[tools.shell]\nprefer = \"bash\"\npath = \"/opt/SHELLPATH/bash\"\n"
            "[network]\nproxy_url = \"http://PROXYUSER:PROXYPASS@proxy.example:1\"\nno_proxy = \"NOPROXYHOST\"\n"
            "[network.proxy]\nserver = \"SERVERHOST\"\nusername = \"PROXYNAME\"\npassword = \"PROXYPASSWORD\"\n"
            "[desktop]\nui_font = \"custom\"\nui_font_custom = \"/Users/alice/Fonts/secret.ttf\"\n"
            "code_font = \"custom\"\ncode_font_custom = \"D:\\\\fonts\\\\code.ttf\"\n"
            "[bot.feishu]\napp_id = \"BOTAPPID\"\nverification_token = \"BOTVERIFY\"\napp_secret_env = \"BOTSECRETENV\"\n");
  AddTab("tab_a", "global");
  auto state = LoadDesktopAppearanceConfigState(UserPath());
  ASSERT_TRUE(state) << state.error().Text();
  const SettingsSnapshotPayload p = CaptureSettingsSnapshotPayload(state->config);
  SettingsSnapshotCreateRequest r{state->revision, "manual", "", false, "", p, false};
  auto made = app_->settings().pages().CreateSettingsSnapshotPayloadLocked(Authorized(), r);
  ASSERT_TRUE(made) << made.error().Text();
  const std::string file = fileutil::testing::ReadFileOrDie(made->path);
  const std::string views = Json(made->view).dump() +
                            Json(SettingsSnapshotChanges(CaptureSettingsSnapshotPayload(config::Default()), p)).dump();
  for (const char* secret :
       {"sk-loop", "HEADERSECRET", "HDRKEY", "/home/", "alice", "Users", "server", "share", "/var/", "id_rsa",
        "host", "PRIVATEDIR", "SHELLPATH", "PROXYUSER", "PROXYPASS", "proxy.example", "NOPROXYHOST", "SERVERHOST",
        "PROXYNAME", "secret.ttf", "code.ttf", "BOTAPPID", "BOTVERIFY", "BOTSECRETENV", "loop"}) {
    EXPECT_EQ(file.find(secret), std::string::npos) << secret << " in " << file;
    EXPECT_EQ(views.find(secret), std::string::npos) << secret;
  }
  auto doc = ReadSettingsSnapshotDocument(SettingsSnapshotGlobalScopeID(), made->view.id);
  ASSERT_TRUE(doc) << doc.error().Text();
  EXPECT_EQ(doc->settings, p);
  EXPECT_FALSE(ValidateSettingsSnapshotRecoveryCoverage(&state->config, "before-network-change", "network",
                                                        "network-port"));
  EXPECT_TRUE(ValidateSettingsSnapshotRecoveryCoverage(&state->config, "before-network-change", "network",
                                                       "network-proxy-url"));
}

}  // namespace
}  // namespace kestrune::desktop
