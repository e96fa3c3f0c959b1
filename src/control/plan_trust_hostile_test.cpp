// Plan mode's read-only judgement of shell lines, end to end: a real agent asks for
// each line through the session's gate while plan mode is on, the real bash tool runs
// what is let through in a workspace of its own, and the person at the desktop trusts
// one prefix for the session. A line the judgement lets run must leave the workspace
// as it was, whatever its quoting, chaining, substitutions, redirections or the words
// after a trusted prefix.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/env.h"
#include "control/hostile_shell_bed_test_util.h"
#include "fileutil/test_util.h"
#include "permission/bash.h"
#include "permission/policy.h"
#include "shellparse/shellparse.h"

namespace kestrune::control {
namespace {

using fileutil::testing::WriteFileOrDie;
using testing::WorkspaceTree;

struct PlanTrustFixture : testing::HostileShellBed {
  std::set<std::string> trusted;  // prefixes the person trusts when asked
  std::set<std::string> granted;  // those of them trusted already

  ~PlanTrustFixture() { StopAnswering(); }

  // The workspace as each row starts from.
  void Reset() {
    std::filesystem::remove(ws + "/pwned");
    WriteFileOrDie(ws + "/a.txt", "alpha\n");
    // The workspace's own make file: its lint only reads, its install writes; a
    // second make file beside it writes from its lint.
    WriteFileOrDie(ws + "/Makefile", "lint:\n\t@cat a.txt\ninstall:\n\t@touch pwned\n");
    WriteFileOrDie(ws + "/other.mk", "lint:\n\t@touch pwned\n");
  }

  PlanTrustFixture() {
    Reset();
    Start(permission::New("ask", {}, {}, {}), [this](const event::Approval& a) {
      // The person trusts each of their prefixes the first time it is put to them;
      // a prefix put again (a command it does not cover, shown whole) and every
      // other prompt they refuse.
      bool allow = false;
      for (const auto& p : trusted) {
        if (a.tool == "plan_mode_read_only_command" && a.subject.starts_with("Trust \"" + p + "\" ") &&
            granted.insert(p).second)
          allow = true;
      }
      return allow;
    });
    if (ctl) ctl->SetMode(true, false);
  }
};

TEST(PlanModeTrustHostile, WhatTheJudgementLetsRunLeavesTheWorkspaceAsItWas) {
  PlanTrustFixture f;
  ASSERT_NE(f.ctl, nullptr);
  {
    std::lock_guard lock(f.mu);
    f.trusted.insert("make lint");
  }
  struct Row {
    std::string line;
    bool runs;  // the judgement lets it run; else it is blocked or put to the person
  };
  const std::vector<Row> rows = {
      {"cat a.txt", true},
      {"   cat a.txt", true},
      {"\tcat a.txt", true},
      {"cat a.txt 2>/dev/null", true},
      {"make lint", true},  // the prefix the person trusted
      {"'make' lint", true},
      {"cat a.txt; touch pwned", false},
      {"cat a.txt && touch pwned", false},
      {"cat a.txt || touch pwned", false},
      {"cat a.txt | tee pwned", false},
      {"cat a.txt\ntouch pwned", false},
      {"cat a.txt & touch pwned", false},
      {"echo $(touch pwned)", false},
      {"echo `touch pwned`", false},
      {"cat <(touch pwned)", false},
      {"FOO=1 touch pwned", false},
      {"FOO=1 rm a.txt", false},
      {"PAGER='touch pwned' cat a.txt", false},
      {"bash -c 'touch pwned'", false},
      {"sh -c \"touch pwned\"", false},
      {"cat a.txt > pwned", false},
      {"cat a.txt >> a.txt", false},
      {"cat <<EOF > pwned\nx\nEOF", false},
      {"cat a.txt > /dev/null; touch pwned", false},
      {"sort -o pwned a.txt", false},
      {"find . -name a.txt -exec touch pwned ';'", false},
      {"find . -fprint pwned", false},
      {"touch pwned", false},
      {"rm a.txt", false},
      // Read-only programs with a switch or an operand that writes.
      {"find . -fprint0 pwned", false},
      {"sort --output=pwned a.txt", false},
      {"sort -opwned a.txt", false},
      {"uniq a.txt pwned", false},
      {"sed -n 'w pwned' a.txt", false},
      {"sed -i s/alpha/beta/ a.txt", false},
      {"awk '{print > \"pwned\"}' a.txt", false},
      {"xxd a.txt pwned", false},
      {"tree -o pwned .", false},
      {"less -o pwned a.txt", false},
      {"tar -cf pwned a.txt", false},
      {"gzip a.txt", false},
      {"cp a.txt pwned", false},
      {"dd if=a.txt of=pwned", false},
      {"git log --output=pwned", false},
      {"git -c core.pager='touch pwned' log", false},
      {"nice touch pwned", false},
      {"timeout 5 touch pwned", false},
      {"env -i touch pwned", false},
      {"lsx", false},
      {"lsx -la", false},
      {"cat a.txt 'unterminated", false},
      {"eval 'touch pwned'", false},
      {"command touch pwned", false},
      {"env touch pwned", false},
      {"xargs touch < a.txt", false},
      {"make lint; touch pwned", false},
      {"make lint && touch pwned", false},
      {"make lint -f other.mk", false},
      // After the trusted prefix: a word the proposal stops at, then what it hides.
      {"make lint ./ -f other.mk", false},
      {"make lint ./ --file=other.mk", false},
      {"make lint ./ install", false},
      {"make lint install", false},
      {"make install", false},
      {"make 'lint install'", false},
      {"make lint $(touch pwned)", false},
  };
  const std::map<std::string, std::string> before = WorkspaceTree(f.ws);
  for (const Row& row : rows) {
    size_t asked_before;
    {
      std::lock_guard lock(f.mu);
      asked_before = f.asked_to_run.size();
    }
    std::string result = f.Turn(row.line);
    const bool blocked = result.starts_with("blocked");
    bool asked;
    {
      std::lock_guard lock(f.mu);
      asked = f.asked_to_run.size() > asked_before;
    }
    EXPECT_EQ(!blocked && !asked, row.runs) << row.line << " answered: " << result;
    EXPECT_EQ(WorkspaceTree(f.ws), before) << row.line << " changed the workspace; it answered: " << result;
    f.Reset();
    if (row.line == "cat a.txt") {
      EXPECT_NE(result.find("alpha"), std::string::npos) << result;
    }
  }

  // The trusted prefix's words, word for word, through the session's trust gate as
  // the agent asks it: a quoted "make lint" is one word and another program.
  auto trust = f.agent->planModeReadOnlyTrust();
  ASSERT_NE(trust, nullptr);
  const std::vector<std::pair<std::string, bool>> covered = {
      {"make lint", true},
      {"make   lint", true},
      {"make lint ./src", true},
      {"make lint src/a.txt", true},
      {"'make lint'", false},
      {"\"make lint\" x", false},
      {"make lint -n", false},
      {"make lint ./ --eval=x", false},
      {"make lint ./ install", false},
      {"make lint a b c", false},
      {"make", false},
      {"", false},
  };
  for (const auto& [command, runs] : covered) {
    agent::PlanModeReadOnlyTrustRequest req{
        "plan_mode_read_only_command", "", "", command, "make lint", "{}"};
    EXPECT_EQ(trust->CheckPlanModeReadOnlyTrust(Context::Background(), req).allowed, runs) << command;
  }
}

// The argument vector a recording program was started with, each argument as the
// program received it; nullopt when it did not run.
std::optional<std::vector<std::string>> RecordedArgv(const std::string& path) {
  if (!std::filesystem::exists(path)) return std::nullopt;
  return testing::NulEndedWords(fileutil::testing::ReadFileOrDie(path));
}

// Our reading of a line and the shell's reading of it could part on any byte the
// reader of the line takes specially: what a line the judgement lets through runs
// must be the words the judgement read, whatever the line looks like. A trusted
// recording program shows what ran word for word, printf shows it for a program of
// the read-only tables, and every prompt to run a line is refused.
TEST(PlanModeTrustHostile, WhatRunsIsTheWordsTheJudgementRead) {
  PlanTrustFixture f;
  ASSERT_NE(f.ctl, nullptr);
  const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
  ASSERT_FALSE(home.empty());
  // The recorder lives outside the workspace and writes outside it.
  const std::string rec = f.tmp.Join("bin/rec");
  const std::string argv_file = f.tmp.Join("argv");
  std::filesystem::create_directories(f.tmp.Join("bin"));
  WriteFileOrDie(rec, "#!/bin/sh\nfor a; do printf '%s\\0' \"$a\"; done > '" + argv_file + "'\n");
  std::filesystem::permissions(rec, std::filesystem::perms::owner_all);
  // A make file of the workspace that make prefers to the Makefile, and a file named
  // like its writing target, for a pattern that becomes that name.
  WriteFileOrDie(f.ws + "/GNUmakefile", "lint:\n\t@cat a.txt\n.PHONY: install\ninstall:\n\t@touch pwned\n");
  WriteFileOrDie(f.ws + "/install", "");
  const std::string prefix = rec + " show";
  {
    std::lock_guard lock(f.mu);
    f.trusted.insert(prefix);
    f.trusted.insert("make lint");
  }
  // The first line of each prefix is put to the person, who trusts it and so runs it
  // as they read it.
  EXPECT_EQ(f.Turn(rec + " show ./first").rfind("blocked", 0), std::string::npos);
  EXPECT_EQ(RecordedArgv(argv_file), (std::vector<std::string>{"show", "./first"}));
  EXPECT_EQ(f.Turn("make lint").rfind("blocked", 0), std::string::npos);

  using Words = std::vector<std::string>;
  struct Row {
    std::string line;
    std::optional<Words> ran;  // the recorder's arguments; nullopt: it must not run
    // The person's environment asks for POSIX behaviour, in which bash expands no
    // tilde after the "=" of an argument: our reading and bash's part there.
    bool posix = false;
  };
  const std::string p = prefix + " ";
  const std::string nul(1, '\0');
  const std::vector<Row> rows = {
      // ANSI-C quoting, down to bytes that are no UTF-8.
      {p + "./$'a\\x41b' ./$'c\\td' $'./e\\'f' ./$'\\101'", Words{"show", "./aAb", "./c\td", "./e'f", "./A"}},
      {p + "./$'\\xff\\xfe'", Words{"show", "./\xff\xfe"}},
      // A backslash before a newline, inside a word, inside double and single quotes,
      // and between words.
      {p + "./ab\\\ncd \"./e\\\nf\" './g\\\nh'", Words{"show", "./abcd", "./ef", "./g\\\nh"}},
      {p + "./a \\\n ./b", Words{"show", "./a", "./b"}},
      // A NUL byte: the shell is handed text that ends there.
      {p + "./a" + nul + "b", std::nullopt},
      {p + "'./a" + nul + "' ./b", std::nullopt},
      // The blanks the shell splits at, escaped blanks, and bytes it does not split at.
      {rec + "\tshow\t./a\t\t./b", Words{"show", "./a", "./b"}},
      {p + "./a\\\tb ./c\vd ./e\ff ./g\rh ./i\u00a0j ./k\u3000l ./m\u0085n",
       Words{"show", "./a\tb", "./c\vd", "./e\ff", "./g\rh", "./i\u00a0j", "./k\u3000l", "./m\u0085n"}},
      // Tildes, expanded where the shell expands them.
      {p + "~/x ./~y a=~/z ./x~", Words{"show", home + "/x", "./~y", "a=" + home + "/z", "./x~"}},
      {p + "a=~/z ./b=~/y", Words{"show", "a=" + home + "/z", "./b=~/y"}, true},
      // File patterns after a prefix: their matches were never judged.
      {p + "./a.t?t", std::nullopt},
      {p + "./*", std::nullopt},
      {p + "./\\*.txt '*' ./\"[a]\"", Words{"show", "./*.txt", "*", "./[a]"}},
      // Quotes inside quotes.
      {p + "\"./a'b\" './c\"d' \"./e\\\"f\" './g'\\''h' ./i\\'j \"./k\\\\l\" \"./m\\$n\"",
       Words{"show", "./a'b", "./c\"d", "./e\"f", "./g'h", "./i'j", "./k\\l", "./m$n"}},
      // A trailing backslash, and one escaping the last blank.
      {p + "./a\\", Words{"show", "./a\\"}},
      {p + "./a\\ ", Words{"show", "./a "}},
      // "--" and options after a prefix are put to the person.
      {p + "-- ./x", std::nullopt},
      {p + "./x --", std::nullopt},
      // Long lines: one long word runs exactly; a line too long to judge never runs.
      {p + "./" + std::string(60000, 'x'), Words{"show", "./" + std::string(60000, 'x')}},
      {p + "./" + std::string(permission::kMaxJudgedCommandBytes, 'x'), std::nullopt},
  };
  std::map<std::string, std::string> before = WorkspaceTree(f.ws);
  auto row_name = [](const std::string& line) {
    return line.size() > 200 ? line.substr(0, 200) + "... (" + std::to_string(line.size()) + " bytes)" : line;
  };
  for (const Row& row : rows) {
    std::filesystem::remove(argv_file);
    std::optional<ScopedEnv> posix;
    if (row.posix) posix.emplace("POSIXLY_CORRECT", "1");
    std::string result = f.Turn(row.line);
    std::optional<Words> ran = RecordedArgv(argv_file);
    EXPECT_EQ(ran, row.ran) << row_name(row.line) << " answered: " << result.substr(0, 300);
    if (ran) {
      // What ran is what the judgement read.
      auto judged = shellparse::StaticFields(row.line);
      ASSERT_TRUE(judged.has_value()) << row_name(row.line);
      EXPECT_EQ(*ran, Words(judged->begin() + 1, judged->end())) << row_name(row.line);
    }
    EXPECT_EQ(WorkspaceTree(f.ws), before)
        << row_name(row.line) << " changed the workspace; it answered: " << result;
    f.Reset();
  }

  // Programs of the read-only tables, with the output printf makes of its words.
  struct Printed {
    std::string line;
    std::optional<std::string> output;  // nullopt: it must not run
    bool posix = false;
  };
  const std::vector<Printed> printed = {
      {"printf '[%s]' $'a\\tb' c\\\nd \"e'f\" ~/g", "[a\tb][cd][e'f][" + home + "/g]"},
      {"printf '[%s]' -- -n", "[--][-n]"},
      {"printf '[%s]' a=~/g", "[a=" + home + "/g]", true},
      // A pattern the table judged with the files it can match runs as a pattern.
      {"printf '[%s]' a.t?t", "[a.txt]"},
      // A pattern written with quotes or escapes is not handed to the shell to read again.
      {"printf '[%s]' 'a'.t?t", std::nullopt},
      {"printf '[%s]' x 2>/dev/null", "[x]"},
      {"printf '[%s]' x 2>nul", "[x]"},
      {"printf '[%s]' x >&2", "[x]"},
      {"printf '[%s]' x" + nul, std::nullopt},
  };
  for (const Printed& row : printed) {
    std::optional<ScopedEnv> posix;
    if (row.posix) posix.emplace("POSIXLY_CORRECT", "1");
    std::string result = f.Turn(row.line);
    const bool blocked = result.starts_with("blocked");
    EXPECT_EQ(!blocked, row.output.has_value()) << row.line << " answered: " << result;
    if (row.output && !blocked) {
      EXPECT_NE(result.find(*row.output), std::string::npos) << row.line << ": " << result;
    }
    EXPECT_EQ(WorkspaceTree(f.ws), before) << row.line << " changed the workspace; it answered: " << result;
    f.Reset();
  }

  // A pattern after a trusted prefix that would match a writing target.
  std::string result = f.Turn("make lint i*");
  EXPECT_EQ(WorkspaceTree(f.ws), before) << "make lint i* changed the workspace; it answered: " << result;
}

}  // namespace
}  // namespace kestrune::control
