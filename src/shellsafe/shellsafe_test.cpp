#include "shellsafe/shellsafe.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrune::shellsafe {
namespace {

TEST(CommandIsReadOnly, Tables) {
  struct Case {
    const char* text;
    const char* name;
    const char* sub;
    bool found;
  } cases[] = {
      {"cat README", "cat", "", true},
      {"CAT README", "cat", "", true},
      {"/bin/cat README", "", "", false},
      {"git LOG -n 3", "git", "log", true},
      {"git push", "", "", false},
      {"git", "", "", false},
      {"python3 -V", "python3", "-v", true},
      {"npm run build", "", "", false},
      {"go env GOPATH", "go", "env", true},
      {"'ls' -la", "ls", "", true},
      {"ls | wc", "", "", false},
      {"", "", "", false},
      {"[ -f x ]", "[", "", true},
      {"\u212Aubectl get pods", "", "", false},
      {"ls\u00a0", "", "", false},
  };
  for (const auto& c : cases) {
    ReadOnlyCommand got = CommandIsReadOnly(c.text);
    EXPECT_EQ(got.found, c.found) << c.text;
    EXPECT_EQ(got.name, c.name) << c.text;
    EXPECT_EQ(got.subcommand, c.sub) << c.text;
  }
}

TEST(NormalizeBashSafeRedirectsForMatch, RemovesOnlyHarmlessRedirections) {
  struct Case {
    const char* text;
    const char* want;
    bool ok;
  } cases[] = {
      {"ls -la 2>/dev/null", "ls -la", true},
      {"ls 2>/dev/null -la", "ls  -la", true},
      {"cat f 2>&1", "cat f", true},
      {"cat f >&- 2>&1 &>/dev/null", "cat f", true},
      {"ls >/dev/null && git log 2>&1 | head", "ls  && git log  | head", true},
      {"ls > NUL", "ls", true},
      {"ls >nul\u00a0", "", false},
      {"ls\u00a0 2>/dev/null", "ls\u00a0", true},
      {"ls >$null", "ls", true},
      {"ls &>>nul", "ls", true},
      // The shell runner turns "nul" into /dev/null only after >, >>, &> and &>>.
      {"ls >| nul", "", false},
      {"ls &>|$null", "", false},
      {"ls >| /dev/null", "ls", true},
      {"  ls  ", "  ls  ", true},  // nothing removed: unchanged, not trimmed
      {"ls > out.txt", "", false},
      {"ls > \"/dev/null\"", "", false},
      {"cat < /dev/null", "", false},
      {"ls 2>&1-", "", false},
      {"ls >&file", "", false},
      {"cat <<E\nx\nE", "", false},
      {"ls 'x", "", false},
      {"(ls > out) 2>/dev/null", "(ls > out)", true},  // not looked inside; still not static
  };
  for (const auto& c : cases) {
    Normalized got = NormalizeBashSafeRedirectsForMatch(c.text);
    EXPECT_EQ(got.ok, c.ok) << c.text;
    EXPECT_EQ(got.text, c.want) << c.text;
  }
  EXPECT_TRUE(ContainsShellSyntax("(ls > out)"));
}


// Each command of a chain written as the words a judgement reads in it, joined as the
// line joins them; nothing where a command or a join cannot be written so.
TEST(ExactChain, WritesEachCommandAsItsJudgedWords) {
  struct Case {
    std::string line;
    std::string exact;  // empty: cannot be built
  } cases[] = {
      {"ls -la", "'ls' '-la'"},
      {"ls a && cat b", "'ls' 'a' && 'cat' 'b'"},
      {"ls a || cat b | wc -l", "'ls' 'a' || 'cat' 'b' | 'wc' '-l'"},
      {"ls a |& wc", "'ls' 'a' |& 'wc'"},
      {"ls a; cat b\nwc c", "'ls' 'a'; 'cat' 'b'; 'wc' 'c'"},
      {"cat $'a\\x41' \"b'c\"", "'cat' 'aA' 'b'\\''c'"},
      {"cat $'\\xff'", "'cat' $'\\xff'"},
      {"cat a 2>nul && cat b >&2", "'cat' 'a' 2>/dev/null && 'cat' 'b' >&2"},
      {"ls *.txt", "'ls' *.txt"},
      // Another redirection, an assignment, a group, a background job, a
      // substitution, a pattern with quotes, a NUL byte, a here-document.
      {"cat a > out", ""},
      {"cat a >| nul", ""},
      {"FOO=1 ls", ""},
      {"ls && { cat b; }", ""},
      {"ls & cat b", ""},
      {"ls $(cat b)", ""},
      {"ls \"a\"*", ""},
      {std::string("ls a\0b", 6), ""},
      {"cat <<EOF\nx\nEOF", ""},
      {"! ls", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ExactChain(c.line, true), c.exact) << c.line;
  }
  EXPECT_EQ(ExactChain("ls *.txt", false), "");
}

TEST(WithCommand, ReplacesTheCommandTheToolReads) {
  auto got = WithCommand(R"({"Command":"x","run_in_background":false})", "'ls'");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, R"({"Command":"'ls'","run_in_background":false})");
  EXPECT_FALSE(WithCommand("[1]", "'ls'").has_value());
  EXPECT_FALSE(WithCommand("{}", "\xff").has_value());
}

}  // namespace
}  // namespace kestrune::shellsafe
