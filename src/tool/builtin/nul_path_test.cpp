// Every path argument holding a NUL byte is refused, by every tool that takes one:
// the kernel would read such a name only up to the NUL, so what was checked and
// what is opened would differ.
#include <gtest/gtest.h>

#include <filesystem>

#include "fileutil/test_util.h"
#include "tool/builtin/code_index.h"
#include "tool/builtin/confine.h"
#include "tool/builtin/delete_range.h"
#include "tool/builtin/delete_symbol.h"
#include "tool/builtin/glob_tool.h"
#include "tool/builtin/grep_tool.h"
#include "tool/builtin/ls_tool.h"
#include "tool/builtin/move_file.h"
#include "tool/builtin/notebook_edit.h"
#include "tool/builtin/read_file.h"
#include "tool/builtin/text_writers.h"

namespace kestrune::tool::builtin {
namespace {

namespace fs = std::filesystem;
using fileutil::testing::WriteFileOrDie;

TEST(NulPathTest, EveryPathArgumentWithANulByteIsRefused) {
  fileutil::testing::TempDir tmp;
  // The links in the temporary path are resolved first, so the workspace and the forbidden folder
  // are both spelled with the same real prefix.
  const std::string base = *realPath(tmp.path());
  const std::string ws = base + "/ws", secret = base + "/secret";
  fs::create_directories(ws);
  fs::create_directories(secret);
  WriteFileOrDie(secret + "/hidden_name.go", "package p\nfunc HiddenSymbol() {}\n");
  WriteFileOrDie(ws + "/a.go", "package p\nfunc A() {}\n");
  // Judged lexically as <base>/ws, read by the kernel as <base>/secret.
  const std::string evil = base + std::string("/secret\0/../ws", 14);
  // The explicit lengths keep the bytes after the NUL, since a plain C string would end there:
  // "/secret" is 7 bytes, the NUL 1 and "/../ws" 6, giving 14, and "/a.go" adds 5 to make 19.
  const std::string evil_file = base + std::string("/secret\0/../ws/a.go", 19);
  const std::vector<std::string> forbid = {secret};
  const WriterTarget writer{ws, {ws}, forbid};

  struct Case {
    std::string name;
    ToolPtr tool;
    Json args;
  };
  // The other arguments fit a.go where they can, such as the text "A" or the anchors "package" and
  // "}". move_file appears twice because it takes two paths, and glob carries the NUL inside its
  // pattern.
  const std::vector<Case> cases = {
      {"read_file", NewReadFile(ws, nullptr, forbid), {{"path", evil_file}}},
      {"ls", NewListDir(ws, nullptr, forbid), {{"path", evil}}},
      {"ls -R", NewListDir(ws, nullptr, forbid), {{"path", evil}, {"recursive", true}}},
      {"glob", NewGlob(ws, nullptr, forbid), {{"pattern", evil + "/*"}}},
      {"glob **", NewGlob(ws, nullptr, forbid), {{"pattern", evil + "/**/*.go"}}},
      {"grep", NewGrep(ws, nullptr, "", forbid, {}), {{"pattern", "func"}, {"path", evil}}},
      {"code_index", NewCodeIndex(ws, forbid), {{"action", "outline"}, {"path", evil}}},
      {"write_file", NewWriteFile(writer), {{"path", evil_file}, {"content", "x"}}},
      {"edit_file", NewEditFile(writer), {{"path", evil_file}, {"old_string", "A"}, {"new_string", "B"}}},
      {"multi_edit",
       NewMultiEdit(writer),
       {{"path", evil_file}, {"edits", Json::array({{{"old_string", "A"}, {"new_string", "B"}}})}}},
      {"delete_range",
       NewDeleteRange(writer),
       {{"path", evil_file}, {"start_anchor", "package"}, {"end_anchor", "}"}}},
      {"delete_symbol", NewDeleteSymbol(writer), {{"path", evil_file}, {"name", "A"}}},
      {"notebook_edit",
       NewNotebookEdit(writer),
       {{"path", evil_file}, {"cell_number", 0}, {"new_source", "x"}}},
      {"move_file source",
       NewMoveFile(writer),
       {{"source_path", evil_file}, {"destination_path", ws + "/b.go"}}},
      {"move_file destination",
       NewMoveFile(writer),
       {{"source_path", ws + "/a.go"}, {"destination_path", evil_file + ".moved"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // JSON text cannot hold a raw NUL, so marshalling writes it as an escape and the tool gets the
    // byte back when it decodes its arguments.
    auto got = c.tool->Execute(Context::Background(), MustMarshal(c.args));
    // ASSERT rather than EXPECT, because the lines below read the error's text.
    ASSERT_TRUE(got.err) << got.text;
    EXPECT_NE(got.err.Text().find("NUL byte"), std::string::npos) << got.err.Text();
    // The search is for a char; a "\0" literal would count as an empty string and match at once.
    EXPECT_EQ(got.err.Text().find('\0'), std::string::npos);
    // The two spellings tell the leaks apart: "hidden" comes from the file's name in the forbidden
    // folder, "Hidden" from the symbol inside it.
    EXPECT_EQ(got.err.Text().find("hidden"), std::string::npos);
    EXPECT_EQ(got.err.Text().find("Hidden"), std::string::npos);
    // A tool that can preview its change must refuse there too, not only in Execute.
    if (auto* p = As<Previewer>(*c.tool)) {
      EXPECT_FALSE(p->Preview(MustMarshal(c.args)).has_value());
    }
  }
  // Checked after all cases, so a write, edit, deletion or move by any of them would show here.
  EXPECT_EQ(fileutil::testing::ReadFileOrDie(ws + "/a.go"), "package p\nfunc A() {}\n");
  EXPECT_FALSE(fs::exists(ws + "/b.go"));
}

}  // namespace
}  // namespace kestrune::tool::builtin
