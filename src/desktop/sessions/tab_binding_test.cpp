/*
 * Tests how sessions are tied to tabs, from path lookup and workspace bindings to what is written
 * to branch meta and the tabs file, and how identifiers are formed. The fixture creates real
 * session files and projects below private roots and drives the tab registry through app_. Many
 * cases act on a tab and then read the saved files back, so they check what a restart would see as
 * well as the state in memory. Identifier tests swap in a fixed clock and random source.
 */
#include "desktop/sessions/tab_binding.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "agent/agent.h"
#include "agent/store/session_store.h"
#include "base/filepath.h"
#include "config/roots.h"
#include "desktop/core/state_test_util.h"
#include "desktop/sessions/desktop_sessions.h"
#include "desktop/sessions/session_stub_test.h"
#include "desktop/sessions/tab_binding_ids.h"
#include "desktop/tabs/session_bindings.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_owners_test_util.h"
#include "desktop/tabs/tab_persistence.h"
#include "desktop/tabs/tab_restore.h"
#include "desktop/tabs/tab_runtimes.h"
#include "desktop/tabs/tab_sink.h"
#include "desktop/tabs/tab_steps.h"
#include "desktop/tabs/tabs_file.h"
#include "fileutil/mkdir.h"

namespace kestrune::desktop {
namespace {

// Keeps a copy of each event in order of arrival, so a test can count notices and read their text.
class RecordingEvents : public event::Sink {
 public:
  void Emit(const event::Event& e) override { events.push_back(e); }
  std::vector<event::Event> events;
};

class TabBinding : public testing::PrivateRootsTest {
 protected:
  // A session file with branch meta, in a directory made for it.
  std::string Session(const std::string& dir, const std::string& name, const std::string& scope,
                      const std::string& root) {
    // An Error converts to true when it holds a failure, so EXPECT_FALSE here means that the call
    // succeeded.
    EXPECT_FALSE(fileutil::MkdirAllPath(dir, 0755));
    std::string path = filepath::Join(dir, name);
    // An empty file is enough, since the binding tests depend on the path and the meta beside it,
    // not on messages.
    Write(path, "");
    EXPECT_FALSE(agent::UpdateBranchMetaPreserveUpdated(path, [&](agent::BranchMeta& m) {
      m.scope = scope;
      m.workspace_root = root;
      // The spaces are deliberate: the tests expect "topic_1", which shows that a binding trims
      // the stored id.
      m.topic_id = " topic_1 ";
    }));
    return path;
  }
  std::string Project(const std::string& name) {
    std::string root = dir_.Join(name);
    EXPECT_FALSE(fileutil::MkdirAllPath(root, 0755));
    // Registering the root is what lets bindings recognise the project's session directory as
    // belonging to it.
    app_.sessions().AddProject(root);
    return root;
  }
  std::shared_ptr<WorkspaceTab> Tab(const std::string& id, const std::string& scope,
                                    const std::string& root) {
    auto tab = std::make_shared<WorkspaceTab>();
    tab->id = id;
    tab->place.scope = scope;
    tab->place.workspace_root = root;
    return tab;
  }

  // The saved entry of the tab, as a restart would read it back.
  std::optional<DesktopTabEntry> SavedEntry(const std::string& id) {
    // Decodes the file on disk rather than asking the registry, so a change that was never saved
    // is noticed.
    for (const DesktopTabEntry& e : DecodeTabsFile(Read(State("desktop-tabs.json"))).tabs)
      if (e.id == id) return e;
    return std::nullopt;
  }

  testing::TabOwners app_{{.sessions = NewDesktopSessions()}};
};

TEST_F(TabBinding, CanonicalPathsResolveOnlyInsideTheGlobalSessionDirectory) {
  std::string global = config::SessionDir();
  EXPECT_EQ(CanonicalTabSessionPath("s1.jsonl"), global + "/s1.jsonl");
  // The outer whitespace goes but "a/.." stays: validation refuses a path outside the global
  // directory, and the fallback returns the trimmed text untouched.
  EXPECT_EQ(CanonicalTabSessionPath("  /elsewhere/a/../s2.jsonl \n"), "/elsewhere/a/../s2.jsonl");
  // A relative name would land inside the directory, yet this one is not accepted as a session
  // file, so it comes back without the directory in front.
  EXPECT_EQ(CanonicalTabSessionPath(" notes.txt "), "notes.txt");
  EXPECT_EQ(CanonicalTabSessionPath("   "), "");
}

TEST_F(TabBinding, PinnedPathsStayInsideTheirDirectory) {
  std::string d = dir_.Join("d");
  // Makes a folder whose name looks like a session file, for the "inner.jsonl" case below.
  ASSERT_FALSE(fileutil::MkdirAllPath(d + "/inner.jsonl", 0755));
  struct Case {
    std::string saved;
    std::optional<std::string> want;
  };
  // Relative paths get a second try by file name. "../notes.txt" and ".." stop there at the suffix
  // test, while "inner.jsonl" has the same file name as before and is refused again.
  for (const Case& c : std::vector<Case>{
           {"../other/s1.jsonl", d + "/s1.jsonl"},  // leaves d: its file name inside d, missing or not
           {"s2.jsonl", d + "/s2.jsonl"},
           {d + "/s3.jsonl", d + "/s3.jsonl"},
           {dir_.Join("other") + "/s4.jsonl", std::nullopt},  // absolute elsewhere
           {"../notes.txt", std::nullopt},
           {"inner.jsonl", std::nullopt},  // a directory is no session file
           {"..", std::nullopt},
           {" ", std::nullopt}}) {
    EXPECT_EQ(PinnedTabSessionPath(d, c.saved), c.want) << c.saved;
  }
}

TEST_F(TabBinding, ASessionBindsByItsDirectoryBeforeItsMeta) {
  std::string p = Project("p");
  // Directory and meta disagree on purpose; the expectations below show that the directory wins.
  std::string in_project =
      Session(config::ProjectSessionDir(p), "a.jsonl", "global", "");  // its meta says global
  auto b = app_.tab_runtimes().bindings().ResolveSessionBinding(in_project);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->scope, "project");
  EXPECT_EQ(b->workspace_root, p);
  EXPECT_EQ(b->topic_id, "topic_1");

  std::string r = dir_.Join("r");
  // The global session directory does not settle the matter by itself, so here the meta moves the
  // binding to project r, which was never registered.
  std::string global = Session(config::SessionDir(), "b.jsonl", "project", r);
  b = app_.tab_runtimes().bindings().ResolveSessionBinding(global);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->scope, "project");
  EXPECT_EQ(b->workspace_root, r);

  // The root is a single space, which normalises to an empty string and leaves
  // SessionBindingFromMeta without a root to bind to.
  std::string rootless = Session(config::SessionDir(), "c.jsonl", "project", " ");
  EXPECT_FALSE(app_.tab_runtimes().bindings().ResolveSessionBinding(rootless))
      << "a project without a root binds nowhere";

  std::string stray = Session(dir_.Join("stray"), "d.jsonl", "global", "");
  b = app_.tab_runtimes().bindings().ResolveSessionBinding(stray);
  ASSERT_TRUE(b) << "an absolute path outside every known directory binds by its meta";
  EXPECT_EQ(b->scope, "global");
  EXPECT_EQ(b->workspace_root, GlobalWorkspaceRoot());
  // GlobalWorkspaceRoot only works out the path, so a successful stat shows that the directory
  // itself was created along the way.
  struct stat st {};
  EXPECT_EQ(::stat(GlobalWorkspaceRoot().c_str(), &st), 0) << "the global workspace is made when needed";

  // The same session bound to r above; once its meta can't be parsed it binds nowhere instead of
  // falling back to global.
  Write(agent::BranchMetaPath(global), "{broken");
  EXPECT_FALSE(app_.tab_runtimes().bindings().ResolveSessionBinding(global));
  EXPECT_FALSE(app_.tab_runtimes().bindings().SessionOwnerForDir(dir_.Join("nowhere")));
  auto owner = app_.tab_runtimes().bindings().SessionOwnerForDir(config::ProjectSessionDir(p) + "/");
  ASSERT_TRUE(owner) << "a trailing separator still names the project's directory";
  EXPECT_EQ(owner->root, p);
}

TEST_F(TabBinding, MovingATabToAnotherWorkspaceTellsTheUserOnce) {
  std::string p = Project("work/p");
  auto tab = Tab("tab_1", "global", GlobalTabWorkspaceRoot());
  // The tab must be in the registry before it is reconciled, because a binding is applied only to
  // the registered record, as the end of this test shows.
  app_.tab_steps().AddTab(tab);
  tab->sink = TabEventSink::ForTab(tab.get(), &app_, nullptr);
  auto seen = std::make_shared<RecordingEvents>();
  tab->sink->SetBotSink(seen);

  std::string g1 = Session(config::SessionDir(), "g1.jsonl", "global", "");
  std::string g2 = Session(config::SessionDir(), "g2.jsonl", "global", "");
  // Both sessions are global, so the tab changes its session path twice without a notice.
  ASSERT_TRUE(app_.tab_runtimes().bindings().ReconcileTabWithSessionPath(tab.get(), g1));
  ASSERT_TRUE(app_.tab_runtimes().bindings().ReconcileTabWithSessionPath(tab.get(), g2));
  EXPECT_TRUE(seen->events.empty()) << "two global sessions are one workspace";
  EXPECT_EQ(tab->session_path, g2);

  std::string s1 = Session(config::ProjectSessionDir(p), "s1.jsonl", "project", p);
  std::string s2 = Session(config::ProjectSessionDir(p), "s2.jsonl", "project", p);
  // Only the first of these two moves crosses from global to project p. The second stays within p,
  // which is why one event is expected after both.
  ASSERT_EQ(app_.tab_runtimes().bindings().ReconcileTabWithSessionPath(tab.get(), s1), s1);
  ASSERT_TRUE(app_.tab_runtimes().bindings().ReconcileTabWithSessionPath(tab.get(), s2));
  ASSERT_EQ(seen->events.size(), 1u);
  EXPECT_EQ(seen->events[0].kind, event::Kind::kNotice);
  EXPECT_EQ(seen->events[0].level, event::Level::kWarn);
  EXPECT_EQ(seen->events[0].text, "Session belongs to project workspace \"" + p +
                                      "\"; switched tab from global workspace to match the saved session.");
  EXPECT_EQ(tab->place.scope, "project");
  EXPECT_EQ(tab->place.workspace_root, p);
  EXPECT_EQ(tab->place.topic_id, "topic_1");
  EXPECT_EQ(tab->place.topic_title, "新的会话") << "a topic without a stored title takes the default";
  // A restart finds the tab where its session moved it.
  auto saved = SavedEntry("tab_1");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->scope, "project");
  EXPECT_EQ(saved->workspace_root, p);
  EXPECT_EQ(saved->topic_id, "topic_1");
  EXPECT_EQ(saved->session_path, s2);
  // Called directly to check the wording: the root loses its outer spaces and its inner quote is
  // escaped, and a global side shows no root.
  EXPECT_EQ(SessionBindingWorkspaceNotice("project", " /a\"b ", "global", ""),
            "Session belongs to global workspace; switched tab from project workspace \"/a\\\"b\" to match "
            "the saved "
            "session.");

  SessionBindings& bindings = app_.tab_runtimes().bindings();
  // The tab is already on s2 from the last reconcile, so applying that binding again changes
  // nothing and returns false.
  EXPECT_FALSE(bindings.ApplySessionBindingToTab(tab.get(), *bindings.ResolveSessionBinding(s2)))
      << "nothing changed, so the tabs file needs no save";
  EXPECT_TRUE(bindings.ApplySessionBindingToTab(tab.get(), *bindings.ResolveSessionBinding(s1)));
  EXPECT_EQ(SavedEntry("tab_1")->session_path, s1);
  // This tab shares the id "tab_1" but is a different object from the registered one, so the
  // binding must not touch it.
  auto other = Tab("tab_1", "global", "");
  EXPECT_FALSE(bindings.ApplySessionBindingToTab(other.get(), *bindings.ResolveSessionBinding(s1)));
  EXPECT_EQ(other->place.scope, "global") << "a record replaced in the registry is left alone";
}

TEST_F(TabBinding, KnownSessionDirectoriesComeInOrderAndOnce) {
  std::string a = Project("a"), missing = Project("missing"), b = Project("b");
  // The directory of the project called missing is not created, and it is absent from the expected
  // list.
  ASSERT_FALSE(fileutil::MkdirAllPath(config::ProjectSessionDir(a), 0755));
  ASSERT_FALSE(fileutil::MkdirAllPath(config::ProjectSessionDir(b), 0755));
  std::string c = dir_.Join("c");
  // Two tabs share root c and a third repeats project a, so a list that failed to drop duplicates
  // would be longer than want.
  app_.tab_steps().AddTab(Tab("tab_1", "project", c));
  app_.tab_steps().AddTab(Tab("tab_2", "project", c));
  app_.tab_steps().AddTab(Tab("tab_3", "project", a));
  // The expected order is global directories, then projects as they were added, then roots known
  // only from tabs. The directory for c is listed although no line here creates it.
  std::vector<std::string> want = {
      config::SessionDir(), app_.tab_runtimes().bindings().GlobalWorkspaceSessionDirs().at(0),
      config::ProjectSessionDir(a), config::ProjectSessionDir(b), config::ProjectSessionDir(c)};
  EXPECT_EQ(app_.tab_runtimes().bindings().KnownSessionDirs(), want);
}

TEST_F(TabBinding, SavedMetaRecordsTheOwnersScopeAndLeavesDefaultsOut) {
  std::string p = Project("p");
  std::string in_global = Session(config::SessionDir(), "g.jsonl", "global", "");
  // Stores older values first, so the test can tell a setting that is removed from one that was
  // never written. custom_title is no setting of the tab and must survive.
  ASSERT_FALSE(agent::UpdateBranchMetaPreserveUpdated(in_global, [](agent::BranchMeta& m) {
    m.mode = "plan";
    m.tool_approval_mode = "auto";
    m.token_mode = "economy";
    m.goal = "old";
    m.custom_title = "kept";
  }));
  // The tab keeps its default settings and has no topic, so saving it has to erase the seeded
  // mode, goal and topic_id rather than leave them standing.
  auto tab = Tab("tab_1", "project", dir_.Join("q"));
  ASSERT_FALSE(app_.tab_runtimes().bindings().SaveTabSessionMeta(tab.get(), in_global));
  Json meta = Json::parse(Read(agent::BranchMetaPath(in_global)));
  for (const char* key : {"mode", "tool_approval_mode", "token_mode", "goal", "student_mode", "topic_id"})
    EXPECT_FALSE(meta.contains(key)) << key;
  // The file lies in the global directory, which does not override the tab, so the tab's own
  // project scope and root are recorded.
  EXPECT_EQ(meta["scope"], "project");
  EXPECT_EQ(meta["workspace_root"], dir_.Join("q"));
  EXPECT_EQ(meta["custom_title"], "kept");
  EXPECT_EQ(meta["skill_profile"], "standard");

  std::string in_project = Session(config::ProjectSessionDir(p), "s.jsonl", "global", "");
  // The opposite case: a global tab saves into p's directory, and the directory's owner decides
  // the recorded scope and root.
  tab = Tab("tab_2", "global", "");
  tab->settings.mode = "plan-yolo";
  tab->settings.goal = "ship";
  ASSERT_FALSE(app_.tab_runtimes().bindings().SaveTabSessionMeta(tab.get(), in_project));
  meta = Json::parse(Read(agent::BranchMetaPath(in_project)));
  EXPECT_EQ(meta["scope"], "project");
  EXPECT_EQ(meta["workspace_root"], p);
  EXPECT_EQ(meta["mode"], "plan-yolo");
  EXPECT_EQ(meta["goal"], "ship");
}

TEST_F(TabBinding, PinnedSessionsLoadOnceAndOnlyWithMessages) {
  std::string d = dir_.Join("sessions");
  ASSERT_FALSE(fileutil::MkdirAllPath(d, 0755));
  // The path leaves d, so it is looked up as "new.jsonl" inside d. That file doesn't exist, which
  // gives a path with a null session rather than no result.
  auto missing = LoadPinnedTabSessionWithPreload(d, "../elsewhere/new.jsonl");
  ASSERT_TRUE(missing) << "a session not written yet is still found";
  EXPECT_EQ(missing->path, d + "/new.jsonl");
  EXPECT_FALSE(missing->session);

  // A new session holds one message, made from the given prompt, so it counts as having messages
  // and is returned after loading.
  auto session = agent::NewSession("sys");
  ASSERT_FALSE(agent::Save(*session, d + "/s.jsonl"));
  auto loaded = LoadPinnedTabSessionWithPreload(d, "s.jsonl");
  ASSERT_TRUE(loaded && loaded->session);
  EXPECT_EQ(loaded->session->Snapshot().size(), 1u);

  // The spaces around the path show that the preload is matched by its canonical form, not by
  // comparing raw text.
  LoadedTabSession preload{" " + d + "/s.jsonl ", session};
  auto reused = LoadPinnedTabSessionWithPreload(d, "s.jsonl", &preload);
  ASSERT_TRUE(reused);
  EXPECT_EQ(reused->session, session) << "the caller's copy is used, not read again";
  // An absolute path outside d finds nothing, even though d holds a file of the same name.
  EXPECT_FALSE(LoadPinnedTabSessionWithPreload(d, "/elsewhere/s.jsonl"));
}

TEST_F(TabBinding, TheControllersSessionRebindsUnlessItRunsInTheTabsOwnRoot) {
  // Stands in for a running controller and reports just the session path and root that the test
  // chooses.
  struct Ctrl : testing::StubSession {
    Ctrl(std::string path, std::string root) {
      session_path_ = std::move(path);
      root_ = std::move(root);
    }
  };
  std::string p = Project("p");
  std::string global = Session(config::SessionDir(), "g.jsonl", "global", "");
  auto tab = Tab("tab_1", "project", p);
  // The controller's session is global but its root equals the tab's, so the pinned meta must not
  // pull the tab out of its project.
  tab->ctrl = std::make_shared<Ctrl>(global, p);
  app_.tab_steps().AddTab(tab);
  EXPECT_FALSE(app_.tab_runtimes().bindings().ReconcileTabWithPinnedSessionMeta(tab.get()))
      << "the project tab keeps its root";
  EXPECT_EQ(tab->place.scope, "project");

  // With the controller running in another root, the tab follows the session's meta and becomes
  // global.
  tab->ctrl = std::make_shared<Ctrl>(global, dir_.Join("elsewhere"));
  EXPECT_EQ(app_.tab_runtimes().bindings().ReconcileTabWithPinnedSessionMeta(tab.get()), global);
  EXPECT_EQ(tab->place.scope, "global");

  std::string in_project = Session(config::ProjectSessionDir(p), "s.jsonl", "project", p);
  // Without a controller, the path given to PersistTabSessionPath is what moves the tab, and its
  // settings are written to that session's meta.
  tab->ctrl = nullptr;
  tab->settings.token_mode = "economy";
  app_.tab_runtimes().bindings().PersistTabSessionPath(tab.get(), in_project);
  EXPECT_EQ(tab->session_path, in_project);
  EXPECT_EQ(tab->place.scope, "project");
  auto saved = SavedEntry("tab_1");
  ASSERT_TRUE(saved) << "the tabs file follows the persisted path";
  EXPECT_EQ(saved->scope, "project");
  EXPECT_EQ(saved->workspace_root, p);
  EXPECT_EQ(saved->session_path, in_project);
  EXPECT_EQ(Json::parse(Read(agent::BranchMetaPath(in_project)))["token_mode"], "economy");
  EXPECT_EQ(app_.tab_runtimes().bindings().TabSessionMetaPathForCurrentSession(tab.get()), in_project);
  tab->read_only = true;
  // The setting differs from the stored one, so finding "economy" afterwards proves that the save
  // was skipped; the call still reports success.
  tab->settings.token_mode = "full";
  ASSERT_FALSE(app_.tab_runtimes().bindings().SaveTabSessionMetaForCurrentSession(tab.get()));
  EXPECT_EQ(Json::parse(Read(agent::BranchMetaPath(in_project)))["token_mode"], "economy")
      << "a read-only tab writes nothing";
}

TEST(TabIdentifiers, RandomOrTimeBased) {
  // Sixteen random bytes give 32 hex digits for a tab; a topic uses eight, which give 16.
  EXPECT_TRUE(std::regex_match(NewTabID(), std::regex("tab_[0-9a-f]{32}")));
  EXPECT_TRUE(std::regex_match(NewTopicID(), std::regex("topic_[0-9]{8}-[0-9]{6}_[0-9a-f]{16}")));
  EXPECT_TRUE(std::regex_match(NewEventIdentity("binding_"), std::regex("binding_[0-9a-f]{32}")));
  // 2026-12-16 08:57:40.000000123 UTC
  auto at =
      std::chrono::system_clock::time_point(std::chrono::seconds(1797411460)) + std::chrono::nanoseconds(123);
  // The clock is fixed and the random source always fails, so the time-based forms can be compared
  // exactly, down to the 123 nanoseconds.
  IdSource failing{[](size_t) -> std::optional<std::string> { return std::nullopt; }, [at] { return at; }};
  EXPECT_EQ(NewTabID(failing), "tab_20261216085740_000000123");
  EXPECT_EQ(NewTopicID(failing), "topic_20261216-085740_000000123");
  EXPECT_EQ(NewEventIdentity("session_", failing), "session_20261216085740_000000123");
  // Each byte is 0xab, so the eight bytes of a topic tail become "ab" eight times.
  IdSource fixed{[](size_t n) -> std::optional<std::string> { return std::string(n, '\xab'); },
                 [at] { return at; }};
  EXPECT_EQ(NewTopicID(fixed), "topic_20261216-085740_abababababababab");
}

TEST_F(TabBinding, RestoredTabsKeepAFreeSavedID) {
  app_.tab_steps().AddTab(Tab("tab_taken", "global", ""));
  // The saved id is trimmed and kept because no open tab uses it; a taken or blank one is replaced
  // by a new id.
  EXPECT_EQ(app_.tab_persistence().restore().RestoredTabIDLocked("  tab_free "), "tab_free");
  EXPECT_NE(app_.tab_persistence().restore().RestoredTabIDLocked("tab_taken"), "tab_taken");
  EXPECT_TRUE(std::regex_match(app_.tab_persistence().restore().RestoredTabIDLocked(" "),
                               std::regex("tab_[0-9a-f]{32}")));
}

}  // namespace
}  // namespace kestrune::desktop
