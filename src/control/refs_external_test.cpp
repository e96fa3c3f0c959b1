/*
 * Checks outside folders from registration to reading, on real folders under a temporary
 * directory. The name table runs alone; the other tests share a fixture that registers "ext" with
 * a controller and keeps its token. They then go through that token by way of the controller, its
 * reference sources and the read_file tool. Paths that climb out and a link that leads out are
 * tried as well, with a secret file whose text must not turn up.
 */
#include "control/refs_external.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "control/ref_sources.h"
#include "control/refs_test_util.h"
#include "control/refs_types.h"
#include "event/event.h"
#include "fileutil/test_util.h"
#include "tool/builtin/path_resolver.h"
#include "tool/builtin/read_file.h"

namespace kestrune::control {
namespace {

using fileutil::testing::TempDir;
using fileutil::testing::WriteFileOrDie;
using testing::RefController;

// A fatal assertion returns from the enclosing function, which must be void; it ends this helper,
// not the SetUp that called it.
void MakeExternalDir(const std::string& p) {
  ASSERT_EQ(::mkdir(p.c_str(), 0755), 0) << p;
}

// The first row shows both steps: the space and the brackets become "-", giving "My-Docs-2024-",
// and the last one is then trimmed.
TEST(SafeExternalFolderName, Table) {
  struct Case {
    std::string_view name, want;
  } cases[] = {{"My Docs (2024)", "My-Docs-2024"},
               {"Сводка", "folder"},
               {"", "folder"},
               {"/", "folder"},
               {"..a.b..", "a.b"},
               {"x__y", "x__y"},
               {"a  b", "a-b"}};
  for (const auto& c : cases) EXPECT_EQ(detail::safeExternalFolderRefComponent(c.name), c.want) << c.name;
}

// An outside folder beside the workspace, and a secret beside both.
class OutsideFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // Parents stand before their children, since mkdir makes one level at a time.
    for (const char* d : {"work", "ext", "ext/sub", "ext/node_modules", "other", "other/ext"})
      MakeExternalDir(top_.Join(d));
    WriteFileOrDie(top_.Join("secret.txt"), "hunter2");
    WriteFileOrDie(top_.Join("ext/Notes.md"), "notes\n");
    WriteFileOrDie(top_.Join("ext/a.txt"), "a\n");
    WriteFileOrDie(top_.Join("ext/sub/extra.md"), "extra\n");
    // A relative target is taken from the link's own folder, so this one leads from "ext" to the
    // secret beside it.
    ASSERT_EQ(::symlink("../secret.txt", top_.Join("ext/leak.txt").c_str()), 0);
    ASSERT_EQ(::symlink(top_.Join("ext").c_str(), top_.Join("link-to-ext").c_str()), 0);
    ctl_ = RefController(top_.Join("work"));
    tools_ = std::make_shared<tool::builtin::PathResolver>();
    // The resolver has to be set before the folder is registered, as folders registered earlier
    // are not told to it; the read_file test would then find no token.
    ctl_->Refs().SetToolRefs(tools_);
    // The spaces around the path check that it is trimmed before use.
    auto reg = ctl_->RegisterExternalFolderRef(" " + top_.Join("ext") + " ");
    ASSERT_TRUE(reg.has_value()) << reg.error().Text();
    token_ = reg->token;
  }
  TempDir top_;
  std::shared_ptr<Controller> ctl_;
  std::shared_ptr<tool::builtin::PathResolver> tools_;
  std::string token_;
};

TEST_F(OutsideFolder, Registration) {
  EXPECT_TRUE(token_.starts_with("__kestrune_external_folder/"));
  // 27 for the prefix with its slash, 12 hex digits, a slash and the 3 letters of "ext": 43 in
  // all.
  EXPECT_EQ(token_.size(), 27u + 12 + 1 + 3);
  EXPECT_TRUE(token_.ends_with("/ext"));
  // Registering through the link must end at the real folder, and so at the same token and root.
  auto again = ctl_->RegisterExternalFolderRef(top_.Join("link-to-ext"));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->token, token_);
  EXPECT_EQ(again->root, top_.Join("ext"));
  // Same last name but another path: the hash part differs, the ending does not.
  auto twin = ctl_->RegisterExternalFolderRef(top_.Join("other/ext"));
  ASSERT_TRUE(twin.has_value());
  EXPECT_NE(twin->token, token_);
  EXPECT_TRUE(twin->token.ends_with("/ext"));
  EXPECT_EQ(ctl_->RegisterExternalFolderRef("  ").error().Text(), "invalid argument");
  EXPECT_EQ(ctl_->RegisterExternalFolderRef(top_.Join("ext/a.txt")).error().Text(),
            top_.Join("ext/a.txt") + " is not a directory");
  EXPECT_FALSE(ctl_->RegisterExternalFolderRef(top_.Join("missing")).has_value());
}

// Rows with ".." are judged by where they end, so "sub/../a.txt" is fine. The row with "x" behind
// the token checks that a token matches only as a whole, up to a slash or the end.
TEST_F(OutsideFolder, TokenPaths) {
  struct Case {
    std::string token_path;
    bool ok;
    std::string local;
  } cases[] = {
      {token_, true, top_.Join("ext")},
      {"@" + token_ + "/", true, top_.Join("ext")},
      {token_ + "/sub/extra.md", true, top_.Join("ext/sub/extra.md")},
      {token_ + "/sub/../a.txt", true, top_.Join("ext/a.txt")},
      {token_ + "/..", false, ""},
      {token_ + "/sub/../../secret.txt", false, ""},
      {token_ + "x/a.txt", false, ""},
      {"__kestrune_external_folder/000000000000/ext", false, ""},
  };
  for (const auto& c : cases) {
    auto got = ctl_->ExternalFolders()->ExternalFolderRefLocalPath(c.token_path);
    ASSERT_EQ(got.has_value(), c.ok) << c.token_path;
    if (got) {
      EXPECT_EQ(got->local, c.local) << c.token_path;
    }
  }
}

TEST_F(OutsideFolder, ReferencesStayInside) {
  ResolvedRefs got = ctl_->ResolveRefs(Context::Background(), "@" + token_ + "/Notes.md @" + token_ +
                                                                  "/../secret.txt @" + token_ + "/leak.txt");
  // The file's own newline and the one put before the closing tag make the first blank line, so
  // the cut falls right after "notes".
  EXPECT_EQ(got.context.substr(0, got.context.find("\n\n")),
            "<file path=\"" + top_.Join("ext/Notes.md") + "\">\nnotes");
  // The climbing path is no reference at all: it gives neither a block nor a notice, which is why
  // one notice is expected for three tokens.
  EXPECT_EQ(got.context.find("hunter2"), std::string::npos);
  // The link that leads out is a reference (its token names the folder) whose read fails.
  ASSERT_EQ(got.notices.size(), 1u);
  EXPECT_TRUE(got.notices[0].starts_with("@" + token_ + "/leak.txt — ")) << got.notices[0];
  ResolvedRefs dir = ctl_->Refs().Resolve(Context::Background(), "@" + token_, true);
  EXPECT_TRUE(dir.context.starts_with("<dir path=\"" + top_.Join("ext") + "\">\n")) << dir.context;
  // Folders come first, then files without regard to case; by byte order "Notes.md" would stand
  // before "a.txt". The link is named here although reading it fails.
  EXPECT_NE(dir.context.find("\nsub/\nsub/extra.md\na.txt\nleak.txt\nNotes.md\n"), std::string::npos)
      << dir.context;
}

// Unlike the directory block above, this listing leaves out the link that leads out, and
// "node_modules" too.
TEST_F(OutsideFolder, Listing) {
  auto top = ctl_->ExternalFolders()->ListExternalFolderRefDir("@" + token_);
  ASSERT_TRUE(top.has_value());
  std::vector<std::string> names;
  for (const auto& e : *top) names.push_back(e.Name + (e.IsDir ? "/" : "") + " " + e.Path);
  EXPECT_EQ(names, (std::vector<std::string>{"sub/ " + token_ + "/sub", "a.txt " + token_ + "/a.txt",
                                             "Notes.md " + token_ + "/Notes.md"}));
  EXPECT_EQ((*top)[0].DisplayPath, top_.Join("ext/sub"));
  // A file inside the folder gives an empty list; a path with no registered token gives no list.
  auto file = ctl_->ExternalFolders()->ListExternalFolderRefDir(token_ + "/a.txt");
  ASSERT_TRUE(file.has_value());
  EXPECT_TRUE(file->empty());
  EXPECT_FALSE(ctl_->ExternalFolders()->ListExternalFolderRefDir("src").has_value());
}

// The query matches names whatever their case: the folder itself and "extra.md" contain "ext".
// "Notes.md" is not found, though its full path runs through "ext".
TEST_F(OutsideFolder, Search) {
  auto got = ctl_->ExternalFolders()->SearchExternalFolderRefs("EXT", 20);
  std::vector<std::string> paths;
  for (const auto& e : got) paths.push_back(e.Path + " | " + e.DisplayName);
  EXPECT_EQ(paths,
            (std::vector<std::string>{token_ + " | ext", token_ + "/sub/extra.md | ext/sub/extra.md"}));
  // The folder's own entry counts towards the limit.
  EXPECT_EQ(ctl_->ExternalFolders()->SearchExternalFolderRefs("EXT", 1).size(), 1u);
  // A single letter, a query with a slash and an empty one find nothing.
  for (std::string_view q : {"e", "ext/sub", ""})
    EXPECT_TRUE(ctl_->ExternalFolders()->SearchExternalFolderRefs(q, 20).empty()) << q;
  EXPECT_TRUE(ctl_->ExternalFolders()->SearchExternalFolderRefs("ext", 0).empty());
}

// What the controller registers, the real read_file tool reads, and only below the folder.
TEST_F(OutsideFolder, ReadFileToolReachesTheToken) {
  // The tool gets the same resolver the fixture gave to the controller's sources; that is how it
  // knows the token.
  auto read = tool::builtin::NewReadFile(top_.Join("work"), tools_, {});
  auto ok = read->Execute(Context::Background(), MustMarshal({{"path", token_ + "/Notes.md"}}));
  EXPECT_FALSE(ok.err) << ok.err.Text();
  EXPECT_NE(ok.text.find("notes"), std::string::npos) << ok.text;
  // One path climbs out directly, the other by way of a real subfolder; both come down to
  // "../secret.txt".
  for (const std::string& p : {token_ + "/../secret.txt", token_ + "/sub/../../secret.txt"}) {
    auto bad = read->Execute(Context::Background(), MustMarshal({{"path", p}}));
    EXPECT_TRUE(bad.err) << p;
    // The text is checked besides the error, since a failed call could still carry output.
    EXPECT_EQ(bad.text.find("hunter2"), std::string::npos) << p;
  }
}

}  // namespace
}  // namespace kestrune::control
