/*
 * Writes files of chosen bytes into a test workspace and checks what ReadFile reports: the decoded
 * body, the size on disk, whether the text was cut or is binary, the media address and the error
 * text. Failures come back in the preview's err field, so a refusal is checked by comparing
 * strings. The last test checks the UTF-8 trimming helper on its own, without a workspace.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/strings.h"
#include "desktop/settings/workspace_files_test_util.h"

namespace kestrune::desktop {
namespace {

using testing::WorkspaceTest;

TEST_F(WorkspaceTest, LongUTF8IsCutAtACharacterBoundary) {
  // "é" is two bytes; starting at an odd offset puts one across the cut.
  std::string text = "a";
  while (text.size() < 300000) text += "é";
  // The loop stops at 300001 bytes, one plus a multiple of two. The resize leaves half a character
  // at the file's end, well past what the preview keeps.
  text.resize(300000);
  Write(W("long.txt"), text);
  FilePreview p = files_.ReadFile("long.txt");
  EXPECT_TRUE(p.truncated);
  EXPECT_EQ(p.size, 300000);
  // Each "é" starts at an odd offset, so with an even limit the last byte within it is a first
  // half; dropping that gives one byte less.
  EXPECT_EQ(p.body.size(), kPreviewMaxBytes - 1);
  EXPECT_TRUE(strings::ValidUTF8(p.body));
  EXPECT_FALSE(p.binary);
}

TEST_F(WorkspaceTest, TextInItsEncodingOrBinary) {
  // The explicit lengths keep the zero bytes, at which a plain literal would end. A zero byte
  // means binary in nul.txt but not after a UTF-16 byte order mark.
  struct Case {
    std::string name, bytes, body;
    bool binary;
  } cases[] = {{"nul.txt", std::string("ab\0cd", 5), "", true},
               {"le.txt", std::string("\xFF\xFEh\0i\0", 6), "hi", false},
               {"be.txt", std::string("\xFE\xFF\0h\0i", 6), "hi", false},
               {"bom.txt", "\xEF\xBB\xBFhello", "hello", false},
               {"gb.txt", "\xC4\xE3\xBA\xC3\xA3\xAC\xCA\xC0\xBD\xE7", "你好，世界", false},
               {"latin1.txt", "caf\xE9 \xFF\xFE\xFD", "", true},
               {"empty.txt", "", "", false}};
  for (const auto& c : cases) {
    Write(W(c.name), c.bytes);
    FilePreview p = files_.ReadFile(c.name);
    EXPECT_EQ(p.body, c.body) << c.name;
    EXPECT_EQ(p.binary, c.binary) << c.name;
    // The size counts the bytes on disk, not the decoded text: le.txt has 6 and a body of 2.
    EXPECT_EQ(p.size, int64_t(c.bytes.size())) << c.name;
    EXPECT_EQ(p.err, "") << c.name;
  }
}

TEST_F(WorkspaceTest, MediaGetsAnAddressAndNoBody) {
  Write(W("img/My Logo.PNG"), testing::TinyPNG());
  FilePreview p = files_.ReadFile("img/My Logo.PNG");
  EXPECT_EQ(p.kind, "image");
  EXPECT_EQ(p.mime, "image/png");
  EXPECT_TRUE(p.body.empty());
  EXPECT_TRUE(strings::HasSuffix(p.url, "/My%20Logo.PNG")) << p.url;
  EXPECT_TRUE(strings::HasPrefix(p.url, "/__kestrune_workspace_media/")) << p.url;
  EXPECT_EQ(files_.MediaTokens().Size(), 1u);
}

TEST_F(WorkspaceTest, PreviewErrors) {
  std::filesystem::create_directories(W("dir"));
  // Opening a pipe that has no writer normally blocks, so the kind of file has to be checked
  // before any read.
  ASSERT_EQ(::mkfifo(W("pipe").c_str(), 0644), 0);
  EXPECT_EQ(files_.ReadFile("dir").err, "path is a directory");
  EXPECT_EQ(files_.ReadFile("pipe").err, "path is not a regular file");
  EXPECT_EQ(files_.ReadFile("").err, "invalid path");
  EXPECT_EQ(files_.ReadFileForTab("tab_nobody", "a.txt").err, "invalid tab");
  EXPECT_EQ(Json(files_.ReadFileForTab("tab_nobody", "a.txt")), (Json{{"path", "a.txt"},
                                                                      {"body", ""},
                                                                      {"size", 0},
                                                                      {"truncated", false},
                                                                      {"binary", false},
                                                                      {"err", "invalid tab"}}));
}

// A string is shortened only when an unfinished last character is its sole fault: E4 BD, two bytes
// of three, goes, but stays once an "x" follows.
TEST(TrimUTF8PartialSuffix, DropsOnlyAnIncompleteLastCharacter) {
  struct Case {
    std::string in, want;
  } cases[] = {{"abc", "abc"},
               {"a\xC3", "a"},
               {"a\xE4\xBD", "a"},
               {"a\xF0\x9F\x98", "a"},
               {"a\xE0\x80", "a\xE0\x80"},  // second byte outside its lead's range
               {"\xFF"
                "a\xC3",
                "\xFF"
                "a\xC3"},  // broken before the end
               {"a\xE4\xBDx", "a\xE4\xBDx"},
               {"a\x80", "a\x80"}};
  for (const auto& c : cases) EXPECT_EQ(detail::trimUTF8PartialSuffix(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace kestrune::desktop
