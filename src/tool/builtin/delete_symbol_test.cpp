/*
 * Checks delete_symbol on Go files written into a temporary workspace. The main test runs a table
 * of names over one numbered source, so an expected deletion is simply a set of line numbers, and
 * a refusal must leave the file as it was. Calls there go through Run, which holds the preview and
 * the real call to the same answer. A second test lets gofmt parse some of the results, and the
 * last one covers bad arguments, other file types, unparsable or missing files, and paths that are
 * forbidden or outside the roots.
 */
#include "tool/builtin/delete_symbol.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "base/env.h"
#include "base/strings.h"
#include "fileutil/test_util.h"
#include "proc/command.h"
#include "tool/builtin/confine.h"

namespace kestrune::tool::builtin {
namespace {

namespace fs = std::filesystem;
using fileutil::testing::ReadFileOrDie;
using fileutil::testing::WriteFileOrDie;

// Line numbers are part of the cases below; keep them in step.
const std::string kSource =
    "package p\n"                                                    // 1
    "\n"                                                             // 2
    "import \"fmt\"\n"                                               // 3
    "\n"                                                             // 4
    "// Server serves.\n"                                            // 5
    "type Server struct {\n"                                         // 6
    "\tname string\n"                                                // 7
    "}\n"                                                            // 8
    "\n"                                                             // 9
    "// String names the server.\n"                                  // 10
    "func (s *Server) String() string { return fmt.Sprint(s.name) }\n"  // 11
    "\n"                                                             // 12
    "func (c Client) String() string { return \"client\" }\n"       // 13
    "\n"                                                             // 14
    "type Client struct{}\n"                                         // 15
    "\n"                                                             // 16
    "// List is generic.\n"                                          // 17
    "type List[T any] struct{ items []T }\n"                         // 18
    "\n"                                                             // 19
    "func (l *List[T]) Push(v T) { l.items = append(l.items, v) }\n"  // 20
    "\n"                                                             // 21
    "// Reader reads.\n"                                             // 22
    "type Reader interface {\n"                                      // 23
    "\tRead() error\n"                                               // 24
    "}\n"                                                            // 25
    "\n"                                                             // 26
    "// Group doc stays.\n"                                          // 27
    "var (\n"                                                        // 28
    "\t// a has its own entry.\n"                                    // 29
    "\ta = 1\n"                                                      // 30
    "\tb, c = 2, 3\n"                                                // 31
    ")\n"                                                            // 32
    "\n"                                                             // 33
    "var x, y int\n"                                                 // 34
    "\n"                                                             // 35
    "const Pi = 3.14 // goes with it\n"                              // 36
    "\n"                                                             // 37
    "// Detached comment stays.\n"                                   // 38
    "\n"                                                             // 39
    "func Detached() {}\n"                                           // 40
    "\n"                                                             // 41
    "func init() {}\n"                                               // 42
    "func init() {}\n"                                               // 43
    "\n"                                                             // 44
    "var one = 1; var two = 2\n"                                     // 45
    "var (g1 = 1\n"                                                  // 46
    "\tg2 = 2)\n"                                                    // 47
    "type Pair[K comparable, V any] struct{ k K; v V }\n"            // 48
    "func (p Pair[K, V]) Key() K { return p.k }\n"                   // 49
    "func (p **Server) Deep() {}\n";                                 // 50

std::string WithoutLines(std::string_view text, const std::set<int>& lines) {
  std::string out;
  int n = 1;
  for (std::string_view line : strings::SplitAfter(text, "\n")) {
    // The counter moves on for dropped lines too, so the numbers refer to the original text and
    // not to what is left of it.
    if (!lines.contains(n++)) out += line;
  }
  return out;
}

// Each test gets its own fixture object, hence a fresh directory and a fresh tool. The workspace w
// is the only write root, w/secret lies inside it but is forbidden, and base_ itself is outside,
// which gives the tests a place for files the tool must refuse.
class DeleteSymbolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Resolved first, so that a link in the temporary directory's own path does not end up in the
    // roots or in the expected messages.
    base_ = *realPath(tmp_.path());
    work_ = base_ + "/w";
    // Creates w along with secret; the tests write their files straight into both.
    fs::create_directories(work_ + "/secret");
    tool_ = NewDeleteSymbol({work_, {work_}, {work_ + "/secret"}});
  }

  // path and name are marshalled, so quotes in them are escaped, but extra is pasted in raw and
  // must start with a comma. Args("p.go", "String", R"(,"parent":"Server")") gives
  // {"path":"p.go","name":"String","parent":"Server"}.
  static std::string Args(const std::string& path, const std::string& name, const std::string& extra = "") {
    return R"({"path":)" + MustMarshal(Json(path)) + R"(,"name":)" + MustMarshal(Json(name)) + extra + "}";
  }

  // Preview, then the call: the preview shows what the call writes, and both fail alike.
  ExecuteResult Run(const std::string& args, const std::string& file) {
    // The preview has to come first: after a successful call the declaration is gone, and the same
    // arguments would no longer find it.
    auto change = As<Previewer>(*tool_)->Preview(args);
    ExecuteResult got = tool_->Execute(Context::Background(), args);
    EXPECT_EQ(change.has_value(), !got.err);
    // The EXPECT above does not stop the test, so both sides are checked again before either is
    // used. When only one of them failed, there is nothing to compare.
    if (change && !got.err) {
      // Read after the call, so this compares the promised text with what is really on disk.
      EXPECT_EQ(change->new_text, ReadFileOrDie(file));
      EXPECT_EQ(change->diff, got.text);
    }
    if (!change && got.err) {
      EXPECT_EQ(change.error().Text(), got.err.Text());
    }
    return got;
  }

  fileutil::testing::TempDir tmp_;
  std::string base_, work_;
  ToolPtr tool_;
};

TEST_F(DeleteSymbolTest, FindsAndDeletesWholeDeclarations) {
  struct Case {
    std::string name;
    std::string extra;        // further arguments
    // Looked at only when want_error is empty; the refusal cases leave it empty because nothing
    // may be removed.
    std::set<int> removed;    // lines gone on success
    std::string want_error;   // "P" stands for the file's path
  } cases[] = {
      {"String", "", {},
       "Multiple matches for \"String\" — disambiguate with kind/parent:\n  line 11: method String (on Server)\n"
       "  line 13: method String (on Client)\n"},
      {"String", R"(,"parent":"Server")", {10, 11}, ""},
      {"String", R"(,"kind":"method","parent":"Client")", {13}, ""},
      {"Push", "", {20}, ""},
      {"Push", R"(,"parent":"List")", {}, "symbol \"Push\" (kind=\"\" parent=\"List\") not found"},
      {"Key", R"(,"kind":"method")", {49}, ""},
      {"Deep", R"(,"parent":"Server")", {}, "symbol \"Deep\" (kind=\"\" parent=\"Server\") not found"},
      {"Server", "", {5, 6, 7, 8}, ""},
      {"Server", R"(,"kind":"struct")", {}, "symbol \"Server\" with kind \"struct\" not found"},
      {"List", R"(,"kind":"type")", {17, 18}, ""},
      {"Reader", R"(,"kind":"interface")", {22, 23, 24, 25}, ""},
      {"Reader", R"(,"kind":"type")", {}, "symbol \"Reader\" with kind \"type\" not found"},
      {"a", "", {29, 30}, ""},
      {"b", "", {},
       "var \"b\" is declared in a multi-name var spec with b, c; delete_symbol refuses to remove it because that "
       "would also delete sibling symbols"},
      {"y", R"(,"kind":"var")", {},
       "var \"y\" is declared in a multi-name var spec with x, y; delete_symbol refuses to remove it because that "
       "would also delete sibling symbols"},
      {"Pi", "", {36}, ""},
      {"Detached", "", {40}, ""},
      {"init", "", {}, "Multiple matches for \"init\" — disambiguate with kind/parent:\n  line 42: func init\n"
                       "  line 43: func init\n"},
      {"one", "", {},
       "var \"one\" shares line 45 of P with other code; delete_symbol deletes whole lines and refuses to take that "
       "code with it — use edit_file instead"},
      {"g2", "", {},
       "var \"g2\" shares line 47 of P with other code; delete_symbol deletes whole lines and refuses to take that "
       "code with it — use edit_file instead"},
      {"fmt", "", {}, "symbol \"fmt\" not found in P"},
  };
  // The calls pass the relative p.go, which the tool resolves against its work directory, while
  // messages and diff carry this absolute path.
  const std::string path = work_ + "/p.go";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + c.extra);
    // Written anew for every case, since an earlier success has deleted lines and shifted the
    // numbers of those below.
    WriteFileOrDie(path, kSource);
    ExecuteResult got = Run(Args("p.go", c.name, c.extra), path);
    if (!c.want_error.empty()) {
      EXPECT_EQ(got.err.Text(), strings::ReplaceAll(c.want_error, " P", " " + path));
      EXPECT_EQ(ReadFileOrDie(path), kSource);
      continue;
    }
    ASSERT_FALSE(got.err) << got.err.Text();
    // A comparison of the whole file, so a blank line tidied away next to the deletion would fail
    // the case too.
    EXPECT_EQ(ReadFileOrDie(path), WithoutLines(kSource, c.removed));
    // The path is absolute, so the header has two slashes in a row: /t/w/p.go would show as "---
    // a//t/w/p.go".
    EXPECT_TRUE(got.text.starts_with("--- a/" + path)) << got.text;
  }
}

// Where Go is installed its own parser judges the file after each deletion.
TEST_F(DeleteSymbolTest, ResultStillParsesWithGofmt) {
  auto gofmt = proc::LookPath("gofmt", Getenv("PATH").value_or(""));
  if (!gofmt) GTEST_SKIP() << "gofmt is not installed";
  const std::string path = work_ + "/p.go";
  // Covers a documented method, an entry inside a var group, a declaration of several lines, a
  // constant with a trailing comment and a method on a generic type. gofmt checks syntax and not
  // types, so the source may use receivers the Go compiler would reject.
  for (const auto& [name, extra] : std::vector<std::pair<std::string, std::string>>{
           {"String", R"(,"parent":"Server")"}, {"a", ""}, {"Reader", ""}, {"Pi", ""}, {"Key", ""}}) {
    SCOPED_TRACE(name);
    WriteFileOrDie(path, kSource);
    ASSERT_FALSE(Run(Args("p.go", name, extra), path).err);
    // With -l gofmt prints the names of files whose formatting differs instead of their whole
    // text, which keeps the output readable; -e makes it report all syntax errors.
    proc::Command cmd(Context::Background(), *gofmt, {"-e", "-l", path});
    auto out = cmd.CombinedOutput();
    EXPECT_FALSE(out.err) << out.output;
  }
}

TEST_F(DeleteSymbolTest, RefusesWhatItCannotTouch) {
  WriteFileOrDie(work_ + "/upper.GO", "package p\n\nfunc A() {}\n");
  EXPECT_FALSE(Run(Args("upper.GO", "A"), work_ + "/upper.GO").err);
  EXPECT_EQ(ReadFileOrDie(work_ + "/upper.GO"), "package p\n\n");

  WriteFileOrDie(work_ + "/notes.txt", "func A() {}\n");
  WriteFileOrDie(work_ + "/bad.go", "package p\n\nx := 1\n");
  // Placed beside w rather than in it, so it exists but lies outside the only root.
  WriteFileOrDie(base_ + "/out.go", "package p\nfunc A() {}\n");
  WriteFileOrDie(work_ + "/secret/s.go", "package p\nfunc A() {}\n");
  // Makefile and missing.go are never created. The first is still refused for its type, so that
  // check comes before the file is opened, and its empty extension leaves the two spaces in "for
  // files". secret/s.go does exist, yet is answered like a missing file.
  struct Case {
    std::string args;
    std::string want;
  } cases[] = {
      {R"({"name":"A"})", "path is required"},
      {R"({"path":"a.go"})", "name is required"},
      {R"({"path":1})", "invalid args: json: cannot unmarshal number into field \"path\" of type string"},
      {Args("notes.txt", "A"), "delete_symbol only supports Go files — use delete_range for .txt files"},
      {Args("Makefile", "A"), "delete_symbol only supports Go files — use delete_range for  files"},
      {Args("bad.go", "A"), "parse W/bad.go: W/bad.go:3:1: expected declaration, found \"x\""},
      {Args("missing.go", "A"), "parse W/missing.go: open W/missing.go: no such file or directory"},
      {Args("secret/s.go", "A"), "open W/secret/s.go: no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    // Execute is called directly instead of through Run, because Run demands equal texts from
    // preview and call, and for notes.txt they differ.
    EXPECT_EQ(tool_->Execute(Context::Background(), c.args).err.Text(), strings::ReplaceAll(c.want, "W/", work_ + "/"));
  }
  // The preview's text for another language is the short one; outside the roots it
  // is refused exactly as the call.
  EXPECT_EQ(As<Previewer>(*tool_)->Preview(Args("notes.txt", "A")).error().Text(),
            "delete_symbol only supports Go files");
  auto outside = As<Previewer>(*tool_)->Preview(Args(base_ + "/out.go", "A"));
  ASSERT_FALSE(outside.has_value());
  // Compared with each other rather than with a fixed text, so the wording may change as long as
  // both change together.
  EXPECT_EQ(outside.error().Text(), tool_->Execute(Context::Background(), Args(base_ + "/out.go", "A")).err.Text());
  EXPECT_EQ(ReadFileOrDie(base_ + "/out.go"), "package p\nfunc A() {}\n");
  EXPECT_EQ(ReadFileOrDie(work_ + "/secret/s.go"), "package p\nfunc A() {}\n");
}

}  // namespace
}  // namespace kestrune::tool::builtin
