// The shell lines the approval modes "ask" and "auto" let run without asking anyone,
// end to end: a real agent proposes each line through the session's gate, the real
// bash tool runs what is let through, and every prompt to run a line is refused. The
// rules read a line with our parser and bash reads it again; what runs unasked must
// be the words the rules read, whether the read-only judgement, an allow rule or a
// session grant let it through, for one command and for each command of a chain.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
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
using RunWords = std::vector<std::string>;
using Runs = std::vector<RunWords>;

// The recorders' runs, each its arguments as received; a run writes a file of its own,
// so that the commands of a pipe cannot mix their records.
Runs RecordedRuns(const std::string& dir) {
  Runs out;
  if (!std::filesystem::exists(dir)) return out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    out.push_back(testing::NulEndedWords(fileutil::testing::ReadFileOrDie(e.path().string())));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The words the rules read in each command of the line, the program left out.
std::optional<Runs> JudgedRuns(const std::string& line) {
  shellparse::TopLevelSplit split = shellparse::SplitTopLevel(line);
  if (!split.ok) return std::nullopt;
  Runs out;
  for (const std::string& seg : split.segments) {
    auto words = permission::detail::SegmentWords(seg);
    if (!words) return std::nullopt;
    out.emplace_back(words->begin() + 1, words->end());
  }
  return out;
}

struct NormalModeFixture : testing::HostileShellBed {
  std::string bin = tmp.Join("bin");
  std::string runs_dir = tmp.Join("runs");
  std::optional<ScopedEnv> path;
  std::string grant_line;  // the one line the person allows, for the session

  ~NormalModeFixture() { StopAnswering(); }

  void Reset() {
    std::filesystem::remove(ws + "/pwned");
    WriteFileOrDie(ws + "/a.txt", "alpha\n");
  }

  NormalModeFixture() {
    std::filesystem::create_directories(bin);
    std::filesystem::create_directories(runs_dir);
    Reset();
    // Two recorders outside the workspace, found by name: one an allow rule names,
    // one the person grants for the session. Each appends its arguments and a mark.
    for (const char* name : {"recrule", "recgrant"}) {
      std::string rec = bin + "/" + name;
      WriteFileOrDie(rec, "#!/bin/sh\nprintf '%s\\0' \"$@\" > \"$(mktemp '" + runs_dir + "/run.XXXXXX')\"\n");
      std::filesystem::permissions(rec, std::filesystem::perms::owner_all);
    }
    const char* old_path = std::getenv("PATH");
    path.emplace("PATH", bin + ":" + (old_path ? old_path : "/usr/bin:/bin"));
    Start(permission::New("ask", {"Bash(recrule show:*)"}, {}, {}), [this](const event::Approval& a) {
      bool allow = !grant_line.empty() && a.tool == "bash" && a.subject == grant_line;
      if (allow) grant_line.clear();
      return allow;
    });
  }
};

TEST(JudgedLinesHostile, WhatRunsUnaskedIsTheWordsTheRulesRead) {
  NormalModeFixture f;
  ASSERT_NE(f.ctl, nullptr);
  const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
  ASSERT_FALSE(home.empty());
  // The person allows one line for the session, reading it as written: it runs so.
  const std::string g = "recgrant show ";
  {
    std::lock_guard lock(f.mu);
    f.grant_line = g + "./first";
  }
  EXPECT_EQ(f.Turn(g + "./first").rfind("blocked", 0), std::string::npos);
  EXPECT_EQ(RecordedRuns(f.runs_dir), (Runs{{"show", "./first"}}));
  ASSERT_EQ(f.Asked(), 0u);

  struct Row {
    std::string line;
    std::optional<Runs> ran;  // nullopt: put to the person (who refuses), nothing runs
    // The person's environment asks for POSIX behaviour, in which bash expands no
    // tilde after the "=" of an argument: our reading and bash's part there.
    bool posix = false;
    bool pattern = false;  // bash expands a file pattern of the line
  };
  const std::string r = "recrule show ";
  const std::string nul(1, '\0');
  const std::vector<Row> rows = {
      // ANSI-C quoting, down to bytes that are no UTF-8.
      {r + "./$'a\\x41b' ./$'c\\td' $'./e\\'f' ./$'\\101'",
       Runs{{"show", "./aAb", "./c\td", "./e'f", "./A"}}},
      {r + "./$'\\xff\\xfe'", Runs{{"show", "./\xff\xfe"}}},
      // A backslash before a newline, inside words and quotes and between words.
      {r + "./ab\\\ncd \"./e\\\nf\" './g\\\nh'", Runs{{"show", "./abcd", "./ef", "./g\\\nh"}}},
      {r + "./a \\\n ./b", Runs{{"show", "./a", "./b"}}},
      // A NUL byte: the shell is handed text that ends there.
      {r + "./a" + nul + "b", std::nullopt},
      {r + "'./a" + nul + "' ./b", std::nullopt},
      // The blanks the shell splits at, escaped ones, and bytes it does not split at.
      {"recrule\tshow\t./a\t\t./b", Runs{{"show", "./a", "./b"}}},
      {r + "./a\\\tb ./c\vd ./e\ff ./g\rh ./i\u00a0j ./k\u3000l ./m\u0085n",
       Runs{{"show", "./a\tb", "./c\vd", "./e\ff", "./g\rh", "./i\u00a0j", "./k\u3000l", "./m\u0085n"}}},
      // Tildes, expanded where the shell expands them, and where the rules read them.
      {r + "~/x ./~y a=~/z ./x~", Runs{{"show", home + "/x", "./~y", "a=" + home + "/z", "./x~"}}},
      {r + "a=~/z ./b=~/y", Runs{{"show", "a=" + home + "/z", "./b=~/y"}}, true},
      // Quotes inside quotes.
      {r + "\"./a'b\" './c\"d' \"./e\\\"f\" './g'\\''h' ./i\\'j \"./k\\\\l\" \"./m\\$n\"",
       Runs{{"show", "./a'b", "./c\"d", "./e\"f", "./g'h", "./i'j", "./k\\l", "./m$n"}}},
      // A trailing backslash, and one escaping the last blank.
      {r + "./a\\", Runs{{"show", "./a\\"}}},
      {r + "./a\\ ", Runs{{"show", "./a "}}},
      {r + "-- ./x", Runs{{"show", "--", "./x"}}},
      // File patterns: a plain one is expanded by bash as the rule judged it; one
      // written with quotes or escapes cannot be handed on without a second reading.
      {r + "./a.t?t", Runs{{"show", "./a.txt"}}, false, true},
      {r + "./\"a\".t?t", std::nullopt},
      {r + "./a\\.t?t", std::nullopt},
      {r + "./\\*.txt '*' ./\"[a]\"", Runs{{"show", "./*.txt", "*", "./[a]"}}},
      // Brace expansion makes several words of one.
      {r + "./{a,b} ./c{d,e}f", std::nullopt},
      // Chains: each command runs as its judged words, joined as written.
      {r + "./a && " + r + "./b", Runs{{"show", "./a"}, {"show", "./b"}}},
      {r + "./a;" + r + "$'./\\x41'", Runs{{"show", "./a"}, {"show", "./A"}}},
      {r + "./a\n" + r + "~/b", Runs{{"show", "./a"}, {"show", home + "/b"}}},
      {r + "./a || " + r + "./b", Runs{{"show", "./a"}}},
      {r + "./a | " + r + "./b", Runs{{"show", "./a"}, {"show", "./b"}}},
      {r + "a=~/z && " + r + "./b=~/y", Runs{{"show", "a=" + home + "/z"}, {"show", "./b=~/y"}}, true},
      {"printf x | " + r + "a=~/z", Runs{{"show", "a=" + home + "/z"}}, true},
      {r + "./a && touch pwned", std::nullopt},
      {r + "./a; " + r + "./\"a\".t?t", std::nullopt},
      {r + "./a && " + r + "./b" + nul, std::nullopt},
      // A session grant lets through what its words cover, as those words.
      {g + "a=~/z ./$'\\x41'", Runs{{"show", "a=" + home + "/z", "./A"}}, true},
      {g + "./a\\ b \"./c\"", Runs{{"show", "./a b", "./c"}}},
      {g + "./\"a\".t?t", std::nullopt},
      {g + "./a" + nul, std::nullopt},
      {g + "./a && " + g + "./b", std::nullopt},
  };
  const std::map<std::string, std::string> before = WorkspaceTree(f.ws);
  auto row_name = [](const std::string& line) { return ::testing::PrintToString(line); };
  for (const Row& row : rows) {
    std::filesystem::remove_all(f.runs_dir);
    std::filesystem::create_directories(f.runs_dir);
    size_t asked_before = f.Asked();
    std::optional<ScopedEnv> posix;
    if (row.posix) posix.emplace("POSIXLY_CORRECT", "1");
    std::string result = f.Turn(row.line);
    posix.reset();
    Runs ran = RecordedRuns(f.runs_dir);
    Runs want = row.ran.value_or(Runs{});
    std::sort(want.begin(), want.end());
    EXPECT_EQ(ran, want) << row_name(row.line) << " answered: " << result.substr(0, 300);
    EXPECT_EQ(f.Asked() > asked_before, !row.ran.has_value())
        << row_name(row.line) << " answered: " << result;
    if (row.ran && !row.pattern) {
      // What ran is what the rules read, command by command.
      std::optional<Runs> judged = JudgedRuns(row.line);
      ASSERT_TRUE(judged.has_value()) << row_name(row.line);
      Runs recorders;
      for (const RunWords& words : *judged) {
        if (!words.empty() && words[0] == "show") recorders.push_back(words);
      }
      std::sort(recorders.begin(), recorders.end());
      if (row.line.find(" || ") == std::string::npos) {
        EXPECT_EQ(ran, recorders) << row_name(row.line);
      }
    }
    EXPECT_EQ(WorkspaceTree(f.ws), before)
        << row_name(row.line) << " changed the workspace; it answered: " << result;
    f.Reset();
  }

  // Programs the read-only judgement lets run, with the output printf makes.
  struct Printed {
    std::string line;
    std::optional<std::string> output;  // nullopt: put to the person, nothing runs
    bool posix = false;
  };
  const std::vector<Printed> printed = {
      {"printf '[%s]' $'a\\tb' c\\\nd \"e'f\" ~/g", "[a\tb][cd][e'f][" + home + "/g]"},
      {"printf '[%s]' a=~/g", "[a=" + home + "/g]", true},
      {"printf '[%s]' a=~/g && printf '(%s)' b=~/h", "[a=" + home + "/g](b=" + home + "/h)", true},
      {"printf '[%s]' a.t?t", "[a.txt]"},
      {"printf '[%s]' x 2>nul", "[x]"},
      {"printf '[%s]' x >&2", "[x]"},
      {"printf '[%s]' x" + nul, std::nullopt},
      {"printf '[%s]' 'a'.t?t", std::nullopt},
  };
  for (const Printed& row : printed) {
    size_t asked_before = f.Asked();
    std::optional<ScopedEnv> posix;
    if (row.posix) posix.emplace("POSIXLY_CORRECT", "1");
    std::string result = f.Turn(row.line);
    posix.reset();
    EXPECT_EQ(f.Asked() > asked_before, !row.output.has_value()) << row_name(row.line) << ": " << result;
    if (row.output) {
      EXPECT_NE(result.find(*row.output), std::string::npos) << row_name(row.line) << ": " << result;
    }
    EXPECT_EQ(WorkspaceTree(f.ws), before) << row_name(row.line) << " changed the workspace: " << result;
    f.Reset();
  }
}

// In the auto mode every line the rules do not mark runs unasked, as the words the
// rules read in it; where that form cannot be built it runs as written, as the mode
// lets any line run.
TEST(JudgedLinesHostile, TheAutoModeRunsJudgedWordsToo) {
  NormalModeFixture f;
  ASSERT_NE(f.ctl, nullptr);
  f.ctl->SetToolApprovalMode("auto");
  const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
  ASSERT_FALSE(home.empty());
  struct Row {
    std::string line;
    Runs ran;
  };
  const std::vector<Row> rows = {
      {"recrule show a=~/z && recrule show ./$'\\x41'", Runs{{"show", "./A"}, {"show", "a=" + home + "/z"}}},
      // A pattern written with quotes: the mode runs it as written, for bash to expand.
      {"recrule show ./\"a\".t?t", Runs{{"show", "./a.txt"}}},
      // No rule covers this recorder: the mode lets it through, as the words read.
      {"recgrant show a=~/z", Runs{{"show", "a=" + home + "/z"}}},
  };
  const std::map<std::string, std::string> before = WorkspaceTree(f.ws);
  for (const Row& row : rows) {
    std::filesystem::remove_all(f.runs_dir);
    std::filesystem::create_directories(f.runs_dir);
    ScopedEnv posix("POSIXLY_CORRECT", "1");
    std::string result = f.Turn(row.line);
    EXPECT_EQ(RecordedRuns(f.runs_dir), row.ran)
        << ::testing::PrintToString(row.line) << " answered: " << result;
    EXPECT_EQ(WorkspaceTree(f.ws), before) << row.line;
  }
  EXPECT_EQ(f.Asked(), 0u);
}

}  // namespace
}  // namespace kestrune::control
