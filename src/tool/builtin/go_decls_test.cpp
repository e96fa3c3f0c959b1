/*
 * Runs ScanGoDecls on short Go sources and compares the outcome with expected text. Describe turns
 * the declarations found, or the error, into a compact string, so that one table can check names,
 * receivers, doc comments, line extents and error messages together.
 */
#include "tool/builtin/go_decls.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrune::tool::builtin {
namespace {

// One line per declaration: kind, names, receiver, doc line and extent lines.
std::string Describe(std::string_view src) {
  auto file = ScanGoDecls(src);
  if (!file) return "error: " + file.error().Text();
  const GoTokens& t = file->tokens;
  std::string out;
  for (const GoDecl& d : file->decls) {
    // Indexed by the enum's value, so the order must stay that of GoDeclKind.
    static const char* kKinds[] = {"func", "const", "var", "type"};
    out += kKinds[static_cast<int>(d.kind)];
    if (d.grouped) out += "()";
    if (d.kind == GoDeclKind::kFunc) {
      out += " " + d.name.name;
      if (d.receiver) {
        // The "*" is a fixed separator before the count of stars, so a plain T shows *0. A generic
        // receiver such as *List[T] prints as recv=*1[], since receiverTypeName gives no name for
        // an instance.
        out += Sprintf(" recv=%s*%d", receiverTypeName(*d.receiver), d.receiver->pointers);
        if (d.receiver->instantiated) out += "[]";
      }
    }
    for (const GoDeclEntry& s : d.entries) {
      out += " {";
      for (const GoName& n : s.names) out += n.name + "@" + std::to_string(t.Line(n.offset)) + ",";
      if (d.kind == GoDeclKind::kType) out += s.form == GoTypeForm::kStruct ? "struct" : s.form == GoTypeForm::kInterface ? "interface" : "other";
      // Set for entries of a group alone; the comment of a single declaration is printed at the
      // end of its line instead.
      if (s.doc) out += Sprintf(" doc@%d", t.Line(*s.doc));
      // end is the offset just past the last byte, so end - 1 lies on the entry's last line.
      out += Sprintf(" end@%d}", t.Line(s.end - 1));
    }
    out += Sprintf(" lines %d-%d", t.Line(d.start), t.Line(d.end - 1));
    if (d.doc) out += Sprintf(" doc@%d", t.Line(*d.doc));
    out += "\n";
  }
  return out;
}

struct Case {
  std::string name;
  std::string src;
  std::string want;
};

TEST(GoDeclsTest, Declarations) {
  const std::vector<Case> cases = {
      {"functions and methods",
       "package p\n\nfunc A() {}\n\nfunc (s *Server) Start(x int) error {\n\treturn nil\n}\n"
       "func (Server) Stop() {}\nfunc (s pkg.T) Q() {}\nfunc (a, b T) M() {}\nfunc () Empty() {}\n",
       "func A lines 3-3\nfunc Start recv=Server*1 lines 5-7\nfunc Stop recv=Server*0 lines 8-8\n"
       "func Q recv=pkg.T*0 lines 9-9\nfunc M recv=T*0 lines 10-10\nfunc Empty lines 11-11\n"},
      {"generic receivers and functions",
       "package p\nfunc (l *List[T]) Push(v T) {}\nfunc (m Map[K, V]) Get(k K) V { return m.z }\n"
       "func Max[T int | float64](a, b T) T { return a }\n",
       "func Push recv=*1[] lines 2-2\nfunc Get recv=*0[] lines 3-3\nfunc Max lines 4-4\n"},
      {"doc comments: adjacent only, line comments never",
       "package p\n\n// Lost: a blank line follows.\n\n// A does.\n// Two lines.\nfunc A() {}\n"
       "var x = 1 // trailing, not B's doc\nfunc B() {}\n/* block\n doc */\nfunc C() {}\n",
       "func A lines 7-7 doc@5\nvar {x@8, end@8} lines 8-8\nfunc B lines 9-9\nfunc C lines 12-12 doc@10\n"},
      {"grouped entries keep their own docs",
       "package p\n\n// Group doc.\nvar (\n\t// a doc\n\ta = 1\n\n\tb, c = 2, 3\n)\n"
       "const (\n\tX = iota\n\tY\n)\n",
       "var() {a@6, doc@5 end@6} {b@8,c@8, end@8} lines 4-9 doc@3\nconst() {X@11, end@11} {Y@12, end@12} lines 10-13\n"},
      {"types",
       "package p\ntype S struct {\n\tA int\n}\ntype I interface{ M() }\ntype A = int\n"
       "type G[T any] struct{ v T }\ntype Arr [4]struct{}\ntype (\n\tP *S\n\tF func() int\n)\n",
       "type {S@2,struct end@4} lines 2-4\ntype {I@5,interface end@5} lines 5-5\ntype {A@6,other end@6} lines 6-6\n"
       "type {G@7,struct end@7} lines 7-7\ntype {Arr@8,other end@8} lines 8-8\n"
       "type() {P@10,other end@10} {F@11,other end@11} lines 9-12\n"},
      {"braces and quotes inside strings, runes and comments",
       "package p\nimport \"fmt\"\nfunc A() {\n\ts := \"}\" + `\n}` + string('}') // }\n\t/* { */\n}\nfunc B() {}\n",
       "func A lines 3-7\nfunc B lines 8-8\n"},
      {"function literal in a var spanning lines",
       "package p\nvar f = func() {\n\tg()\n}\nfunc h()\n",
       "var {f@2, end@4} lines 2-4\nfunc h lines 5-5\n"},
      {"missing package clause", "func A() {}\n", "error: 1:1: expected 'package'"},
      {"statement at top level", "package p\nx := 1\n", "error: 2:1: expected declaration, found \"x\""},
      {"unclosed body", "package p\nfunc A() {\n", "error: 2:10: \"{\" is never closed"},
      {"mismatched bracket", "package p\nfunc A() { f(] }\n", "error: 2:14: expected \")\", found \"]\""},
      {"unterminated string", "package p\nvar s = \"abc\n", "error: 2:9: string literal not terminated"},
      {"unterminated raw string", "package p\nvar s = `abc\n", "error: 2:9: raw string literal not terminated"},
      {"unterminated comment", "package p\n/* no end\n", "error: 2:1: comment not terminated"},
      {"brace on its own line", "package p\nfunc A()\n{\n}\n", "error: 3:1: expected declaration, found \"{\""},
      {"missing function name", "package p\nfunc (s S) {}\n", "error: 2:12: expected function name"},
      {"import after declarations", "package p\nvar x = 1\nimport \"os\"\n",
       "error: 3:1: imports must appear before other declarations"},
      {"illegal character", "package p\nvar x = 1 # 2\n", "error: 2:11: invalid character \"#\""},
  };
  for (const auto& c : cases) {
    // The rows share one test, so the name tells which one failed, and EXPECT_EQ lets the rows
    // after it still run.
    EXPECT_EQ(Describe(c.src), c.want) << c.name;
  }
}

TEST(GoDeclsTest, CrlfAndByteOrderMark) {
  EXPECT_EQ(Describe("\xEF\xBB\xBFpackage p\r\n\r\n// Doc\r\nfunc A() {\r\n}\r\n"), "func A lines 4-5 doc@3\n");
}

}  // namespace
}  // namespace kestrune::tool::builtin
