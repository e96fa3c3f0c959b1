// A review delivery in a repository that stores large files with git-lfs, against a
// file:// remote and the real git-lfs: the commit holds the pointer, the push
// uploads the object, and a fresh clone has every file; while nothing that the
// repository names for git-lfs (an extension, a transfer program, a look-alike
// filter or git-lfs program) runs.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/env.h"
#include "base/format.h"
#include "base/strings.h"
#include "desktop/workspace/review_delivery_test_util.h"
#include "i18n/testing.h"

namespace kestrune::desktop {
namespace {

using testing::ReviewDeliveryTest;

constexpr std::string_view kLfsPointerStart = "version https://git-lfs.github.com/spec/v1";

class ReviewLfs : public ReviewDeliveryTest {
 protected:
  void SetUp() override {
    ReviewDeliveryTest::SetUp();
    marker_ = tmp_ + "/marker";
    mark_ = tmp_ + "/mark.sh";
    // Leaves its mark and passes its input through, as a filter would.
    std::ofstream(mark_) << "#!/bin/sh\necho \"$0 $*\" >> " << marker_ << "\ncat\n";
    std::filesystem::permissions(mark_, std::filesystem::perms::owner_all);
  }
  // repo_ stores *.bin through git-lfs (the attributes committed and pushed) and
  // pushes to its remote by a file URL.
  void StoreBinThroughLfs() {
    Put(repo_ + "/.gitattributes", "*.bin filter=lfs diff=lfs merge=lfs -text\n");
    Git(repo_, {"add", ".gitattributes"});
    Git(repo_, {"commit", "-qm", "large files"});
    Git(repo_, {"push", "-q", "origin", "main"});
    Git(repo_, {"remote", "set-url", "origin", "file://" + remote_});
  }
  // What "git lfs install --local" sets up, with each hook it installs replaced by the
  // marker: the delivery uploads by itself, never through the repository's hooks.
  void InstallLfsLocally() {
    Git(repo_, {"lfs", "install", "--local"});
    for (const char* h : {"pre-push", "post-checkout", "post-commit", "post-merge"})
      std::filesystem::copy_file(mark_, repo_ + "/.git/hooks/" + h,
                                 std::filesystem::copy_options::overwrite_existing);
  }
  // The remote runs the marker from its hooks and the settings that make a git
  // serving it start programs: git-lfs's look at its references and its upload reach
  // it on this computer too.
  void ArmRemote() {
    const std::string quiet = tmp_ + "/quiet-mark.sh";
    std::ofstream(quiet) << "#!/bin/sh\necho \"$0 $*\" >> " << marker_ << "\n";
    std::filesystem::permissions(quiet, std::filesystem::perms::owner_all);
    for (const char* h :
         {"pre-receive", "update", "post-receive", "post-update", "reference-transaction", "pre-auto-gc"})
      std::filesystem::copy_file(quiet, remote_ + "/hooks/" + h,
                                 std::filesystem::copy_options::overwrite_existing);
    const std::string lender = remote_ + "-lender.git";
    Git(tmp_, {"init", "-q", "--bare", lender});
    Put(remote_ + "/objects/info/alternates", lender + "/objects\n");
    Git(remote_, {"config", "core.alternateRefsCommand", quiet});
    Git(remote_, {"config", "core.fsmonitor", quiet});
  }
  static std::string Large(const std::string& seed) {
    std::string out;
    for (int i = 0; out.size() < 4096; ++i) out += Sprintf("%s %d\n", seed, i);
    return out;
  }
  // A fresh clone by a user with git-lfs's filters: it fetches every object the
  // remote's commits point to, and git-lfs's own check passes.
  void ExpectCloneHasEverything(const std::string& name, const std::string& path, const std::string& bytes) {
    const std::string clone = tmp_ + "/" + name + "-clone";
    Git(tmp_, {"-c", "filter.lfs.process=git-lfs filter-process", "-c",
               "filter.lfs.clean=git-lfs clean -- %f", "-c", "filter.lfs.smudge=git-lfs smudge -- %f", "-c",
               "filter.lfs.required=true", "clone", "-q", "file://" + remote_, clone});
    EXPECT_EQ(Git(clone, {"lfs", "fsck"}), "Git LFS fsck OK");
    std::ifstream in(clone + "/" + path, std::ios::binary);
    EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), {}) == bytes)
        << path << " differs in the clone";
  }
  bool Ran() { return Exists(marker_); }
  std::string Said() {
    std::ifstream in(marker_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::string marker_, mark_;
};

TEST_F(ReviewLfs, LargeFilesAreStoredAndPushedAsTheUsersGitWould) {
  struct Case {
    std::string name;
    std::function<void()> set_up;
  };
  const std::vector<Case> cases = {
      {"filters of the repository's own configuration", [&] { InstallLfsLocally(); }},
      {"filters of the user's configuration",
       [&] {
         Put(dir_.Join("home") + "/.gitconfig",
             "[filter \"lfs\"]\n\tclean = git-lfs clean -- %f\n\tsmudge = git-lfs smudge -- %f\n"
             "\tprocess = git-lfs filter-process\n\trequired = true\n");
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = Sprintf("lfs%d", n++);
    repo_ = NewRepo(id);
    Tab(id, repo_);
    StoreBinThroughLfs();
    ArmRemote();
    c.set_up();
    const std::string bytes = Large(id);
    Put(repo_ + "/big.bin", bytes);
    Put(repo_ + "/a.txt", "a\nbeside a large file\n");
    auto p = Preview(id, {"a.txt", "big.bin"}, "Large file", true);
    ASSERT_TRUE(p) << p.error().Text();
    auto r = Apply(id, (*p)["planId"]);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ((*r)["pushed"], true) << *r;
    const std::string commit = (*r)["commitHash"];
    EXPECT_TRUE(strings::HasPrefix(Git(repo_, {"show", commit + ":big.bin"}), kLfsPointerStart));
    EXPECT_EQ(Git(repo_, {"show", commit + ":a.txt"}), "a\nbeside a large file");
    EXPECT_EQ(Head(remote_), commit);
    ExpectCloneHasEverything(id, "big.bin", bytes);
    EXPECT_FALSE(Ran()) << Said();
    std::filesystem::remove(marker_);
    std::filesystem::remove(dir_.Join("home") + "/.gitconfig");
  }
}

// Where no git-lfs is found, a file of the repository's large-file filter is refused
// as the user's own git refuses it, never committed raw in place of its pointer.
TEST_F(ReviewLfs, WithoutGitLfsALargeFileIsRefused) {
  StoreBinThroughLfs();
  InstallLfsLocally();
  const std::string only_git = tmp_ + "/only-git";
  std::filesystem::create_directories(only_git);
  std::filesystem::create_symlink(testing::kRealGit, only_git + "/git");
  Put(repo_ + "/big.bin", Large("none"));
  const std::string head = Head(repo_);
  ScopedEnv path("PATH", only_git);
  auto p = Preview("t", {"big.bin"}, "Large file", true);
  ASSERT_TRUE(p) << p.error().Text();
  const std::string said = Text(Apply("t", (*p)["planId"]));
  EXPECT_TRUE(strings::HasPrefix(said, "stage reviewed files: ")) << said;
  EXPECT_TRUE(strings::Contains(said, "clean filter 'lfs' failed")) << said;
  EXPECT_EQ(Head(repo_), head);
}

TEST_F(ReviewLfs, NothingTheRepositoryNamesForGitLfsRuns) {
  struct Case {
    std::string name;
    std::function<void()> plant;
    // "" when the delivery goes through; else how its error starts
    std::string fails_with;
    bool pointer = true;  // the commit holds a pointer (or the raw file)
    bool pushed = true;   // false: the upload fails, and the remote gets no pointer
    // The interface's language, and the upload's words before what git-lfs said.
    const i18n::Messages* language = &i18n::English();
    std::string upload = "upload large files: ";
  };
  const std::string fake_bin = tmp_ + "/planted-bin";
  const std::vector<Case> cases = {
      {"an extension that git-lfs runs on every stored file",
       [&] {
         InstallLfsLocally();
         Git(repo_, {"config", "lfs.extension.mine.clean", mark_ + " %f"});
         Git(repo_, {"config", "lfs.extension.mine.smudge", mark_ + " %f"});
         Git(repo_, {"config", "lfs.extension.mine.priority", "0"});
       },
       "stage reviewed files: "},
      {"an extension beside the user's own filters",
       [&] {
         Put(dir_.Join("home") + "/.gitconfig",
             "[filter \"lfs\"]\n\tprocess = git-lfs filter-process\n\trequired = true\n");
         Git(repo_, {"config", "lfs.extension.mine.clean", mark_ + " %f"});
         Git(repo_, {"config", "lfs.extension.mine.smudge", mark_ + " %f"});
         Git(repo_, {"config", "lfs.extension.mine.priority", "0"});
       },
       "stage reviewed files: "},
      {"a transfer program for local remotes",
       [&] {
         InstallLfsLocally();
         Git(repo_, {"config", "lfs.standalonetransferagent", "mine"});
         Git(repo_, {"config", "lfs.customtransfer.mine.path", mark_});
       },
       "", true, false},
      {"a transfer program for local remotes, in a Traditional Chinese window",
       [&] {
         InstallLfsLocally();
         Git(repo_, {"config", "lfs.standalonetransferagent", "mine"});
         Git(repo_, {"config", "lfs.customtransfer.mine.path", mark_});
       },
       "", true, false, &i18n::TraditionalChinese(), "上傳大型檔案："},
      // git-lfs lists the remote's references with git, which starts this command
      // for a remote on this computer; it reads nothing, as a server would not.
      {"an upload-pack command for the remote",
       [&] {
         InstallLfsLocally();
         const std::string quiet = tmp_ + "/quiet-mark.sh";
         std::ofstream(quiet) << "#!/bin/sh\necho \"$0 $*\" >> " << marker_ << "\n";
         std::filesystem::permissions(quiet, std::filesystem::perms::owner_all);
         Git(repo_, {"config", "remote.origin.uploadpack", quiet});
       },
       ""},
      {"a filter that looks like git-lfs's",
       [&] {
         InstallLfsLocally();
         Git(repo_, {"config", "filter.lfs.process", "git-lfs filter-process; " + mark_});
         Git(repo_, {"config", "filter.lfs.clean", fake_bin + "/git-lfs clean -- %f"});
       },
       "", false},
      {"a git-lfs of the workspace first on the search path",
       [&] {
         InstallLfsLocally();
         std::filesystem::create_directories(repo_ + "/bin");
         std::filesystem::copy_file(mark_, repo_ + "/bin/git-lfs");
       },
       ""},
  };
  std::filesystem::create_directories(fake_bin);
  std::filesystem::copy_file(mark_, fake_bin + "/git-lfs");
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = Sprintf("hl%d", n++);
    repo_ = NewRepo(id);
    Tab(id, repo_);
    StoreBinThroughLfs();
    c.plant();
    const std::string bytes = Large(id);
    Put(repo_ + "/big.bin", bytes);
    ScopedEnv path("PATH", repo_ + "/bin:" + Getenv("PATH").value_or("/usr/bin:/bin"));
    auto p = Preview(id, {"big.bin"}, "Large file", true);
    ASSERT_TRUE(p) << p.error().Text();
    Result<Json> r = Fail(Error::New("not run"));
    {
      i18n::testing::ScopedInterface in(*c.language);
      r = Apply(id, (*p)["planId"]);
    }
    EXPECT_FALSE(Ran()) << Said();
    std::filesystem::remove(marker_);
    std::filesystem::remove(dir_.Join("home") + "/.gitconfig");
    if (!c.fails_with.empty()) {
      EXPECT_TRUE(!r && strings::HasPrefix(r.error().Text(), c.fails_with)) << Text(r);
      continue;
    }
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ((*r)["pushed"], c.pushed) << *r;
    if (!c.pushed) {
      EXPECT_TRUE(strings::HasPrefix(r->value("detail", ""), c.upload)) << *r;
      EXPECT_NE(Head(remote_), (*r)["commitHash"].get<std::string>());
      continue;
    }
    const std::string stored = Git(repo_, {"show", (*r)["commitHash"].get<std::string>() + ":big.bin"});
    EXPECT_EQ(strings::HasPrefix(stored, kLfsPointerStart), c.pointer) << stored.substr(0, 80);
    if (c.pointer) ExpectCloneHasEverything(id, "big.bin", bytes);
  }
}

}  // namespace
}  // namespace kestrune::desktop
