/*
 * Checks how workspace images and exported sessions leave the workspace: through the clipboard, or
 * through a save dialog whose answers are scripted. The first two tests call the filter and
 * filename helpers directly; the others drive `files_` from the shared fixture and then inspect
 * the fake window's recorded dialogs and clipboard along with the real files on disk. Order
 * matters inside the fixture tests, since a scripted dialog answer, a picked export path, the
 * clock and `window_ready_` all carry over from one call to the next.
 */
#include <gtest/gtest.h>

#include "base/format.h"
#include "desktop/core/workspace_files_paths.h"
#include "desktop/settings/workspace_files_test_util.h"
#include "fileutil/test_util.h"
#include "i18n/testing.h"

namespace kestrune::desktop {
namespace {

using fileutil::testing::Exists;
using fileutil::testing::ReadFileOrDie;
using testing::WorkspaceTest;

// The MIME type is matched first and the extension is the fallback: image/png with ".jpg" still
// yields "*.png", while image/jpeg takes its filter from ".jpg". With neither to go on, as for
// text/html and "", the filter is "*.*".
TEST(ExportFileFilters, ByTypeThenByExtension) {
  struct Case {
    std::string_view mime, ext, name, pattern;
  } cases[] = {{"image/png", ".jpg", "PNG image (*.png)", "*.png"},
               {"text/markdown", "", "Markdown (*.md)", "*.md"},
               {"application/pdf", ".pdf", "PDF (*.pdf)", "*.pdf"},
               {"application/json", ".txt", "JSON (*.json)", "*.json"},
               {"image/jpeg", ".jpg", "JPG files (*.jpg)", "*.jpg"},
               {"text/html", "", "All files (*.*)", "*.*"}};
  for (const auto& c : cases) {
    detail::FileFilter f = detail::exportFileFilters(c.mime, c.ext);
    EXPECT_EQ(f.display_name, c.name) << c.mime;
    EXPECT_EQ(f.pattern, c.pattern) << c.mime;
  }
  // A blank name falls back to a default; otherwise outer spaces and directory parts are dropped,
  // so " ../../notes.md " cannot steer the dialog to another folder.
  EXPECT_EQ(detail::safeExportFilename("  "), "kestrune-session.md");
  EXPECT_EQ(detail::safeExportFilename(" ../../notes.md "), "notes.md");
}

// The save dialog's filter is read by the person: its words follow the interface's
// language, a format's own name and the patterns stay as they are.
TEST(ExportFileFilters, AreNamedInTheInterfacesLanguage) {
  struct Case {
    const i18n::Messages& language;
    std::string_view png, jpg, other;
  } cases[] = {{i18n::English(), "PNG image (*.png)", "JPG files (*.jpg)", "All files (*.*)"},
               {i18n::SimplifiedChinese(), "PNG 图片 (*.png)", "JPG 文件 (*.jpg)", "所有文件 (*.*)"},
               {i18n::TraditionalChinese(), "PNG 圖片 (*.png)", "JPG 檔案 (*.jpg)", "所有檔案 (*.*)"}};
  for (const auto& c : cases) {
    // Filters are built while this is in scope, as their words depend on the language in force at
    // the call.
    i18n::testing::ScopedInterface in(c.language);
    EXPECT_EQ(detail::exportFileFilters("image/png", ".png").display_name, c.png);
    EXPECT_EQ(detail::exportFileFilters("image/jpeg", ".jpg").display_name, c.jpg);
    EXPECT_EQ(detail::exportFileFilters("text/html", "").display_name, c.other);
    EXPECT_EQ(detail::exportFileFilters("text/markdown", ".md").display_name, "Markdown (*.md)");
    EXPECT_EQ(detail::exportFileFilters("image/jpeg", ".jpg").pattern, "*.jpg");
  }
}

TEST_F(WorkspaceTest, ImagesMustBeWhatTheirNamesSay) {
  Write(W("real.png"), testing::TinyPNG());
  // JPEG bytes under a .png name: a real picture, yet refused because content and extension
  // disagree.
  Write(W("fake.png"), testing::TinyJPEG());
  // A byte order mark, leading spaces, an XML declaration and an upper-case tag must not hide that
  // this is an SVG.
  Write(W("icon.svg"), "\xEF\xBB\xBF  <?xml version=\"1.0\"?>\n<SVG xmlns=\"http://www.w3.org/2000/svg\"/>");
  Write(W("plain.svg"), "<html>no picture</html>");
  Write(W("doc.pdf"), "%PDF-1.4");
  Link("real.png", W("link.png"));
  // A genuine PNG, so its refusal below can come from its place outside the workspace and not from
  // its content.
  Write(O("out.png"), testing::TinyPNG());
  // An Error converts to true when it holds a failure, so EXPECT_FALSE means the copy succeeded.
  EXPECT_FALSE(files_.CopyWorkspaceImage("real.png"));
  EXPECT_FALSE(files_.CopyWorkspaceImage(" icon.svg "));
  for (std::string refused : {"fake.png", "plain.svg", "doc.pdf"})
    EXPECT_TRUE((files_.CopyWorkspaceImage(refused)).Is(kErrUnsupportedImage)) << refused;
  for (std::string invalid : {"link.png", "../out/out.png", "missing.png", ""})
    EXPECT_EQ(files_.CopyWorkspaceImage(invalid).Text(), "invalid argument") << invalid;
  // Two entries, real.png and icon.svg: the refused names put nothing on the clipboard.
  EXPECT_EQ(window_.ClipboardImages().size(), 2u);
  EXPECT_EQ(window_.ClipboardImages()[0], testing::TinyPNG());
  // Without a window even a valid image fails, with an error kind of its own.
  window_ready_ = false;
  EXPECT_TRUE((files_.CopyWorkspaceImage("real.png")).Is(kErrCopyImage));
}

TEST_F(WorkspaceTest, SaveImageAsCopiesToTheChosenPathButNeverOntoItself) {
  Write(W("pics/cat.png"), testing::TinyPNG());
  // The answer has no extension, so the source's is appended: "copy" becomes "copy.png".
  AnswerSaveDialog(top_.Join("copy"));
  EXPECT_EQ(*files_.SaveWorkspaceImageAs("pics/cat.png"), top_.Join("copy.png"));
  EXPECT_EQ(ReadFileOrDie(top_.Join("copy.png")), testing::TinyPNG());
  shell::SaveDialogOptions asked = window_.SaveDialogs().back();
  EXPECT_EQ(asked.title, "Save image");
  EXPECT_EQ(asked.default_directory, ws_);
  EXPECT_EQ(asked.default_name, "cat.png");
  EXPECT_EQ(asked.patterns, (std::vector<std::string>{"*.png"}));
  EXPECT_EQ(asked.filter_name, "PNG image (*.png)");

  Link("pics", W("alias"));
  // Three spellings of the source itself: the plain path, one with ".." and no extension, and one
  // through a linked folder. Each must succeed and leave the picture intact with no extra file
  // beside it.
  for (std::string self : {W("pics/cat.png"), W("pics/../pics/cat"), W("alias/cat.png")}) {
    AnswerSaveDialog(self);
    auto chosen = files_.SaveWorkspaceImageAs("pics/cat.png");
    ASSERT_TRUE(chosen) << chosen.error().Text();
    EXPECT_EQ(ReadFileOrDie(W("pics/cat.png")), testing::TinyPNG());
    EXPECT_EQ(fileutil::testing::ListNames(W("pics")), (std::vector<std::string>{"cat.png"}));
  }
  // A cancelled dialog is an empty path, not an error.
  AnswerSaveDialog(std::nullopt);
  EXPECT_EQ(*files_.SaveWorkspaceImageAs("pics/cat.png"), "");
  EXPECT_EQ(files_.SaveWorkspaceImageAsForTab("tab_gone", "pics/cat.png").error().Text(),
            "tab \"tab_gone\" not found");
}

TEST_F(WorkspaceTest, ExportsGoOnlyWhereTheDialogPointed) {
  std::string chosen = top_.Join("session");
  AnswerSaveDialog(chosen);
  // The suggested name "notes" has no extension, so the answer is returned as given; "notes.md"
  // below makes it "session.md". Both picks then stay valid side by side.
  EXPECT_EQ(*files_.PickExportFile("notes", "text/markdown"), chosen);
  EXPECT_EQ(window_.SaveDialogs().back().filter_name, "Markdown (*.md)");
  EXPECT_EQ(window_.SaveDialogs().back().title, "Export session");
  EXPECT_EQ(*files_.PickExportFile("notes.md", "text/markdown"), chosen + ".md");

  // A blank path, which is what a cancelled pick returns, is a successful no-op.
  EXPECT_FALSE(files_.SaveExportFile("   ", "ignored", false));
  EXPECT_TRUE(files_.SaveExportFile(top_.Join("elsewhere.md"), "x", false).Is(kErrExportNotChosen));
  EXPECT_FALSE(Exists(top_.Join("elsewhere.md")));
  // The last argument marks the payload as base64. A failed decode writes nothing and does not use
  // up the pick, so the same path still works in the next save.
  EXPECT_EQ(files_.SaveExportFile(chosen, "!!", true).Text().rfind("decode export payload: ", 0), 0u);
  EXPECT_FALSE(Exists(chosen));
  ASSERT_FALSE(files_.SaveExportFile(chosen, Base64StdEncode("# one"), true));
  EXPECT_EQ(ReadFileOrDie(chosen), "# one");
  EXPECT_EQ(fileutil::testing::ModeOf(chosen), 0644);
  EXPECT_TRUE(files_.SaveExportFile(chosen, "# two", false).Is(kErrExportNotChosen)) << "each path once";
  EXPECT_EQ(ReadFileOrDie(chosen), "# one");

  // "session.md" was picked but never saved; eleven minutes later the pick has lapsed.
  clock_.Advance(std::chrono::minutes(11));
  EXPECT_TRUE(files_.SaveExportFile(chosen + ".md", "late", false).Is(kErrExportNotChosen));
  EXPECT_FALSE(Exists(chosen + ".md"));

  // With no window to ask in, the pick answers like a cancelled one.
  window_ready_ = false;
  EXPECT_EQ(*files_.PickExportFile("notes.md", "text/markdown"), "");
}

// The file features' refusals, and what a preview says in place of a file, are said
// in the interface's language; each refusal keeps its kind for the callers that test
// it, and none writes a file or reaches the clipboard.
TEST_F(WorkspaceTest, TheRefusalsAreSaidInTheInterfacesLanguage) {
  Write(W("real.png"), testing::TinyPNG());
  Write(W("fake.png"), testing::TinyJPEG());
  Write(W("docs/a.md"), "a\n");
  const std::string elsewhere = top_.Join("elsewhere.md");
  struct Case {
    const i18n::Messages* language;
    // `invalid` and `invalid_path` differ in English but read the same in both Chinese tables.
    std::string unsupported, invalid, not_chosen, copy, no_tab, directory, invalid_path, invalid_tab;
  };
  const Case cases[] = {
      {&i18n::English(), "workspace file is not a supported image", "invalid argument",
       "save export " + Quote(elsewhere) + ": export path was not chosen in the save dialog",
       "copy image to clipboard", "tab \"tab_gone\" not found", "path is a directory", "invalid path",
       "invalid tab"},
      {&i18n::SimplifiedChinese(), "该工作区文件不是支持的图片", "无效的路径",
       "保存导出文件 " + Quote(elsewhere) + "：导出路径不是在保存对话框中选择的", "无法把图片复制到剪贴板",
       "找不到标签页 \"tab_gone\"", "该路径是文件夹", "无效的路径", "无效的标签页"},
      {&i18n::TraditionalChinese(), "該工作區檔案不是支援的圖片", "無效的路徑",
       "儲存匯出檔案 " + Quote(elsewhere) + "：匯出路徑不是在儲存對話框中選擇的", "無法將圖片複製到剪貼簿",
       "找不到分頁 \"tab_gone\"", "該路徑是資料夾", "無效的路徑", "無效的分頁"},
  };
  for (const Case& c : cases) {
    i18n::testing::ScopedInterface said(*c.language);
    SCOPED_TRACE(c.unsupported);
    // The previous pass ended with the window off; it has to be back before the other refusals are
    // checked.
    window_ready_ = true;
    Error unsupported = files_.CopyWorkspaceImage("fake.png");
    EXPECT_EQ(unsupported.Text(), c.unsupported);
    EXPECT_TRUE(unsupported.Is(kErrUnsupportedImage));
    Error invalid = files_.CopyWorkspaceImage("../out/none.png");
    EXPECT_EQ(invalid.Text(), c.invalid);
    EXPECT_TRUE(invalid.Is(kErrInvalidArgument));
    EXPECT_EQ(files_.RevealWorkspacePath("../out").Text(), c.invalid);
    Error not_chosen = files_.SaveExportFile(elsewhere, "x", false);
    EXPECT_EQ(not_chosen.Text(), c.not_chosen);
    EXPECT_TRUE(not_chosen.Is(kErrExportNotChosen));
    EXPECT_EQ(files_.SaveWorkspaceImageAsForTab("tab_gone", "real.png").error().Text(), c.no_tab);
    // Previews report their refusal in the `err` field of the returned value.
    EXPECT_EQ(files_.ReadFile("docs").err, c.directory);
    EXPECT_EQ(files_.ReadFile("").err, c.invalid_path);
    EXPECT_EQ(files_.ReadFileForTab("tab_gone", "docs/a.md").err, c.invalid_tab);
    window_ready_ = false;
    Error copy = files_.CopyWorkspaceImage("real.png");
    EXPECT_EQ(copy.Text(), c.copy);
    EXPECT_TRUE(copy.Is(kErrCopyImage));
  }
  // Checked after all three passes. The empty dialog list also shows that the unknown tab was
  // refused before a dialog opened.
  EXPECT_FALSE(Exists(elsewhere));
  EXPECT_TRUE(window_.ClipboardImages().empty());
  EXPECT_TRUE(window_.SaveDialogs().empty());
  EXPECT_EQ(ReadFileOrDie(W("docs/a.md")), "a\n");
}

}  // namespace
}  // namespace kestrune::desktop
