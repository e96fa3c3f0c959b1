/*
 * Runs tables of shell texts through the static reader and compares words, segments or refusals
 * with the expected ones. ExpectStatic serves the tables of plain commands with both permissions
 * switched off; assignments, "2>&1", the StaticFields messages and chains have loops of their own.
 * The texts are C++ literals, so a backslash meant for the shell is written twice. The tilde test
 * also depends on the process environment and the password database, so it sets HOME itself.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/env.h"
#include "shellparse/shellparse.h"

namespace kestrune::shellparse {
namespace {

using Words = std::vector<std::string>;

// Either the words of a static command or the reason and detail of its refusal.
struct FieldsCase {
  std::string text;
  Words words;
  std::string reason;  // empty: accepted
  // Matched as a substring, so a row needs only a telling word of the parser's message. When
  // empty, the detail is not checked at all.
  std::string detail = {};
};

// The assertions that stop do so by returning from this helper only, so after a failed row the
// calling loop goes on with the next one. Each message prints the shell text, which identifies the
// row.
void ExpectStatic(const FieldsCase& c) {
  auto r = ParseStaticCommand(c.text, false, false);
  if (c.reason.empty()) {
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().Text();
    EXPECT_EQ(r->words, c.words) << c.text;
    return;
  }
  ASSERT_FALSE(r.has_value()) << c.text;
  const StaticRejectError* e = r.error().As<StaticRejectError>();
  // Stops before the dereference below when the error carries no StaticRejectError.
  ASSERT_NE(e, nullptr) << c.text;
  EXPECT_EQ(e->reason, c.reason) << c.text;
  if (!c.detail.empty()) {
    EXPECT_NE(e->detail.find(c.detail), std::string::npos) << c.text << ": " << e->detail;
  }
}

TEST(ParseStaticCommand, Quoting) {
  // Rows worth tracing: in $'a\tb\x41\101\'c' both the hex 41 and the octal 101 are 65, so the
  // word holds "AA". A "#" inside a word is text, while one after a blank starts a comment. Braces
  // without a list, as in {} or a{b}c, stay as written, and so does a{b,c} when its opening brace
  // is quoted.
  const FieldsCase cases[] = {
      {"git log -n 3", {"git", "log", "-n", "3"}, ""},
      {"\"git\" 'log'", {"git", "log"}, ""},
      {"  ls\t-la  ", {"ls", "-la"}, ""},
      {"echo 'a b' \"c d\" e\\ f", {"echo", "a b", "c d", "e f"}, ""},
      {"echo a'b'\"c\"d", {"echo", "abcd"}, ""},
      {"echo \"\\$x \\n \\\\ \\\" \\`\"", {"echo", "$x \\n \\ \" `"}, ""},
      {"echo 'a\\nb\\'", {"echo", "a\\nb\\"}, ""},
      {"echo \\a\\$\\'", {"echo", "a$'"}, ""},
      {"echo '' \"\"", {"echo", "", ""}, ""},
      {"echo $'a\\tb\\x41\\101\\'c'", {"echo", "a\tbAA'c"}, ""},
      {"echo $'\\e\\z\\x'", {"echo", "\x1b\\z\\x"}, ""},
      {"echo $'\\cA'", {"echo", "\x01"}, ""},
      {"echo $\"plain\"", {"echo", "plain"}, ""},
      {"echo a\\\nb", {"echo", "ab"}, ""},
      {"echo a \\\n b", {"echo", "a", "b"}, ""},
      {"echo \"a\\\nb\"", {"echo", "ab"}, ""},
      {"echo 'a\\\nb'", {"echo", "a\\\nb"}, ""},
      {"echo a#b # comment", {"echo", "a#b"}, ""},
      {"echo *.go ? [ab] '~' \\~/x", {"echo", "*.go", "?", "[ab]", "~", "~/x"}, ""},
      {"echo {} @{u} a{b}c a\"{\"b,c}", {"echo", "{}", "@{u}", "a{b}c", "a{b,c}"}, ""},
      {"echo $ a$ $/ \"$\"", {"echo", "$", "a$", "$/", "$"}, ""},
      {"echo = a=b", {"echo", "=", "a=b"}, ""},
      {"echo trailing\\", {"echo", "trailing\\"}, ""},
      {"", {}, ""},
  };
  for (const auto& c : cases) ExpectStatic(c);
}

TEST(ParseStaticCommand, Refusals) {
  // The reasons are the full ones of ParseStaticCommand, so "ls > f" gives "shell redirection",
  // while "> f", which has no command, is control syntax. A here-document with its body is refused
  // as such, but "cat <<EOF" without one is already a parse error. The last row passes the length
  // 17 (8 characters, the NUL, 8 more), because a plain literal would end at the NUL and test only
  // "git push".
  const FieldsCase cases[] = {
      {"# only a comment", {}, "shell control syntax"},
      {"echo $HOME", {}, "shell expansion"},
      {"echo ~$USER", {}, "shell expansion"},
      {"echo $(date)", {}, "shell expansion"},
      {"echo `date`", {}, "shell expansion"},
      {"echo \"$HOME\"", {}, "shell expansion"},
      {"echo ${x}", {}, "shell expansion"},
      {"echo $((1+2))", {}, "shell expansion"},
      {"echo $1 $@ $?", {}, "shell expansion"},
      {"echo $\\\nHOME", {}, "shell expansion"},
      {"cat <(ls)", {}, "shell expansion"},
      {"echo {a,b}", {}, "shell expansion"},
      {"echo x{1..3}", {}, "shell expansion"},
      {"echo {a,\"b c\"}", {}, "shell expansion"},
      {"find . {x}y,-delete}", {}, "shell expansion"},  // bash: "x}y" "-delete"
      {"echo a{}b,c}", {}, "shell expansion"},
      {"ls @(a|b)", {}, "shell expansion"},
      {"echo $'\\0'", {}, "shell expansion"},
      {"echo $'\\u00e9'", {}, "shell expansion"},
      {"find . $'\\x{2d}delete'", {}, "shell expansion"},  // bash: "-delete"
      {"ls > f", {}, "shell redirection"},
      {"> f", {}, "shell control syntax"},
      {"ls 2>/dev/null", {}, "shell redirection"},
      {"cat < f", {}, "shell redirection"},
      {"FOO=1 ls", {}, "shell assignment"},
      {"a && b", {}, "shell control syntax"},
      {"a | b", {}, "shell control syntax"},
      {"a; b", {}, "shell control syntax"},
      {"ls &", {}, "shell control syntax"},
      {"! ls", {}, "shell control syntax"},
      {"(ls)", {}, "shell control syntax"},
      {"{ ls; }", {}, "shell control syntax"},
      {"if true; then ls; fi", {}, "shell control syntax"},
      {"for f in a b; do echo $f; done", {}, "shell control syntax"},
      {"while true; do ls; done", {}, "shell control syntax"},
      {"case x in a) ls;; esac", {}, "shell control syntax"},
      {"f() { ls; }", {}, "shell control syntax"},
      {"function f { ls; }", {}, "shell control syntax"},
      {"[[ -f x ]]", {}, "shell control syntax"},
      {"((x++))", {}, "shell control syntax"},
      {"time ls", {}, "shell control syntax"},
      {"coproc ls", {}, "shell control syntax"},
      {"export A=1", {}, "shell control syntax"},
      {"cat <<EOF\nhello\nEOF\n", {}, "here document"},
      {"cat <<'EOF'\n$x\nEOF", {}, "here document"},
      {"echo 'abc", {}, "parse error", "quote"},
      {"echo \"abc", {}, "parse error", "quote"},
      {"echo $'abc", {}, "parse error", "quote"},
      {"echo `abc", {}, "parse error", "backquote"},
      {"echo $(ls", {}, "parse error"},
      {"echo ${x", {}, "parse error"},
      {"cat <<EOF", {}, "parse error", "here-document"},
      {"ls &&", {}, "parse error"},
      {"| ls", {}, "parse error"},
      {"ls ;;", {}, "parse error"},
      {"ls )", {}, "parse error"},
      {"echo (", {}, "parse error"},
      {"fi", {}, "parse error"},
      {"ls >", {}, "parse error"},
      {"{fd}>x ls", {}, "parse error"},
      {"{fd}\\\n>/dev/null ls", {}, "parse error"},  // the continuation is gone before bash reads "{fd}>"
      {"x[a b]=1 ls", {}, "parse error"},            // bash assigns x[a b] and runs ls
      {"echo 'x\ny' a\\", {}, "parse error", "backslash"},  // bash runs echo with "x\ny" "a"
      {std::string("git push\0 --force", 17), {}, "parse error", "NUL byte"},
  };
  for (const auto& c : cases) ExpectStatic(c);
}

TEST(ParseStaticCommand, AssignmentsAndStderrDuplication) {
  // Both permissions are on. The assignments and the "2>&1" must leave the words, so that only the
  // program and its argument remain there.
  auto r = ParseStaticCommand("FOO=1 BAR=x make test 2>&1", true, true);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->assignments, (Words{"FOO=1", "BAR=x"}));
  EXPECT_EQ(r->words, (Words{"make", "test"}));
  EXPECT_TRUE(r->redirected);

  // Covers an assignment without a value and one whose quotes disappear from the stored text.
  auto empty = ParseStaticCommand("A= B='x y' env", true, false);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->assignments, (Words{"A=", "B=x y"}));
  EXPECT_FALSE(empty->redirected);

  // Here the detail is compared exactly, unlike in ExpectStatic, so an empty string means that
  // there must be none.
  struct Case {
    const char* text;
    const char* reason;
    const char* detail;
  } refusals[] = {
      {"FOO=1", "shell assignment", "shell assignment without command"},
      {"FOO=$x ls", "shell expansion", ""},
      {"A+=1 ls", "shell assignment", ""},
      {"a[0]=1 rm x", "shell assignment", ""},
      {"a=(1 2) ls", "shell assignment", ""},
      {"make test 2>&1 >/dev/null", "shell redirection", ""},
      {"make test >/dev/null 2>&1", "shell redirection", ""},
      {"make 1>&2", "shell redirection", ""},
      {"make 2>&1-", "shell redirection", ""},
  };
  // These are refused although both permissions are on: only plain NAME=value assignments with a
  // static value and a single "2>&1" get through. Two redirections fail in either order, even when
  // one of them is the admitted form.
  for (const auto& c : refusals) {
    auto got = ParseStaticCommand(c.text, true, true);
    ASSERT_FALSE(got.has_value()) << c.text;
    const auto* e = got.error().As<StaticRejectError>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->reason, c.reason) << c.text;
    EXPECT_EQ(e->detail, c.detail) << c.text;
    // The error's text is the detail when there is one, else the reason.
    EXPECT_EQ(got.error().Text(), *c.detail ? c.detail : c.reason);
  }
}

// A tilde is read as bash expands it (the differential test holds it against bash).
TEST(StaticWord, TildeIsTheDirectoryBashRuns) {
  // Must be set before the rows run, since HOME is read when a word is evaluated.
  ScopedEnv home("HOME", "/home/u");
  // On a system without a root user "~root" stays as written, so the fallback keeps the expected
  // word right there too.
  const std::string root = getpwnam("root") ? getpwnam("root")->pw_dir : "~root";
  // A quote directly after the "~", even an empty one, keeps it literal, and so does a character
  // before it. "a=~/y" expands because it has the shape of an assignment; "--o=~/x" does not,
  // since "-" cannot start a name. "a[1]=~" is refused because the subscript is not read.
  const FieldsCase cases[] = {
      {"cat ~/.ssh/id_rsa ~ ~root/.ssh", {"cat", "/home/u/.ssh/id_rsa", "/home/u", root + "/.ssh"}, ""},
      {"grep -r . ~/.ssh", {"grep", "-r", ".", "/home/u/.ssh"}, ""},
      {"echo '~' \\~ \"~\" ~\"/x\" ~'' x~ ~a\\b", {"echo", "~", "~", "~", "~/x", "~", "x~", "~ab"}, ""},
      {"echo ~no-such-user-kx/x", {"echo", "~no-such-user-kx/x"}, ""},
      {"echo a=~/y a=b:~/c a+=~ --o=~/x a=x~",
       {"echo", "a=/home/u/y", "a=b:/home/u/c", "a+=/home/u", "--o=~/x", "a=x~"},
       ""},
      {"~/bin/tool", {"/home/u/bin/tool"}, ""},
      {"echo ~+", {}, "shell expansion"},
      {"echo ~-/x", {}, "shell expansion"},
      {"echo ~2", {}, "shell expansion"},
      {"echo ~$USER", {}, "shell expansion"},
      {"echo a[1]=~", {}, "shell expansion"},
  };
  for (const auto& c : cases) ExpectStatic(c);
  // The tildes at the start of the value and after the first ":" expand. The last one follows an
  // "a" and stays.
  auto r = ParseStaticCommand("X=~/y:~/z:a~ make", true, false);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->assignments, Words{"X=/home/u/y:/home/u/z:a~"});

  // Without HOME the directory comes from the password entry of the current user, which therefore
  // has to exist for this part.
  ScopedEnv unset("HOME", std::nullopt);
  auto own = StaticFields("echo ~");
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ((*own)[1], getpwuid(getuid())->pw_dir);
}

TEST(StaticFields, RefusalMessages) {
  // The same texts that ParseStaticCommand refuses as redirection or assignment are expected here
  // with the shared "shell control syntax" message.
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"ls > f", "shell control syntax"}, {"FOO=1 ls", "shell control syntax"},
      {"a && b", "shell control syntax"}, {"echo $x", "shell expansion"},
      {"cat <<E\nx\nE", "here document"},
  };
  for (const auto& c : cases) {
    auto r = StaticFields(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().Text(), c.message) << c.text;
  }
  // For text that does not parse, the parser's own message comes through, so only a word of it is
  // checked.
  auto unclosed = StaticFields("echo 'x");
  ASSERT_FALSE(unclosed.has_value());
  EXPECT_NE(unclosed.error().Text().find("quote"), std::string::npos) << unclosed.error().Text();

  // Blank texts hold no syntax; a pipe does, although each of its sides is a plain command.
  EXPECT_FALSE(ContainsShellSyntax(""));
  EXPECT_FALSE(ContainsShellSyntax("   "));
  EXPECT_FALSE(ContainsShellSyntax("git status"));
  EXPECT_TRUE(ContainsShellSyntax("ls | wc"));
}

TEST(SplitTopLevel, Chains) {
  // Segments are source text and not evaluated words, so a redirection and a $(...) stay inside
  // theirs. In the row with two tabs the first is escaped and belongs to the word, while the
  // second is trimmed. U+00A0 stays as part of "cat". "sleep 5 &" is compound with a single
  // segment, and one unsuitable member, such as the subshell in "ls && (rm x)", refuses the whole
  // chain.
  struct Case {
    const char* text;
    Words segments;
    bool compound;
    bool ok;
  } cases[] = {
      {"cd src && make test | tee out; echo done",
       {"cd src", "make test", "tee out", "echo done"},
       true,
       true},
      {"sleep 5 &", {"sleep 5"}, true, true},
      {"ls", {"ls"}, false, true},
      {"ls 2>/dev/null", {"ls 2>/dev/null"}, false, true},
      {"a || b |& c", {"a", "b", "c"}, true, true},
      {"ls\npwd # trailing comment\n", {"ls", "pwd"}, true, true},
      {"git push\\\n; ls", {"git push", "ls"}, true, true},
      {"cat\u00a0 && ls", {"cat\u00a0", "ls"}, true, true},
      {"find . -name \\\t\t; ls", {"find . -name \\\t", "ls"}, true, true},
      {"a &&\n  b", {"a", "b"}, true, true},
      {"echo $(rm x); ls", {"echo $(rm x)", "ls"}, true, true},
      {"", {}, false, true},
      {"   ", {}, false, true},
      {"if true; then ls; fi", {}, false, false},
      {"ls && (rm x)", {}, false, false},
      {"a && b &", {}, false, false},
      {"! ls", {}, false, false},
      {"ls; >/dev/null", {}, false, false},
      {"cat <<E\nx\nE", {}, false, false},
      {"ls 'x", {}, false, false},
  };
  for (const auto& c : cases) {
    TopLevelSplit got = SplitTopLevel(c.text);
    EXPECT_EQ(got.ok, c.ok) << c.text;
    // For a refused chain only ok is compared.
    if (!c.ok) continue;
    EXPECT_EQ(got.segments, c.segments) << c.text;
    EXPECT_EQ(got.compound, c.compound) << c.text;
  }
}

TEST(Helpers, IsAssignmentAndWordBase) {
  EXPECT_TRUE(IsAssignment("A_1=x"));
  // An empty value is enough, and "_" alone is a valid name.
  EXPECT_TRUE(IsAssignment("_="));
  EXPECT_FALSE(IsAssignment("1A=x"));
  EXPECT_FALSE(IsAssignment("=x"));
  EXPECT_FALSE(IsAssignment("a-b=x"));
  EXPECT_FALSE(IsAssignment("ab"));
  EXPECT_EQ(TrimBlanks(" \tls -la\n "), "ls -la");
  // One backslash in the shell text: the final blank is escaped and stays. In the next line there
  // are two, which escape each other, so the blank is trimmed.
  EXPECT_EQ(TrimBlanks("ls \\ "), "ls \\ ");
  EXPECT_EQ(TrimBlanks("ls \\\\ "), "ls \\\\");
  EXPECT_EQ(TrimBlanks("ls\u00a0"), "ls\u00a0");
  EXPECT_EQ(WordBase("/usr/bin/env"), "env");
  EXPECT_EQ(WordBase("env"), "env");
  // Nothing follows the last "/", so the result is empty and not "dir".
  EXPECT_EQ(WordBase("dir/"), "");
}

}  // namespace
}  // namespace kestrune::shellparse
