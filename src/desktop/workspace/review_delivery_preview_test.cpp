// The preview of a review delivery over real repositories: which selections,
// messages and repository states it accepts, what it counts, and the plan cache's
// single use, lifetime and bound.
#include <gtest/gtest.h>

#include <functional>

#include "base/format.h"
#include "control/rewind_plans.h"
#include "control/service_records.h"
#include "control/session_destroy.h"
#include "desktop/tabs/tab.h"
#include "desktop/workspace/review_delivery.h"
#include "desktop/workspace/review_delivery_test_util.h"
#include "desktop/workspace/workspace_changes_read.h"
#include "fileutil/os_error.h"
#include "i18n/testing.h"

namespace kestrune::desktop {
namespace {

using testing::ReviewDeliveryTest;

class ReviewPreview : public ReviewDeliveryTest {};

// Runs a table of previews, each in a repository and tab of its own, so one case's changes cannot
// reach the next. A case with an error compares the whole error text; one without must succeed and
// then passes its optional check over the returned JSON.
TEST_F(ReviewPreview, SelectionsMessagesAndCounts) {
  struct Case {
    std::string name;
    std::function<void(const std::string& repo)> setup;
    std::vector<std::string> paths;  // "@" stands for the repository's directory
    std::string message = "Reviewed change";
    bool push = false;
    std::string error = "";                  // empty: the preview succeeds
    std::function<void(const Json&)> check = {};  // of a successful preview
  };
  auto modify_a = [](const std::string& repo) { Put(repo + "/a.txt", "a\nmore\n"); };
  // Made for real, beside the repositories that NewRepo creates, so "../elsewhere.txt" from one of
  // them names an existing file and the refusal is about where it lies, not about its absence.
  const std::string outside = tmp_ + "/elsewhere.txt";
  Put(outside, "x\n");
  std::vector<Case> cases = {
      {"relative, absolute and blank-padded name one path", modify_a, {"a.txt", "@/a.txt", " a.txt ", "./a.txt"}, "Fix",
       false, "", [](const Json& p) {
         // Four spellings of one path must collapse into one entry. This is an ASSERT because the
         // next line indexes the array.
         ASSERT_EQ(p["files"].size(), 1u) << p;
         EXPECT_EQ(p["files"][0], Json::parse(R"({"path":"a.txt","status":"M","additions":1,"deletions":0,"binary":false})"));
         EXPECT_EQ(p["additions"], 1);
         EXPECT_EQ(p["branch"], "main");
         // Without a push the key is absent altogether, rather than present and empty.
         EXPECT_FALSE(p.contains("remote"));
         EXPECT_EQ(p["push"], false);
         EXPECT_TRUE(strings::HasPrefix(p["planId"].get<std::string>(), "review-"));
         // 39 is the 7 characters of "review-" and 32 more, which the helper test below checks to
         // be lowercase hex digits.
         EXPECT_EQ(p["planId"].get<std::string>().size(), 39u);
       }},
      {"a parent step out of the workspace", modify_a, {"a.txt", "../elsewhere.txt"}, "m", false,
       "workspace change path is protected"},
      {"an absolute path outside", modify_a, {outside}, "m", false, "workspace change path is protected"},
      {"a protected folder", modify_a, {".varnodex/state"}, "m", false, "workspace change path is protected"},
      {"the workspace itself", modify_a, {"."}, "m", false, "workspace change path is protected"},
      {"no path", modify_a, {}, "m", false, "no reviewed files selected"},
      {"an unchanged file", modify_a, {"b.txt"}, "m", false, "reviewed file \"b.txt\" is no longer changed"},
      {"200 code points", modify_a, {"a.txt"}, strings::Repeat("\xc3\xa9", 200), false, "",
       [](const Json& p) { EXPECT_EQ(p["message"], strings::Repeat("\xc3\xa9", 200)); }},
      {"201 code points", modify_a, {"a.txt"}, strings::Repeat("x", 201), false, "commit message is invalid"},
      {"a line feed", modify_a, {"a.txt"}, "one\ntwo", false, "commit message is invalid"},
      {"a carriage return", modify_a, {"a.txt"}, "one\rtwo", false, "commit message is invalid"},
      {"a NUL", modify_a, {"a.txt"}, std::string("one\0two", 7), false, "commit message is invalid"},
      {"a blank message", modify_a, {"a.txt"}, " \t ", false, "commit message is required"},
      {"a trimmed message", modify_a, {"a.txt"}, "  Fix it  ", false, "",
       [](const Json& p) { EXPECT_EQ(p["message"], "Fix it"); }},
      {"a rename shows the new path with its source",
       [&](const std::string& repo) { Git(repo, {"mv", "a.txt", "moved.txt"}); }, {"moved.txt"}, "m", false, "",
       [](const Json& p) {
         // A rename is one entry of status R, not a deletion of a.txt beside an added moved.txt,
         // although the selection names the new path alone.
         ASSERT_EQ(p["files"].size(), 1u) << p;
         EXPECT_EQ(p["files"][0]["path"], "moved.txt");
         EXPECT_EQ(p["files"][0]["oldPath"], "a.txt");
         EXPECT_EQ(p["files"][0]["status"], "R");
       }},
      {"a deletion has deletions only", [](const std::string& repo) { std::filesystem::remove(repo + "/b.txt"); },
       {"b.txt"}, "m", false, "",
       [](const Json& p) {
         // b.txt starts with one line, so removing it counts one deletion. Comparing the whole
         // object also shows that no further key, such as oldPath, is present.
         EXPECT_EQ(p["files"][0], Json::parse(R"({"path":"b.txt","status":"D","additions":0,"deletions":1,"binary":false})"));
       }},
      {"untracked text, empty and binary files",
       [](const std::string& repo) {
         // The last line has no line feed and still counts, so this file has two additions: "x"
         // and "y".
         Put(repo + "/no-final-lf.txt", "x\ny");
         Put(repo + "/empty.txt", "");
         // The explicit length of 4 keeps the bytes after the NUL; built from the bare literal,
         // the string would end at "a" and the file would be plain text.
         Put(repo + "/nul.bin", std::string("a\0b\n", 4));
       },
       {"no-final-lf.txt", "empty.txt", "nul.bin"}, "m", false, "",
       [](const Json& p) {
         // The files come back sorted by path, not in the order selected: empty.txt,
         // no-final-lf.txt, nul.bin. The indexes below rely on that.
         ASSERT_EQ(p["files"].size(), 3u) << p;
         EXPECT_EQ(p["files"][0], Json::parse(R"({"path":"empty.txt","status":"??","additions":0,"deletions":0,"binary":false})"));
         EXPECT_EQ(p["files"][1]["additions"], 2);
         EXPECT_EQ(p["files"][2]["binary"], true);
         EXPECT_EQ(p["files"][2]["additions"], 0);
         // The total is the sum over the files, 0 + 2 + 0: a binary file adds nothing, though
         // nul.bin does hold a line feed.
         EXPECT_EQ(p["additions"], 2);
       }},
      {"a binary file git compares",
       [&](const std::string& repo) {
         // Committed first and then changed, so git itself compares two binary versions. The
         // untracked nul.bin above has no earlier version for git to compare it with.
         Put(repo + "/img.bin", std::string("\0\1\2", 3));
         Git(repo, {"add", "img.bin"});
         Git(repo, {"commit", "-qm", "img"});
         Put(repo + "/img.bin", std::string("\0\1\3\4", 4));
       },
       {"img.bin"}, "m", false, "",
       [](const Json& p) {
         EXPECT_EQ(p["files"][0], Json::parse(R"({"path":"img.bin","status":"M","additions":0,"deletions":0,"binary":true})"));
       }},
      {"push to the upstream", modify_a, {"a.txt"}, "m", true, "",
       [](const Json& p) {
         EXPECT_EQ(p["remote"], "origin");
         EXPECT_EQ(p["push"], true);
       }},
      {"push without an upstream",
       [&](const std::string& repo) {
         modify_a(repo);
         Git(repo, {"branch", "--unset-upstream"});
       },
       {"a.txt"}, "m", true, "current branch has no push target"},
      {"push to an option-like remote",
       [&](const std::string& repo) {
         // A remote name that begins with dashes would be read as an option if it reached git's
         // command line as an argument. It is answered with the same words as a branch that has no
         // upstream at all.
         modify_a(repo);
         Git(repo, {"config", "branch.main.remote", "--receive-pack=touch pwned"});
       },
       {"a.txt"}, "m", true, "current branch has no push target"},
      {"a detached HEAD",
       [&](const std::string& repo) {
         Git(repo, {"checkout", "-q", "--detach"});
         modify_a(repo);
       },
       {"a.txt"}, "m", false, "detached HEAD cannot be delivered"},
      {"a file staged outside the selection",
       [&](const std::string& repo) {
         // a.txt is changed but unstaged, while b.txt is staged and not selected. The staged file
         // alone causes the refusal, since the same selection without it succeeds in the earlier
         // cases.
         modify_a(repo);
         Put(repo + "/b.txt", "b staged\n");
         Git(repo, {"add", "b.txt"});
       },
       {"a.txt"}, "m", false, "workspace has staged changes outside the reviewed files"},
      {"a file staged inside the selection",
       [&](const std::string& repo) {
         // Staging a selected file is allowed, and its added line still counts as 1. A comparison
         // of the work tree with the index would find no difference here and count 0.
         modify_a(repo);
         Git(repo, {"add", "a.txt"});
       },
       {"a.txt"}, "m", false, "", [](const Json& p) { EXPECT_EQ(p["files"][0]["additions"], 1); }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string repo = NewRepo(Sprintf("p%d", n));
    Tab(Sprintf("p%d", n), repo);
    c.setup(repo);
    std::vector<std::string> paths;
    // "@/a.txt" becomes the repository's directory followed by "/a.txt", because that directory is
    // not known when the table is built. The absolute path outside starts with "/" and passes
    // through unchanged.
    for (const auto& p : c.paths) paths.push_back(strings::HasPrefix(p, "@") ? repo + p.substr(1) : p);
    auto got = Preview(Sprintf("p%d", n), paths, c.message, c.push);
    // Advanced before the error branch, whose continue would otherwise skip it and make the next
    // case reuse this case's repository and tab id.
    ++n;
    if (!c.error.empty()) {
      // Text gives "ok" for a success, so a preview that wrongly goes through fails here with a
      // readable difference.
      EXPECT_EQ(Text(got), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    if (c.check) c.check(*got);
  }
  // No preview staged anything or moved a branch.
  EXPECT_EQ(Git(tmp_ + "/p0", {"diff", "--cached", "--name-only"}), "");
}

// Previews that fail because of the workspace or the tab rather than the selection: a repository
// without a commit, a folder that is no repository, an unknown tab and a read-only one.
TEST_F(ReviewPreview, RepositoryAndTabFailures) {
  const std::string empty = tmp_ + "/empty";
  std::filesystem::create_directories(empty);
  Git(empty, {"init", "-q"});
  Put(empty + "/new.txt", "n\n");
  Tab("empty", empty);
  // Any refusal will do here, since the wording is not compared. The exact text for a branch
  // without a commit is checked in a later test.
  EXPECT_NE(Text(Preview("empty", {"new.txt"}, "m")), "ok");

  const std::string plain = tmp_ + "/plain";
  Put(plain + "/x.txt", "x\n");
  Tab("plain", plain);
  EXPECT_EQ(Text(Preview("plain", {"x.txt"}, "m")), "workspace is not a Git repository");

  EXPECT_EQ(Text(Preview("nope", {"a.txt"}, "m")), "tab \"nope\" not found");
  Put(repo_ + "/a.txt", "changed\n");
  // The flag is set on the fixture's own tab "t" and cleared again, because the last preview uses
  // the same tab and must succeed.
  tab_->read_only = true;
  EXPECT_EQ(Text(Preview("t", {"a.txt"}, "m")), "channel session is read-only");
  tab_->read_only = false;
  // Blanks around the tab id are ignored, as they are around a path and a commit message.
  EXPECT_EQ(Text(Preview(" t ", {"a.txt"}, "m")), "ok");
}

// A workspace below the top of its repository counts its real lines and names its
// files from itself.
TEST_F(ReviewPreview, SubdirectoryWorkspace) {
  // The committed version has 2 lines and the work tree gets 4, so s.txt counts 2 additions. With
  // the one line of the untracked new.txt the total is 3.
  Put(repo_ + "/sub/s.txt", "1\n2\n");
  Git(repo_, {"add", "sub/s.txt"});
  Git(repo_, {"commit", "-qm", "sub"});
  Put(repo_ + "/sub/s.txt", "1\n2\n3\n4\n");
  Put(repo_ + "/sub/new.txt", "n\n");
  Tab("sub", repo_ + "/sub");
  auto p = Preview("sub", {"s.txt", "new.txt"}, "m");
  ASSERT_TRUE(p) << p.error().Text();
  ASSERT_EQ((*p)["files"].size(), 2u) << *p;
  // The name is relative to the workspace, "new.txt" and not "sub/new.txt". It precedes s.txt
  // because files are sorted by path.
  EXPECT_EQ((*p)["files"][0]["path"], "new.txt");
  EXPECT_EQ((*p)["files"][1], Json::parse(R"({"path":"s.txt","status":"M","additions":2,"deletions":0,"binary":false})"));
  EXPECT_EQ((*p)["additions"], 3);
  // A file of the repository outside the workspace is outside it.
  EXPECT_EQ(Text(Preview("sub", {"../a.txt"}, "m")), "workspace change path is protected");
}

// A path the delivery may not take is refused in the interface's language, known as
// the protected path by its cause whatever the words, and nothing is staged.
TEST_F(ReviewPreview, TheProtectedPathIsSaidInTheInterfacesLanguage) {
  // Gives the first selection below one path that could be delivered, so its refusal shows that a
  // single protected path turns down the whole selection.
  Put(repo_ + "/a.txt", "a\nmore\n");
  const std::pair<const i18n::Messages*, std::string_view> said[] = {
      {&i18n::English(), "workspace change path is protected"},
      {&i18n::SimplifiedChinese(), "这个路径受保护，不能更改"},
      {&i18n::TraditionalChinese(), "這個路徑受保護，不能變更"},
  };
  for (const auto& [messages, want] : said) {
    i18n::testing::ScopedInterface in(*messages);
    // The selections cover a parent step, a protected folder, the workspace itself and an absolute
    // path outside. This test does not create elsewhere.txt, so the refusal does not depend on the
    // file being there.
    for (const std::vector<std::string>& paths : std::vector<std::vector<std::string>>{
             {"a.txt", "../elsewhere.txt"}, {".varnodex/state"}, {"."}, {tmp_ + "/elsewhere.txt"}}) {
      // The offending path stands last in each selection, which makes it the useful one to name in
      // a failure.
      SCOPED_TRACE(paths.back());
      auto got = Preview("t", paths, "m");
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), want);
      // Callers can tell this refusal from others by its cause. The text cannot serve for that, as
      // it changes with the language.
      EXPECT_TRUE(got.error().Is(kErrWorkspaceChangePathProtected));
    }
  }
  // a.txt is modified, so it would show up here if any of the refused previews had staged it.
  EXPECT_EQ(Git(repo_, {"diff", "--cached", "--name-only"}), "");
}

// Each refusal of the selection or the message reaches the page in the interface's
// language, English byte for byte as before; the workspace's folder missing keeps the
// system's cause underneath.
TEST_F(ReviewPreview, RefusalsAreSaidInTheInterfacesLanguage) {
  Put(repo_ + "/a.txt", "a\nmore\n");
  // This folder is never created; the tab is registered over it so that opening the workspace
  // fails with the system's own error.
  const std::string gone = tmp_ + "/gone";
  Tab("gone", gone);
  struct Case {
    std::string tab;
    std::vector<std::string> paths;
    std::string message;
    std::string en, zh, tw;
  };
  // The path lies under the temporary directory, so the expected text is put together at run time.
  // The system's reason follows it after a colon.
  const std::string no_folder = "open review workspace: open workspace root: open " + gone;
  const Case cases[] = {
      {"t", {}, "m", "no reviewed files selected", "没有选择要提交的文件", "沒有選擇要提交的檔案"},
      {"t", {"a.txt"}, " ", "commit message is required", "请填写提交说明", "請填寫提交說明"},
      {"t", {"a.txt"}, "one\ntwo", "commit message is invalid", "提交说明无效", "提交說明無效"},
      {"t",
       {"a.txt"},
       strings::Repeat("x", 201),
       "commit message is invalid",
       "提交说明无效",
       "提交說明無效"},
      {"t",
       {"a.txt", "b.txt"},
       "m",
       "reviewed file \"b.txt\" is no longer changed",
       "所选文件 \"b.txt\" 已没有更改",
       "所選檔案 \"b.txt\" 已沒有變更"},
      {"gone",
       {"a.txt"},
       "m",
       no_folder + ": no such file or directory",
       "打开要提交的工作区：打开工作区文件夹 " + gone + "：没有那个文件或目录",
       "開啟要提交的工作區：開啟工作區資料夾 " + gone + "：沒有此一檔案或目錄"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.en);
    // Repeats the same preview in three languages against the same tab. That works because a
    // refused preview leaves no state behind that the next one could trip over.
    for (const auto& [messages, want] :
         {std::pair{&i18n::English(), c.en}, std::pair{&i18n::SimplifiedChinese(), c.zh},
          std::pair{&i18n::TraditionalChinese(), c.tw}}) {
      i18n::testing::ScopedInterface in(*messages);
      auto got = Preview(c.tab, c.paths, c.message);
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), want);
    }
  }
  auto missing = Preview("gone", {"a.txt"}, "m");
  ASSERT_FALSE(missing);
  // The error number has to survive the layers of words wrapped around it, so that code can still
  // ask for ENOENT instead of searching the text.
  EXPECT_EQ(fileutil::ErrnoOf(missing.error()), ENOENT) << missing.error().Text();
  EXPECT_EQ(Git(repo_, {"diff", "--cached", "--name-only"}), "");
}

// What the repository refuses a preview for reaches the page in the interface's
// language, English byte for byte as before: a detached HEAD, a push from a branch
// with no upstream, changes staged outside the selection, a branch with no commit to
// build on, a push target of both kinds, and a selected file too large to read back or
// to count. Nothing is staged.
TEST_F(ReviewPreview, TheRepositorysRefusalsAreSaidInTheInterfacesLanguage) {
  // Each setup runs after a.txt has been modified, so it starts from a selection that could be
  // delivered and adds the one thing that is refused. paths comes last with a default, so that
  // most cases can leave it out.
  struct Case {
    std::string name;
    std::function<void(const std::string& repo)> setup;
    bool push;
    std::string en, zh, tw;
    std::vector<std::string> paths = {"a.txt"};
  };
  // Past the size the workspace's reads take: counted by git, but never read back.
  const std::string large = strings::Repeat("a line of a large file\n", 200000);
  const Case cases[] = {
      {"a detached HEAD",
       [&](const std::string& repo) {
         // The checkout stays on the same commit, so the modification of a.txt is carried along
         // and the missing branch is what remains to refuse.
         Git(repo, {"checkout", "-q", "--detach"});
       },
       false, "detached HEAD cannot be delivered", "HEAD 处于分离状态，不能在上面提交",
       "HEAD 處於分離狀態，不能在上面提交"},
      {"a branch with no upstream",
       [&](const std::string& repo) {
         // A branch made from the local main without --track gets no upstream by git's defaults,
         // and so a push from it has nowhere to go.
         Git(repo, {"checkout", "-q", "-b", "loose"});
       },
       true, "current branch has no push target", "当前分支没有推送目标", "目前分支沒有推送目標"},
      {"a file staged outside the selection",
       [&](const std::string& repo) {
         Put(repo + "/b.txt", "b staged\n");
         Git(repo, {"add", "b.txt"});
       },
       false, "workspace has staged changes outside the reviewed files", "工作区里有所选文件以外的已暂存更改",
       "工作區裡有所選檔案以外的已暫存變更"},
      {"a branch with no commit yet",
       [&](const std::string& repo) {
         // An orphan branch keeps the index of the branch it left, which would make every tracked
         // file count as staged. Emptying the index leaves the missing commit as the obstacle.
         Git(repo, {"checkout", "-q", "--orphan", "fresh"});
         Git(repo, {"read-tree", "--empty"});
       },
       false,
       "branch \"fresh\" has no commit yet: make its first commit, then deliver reviewed files on top of it",
       "分支 \"fresh\" 还没有提交：请先为它做第一次提交，再在上面提交审阅过的文件",
       "分支 \"fresh\" 還沒有提交：請先為它做第一次提交，再在上面提交審閱過的檔案"},
      {"a remote with addresses of both kinds",
       [&](const std::string& repo) {
         // The second address needs --add, since a plain config call would replace the first and
         // leave a remote of one kind only.
         Git(repo, {"config", "remote.origin.pushurl", remote_});
         Git(repo, {"config", "--add", "remote.origin.pushurl", "ssh://127.0.0.1/r.git"});
       },
       true,
       "the push target \"origin\" has addresses both on this computer and on the network; push to each from "
       "a "
       "terminal instead",
       "推送目标 \"origin\" 既有这台电脑上的地址，也有网络上的地址；请改在终端里分别推送",
       "推送目標 \"origin\" 既有這台電腦上的地址，也有網路上的地址；請改在終端機裡分別推送"},
      {"a tracked file too large to read back",
       [&](const std::string& repo) {
         // Replaces the small change made before setup with 200000 lines of 23 bytes, 4,600,000
         // bytes in all. The path is tracked, so the failure comes as "could not be verified"
         // rather than as the untracked file's read error.
         Put(repo + "/a.txt", large);
       },
       false, "reviewed file \"a.txt\" could not be verified", "无法核对所选文件 \"a.txt\"",
       "無法核對所選檔案 \"a.txt\""},
      {"an untracked file too large to count",
       [&](const std::string& repo) {
         Put(repo + "/large.txt", large);
       },
       false, "read untracked review file \"large.txt\"", "无法读取未跟踪的文件 \"large.txt\"",
       "無法讀取未追蹤的檔案 \"large.txt\"", {"large.txt"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = Sprintf("r%d", n++);
    const std::string repo = NewRepo(id);
    Tab(id, repo);
    Put(repo + "/a.txt", "a\nmore\n");
    c.setup(repo);
    // Taken after setup, because one case stages b.txt itself; the check after the previews
    // compares with this list instead of expecting an empty one.
    const std::string staged = Git(repo, {"diff", "--cached", "--name-only"});
    for (const auto& [messages, want] :
         {std::pair{&i18n::English(), c.en}, std::pair{&i18n::SimplifiedChinese(), c.zh},
          std::pair{&i18n::TraditionalChinese(), c.tw}}) {
      i18n::testing::ScopedInterface in(*messages);
      auto got = Preview(id, c.paths, "m", c.push);
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), want);
      // As gives a null pointer when the error carries no such value. A reply kind is not wanted
      // on these refusals, since no plan exists at this point.
      EXPECT_EQ(got.error().As<shell::ReplyKind>(), nullptr) << "no plan to be stale yet";
    }
    EXPECT_EQ(Git(repo, {"diff", "--cached", "--name-only"}), staged);
  }
}

// The repository's own files are the protected paths they are, whatever git's status
// says of them: refused as such in every language, nothing staged, nothing written.
TEST_F(ReviewPreview, TheRepositorysOwnFilesAreProtected) {
  Put(repo_ + "/a.txt", "a\nmore\n");
  // A .git folder below the top of the repository, holding no more than a HEAD file, to show that
  // the protection applies at any depth.
  std::filesystem::create_directories(repo_ + "/sub/.git");
  Put(repo_ + "/sub/.git/HEAD", "ref: refs/heads/main\n");
  // Kept to compare byte for byte at the end, since the selections below name this very file.
  const std::string config = Read(repo_ + "/.git/config");
  const std::pair<const i18n::Messages*, std::string_view> said[] = {
      {&i18n::English(), "workspace change path is protected"},
      {&i18n::SimplifiedChinese(), "这个路径受保护，不能更改"},
      {&i18n::TraditionalChinese(), "這個路徑受保護，不能變更"},
  };
  for (const auto& [messages, want] : said) {
    i18n::testing::ScopedInterface in(*messages);
    // Covers the folder itself, files in it, an absolute path, other letter cases, blanks around a
    // path component and a nested .git. A comparison with the exact text ".git/" at the start of
    // the path would miss several of these.
    for (const std::vector<std::string>& paths :
         std::vector<std::vector<std::string>>{{"a.txt", ".git/config"},
                                               {".git"},
                                               {repo_ + "/.git/HEAD"},
                                               {".GIT/config"},
                                               {" .git /config"},
                                               {"sub/.git/HEAD"},
                                               {"a.txt", "sub/.Git"}}) {
      SCOPED_TRACE(paths.back());
      auto got = Preview("t", paths, "m");
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), want);
      EXPECT_TRUE(got.error().Is(kErrWorkspaceChangePathProtected));
    }
  }
  EXPECT_EQ(Git(repo_, {"diff", "--cached", "--name-only"}), "");
  // The index check cannot notice a write inside .git, because git does not track that folder;
  // comparing the file's content can.
  EXPECT_EQ(Read(repo_ + "/.git/config"), config);
  // A name that only begins with the folder's is a file like any other.
  Put(repo_ + "/.gitignore", "*.log\n");
  EXPECT_TRUE(Preview("t", {".gitignore"}, "m")) << "an ordinary dot-file";
}

// Fills in just the fields the cache works with: the id it looks up and the expiry it purges by.
// The expiry is set here because Put stores a plan as given and does not work one out.
ReviewDeliveryPlan PlanWithID(std::string id, ReviewClock::time_point created) {
  ReviewDeliveryPlan plan;
  plan.id = std::move(id);
  plan.created_at = created;
  plan.expires_at = created + kReviewDeliveryPlanLifetime;
  return plan;
}

TEST(ReviewPlanCache, SingleUseLifetimeAndBound) {
  ReviewDeliveryPlanCache cache;
  ReviewClock::time_point now = ReviewClock::now();
  // The clock reads the local variable by reference, so each "now +=" below moves the cache's time
  // at once and the test needs no sleep.
  cache.SetClock([&] { return now; });
  // Stores p0 to p64, one more than the cache holds. On the last Put, order_ has 65 ids, so the
  // loop there erases the front one, p0, and p1 becomes the oldest.
  for (int i = 0; i < 65; ++i) cache.Put(PlanWithID(Sprintf("p%d", i), now));
  EXPECT_FALSE(cache.Take("p0")) << "the 65th plan evicts the oldest";
  ASSERT_TRUE(cache.Take("p1"));
  EXPECT_FALSE(cache.Take("p1")) << "a plan is taken once";
  ASSERT_TRUE(cache.Take("p64"));

  // Three plans have left the cache by now, so this one fits without evicting p2. It shares their
  // creation time and therefore expires together with them.
  cache.Put(PlanWithID("late", now));
  // One second short of the expiry, p2 is still handed out.
  now += kReviewDeliveryPlanLifetime - std::chrono::seconds(1);
  ASSERT_TRUE(cache.Take("p2"));
  now += std::chrono::seconds(1);
  // now equals expires_at here, and a plan must expire strictly later than now to be kept. The
  // purge at the start of Take drops p3 before it is looked up, along with everything else still
  // stored.
  EXPECT_FALSE(cache.Take("p3")) << "expired at its expiry";
  EXPECT_FALSE(cache.Take("late"));
  // Created at the advanced time, it has its whole lifetime ahead: the cache goes on working after
  // a purge has emptied it.
  cache.Put(PlanWithID("fresh", now));
  EXPECT_TRUE(cache.Take("fresh"));
}

TEST(ReviewDeliveryHelpers, IdsLinesAndNames) {
  const std::string id = NewReviewDeliveryPlanID();
  EXPECT_TRUE(strings::HasPrefix(id, "review-"));
  // The search starts at index 7, just past "review-"; npos means that no character from there on
  // falls outside the lowercase hex digits.
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 7), std::string::npos);
  EXPECT_NE(id, NewReviewDeliveryPlanID());
  EXPECT_EQ(CountReviewTextLines(""), 0);
  EXPECT_EQ(CountReviewTextLines("a"), 1);
  EXPECT_EQ(CountReviewTextLines("a\n"), 1);
  // An empty line between two others counts, and so does the last one without a line feed. In the
  // line before, the final line feed ends "a" and does not begin a second line.
  EXPECT_EQ(CountReviewTextLines("a\n\nb"), 3);

  // Two names, each ended by a NUL, at 6 bytes apiece. The explicit length of 12 is needed because
  // the literal would otherwise be cut at its first NUL.
  const std::string z("sub/a\0sub/b\0", 12);
  // An error that tests false means success. The order does not matter, and "sub/a" matches "a"
  // once the workspace's prefix is taken off.
  EXPECT_FALSE(ValidateReviewDeliveryPathSet("/w", "sub", z, {"b", "a"}));
  // Here git's list holds sub/b, which was not selected: one file too many is a changed set, just
  // as a different file would be.
  EXPECT_TRUE(ValidateReviewDeliveryPathSet("/w", "sub", z, {"a"}).Is(kErrReviewDeliveryPathSetChanged));
  // "top" equals the selected name but lies outside "sub", so it must not be matched as if it were
  // a path of the workspace.
  EXPECT_TRUE(ValidateReviewDeliveryPathSet("/w", "sub", std::string("top\0", 4), {"top"}).Is(kErrReviewDeliveryPathSetChanged));
  // The list and the selection agree exactly, yet the result is still refused because the path is
  // in a protected folder.
  EXPECT_TRUE(ValidateReviewDeliveryPathSet("/w", "", std::string(".varnodex/x\0", 12), {".varnodex/x"}).Is(kErrReviewDeliveryPathSetChanged));
  // Said in the interface's language, and still the changed path set by its cause.
  for (const auto& [messages, want] :
       {std::pair{&i18n::English(), "review delivery path set changed"},
        std::pair{&i18n::SimplifiedChinese(), "要提交的文件已不是预览时的那些"},
        std::pair{&i18n::TraditionalChinese(), "要提交的檔案已不是預覽時的那些"}}) {
    i18n::testing::ScopedInterface in(*messages);
    // The error is made while the scoped language is in force, so the validation has to run inside
    // the loop rather than once before it.
    Error err = ValidateReviewDeliveryPathSet("/w", "sub", z, {"a"});
    EXPECT_EQ(err.Text(), want);
    EXPECT_TRUE(err.Is(kErrReviewDeliveryPathSetChanged));
  }
}

}  // namespace
}  // namespace kestrune::desktop
