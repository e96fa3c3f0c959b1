/*
 * Exercises the way pictures and session exports leave the workspace: the filter and file name
 * offered for a save, the check of a picture's bytes before it is copied, and the writing itself.
 * A test answers the save dialog in advance, calls files_, then reads back the dialogs and
 * clipboard pictures that window_ recorded. An export takes two calls in order, PickExportFile to
 * settle a path and SaveExportFile to write it, and the pick is used up by a successful write or
 * by time.
 */
#include <gtest/gtest.h>

#include "desktop/workspace_files_test_util.h"
#include "fileutil/test_util.h"
#include "i18n/testing.h"

namespace kestrune::desktop {
namespace {

using fileutil::testing::Exists;
using fileutil::testing::ReadFileOrDie;
using testing::WorkspaceTest;

// The MIME type decides before the extension: "image/png" with ".jpg" still offers *.png. A type
// with no entry of its own, such as image/jpeg, is described by its extension.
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
  Write(W("fake.png"), testing::TinyJPEG());
  // An SVG has no fixed first bytes: this one puts a byte order mark, blanks and an XML
  // declaration before its tag, written in capitals, and must still be recognized.
  Write(W("icon.svg"), "\xEF\xBB\xBF  <?xml version=\"1.0\"?>\n<SVG xmlns=\"http://www.w3.org/2000/svg\"/>");
  Write(W("plain.svg"), "<html>no picture</html>");
  Write(W("doc.pdf"), "%PDF-1.4");
  Link("real.png", W("link.png"));
  Write(O("out.png"), testing::TinyPNG());
  EXPECT_FALSE(files_.CopyWorkspaceImage("real.png"));
  EXPECT_FALSE(files_.CopyWorkspaceImage(" icon.svg "));
  for (std::string refused : {"fake.png", "plain.svg", "doc.pdf"})
    EXPECT_TRUE((files_.CopyWorkspaceImage(refused)).Is(kErrUnsupportedImage)) << refused;
  // These are refused for their path, whatever they contain: link.png leads to a true PNG and
  // out.png is one, yet the answer is not kErrUnsupportedImage.
  for (std::string invalid : {"link.png", "../out/out.png", "missing.png", ""})
    EXPECT_EQ(files_.CopyWorkspaceImage(invalid).Text(), "invalid argument") << invalid;
  EXPECT_EQ(window_.ClipboardImages().size(), 2u);
  EXPECT_EQ(window_.ClipboardImages()[0], testing::TinyPNG());
  window_ready_ = false;
  EXPECT_TRUE((files_.CopyWorkspaceImage("real.png")).Is(kErrCopyImage));
}

TEST_F(WorkspaceTest, SaveImageAsCopiesToTheChosenPathButNeverOntoItself) {
  Write(W("pics/cat.png"), testing::TinyPNG());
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
  // The three spellings reach the source itself: directly, through ".." with ".png" still to be
  // added, and through a symbolic link. A copy that emptied its target before reading would
  // destroy the picture, and a leftover temporary file would show in the listing.
  for (std::string self : {W("pics/cat.png"), W("pics/../pics/cat"), W("alias/cat.png")}) {
    AnswerSaveDialog(self);
    auto chosen = files_.SaveWorkspaceImageAs("pics/cat.png");
    ASSERT_TRUE(chosen) << chosen.error().Text();
    EXPECT_EQ(ReadFileOrDie(W("pics/cat.png")), testing::TinyPNG());
    EXPECT_EQ(fileutil::testing::ListNames(W("pics")), (std::vector<std::string>{"cat.png"}));
  }
  AnswerSaveDialog(std::nullopt);
  EXPECT_EQ(*files_.SaveWorkspaceImageAs("pics/cat.png"), "");
  EXPECT_EQ(files_.SaveWorkspaceImageAsForTab("tab_gone", "pics/cat.png").error().Text(),
            "tab \"tab_gone\" not found");
}

TEST_F(WorkspaceTest, ExportsGoOnlyWhereTheDialogPointed) {
  std::string chosen = top_.Join("session");
  AnswerSaveDialog(chosen);
  EXPECT_EQ(*files_.PickExportFile("notes", "text/markdown"), chosen);
  EXPECT_EQ(window_.SaveDialogs().back().filter_name, "Markdown (*.md)");
  EXPECT_EQ(window_.SaveDialogs().back().title, "Export session");
  // The extension follows the suggested name, not the MIME type: "notes" leaves the chosen path
  // alone, "notes.md" adds ".md". Two paths are now picked, and both are used below.
  EXPECT_EQ(*files_.PickExportFile("notes.md", "text/markdown"), chosen + ".md");

  EXPECT_FALSE(files_.SaveExportFile("   ", "ignored", false));
  EXPECT_TRUE(files_.SaveExportFile(top_.Join("elsewhere.md"), "x", false).Is(kErrExportNotChosen));
  EXPECT_FALSE(Exists(top_.Join("elsewhere.md")));
  // A payload that is not Base64 fails without making the file and does not use up the pick, so
  // the same path can be saved right after.
  EXPECT_EQ(files_.SaveExportFile(chosen, "!!", true).Text().rfind("decode export payload: ", 0), 0u);
  EXPECT_FALSE(Exists(chosen));
  ASSERT_FALSE(files_.SaveExportFile(chosen, Base64StdEncode("# one"), true));
  EXPECT_EQ(ReadFileOrDie(chosen), "# one");
  EXPECT_EQ(fileutil::testing::ModeOf(chosen), 0644);
  EXPECT_TRUE(files_.SaveExportFile(chosen, "# two", false).Is(kErrExportNotChosen)) << "each path once";
  EXPECT_EQ(ReadFileOrDie(chosen), "# one");

  // The second pick was never written, so it is its age that refuses it now: 11 minutes is past
  // the limit.
  clock_.Advance(std::chrono::minutes(11));
  EXPECT_TRUE(files_.SaveExportFile(chosen + ".md", "late", false).Is(kErrExportNotChosen));
  EXPECT_FALSE(Exists(chosen + ".md"));

  window_ready_ = false;
  EXPECT_EQ(*files_.PickExportFile("notes.md", "text/markdown"), "");
}

}  // namespace
}  // namespace kestrune::desktop
