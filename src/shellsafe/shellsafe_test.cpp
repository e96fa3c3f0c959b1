#include "shellsafe/shellsafe.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace kestrune::shellsafe
