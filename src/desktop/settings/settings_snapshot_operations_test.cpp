// The snapshot operations and the diagnostics through an App made with the program's
// services, over real files: refusals that touch nothing, a restore that can itself
// be undone, a restore whose new file does not load, and the diagnostics page.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/strings.h"
#include "desktop/settings/settings_area.h"
#include "desktop/settings/settings_domains.h"
#include "desktop/settings/settings_mutation_payload.h"
#include "desktop/settings/settings_pages.h"
#include "desktop/settings/settings_pages_test_util.h"
#include "desktop/settings/settings_snapshot_operations.h"
#include "desktop/settings/settings_writes.h"
#include "desktop/tabs/tab.h"
#include "event/event.h"
#include "fileutil/test_util.h"
#include "i18n/language.h"
#include "i18n/messages.h"
#include "i18n/shown.h"
#include "i18n/testing.h"
#include "platform/shell/bridge.h"

namespace kestrune::desktop {
namespace {

using testing::SettingsPagesTest;

// Helpers over the base fixture's app and files: they look into the snapshot folder, put documents
// there by hand, or call the pages with the revision current at that moment.
class SnapshotOperationsTest : public SettingsPagesTest {
 protected:
  std::vector<std::string> StoreNames() const {
    std::vector<std::string> out;
    // A missing folder counts as an empty store; directory_iterator would throw on it, and several
    // tests start before the first snapshot is made.
    if (!std::filesystem::exists(SnapshotDir())) return out;
    for (const auto& e : std::filesystem::directory_iterator(SnapshotDir())) out.push_back(e.path().filename().string());
    // The iteration order of a directory is unspecified, so the names are sorted to let two
    // listings be compared with ==.
    std::sort(out.begin(), out.end());
    return out;
  }
  // Writes a manual document straight into the store's folder, past CreateSettingsSnapshot and its
  // limits. That is how a test gets twenty manual documents where the manual limit is 15. It
  // returns void because ASSERT_FALSE needs that.
  void LayManual(int n) {
    SettingsSnapshotDocument d;
    d.version = 1;
    // The id is "snap_" and 32 lower-case hex digits: 3 gives 31 zeros and a 3, and 19 ends in 13.
    // Different numbers therefore give different files.
    d.id = "snap_" + Sprintf("%032x", n);
    d.scope_id = SettingsSnapshotGlobalScopeID();
    d.created_at = 1000 + n;
    d.reason = "manual";
    // Has the length and the lower-case hex form of a revision but belongs to no file of the test.
    d.source_revision = std::string(64, 'a');
    d.settings = CaptureSettingsSnapshotPayload(config::Default());
    ASSERT_FALSE(EnsureSettingsSnapshotScopeDirectory(d.scope_id));
    fileutil::testing::WriteFileOrDie(SnapshotDir() + "/" + d.id + ".json", MustMarshal(Json(d)), 0600);
  }
  Result<SettingsSnapshotView> Manual() {
    return app_->settings().pages().CreateSettingsSnapshot({Global(), "manual", "", Revision(), false});
  }
  // Without a revision the one current at the call is used, so the restore gets past the conflict
  // check. Pass one to test a stale or malformed revision.
  Result<SettingsSummaryView> Restore(const std::string& id, std::optional<std::string> revision = {}) {
    return app_->settings().pages().RestoreSettingsSnapshot({Global(), id, revision.value_or(Revision())});
  }
  // Goes through MutateSettings rather than writing the file, so the language the back end speaks
  // changes along with the setting.
  Result<SettingsDomainView> SetLanguage(const std::string& lang) {
    SettingsMutationRequest r;
    r.scope = Global();
    r.page = "general";
    r.field_id = "general-language";
    r.operation = "set";
    r.expected_revision = Revision();
    r.general = SettingsGeneralMutation{};
    r.general->language = lang;
    return app_->settings().pages().MutateSettings(r);
  }
};

TEST_F(SnapshotOperationsTest, RefusalsTouchNothing) {
  WriteUser("[desktop]\nlanguage = \"en\"\n");
  AddTab("tab_a", "project");
  ASSERT_TRUE(Manual());
  // One snapshot exists, so the front name is its file. The first 37 characters are the id, 5 for
  // "snap_" and 32 hex digits, which cuts off ".json".
  const std::string id = StoreNames().front().substr(0, 37);
  const std::string file = *UserFile();
  const std::vector<std::string> names = StoreNames();
  const std::string r = Revision();
  // The two bad revisions differ in kind: upper is the current one in a form that is not accepted,
  // while outdated is well formed but belongs to other settings.
  const std::string upper = strings::ToUpper(r);
  const std::string outdated = AppearanceRevision("other", true);
  struct Case {
    const char* name;
    std::function<Error()> call;
    std::string err;
  };
  const SettingsScope project{"project", work_.path(), ""};
  const SettingsScope profile{"profile", work_.path(), "standard"};
  // Neighbouring cases tell the checks apart. Reason and domain that do not match read as a
  // corrupt snapshot, while the matching pair before-network-change and network gets further and
  // is refused as not recoverable. Likewise 32 times "e" is a valid id without a file, but a final
  // "E" makes the id itself invalid.
  const Case cases[] = {
      {"list, project scope", [&] { return ErrorOf(app_->settings().pages().ListSettingsSnapshots(project)); }, "settings scope unavailable"},
      {"create, profile scope", [&] { return ErrorOf(app_->settings().pages().CreateSettingsSnapshot({profile, "manual", "", r, false})); }, "settings scope unavailable"},
      {"delete, project scope", [&] { return app_->settings().pages().DeleteSettingsSnapshot({project, id, r}); }, "settings scope unavailable"},
      {"restore, project scope", [&] { return ErrorOf(app_->settings().pages().RestoreSettingsSnapshot({project, id, r})); }, "settings scope unavailable"},
      {"diagnostics, project scope", [&] { return ErrorOf(app_->settings().pages().SettingsDiagnostics(project)); }, "settings scope unavailable"},
      {"manual and automatic", [&] { return ErrorOf(app_->settings().pages().CreateSettingsSnapshot({Global(), "manual", "", r, true})); }, "settings snapshot is corrupt"},
      {"before-network-change for the sandbox", [&] { return ErrorOf(app_->settings().pages().CreateSettingsSnapshot({Global(), "before-network-change", "sandbox", r, true})); }, "settings snapshot is corrupt"},
      {"an upper-case revision", [&] { return ErrorOf(app_->settings().pages().CreateSettingsSnapshot({Global(), "manual", "", upper, false})); }, "settings revision conflict"},
      {"an outdated revision", [&] { return ErrorOf(app_->settings().pages().CreateSettingsSnapshot({Global(), "manual", "", outdated, false})); }, "settings revision conflict"},
      {"an automatic before-network-change from the page", [&] { return ErrorOf(app_->settings().pages().CreateSettingsSnapshot({Global(), "before-network-change", "network", r, true})); }, "settings change cannot be safely recovered"},
      {"delete of an id without a file", [&] { return app_->settings().pages().DeleteSettingsSnapshot({Global(), "snap_" + std::string(32, 'e'), r}); }, "settings snapshot not found"},
      {"delete of an upper-case id", [&] { return app_->settings().pages().DeleteSettingsSnapshot({Global(), "snap_" + std::string(31, 'e') + "E", r}); }, "invalid settings snapshot id"},
      {"delete with an outdated revision", [&] { return app_->settings().pages().DeleteSettingsSnapshot({Global(), id, outdated}); }, "settings revision conflict"},
      {"restore of an id without a file", [&] { return ErrorOf(Restore("snap_" + std::string(32, 'e'))); }, "settings snapshot not found"},
  };
  // The file and the folder are compared after each case, not once at the end, so a call that
  // wrote something is reported under its own name.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call().Text(), c.err);
    EXPECT_EQ(*UserFile(), file);
    EXPECT_EQ(StoreNames(), names);
  }
  {
    SCOPED_TRACE("a malformed revision is refused before any lock: the settings write lock is held meanwhile");
    std::mutex& write = app_->settings().writes().SettingsWriteMutex();
    std::lock_guard hold(write);
    // The call runs on a second thread because this one owns the write mutex, and locking a
    // std::mutex again from its owner is undefined behaviour.
    std::thread other([&] { EXPECT_EQ(ErrorOf(app_->settings().pages().CreateSettingsSnapshot({Global(), "manual", "", upper, false})).Text(),
                                      "settings revision conflict"); });
    // Joined while hold is still in force. Should the call ever wait for the write lock before
    // looking at the revision, this line would hang instead of reporting a failed expectation.
    other.join();
  }
}

// The settings pages' refusals as a whole as the page receives them through the
// bridge: in the interface's language with the other forms beside them, and of the
// kind the page knows each by (it reads the settings again after a conflict, and
// tries a read again while the tab is being replaced), so no page reads the words.
// The file and the snapshots stay as they were.
TEST_F(SnapshotOperationsTest, ARefusalAsAWholeReachesThePageInItsLanguageWithItsKind) {
  WriteUser("[desktop]\nlanguage = \"en\"\n");
  AddTab("tab_a", "project");
  ASSERT_TRUE(Manual());
  const std::string id = StoreNames().front().substr(0, 37);
  const std::string file = *UserFile();
  const std::vector<std::string> names = StoreNames();
  shell::Methods methods;
  // The methods are registered in a fresh table and called through Dispatch below, so the checks
  // see the reply text the bridge produces and not the Error a direct call returns.
  app_->settings().pages().AddMethods(methods);
  const std::string r = Revision();
  const std::string upper = strings::ToUpper(r);
  const std::string outdated = AppearanceRevision("other", true);
  const SettingsScope project{"project", work_.path(), ""};
  const SettingsScope profile{"profile", work_.path(), "standard"};
  // Builds a bridge message with a single argument, {"name": ..., "args": [arg]}. SettingsDomain
  // takes two arguments, so its case is written out in full.
  auto call = [](std::string name, Json arg) { return Json{{"name", name}, {"args", Json::array({arg})}}; };
  // A complete change that differs from an acceptable one just in its scope or revision. It asks
  // for zh while the file says en, so a change let through by mistake would show in the file
  // comparison.
  auto language = [](const SettingsScope& scope, const std::string& revision) {
    SettingsMutationRequest m;
    m.scope = scope;
    m.page = "general";
    m.field_id = "general-language";
    m.operation = "set";
    m.expected_revision = revision;
    m.general = SettingsGeneralMutation{};
    m.general->language = "zh";
    return Json(m);
  };
  struct Said {
    std::string en, zh, tw, kind;
  };
  const Said conflict{"settings revision conflict", "设置版本冲突", "設定版本衝突", "revision-conflict"};
  const Said scope{"settings scope unavailable", "设置范围不可用", "設定範圍無法使用", "scope-unavailable"};
  // The conflict cases go through four different methods, and the scope cases reach beyond project
  // and profile: an unknown kind is refused, and so is a global scope that carries a
  // workspaceRoot.
  const struct Case {
    const char* name;
    Json call;
    Said said;
  } cases[] = {
      {"a change against a revision the file no longer has", call("MutateSettings", language(Global(), outdated)), conflict},
      {"a change against no revision", call("MutateSettings", language(Global(), " ")), conflict},
      {"a snapshot against an upper-case revision",
       call("CreateSettingsSnapshot", Json(CreateSettingsSnapshotRequest{Global(), "manual", "", upper, false})), conflict},
      {"a snapshot against a revision the file no longer has",
       call("CreateSettingsSnapshot", Json(CreateSettingsSnapshotRequest{Global(), "manual", "", outdated, false})), conflict},
      {"a delete against a revision the file no longer has",
       call("DeleteSettingsSnapshot", Json(DeleteSettingsSnapshotRequest{Global(), id, outdated})), conflict},
      {"a restore against a revision the file no longer has",
       call("RestoreSettingsSnapshot", Json(DeleteSettingsSnapshotRequest{Global(), id, outdated})), conflict},
      {"the summary of the project scope", call("SettingsSummary", Json(project)), scope},
      {"a domain of the project scope", {{"name", "SettingsDomain"}, {"args", {Json(project), "general"}}}, scope},
      {"a change of the project scope", call("MutateSettings", language(project, r)), scope},
      {"the snapshots of the profile scope", call("ListSettingsSnapshots", Json(profile)), scope},
      {"the diagnostics of the project scope", call("SettingsDiagnostics", Json(project)), scope},
      {"a scope of no kind known", call("SettingsSummary", Json{{"kind", "everywhere"}}), scope},
      {"a global scope that names a folder", call("SettingsSummary", Json{{"kind", "global"}, {"workspaceRoot", work_.path()}}),
       scope},
  };
  // The cases run again under each of the three languages. This works on one setup because a
  // refused call leaves nothing behind, which the last two expectations of the inner loop confirm.
  for (const i18n::Messages* in : {&i18n::English(), &i18n::SimplifiedChinese(), &i18n::TraditionalChinese()}) {
    i18n::testing::ScopedInterface said(*in);
    // Serves as the key into forms below, so it has to be one of en, zh and zh-TW.
    const std::string active(i18n::ActiveLanguage());
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " in " + active);
      const std::string reply = shell::Dispatch(methods, Context::Background(), c.call.dump());
      Result<Json> parsed = ParseJson(reply);
      ASSERT_TRUE(parsed) << reply;
      const Json forms = {{"en", c.said.en}, {"zh", c.said.zh}, {"zh-TW", c.said.tw}};
      // The error is the one form for the active language, whereas forms holds the three together
      // and is the same in each round. Under Simplified Chinese a conflict reads "设置版本冲突" and
      // still carries the English text in forms.
      EXPECT_EQ(parsed->value("error", Json()), forms[active]) << reply;
      EXPECT_EQ(parsed->value("forms", Json()), forms) << reply;
      // The kind is compared with the same word in each language; the page relies on it to tell
      // refusals apart.
      EXPECT_EQ(parsed->value("kind", ""), c.said.kind) << reply;
      EXPECT_EQ(*UserFile(), file);
      EXPECT_EQ(StoreNames(), names);
    }
    // What the program checks for is the refusal itself, whatever its words.
    EXPECT_TRUE(ErrorOf(Restore(id, outdated)).Is(kErrSettingsRevisionConflict));
    EXPECT_TRUE(ErrorOf(app_->settings().pages().SettingsSummary(project)).Is(kErrSettingsScopeUnavailable));
  }
}

// Goes from en to zh, back to en by a restore, and to zh again by restoring the snapshot that the
// first restore took of the state it replaced.
TEST_F(SnapshotOperationsTest, ARestoreIsItselfUndoable) {
  WriteUser("[desktop]\nlanguage = \"en\"\n");
  AddTab("tab_a", "global");
  {
    auto list = app_->settings().pages().ListSettingsSnapshots(Global());
    ASSERT_TRUE(list) << list.error().Text();
    EXPECT_TRUE(list->empty()) << "no folder yet";
  }
  auto english = Manual();
  ASSERT_TRUE(english) << english.error().Text();
  // Changes compare the snapshot with the settings of the moment, and right after it was taken
  // there is no difference.
  EXPECT_TRUE(english->changes.empty());
  ASSERT_TRUE(SetLanguage("zh"));
  ASSERT_EQ(i18n::ActiveLanguage(), "zh");
  // Kept for two checks further down: the automatic snapshot must name it as its source, and a
  // second restore that still uses it must be refused.
  const std::string before_restore = Revision();
  auto list = app_->settings().pages().ListSettingsSnapshots(Global());
  ASSERT_TRUE(list && list->size() == 1);
  ASSERT_EQ(list->front().changes.size(), 1u);
  // The states read in the direction of a restore: before is what the settings hold now, zh, and
  // after is what the snapshot would bring back, en.
  EXPECT_EQ(Json(list->front().changes[0]), (Json{{"domain", "general"}, {"field", "general-language"},
                                                  {"beforeState", "language:zh"}, {"afterState", "language:en"}}));

  auto summary = Restore(english->id);
  ASSERT_TRUE(summary) << summary.error().Text();
  EXPECT_EQ(summary->revision, Revision());
  EXPECT_EQ(summary->domains.size(), 7u);
  EXPECT_EQ(LoadDesktopAppearanceConfigState(UserPath())->config.desktop.language, "en");
  EXPECT_EQ(i18n::ActiveLanguage(), "en") << "the back end speaks the language restored";
  // There are two now, the manual one and the one the restore made of the zh settings before
  // replacing them. The latter comes first.
  list = app_->settings().pages().ListSettingsSnapshots(Global());
  ASSERT_TRUE(list && list->size() == 2);
  // A reference into list, used until the second restore below. Assigning list again before that
  // would leave it dangling.
  const SettingsSnapshotView& back = list->front();
  EXPECT_EQ(back.reason, "before-bulk-restore");
  EXPECT_TRUE(back.automatic);
  EXPECT_EQ(back.source_revision, before_restore);
  ASSERT_EQ(back.changes.size(), 1u);
  EXPECT_EQ(back.changes[0].before_state, "language:en");
  EXPECT_EQ(back.changes[0].after_state, "language:zh") << "the way back";

  // The first restore rewrote the file and so moved its revision on; the revision from before it
  // now counts as a conflict.
  EXPECT_EQ(ErrorOf(Restore(english->id, before_restore)).Text(), "settings revision conflict");
  auto undone = Restore(back.id);
  ASSERT_TRUE(undone) << undone.error().Text();
  EXPECT_EQ(LoadDesktopAppearanceConfigState(UserPath())->config.desktop.language, "zh");
  EXPECT_EQ(i18n::ActiveLanguage(), "zh");

  // Through the bound methods as the page calls them.
  shell::Methods m = app_->Methods();
  Result<Json> listed = m.at("ListSettingsSnapshots")(Context::Background(), Json::array({Json{{"kind", "global"}}}));
  ASSERT_TRUE(listed) << listed.error().Text();
  // The manual snapshot and one automatic snapshot from each of the two restores that went
  // through. The refused one in between added none.
  ASSERT_EQ(listed->size(), 3u);
  const std::string doomed = (*listed)[2]["id"];
  Result<Json> deleted = m.at("DeleteSettingsSnapshot")(
      Context::Background(),
      Json::array({Json{{"scope", {{"kind", "global"}}}, {"id", doomed}, {"expectedRevision", Revision()}}}));
  ASSERT_TRUE(deleted) << deleted.error().Text();
  EXPECT_EQ(StoreNames().size(), 2u);
  // The reason automatic needs no domain and is accepted from the page, unlike
  // before-network-change in the refusals test.
  Result<Json> made = m.at("CreateSettingsSnapshot")(
      Context::Background(),
      Json::array({Json{{"scope", {{"kind", "global"}}}, {"reason", "automatic"}, {"automatic", true},
                        {"expectedRevision", Revision()}}}));
  ASSERT_TRUE(made) << made.error().Text();
  // An unchanged snapshot must encode its changes as an empty array, not as null or a missing key.
  EXPECT_EQ((*made)["changes"], Json::array());
  // The language the back end speaks now (the system's one the page passed on, say)
  // is left alone by a restore that brings no other language back.
  i18n::DetectLanguage("en");
  Result<Json> restored = m.at("RestoreSettingsSnapshot")(
      Context::Background(),
      Json::array({Json{{"scope", {{"kind", "global"}}}, {"id", (*made)["id"]}, {"expectedRevision", Revision()}}}));
  ASSERT_TRUE(restored) << restored.error().Text();
  EXPECT_EQ((*restored)["revision"], Revision());
  // The file and the snapshot both say zh here, so a restore that simply applied the file's
  // language would have switched the back end to zh.
  EXPECT_EQ(i18n::ActiveLanguage(), "en");
}

// Three ways for a restore to fail, at different points: after the file was written, when the
// present settings cannot be captured, and when the store has no room for that capture.
TEST_F(SnapshotOperationsTest, ARestoreThatCannotBeUndoneOrLoadedChangesNothing) {
  WriteUser("[desktop]\nlanguage = \"en\"\n");
  AddTab("tab_a", "global");
  auto snap = Manual();
  ASSERT_TRUE(snap) << snap.error().Text();
  {
    SCOPED_TRACE("a new file that does not load puts the old bytes back, and the language before it stays");
    // The file must differ from the snapshot, which says en. Otherwise the old bytes and the
    // restored ones would set the same language and the check could not tell them apart.
    WriteUser("[desktop]\nlanguage = \"zh\"\n");
    i18n::DetectLanguage("zh");
    const std::string file = *UserFile();
    // Replaces the write with one that leaves broken TOML and reports success, so the trouble
    // comes to light when the new file is loaded, not when it is written.
    app_->settings().writes().SetSettingsWriteSteps({[](const config::Config&, const std::string& path) {
      fileutil::testing::WriteFileOrDie(path, "[desktop\nbroken", 0600);
      return Error();
    }});
    auto failed = Restore(snap->id);
    ASSERT_FALSE(failed);
    // Looks for the phrase inside the text instead of comparing the whole, so other words around
    // it are allowed.
    EXPECT_NE(failed.error().Text().find("settings snapshot storage is unavailable"), std::string::npos);
    EXPECT_EQ(*UserFile(), file);
    EXPECT_EQ(i18n::ActiveLanguage(), "zh");
    // Back to the default steps, or the broken write would stay in place for the blocks that
    // follow.
    app_->settings().writes().SetSettingsWriteSteps({});
  }
  {
    SCOPED_TRACE("an absolute path in a permission rule cannot be snapshotted first");
    WriteUser("[permissions]\nallow = [\"Edit(/etc/hosts)\"]\n");
    const std::string file = *UserFile();
    const std::vector<std::string> names = StoreNames();
    // The snapshot asked for is sound and still stored. The refusal comes from the present file,
    // whose rule keeps a way back from being recorded, so the restore does not start.
    EXPECT_EQ(ErrorOf(Restore(snap->id)).Text(), "settings change cannot be safely recovered");
    EXPECT_EQ(*UserFile(), file);
    EXPECT_EQ(StoreNames(), names);
  }
  {
    SCOPED_TRACE("twenty manual documents placed by hand");
    WriteUser("[desktop]\nlanguage = \"zh\"\n");
    std::filesystem::remove_all(SnapshotDir());
    // Fills the store to its limit of 20, with ids from 0 to 19. Number 3, restored below, does
    // exist, so what fails is finding room for the snapshot of the present settings.
    for (int i = 0; i < 20; ++i) LayManual(i);
    const std::string file = *UserFile();
    EXPECT_EQ(ErrorOf(Restore("snap_" + Sprintf("%032x", 3))).Text(), "settings snapshot retention is full");
    EXPECT_EQ(*UserFile(), file);
  }
}

TEST_F(SnapshotOperationsTest, TheDiagnosticsReportTheFileTheStoreAndTheCoverage) {
  AddTab("tab_a", "global");
  // Each case lays out its files and then expects the item codes in order, whether the capacity is
  // known, and whether there is room for an automatic snapshot.
  struct Case {
    const char* name;
    std::function<void()> lay;
    std::vector<std::string> codes;
    bool known, automatic_ready;
  };
  // Room and coverage are separate answers. Twenty manual documents leave no room for an automatic
  // one; the deny rule leaves room, yet coverage is limited. An unreadable settings file gets no
  // coverage item at all.
  const Case cases[] = {
      {"no snapshot folder", [] {}, {"config_healthy", "snapshots_empty", "recovery_coverage_ready"}, true, true},
      {"a stray file", [&] { LayManual(1); fileutil::testing::WriteFileOrDie(SnapshotDir() + "/notes.txt", "x", 0600); },
       {"config_healthy", "snapshot_store_unsafe", "recovery_coverage_limited"}, false, false},
      {"an undecodable settings file", [&] { WriteUser("[desktop\n"); }, {"config_unreadable", "snapshots_empty"}, true, true},
      {"twenty manual documents", [&] { for (int i = 0; i < 20; ++i) LayManual(i); },
       {"config_healthy", "snapshots_ready", "recovery_coverage_limited"}, true, false},
      {"a deny rule with an absolute path", [&] { WriteUser("[permissions]\ndeny = [\"Read(/etc/shadow)\"]\n"); },
       {"config_healthy", "snapshots_empty", "recovery_coverage_limited"}, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The store and the settings file are reset before lay runs, so a stray file or a rule from
    // one case does not show up in the next.
    std::filesystem::remove_all(SettingsSnapshotBaseDir());
    WriteUser("");
    c.lay();
    auto view = app_->settings().pages().SettingsDiagnostics(Global());
    ASSERT_TRUE(view) << view.error().Text();
    std::vector<std::string> codes;
    for (const auto& item : view->items) {
      codes.push_back(item.code);
      // The items share the view's own generated_at instead of each reading the clock.
      EXPECT_EQ(item.time, view->generated_at);
      EXPECT_EQ(item.scope, SettingsSnapshotGlobalScopeID());
    }
    EXPECT_EQ(codes, c.codes);
    EXPECT_EQ(view->capacity.known, c.known);
    EXPECT_EQ(view->capacity.automatic_ready, c.automatic_ready);
    EXPECT_EQ(view->capacity.limit, 20);
    EXPECT_EQ(view->capacity.manual_limit, 15);
    // LayManual(1) put a document in the folder of this case, but used still reads 0. The number
    // means something only when known is true.
    if (!c.known) {
      EXPECT_EQ(view->capacity.used, 0);
    }
  }
  // The last case left its deny rule in the settings file, and the expectations below are for an
  // empty file and no store.
  std::filesystem::remove_all(SettingsSnapshotBaseDir());
  WriteUser("");
  shell::Methods m = app_->Methods();
  Result<Json> bound = m.at("SettingsDiagnostics")(Context::Background(), Json::array({Json{{"kind", "global"}}}));
  ASSERT_TRUE(bound) << bound.error().Text();
  EXPECT_EQ((*bound)["capacity"], (Json{{"known", true}, {"used", 0}, {"limit", 20}, {"manual", 0}, {"automatic", 0},
                                        {"manualLimit", 15}, {"manualReady", true}, {"automaticReady", true}}));
  // The first item is about the settings file and points at a page alone; the second is about the
  // store and names a field as well.
  EXPECT_EQ((*bound)["items"][0]["target"], (Json{{"page", "general"}}));
  EXPECT_EQ((*bound)["items"][1]["target"], (Json{{"page", "diagnostics"}, {"fieldId", "settings-snapshots"}}));
  EXPECT_FALSE(std::filesystem::exists(SettingsSnapshotBaseDir())) << "the diagnostics make nothing";
}

}  // namespace
}  // namespace kestrune::desktop
