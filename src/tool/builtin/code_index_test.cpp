/*
 * Checks symbol lookup from two sides: matchCodeLine on single lines, and the finished tool run
 * through Execute on files written to a temporary directory. The fixture CodeIndexTree lays out
 * one source tree before each of its tests and creates the tool last, rooted at that tree. Call
 * turns the tool's answer, success or error, into one string, so the tables compare both kinds the
 * same way. The remaining tests cover forbidden roots, the symbol limit and a cancelled context,
 * each of which changes how much of a tree is reported.
 */
#include "tool/builtin/code_index.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/json.h"
#include "fileutil/test_util.h"
#include "tool/builtin/code_index_patterns.h"

namespace kestrune::tool::builtin {
namespace {

namespace fs = std::filesystem;
using fileutil::testing::TempDir;
using fileutil::testing::WriteFileOrDie;

// An error gets the prefix "error: " and its result text is dropped, so an expected failure can
// stand in a table like an expected result.
std::string Call(const Tool& t, const Json& args) {
  auto r = t.Execute(Context::Background(), MustMarshal(args));
  if (r.err) return "error: " + r.err.Text();
  return r.text;
}

// Creates the parent directories first, so a test can name a nested file such as
// web/node_modules/x.js without preparing its folders.
void Write(const TempDir& dir, const std::string& rel, const std::string& data) {
  fs::create_directories(fs::path(dir.Join(rel)).parent_path());
  WriteFileOrDie(dir.Join(rel), data);
}

TEST(CodeIndexTest, EveryLinePatternMatchesAndMisses) {
  struct Case {
    std::string ext, line, want;  // want "kind name", or "" for no match
  };
  // Several misses begin with a keyword, such as functional(x), enumerate(x) and typeof x: the
  // keyword must end there for a pattern to match. An arrow function assigned to a const counts as
  // func, while a const holding 42 gives nothing.
  const std::vector<Case> cases = {
      {".c", "static int parse_args(int argc, char **argv) {", "func parse_args"},
      {".cpp", "  return compute(x);", ""},
      {".py", "class Server(Base):", "class Server"},
      {".py", "klass = Server", ""},
      {".py", "    async def handle(self, req):", "func handle"},
      {".py", "define(x)", ""},
      {".ts", "export default abstract class Shape {", "class Shape"},
      {".ts", "const cls = classify(x)", ""},
      {".js", "export async function load(url) {", "func load"},
      {".js", "functional(x)", ""},
      {".ts", "export interface Props {", "interface Props"},
      {".ts", "interfaces.push(x)", ""},
      {".tsx", "type Mode = 'a' | 'b'", "type Mode"},
      {".tsx", "typeof x", ""},
      {".ts", "export enum Color { Red }", "enum Color"},
      {".ts", "enumerate(x)", ""},
      {".ts", "export const handler = async (req, res) => {", "func handler"},
      {".ts", "export const answer = 42", ""},
      {".java", "public final class Main {", "class Main"},
      {".kt", "data class Point(val x: Int)", "class Point"},
      {".java", "public record Pair(int a, int b) {}", "record Pair"},
      {".java", "classify(x);", ""},
      {".java", "    public static void main(String[] args) {", "method main"},
      {".cs", "    foo(bar);", ""},
      {".rs", "pub(crate) fn run(x: u32) -> u32 {", "fn run"},
      {".rs", "pub struct Config {", "struct Config"},
      {".rs", "let f = fnptr;", ""},
  };
  for (const auto& c : cases) {
    auto m = matchCodeLine(c.ext, c.line);
    EXPECT_EQ(m ? m->kind + " " + m->name : "", c.want) << c.ext << " " << c.line;
  }
}

class CodeIndexTree : public ::testing::Test {
 protected:
  void SetUp() override {
    Write(dir, "srv/server.go",
          "package srv\n\ntype Server struct{}\n\nfunc (s *Server) Start() {}\nfunc (Server) Stop() {}\n"
          "func (l *List[T]) Push(v T) {}\nconst A, B = 1, 2\ntype I interface{}\n");
    // Does not parse, so it gives no symbols, and it must not turn a walk of the whole tree into
    // an error.
    Write(dir, "srv/broken.go", "package srv\nfunc Broken( {\n");
    // The extension is compared with its case: the search for hidden must stay empty.
    Write(dir, "srv/UPPER.GO", "package srv\nfunc Hidden() {}\n");
    Write(dir, "lib.rs", "pub fn run() {}\nstruct Cfg {}\n");
    Write(dir, "App.java", "public class App {\n  public record R(int a) {}\n}\n");
    Write(dir, "tool.py", "class Tool:\n    def go(self):\n        pass\n");
    Write(dir, "node_modules/dep/index.js", "function dep() {}\n");
    // A search from the root must pass over this directory, while an outline whose path is
    // node_modules itself does list the file in it.
    Write(dir, "web/node_modules/x.js", "function nested() {}\n");
    // The second line is 70000 bytes long. The search for early must come back empty although that
    // function stands on the short first line, so an overlong line costs the file its earlier
    // symbols too.
    Write(dir, "long.ts", "function early() {}\n" + std::string(70000, 'x') + "\n");
    Write(dir, "notes.txt", "def nope():\n");
    tool = NewCodeIndex(dir.path(), {});
  }
  TempDir dir;
  ToolPtr tool;
};

TEST_F(CodeIndexTree, OutlineAndSearch) {
  struct Case {
    Json args;
    std::string want;
  };
  // Query and kind ignore case: SERVER with Method finds both methods through their qualified
  // names. Kinds are not translated between languages, so func finds nothing in lib.rs while fn
  // finds run. With limit 2 the notice comes as a third line after two symbols.
  const std::vector<Case> cases = {
      {{{"action", "outline"}, {"path", "srv/server.go"}},
       "srv/server.go:3: struct Server — struct Server\nsrv/server.go:5: method Server.Start — func (Server) Start\n"
       "srv/server.go:6: method Server.Stop — func (Server) Stop\nsrv/server.go:7: method Push — func Push\n"
       "srv/server.go:8: const A — const A\nsrv/server.go:8: const B — const B\n"
       "srv/server.go:9: interface I — interface I"},
      {{{"action", "search"}, {"query", "start"}}, "srv/server.go:5: method Server.Start — func (Server) Start"},
      {{{"action", "search"}, {"query", "SERVER"}, {"kind", "Method"}},
       "srv/server.go:5: method Server.Start — func (Server) Start\nsrv/server.go:6: method Server.Stop — func (Server) Stop"},
      {{{"action", "outline"}, {"kind", "func"}, {"path", "lib.rs"}}, "(no symbols)"},
      {{{"action", "outline"}, {"kind", "fn"}}, "lib.rs:1: fn run — pub fn run() {}"},
      {{{"action", "outline"}, {"path", "App.java"}},
       "App.java:1: class App — public class App {\nApp.java:2: record R — public record R(int a) {}"},
      {{{"action", "outline"}, {"path", "tool.py"}}, "tool.py:1: class Tool — class Tool:\ntool.py:2: func go — def go(self):"},
      {{{"action", "outline"}, {"path", "node_modules"}}, "node_modules/dep/index.js:1: func dep — function dep() {}"},
      {{{"action", "search"}, {"query", "nested"}}, "(no symbols)"},
      {{{"action", "search"}, {"query", "early"}}, "(no symbols)"},
      {{{"action", "search"}, {"query", "hidden"}}, "(no symbols)"},
      {{{"action", "outline"}, {"path", "srv/broken.go"}}, "(no symbols)"},
      {{{"action", "outline"}, {"path", "notes.txt"}}, "(no symbols)"},
      {{{"action", "outline"}, {"path", "srv/server.go"}, {"limit", 2}},
       "srv/server.go:3: struct Server — struct Server\nsrv/server.go:5: method Server.Start — func (Server) Start\n"
       "... (truncated; narrow path/query/kind or raise limit)"},
      {{{"action", "list"}}, "error: action must be outline or search"},
      {{{"action", "search"}, {"query", "  "}}, "error: query is required for action=search"},
      {{{"action", "outline"}, {"limit", "x"}}, "error: invalid args: "},
  };
  for (const auto& c : cases) {
    std::string got = Call(*tool, c.args);
    // An expected text ending in ": " is only a prefix, because the rest comes from the argument
    // decoder; got is cut to the same length before the comparison.
    if (c.want.ends_with(": ")) got = got.substr(0, c.want.size());
    EXPECT_EQ(got, c.want) << c.args.dump();
  }
  EXPECT_TRUE(Call(*tool, {{"action", "outline"}, {"path", "missing"}}).starts_with("error: code_index "));
}

TEST_F(CodeIndexTree, ForbiddenRootsGiveNothing) {
  // The forbidden root is given in canonical form, since the temporary directory may itself be
  // reached through a symbolic link. The tool answers as for an empty tree, not with an error.
  auto confined = NewCodeIndex(dir.path(), {fs::canonical(dir.path()).string() + "/srv"});
  EXPECT_EQ(Call(*confined, {{"action", "outline"}, {"path", "srv"}}), "(no symbols)");
  EXPECT_EQ(Call(*confined, {{"action", "search"}, {"query", "server"}}), "(no symbols)");
}

TEST(CodeIndexTest, EarlyStopAtTheLimit) {
  TempDir dir;
  // 150 files with two functions each make 300 symbols, more than either limit tried below without
  // a filter.
  for (int i = 0; i < 150; ++i) {
    Write(dir, Sprintf("f%03d.py", i), "def a():\n    pass\ndef b():\n    pass\n");
  }
  auto tool = NewCodeIndex(dir.path(), {});
  // The output has no newline at its end, so the last line has to be added to the count.
  auto lines = [](const std::string& s) { return std::count(s.begin(), s.end(), '\n') + 1; };
  const std::string outline = Call(*tool, {{"action", "outline"}});
  // 100 symbols by default, plus the notice.
  EXPECT_EQ(lines(outline), 101);
  EXPECT_TRUE(outline.ends_with("\n... (truncated; narrow path/query/kind or raise limit)"));
  const std::string big = Call(*tool, {{"action", "outline"}, {"limit", 500}});
  // A limit of 500 is lowered to 200, so 201 lines come back with the notice.
  EXPECT_EQ(lines(big), 201);
  EXPECT_TRUE(big.ends_with("raise limit)"));
  // A filter parses everything; the line appears only when more than limit pass.
  const std::string only_a = Call(*tool, {{"action", "outline"}, {"query", "def a"}, {"limit", 200}});
  EXPECT_EQ(lines(only_a), 150);
  EXPECT_FALSE(only_a.ends_with("raise limit)"));
}

TEST(CodeIndexTest, CancelledContextStopsTheWalk) {
  TempDir dir;
  Write(dir, "a/x.py", "def a():\n");
  auto c = WithCancel(Context::Background());
  // Cancelled before Execute starts, so the walk has to look at the context itself and report an
  // error instead of a partial outline.
  c.cancel();
  auto r = NewCodeIndex(dir.path(), {})->Execute(c.ctx, R"({"action":"outline"})");
  EXPECT_TRUE(r.err.Text().starts_with("code_index walk ")) << r.err.Text();
}

}  // namespace
}  // namespace kestrune::tool::builtin
