#include "tool/builtin/delete_range.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "fileutil/encoding/encoding.h"
#include "fileutil/test_util.h"
#include "tool/builtin/confine.h"

namespace kestrune::tool::builtin {
namespace {

namespace encoding = fileutil::encoding;
using fileutil::testing::ReadFileOrDie;
using fileutil::testing::WriteFileOrDie;

class DeleteRangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    work_ = *realPath(tmp_.path());
    tool_ = NewDeleteRange({work_, {work_}, {}});
  }
  static std::string Args(const std::string& path, const std::string& start, const std::string& end,
                          const std::string& extra = "") {
    return R"({"path":")" + path + R"(","start_anchor":)" + MustMarshal(Json(start)) + R"(,"end_anchor":)" +
           MustMarshal(Json(end)) + extra + "}";
  }
  // Preview then Execute; the preview's new text is what the file holds afterwards.
  ExecuteResult Run(const std::string& name, const std::string& args) {
    auto change = As<Previewer>(*tool_)->Preview(args);
    ExecuteResult got = tool_->Execute(Context::Background(), args);
    EXPECT_EQ(change.has_value(), !got.err);
    if (change && !got.err) {
      std::string bytes = ReadFileOrDie(work_ + "/" + name);
      EXPECT_EQ(change->new_text, encoding::Decode(bytes, encoding::Detect(bytes)));
      EXPECT_EQ(change->diff, got.text);
    }
    if (!change && got.err) {
      EXPECT_EQ(change.error().Text(), got.err.Text());
    }
    return got;
  }
  fileutil::testing::TempDir tmp_;
  std::string work_;
  ToolPtr tool_;
};

TEST_F(DeleteRangeTest, DeletesAndKeepsLineEndingsAndEncoding) {
  WriteFileOrDie(work_ + "/f.txt", *encoding::Encode("a\r\nb\r\nc\nd\r\ne", encoding::Kind::kUTF16LEBOM));
  ExecuteResult got = Run("f.txt", Args("f.txt", "b", "c"));
  ASSERT_FALSE(got.err) << got.err.Text();
  EXPECT_NE(got.text.find("-b\r\n"), std::string::npos);
  EXPECT_EQ(ReadFileOrDie(work_ + "/f.txt"), *encoding::Encode("a\r\nd\r\ne", encoding::Kind::kUTF16LEBOM));

  WriteFileOrDie(work_ + "/g.txt", "1\n2\n3\n4\n");
  EXPECT_FALSE(Run("g.txt", Args("g.txt", "1", "4", R"(,"inclusive":false)")).err);
  EXPECT_EQ(ReadFileOrDie(work_ + "/g.txt"), "1\n4\n");
  // Adjacent anchors, not inclusive: nothing deleted, nothing to show.
  EXPECT_EQ(Run("g.txt", Args("g.txt", "1", "4", R"(,"inclusive":false)")).text, "");
  EXPECT_EQ(Run("g.txt", Args("g.txt", "1", "4")).text.empty(), false);
  EXPECT_EQ(ReadFileOrDie(work_ + "/g.txt"), "");
}

TEST_F(DeleteRangeTest, AnchorFailures) {
  std::string text;
  for (int i = 1; i <= 7; ++i) text += "dup\n";
  text += " x\ny\n";
  WriteFileOrDie(work_ + "/f.txt", text);
  const std::string path = work_ + "/f.txt";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"path":"f.txt"})", "start_anchor is required"},
      {R"({"start_anchor":"x"})", "path is required"},
      {R"({"path":"f.txt","start_anchor":"y"})", "end_anchor is required"},
      {Args("f.txt", "x", "y"), "start_anchor not found in " + path},
      {Args("f.txt", "y", "x "), "end_anchor not found in " + path},
      {Args("f.txt", "dup", "y"),
       "start_anchor is not unique in " + path +
           " (matching lines include 1, 2, 3, 4, 5, ...); add nearby unique code, not "
           "just repeated separator lines"},
      {Args("f.txt", "y", " x"), "start_anchor appears after end_anchor (lines 9 and 8)"},
      {Args("f.txt", "y", "y", R"(,"inclusive":false)"),
       "start_anchor and end_anchor match the same line in " + path +
           "; with inclusive=false there is nothing between them to delete"},
  };
  for (const auto& [args, want] : cases) {
    SCOPED_TRACE(args);
    EXPECT_EQ(Run("f.txt", args).err.Text(), want);
  }
  EXPECT_EQ(ReadFileOrDie(path), text);
}

TEST_F(DeleteRangeTest, BraceChecks) {
  const std::string code =
      "func a() {\n"          // 1
      "\ts := \"}\" // {\n"   // 2
      "\t/* { */ r := '{'\n"  // 3
      "}\n"                   // 4
      "func b() {\n"          // 5
      "\treturn\n"            // 6
      "}\n";                  // 7
  WriteFileOrDie(work_ + "/m.go", code);
  WriteFileOrDie(work_ + "/m.txt", code);
  const std::string go = work_ + "/m.go";
  EXPECT_EQ(
      Run("m.go", Args("m.go", "func b() {", "\treturn")).err.Text(),
      "delete_range in " + go +
          " would cut a code block: opening brace at line 5 is deleted but its closing brace at line 7 is "
          "kept. Choose anchors that include the whole block, or use edit_file/multi_edit with the full "
          "exact "
          "block");
  EXPECT_EQ(Run("m.go", Args("m.go", "}", "func b() {")).err.Text().substr(0, 30),
            "start_anchor is not unique in ");
  EXPECT_EQ(Run("m.go", Args("m.go", "\treturn", "func b() {")).err.Text(),
            "start_anchor appears after end_anchor (lines 6 and 5)");
  EXPECT_EQ(
      Run("m.go", Args("m.go", "func b() {", "func b() {")).err.Text(),
      "end_anchor in " + go +
          " appears to open a code block at line 5; delete_range would delete that header but leave its "
          "closing line 7 outside the range. Use an end_anchor on the block's closing line, or use "
          "edit_file/multi_edit with the full exact block");
  EXPECT_EQ(
      Run("m.go", Args("m.go", "\t/* { */ r := '{'", "\treturn")).err.Text(),
      "delete_range in " + go +
          " would cut a code block: closing brace at line 4 is deleted but its opening brace at line 1 is "
          "kept. Choose anchors that include the whole block, or use edit_file/multi_edit with the full "
          "exact "
          "block");
  // Braces in strings and comments do not count: the function's body is whole.
  EXPECT_FALSE(Run("m.go", Args("m.go", "\ts := \"}\" // {", "\t/* { */ r := '{'")).err);
  EXPECT_FALSE(Run("m.txt", Args("m.txt", "func b() {", "\treturn")).err);
  EXPECT_EQ(ReadFileOrDie(work_ + "/m.txt"), "func a() {\n\ts := \"}\" // {\n\t/* { */ r := '{'\n}\n}\n");
}

TEST(ShouldValidateBraceCompleteDeletionTest, Extensions) {
  EXPECT_TRUE(shouldValidateBraceCompleteDeletion("/w/a.GO"));
  EXPECT_TRUE(shouldValidateBraceCompleteDeletion("x.svelte"));
  EXPECT_FALSE(shouldValidateBraceCompleteDeletion("x.py"));
  EXPECT_FALSE(shouldValidateBraceCompleteDeletion("/w.go/Makefile"));
}

}  // namespace
}  // namespace kestrune::tool::builtin
