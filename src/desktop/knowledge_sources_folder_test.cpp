// Folders added to the knowledge, over real trees with links, FIFOs, sparse files and
// the limits of count and size.
#include "desktop/knowledge_sources_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include "desktop/knowledge_sources_testing.h"

namespace kestrune::desktop {
namespace {

using testing::KnowledgeSourcesTest;

class KnowledgeFolderTest : public KnowledgeSourcesTest {
 protected:
  // a.md, b.exe, big.pdf (70 MB, sparse), fifo.txt, link-dir -> sub, link-file -> a.md,
  // outside.md -> a file outside the folder, sub/c.txt, sub/deeper/d.json.
  std::string Tree() {
    const std::string root = files_.Join("tree");
    Put("tree/a.md", "# A\nalpha");
    Put("tree/b.exe", "MZ binary");
    Sparse("tree/big.pdf", int64_t{70} * 1000 * 1000);
    EXPECT_EQ(::mkfifo((root + "/fifo.txt").c_str(), 0600), 0);
    Put("tree/sub/c.txt", "gamma");
    Put("tree/sub/deeper/d.json", "{\"d\":1}");
    EXPECT_EQ(::symlink((root + "/sub").c_str(), (root + "/link-dir").c_str()), 0);
    EXPECT_EQ(::symlink((root + "/a.md").c_str(), (root + "/link-file").c_str()), 0);
    EXPECT_EQ(::symlink(Put("secret.md", "outside").c_str(), (root + "/outside.md").c_str()), 0);
    return root;
  }
  std::vector<std::string> Names(const std::vector<std::string>& paths, const std::string& root) {
    std::vector<std::string> out;
    for (const auto& p : paths) out.push_back(p.substr(root.size() + 1));
    return out;
  }
};

TEST_F(KnowledgeFolderTest, TheWalkListsWhatItLeavesAndNeverFollowsALink) {
  const std::string root = Tree();
  const std::vector<std::string> reasons = {"big.pdf（超过 64 MB）", "link-dir（已跳过符号链接）",
                                            "link-file（已跳过符号链接）", "outside.md（已跳过符号链接）"};
  auto flat = CollectKnowledgeFolderFiles(" " + root + "/ ", false);
  ASSERT_TRUE(flat) << flat.error().Text();
  EXPECT_EQ(Names(flat->paths, root), std::vector<std::string>{"a.md"});
  EXPECT_EQ(flat->skipped, reasons);
  auto deep = CollectKnowledgeFolderFiles(root, true);
  ASSERT_TRUE(deep) << deep.error().Text();
  EXPECT_EQ(Names(deep->paths, root), (std::vector<std::string>{"a.md", "sub/c.txt", "sub/deeper/d.json"}));
  EXPECT_EQ(deep->skipped, reasons);

  struct Case {
    std::string path, want;
  } refused[] = {
      {root + "/link-dir", "selected knowledge folder cannot be a symbolic link"},
      {root + "/a.md", "selected knowledge folder cannot be a symbolic link"},
      {root + "/fifo.txt", "selected knowledge folder cannot be a symbolic link"},
  };
  for (const Case& c : refused) {
    auto got = CollectKnowledgeFolderFiles(c.path, true);
    EXPECT_EQ(got ? "collected" : got.error().Text(), c.want) << c.path;
  }
  auto missing = CollectKnowledgeFolderFiles(root + "/nowhere", true);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Text().starts_with("lstat ")) << missing.error().Text();
}

TEST_F(KnowledgeFolderTest, TwoThousandFilesAndHalfAGibibyteAreTheLimits) {
  for (int i = 0; i < 2000; ++i) Put(Sprintf("many/f%04d.txt", i), "x");
  auto at = CollectKnowledgeFolderFiles(files_.Join("many"), false);
  ASSERT_TRUE(at) << at.error().Text();
  EXPECT_EQ(at->paths.size(), 2000u);
  Put("many/g.txt", "x");
  Put("many/ignored.exe", "x");
  auto over = CollectKnowledgeFolderFiles(files_.Join("many"), false);
  EXPECT_EQ(over ? "collected" : over.error().Text(), "folder exceeds the safe import limit of 2000 files or 512 MB");

  // Eight files of 64 MiB are exactly the limit; the 70 MB file beside them is
  // skipped and not counted; one byte more fails the walk.
  for (int i = 0; i < 8; ++i) Sparse(Sprintf("sizes/part%d.txt", i), int64_t{64} << 20);
  Sparse("sizes/huge.pdf", int64_t{70} * 1000 * 1000);
  auto exact = CollectKnowledgeFolderFiles(files_.Join("sizes"), false);
  ASSERT_TRUE(exact) << exact.error().Text();
  EXPECT_EQ(exact->paths.size(), 8u);
  EXPECT_EQ(exact->skipped, std::vector<std::string>{"huge.pdf（超过 64 MB）"});
  Put("sizes/z.txt", "1");
  auto one_more = CollectKnowledgeFolderFiles(files_.Join("sizes"), false);
  EXPECT_EQ(one_more ? "collected" : one_more.error().Text(),
            "folder exceeds the safe import limit of 2000 files or 512 MB");
}

TEST_F(KnowledgeFolderTest, AnUnreadableFolderIsListedAndImportsNothing) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  const std::string closed = files_.Join("closed");
  std::filesystem::create_directories(closed);
  Put("closed/a.md", "a");
  ASSERT_EQ(::chmod(closed.c_str(), 0), 0);
  auto got = CollectKnowledgeFolderFiles(closed, true);
  ::chmod(closed.c_str(), 0700);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_TRUE(got->paths.empty());
  EXPECT_EQ(got->skipped, std::vector<std::string>{"closed（无法读取）"});
}

TEST_F(KnowledgeFolderTest, TheChosenFolderIsImportedFileByFile) {
  auto m = app_->Methods();
  const Json request = Json::array({Json{{"tabId", "tab_k"}, {"recursive", true}, {"tags", {"folder"}}}});
  EXPECT_EQ(m["KnowledgeImportFolder"](Context::Background(), request).error().Text(), "desktop runtime unavailable");
  Start();
  Answer({.folder_path = std::nullopt});
  auto cancelled = m["KnowledgeImportFolder"](Context::Background(), request);
  ASSERT_TRUE(cancelled) << cancelled.error().Text();
  EXPECT_EQ(cancelled->dump(), R"({"imported":null,"skipped":null,"errors":null})");
  ASSERT_EQ(window_.FolderDialogs().size(), 1u);
  EXPECT_EQ(window_.FolderDialogs()[0].title, "选择要加入知识的文件夹");
  EXPECT_EQ(ChangesSoFar(), std::vector<std::string>{});

  const std::string root = Tree();
  Put("tree/sub/empty.md", "");
  Answer({.folder_path = root});
  auto got = m["KnowledgeImportFolder"](Context::Background(), request);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ((*got)["imported"].size(), 3u);
  EXPECT_EQ((*got)["skipped"], Json::array({"big.pdf（超过 64 MB）", "link-dir（已跳过符号链接）",
                                            "link-file（已跳过符号链接）", "outside.md（已跳过符号链接）"}));
  EXPECT_EQ((*got)["errors"], Json::array({"empty.md: managed source asset metadata is invalid"}));
  EXPECT_EQ(LastRequest().tags, std::vector<std::string>{"folder"});
  EXPECT_EQ(ChangesSoFar(), std::vector<std::string>{"folder_imported 3"});
  for (const auto& r : requests_) EXPECT_NE(r.content, "outside") << r.location;

  Answer({.folder_path = root + "/link-dir"});
  EXPECT_EQ(m["KnowledgeImportFolder"](Context::Background(), request).error().Text(),
            "selected knowledge folder cannot be a symbolic link");
  Answer({.folder_path = root, .folder_error = Error::New("portal failed")});
  EXPECT_EQ(m["KnowledgeImportFolder"](Context::Background(), request).error().Text(), "portal failed");
  Answer({.folder_path = root});
  EXPECT_EQ(m["KnowledgeImportFolder"](Context::Background(), Json::array({Json{{"tabId", "tab_gone"}}})).error().Text(),
            "knowledge import tab is unavailable");
  EXPECT_EQ(ChangesSoFar(), std::vector<std::string>{"folder_imported 3"});
}

}  // namespace
}  // namespace kestrune::desktop
