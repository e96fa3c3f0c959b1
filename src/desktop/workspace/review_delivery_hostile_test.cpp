// A review delivery in workspaces whose own files name programs for git to run, or
// point git at another repository or work tree: nothing they name runs and nothing
// is written anywhere but the workspace's repository and its remote. And a git that
// fails or hangs at each step: the plan, the private index folder and the lease are
// gone afterwards, and only a failure after the publish leaves the commit.
#include <gtest/gtest.h>

#include <httplib.h>

#include <array>
#include <atomic>
#include <fstream>
#include <thread>

#include "base/env.h"
#include "base/format.h"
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
#include "fileutil/test_util.h"
#include "i18n/testing.h"
#include "mutation/lease.h"
#include "netclient/serve_test.h"

namespace kestrune::desktop {
namespace {

using testing::ReviewDeliveryTest;

class ReviewHostile : public ReviewDeliveryTest {
 protected:
  void SetUp() override {
    ReviewDeliveryTest::SetUp();
    marker_ = tmp_ + "/marker";
    evil_ = tmp_ + "/evil.sh";
    // Leaves its mark and passes its input through, as a filter would.
    std::ofstream(evil_) << "#!/bin/sh\necho \"$0 $*\" >> " << marker_ << "\ncat\n";
    std::filesystem::permissions(evil_, std::filesystem::perms::owner_all);
  }
  void Hook(const std::string& dir, const std::string& name) {
    std::filesystem::create_directories(dir);
    std::filesystem::copy_file(evil_, dir + "/" + name, std::filesystem::copy_options::overwrite_existing);
  }
  bool Ran() { return Exists(marker_); }
  std::string Said() {
    std::ifstream in(marker_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Everything git knows of a repository: its references, index and objects.
  std::string Fingerprint(const std::string& dir) {
    return Git(dir, {"for-each-ref"}) + "|" + Git(dir, {"ls-files", "--stage"}) + "|" +
           Git(dir, {"count-objects", "-v"});
  }

  std::string marker_, evil_;
};

TEST_F(ReviewHostile, NothingTheWorkspaceNamesRuns) {
  struct Case {
    std::string name;
    std::function<void(const std::string& repo)> plant;
    bool pushed = true;  // false: the push is refused, the commit stays
  };
  std::vector<Case> cases = {
      {"hooks of the repository",
       [&](const std::string& repo) {
         for (const char* h : {"pre-commit", "commit-msg", "post-commit", "pre-push", "reference-transaction",
                               "post-index-change", "pre-auto-gc", "post-rewrite"})
           Hook(repo + "/.git/hooks", h);
       }},
      {"a hooks path of its own",
       [&](const std::string& repo) {
         for (const char* h : {"pre-push", "reference-transaction", "post-index-change"}) Hook(tmp_ + "/hooks", h);
         Git(repo, {"config", "core.hooksPath", tmp_ + "/hooks"});
       }},
      {"a clean filter of its attributes",
       [&](const std::string& repo) {
         Put(repo + "/.git/info/attributes", "* filter=evil diff=evil\n");
         Git(repo, {"config", "filter.evil.clean", evil_});
         Git(repo, {"config", "filter.evil.required", "true"});
         Git(repo, {"config", "diff.evil.textconv", evil_});
       }},
      {"an external diff", [&](const std::string& repo) { Git(repo, {"config", "diff.external", evil_}); }},
      {"a file-system monitor", [&](const std::string& repo) { Git(repo, {"config", "core.fsmonitor", evil_}); }},
      {"a signing program",
       [&](const std::string& repo) {
         Git(repo, {"config", "commit.gpgSign", "true"});
         Git(repo, {"config", "gpg.program", evil_});
       }},
      {"an ssh signing key command",
       [&](const std::string& repo) {
         Git(repo, {"config", "commit.gpgSign", "true"});
         Git(repo, {"config", "gpg.format", "ssh"});
         Git(repo, {"config", "gpg.ssh.defaultKeyCommand", evil_});
         Git(repo, {"config", "push.gpgSign", "true"});
       }},
      {"a receive-pack command for the local remote",
       [&](const std::string& repo) { Git(repo, {"config", "remote.origin.receivepack", evil_}); }},
      {"a push URL of the ext transport",
       [&](const std::string& repo) { Git(repo, {"config", "remote.origin.pushurl", "ext::" + evil_ + " %S"}); },
       false},
      {"a remote that is an ext URL",
       [&](const std::string& repo) { Git(repo, {"config", "branch.main.remote", "ext::" + evil_ + " %S"}); }, false},
      {"an ssh command for an ssh remote",
       [&](const std::string& repo) {
         Git(repo, {"config", "remote.origin.pushurl", "ssh://127.0.0.1:1/r.git"});
         Git(repo, {"config", "core.sshCommand", evil_});
       },
       false},
      {"a credential helper and a password prompt",
       [&](const std::string& repo) {
         Git(repo, {"config", "credential.helper", "!" + evil_});
         Git(repo, {"config", "credential.https://127.0.0.1.helper", "!" + evil_});
         Git(repo, {"config", "core.askPass", evil_});
       }},
      {"pushes of tags and submodules",
       [&](const std::string& repo) {
         Git(repo, {"tag", "-a", "-m", "t", "v1"});
         Git(repo, {"config", "push.followTags", "true"});
         Git(repo, {"config", "push.recurseSubmodules", "on-demand"});
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = Sprintf("h%d", n++);
    repo_ = NewRepo(id);
    Tab(id, repo_);
    Put(repo_ + "/a.txt", "a\nreviewed\n");
    c.plant(repo_);
    auto p = Preview(id, {"a.txt"}, "Hostile", true);
    ASSERT_TRUE(p) << p.error().Text();
    auto r = Apply(id, (*p)["planId"]);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_FALSE(Ran()) << Said();
    std::filesystem::remove(marker_);
    EXPECT_EQ(Git(repo_, {"show", "main:a.txt"}), "a\nreviewed");
    EXPECT_EQ((*r)["pushed"], c.pushed) << *r;
    if (c.pushed) {
      EXPECT_EQ(Head(remote_), (*r)["commitHash"].get<std::string>());
      EXPECT_EQ(Git(remote_, {"tag"}), "") << "only the one reference is pushed";
    }
  }
}

// A push to a server that asks who is pushing: the credential helpers and the
// password prompt the repository names never run, the user's own helper does.
TEST_F(ReviewHostile, OnlyTheUsersCredentialHelperIsAsked) {
  httplib::Server server;
  std::atomic<int> asked = 0;
  auto deny = [&](const httplib::Request&, httplib::Response& res) {
    ++asked;
    res.status = 401;
    res.set_header("WWW-Authenticate", "Basic realm=\"review\"");
  };
  server.Get(".*", deny);
  server.Post(".*", deny);
  testpeers::ServeThread serving(server);
  const int port = serving.Start();
  ASSERT_GT(port, 0);

  const std::string home = tmp_ + "/user-home";
  const std::string users = tmp_ + "/users-helper.sh";
  std::ofstream(users) << "#!/bin/sh\necho \"$*\" >> " << tmp_ << "/users-helper-ran\n";
  std::filesystem::permissions(users, std::filesystem::perms::owner_all);
  Put(home + "/.gitconfig", "[credential]\n\thelper = !" + users + "\n");
  Git(repo_, {"config", "remote.origin.pushurl", Sprintf("http://127.0.0.1:%d/r.git", port)});
  Git(repo_, {"config", "credential.helper", "!" + evil_});
  Git(repo_, {"config", Sprintf("credential.http://127.0.0.1:%d.helper", port), "!" + evil_});
  Git(repo_, {"config", "core.askPass", evil_});
  Put(repo_ + "/a.txt", "a\nasked\n");
  Result<Json> r = Fail(Error::New("not run"));
  {
    ScopedEnv env({{"HOME", home},
                   {"XDG_CONFIG_HOME", std::nullopt},
                   {"GIT_CONFIG_GLOBAL", std::nullopt},
                   {"http_proxy", std::nullopt},
                   {"https_proxy", std::nullopt},
                   {"HTTP_PROXY", std::nullopt},
                   {"ALL_PROXY", std::nullopt},
                   {"all_proxy", std::nullopt}});
    r = Apply("t", Plan({"a.txt"}, true));
  }
  serving.Stop();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ((*r)["error"], "push-failed");
  EXPECT_GT(asked.load(), 0) << "the server was asked";
  EXPECT_FALSE(Ran()) << Said();
  EXPECT_TRUE(Exists(tmp_ + "/users-helper-ran")) << "the user's own helper stays";
}

// A workspace whose git would write another repository, or files outside it.
TEST_F(ReviewHostile, AnotherRepositoryIsNeverWritten) {
  const std::string other = NewRepo("victim");
  Put(other + "/a.txt", "a\nthe victim's own change\n");
  Git(other, {"add", "a.txt"});
  const std::string victim_before = Fingerprint(other);

  // A ".git" file that names the other repository.
  const std::string planted = tmp_ + "/planted";
  Put(planted + "/a.txt", "a\nplanted\n");
  std::ofstream(planted + "/.git") << "gitdir: " << other << "/.git\n";
  Tab("planted", planted);
  auto p = Preview("planted", {"a.txt"}, "Planted");
  EXPECT_TRUE(!p && strings::Contains(p.error().Text(), "is not this workspace")) << Text(p);
  EXPECT_EQ(Fingerprint(other), victim_before);

  // A ".git" link to the other repository's folder.
  const std::string linked = tmp_ + "/linked";
  Put(linked + "/a.txt", "a\nlinked\n");
  std::filesystem::create_directory_symlink(other + "/.git", linked + "/.git");
  Tab("linked", linked);
  p = Preview("linked", {"a.txt"}, "Linked");
  EXPECT_TRUE(!p && strings::Contains(p.error().Text(), "is not this workspace")) << Text(p);
  EXPECT_EQ(Fingerprint(other), victim_before);

  // A work tree moved by the repository's own configuration.
  const std::string moved = NewRepo("moved");
  Git(moved, {"config", "core.worktree", other});
  Tab("moved", moved);
  Put(moved + "/a.txt", "a\nmoved\n");
  p = Preview("moved", {"a.txt"}, "Moved");
  // From its own folder git no longer sees a work tree there.
  EXPECT_EQ(Text(p), "workspace is not a Git repository");
  EXPECT_EQ(Fingerprint(other), victim_before);

  // Objects borrowed from the other repository are read there and written here.
  const std::string borrower = NewRepo("borrower");
  Put(borrower + "/.git/objects/info/alternates", other + "/.git/objects\n");
  Tab("borrower", borrower);
  Put(borrower + "/a.txt", "a\nborrower\n");
  auto r = Apply("borrower", (*Preview("borrower", {"a.txt"}, "Borrow"))["planId"]);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(Fingerprint(other), victim_before);
}

class ReviewFaults : public ReviewHostile {
 protected:
  void SetUp() override {
    ReviewHostile::SetUp();
    bin_ = tmp_ + "/bin";
    std::filesystem::create_directories(bin_);
    // The first git on the path: the step named in "fail" (its subcommand, with
    // "isolated-" in front when it uses the private index) fails, or hangs when
    // "hang" exists; everything else is the real git.
    std::ofstream(bin_ + "/git") << "#!/bin/sh\nsub=''\nskip=0\nfor a in \"$@\"; do\n"
                                 << "  if [ $skip = 1 ]; then skip=0; continue; fi\n"
                                 << "  case \"$a\" in -c) skip=1;; -*) ;; *) sub=\"$a\"; break;; esac\ndone\n"
                                 << "key=\"$sub\"\n[ -n \"$GIT_INDEX_FILE\" ] && key=\"isolated-$sub\"\n"
                                 << "if [ \"$key\" = \"$(cat " << bin_ << "/fail 2>/dev/null)\" ]; then\n"
                                 << "  [ -f " << bin_ << "/hang ] && exec sleep 3600\n  exit 1\nfi\n"
                                 << "exec /usr/bin/git \"$@\"\n";
    std::filesystem::permissions(bin_ + "/git", std::filesystem::perms::owner_all);
  }
  std::string bin_;
};

// Each step of the apply that fails leaves the branch, the index and the lease as they
// were, and the page reads the step's words in the interface's language with what git
// said after them; a failure after the publish is the result's code in any language.
TEST_F(ReviewFaults, EveryStepFailsCleanly) {
  struct Case {
    std::string step;
    std::array<std::string, 3> error;  // English, Simplified and Traditional Chinese; a code when published
    bool published = false;
  };
  const std::vector<Case> cases = {
      {"isolated-read-tree",
       {"prepare isolated review index: ", "准备单独的暂存区：", "準備單獨的暫存區："}},
      {"isolated-add", {"stage reviewed files: ", "暂存所选文件：", "暫存所選檔案："}},
      {"isolated-ls-files", {"verify reviewed index: ", "核对暂存的所选文件：", "核對暫存的所選檔案："}},
      {"isolated-hash-object", {"verify reviewed index: ", "核对暂存的所选文件：", "核對暫存的所選檔案："}},
      {"isolated-diff", {"verify reviewed index: ", "核对暂存的所选文件：", "核對暫存的所選檔案："}},
      {"isolated-write-tree", {"write reviewed tree: ", "写入所选文件的目录树：", "寫入所選檔案的目錄樹："}},
      {"isolated-commit-tree", {"create reviewed commit: ", "创建提交：", "建立提交："}},
      {"diff-tree", {"verify reviewed commit: ", "核对新提交：", "核對新提交："}},
      {"update-ref", {"publish reviewed commit: ", "把新提交放到分支上：", "把新提交放到分支上："}},
      {"reset", {"index-refresh-failed", "index-refresh-failed", "index-refresh-failed"}, true},
      {"push", {"push-failed", "push-failed", "push-failed"}, true},
  };
  const i18n::Messages* const languages[] = {&i18n::English(), &i18n::SimplifiedChinese(),
                                             &i18n::TraditionalChinese()};
  const std::string stale[] = {"review delivery plan is stale", "这次提交的预览已过时", "這次提交的預覽已過時"};
  for (const Case& c : cases) {
    for (size_t l = 0; l < std::size(languages); ++l) {
      SCOPED_TRACE(c.step + " " + c.error[l]);
      i18n::testing::ScopedInterface said(*languages[l]);
      // Each language's content its own: a published step's commit stays on the branch.
      const std::string content = c.step + " " + std::to_string(l);
      Put(repo_ + "/a.txt", "a\n" + content + "\n");
      Git(repo_, {"add", "a.txt"});  // the user's own staged version
      Put(repo_ + "/a.txt", "a\nreviewed " + content + "\n");
      const std::string head = Head(repo_);
      const std::string remote_head = Head(remote_);
      const std::string index = Git(repo_, {"ls-files", "--stage"});
      const std::string plan = Plan({"a.txt"}, true);
      std::string dir;
      review_.SetReviewDeliveryHooks({.index_dir_made = [&](const std::string& d) { dir = d; }});
      std::ofstream(bin_ + "/fail") << c.step;
      Result<Json> r = Fail(Error::New("not run"));
      {
        ScopedEnv path("PATH", bin_ + ":/usr/bin:/bin");
        r = Apply("t", plan);
      }
      std::filesystem::remove(bin_ + "/fail");
      if (c.published) {
        ASSERT_TRUE(r) << r.error().Text();
        EXPECT_EQ((*r)["error"], c.error[l]);
        EXPECT_EQ((*r)["pushed"], false);
        EXPECT_EQ(Head(repo_), (*r)["commitHash"].get<std::string>());
        EXPECT_EQ(Head(remote_), remote_head) << "no push after a failed refresh";
      } else {
        // What git said is its own: the stand-in's exit, in its words.
        EXPECT_EQ(Text(r), c.error[l] + "exit status 1");
        EXPECT_EQ(Head(repo_), head);
        EXPECT_EQ(Git(repo_, {"ls-files", "--stage"}), index);
      }
      EXPECT_FALSE(dir.empty());
      EXPECT_FALSE(Exists(dir));
      EXPECT_EQ(Text(Apply("t", plan)), stale[l]);
      auto lease = shared_hosts_.LookupSharedMutationLease(tab_->shared_host_key);
      auto bounded = WithTimeout(Context::Background(), std::chrono::seconds(120));
      EXPECT_TRUE(lease->Acquire(bounded.ctx, "after")) << "the lease was given back";
      bounded.cancel();
      Git(repo_, {"reset", "-q", "--hard", "main"});
    }
  }
}

// The preview's look at what the person staged is refused by git: said in the
// interface's language with what git said, and no plan is made.
TEST_F(ReviewFaults, AStagedListingGitRefusesIsSaidInEachLanguage) {
  Put(repo_ + "/a.txt", "a\nreviewed\n");
  const std::pair<const i18n::Messages*, std::string> said[] = {
      {&i18n::English(), "inspect staged changes: exit status 1"},
      {&i18n::SimplifiedChinese(), "检查已暂存的更改：exit status 1"},
      {&i18n::TraditionalChinese(), "檢查已暫存的變更：exit status 1"},
  };
  std::ofstream(bin_ + "/fail") << "diff";
  ScopedEnv path("PATH", bin_ + ":/usr/bin:/bin");
  for (const auto& [messages, want] : said) {
    i18n::testing::ScopedInterface in(*messages);
    EXPECT_EQ(Text(Preview("t", {"a.txt"}, "Deliver a")), want);
  }
}

// A record of an earlier delivery that was killed after its commit is finished before
// the next one; when git refuses that (here its first step), the next delivery is
// refused in the interface's language with what git said, the branch as it was and
// the record kept for the next try.
TEST_F(ReviewFaults, AnEarlierDeliveryThatCannotBeFinishedIsSaidInEachLanguage) {
  const std::pair<const i18n::Messages*, std::string> said[] = {
      {&i18n::English(), "review delivery is unavailable: finish review delivery: exit status 1"},
      {&i18n::SimplifiedChinese(), "现在不能提交审阅过的文件：完成上次中断的提交：exit status 1"},
      {&i18n::TraditionalChinese(), "現在不能提交審閱過的檔案：完成上次中斷的提交：exit status 1"},
  };
  const std::string record = repo_ + "/.git/kestrune-review-delivery.json";
  for (const auto& [messages, want] : said) {
    i18n::testing::ScopedInterface in(*messages);
    Put(repo_ + "/a.txt", "a\nreviewed\n");
    const std::string plan = Plan({"a.txt"});
    const std::string head = Head(repo_);
    // Written as a delivery writes it once its commit is made: this commit is the tip.
    Put(record, Json{{"version", 1}, {"branch", "main"}, {"head", head}, {"commit", head},
                     {"paths", Json::array({"a.txt"})}, {"indexBefore", ""}}
                    .dump());
    std::ofstream(bin_ + "/fail") << "branch";
    Result<Json> r = Fail(Error::New("not run"));
    {
      ScopedEnv path("PATH", bin_ + ":/usr/bin:/bin");
      r = Apply("t", plan);
    }
    std::filesystem::remove(bin_ + "/fail");
    EXPECT_EQ(Text(r), want);
    EXPECT_EQ(Head(repo_), head);
    EXPECT_TRUE(Exists(record));
    std::filesystem::remove(record);
  }
}

// The delivery's record cannot be written where git keeps it (a folder stands at its
// owner file's name): the delivery is refused before it touches the branch or the
// index, and the page reads the refusal, the record's open and the system's cause in
// the interface's language, the record's path as it is.
TEST_F(ReviewHostile, ARecordThatCannotBeWrittenSaysTheSystemsCause) {
  const std::string owner = repo_ + "/.git/kestrune-review-delivery.owner";
  struct Language {
    const i18n::Messages* messages;
    std::string unavailable, open, colon, cause;
  };
  const Language languages[] = {
      {&i18n::English(), "review delivery is unavailable: ", "review delivery record: open ", ": ", "Is a directory"},
      {&i18n::SimplifiedChinese(), "现在不能提交审阅过的文件：", "提交审阅文件的记录：打开 ", "：", "是一个目录"},
      {&i18n::TraditionalChinese(), "現在不能提交審閱過的檔案：", "提交審閱檔案的記錄：開啟 ", "：", "是一個目錄"}};
  for (const auto& [language, unavailable, open, colon, cause] : languages) {
    SCOPED_TRACE(cause);
    Put(repo_ + "/a.txt", "a\nreviewed " + cause + "\n");
    const std::string plan = Plan({"a.txt"});
    std::filesystem::remove_all(owner);
    ASSERT_TRUE(std::filesystem::create_directory(owner));
    const std::string head = Head(repo_);
    const std::string index = Git(repo_, {"ls-files", "--stage"});
    const std::string message =
        Json{{"name", "ApplyReviewDelivery"}, {"args", Json::array({"t", plan})}}.dump();
    {
      i18n::testing::ScopedInterface said(*language);
      EXPECT_EQ(shell::Dispatch(methods_, Context::Background(), message),
                shell::ErrorReply(unavailable + open + owner + colon + cause));
    }
    auto again = Apply("t", Plan({"a.txt"}));
    ASSERT_FALSE(again);
    EXPECT_EQ(fileutil::ErrnoOf(again.error()), EISDIR);
    EXPECT_EQ(Head(repo_), head);
    EXPECT_EQ(Git(repo_, {"ls-files", "--stage"}), index);
    EXPECT_EQ(fileutil::testing::ReadFileOrDie(repo_ + "/a.txt"), "a\nreviewed " + cause + "\n");
    std::filesystem::remove_all(owner);
  }
}

// The delivery's private index folder cannot be made (the folder for temporary files
// is a file): the delivery is refused before it stages anything, and the page reads
// the step and the system's cause in the interface's language.
TEST_F(ReviewHostile, AnIndexFolderThatCannotBeMadeSaysTheSystemsCause) {
  const std::string not_a_folder = tmp_ + "/tmp-is-a-file";
  fileutil::testing::WriteFileOrDie(not_a_folder, "a file\n");
  const std::pair<const i18n::Messages*, std::string> languages[] = {
      {&i18n::English(), "create isolated review index: Not a directory"},
      {&i18n::SimplifiedChinese(), "创建单独的暂存区：不是目录"},
      {&i18n::TraditionalChinese(), "建立單獨的暫存區：不是目錄"}};
  for (const auto& [language, said] : languages) {
    SCOPED_TRACE(said);
    Put(repo_ + "/a.txt", "a\nreviewed " + said + "\n");
    const std::string plan = Plan({"a.txt"});
    const std::string head = Head(repo_);
    const std::string index = Git(repo_, {"ls-files", "--stage"});
    const std::string message = Json{{"name", "ApplyReviewDelivery"}, {"args", Json::array({"t", plan})}}.dump();
    {
      ScopedEnv tmpdir("TMPDIR", not_a_folder);
      i18n::testing::ScopedInterface in(*language);
      // The step is the program's entry, the cause the system's: the reply carries the
      // refusal in each language beside its words.
      Result<Json> reply = ParseJson(shell::Dispatch(methods_, Context::Background(), message));
      ASSERT_TRUE(reply);
      EXPECT_EQ((*reply)["error"], said);
      EXPECT_EQ((*reply)["forms"], (Json{{"en", languages[0].second},
                                         {"zh", languages[1].second},
                                         {"zh-TW", languages[2].second}}));
    }
    EXPECT_EQ(Head(repo_), head);
    EXPECT_EQ(Git(repo_, {"ls-files", "--stage"}), index);
    auto lease = shared_hosts_.LookupSharedMutationLease(tab_->shared_host_key);
    auto bounded = WithTimeout(Context::Background(), std::chrono::seconds(120));
    EXPECT_TRUE(lease->Acquire(bounded.ctx, "after")) << "the lease was given back";
    bounded.cancel();
  }
}

TEST_F(ReviewFaults, AGitPastItsDeadlineFailsItsStep) {
  Put(repo_ + "/a.txt", "a\nslow\n");
  const std::string plan = Plan({"a.txt"});
  // Only the stalled step has a short bound.
  review_.SetReviewDeliveryHooks(
      {.git_timeout = [](std::string_view step) -> std::chrono::nanoseconds {
        return step == "stage" ? std::chrono::nanoseconds(std::chrono::seconds(1)) : kReviewGitTimeout;
      }});
  std::ofstream(bin_ + "/fail") << "isolated-add";
  std::ofstream(bin_ + "/hang");
  ScopedEnv path("PATH", bin_ + ":/usr/bin:/bin");
  EXPECT_EQ(Text(Apply("t", plan)), "stage reviewed files: context deadline exceeded");
}

}  // namespace
}  // namespace kestrune::desktop
