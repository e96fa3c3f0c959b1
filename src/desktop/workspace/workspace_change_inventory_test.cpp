// The change list and the reject-hunk authority end to end: a real repository, a
// tab whose controller comes from the production build with the program's seams, a
// model service on loopback whose turns call write_file and edit_file, and the real
// reject service driven through the bound methods, over the rewind pages and the
// review page beside the ends of tabs as the App composes them, no App.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <fstream>

#include <filesystem>

#include "base/format.h"
#include "base/strings.h"
#include "boot/test_util.h"
#include "control/checkpoint_manager.h"
#include "control/controller.h"
#include "desktop/app/rewind_owners_test_util.h"
#include "desktop/app/session_resets.h"
#include "desktop/app/tab_ends.h"
#include "desktop/sessions/topic_files.h"
#include "desktop/tabs/app_tab_host.h"
#include "desktop/tabs/real_tab_owners_test_util.h"
#include "desktop/tabs/rewind_pages.h"
#include "desktop/tabs/tab_agent_settings.h"
#include "desktop/tabs/tab_closing.h"
#include "desktop/tabs/tab_controller_builds.h"
#include "desktop/tabs/tab_controllers.h"
#include "desktop/tabs/tab_meta.h"
#include "desktop/tabs/tab_opening.h"
#include "desktop/tabs/tab_runtimes.h"
#include "desktop/tabs/tab_sink_test_util.h"
#include "desktop/tabs/tab_steps.h"
#include "desktop/tabs/tab_turns.h"
#include "desktop/telemetry/test_flush.h"
#include "desktop/workspace/workspace_change_hooks.h"
#include "desktop/workspace/workspace_change_inventory.h"
#include "desktop/workspace/workspace_change_snapshots.h"
#include "i18n/testing.h"
#include "platform/shell/bridge.h"
#include "desktop/workspace/workspace_change_views.h"
#include "desktop/workspace/workspace_git_fifo_test_util.h"
#include "desktop/workspace/workspace_review_page.h"
#include "fileutil/fileidentity/fileidentity.h"
#include "fileutil/test_util.h"
#include "proc/command.h"
#include "provenance/preview_store.h"
#include "provenance/reject_records.h"

namespace kestrune::desktop {

class WorkspaceChangesTestPeer {
 public:
  static void KeyRebuild(testing::RewindOwners& app) { app.controllers().builds().RebuildActiveTabForKey(); }
  static Error Repair(testing::RewindOwners& app, const std::shared_ptr<WorkspaceTab>& tab) {
    return app.controllers().builds().RebuildTabControllerInWorkspace(tab, tab->ctrl, "");
  }
};

namespace {

using boot::testing::TextReply;
using boot::testing::ToolCallReply;
using fileutil::testing::ReadFileOrDie;
using Calls = std::vector<std::pair<std::string, Json>>;

std::pair<std::string, Json> ChangesWrite(const std::string& path, const std::string& content) {
  return {"write_file", Json{{"path", path}, {"content", content}}};
}
std::pair<std::string, Json> ChangesEdit(const std::string& path, const std::string& from, const std::string& to) {
  return {"edit_file", Json{{"path", path}, {"old_string", from}, {"new_string", to}}};
}

// Twelve numbered lines; the agent changes the second and the eleventh, two hunks.
std::string ChangesLines(bool agent) {
  std::string out;
  for (int i = 1; i <= 12; ++i) {
    out += (agent && (i == 2 || i == 11)) ? Sprintf("agent %d\n", i) : Sprintf("line %d\n", i);
  }
  return out;
}

std::string ChangesGit(const std::string& dir, std::vector<std::string> args, const std::string& home) {
  args.insert(args.begin(), {"-c", "user.name=T Tester", "-c", "user.email=t@example.com", "-c",
                             "init.defaultBranch=main"});
  proc::Command cmd(Context::Background(), "/usr/bin/git", std::move(args));
  cmd.dir = dir;
  cmd.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + home, "GIT_CONFIG_NOSYSTEM=1"};
  auto r = cmd.CombinedOutput();
  EXPECT_FALSE(r.err) << r.output;
  return r.output;
}

size_t ChangesOpenFds() {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

const WorkspaceChangeView* ChangesFile(const WorkspaceChangesView& v, const std::string& path) {
  for (const auto& f : v.files)
    if (f.path == path) return &f;
  return nullptr;
}

bool ChangesHas(const std::vector<std::string>& list, std::string_view what) {
  return std::find(list.begin(), list.end(), what) != list.end();
}

class WorkspaceChangesRealTest : public testing::RealTabTestOver<testing::RewindOwners> {
 protected:
  WorkspaceChangesRealTest() {
    std::filesystem::create_directories(home_.Join("githome"));
    Git({"init", "-q"});
    boot::testing::WriteFile(Ws("a.txt"), ChangesLines(false));
    boot::testing::WriteFile(Ws("b.txt"), "b\n");
    Git({"add", "a.txt", "b.txt"});
    Git({"commit", "-qm", "first"});
    cache_ = NewWorkspaceChangeSnapshotCache({.clock = &clock_, .after_func = timers_.Factory(), .on_close = {}});
    app_ = std::make_unique<testing::RewindOwners>(
        testing::RewindOwners::Parts{.seams = ToSink({}), .workspace_changes = cache_});
    WriteUserConfig();
    static_cast<AppTabHost&>(app_->tab_host()).SetRuntimeContext(Context::Background());
    WriteUserConfig(Efforts() + ProviderTable("other", "m"));
    NewProjectTab("tab_1");
    Build();
    AutoApprove();
  }

  static std::string Efforts() { return "reasoning_protocol = \"openai\"\nsupported_efforts = [\"low\", \"high\"]\n"; }
  void AutoApprove() {
    if (auto* c = dynamic_cast<control::Controller*>(tab_->ctrl.get())) c->SetAutoApproveTools(true);
  }
  std::string Git(std::vector<std::string> args) { return ChangesGit(work_.path(), std::move(args), home_.Join("githome")); }
  std::string Ws(const std::string& name) const { return work_.Join(name); }
  void Script(const std::vector<Calls>& turns) {
    // One call a reply: the agent answers each before the model goes on.
    int n = 0;
    for (const auto& calls : turns) {
      for (const auto& [name, args] : calls) server_.Push(ToolCallReply(Sprintf("c%d", n++), name, args));
      server_.Push(TextReply("done"));
    }
  }
  void Turn(const std::string& prompt) {
    const size_t before = TurnsDone();
    ASSERT_FALSE(app_->turns().SubmitToTab("tab_1", prompt));
    ASSERT_TRUE(testing::WaitUntil([&] { return TurnsDone() > before && !tab_->ctrl->Running(); })) << prompt;
  }
  // The agent's change of a.txt, listed: the view and the (snapshot, hunk) ids of its
  // two hunks.
  WorkspaceChangesView AgentChangedA() {
    Script({{ChangesWrite("a.txt", ChangesLines(true))}});
    Turn("change a");
    return app_->workspace_review().WorkspaceChanges("tab_1");
  }
  static std::vector<std::pair<std::string, std::string>> HunksOf(const WorkspaceChangesView& v, const std::string& path) {
    std::vector<std::pair<std::string, std::string>> out;
    if (const auto* f = ChangesFile(v, path))
      for (const auto& h : f->hunks) out.push_back({h.snapshot_id, h.id});
    return out;
  }
  std::string RejectText(const std::string& tab, const std::pair<std::string, std::string>& ids) {
    auto r = app_->rewind_pages().PreviewRejectHunk(tab, ids.first, ids.second);
    return r ? "ok" : r.error().Text();
  }

  // The tab's current snapshot, copied with its own root handle, for publishing again
  // as edit changes it: states the cache can hold, reached through the owners.
  std::unique_ptr<WorkspaceChangeSnapshot> CopyOfCurrent(const std::pair<std::string, std::string>& ids) {
    auto token = cache_->RejectAuthorityToken("tab_1", ids.first, ids.second);
    EXPECT_TRUE(token) << token.error().Text();
    if (!token) return nullptr;
    const WorkspaceChangeSnapshot& s = *token->snapshot;
    auto c = std::make_unique<WorkspaceChangeSnapshot>();
    c->id = s.id;
    c->tab_id = s.tab_id;
    c->root_id = s.root_id;
    c->root_path = s.root_path;
    c->root_handle_identity = s.root_handle_identity;
    c->session_id = s.session_id;
    c->controller_boot_id = s.controller_boot_id;
    c->controller_epoch = s.controller_epoch;
    c->journal_generation = s.journal_generation;
    c->created_at = s.created_at;
    c->expires_at = s.expires_at;
    c->root = *fileutil::File::Open(s.root_path, O_RDONLY | O_DIRECTORY);
    c->files = s.files;
    c->hunks = s.hunks;
    return c;
  }
  void Republish(std::unique_ptr<WorkspaceChangeSnapshot> s) {
    ASSERT_NE(s, nullptr);
    auto pub = cache_->ReplaceAtRequest(std::move(s), cache_->BeginRequest("tab_1"));
    ASSERT_TRUE(pub.published) << pub.reason;
  }
  // What the page hears for a preview and, when that succeeds, for applying it.
  std::string PreviewAndApply(const std::pair<std::string, std::string>& ids) {
    shell::Methods m = app_->Methods();
    auto preview = m.at("PreviewRejectHunk")(Context::Background(), Json::array({"tab_1", ids.first, ids.second}));
    if (!preview) return preview.error().Text();
    auto applied = m.at("ApplyRejectHunk")(Context::Background(), Json::array({"tab_1", (*preview)["id"], false}));
    if (!applied) return applied.error().Text();
    return (*applied)["outcome"].get<std::string>();
  }

  FakeClock clock_;
  telemetry::testing::FakeTimers timers_;
  std::shared_ptr<WorkspaceChangeSnapshotCache> cache_;
};

// A named pipe where git's status and listing read would hold the Changes panel
// for ever: the view says git is unavailable and why, at once for the files the
// look checks first and after its limit for one deeper down, with no git left.
TEST_F(WorkspaceChangesRealTest, APipeWhereGitReadsMakesGitUnavailableWithItsReason) {
  ASSERT_NE(tab_->ctrl, nullptr) << tab_->build.startup_err;
  boot::testing::WriteFile(Ws("deep/f.txt"), "untracked\n");
  shell::Methods m = app_->Methods();
  struct Row {
    std::string pipe;
    std::string error;  // a part of the view's git error
  };
  const Row rows[] = {
      {".gitattributes", "/.gitattributes\" is not a regular file, and git would wait on it for ever"},
      {".gitignore", "/.gitignore\" is not a regular file"},
      {".git/info/exclude", "/.git/info/exclude\" is not a regular file"},
      {"deep/.gitignore", "workspace Git did not finish in time: git ls-files was stopped after 2 s"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.pipe);
    const bool deep = row.pipe.starts_with("deep/");
    testing::ScopedGitLookTimeout limit(deep ? std::chrono::nanoseconds(std::chrono::seconds(2))
                                             : std::chrono::nanoseconds(std::chrono::hours(1)));
    testing::MakeFifo(Ws(row.pipe));
    Json page = testing::UnheldGitCall<Json>(
        [&] { return m.at("WorkspaceChanges")(Context::Background(), Json::array({"tab_1"})).value(); });
    EXPECT_EQ(page["gitState"], "unavailable") << page;
    EXPECT_TRUE(strings::Contains(page.value("gitErr", ""), row.error)) << page;
    EXPECT_EQ(testing::GitChildren(), std::vector<int>{}) << "git was left running";
    std::filesystem::remove(Ws(row.pipe));
    WorkspaceChangesView v = app_->workspace_review().WorkspaceChanges("tab_1");
    EXPECT_EQ(v.git_state, "ready") << v.git_err;
    EXPECT_NE(ChangesFile(v, "deep/f.txt"), nullptr);
  }
}

// The desktop's own topic files in the project's folder are its bookkeeping, not the
// user's change; what the user keeps in that folder still is.
TEST_F(WorkspaceChangesRealTest, TheDesktopsOwnTopicFilesAreNoChangeOfTheUsers) {
  ASSERT_NE(tab_->ctrl, nullptr) << tab_->build.startup_err;
  ASSERT_FALSE(EnsureTopicIndexed("project", work_.path(), "topic_1", "Plan", "auto"));
  ASSERT_FALSE(SetTopicCreatedAt(work_.path(), "topic_1", 1700000000000));
  ASSERT_FALSE(RecordTopicAutoTitleMeta(work_.path(), "topic_1", {"Plan", 1, 1, "basis"}, 1700000000000));
  for (std::string_view name :
       {kTopicTitlesFileName, kTopicTitleSourcesFileName, kTopicCreatedAtsFileName, kTopicAutoTitleMetaFileName})
    ASSERT_TRUE(std::filesystem::exists(Ws(".kestrune/" + std::string(name)))) << name;
  boot::testing::WriteFile(Ws(".kestrune/commands/review.md"), "review the change\n");
  WorkspaceChangesView v = app_->workspace_review().WorkspaceChanges("tab_1");
  ASSERT_EQ(v.git_state, "ready") << v.git_err;
  std::vector<std::string> paths;
  for (const auto& f : v.files) paths.push_back(f.path);
  EXPECT_EQ(paths, std::vector<std::string>{".kestrune/commands/review.md"});
}

TEST_F(WorkspaceChangesRealTest, AgentExternalUntrackedAndGitOnlyChanges) {
  ASSERT_NE(tab_->ctrl, nullptr) << tab_->build.startup_err;
  Script({{ChangesWrite("a.txt", ChangesLines(true)), ChangesWrite("c.txt", "agent c\n")},
          {ChangesEdit("c.txt", "agent c", "agent C")}});
  Turn("change a");
  Turn("edit c");
  boot::testing::WriteFile(Ws("c.txt"), "agent C\nmine\n");  // after the agent
  boot::testing::WriteFile(Ws("b.txt"), "b changed\n");      // git alone knows it
  boot::testing::WriteFile(Ws("u.txt"), "untracked\n");

  shell::Methods m = app_->Methods();
  Json page = m.at("WorkspaceChanges")(Context::Background(), Json::array({"tab_1"})).value();
  EXPECT_EQ(page["stale"], false) << page;
  EXPECT_EQ(page["gitState"], "ready");
  EXPECT_EQ(page["gitBranch"], "main");
  EXPECT_EQ(page["omittedGroups"], Json::array());
  WorkspaceChangesView v = app_->workspace_review().WorkspaceChanges("tab_1");
  ASSERT_FALSE(v.stale) << v.stale_reason;

  const auto* a = ChangesFile(v, "a.txt");
  ASSERT_NE(a, nullptr) << page;
  EXPECT_TRUE(ChangesHas(a->sources, "agent")) << page;
  EXPECT_EQ(a->git_status, "M");
  EXPECT_EQ(a->latest_prompt, "change a");
  EXPECT_FALSE(a->turns.empty());
  EXPECT_EQ(a->hunks.size(), 2u) << a->hunk_unavailable_reason;
  const auto* c = ChangesFile(v, "c.txt");
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(ChangesHas(c->sources, "external-after-agent")) << page;
  EXPECT_EQ(c->latest_prompt, "edit c");
  EXPECT_EQ(c->git_status, "??");
  const auto* b = ChangesFile(v, "b.txt");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->git_status, "M");
  EXPECT_TRUE(b->turns.empty());
  EXPECT_FALSE(ChangesHas(b->sources, "agent"));
  ASSERT_NE(ChangesFile(v, "u.txt"), nullptr);
  EXPECT_EQ(ChangesFile(v, "u.txt")->git_status, "??");

  // The session's scope lists only what the journal knows, with git's branch.
  for (const char* scope : {"session", " SESSION "}) {
    WorkspaceChangesView s = app_->workspace_review().WorkspaceChangesScoped("tab_1", scope);
    ASSERT_FALSE(s.stale) << s.stale_reason;
    EXPECT_EQ(s.git_branch, "main");
    std::vector<std::string> paths;
    for (const auto& f : s.files) paths.push_back(f.path);
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<std::string>{"a.txt", "c.txt"})) << scope;
  }
  EXPECT_EQ(app_->workspace_review().WorkspaceChangesScoped("tab_1", "Workspace?").files.size(), v.files.size());
}

TEST_F(WorkspaceChangesRealTest, RejectingAHunkOfTheCurrentViewChangesExactlyThatHunk) {
  ASSERT_NE(tab_->ctrl, nullptr) << tab_->build.startup_err;
  WorkspaceChangesView v = AgentChangedA();
  auto hunks = HunksOf(v, "a.txt");
  ASSERT_EQ(hunks.size(), 2u);
  shell::Methods m = app_->Methods();
  auto call = [&](const std::string& name, Json args) { return m.at(name)(Context::Background(), args); };
  auto preview = call("PreviewRejectHunk", Json::array({"tab_1", hunks[0].first, hunks[0].second}));
  ASSERT_TRUE(preview) << preview.error().Text();
  auto applied = call("ApplyRejectHunk", Json::array({"tab_1", (*preview)["id"], false}));
  ASSERT_TRUE(applied) << applied.error().Text();
  EXPECT_EQ((*applied)["outcome"], "applied") << *applied;
  std::string want = ChangesLines(true);
  want.replace(want.find("agent 2\n"), 8, "line 2\n");
  EXPECT_EQ(ReadFileOrDie(Ws("a.txt")), want);

  // The same preview applied again (a second click) is refused as used, in the
  // interface's language and not marked for a refresh, and the file stays as the
  // first apply left it.
  const std::pair<const i18n::Messages*, std::string_view> used[] = {
      {&i18n::English(), "selective reject preview already consumed"},
      {&i18n::SimplifiedChinese(), "这个拒绝的预览已经用过"},
      {&i18n::TraditionalChinese(), "這個拒絕的預覽已經用過"},
  };
  for (const auto& [messages, text] : used) {
    i18n::testing::ScopedInterface in(*messages);
    auto twice = call("ApplyRejectHunk", Json::array({"tab_1", (*preview)["id"], false}));
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().Text(), text);
    EXPECT_TRUE(twice.error().Is(provenance::kErrRejectPreviewConsumed));
    EXPECT_EQ(twice.error().As<shell::ReplyKind>(), nullptr);
  }
  EXPECT_EQ(ReadFileOrDie(Ws("a.txt")), want);

  // The second hunk was shown in a view the file has since left: a new view offers it
  // anew, and the old ids stay refused.
  WorkspaceChangesView again = app_->workspace_review().WorkspaceChanges("tab_1");
  auto fresh = HunksOf(again, "a.txt");
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_EQ(RejectText("tab_1", hunks[1]), "selective reject hunk is stale");
  EXPECT_EQ(RejectText("tab_1", fresh[0]), "ok");
}

TEST_F(WorkspaceChangesRealTest, TheAuthorityRefusesWhatTheUserWasNotShown) {
  ASSERT_NE(tab_->ctrl, nullptr) << tab_->build.startup_err;
  auto hunks = HunksOf(AgentChangedA(), "a.txt");
  ASSERT_EQ(hunks.size(), 2u);
  const auto h = hunks[0];

  // Success: two distinct open handles on the pinned directory.
  {
    auto a = app_->workspace_review().ResolveRejectHunkAuthority("tab_1", h.first, h.second);
    ASSERT_TRUE(a) << a.error().Text();
    EXPECT_NE(a->root_handle.fd(), a->preview_root_handle.fd());
    auto id1 = fileutil::fileidentity::File(a->root_handle.fd());
    auto id2 = fileutil::fileidentity::File(a->preview_root_handle.fd());
    ASSERT_TRUE(id1 && id2);
    EXPECT_EQ(*id1, *id2);
    EXPECT_EQ(*id1, *fileutil::fileidentity::Path(work_.path()));
    EXPECT_EQ(WorkspaceRootToken(*id1), a->scope.root_id);
    EXPECT_EQ(a->root_identity, a->scope.root_id);
    EXPECT_EQ(a->tab_id, "tab_1");
    EXPECT_FALSE(a->controller_boot_id.empty());
  }

  // Another tab cannot borrow tab_1's snapshot, and blank ids never reach the cache.
  auto other = std::make_shared<WorkspaceTab>();
  other->id = "tab_2";
  other->place.scope = "project";
  other->place.workspace_root = work_.path();
  app_->tab_steps().AddTab(other);
  struct Case {
    const char* name;
    std::string tab, snapshot, hunk, want;
  } cases[] = {
      {"other tab", "tab_2", h.first, h.second, "selective reject snapshot is stale"},
      {"unknown tab", "tab_9", h.first, h.second, "selective reject snapshot is stale"},
      {"blank hunk", "tab_1", h.first, " ", "selective reject authority identifiers are incomplete"},
      {"blank snapshot", "tab_1", "", h.second, "selective reject authority identifiers are incomplete"},
      {"blank tab", "\t", h.first, h.second, "selective reject authority identifiers are incomplete"},
      {"hunk of another file's snapshot", "tab_1", "snapshot-0", h.second, "selective reject hunk is stale"},
      {"made-up hunk", "tab_1", h.first, "hunk-00000000000000000000000000000000", "selective reject hunk is stale"},
  };
  for (const auto& c : cases) {
    auto a = app_->workspace_review().ResolveRejectHunkAuthority(c.tab, c.snapshot, c.hunk);
    EXPECT_EQ(a ? "ok" : a.error().Text(), c.want) << c.name;
  }
  // A snapshot or hunk that no longer holds is said in the interface's language and
  // marked stale for the page, which then offers the refresh; what the refusal is
  // stays known by its error, and a refusal of another kind carries no mark.
  struct Said {
    const i18n::Messages* messages;
    std::string snapshot, hunk, no_preview;
  } said[] = {
      {&i18n::English(), "selective reject snapshot is stale", "selective reject hunk is stale",
       "selective reject preview not found"},
      {&i18n::SimplifiedChinese(), "这份更改列表已过时", "这个更改块已不在更改列表中", "找不到这个拒绝的预览"},
      {&i18n::TraditionalChinese(), "這份變更清單已過時", "這個變更區塊已不在變更清單中", "找不到這個拒絕的預覽"},
  };
  for (const Said& c : said) {
    i18n::testing::ScopedInterface in(*c.messages);
    auto other = app_->workspace_review().ResolveRejectHunkAuthority("tab_2", h.first, h.second);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().Text(), c.snapshot);
    EXPECT_TRUE(other.error().Is(kErrRejectSnapshotStale));
    ASSERT_NE(other.error().As<shell::ReplyKind>(), nullptr);
    EXPECT_EQ(other.error().As<shell::ReplyKind>()->kind, shell::kRejectStaleReply);
    auto made_up = app_->workspace_review().ResolveRejectHunkAuthority("tab_1", h.first, "hunk-0");
    ASSERT_FALSE(made_up);
    EXPECT_EQ(made_up.error().Text(), c.hunk);
    EXPECT_TRUE(made_up.error().Is(kErrRejectHunkStale));
    // The page's own call reads the same refusal.
    EXPECT_EQ(RejectText("tab_1", {h.first, "hunk-0"}), c.hunk);
    // A preview the store does not hold, asked for through the page's own call.
    auto unknown = app_->rewind_pages().ApplyRejectHunk("tab_1", "preview-none", false);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().Text(), c.no_preview);
    EXPECT_TRUE(unknown.error().Is(provenance::kErrRejectPreviewNotFound));
    ASSERT_NE(unknown.error().As<shell::ReplyKind>(), nullptr);
    EXPECT_EQ(unknown.error().As<shell::ReplyKind>()->kind, shell::kRejectStaleReply);
    auto blank = app_->workspace_review().ResolveRejectHunkAuthority("tab_1", h.first, " ");
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error().As<shell::ReplyKind>(), nullptr);
  }

  // The directory moved aside and another made at its path: refused, nothing left open.
  const std::string aside = work_.path() + ".aside";
  std::filesystem::rename(work_.path(), aside);
  std::filesystem::create_directories(work_.path());
  boot::testing::WriteFile(Ws("a.txt"), ChangesLines(true));
  const size_t fds = ChangesOpenFds();
  // Said in the interface's language, and still known by what refused it.
  const std::pair<const i18n::Messages*, std::string_view> moved_said[] = {
      {&i18n::English(), "selective reject apply root identity changed: workspace Git probe root identity mismatch"},
      {&i18n::SimplifiedChinese(), "拒绝要写入的工作区根目录已不是原来的目录：工作区根目录的身份与检查时的不一致"},
      {&i18n::TraditionalChinese(), "拒絕要寫入的工作區根目錄已不是原來的目錄：工作區根目錄的身分與檢查時的不一致"},
  };
  for (const auto& [messages, want] : moved_said) {
    i18n::testing::ScopedInterface in(*messages);
    auto moved = app_->workspace_review().ResolveRejectHunkAuthority("tab_1", h.first, h.second);
    ASSERT_FALSE(moved);
    EXPECT_TRUE(moved.error().Is(kErrWorkspaceGitProbeRootMismatch));
    EXPECT_EQ(moved.error().Text(), want);
    EXPECT_EQ(ChangesOpenFds(), fds);
    EXPECT_EQ(RejectText("tab_1", h), want);
  }

  // A link at the path to the real directory is not followed either.
  std::filesystem::remove_all(work_.path());
  std::filesystem::create_directory_symlink(aside, work_.path());
  auto linked = app_->workspace_review().ResolveRejectHunkAuthority("tab_1", h.first, h.second);
  ASSERT_FALSE(linked);
  EXPECT_TRUE(strings::HasPrefix(linked.error().Text(), "open selective reject apply root: ")) << linked.error().Text();
  EXPECT_EQ(ChangesOpenFds(), fds);
  std::filesystem::remove(work_.path());
  std::filesystem::rename(aside, work_.path());
  EXPECT_TRUE(app_->workspace_review().ResolveRejectHunkAuthority("tab_1", h.first, h.second));

  // Past 300 seconds the snapshot is gone.
  clock_.Set(clock_.Now().Add(std::chrono::seconds(300)));
  EXPECT_EQ(RejectText("tab_1", h), "selective reject snapshot is stale");
}

TEST_F(WorkspaceChangesRealTest, ASnapshotReplacedWhileTheRootsOpenIsRefused) {
  ASSERT_NE(tab_->ctrl, nullptr) << tab_->build.startup_err;
  auto hunks = HunksOf(AgentChangedA(), "a.txt");
  ASSERT_EQ(hunks.size(), 2u);
  WorkspaceChangeHooks hooks;
  hooks.reject_after_root_open = [&] { cache_->CloseTab("tab_1"); };
  app_->workspace_review().SetWorkspaceChangeHooks(hooks);
  const size_t fds = ChangesOpenFds();
  auto a = app_->workspace_review().ResolveRejectHunkAuthority("tab_1", hunks[0].first, hunks[0].second);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Text(), "selective reject snapshot is stale after root open");
  // Both handles it opened are closed again, and the dropped snapshot's own root too.
  EXPECT_EQ(ChangesOpenFds(), fds - 1);
}

// Every way a tab's controller is replaced or released drops its snapshot, so a hunk
// shown before is refused afterwards.
TEST_F(WorkspaceChangesRealTest, EveryControllerReplacementDropsTheSnapshot) {
  ASSERT_NE(tab_->ctrl, nullptr) << tab_->build.startup_err;
  auto hunks = HunksOf(AgentChangedA(), "a.txt");
  ASSERT_EQ(hunks.size(), 2u);
  ASSERT_FALSE(app_->tab_runtimes().opening().SetActiveTab("tab_1"));
  const std::string session = tab_->ctrl->SessionPath();
  // An idle session is cleared in place: its checkpoint binding changes, and that
  // drops the snapshot as well.
  struct Case {
    const char* name;
    std::function<Error()> replace;
    bool new_controller = true;
  } cases[] = {
      {"effort", [&] { return app_->tab_agent_settings().SetEffortForTab("tab_1", "high"); }},
      {"model", [&] { return app_->tab_agent_settings().SetModelForTab("tab_1", "other/m"); }},
      {"token mode", [&] { return app_->tab_agent_settings().SetTokenModeForTab("tab_1", "economy"); }},
      {"clear", [&] { return app_->tab_ends().resets().ClearSession(); }, false},
      {"clear during a turn", [&] {
         // The clear that cancels the running turn builds the next controller itself.
         provider::testing::Reply stall;
         stall.pieces = {provider::testing::Data("{\"choices\":[]}")};
         stall.end = provider::testing::Reply::End::kStall;
         server_.Script({stall});
         const size_t asked = server_.count();
         if (Error err = app_->turns().SubmitToTab("tab_1", "work")) return err;
         if (!testing::WaitUntil([&] { return server_.count() > asked && tab_->ctrl->RuntimeStatus().Running; }))
           return Error::New("the turn never started");
         if (!app_->tab_registry().HasActiveRuntimeWork(tab_))
           return Error::New("the turn ended before the clear");
         Error err = app_->tab_ends().resets().ClearSession();
         server_.Script({TextReply("done")});
         return err;
       }},
      {"workspace repair", [&] { return WorkspaceChangesTestPeer::Repair(*app_, tab_); }},
      {"session rebind", [&] {
         // The cleared session's file is gone; a rebind loads what it binds.
         const std::string other = session + ".rebound.jsonl";
         std::ofstream(other).close();
         return app_->controllers().builds().RebindTabToSessionPath(tab_, other);
       }},
      {"key rebuild", [&] {
         WorkspaceChangesTestPeer::KeyRebuild(*app_);
         return Error();
       }},
  };
  bool first = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!first) {
      WorkspaceChangesView v = app_->workspace_review().WorkspaceChanges("tab_1");
      ASSERT_FALSE(v.stale) << v.stale_reason;
    }
    ASSERT_FALSE(cache_->CurrentID("tab_1").empty());
    const control::SessionAPI* before = tab_->ctrl.get();
    Error err = c.replace();
    ASSERT_FALSE(err) << err.Text();
    app_->tab_steps().WaitTabTasks();
    ASSERT_TRUE(testing::WaitUntil([&] {
      return tab_->ctrl && (tab_->ctrl.get() != before || !c.new_controller) && tab_->build.ready;
    }));
    EXPECT_EQ(cache_->CurrentID("tab_1"), "");
    if (first) {
      EXPECT_EQ(RejectText("tab_1", hunks[0]), "selective reject snapshot is stale");
    }
    first = false;
  }

  // Releasing the controller: the single-surface prune and the close.
  for (const char* how : {"prune", "close"}) {
    SCOPED_TRACE(how);
    auto next = std::make_shared<WorkspaceTab>();
    next->id = std::string("tab_") + how;
    next->place.scope = "project";
    next->place.workspace_root = work_.path();
    app_->tab_steps().AddTab(next);
    ASSERT_FALSE(app_->workspace_review().WorkspaceChanges(tab_->id).stale);
    ASSERT_FALSE(cache_->CurrentID(tab_->id).empty());
    if (std::string_view(how) == "prune") {
      ASSERT_TRUE(app_->tab_ends().closing().KeepOnlyVisibleTab(next->id));
    } else {
      ASSERT_FALSE(app_->tab_ends().closing().CloseTab(tab_->id));
    }
    EXPECT_EQ(cache_->CurrentID(tab_->id), "");
    tab_ = next;
  }
}

// The hand-over row of the replacements above: a tab opening the session another
// tab runs takes that runtime, and neither tab's change list outlives it; the hunks
// shown before are refused under the tab that holds the controller now.
TEST_F(WorkspaceChangesRealTest, HandingARuntimeToAnotherTabDropsBothSnapshots) {
  ASSERT_NE(tab_->ctrl, nullptr) << tab_->build.startup_err;
  auto h = HunksOf(AgentChangedA(), "a.txt");
  ASSERT_EQ(h.size(), 2u);
  ASSERT_FALSE(cache_->CurrentID("tab_1").empty());
  auto next = std::make_shared<WorkspaceTab>();
  next->id = "tab_taker";
  next->place.scope = "project";
  next->place.workspace_root = work_.path();
  next->settings.model = "loop/m";
  next->session_path = tab_->ctrl->SessionPath();
  app_->tab_steps().AddTab(next);
  ASSERT_FALSE(app_->workspace_review().WorkspaceChanges(next->id).stale);  // made while it had no controller
  ASSERT_FALSE(cache_->CurrentID(next->id).empty());
  const std::shared_ptr<control::SessionAPI> runtime = tab_->ctrl;
  app_->controllers().builds().BuildTabController(next);
  app_->tab_steps().WaitTabTasks();
  ASSERT_TRUE(testing::WaitUntil([&] { return next->build.ready; }));
  ASSERT_EQ(next->ctrl, runtime) << next->build.startup_err;
  for (const auto& t : app_->tab_registry().OrderedTabs()) EXPECT_NE(t->id, "tab_1");
  EXPECT_EQ(cache_->CurrentID("tab_1"), "");
  EXPECT_EQ(cache_->CurrentID(next->id), "");
  for (const char* tab : {"tab_1", "tab_taker"}) {
    auto r = app_->rewind_pages().PreviewRejectHunk(tab, h[0].first, h[0].second);
    EXPECT_EQ(r ? "ok" : r.error().Text(), tab == std::string("tab_1") ? "selective reject unavailable: source tab is not open"
                                                                      : "selective reject snapshot is stale")
        << tab;
  }
  // The runtime's checkpoint binding now speaks for the tab that holds it: an idle
  // clear changes it in place and drops that tab's new snapshot.
  ASSERT_FALSE(app_->workspace_review().WorkspaceChanges(next->id).stale);
  ASSERT_FALSE(cache_->CurrentID(next->id).empty());
  ASSERT_FALSE(app_->tab_runtimes().opening().SetActiveTab(next->id));
  ASSERT_FALSE(app_->tab_ends().resets().ClearSession());
  EXPECT_EQ(next->ctrl, runtime);
  EXPECT_EQ(cache_->CurrentID(next->id), "");
  tab_ = next;
}

// A session switch while a turn runs files the busy runtime aside instead of
// closing it: the tab's change list goes with it, and when a tab opens the old
// session again and takes the runtime back, that tab's list is dropped as well.
TEST_F(WorkspaceChangesRealTest, ABusyRuntimeFiledAsideAndTakenBackDropsTheSnapshots) {
  ASSERT_NE(tab_->ctrl, nullptr) << tab_->build.startup_err;
  auto h = HunksOf(AgentChangedA(), "a.txt");
  ASSERT_EQ(h.size(), 2u);
  const std::shared_ptr<control::SessionAPI> busy = tab_->ctrl;
  const std::string old_path = busy->SessionPath();
  // A reply whose finish waits for the test: the turn runs until then.
  provider::testing::Reply held;
  held.pieces = {provider::testing::Data(R"({"choices":[{"delta":{"content":"late"},"finish_reason":null}]})"),
                 provider::testing::Data(R"({"choices":[{"delta":{},"finish_reason":"stop"}]})") +
                     "data: [DONE]\n\n"};
  held.end = provider::testing::Reply::End::kHold;
  server_.Script({held});
  const size_t asked = server_.count();
  ASSERT_FALSE(app_->turns().SubmitToTab("tab_1", "work"));
  ASSERT_TRUE(testing::WaitUntil([&] { return server_.count() > asked && busy->Running(); }));
  ASSERT_FALSE(app_->workspace_review().WorkspaceChanges("tab_1").stale);
  ASSERT_FALSE(cache_->CurrentID("tab_1").empty());

  const std::string other = old_path + ".switched.jsonl";
  std::ofstream(other).close();
  ASSERT_FALSE(app_->controllers().builds().RebindTabToSessionPath(tab_, other));
  app_->tab_steps().WaitTabTasks();
  ASSERT_TRUE(testing::WaitUntil([&] { return tab_->ctrl && tab_->ctrl != busy && tab_->build.ready; }));
  ASSERT_NE(app_->tab_registry().DetachedRuntime(old_path), nullptr);
  EXPECT_TRUE(busy->Running());
  EXPECT_EQ(cache_->CurrentID("tab_1"), "");
  EXPECT_EQ(RejectText("tab_1", h[0]), "selective reject snapshot is stale");

  auto back = std::make_shared<WorkspaceTab>();
  back->id = "tab_back";
  back->place.scope = "project";
  back->place.workspace_root = work_.path();
  back->settings.model = "loop/m";
  back->session_path = old_path;
  app_->tab_steps().AddTab(back);
  ASSERT_FALSE(app_->workspace_review().WorkspaceChanges(back->id).stale);
  ASSERT_FALSE(cache_->CurrentID(back->id).empty());
  app_->controllers().builds().BuildTabController(back);
  app_->tab_steps().WaitTabTasks();
  ASSERT_TRUE(testing::WaitUntil([&] { return back->build.ready; }));
  ASSERT_EQ(back->ctrl, busy) << back->build.startup_err;
  EXPECT_EQ(app_->tab_registry().DetachedRuntime(old_path), nullptr);
  EXPECT_EQ(cache_->CurrentID(back->id), "");
  EXPECT_EQ(RejectText("tab_back", h[0]), "selective reject snapshot is stale");
  server_.Release();
  ASSERT_TRUE(testing::WaitUntil([&] { return !busy->Running(); }));
}

// The cache's own refusals reach the page unchanged through the bound methods: a
// hunk id two files of one snapshot offer, and a snapshot without its controller.
TEST_F(WorkspaceChangesRealTest, TheCachesRefusalsReachThePage) {
  ASSERT_NE(tab_->ctrl, nullptr) << tab_->build.startup_err;
  auto hunks = HunksOf(AgentChangedA(), "a.txt");
  ASSERT_EQ(hunks.size(), 2u);
  const std::string before = ReadFileOrDie(Ws("a.txt"));

  auto twice = CopyOfCurrent(hunks[0]);
  auto bare = CopyOfCurrent(hunks[0]);
  ASSERT_NE(twice, nullptr);
  ASSERT_NE(bare, nullptr);
  twice->files["b.txt"] = twice->files.at("a.txt");
  Republish(std::move(twice));
  EXPECT_EQ(PreviewAndApply(hunks[0]), "selective reject snapshot authority is ambiguous");

  bare->controller_boot_id.clear();
  Republish(std::move(bare));
  EXPECT_EQ(PreviewAndApply(hunks[0]), "selective reject snapshot authority is incomplete");
  EXPECT_EQ(ReadFileOrDie(Ws("a.txt")), before);
}

// A hunk the user was shown for one name must never be written into the
// repository's own metadata or through a link: each hostile path stands in a
// snapshot that is the real one but for the name, with the shown text on disk at
// that name, so that only the refusal keeps the write out.
TEST_F(WorkspaceChangesRealTest, RejectsNeverWriteIntoGitMetadataOrThroughLinks) {
  ASSERT_NE(tab_->ctrl, nullptr) << tab_->build.startup_err;
  auto hunks = HunksOf(AgentChangedA(), "a.txt");
  ASSERT_EQ(hunks.size(), 2u);
  const std::string shown = ChangesLines(true);
  std::filesystem::create_directories(Ws("sub/.git/hooks"));
  std::filesystem::create_directories(Ws(".git/hooks"));
  std::filesystem::create_directories(Ws(".GIT"));
  fileutil::testing::TempDir outside;
  const std::string config = ReadFileOrDie(Ws(".git/config"));
  boot::testing::WriteFile(Ws(".git/shown"), shown);
  std::filesystem::create_symlink(".git/shown", Ws("link.txt"));
  std::filesystem::create_directory_symlink(".git", Ws("meta"));
  std::filesystem::create_directory_symlink(outside.path(), Ws("away"));
  boot::testing::WriteFile(outside.Join("x"), shown);

  const std::string protected_path = "workspace change path is protected";
  struct Case {
    std::string path;     // the name in the snapshot
    std::string on_disk;  // where the shown text lies, "" for nowhere
    std::string want;
  } cases[] = {
      {".git/config", ".git/config", protected_path},
      {".git/hooks/pre-commit", ".git/hooks/pre-commit", protected_path},
      {"./.git/config", ".git/config", protected_path},
      {"sub/.git/hooks/x", "sub/.git/hooks/x", protected_path},
      {"sub/../.git/config", ".git/config", protected_path},
      {".git", "", protected_path},
      {"link.txt", "", protected_path},
      {"meta/shown", "", protected_path},
      {"meta/config", "", protected_path},
      {"away/x", "", protected_path},
      {"..", "", protected_path},
      {"../x", "", protected_path},
      {outside.Join("x"), "", protected_path},
      {"/etc/passwd", "", protected_path},
      {".grok/x", "", protected_path},
  };
  auto real = CopyOfCurrent(hunks[0]);
  ASSERT_NE(real, nullptr);
  const WorkspaceChangeSnapshotFile a = real->files.at("a.txt");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    if (!c.on_disk.empty()) boot::testing::WriteFile(Ws(c.on_disk), shown);
    auto s = CopyOfCurrent(hunks[0]);
    ASSERT_NE(s, nullptr);
    WorkspaceChangeSnapshotFile f = a;
    f.path = c.path;
    f.state.path = c.path;
    s->files.clear();
    s->files[c.path] = std::move(f);
    Republish(std::move(s));
    EXPECT_EQ(PreviewAndApply(hunks[0]), c.want);
    if (!c.on_disk.empty()) {
      EXPECT_EQ(ReadFileOrDie(Ws(c.on_disk)), shown);
    }
    boot::testing::WriteFile(Ws(".git/config"), config);
  }
  // The refusal is said in the interface's language; nothing is written either way.
  const std::pair<const i18n::Messages*, std::string_view> protected_said[] = {
      {&i18n::SimplifiedChinese(), "这个路径受保护，不能更改"},
      {&i18n::TraditionalChinese(), "這個路徑受保護，不能變更"},
  };
  for (const auto& [messages, want] : protected_said) {
    i18n::testing::ScopedInterface in(*messages);
    for (const std::string path : {".git/config", "link.txt"}) {
      SCOPED_TRACE(path);
      auto s = CopyOfCurrent(hunks[0]);
      ASSERT_NE(s, nullptr);
      WorkspaceChangeSnapshotFile f = a;
      f.path = f.state.path = path;
      s->files.clear();
      s->files[path] = std::move(f);
      Republish(std::move(s));
      EXPECT_EQ(PreviewAndApply(hunks[0]), want);
      EXPECT_EQ(ReadFileOrDie(Ws(".git/config")), config);
    }
  }
  EXPECT_EQ(ReadFileOrDie(Ws(".git/shown")), shown);
  EXPECT_EQ(ReadFileOrDie(outside.Join("x")), shown);
  EXPECT_EQ(ReadFileOrDie(Ws("a.txt")), shown);

  // A second name of a file in .git is a file of its own name: the reject replaces
  // that name and leaves the file in .git as it was.
  boot::testing::WriteFile(Ws(".git/shown"), shown);
  std::filesystem::create_hard_link(Ws(".git/shown"), Ws("hard.txt"));
  {
    auto s = CopyOfCurrent(hunks[0]);
    ASSERT_NE(s, nullptr);
    WorkspaceChangeSnapshotFile f = a;
    f.path = f.state.path = "hard.txt";
    s->files.clear();
    s->files["hard.txt"] = std::move(f);
    Republish(std::move(s));
    EXPECT_EQ(PreviewAndApply(hunks[0]), "applied");
    EXPECT_NE(ReadFileOrDie(Ws("hard.txt")), shown);
    EXPECT_EQ(ReadFileOrDie(Ws(".git/shown")), shown);
  }

  // The names are the file system's: on Linux ".GIT" is an ordinary folder, and a
  // hunk shown for a file there is rejected like any other.
  boot::testing::WriteFile(Ws(".GIT/config"), shown);
  auto s = CopyOfCurrent(hunks[0]);
  ASSERT_NE(s, nullptr);
  WorkspaceChangeSnapshotFile f = a;
  f.path = f.state.path = ".GIT/config";
  s->files.clear();
  s->files[".GIT/config"] = std::move(f);
  Republish(std::move(s));
  EXPECT_EQ(PreviewAndApply(hunks[0]), "applied");
  EXPECT_NE(ReadFileOrDie(Ws(".GIT/config")), shown);
  // Git still reads its own configuration.
  EXPECT_NE(Git({"rev-parse", "--git-dir"}), "");
}

TEST_F(WorkspaceChangesRealTest, AModelChangeDuringTheRunMakesItStale) {
  ASSERT_NE(tab_->ctrl, nullptr) << tab_->build.startup_err;
  AgentChangedA();
  WorkspaceChangeHooks hooks;
  hooks.before_publish = [&] { EXPECT_FALSE(app_->tab_agent_settings().SetModelForTab("tab_1", "other/m")); };
  app_->workspace_review().SetWorkspaceChangeHooks(hooks);
  WorkspaceChangesView v = app_->workspace_review().WorkspaceChanges("tab_1");
  EXPECT_TRUE(v.stale);
  EXPECT_EQ(v.stale_reason, "tab-authority-changed");
  EXPECT_TRUE(v.files.empty());
  EXPECT_EQ(cache_->CurrentID("tab_1"), "");
}

TEST_F(WorkspaceChangesRealTest, GitSeamsAndTheirLimits) {
  ASSERT_NE(tab_->ctrl, nullptr) << tab_->build.startup_err;
  AgentChangedA();
  WorkspaceChangeHooks hooks;
  hooks.git_status = [](const WorkspaceChangeRoot* root) {
    WorkspaceGitProbe p;
    p.result.root_identity = root->Identity();
    p.result.branch = "main";
    p.result.entries = {{"x.txt", "", "??"}};
    p.result.partial = true;
    p.result.partial_reason = "git-output-limited";
    p.result.omitted_groups = {{"", 0, "untracked", false}};
    return p;
  };
  app_->workspace_review().SetWorkspaceChangeHooks(hooks);
  boot::testing::WriteFile(Ws("x.txt"), "x\n");
  WorkspaceChangesView v = app_->workspace_review().WorkspaceChanges("tab_1");
  ASSERT_FALSE(v.stale) << v.stale_reason;
  EXPECT_TRUE(v.partial);
  EXPECT_EQ(v.partial_reason, "git-output-limited");
  EXPECT_EQ(v.omitted_groups, (std::vector<WorkspaceChangeOmittedGroup>{{"", 0, "untracked", false}}));
  EXPECT_EQ(v.omitted_count, 0);
  EXPECT_NE(ChangesFile(v, "x.txt"), nullptr);
  EXPECT_NE(ChangesFile(v, "a.txt"), nullptr);

  hooks.git_status = [](const WorkspaceChangeRoot*) {
    WorkspaceGitProbe p;
    p.result.root_identity = "unix:0:0";
    p.result.entries = {{"x.txt", "", "??"}};
    return p;
  };
  app_->workspace_review().SetWorkspaceChangeHooks(hooks);
  v = app_->workspace_review().WorkspaceChanges("tab_1");
  EXPECT_TRUE(v.stale);
  EXPECT_EQ(v.stale_reason, "git-root-mismatch");
  EXPECT_EQ(v.git_state, "unavailable");
  EXPECT_EQ(v.git_err, "workspace Git probe root identity mismatch");
  EXPECT_TRUE(v.files.empty());
}

}  // namespace
}  // namespace kestrune::desktop
