// The page's git methods through the bound methods of the review page composed as the
// App composes it, over real repositories:
// history, commit detail, branches and checkout, and a table of hostile
// repositories whose own configuration names programs for git to run.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/format.h"
#include "desktop/sessions/session_stub_test.h"
#include "desktop/tabs/shared_host.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_opening.h"
#include "desktop/tabs/tab_runtimes.h"
#include "desktop/tabs/tab_steps.h"
#include "desktop/workspace/review_owners_test_util.h"
#include "desktop/workspace/workspace_changes_status.h"
#include "desktop/workspace/workspace_changes_test_util.h"
#include "desktop/workspace/workspace_git_fifo_test_util.h"
#include "desktop/workspace/workspace_git_history.h"
#include "desktop/workspace/workspace_review_page.h"
#include "hostexec/hostile_repo_test_util.h"
#include "i18n/shown.h"
#include "i18n/testing.h"
#include "mutation/lease.h"

namespace kestrune::desktop {
namespace {

// A session whose status is always Running. CheckoutRefusesTabsItMayNotSwitch hangs it on a tab so
// that the checkout meets a controller with active work; everything else comes from the stub.
class BusySession : public control::stub::StubSession {
 public:
  control::RuntimeStatus RuntimeStatus() const override {
    control::RuntimeStatus s;
    s.Running = true;
    return s;
  }
};

// Each test gets its own app without tabs. Tests reach it in two ways: Call goes through the bound
// methods with JSON arguments and answers, as the page does, while app_.workspace_review() gives
// the typed results and errors directly.
class WorkspaceGitApp : public testing::GitWorkspaceTest {
 protected:
  // Adds a hand-made tab. An empty root makes it a "global" tab, any other root a "project" one,
  // and the shared host key follows from the root, so tabs on one root get the same key. The
  // caller keeps the pointer and may still change read_only or ctrl afterwards. Adding a tab does
  // not make it active when another already is.
  std::shared_ptr<WorkspaceTab> Tab(const std::string& id, const std::string& root) {
    auto tab = std::make_shared<WorkspaceTab>();
    tab->id = id;
    tab->place.scope = root.empty() ? "global" : "project";
    tab->place.workspace_root = root;
    tab->shared_host_key = SharedHostKeyForRoot(root);
    app_.tab_steps().AddTab(tab);
    return tab;
  }
  // args is the JSON array of positional arguments. The background context brings no deadline of
  // its own, so a limit can only come from the method called.
  Result<Json> Call(const std::string& method, Json args) {
    return methods_[method](Context::Background(), args);
  }
  // Commits file with the given text and returns the new commit's full hash. Only file is added,
  // but whatever was staged before goes into the same commit, while untracked files stay out.
  std::string Commit(const std::string& repo, const std::string& file, const std::string& text) {
    Put(repo + "/" + file, text);
    Git(repo, {"add", file});
    Git(repo, {"commit", "-qm", "change " + file});
    return Git(repo, {"rev-parse", "HEAD"});
  }

  testing::ReviewOwners app_;
  // Built from app_, so it has to be declared after it: members are initialised in the order of
  // declaration.
  shell::Methods methods_ = app_.Methods();
};

TEST_F(WorkspaceGitApp, HistoryOfATabsWorkspace) {
  const std::string repo = Repo("h");
  const std::string other = Repo("other");
  // Together with the commit "first" that Repo makes, these are 100 commits, exactly as many as
  // the history returns at most.
  for (int i = 0; i < 99; ++i) Git(repo, {"commit", "-q", "--allow-empty", "-m", "empty " + std::to_string(i)});
  Tab("t1", repo);
  Tab("t2", other);

  // An empty tab id means the active tab. That is still t1, the first one added, and an empty path
  // asks for the history of the whole repository.
  auto all = Call("WorkspaceGitHistory", Json::array({"", ""}));
  ASSERT_TRUE(all) << all.error().Text();
  ASSERT_EQ(all->size(), 100u);
  EXPECT_EQ((*all)[0]["hash"], Git(repo, {"rev-parse", "HEAD"}));
  EXPECT_EQ((*all)[0]["message"], "empty 98");
  EXPECT_EQ((*all)[0]["author"], "T Tester");
  EXPECT_EQ((*all)[99]["message"], "first");
  EXPECT_FALSE((*all)[0]["date"].get<std::string>().empty());

  // The 101st commit shows the cap: the answer keeps 100 entries, newest first, so "first" drops
  // out and "empty 0" becomes the last.
  Git(repo, {"commit", "-q", "--allow-empty", "-m", "newest"});
  all = Call("WorkspaceGitHistory", Json::array({"t1", ""}));
  ASSERT_EQ(all->size(), 100u);
  EXPECT_EQ((*all)[0]["message"], "newest");
  EXPECT_EQ((*all)[99]["message"], "empty 0");

  // A path without commits is answered with JSON null, not with an empty array or an error.
  EXPECT_EQ(*Call("WorkspaceGitHistory", Json::array({"t1", "never-changed.txt"})), Json(nullptr));
  // Naming t2 reads its repository although t1 is active; there a.txt has just the one commit.
  auto file = Call("WorkspaceGitHistory", Json::array({"t2", "a.txt"}));
  ASSERT_EQ(file->size(), 1u);
  EXPECT_EQ(Call("WorkspaceGitHistory", Json::array({"nope", ""})).error().Text(), "tab \"nope\" not found");
}

TEST_F(WorkspaceGitApp, CommitDetailForAPathOrAllFiles) {
  const std::string repo = Repo("d");
  // Written but not added yet, so the commit made next holds a.txt alone and can serve as one that
  // does not touch dir/b.txt.
  Put(repo + "/dir/b.txt", "b\n");
  const std::string hash = Commit(repo, "a.txt", "changed\n");
  Git(repo, {"add", "dir/b.txt"});
  Git(repo, {"commit", "-qm", "b"});
  Tab("t", repo);

  auto diff = Call("WorkspaceGitCommitDetail", Json::array({"t", hash, "a.txt"}));
  ASSERT_TRUE(diff) << diff.error().Text();
  // A path asks for the patch and leaves "files" out; an empty path, further down, gives "files"
  // and no "diff".
  EXPECT_FALSE(diff->contains("files"));
  EXPECT_TRUE(strings::Contains((*diff)["diff"].get<std::string>(), "+changed"));
  // A valid commit that did not change the path is no error: the diff is present and empty.
  auto untouched = Call("WorkspaceGitCommitDetail", Json::array({"t", hash, "dir/b.txt"}));
  EXPECT_EQ(*untouched, Json::parse(R"({"diff":""})"));
  auto files = Call("WorkspaceGitCommitDetail", Json::array({"", Git(repo, {"rev-parse", "HEAD"}), ""}));
  EXPECT_EQ(*files, Json::parse(R"({"files":["dir/b.txt"]})"));

  // Nothing but a commit id reaches git as one: no option writes a file.
  const std::string written = tmp_ + "/written";
  // The ids miss the rule of 4 to 64 hexadecimal digits in different ways: 65 digits are one too
  // many, "abc" is one too few, "12345g" has a wrong digit, HEAD is a revision expression, and the
  // ones with a dash would be options to git.
  for (const std::string& bad : {"--output=" + written, std::string("HEAD"), std::string(65, 'a'), std::string("abc"),
                                 std::string("12345g"), std::string("-p"), std::string("a\nb")}) {
    // Both forms of the request, one file's patch and the list of files, have to refuse the id.
    for (const std::string& path : {std::string("a.txt"), std::string()}) {
      auto r = Call("WorkspaceGitCommitDetail", Json::array({"t", bad, path}));
      ASSERT_FALSE(r) << bad;
      EXPECT_EQ(r.error().Text(), Sprintf("invalid commit %q", bad));
    }
  }
  // Had the first id reached git as an option, git would have created this file.
  EXPECT_FALSE(Exists(written));
  // Four hexadecimal digits pass the check, so this id does reach git. No such commit exists, and
  // git's exit status becomes the error.
  auto unknown = Call("WorkspaceGitCommitDetail", Json::array({"t", "abcd", ""}));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(), "exit status 128");
}

TEST_F(WorkspaceGitApp, CheckoutOnlyOfAListedBranch) {
  const std::string repo = Repo("c");
  Git(repo, {"branch", "feature"});
  Git(repo, {"checkout", "-q", "feature"});
  Commit(repo, "feature.txt", "f\n");
  Git(repo, {"checkout", "-q", "main"});
  Put(repo + "/a.txt", "my edit\n");  // an uncommitted change both branches keep
  auto tab = Tab("t", repo);
  // Makes the shared host for this root, so that the lookup of its mutation lease below finds one.
  app_.tab_runtimes().shared_hosts().AcquireSharedHost(tab->shared_host_key);

  const std::string bin = tmp_ + "/tools";
  StandInGit(bin, "echo \"$*\" >> '" + tmp_ + "/calls'\nexec /usr/bin/git \"$@\"");
  ScopedEnv env("PATH", bin + ":/usr/bin:/bin");
  EXPECT_EQ(*Call("GitBranches", Json::array()), Json::parse(R"(["feature","main"])"));

  // Each name would mean something else to git than a branch: "-f" and "--orphan=x" are options,
  // and "a.txt" is a path whose checkout would overwrite the uncommitted edit. The comparison with
  // the listed branches has to stop them all.
  for (const std::string name : {"-f", "--orphan=x", "a.txt", "nope", "", "feature --"}) {
    auto r = Call("GitCheckout", Json::array({name}));
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().Text(), "git checkout: unknown branch \"" + name + "\"");
  }
  // The refusal came before any checkout command was started, not from git itself.
  EXPECT_FALSE(strings::Contains(Read(tmp_ + "/calls"), "checkout")) << Read(tmp_ + "/calls");
  EXPECT_EQ(Read(repo + "/a.txt"), "my edit\n");
  EXPECT_EQ(Git(repo, {"branch", "--show-current"}), "main");

  // An agent write that holds the workspace's lease goes first.
  auto lease = app_.tab_runtimes().shared_hosts().LookupSharedMutationLease(tab->shared_host_key);
  ASSERT_TRUE(lease);
  std::mutex mu;
  std::condition_variable cv;
  bool waiting = false;
  // The lease reports events with the owner's name. Filtering on "git-checkout" keeps those of
  // "agent-write" from setting the flag, and mu guards waiting because the events may come from
  // the checkout thread.
  lease->SetTestObserver([&](std::string_view owner, std::string_view event) {
    std::lock_guard lock(mu);
    if (owner == "git-checkout" && event == "waiting") waiting = true;
    cv.notify_all();
  });
  // What Acquire yields is called further down to release the lease.
  auto held = lease->Acquire(Context::Background(), "agent-write");
  ASSERT_TRUE(held);
  Result<Json> switched;
  // The call blocks until the lease is free, so it needs its own thread while this one holds the
  // lease.
  std::thread checkout([&] { switched = Call("GitCheckout", Json::array({"feature"})); });
  {
    std::unique_lock lock(mu);
    // Waiting for the "waiting" event rather than sleeping makes sure the checkout is queued at
    // the lease before the branch is looked at. The inner block ends the lock on mu afterwards,
    // since the observer needs it for later events.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return waiting; }));
  }
  EXPECT_EQ(Git(repo, {"branch", "--show-current"}), "main");
  (*held)();
  // Joining comes before switched is read: the other thread writes it without a lock.
  checkout.join();
  ASSERT_TRUE(switched) << switched.error().Text();
  EXPECT_EQ(Git(repo, {"branch", "--show-current"}), "feature");
  EXPECT_EQ(Read(repo + "/feature.txt"), "f\n");
  EXPECT_EQ(Read(repo + "/a.txt"), "my edit\n");

  // git's own refusal, in its words.
  Put(repo + "/feature.txt", "conflicting edit\n");
  // The index now holds one text and the work tree soon another, and neither is the committed one.
  // main has no feature.txt, so switching would lose both, and git refuses.
  Git(repo, {"add", "feature.txt"});
  Put(repo + "/feature.txt", "conflicting edit, again\n");
  auto refused = Call("GitCheckout", Json::array({"main"}));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(strings::HasPrefix(refused.error().Text(), "git checkout: error: ")) << refused.error().Text();
  EXPECT_EQ(Read(repo + "/feature.txt"), "conflicting edit, again\n");
}

// While a reject recovery holds the workspace the switch is refused in the
// interface's language, the recovery's id and its cause as they are, and nothing moves.
TEST_F(WorkspaceGitApp, ACheckoutBlockedByARecoveryIsSaid) {
  const std::string repo = Repo("c");
  Git(repo, {"branch", "feature"});
  auto tab = Tab("t", repo);
  app_.tab_runtimes().shared_hosts().AcquireSharedHost(tab->shared_host_key);
  auto lease = app_.tab_runtimes().shared_hosts().LookupSharedMutationLease(tab->shared_host_key);
  ASSERT_TRUE(lease);
  // An Error converts to true when there is one, so ASSERT_FALSE here means that the block was
  // set.
  ASSERT_FALSE(lease->Block("recovery-5", Error::New("interrupted reject")));
  const std::pair<const i18n::Messages*, std::string_view> said[] = {
      {&i18n::English(),
       "workspace mutation is blocked by reject recovery: recovery \"recovery-5\"\ninterrupted reject"},
      {&i18n::SimplifiedChinese(),
       "一次未完成的拒绝正在等待恢复，工作区暂时不能更改：恢复 \"recovery-5\"\ninterrupted reject"},
      {&i18n::TraditionalChinese(),
       "一次未完成的拒絕正在等待復原，工作區暫時不能變更：復原 \"recovery-5\"\ninterrupted reject"},
  };
  // The same refusal is made once per language. The text changes, but the error still matches
  // kErrMutationBlocked, so callers can test for the kind without reading the words.
  for (const auto& [messages, want] : said) {
    i18n::testing::ScopedInterface in(*messages);
    auto refused = Call("GitCheckout", Json::array({"feature"}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Text(), want);
    EXPECT_TRUE(refused.error().Is(mutation::kErrMutationBlocked));
  }
  EXPECT_EQ(Git(repo, {"branch", "--show-current"}), "main");
  // Resolving the same recovery id lifts the block. The checkout that then succeeds shows that the
  // refusals left nothing behind.
  ASSERT_FALSE(lease->Resolve("recovery-5"));
  ASSERT_TRUE(Call("GitCheckout", Json::array({"feature"})));
  EXPECT_EQ(Git(repo, {"branch", "--show-current"}), "feature");
}

TEST_F(WorkspaceGitApp, CheckoutRefusesTabsItMayNotSwitch) {
  const std::string repo = Repo("c");
  Git(repo, {"branch", "feature"});
  // With no tab at all the answer is the same as with a global tab, which has no root.
  EXPECT_EQ(app_.workspace_review().GitCheckout("feature").Text(), "git checkout needs a project workspace");
  auto global = Tab("g", "");
  EXPECT_EQ(app_.workspace_review().GitCheckout("feature").Text(), "git checkout needs a project workspace");
  auto ro = Tab("ro", repo);
  ro->read_only = true;
  // GitCheckout takes no tab id and works on the active tab, which is still "g" until this call.
  ASSERT_FALSE(app_.tab_runtimes().opening().SetActiveTab("ro"));
  EXPECT_EQ(app_.workspace_review().GitCheckout("feature").Text(), "channel session is read-only");
  auto busy = Tab("busy", repo);
  busy->ctrl = std::make_shared<BusySession>();
  ASSERT_FALSE(app_.tab_runtimes().opening().SetActiveTab("busy"));
  // The expected text is built by the function for active work with the git branch as its subject,
  // so a change of wording needs no change here.
  EXPECT_EQ(app_.workspace_review().GitCheckout("feature").Text(),
            RebuildControllerActiveWorkError(i18n::text::kBusySubjectGitBranch).Text());
  EXPECT_EQ(Git(repo, {"branch", "--show-current"}), "main");
}

// A checkout writes into the workspace's own work tree only: never into one that
// the repository's configuration moved elsewhere, even to a folder around it.
TEST_F(WorkspaceGitApp, ACheckoutWritesOnlyIntoTheWorkspacesOwnTree) {
  // The repository lies one folder down so that tmp_/inner can later serve as a work tree that
  // contains the workspace.
  const std::string repo = Repo("inner/c");
  Git(repo, {"checkout", "-q", "-b", "other"});
  Commit(repo, "escaped.txt", "e\n");
  Put(repo + "/sub/s.txt", "s\n");
  Git(repo, {"add", "sub/s.txt"});
  Git(repo, {"commit", "-qm", "sub"});
  Git(repo, {"checkout", "-q", "main"});
  // sub/s.txt is tracked on "other" only, so going back to main took it away. This untracked file
  // makes sure that the folder sub, the workspace of the next tab, exists on both branches.
  Put(repo + "/sub/keep.txt", "k");

  // A workspace in a subdirectory of its repository switches as usual.
  Tab("sub", repo + "/sub");
  ASSERT_FALSE(app_.workspace_review().GitCheckout("other")) << app_.workspace_review().GitCheckout("other").Text();
  EXPECT_EQ(Git(repo, {"branch", "--show-current"}), "other");
  Git(repo, {"checkout", "-q", "main"});

  // Git would now write to the folder around the repository. The workspace lies inside that tree,
  // so merely checking that the tree holds the workspace would let this pass.
  Git(repo, {"config", "core.worktree", tmp_ + "/inner"});
  auto moved = Tab("moved", repo);
  ASSERT_FALSE(app_.tab_runtimes().opening().SetActiveTab("moved"));
  Error refused = app_.workspace_review().GitCheckout("other");
  EXPECT_EQ(refused.Text(), "git checkout: the repository's work tree \"" + tmp_ + "/inner\" is not this workspace");
  // Neither the configured tree nor the workspace received the file: the refusal came before
  // anything was written.
  EXPECT_FALSE(Exists(tmp_ + "/inner/escaped.txt"));
  EXPECT_FALSE(Exists(repo + "/escaped.txt"));
}

TEST_F(WorkspaceGitApp, ChangeTargets) {
  // Without tabs, a request for the active tab still counts as found, with an empty root and no
  // controller, and it stays current as long as no tab appears. An unknown id is not found.
  EXPECT_TRUE(app_.workspace_review().WorkspaceChangesTarget("").found);
  EXPECT_TRUE(app_.workspace_review().WorkspaceChangesTargetCurrent("", "", nullptr));
  EXPECT_FALSE(app_.workspace_review().WorkspaceChangesTarget("x").found);
  auto t = Tab("t", tmp_);
  t->ctrl = std::make_shared<control::stub::StubSession>();
  WorkspaceChangesTargetInfo got = app_.workspace_review().WorkspaceChangesTarget("");
  EXPECT_TRUE(got.found);
  EXPECT_EQ(got.tab_id, "t");
  EXPECT_EQ(got.root, tmp_);
  // A target is current only while tab id, root and controller all match what the request began
  // with.
  EXPECT_TRUE(app_.workspace_review().WorkspaceChangesTargetCurrent("t", tmp_, got.ctrl.get()));
  EXPECT_FALSE(app_.workspace_review().WorkspaceChangesTargetCurrent("t", tmp_ + "/x", got.ctrl.get()));
  // A new controller of the same type makes the target stale. got.ctrl still holds the old one, so
  // the new object cannot get the same address and be taken for it.
  t->ctrl = std::make_shared<control::stub::StubSession>();
  EXPECT_FALSE(app_.workspace_review().WorkspaceChangesTargetCurrent("t", tmp_, got.ctrl.get()));
}

// Repositories that name a program for git to run, each through every git feature
// of the workspace: the probe, history, detail (with and without a path), branches
// and a checkout that writes a file. The program never runs.
TEST_F(WorkspaceGitApp, HostileRepositoriesRunNothing) {
  hostexec::testing::HostileRepos hostile;
  using Setup = std::function<void(const std::string& dir)>;
  // Makes a setup that writes the given keys into a repository's configuration. kv is captured by
  // copy because the parameter is gone when the setup runs; hostile outlives the table and is
  // captured by reference.
  auto config = [&](std::vector<std::pair<std::string, std::string>> kv) {
    return [&hostile, kv](const std::string& dir) {
      for (const auto& [k, v] : kv) hostile.Git(dir, {"config", k, v});
    };
  };
  const std::string evil = hostile.evil;
  struct Case {
    std::string name;
    Setup setup;
  } cases[] = {
      {"clean filter", config({{"filter.evil.clean", evil}})},
      {"smudge filter", config({{"filter.evil.smudge", evil}, {"filter.evil.required", "true"}})},
      {"process filter", config({{"filter.evil.process", evil}})},
      {"text converter", config({{"diff.evil.textconv", evil}})},
      {"diff driver command", config({{"diff.evil.command", evil}})},
      {"external diff", config({{"diff.external", evil}})},
      {"file-system monitor", config({{"core.fsmonitor", evil}})},
      {"hooks",
       [&](const std::string& dir) {
         // These hooks belong to steps of a checkout: the switch itself, the writing of the index
         // and the update of a reference.
         for (const char* hook : {"post-checkout", "post-index-change", "reference-transaction"}) {
           std::filesystem::copy_file(evil, dir + "/.git/hooks/" + hook);
         }
       }},
      {"pager and editor", config({{"core.pager", evil}, {"core.editor", evil}, {"sequence.editor", evil}})},
      {"signature program", config({{"gpg.program", evil}, {"log.showSignature", "true"}})},
      {"filter from an included file outside",
       [&](const std::string& dir) {
         // The filter is defined outside the repository, whose own configuration only has the
         // include.path. Looking for filter keys in that one file would miss it.
         Put(hostile.tmp + "/included", "[filter \"evil\"]\n\tclean = " + evil + "\n\tsmudge = " + evil + "\n");
         hostile.Git(dir, {"config", "include.path", hostile.tmp + "/included"});
       }},
      {"submodule with its own filter",
       [&](const std::string& dir) {
         // The name is taken from the outer repository's folder, such as "sub-r11" for "r11", so
         // it does not clash with another case's.
         const std::string sub = hostile.Repo("sub-" + std::filesystem::path(dir).filename().string());
         hostile.Git(dir, {"submodule", "add", "-q", sub, "mod"});
         hostile.Git(dir, {"commit", "-qm", "submodule"});
         hostile.Git(dir + "/mod", {"config", "filter.evil.clean", evil});
         hostile.Git(dir + "/mod", {"config", "core.fsmonitor", evil});
         // A submodule added this way keeps its git directory under the outer .git/modules, so its
         // attributes go there and not below mod.
         std::ofstream(dir + "/.git/modules/mod/info/attributes") << "* diff=evil filter=evil\n";
         std::ofstream(dir + "/mod/f.txt") << "d\n";
         hostile.Ran();
       }},
  };
  ScopedEnv path("PATH", "/usr/bin:/bin");
  int n = 0;
  for (const auto& c : cases) {
    // n is raised here, so repository "r0" goes with tab "t1".
    const std::string dir = hostile.Repo("r" + std::to_string(n++));
    // The name of the starting branch is read, not assumed, and is used again for the way back and
    // for the probe.
    const std::string first = hostile.Git(dir, {"branch", "--show-current"});
    // A branch whose checkout writes a file through the driver.
    hostile.Git(dir, {"checkout", "-q", "-b", "other"});
    std::ofstream(dir + "/g.txt") << "g\n";
    hostile.Git(dir, {"add", "g.txt"});
    hostile.Git(dir, {"commit", "-qm", "g"});
    hostile.Git(dir, {"checkout", "-q", first});
    // An uncommitted change gives the status an entry to report and makes git compare content,
    // which is where a clean filter would come in.
    std::ofstream(dir + "/f.txt") << "c\n";
    // The setup comes after the commits and switches above, because those run plain git and could
    // start the configured program themselves.
    c.setup(dir);
    ASSERT_FALSE(hostile.Ran()) << c.name << ": the setting up ran it";
    auto tab = Tab("t" + std::to_string(n), dir);
    // The tabs of earlier cases stay in the app, and the calls below work on the active one.
    ASSERT_FALSE(app_.tab_runtimes().opening().SetActiveTab(tab->id));

    auto root = OpenWorkspaceChangeRoot(dir);
    ASSERT_TRUE(root);
    WorkspaceGitProbe probe = WorkspaceGitStatusForRoot(&*root);
    ASSERT_FALSE(probe.err) << c.name << ": " << probe.err.Text();
    EXPECT_EQ(probe.result.branch, first) << c.name;
    // An entry has to be there: a probe that ran nothing because it saw nothing would prove
    // little.
    EXPECT_FALSE(probe.result.entries.empty()) << c.name;
    auto history = app_.workspace_review().WorkspaceGitHistory("", "");
    ASSERT_TRUE(history) << c.name << ": " << history.error().Text();
    const std::string head = (*history)[0].hash;
    EXPECT_TRUE(app_.workspace_review().WorkspaceGitCommitDetail("", head, "f.txt")) << c.name;
    EXPECT_TRUE(app_.workspace_review().WorkspaceGitCommitDetail("", head, "")) << c.name;
    EXPECT_TRUE(app_.workspace_review().GitBranches()) << c.name;
    // Leaving the drivers out must not break the switch, even where the filter is marked as
    // required; g.txt has to arrive with its committed text.
    Error checkout = app_.workspace_review().GitCheckout("other");
    EXPECT_FALSE(checkout) << c.name << ": " << checkout.Text();
    EXPECT_EQ(Read(dir + "/g.txt"), "g\n") << c.name;
    EXPECT_FALSE(hostile.Ran()) << c.name << ": the repository's program ran";
  }
}

// A partial clone fetches what it lacks from its promisor remote over the ssh
// command its configuration names; looking at a commit fetches nothing.
TEST_F(WorkspaceGitApp, APartialCloneFetchesNothing) {
  hostexec::testing::HostileRepos hostile;
  const std::string dir = hostile.Repo("lazy");
  hostile.LazyFetch(dir);
  ASSERT_FALSE(hostile.Ran());
  Tab("t", dir);
  const std::string head = hostile.Git(dir, {"rev-parse", "HEAD"});
  // The detail fails because an object is missing here and is not fetched. An error is the
  // expected answer, and the program named for ssh stays unused.
  auto detail = app_.workspace_review().WorkspaceGitCommitDetail("", head, "f.txt");
  EXPECT_FALSE(detail);
  EXPECT_FALSE(hostile.Ran()) << "the repository's ssh command ran";
}

// A named pipe where git reads from the work tree would hold git, and the page's
// call with it, for ever: the page gets an error naming the file instead, at once
// for the files a look can check first, after the look's limit for one deeper down,
// and no git is left running. A link there is not refused: git does not follow it.
TEST_F(WorkspaceGitApp, APipeWhereGitReadsGivesAnErrorInsteadOfHolding) {
  const std::string repo = Repo("p");
  Git(repo, {"branch", "feature"});
  // This commit is on main only, so feature has no sub folder and the checkout row has a real
  // difference to apply.
  const std::string hash = Commit(repo, "sub/b.txt", "b\n");
  Tab("t", repo);
  struct Row {
    const char* name;
    std::string pipe;  // inside the repository
    std::string method;
    Json args;
    std::string error;  // a part of the error's text
  };
  // The "2 s" is the limit set for the deep row below, printed in whole seconds by
  // WorkspaceGitLookError.
  const std::string held = "was stopped after 2 s; a file of the workspace that git reads";
  const Row rows[] = {
      {"the history, .mailmap", ".mailmap", "WorkspaceGitHistory", Json::array({"t", ""}),
       "/p/.mailmap\" is not a regular file, and git would wait on it for ever"},
      {"a file's patch, .gitattributes", ".gitattributes", "WorkspaceGitCommitDetail",
       Json::array({"t", hash, "sub/b.txt"}), "/p/.gitattributes\" is not a regular file"},
      {"a commit's files, .gitignore", ".gitignore", "WorkspaceGitCommitDetail", Json::array({"t", hash, ""}),
       "/p/.gitignore\" is not a regular file"},
      {"a file's patch, the repository's attributes", ".git/info/attributes", "WorkspaceGitCommitDetail",
       Json::array({"t", hash, "sub/b.txt"}), "/p/.git/info/attributes\" is not a regular file"},
      {"the checkout, .gitattributes", ".gitattributes", "GitCheckout", Json::array({"feature"}),
       "/p/.gitattributes\" is not a regular file"},
      {"a file's patch, .gitattributes of its folder", "sub/.gitattributes", "WorkspaceGitCommitDetail",
       Json::array({"t", hash, "sub/b.txt"}), "workspace Git did not finish in time: git show " + held},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The checks need no limit; the pipe deeper down only the limit ends.
    const bool deep = row.pipe.starts_with("sub/");
    // One hour is far beyond the 120 s that UnheldGitCall waits. If a check missed its pipe, the
    // row would therefore fail as held and not pass by way of the time limit.
    testing::ScopedGitLookTimeout limit(deep ? std::chrono::nanoseconds(std::chrono::seconds(2))
                                             : std::chrono::nanoseconds(std::chrono::hours(1)));
    testing::MakeFifo(repo + "/" + row.pipe);
    Result<Json> r = testing::UnheldGitCall<Result<Json>>([&] { return Call(row.method, row.args); });
    ASSERT_FALSE(r);
    EXPECT_TRUE(strings::Contains(r.error().Text(), row.error)) << r.error().Text();
    // A git that was stopped at the limit must also be gone from this process's children, not
    // merely given up on.
    EXPECT_EQ(testing::GitChildren(), std::vector<int>{}) << "git was left running";
    EXPECT_EQ(Git(repo, {"branch", "--show-current"}), "main");
    // With the pipe gone the same call succeeds, so nothing but the pipe caused the error, and the
    // next row starts clean.
    std::filesystem::remove(repo + "/" + row.pipe);
    auto again = Call(row.method, row.args);
    EXPECT_TRUE(again) << again.error().Text();
    // The repeated checkout did switch to feature; the next rows need main, with its sub folder.
    if (row.method == "GitCheckout") Git(repo, {"checkout", "-q", "main"});
  }
  {
    SCOPED_TRACE("the checkout, .gitattributes of a folder only the other branch has");
    Git(repo, {"checkout", "-q", "feature"});
    Commit(repo, "deep/f.txt", "f\n");
    Git(repo, {"checkout", "-q", "main"});
    testing::ScopedGitLookTimeout limit(std::chrono::hours(1));
    // On main this folder is untracked and holds only the pipe. The walk from the workspace
    // upwards never enters it; it is found only through the folders of the paths the checkout
    // would write, here "deep" from "deep/f.txt".
    testing::MakeFifo(repo + "/deep/.gitattributes");
    Result<Json> r = testing::UnheldGitCall<Result<Json>>([&] { return Call("GitCheckout", Json::array({"feature"})); });
    ASSERT_FALSE(r);
    EXPECT_TRUE(strings::Contains(r.error().Text(), "/p/deep/.gitattributes\" is not a regular file")) << r.error().Text();
    EXPECT_EQ(Git(repo, {"branch", "--show-current"}), "main");
    std::filesystem::remove_all(repo + "/deep");
  }
  // A link to a pipe is a link, which git does not open for these files.
  testing::MakeFifo(tmp_ + "/pipe");
  // lstat reports the link and not the pipe behind it, so WorkspaceGitWouldWait lets these names
  // pass. The one in sub is not checked beforehand at all and relies on git not following it.
  for (const char* name : {".gitattributes", ".mailmap", "sub/.gitattributes"})
    std::filesystem::create_symlink(tmp_ + "/pipe", repo + "/" + name);
  // With the limit at an hour again, the two answers below can only come from git finishing by
  // itself.
  testing::ScopedGitLookTimeout limit(std::chrono::hours(1));
  auto history = testing::UnheldGitCall<Result<Json>>([&] {
    return Call("WorkspaceGitHistory", Json::array({"t", ""}));
  });
  EXPECT_TRUE(history) << history.error().Text();
  auto patch = testing::UnheldGitCall<Result<Json>>([&] {
    return Call("WorkspaceGitCommitDetail", Json::array({"t", hash, "sub/b.txt"}));
  });
  EXPECT_TRUE(patch) << patch.error().Text();
}

}  // namespace
}  // namespace kestrune::desktop
