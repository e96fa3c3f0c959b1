// The parser against bash itself: for every command the parser accepts, bash runs the
// same text with the program replaced by a helper that prints its arguments, and the
// printed words must equal the parser's words exactly.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "base/env.h"
#include "shellparse/shellparse.h"

extern char** environ;

namespace kestrune::shellparse {
namespace {

using Words = std::vector<std::string>;

struct Ran {
  std::string out;
  int status = -1;
};

// Runs bash with the given arguments in dir, with a small fixed environment, and
// returns its standard output.
Ran RunBash(const std::vector<std::string>& args, const std::string& dir,
            const std::string& home = "/nonexistent-home") {
  std::vector<std::string> argv_s = {"/bin/bash"};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string e1 = "PATH=/usr/bin:/bin", e2 = "LC_ALL=C", e3 = "HOME=" + home;
  char* envp[] = {e1.data(), e2.data(), e3.data(), nullptr};

  int fds[2];
  if (pipe(fds) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  posix_spawn_file_actions_addclose(&fa, fds[1]);
  posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  pid_t pid = 0;
  int rc = posix_spawn(&pid, "/bin/bash", &fa, nullptr, argv.data(), envp);
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  Ran ran;
  if (rc != 0) {
    close(fds[0]);
    return ran;
  }
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) ran.out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  waitpid(pid, &ran.status, 0);
  return ran;
}

// Undoes the escaping of the helper: one argument per line.
Words ParseHelperLines(std::string_view out) {
  Words words;
  std::string cur;
  for (size_t i = 0; i < out.size(); ++i) {
    char c = out[i];
    if (c == '\n') {
      words.push_back(cur);
      cur.clear();
    } else if (c == '\\' && i + 1 < out.size()) {
      cur.push_back(out[++i] == 'n' ? '\n' : '\\');
    } else {
      cur.push_back(c);
    }
  }
  return words;
}

std::string ShellQuote(const std::string& s) {
  return "'" + s + "'";
}

class Differential : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/shellparse-diff-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;  // empty, so that no glob matches and every glob stays literal
  }
  void TearDown() override {
    std::filesystem::remove_all(dir_);
    std::filesystem::remove(dir_ + ".cases");
  }

  // One bash reads the commands, NUL-separated, and runs each through eval, which
  // parses a text exactly as "bash -c" does; a line "\x1e" closes each output.
  std::vector<std::string> RunBatch(const std::vector<std::string>& commands,
                                    const std::string& preamble = {},
                                    const std::string& home = "/nonexistent-home") {
    std::string cases_path = dir_ + ".cases";
    {
      std::ofstream out(cases_path, std::ios::binary);
      for (const auto& c : commands) out << c << '\0';
    }
    std::string script = preamble +
                         "while IFS= read -r -d '' c; do eval -- \"$c\"; printf '\\036\\n'; done < " +
                         ShellQuote(cases_path);
    Ran ran = RunBash({"-c", script}, dir_, home);
    std::vector<std::string> outputs;
    std::string cur;
    size_t pos = 0;
    while (pos < ran.out.size()) {
      size_t nl = ran.out.find('\n', pos);
      if (nl == std::string::npos) nl = ran.out.size();
      std::string_view line(ran.out.data() + pos, nl - pos);
      if (line == "\x1e") {
        outputs.push_back(cur);
        cur.clear();
      } else {
        cur.append(line);
        cur.push_back('\n');
      }
      pos = nl + 1;
    }
    return outputs;
  }

  // What bash printed for each command against the parser's words; the first ten
  // differences are reported.
  static void ExpectBashWords(const std::vector<std::string>& shown, const std::vector<std::string>& outputs,
                              const std::vector<Words>& expected) {
    ASSERT_EQ(outputs.size(), expected.size());
    int mismatches = 0;
    for (size_t i = 0; i < outputs.size() && mismatches < 10; ++i) {
      Words got = ParseHelperLines(outputs[i]);
      if (got != expected[i]) {
        ++mismatches;
        ADD_FAILURE() << "command: " << ::testing::PrintToString(shown[i])
                      << "\nbash:    " << ::testing::PrintToString(got)
                      << "\nparser:  " << ::testing::PrintToString(expected[i]);
      }
    }
  }

  std::string dir_;
  std::string helper_ = KESTRUNE_PRINTARGS;
};

TEST_F(Differential, HandwrittenCorpusMatchesBash) {
  const char* corpus[] = {
      "git log -n 3",
      "\"git\" 'log' --oneline",
      "echo 'a b' \"c d\" e\\ f",
      "echo a'b'\"c\"d",
      "echo \"\\$x \\n \\\\ \\\" \\` \\a\"",
      "echo 'a\\nb\\'",
      "echo \\a\\$\\'\\\"\\\\",
      "echo '' \"\" x",
      "echo $'a\\tb\\x41\\101\\'c\\\\'",
      "echo $'\\a\\b\\e\\E\\f\\n\\r\\t\\v\\?\\\"'",
      "echo $'\\z\\x\\q' $'\\x4a\\x4G' $'\\1\\12\\123\\1234'",
      "echo $'\\cA\\cz'",
      "echo $'a\\\nb'",
      "echo $\"plain text\"",
      "echo a\\\nb",
      "echo a \\\n b",
      "echo \"a\\\nb\"",
      "echo 'a\\\nb'",
      "echo a#b # comment",
      "echo *.nomatch ? [ab] ]",
      "echo {} @{u} a{b}c a\"{\"b,c} \\{a,b}",
      "echo $ a$ $/ \"$\" $% $=x",
      "echo = a=b x==y",
      "echo trailing\\",
      "echo tab\there",
      "echo \"it's\" 'say \"hi\"'",
      "echo \"\\'\"",
      "echo !x a!b",
      "echo -- -n --x=y",
      "echo \"multi\nline\" 'also\nthis'",
      "echo a\\ \\ b",
      "echo \\#notcomment x#y",
      "echo \\*",
      "echo \"\"'' x\"\"y",
      "printf %s\\\\n a",
      "echo ''\"'\"''",
      "echo \\\n",
      "grep -rn \"TODO(\" src",
      "find . -name '*.go' -print",
      "echo é ü 中文",
      "echo x[a b] c[ in ]] then {fd} a\r",
  };
  for (const char* cmd : corpus) {
    auto words = StaticFields(cmd);
    ASSERT_TRUE(words.has_value()) << cmd << ": " << words.error().Text();
    ASSERT_FALSE(words->empty()) << cmd;
    Ran ran = RunBash({"-c", ShellQuote(helper_) + " " + cmd}, dir_);
    ASSERT_TRUE(WIFEXITED(ran.status) && WEXITSTATUS(ran.status) == 0) << cmd;
    EXPECT_EQ(ParseHelperLines(ran.out), *words) << cmd;
  }
}

// A word that bash takes as a pattern is replaced by the names of matching files; any
// other word stays as StaticWord reads it even when a file would match its text.
TEST_F(Differential, GlobPatternsAreTheWordsBashExpands) {
  struct Case {
    const char* word;
    const char* file;  // a file the word matches if bash takes it as a pattern
    bool pattern;
  } cases[] = {
      {"*", "-delete", true},  {"a?", "ab", true},    {"[ab]", "a", true},        {"[!a]", "b", true},
      {"\"a\"*", "ab", true},  {"a[]b]", "ab", true}, {"x\"y\"[z]", "xyz", true}, {"[", "[", false},
      {"a[b", "a[b", false},   {"]", "]", false},     {"\\*", "x", false},        {"'*'", "x", false},
      {"\"a?\"", "ab", false}, {"$'*'", "x", false},  {"a[x\"]\"", "ax", false},  {"x\\[ab]", "xa", false},
      {"]a[", "]a[", false},   {"a\\?", "ab", false},
  };
  for (const auto& c : cases) {
    auto file = ParseBash(std::string("echo ") + c.word);
    ASSERT_TRUE(file.has_value()) << c.word;
    const Word* word = &file->stmts[0].cmd->args[1];
    EXPECT_EQ(IsGlobPattern(word), c.pattern) << c.word;
    EXPECT_EQ(HasGlobPattern(std::string("echo ") + c.word), c.pattern) << c.word;

    std::string sub = dir_ + "/" + std::to_string(&c - cases);
    ASSERT_TRUE(std::filesystem::create_directory(sub));
    std::ofstream(sub + "/" + c.file).put('x');
    Ran ran = RunBash({"-c", ShellQuote(helper_) + " " + c.word}, sub);
    auto value = StaticWord(word);
    ASSERT_TRUE(value.has_value()) << c.word;
    Words want = {c.pattern ? std::string(c.file) : *value};
    EXPECT_EQ(ParseHelperLines(ran.out), want) << c.word;
  }
  EXPECT_TRUE(HasGlobPattern("ls 'a' && cat x >*.log"));
  EXPECT_TRUE(HasGlobPattern("echo 'unclosed"));
  EXPECT_FALSE(HasGlobPattern("find . -name '*.go'"));
}

// Random texts built from fragments that stress quoting, escapes and continuations;
// every text the parser accepts is run by one bash process.
TEST_F(Differential, GeneratedCorpusMatchesBash) {
  const std::vector<std::string> fragments = {
      "a",      "b",          " ",          "  ",       "\t",       "'x y'",      "''",     "\"q\"",
      "\"\"",   "\"a\\\"b\"", "\"\\$\"",    "\"\\n\"",  "\\ ",      "\\\\",       "\\'",    "\\\"",
      "$'\\n'", "$'\\x41'",   "$'\\''",     "$'\\101'", "\\\n",     "\"a\\\nb\"", "#",      " #c",
      "=",      "x=y",        "*",          "?",        "[",        "]",          "{",      "}",
      ",",      "..",         "{a,b}",      "-",        "--x",      "$",          "\"$\"",  "!",
      "%",      "^",          ":",          "@",        "+",        "\\t",        "'\\'",   "\"'\"",
      "'\"'",   "$\"d\"",     "\\\\\n",     "'a\nb'",   "\"\\\\\"", "$'\\\\'",    "$'\\e'", "\\$",
      "\\`",    "$x",         "\"$y\"",     "`z`",      "\\\n\\\n", "'",          "\"",     "$'",
      "\\{",    "\\}",        "{,}",        "$'\\c'",   "\"\\a\"",  "a\\",        "$'\\x'", "{x}",
      "y,-z}",  "a{}",        "$'\\x{41}'",
  };
  std::mt19937 rng(20261215);
  std::uniform_int_distribution<size_t> pick(0, fragments.size() - 1);
  std::uniform_int_distribution<int> len(1, 7);

  std::vector<std::pair<std::string, Words>> accepted;
  for (int i = 0; i < 3000 && accepted.size() < 800; ++i) {
    std::string cmd = "echo ";
    for (int k = len(rng); k > 0; --k) cmd += fragments[pick(rng)];
    auto words = StaticFields(cmd);
    if (!words.has_value()) continue;
    accepted.emplace_back(cmd, std::move(*words));
  }
  ASSERT_GT(accepted.size(), 400u);

  std::vector<std::string> commands;
  for (const auto& [cmd, words] : accepted) commands.push_back(ShellQuote(helper_) + " " + cmd);
  std::vector<std::string> outputs = RunBatch(commands);
  ASSERT_EQ(outputs.size(), accepted.size());
  int mismatches = 0;
  for (size_t i = 0; i < accepted.size() && mismatches < 10; ++i) {
    Words got = ParseHelperLines(outputs[i]);
    if (got != accepted[i].second) {
      ++mismatches;
      ADD_FAILURE() << "command: " << ::testing::PrintToString(accepted[i].first)
                    << "\nbash:    " << ::testing::PrintToString(got)
                    << "\nparser:  " << ::testing::PrintToString(accepted[i].second);
    }
  }
}

// Tildes, with HOME set to a fixture path in bash and here: at the start of a word,
// after "=" and ":" in words shaped like assignments and in assignment values, quoted
// and escaped, with user names from the password database.
TEST_F(Differential, TildeFormsMatchBash) {
  const std::string home = dir_ + "/home dir";
  ScopedEnv scoped("HOME", home);
  const std::vector<std::string> fragments = {
      "~",      "~",   "~/",    "/",  "a",    "=",  ":", "a=", "PATH=", "x:",
      "'~'",    "\\~", "\"~\"", "''", "\"\"", "\\", "+", "-",  "root",  "nosuchuserkx",
      "--opt=", "+=",  "b",     ".",  "\\\n", " ",
  };
  std::mt19937 rng(1215);
  auto pick = [&]() {
    return fragments[std::uniform_int_distribution<size_t>(0, fragments.size() - 1)(rng)];
  };
  std::vector<std::string> commands, texts;
  std::vector<Words> expected;
  auto add = [&](const std::string& args) {
    auto words = StaticFields("x " + args);
    if (!words) return;
    texts.push_back(args);
    commands.push_back(ShellQuote(helper_) + " " + args);
    expected.emplace_back(words->begin() + 1, words->end());
  };
  for (const char* fixed :
       {"~",        "~/x",          "~root",       "~root/.ssh", "~nosuchuserkx/x", "a=~/y", "a=b:~/c",
        "a+=~",     "--prefix=~/x", "x~",          "~'/x'",      "~\"\"",           "\\~/x", "a=~:~/b::~",
        "a=\"\":~", "A1_=x=~",      "a=~root:~/b", "~/'*'",      "~root\\x",        "~:",    "~:/x",
        "~root:x",  "~:~/b"}) {
    add(fixed);
  }
  for (int i = 0; i < 3000 && commands.size() < 250; ++i) {
    std::string args;
    for (int k = std::uniform_int_distribution<int>(1, 5)(rng); k > 0; --k) args += pick();
    add(args);
  }
  ASSERT_GT(commands.size(), 150u);
  ExpectBashWords(texts, RunBatch(commands, {}, home), expected);

  // Assignment values: bash stores the expanded value.
  std::vector<std::string> values = {"~/y", "b:~/c:~", "~root", "x~", "'~'", "~\"\"/x", "=~", "a=~/b"};
  commands.clear();
  expected.clear();
  for (const auto& v : values) {
    auto r = ParseStaticCommand("V=" + v + " true", true, false);
    ASSERT_TRUE(r.has_value()) << v;
    commands.push_back("V=" + v + "; " + ShellQuote(helper_) + " \"$V\"");
    expected.push_back({r->assignments[0].substr(2)});
  }
  ExpectBashWords(values, RunBatch(commands, {}, home), expected);

  // The shell's directory stack is not in the text.
  for (const char* t : {"echo ~+", "echo ~-", "echo ~1", "echo ~+2/x", "echo a=~-"})
    EXPECT_FALSE(StaticFields(t)) << t;
}

// Chains of commands: the simple commands that SplitTopLevel finds, read with
// StaticFields, must be exactly the commands bash runs, in order. Only separators
// after which every command runs are used (";", "&&", newlines), with comments and
// continuations between them.
TEST_F(Differential, ChainSegmentsMatchBash) {
  const std::vector<std::string> words = {"a",      "'b c'", "\"d\"", "e\\ f", "$'g\\n'",
                                          "h\\\ni", "#j",    "k#l",   "{m}"};
  const std::vector<std::string> seps = {";",        " ; ",  " && ",  "\n",       " # note\n",
                                         " \\\n&& ", "&&\n", ";\n\n", " # x \\\n"};
  std::mt19937 rng(4242);
  auto pick = [&](const std::vector<std::string>& v) {
    return v[std::uniform_int_distribution<size_t>(0, v.size() - 1)(rng)];
  };
  std::vector<std::string> commands;
  std::vector<Words> expected;
  for (int i = 0; i < 400; ++i) {
    std::string text;
    int n = std::uniform_int_distribution<int>(1, 4)(rng);
    for (int k = 0; k < n; ++k) {
      if (k > 0) text += pick(seps);
      text += ShellQuote(helper_);
      for (int w = std::uniform_int_distribution<int>(0, 3)(rng); w > 0; --w) text += " " + pick(words);
    }
    TopLevelSplit split = SplitTopLevel(text);
    if (!split.ok) continue;
    Words all;
    bool fine = true;
    for (const auto& seg : split.segments) {
      auto got = StaticFields(seg);
      if (!got || got->empty() || (*got)[0] != helper_) {
        fine = false;
        break;
      }
      all.insert(all.end(), got->begin() + 1, got->end());
    }
    if (!fine) continue;
    commands.push_back(text);
    expected.push_back(std::move(all));
  }
  ASSERT_GT(commands.size(), 200u);
  ExpectBashWords(commands, RunBatch(commands), expected);
}

// Texts whose first words vary, to reach what bash reads differently in command
// position (reserved words, "name[" subscripts, "{name}>" descriptors). Every builtin
// that a text could name is disabled and PATH finds nothing, so bash hands each simple
// command to command_not_found_handle, which prints its words and a separator line.
TEST_F(Differential, CommandPositionsMatchBash) {
  const std::vector<std::string> fragments = {
      "a",     "b",    "x",     " ",     "\t",        "\n",     ";",    " && ",    "#",
      "# c\n", "\\\n", "'q r'", "\"s\"", "\\ ",       "$'\\n'", "=",    "x=y",     "{",
      "}",     "{ ",   "} ",    "!",     "! ",        "in",     " in ", "]]",      "then",
      "do",    "[[",   "[",     "]",     "x[",        "[a b]",  "a[",   "b]=1",    "]=1 ",
      "{fd}",  "\\[",  "\\]",   "'['",   "x[a b]=1 ", "time ",  "case", "coproc ", "function ",
      "esac",  "fi",   "-",     "\r",    "\xc3\xa9",  "\\{",    "'#'",  "$\"d\"",  ":",
  };
  std::mt19937 rng(7151);
  auto pick = [&]() {
    return fragments[std::uniform_int_distribution<size_t>(0, fragments.size() - 1)(rng)];
  };
  std::vector<std::string> commands;
  std::vector<std::string> expected;
  for (int i = 0; i < 4000 && commands.size() < 700; ++i) {
    std::string text;
    for (int k = std::uniform_int_distribution<int>(1, 8)(rng); k > 0; --k) text += pick();
    TopLevelSplit split = SplitTopLevel(text);
    if (!split.ok || split.segments.empty()) continue;
    std::string want;
    bool fine = true;
    for (const auto& seg : split.segments) {
      auto got = StaticFields(seg);
      if (!got || got->empty()) {
        fine = false;
        break;
      }
      for (const auto& w : *got) {
        for (char c : w) want += c == '\\' ? "\\\\" : c == '\n' ? "\\n" : std::string(1, c);
        want += '\n';
      }
      want += "\x1f\n";
    }
    if (!fine) continue;
    commands.push_back(text);
    expected.push_back(std::move(want));
  }
  ASSERT_GT(commands.size(), 300u);

  std::string preamble =
      "command_not_found_handle() { " + ShellQuote(helper_) + " \"$@\" $'\\x1f'; }\n" +
      "for b in $(compgen -b); do case $b in enable|eval|read|printf) ;; *) enable -n \"$b\";; esac; done\n" +
      "PATH=/nonexistent\n";
  std::vector<std::string> outputs = RunBatch(commands, preamble);
  ASSERT_EQ(outputs.size(), commands.size());
  int mismatches = 0;
  for (size_t i = 0; i < commands.size() && mismatches < 10; ++i) {
    if (outputs[i] != expected[i]) {
      ++mismatches;
      ADD_FAILURE() << "command: " << ::testing::PrintToString(commands[i])
                    << "\nbash:    " << ::testing::PrintToString(outputs[i])
                    << "\nparser:  " << ::testing::PrintToString(expected[i]);
    }
  }
}

// The builtins the installed bash has are all known as bash's own, so that a word
// one of them evaluates is never taken for a program's plain argument; a program
// named by a path, or in other case, is not one.
TEST_F(Differential, BuiltinsAreTheOnesBashHas) {
  Ran ran = RunBash({"-c", "compgen -b"}, dir_);
  ASSERT_EQ(ran.status, 0);
  std::vector<std::string> names;
  for (size_t at = 0, nl; (nl = ran.out.find('\n', at)) != std::string::npos; at = nl + 1) {
    names.push_back(ran.out.substr(at, nl - at));
  }
  ASSERT_FALSE(names.empty());
  for (const auto& name : names) EXPECT_TRUE(IsBashBuiltin(name)) << name;
  for (std::string_view other : {"ls", "env", "/usr/bin/test", "./test", "TEST", "Printf", "sudo", ""}) {
    EXPECT_FALSE(IsBashBuiltin(other)) << other;
  }
}

}  // namespace
}  // namespace kestrune::shellparse
