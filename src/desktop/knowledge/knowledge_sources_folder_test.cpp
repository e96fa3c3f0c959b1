// Folders added to the knowledge, over real trees with links, FIFOs, sparse files and
// the limits of count and size.
#include "desktop/knowledge/knowledge_sources_folder.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "desktop/knowledge/knowledge_sources_testing.h"
#include "desktop/tabs/tab.h"
#include "event/event.h"
#include "fileutil/os_error.h"
#include "fileutil/without_dac.h"
#include "i18n/testing.h"
#include "platform/shell/bridge.h"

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
  // The dialog and its lists read as the Chinese interface shows them.
  i18n::testing::ScopedInterface chinese(i18n::SimplifiedChinese());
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
      {root + "/link-dir", "所选文件夹不能是符号链接"},
      {root + "/a.md", "所选文件夹不能是符号链接"},
      {root + "/fifo.txt", "所选文件夹不能是符号链接"},
  };
  for (const Case& c : refused) {
    auto got = CollectKnowledgeFolderFiles(c.path, true);
    EXPECT_EQ(got ? "collected" : got.error().Text(), c.want) << c.path;
  }
  auto missing = CollectKnowledgeFolderFiles(root + "/nowhere", true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "无法查看 " + root + "/nowhere：没有那个文件或目录");
}

TEST_F(KnowledgeFolderTest, TwoThousandFilesAndHalfAGibibyteAreTheLimits) {
  // The dialog and its lists read as the Chinese interface shows them.
  i18n::testing::ScopedInterface chinese(i18n::SimplifiedChinese());
  for (int i = 0; i < 2000; ++i) Put(Sprintf("many/f%04d.txt", i), "x");
  auto at = CollectKnowledgeFolderFiles(files_.Join("many"), false);
  ASSERT_TRUE(at) << at.error().Text();
  EXPECT_EQ(at->paths.size(), 2000u);
  Put("many/g.txt", "x");
  Put("many/ignored.exe", "x");
  auto over = CollectKnowledgeFolderFiles(files_.Join("many"), false);
  EXPECT_EQ(over ? "collected" : over.error().Text(), "文件夹超出了安全导入的上限（2000 个文件或 512 MB）");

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
  EXPECT_EQ(one_more ? "collected" : one_more.error().Text(), "文件夹超出了安全导入的上限（2000 个文件或 512 MB）");
}

// Whether this thread can list dir: the check that a case is not passing by luck.
bool Listable(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d != nullptr) ::closedir(d);
  return d != nullptr;
}

// A folder that cannot be listed, as the one chosen and below it: listed with its
// reason and left out, while everything readable beside it is still taken.
TEST_F(KnowledgeFolderTest, AnUnreadableFolderIsListedAndImportsNothing) {
  // The dialog and its lists read as the Chinese interface shows them.
  i18n::testing::ScopedInterface chinese(i18n::SimplifiedChinese());
  const std::string closed = files_.Join("closed");
  Put("closed/a.md", "a");
  Put("tree/open.md", "# Open\nreadable");
  Put("tree/shut/hidden.md", "never read");
  Put("tree/shut-file.md", "not readable");
  Put("tree/zz/last.txt", "after the shut folder");
  for (const std::string& p : {closed, files_.Join("tree/shut"), files_.Join("tree/shut-file.md")})
    ASSERT_EQ(::chmod(p.c_str(), 0), 0);
  auto m = app_->Methods();
  Start();
  const Json request = Json::array({Json{{"tabId", "tab_k"}, {"recursive", true}}});
  Json as_root, inside;
  const std::string unprivileged = fileutil::testing::WithoutDACOverride([&] {
    ASSERT_FALSE(Listable(closed)) << "the folder is readable to the code under test";
    auto collected = CollectKnowledgeFolderFiles(closed, true);
    ASSERT_TRUE(collected) << collected.error().Text();
    EXPECT_TRUE(collected->paths.empty());
    EXPECT_EQ(collected->skipped, std::vector<std::string>{"closed（无法读取）"});
    Answer({.folder_path = closed});
    auto got = m["KnowledgeImportFolder"](Context::Background(), request);
    ASSERT_TRUE(got) << got.error().Text();
    as_root = *got;
    Answer({.folder_path = files_.Join("tree")});
    got = m["KnowledgeImportFolder"](Context::Background(), request);
    ASSERT_TRUE(got) << got.error().Text();
    inside = *got;
  });
  ASSERT_EQ(unprivileged, "");
  for (const std::string& p : {closed, files_.Join("tree/shut")}) ::chmod(p.c_str(), 0700);
  ::chmod(files_.Join("tree/shut-file.md").c_str(), 0600);
  EXPECT_EQ(as_root["imported"], Json::array());
  EXPECT_EQ(as_root["skipped"], Json::array({"closed（无法读取）"}));
  EXPECT_EQ(as_root["errors"], Json::array());

  ASSERT_EQ(inside["imported"].size(), 2u) << inside.dump();
  EXPECT_EQ(inside["skipped"], Json::array({"shut（无法读取）"}));
  ASSERT_EQ(inside["errors"].size(), 1u) << inside.dump();
  EXPECT_TRUE(inside["errors"][0].get<std::string>().starts_with("shut-file.md: ")) << inside.dump();
  for (const auto& r : requests_) EXPECT_NE(r.content, "never read") << r.location;
  EXPECT_EQ(ChangesSoFar(), std::vector<std::string>{"folder_imported 2"});
}

TEST_F(KnowledgeFolderTest, TheChosenFolderIsImportedFileByFile) {
  // The dialog and its lists read as the Chinese interface shows them.
  i18n::testing::ScopedInterface chinese(i18n::SimplifiedChinese());
  auto m = app_->Methods();
  const Json request = Json::array({Json{{"tabId", "tab_k"}, {"recursive", true}, {"tags", {"folder"}}}});
  auto early = m["KnowledgeImportFolder"](Context::Background(), request);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().Text(), "桌面窗口尚未就绪");
  EXPECT_TRUE(early.error().Is(kErrDesktopRuntime));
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
  EXPECT_EQ((*got)["errors"], Json::array({"empty.md: 文件是空的，不能作为来源保存"}));
  EXPECT_EQ(LastRequest().tags, std::vector<std::string>{"folder"});
  EXPECT_EQ(ChangesSoFar(), std::vector<std::string>{"folder_imported 3"});
  for (const auto& r : requests_) EXPECT_NE(r.content, "outside") << r.location;

  Answer({.folder_path = root + "/link-dir"});
  EXPECT_EQ(m["KnowledgeImportFolder"](Context::Background(), request).error().Text(),
            "所选文件夹不能是符号链接");
  Answer({.folder_path = root, .folder_error = Error::New("portal failed")});
  EXPECT_EQ(m["KnowledgeImportFolder"](Context::Background(), request).error().Text(), "portal failed");
  Answer({.folder_path = root});
  EXPECT_EQ(m["KnowledgeImportFolder"](Context::Background(), Json::array({Json{{"tabId", "tab_gone"}}})).error().Text(),
            "要导入知识的标签页已不可用");
  EXPECT_EQ(ChangesSoFar(), std::vector<std::string>{"folder_imported 3"});
}

// A refused folder reaches the page in the interface's language, the system's cause
// found by the errno the refusal carries; the path stays as chosen.
TEST_F(KnowledgeFolderTest, ARefusedFolderSaysTheSystemsCauseInTheInterfacesLanguage) {
  auto m = app_->Methods();
  Start();
  const std::string file = Put("plain.md", "a file, not a folder");
  const std::string message =
      Json{{"name", "KnowledgeImportFolder"}, {"args", Json::array({Json{{"tabId", "tab_k"}}})}}.dump();
  struct Case {
    std::string name, folder;
    int errno_value;
    std::string en, zh, tw;  // the system's cause in each language
  } cases[] = {
      {"a folder under a file", file + "/notes", ENOTDIR, "Not a directory", "不是目录", "不是目錄"},
      {"a folder that is not there", files_.Join("gone/notes"), ENOENT, "No such file or directory",
       "没有那个文件或目录", "沒有此一檔案或目錄"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer({.folder_path = c.folder});
    auto got = m["KnowledgeImportFolder"](Context::Background(), Json::array({Json{{"tabId", "tab_k"}}}));
    ASSERT_FALSE(got);
    EXPECT_EQ(fileutil::ErrnoOf(got.error()), c.errno_value);
    EXPECT_EQ(fileutil::IsNotExist(got.error()), c.errno_value == ENOENT);
    const std::pair<const i18n::Messages*, std::string> languages[] = {
        {&i18n::English(), "lstat " + c.folder + ": " + c.en},
        {&i18n::SimplifiedChinese(), "无法查看 " + c.folder + "：" + c.zh},
        {&i18n::TraditionalChinese(), "無法查看 " + c.folder + "：" + c.tw}};
    // Each language's words, and beside them the refusal in every language, so the
    // page can say it again after a switch.
    const Json forms = {{"en", languages[0].second}, {"zh", languages[1].second}, {"zh-TW", languages[2].second}};
    for (const auto& [language, said_text] : languages) {
      i18n::testing::ScopedInterface said(*language);
      Result<Json> reply = ParseJson(shell::Dispatch(m, Context::Background(), message));
      ASSERT_TRUE(reply);
      EXPECT_EQ((*reply)["error"], said_text);
      EXPECT_EQ((*reply)["forms"], forms);
    }
  }
  EXPECT_EQ(ChangesSoFar(), std::vector<std::string>{});
}

}  // namespace
}  // namespace kestrune::desktop
