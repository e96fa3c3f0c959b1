// The apply of a review delivery over real repositories and a local bare remote:
// exactly the reviewed files and their reviewed content are committed, whatever else
// the user changed or staged; every fact of the plan is proved again; and the branch,
// the user's index and the remote move only as far as the delivery got.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "base/format.h"
#include "base/random.h"
#include "control/rewind_plans.h"
#include "control/service_records.h"
#include "control/session_destroy.h"
#include "desktop/tabs/shared_host.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_runtimes.h"
#include "desktop/workspace/review_delivery.h"
#include "desktop/workspace/review_delivery_test_util.h"
#include "desktop/workspace/workspace_review_page.h"
#include "fileutil/os_error.h"
#include "i18n/shown.h"
#include "i18n/testing.h"
#include "mutation/lease.h"

namespace kestrune::desktop {
namespace {

using testing::ReviewDeliveryTest;

class ReviewApply : public ReviewDeliveryTest {
 protected:
  std::string Show(const std::string& rev) { return Git(repo_, {"show", rev}); }
  std::string IndexOf(const std::string& dir) { return Git(dir, {"ls-files", "--stage"}); }
};

TEST_F(ReviewApply, CommitsExactlyTheReviewedFiles) {
  Put(repo_ + "/a.txt", "a\nreviewed\n");
  Put(repo_ + "/b.txt", "b not reviewed\n");  // tracked, changed, left out
  Put(repo_ + "/d.txt", "untracked\n");
  Put(repo_ + "/*", "a star\n");              // a pathspec would take every file
  const std::string before = Head(repo_);
  const std::string index_before = IndexOf(repo_);
  auto preview = Preview("t", {"a.txt"}, "Deliver a", true);
  ASSERT_TRUE(preview) << preview.error().Text();

  std::string seen_dir;
  mode_t seen_mode = 0;
  review_.SetReviewDeliveryHooks({.index_dir_made = [&](const std::string& dir) {
    struct stat st {};
    ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
    seen_dir = dir;
    seen_mode = st.st_mode & 07777;
  }});
  auto r = Apply("t", (*preview)["planId"]);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(seen_mode, 0700u);
  EXPECT_TRUE(strings::HasPrefix(std::filesystem::path(seen_dir).filename().string(), "kestrune-review-index-"));
  EXPECT_FALSE(Exists(seen_dir)) << "the private index goes with its folder";

  const std::string commit = (*r)["commitHash"];
  EXPECT_EQ(*r, Json({{"commitHash", commit}, {"branch", "main"}, {"remote", "origin"}, {"pushed", true}}));
  EXPECT_EQ(Head(repo_), commit);
  EXPECT_EQ(Head(repo_, commit + "^"), before);
  EXPECT_EQ(Head(remote_), commit);
  EXPECT_EQ(Changed(repo_, commit), std::vector<std::string>{"a.txt"});
  EXPECT_EQ(Git(repo_, {"show", commit + ":a.txt"}), "a\nreviewed");
  EXPECT_EQ(Git(repo_, {"log", "-1", "--format=%s%n%an", commit}), "Deliver a\nR Reviewer");
  // What was left out is still the user's, unstaged.
  EXPECT_EQ(Git(repo_, {"status", "--porcelain"}), " M b.txt\n?? *\n?? d.txt");
  EXPECT_NE(IndexOf(repo_), index_before);
  EXPECT_EQ(Git(repo_, {"diff", "--cached", "--name-only"}), "");
}

// A delivery's start removes the private index folders killed deliveries left in the
// temporary folder, and an earlier build's once they are a day old, but never the
// folder of a delivery still running.
TEST_F(ReviewApply, AStartSweepsTheIndexFoldersOfKilledDeliveries) {
  const std::filesystem::path tmp = std::filesystem::temp_directory_path();
  const std::string tag = RandomHex(6);
  auto planted = [&](const std::string& what, bool owner) {
    const std::filesystem::path dir = tmp / ("kestrune-review-index-" + tag + what);
    std::filesystem::create_directories(dir);
    Put(dir.string() + "/index", "a torn index");
    if (owner) Put(dir.string() + "/.owner", "");
    return dir.string();
  };
  const std::string dead = planted("dead", true), live = planted("live", true);
  const std::string old = planted("old", false), fresh = planted("new", false);
  struct timeval times[2] = {{::time(nullptr) - 3 * 86400, 0}, {::time(nullptr) - 3 * 86400, 0}};
  ASSERT_EQ(::utimes(old.c_str(), times), 0);
  const int held = ::open((live + "/.owner").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);

  Put(repo_ + "/a.txt", "a\nreviewed\n");
  auto r = Apply("t", Plan({"a.txt"}));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_FALSE(Exists(dead));
  EXPECT_FALSE(Exists(old));
  EXPECT_TRUE(Exists(live + "/index")) << "a running delivery's folder was taken";
  EXPECT_TRUE(Exists(fresh + "/index")) << "a young folder of an earlier build was taken";
  ::close(held);
  std::filesystem::remove_all(live);
  std::filesystem::remove_all(fresh);
}

TEST_F(ReviewApply, PlansAreSingleUseAndBoundToTheirTab) {
  Put(repo_ + "/a.txt", "a\nx\n");
  Tab("other", Repo("o"));
  // Used twice: stale the second time, also after a failed first use.
  std::string plan = Plan({"a.txt"});
  Put(repo_ + "/a.txt", "a\nedited after the preview\n");
  EXPECT_EQ(Text(Apply("t", plan)), "review delivery plan is stale: file content changed");
  EXPECT_EQ(Text(Apply("t", plan)), "review delivery plan is stale");
  // Another tab's plan is stale there and gone for its own tab.
  plan = Plan({"a.txt"});
  EXPECT_EQ(Text(Apply("other", plan)), "review delivery plan is stale");
  EXPECT_EQ(Text(Apply("t", plan)), "review delivery plan is stale");
  EXPECT_EQ(Text(Apply("t", "review-0123")), "review delivery plan is stale");
  // The plan compares the trimmed id, the tab is looked up as given.
  plan = Plan({"a.txt"});
  EXPECT_EQ(Text(Apply(" t ", plan)), "review delivery is unavailable");
  plan = Plan({"a.txt"});
  EXPECT_EQ(Text(Apply("t", " " + plan + " ")), "ok");
}

// Each refusal of a plan reaches the page in the interface's language, English byte
// for byte as before; a plan that no longer holds carries the mark by which the page
// asks for a new preview, and is still the stale plan by its cause. Nothing is
// committed or pushed.
TEST_F(ReviewApply, StaleFactsAndRefusedTabs) {
  struct Case {
    std::string name;
    std::function<void()> after_preview;
    std::string en, zh, tw;
    bool stale = true;
  };
  std::vector<Case> cases = {
      {"a new commit",
       [&] {
         Git(repo_, {"commit", "-q", "--allow-empty", "-m", "other"});
       },
       "review delivery plan is stale: HEAD changed", "这次提交的预览已过时：HEAD 已改变",
       "這次提交的預覽已過時：HEAD 已改變"},
      {"another branch",
       [&] {
         Git(repo_, {"checkout", "-q", "-b", "side"});
       },
       "review delivery plan is stale: branch changed", "这次提交的预览已过时：分支已改变",
       "這次提交的預覽已過時：分支已改變"},
      {"an edit since the preview", [&] { Put(repo_ + "/a.txt", "a\nedited after the preview\n"); },
       "review delivery plan is stale: file content changed", "这次提交的预览已过时：文件的内容已改变",
       "這次提交的預覽已過時：檔案的內容已改變"},
      {"a status change", [&] { std::filesystem::remove(repo_ + "/a.txt"); },
       "review delivery plan is stale: file status changed", "这次提交的预览已过时：文件的状态已改变",
       "這次提交的預覽已過時：檔案的狀態已改變"},
      {"a file staged outside",
       [&] {
         Put(repo_ + "/b.txt", "b staged\n");
         Git(repo_, {"add", "b.txt"});
       },
       "review delivery plan is stale: workspace has staged changes outside the reviewed files",
       "这次提交的预览已过时：工作区里有所选文件以外的已暂存更改",
       "這次提交的預覽已過時：工作區裡有所選檔案以外的已暫存變更"},
      {"a new push target",
       [&] {
         Git(repo_, {"config", "branch.main.merge", "refs/heads/elsewhere"});
       },
       "review delivery plan is stale: push target changed", "这次提交的预览已过时：推送目标已改变",
       "這次提交的預覽已過時：推送目標已改變"},
      {"a read-only tab", [&] { tab_->read_only = true; }, "channel session is read-only", "频道会话是只读的",
       "頻道工作階段是唯讀的", false},
      {"a running agent", [&] { Session(tab_)->running = true; },
       "review delivery is unavailable while the agent is running", "代理正在运行，现在不能提交审阅过的文件",
       "代理正在執行，現在不能提交審閱過的檔案", false},
      {"no controller", [&] { tab_->ctrl = nullptr; }, "review delivery is unavailable",
       "现在不能提交审阅过的文件", "現在不能提交審閱過的檔案", false},
      {"a replaced workspace folder",
       [&] {
         std::filesystem::rename(repo_, repo_ + "-moved");
         std::filesystem::create_directories(repo_);
       },
       "review delivery plan is stale", "这次提交的预览已过时", "這次提交的預覽已過時"},
  };
  int n = 0;
  for (const Case& c : cases) {
    for (const auto& [messages, want] :
         {std::pair{&i18n::English(), c.en}, std::pair{&i18n::SimplifiedChinese(), c.zh},
          std::pair{&i18n::TraditionalChinese(), c.tw}}) {
      SCOPED_TRACE(c.name + ": " + want);
      i18n::testing::ScopedInterface in(*messages);
      repo_ = NewRepo("s" + std::to_string(n));
      tab_ = Tab("s" + std::to_string(n), repo_);
      ++n;
      Put(repo_ + "/a.txt", "a\nchanged\n");
      const std::string plan = Plan({"a.txt"}, true, tab_->id);
      const std::string head = Head(repo_);
      c.after_preview();
      auto got = Apply(tab_->id, plan);
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), want);
      EXPECT_EQ(got.error().Is(kErrReviewDeliveryPlanStale), c.stale);
      const shell::ReplyKind* mark = got.error().As<shell::ReplyKind>();
      EXPECT_EQ(mark != nullptr && mark->kind == shell::kStalePlanReply, c.stale);
      // The running agent's refusal is a busy one, in every language.
      EXPECT_EQ(mark != nullptr && mark->kind == shell::kBusyReply, c.name == "a running agent");
      if (Exists(repo_ + "/.git")) {
        EXPECT_FALSE(strings::Contains(Git(repo_, {"log", "--all", "--format=%s"}), "Reviewed change"));
      }
      EXPECT_EQ(Head(remote_), head) << "nothing was pushed";
    }
  }
  // The page reads the mark in the reply, beside the words and their forms in each
  // language.
  i18n::testing::ScopedInterface in(i18n::SimplifiedChinese());
  const std::string reply =
      shell::Dispatch(methods_, Context::Background(),
                      Json{{"name", "ApplyReviewDelivery"}, {"args", Json::array({"t", "review-0"})}}.dump());
  const i18n::Text& stale = i18n::text::kReviewPlanStale;
  EXPECT_EQ(Json::parse(reply), (Json{{"error", "这次提交的预览已过时"},
                                      {"kind", "stale-plan"},
                                      {"forms", {{"en", stale.en}, {"zh", stale.zh}, {"zh-TW", stale.tw}}}}))
      << reply;
}

TEST_F(ReviewApply, RenamesDeletionsAndTheUsersIndex) {
  Put(repo_ + "/c.txt", "c\n");
  Git(repo_, {"add", "c.txt"});
  Git(repo_, {"commit", "-qm", "c"});
  std::filesystem::remove(repo_ + "/c.txt");
  Git(repo_, {"mv", "b.txt", "moved.txt"});
  Put(repo_ + "/a.txt", "a\nstaged version\n");
  Git(repo_, {"add", "a.txt"});
  Put(repo_ + "/a.txt", "a\nworking version\n");  // the reviewed content
  auto p = Preview("t", {"moved.txt", "a.txt", "c.txt"}, "Move, edit, delete");
  ASSERT_TRUE(p) << p.error().Text();
  auto r = Apply("t", (*p)["planId"]);
  ASSERT_TRUE(r) << r.error().Text();
  const std::string commit = (*r)["commitHash"];
  EXPECT_EQ(Changed(repo_, commit), (std::vector<std::string>{"a.txt", "b.txt", "c.txt", "moved.txt"}));
  EXPECT_EQ(Git(repo_, {"show", commit + ":a.txt"}), "a\nworking version");
  EXPECT_EQ(Git(repo_, {"show", commit + ":moved.txt"}), "b");
  // The user's index matches the commit on the delivered paths.
  EXPECT_EQ(Git(repo_, {"diff", "--cached", "--name-only", commit}), "");
  EXPECT_EQ((*r)["pushed"], false);
  EXPECT_FALSE(r->contains("remote"));
}

TEST_F(ReviewApply, SubdirectoryWorkspaceDeliversOnlyItsFiles) {
  Put(repo_ + "/sub/s.txt", "s\n");
  Put(repo_ + "/sub/t.txt", "t\n");
  Git(repo_, {"add", "sub"});
  Git(repo_, {"commit", "-qm", "sub"});
  Put(repo_ + "/sub/s.txt", "s\nreviewed\n");
  Put(repo_ + "/sub/t.txt", "t\nnot reviewed\n");
  Put(repo_ + "/a.txt", "outside the workspace\n");
  Tab("sub", repo_ + "/sub");
  auto p = Preview("sub", {"s.txt"}, "Sub");
  ASSERT_TRUE(p) << p.error().Text();
  auto r = Apply("sub", (*p)["planId"]);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(Changed(repo_, (*r)["commitHash"]), std::vector<std::string>{"sub/s.txt"});
  EXPECT_EQ(Git(repo_, {"status", "--porcelain"}), " M a.txt\n M sub/t.txt");
}

TEST_F(ReviewApply, AfterThePublishTheProblemIsInTheResult) {
  Put(repo_ + "/a.txt", "a\npushed nowhere\n");
  Git(repo_, {"remote", "set-url", "origin", tmp_ + "/missing.git"});
  auto r = Apply("t", Plan({"a.txt"}, true));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ((*r)["error"], "push-failed");
  EXPECT_EQ((*r)["pushed"], false);
  EXPECT_EQ(Head(repo_), (*r)["commitHash"].get<std::string>());
}

TEST_F(ReviewApply, ABranchMovedBeforeThePublishIsLeftAlone) {
  Put(repo_ + "/a.txt", "a\nmine\n");
  const std::string plan = Plan({"a.txt"});
  const std::string other = Git(repo_, {"commit-tree", "-p", "HEAD", "-m", "other writer", "HEAD^{tree}"});
  review_.SetReviewDeliveryHooks({.before_step = [&](std::string_view step) {
    if (step == "publish") Git(repo_, {"update-ref", "refs/heads/main", other});
  }});
  auto r = Apply("t", plan);
  ASSERT_FALSE(r);
  EXPECT_TRUE(strings::HasPrefix(r.error().Text(), "publish reviewed commit: ")) << r.error().Text();
  EXPECT_EQ(Head(repo_), other);
  EXPECT_EQ(Git(repo_, {"status", "--porcelain"}), " M a.txt");
}

// A file changed after it was staged and changed back before the fingerprints are
// read has the same fingerprint, but not the staged content.
TEST_F(ReviewApply, ContentStagedBetweenTheProofsIsCaught) {
  Put(repo_ + "/a.txt", "a\nreviewed\n");
  const std::string plan = Plan({"a.txt"});
  review_.SetReviewDeliveryHooks({.before_step = [&](std::string_view step) {
    if (step == "stage") Put(repo_ + "/a.txt", "a\nslipped in\n");
    if (step == "fingerprints") Put(repo_ + "/a.txt", "a\nreviewed\n");
  }});
  const std::string head = Head(repo_);
  EXPECT_EQ(Text(Apply("t", plan)), "review delivery plan is stale: file content changed");
  EXPECT_EQ(Head(repo_), head);
}

// The workspace's folder gone between the preview and the commit: said in the
// interface's language with the system's cause, and nothing is committed.
TEST_F(ReviewApply, AWorkspaceGoneSinceThePreviewIsSaid) {
  Put(repo_ + "/a.txt", "a\nx\n");
  const std::string moved = tmp_ + "/moved";
  const std::pair<const i18n::Messages*, std::string> said[] = {
      {&i18n::English(),
       "open review workspace: open workspace root: open " + repo_ + ": no such file or directory"},
      {&i18n::SimplifiedChinese(), "打开要提交的工作区：打开工作区文件夹 " + repo_ + "：没有那个文件或目录"},
      {&i18n::TraditionalChinese(), "開啟要提交的工作區：開啟工作區資料夾 " + repo_ + "：沒有此一檔案或目錄"},
  };
  for (const auto& [messages, want] : said) {
    i18n::testing::ScopedInterface in(*messages);
    const std::string plan = Plan({"a.txt"});
    std::filesystem::rename(repo_, moved);
    auto got = Apply("t", plan);
    std::filesystem::rename(moved, repo_);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), want);
    EXPECT_EQ(fileutil::ErrnoOf(got.error()), ENOENT);
  }
  EXPECT_EQ(Git(repo_, {"log", "--format=%s"}), "b\nfirst");
}

TEST_F(ReviewApply, TheLeaseIsHeldAcrossTheDelivery) {
  Put(repo_ + "/a.txt", "a\nx\n");
  auto lease = shared_hosts_.LookupSharedMutationLease(tab_->shared_host_key);
  ASSERT_TRUE(lease);
  // A reject recovery blocks every holder, which the person reads in the interface's
  // language, the recovery's id and the cause it was blocked with as they are.
  ASSERT_FALSE(lease->Block("recovery-1", Error::New("interrupted reject")));
  const std::string head = Head(repo_);
  const std::pair<const i18n::Messages*, std::string_view> said[] = {
      {&i18n::English(),
       "review delivery is unavailable: workspace mutation is blocked by reject recovery: recovery "
       "\"recovery-1\"\n"
       "interrupted reject"},
      {&i18n::SimplifiedChinese(),
       "现在不能提交审阅过的文件：一次未完成的拒绝正在等待恢复，工作区暂时不能更改：恢复 \"recovery-1\"\n"
       "interrupted reject"},
      {&i18n::TraditionalChinese(),
       "現在不能提交審閱過的檔案：一次未完成的拒絕正在等待復原，工作區暫時不能變更：復原 \"recovery-1\"\n"
       "interrupted reject"},
  };
  for (const auto& [messages, want] : said) {
    i18n::testing::ScopedInterface in(*messages);
    auto blocked = Apply("t", Plan({"a.txt"}));
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().Text(), want);
    EXPECT_TRUE(blocked.error().Is(mutation::kErrMutationBlocked));
    EXPECT_EQ(Head(repo_), head);
  }
  EXPECT_EQ(Git(repo_, {"diff", "--cached", "--name-only"}), "");
  ASSERT_FALSE(lease->Resolve("recovery-1"));

  // While the apply runs its git, an agent write waits for it.
  std::string events;
  lease->SetTestObserver([&](std::string_view owner, std::string_view event) {
    events += Sprintf("%s:%s ", owner, event);
  });
  review_.SetReviewDeliveryHooks({.before_step = [&](std::string_view step) {
    if (step != "seed") return;
    auto ctx = WithTimeout(Context::Background(), std::chrono::milliseconds(1));
    auto again = lease->Acquire(ctx.ctx, "agent-write");
    EXPECT_FALSE(again) << "the lease is the delivery's";
  }});
  auto r = Apply("t", Plan({"a.txt"}));
  ASSERT_TRUE(r) << r.error().Text();
  lease->SetTestObserver(nullptr);
  auto after = lease->Acquire(Context::Background(), "agent-write");
  EXPECT_TRUE(after) << "released at the end";
  EXPECT_TRUE(strings::Contains(events, "review-delivery:")) << events;
}

}  // namespace
}  // namespace kestrune::desktop

namespace kestrune::desktop {
namespace {

// A step git refuses tells the person why in git's own words, whether the delivery
// stops before the commit or the push fails after it.
TEST_F(ReviewApply, GitsOwnWordsReachThePerson) {
  ScopedEnv identity({{"GIT_AUTHOR_NAME", std::nullopt},
                      {"GIT_AUTHOR_EMAIL", std::nullopt},
                      {"GIT_COMMITTER_NAME", std::nullopt},
                      {"GIT_COMMITTER_EMAIL", std::nullopt},
                      {"EMAIL", std::nullopt}});
  // No identity, and git told not to guess one.
  Git(repo_, {"config", "--unset", "user.name"});
  Git(repo_, {"config", "--unset", "user.email"});
  Git(repo_, {"config", "user.useConfigOnly", "true"});
  Put(repo_ + "/a.txt", "a\nnobody\n");
  const std::string head = Head(repo_);
  const std::string said = Text(Apply("t", Plan({"a.txt"})));
  EXPECT_TRUE(strings::HasPrefix(said, "create reviewed commit: Author identity unknown")) << said;
  EXPECT_TRUE(strings::Contains(said, "auto-detection is disabled")) << said;
  EXPECT_EQ(Head(repo_), head);
  Git(repo_, {"config", "user.name", "R Reviewer"});
  Git(repo_, {"config", "user.email", "r@example.com"});

  // A target that refuses the push: the commit stays and the result says what the
  // target answered.
  const std::string checkout = tmp_ + "/checked-out";
  Git(tmp_, {"clone", "-q", remote_, checkout});
  Git(repo_, {"remote", "set-url", "origin", checkout});
  Put(repo_ + "/a.txt", "a\nrefused\n");
  auto r = Apply("t", Plan({"a.txt"}, true));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ((*r)["error"], "push-failed");
  EXPECT_TRUE(strings::Contains((*r)["detail"].get<std::string>(), "(branch is currently checked out)")) << *r;

  // A repository without a commit has nothing to deliver on top of.
  const std::string empty = tmp_ + "/empty";
  std::filesystem::create_directories(empty);
  Git(empty, {"init", "-q"});
  Put(empty + "/new.txt", "new\n");
  Tab("empty", empty);
  EXPECT_EQ(Text(Preview("empty", {"new.txt"}, "First")),
            "branch \"main\" has no commit yet: make its first commit, then deliver reviewed files on top of it");
}

}  // namespace
}  // namespace kestrune::desktop
