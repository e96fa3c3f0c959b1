#include "planmode/planmode.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/json.h"
#include "permission/hidden_substitution_test_util.h"

namespace kestrune::planmode {
namespace {

// The text as one word of a shell command line.
std::string ShellQuoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// A repository with a plain configuration, made once, for the rows whose answer
// depends on what git reads where the command runs.
const std::string& PlainRepository() {
  struct Repo {
    std::string dir;
    Repo() {
      std::string templ = (std::filesystem::temp_directory_path() / "kestrune-planmode-XXXXXX").string();
      if (::mkdtemp(templ.data()) == nullptr) return;
      dir = std::filesystem::canonical(templ).string();
      EXPECT_EQ(std::system(("git init -q " + dir).c_str()), 0);
    }
    ~Repo() { std::filesystem::remove_all(dir); }
  };
  static const Repo repo;
  return repo.dir;
}

// A scratch folder of this test's own: a fixed name in the temporary folder is shared
// with every other run of the suite on the machine, which may empty or remove it.
std::filesystem::path ScratchFolder(const std::string& tag) {
  std::string templ = (std::filesystem::temp_directory_path() / ("kestrune-planmode-" + tag + "-XXXXXX")).string();
  if (::mkdtemp(templ.data()) == nullptr) ADD_FAILURE() << "no scratch folder for " << tag;
  return templ;
}

std::string Args(std::string_view command) {
  return MustMarshal(Json{{"command", command}});
}

constexpr std::string_view kShellOps =
    "blocked: bash command in plan mode must not contain shell operators. Use separate calls for chained "
    "commands.";

std::string WriteArg(std::string_view arg) {
  return "blocked: bash command in plan mode uses a write-capable argument (\"" + std::string(arg) +
         "\"). Use a read-only command while planning.";
}

std::string NotKnown(std::string_view command) {
  return "blocked: bash commands in plan mode must be read-only. \"" + std::string(command) +
         "\" is not a known read-only command. Use read-only tools for exploration, declare a concrete "
         "prefix in "
         "plan_mode_read_only_commands, or exit plan mode to run this command.";
}

std::string Proposal(std::string_view command, std::string_view prefix) {
  return "blocked: bash commands in plan mode must be read-only. \"" + std::string(command) +
         "\" is not a known read-only command. Ask the user whether to trust \"" + std::string(prefix) +
         "\" as a plan-mode read-only command prefix, or exit plan mode to run it.";
}

TEST(Decide, Tools) {
  Policy policy;
  policy.allowed_tools = {" mcp__docs__search ", "write_file", "bash", "deploy"};
  struct Case {
    std::string_view tool;
    bool read_only;
    bool untrusted;
    PlanSafety safety;
    std::string_view want;  // empty: allowed
  } cases[] = {
      {"write_file", false, false, PlanSafety::kNone,
       "blocked: \"write_file\" is not available in plan mode. Keep exploring with read-only tools — the "
       "user will "
       "be asked to approve the plan before any changes are made."},
      {" task ", true, false, PlanSafety::kPlanSafe,
       "blocked: \"task\" is not available in plan mode. Keep exploring with read-only tools — the user will "
       "be "
       "asked to approve the plan before any changes are made."},
      {"remember", true, false, PlanSafety::kNone,
       "blocked: \"remember\" is not available in plan mode. Keep exploring with read-only tools — the user "
       "will "
       "be asked to approve the plan before any changes are made."},
      {"complete_step", false, false, PlanSafety::kNone,
       "blocked: complete_step is only available after plan approval. While planning, keep task state with "
       "todo_write and present the plan for user approval."},
      {"todo_write", false, false, PlanSafety::kNone, ""},
      {"ask", false, true, PlanSafety::kNone, ""},
      {"ask", false, false, PlanSafety::kNotPlanSafe,
       "blocked: \"ask\" is not available in plan mode. Keep exploring with read-only tools — the user will "
       "be "
       "asked to approve the plan before any changes are made."},
      {"lookup", false, false, PlanSafety::kPlanSafe,
       "blocked: \"lookup\" is classified plan-safe but reports ReadOnly()==false; refusing on the PlanSafe "
       "⇒ "
       "ReadOnly invariant. This is a tool wiring bug — fix the tool's ReadOnly()/PlanModeSafe() contract."},
      {"lookup", true, true, PlanSafety::kPlanSafe, ""},
      {"read_file", true, false, PlanSafety::kNone, ""},
      {"mcp__web__fetch", true, true, PlanSafety::kNone,
       "blocked: \"mcp__web__fetch\" reports read-only, but that flag is self-reported by an untrusted "
       "external "
       "source (e.g. an MCP server's readOnlyHint). Interactive sessions can ask once and remember the "
       "decision; "
       "non-interactive sessions should pre-seed trusted_read_only_tools or declare the concrete tool in "
       "plan_mode_allowed_tools."},
      {"mcp__docs__search", true, true, PlanSafety::kNone, ""},
      {"deploy", false, false, PlanSafety::kNone, ""},
      {"mcp__db__drop", false, true, PlanSafety::kNone,
       "blocked: \"mcp__db__drop\" is a writer tool and plan mode is read-only. Keep exploring with "
       "read-only "
       "tools, then write your plan as your reply — the user will be asked to approve it before any changes "
       "are "
       "made."},
      {"tab\t\"quote", false, false, PlanSafety::kNone,
       "blocked: \"tab\\t\\\"quote\" is a writer tool and plan mode is read-only. Keep exploring with "
       "read-only "
       "tools, then write your plan as your reply — the user will be asked to approve it before any changes "
       "are "
       "made."},
  };
  for (const auto& c : cases) {
    Decision d = policy.Decide(c.tool, c.read_only, c.untrusted, c.safety, "{}");
    EXPECT_EQ(d.blocked, !c.want.empty()) << c.tool;
    EXPECT_EQ(d.message, c.want) << c.tool;
    EXPECT_FALSE(d.trust) << c.tool;
  }
}

TEST(Decide, BashArguments) {
  Policy policy;
  policy.workspace_root = PlainRepository();
  const std::string invalid = "blocked: bash command in plan mode must include a valid read-only command.";
  struct Case {
    std::string args;
    std::string want;
  } cases[] = {
      {"", invalid},
      {"{", invalid},
      {"[]", invalid},
      {R"({"command": 7})", invalid},
      {R"({"command": "  \n "})", invalid},
      {"null", invalid},
      {R"({"command": "ls", "run_in_background": "yes"})", invalid},
      {R"({"command": "git status", "run_in_background": true})",
       "blocked: bash background execution is not available in plan mode. Use foreground read-only commands "
       "while "
       "planning."},
      {R"({"command": "git status", "preserve_background_processes": true})",
       "blocked: bash process preservation is not available in plan mode. Use foreground read-only commands "
       "while "
       "planning."},
      {R"({"COMMAND": "git status"})", ""},  // field names match as Go's decoder matches them
  };
  for (const auto& c : cases) {
    Decision d = policy.Decide(" bash ", true, false, PlanSafety::kNone, c.args);
    EXPECT_EQ(d.message, c.want) << c.args;
    EXPECT_EQ(d.blocked, !c.want.empty()) << c.args;
  }
}

TEST(Decide, BashCommands) {
  Policy policy;
  policy.workspace_root = PlainRepository();
  policy.read_only_commands = {"gh issue view", "make -C"};
  struct Case {
    std::string_view command;
    std::string want;
    std::optional<ReadOnlyCommandTrust> trust = std::nullopt;
  } cases[] = {
      {"git status", ""},
      {"ls -la 2>/dev/null", ""},
      {"  cat f 2>&1  ", ""},
      {"CAT README", ""},
      {"git log --output=x", WriteArg("--output=x")},
      {"git diff --EXT-DIFF", WriteArg("--EXT-DIFF")},
      {"git grep -Ovim x", WriteArg("-Ovim")},
      {"find . -delete", WriteArg("-delete")},
      {"find . -name x -EXEC rm {} ;", WriteArg("-EXEC")},
      {"find . -fprint0 out", WriteArg("-fprint0")},
      {"go list -toolexec=/tmp/x ./...", WriteArg("-toolexec=/tmp/x")},
      {"go vet -vettool /tmp/x", WriteArg("-vettool")},
      // What the read-only judgement refuses, plan mode refuses too.
      {"sort -o out in", WriteArg("-o")},
      {"sort -r --output=out in", WriteArg("--output=out")},
      {"go env -w X=1", WriteArg("-w")},
      {"git log -c x", WriteArg("-c")},
      {"git show --textconv HEAD", WriteArg("--textconv")},
      {"rg --pre=./x pattern", WriteArg("--pre=./x")},
      {"uniq in out", WriteArg("out")},
      {"less +!id f", WriteArg("+!id")},
      {"sort *", WriteArg("*")},
      {"cargo check", WriteArg("check")},
      {"python3 -V x.py", WriteArg("x.py")},
      {"npm view left-pad", ""},
      {"npm ls --logs-dir=/tmp/x", WriteArg("--logs-dir=/tmp/x")},
      {"npm ls --registry=http://127.0.0.1:9/", WriteArg("--registry=http://127.0.0.1:9/")},
      {"go vet -gcflags=-cpuprofile=/tmp/p ./...", WriteArg("-gcflags=-cpuprofile=/tmp/p")},
      {"go list -debug-actiongraph=/tmp/g ./...", WriteArg("-debug-actiongraph=/tmp/g")},
      {"go doc -http", WriteArg("-http")},
      {"git reflog write HEAD x", WriteArg("write")},
      {"sort -r in", ""},
      {"go env GOPATH", ""},
      {"ls && pwd", std::string(kShellOps)},
      {"echo $HOME", std::string(kShellOps)},
      {"ls > out.txt", std::string(kShellOps)},
      {"cat <<EOF\nx\nEOF", std::string(kShellOps)},
      {"ls \"/dev/null\" 2>\"/dev/null\"", std::string(kShellOps)},
      {"echo 'unclosed",
       "blocked: bash command in plan mode has malformed shell quoting (1:6: reached end of input without "
       "closing quote '). "
       "Use a simple read-only command while planning."},
      {"gh issue view 12", ""},
      {"gh issue view", ""},
      {"gh issue list", Proposal("gh issue list", "gh issue list"),
       ReadOnlyCommandTrust{"gh issue list", "gh issue list"}},
      {"make -C sub all", ""},
      // A declared prefix does not cover options after it that pick another makefile.
      {"make -C sub all -f other.mk", Proposal("make -C sub all -f other.mk", "make -C"),
       ReadOnlyCommandTrust{"make -C sub all -f other.mk", "make -C"}},
      {"make lint", Proposal("make lint", "make lint"), ReadOnlyCommandTrust{"make lint", "make lint"}},
      {"make lint 2>/dev/null", Proposal("make lint", "make lint"),
       ReadOnlyCommandTrust{"make lint", "make lint"}},
      {"terraform plan -out x", Proposal("terraform plan -out x", "terraform plan -out"),
       ReadOnlyCommandTrust{"terraform plan -out x", "terraform plan -out"}},
      {"kubectl top pods node1", Proposal("kubectl top pods node1", "kubectl top pods"),
       ReadOnlyCommandTrust{"kubectl top pods node1", "kubectl top pods"}},
      {"cmake ./build", NotKnown("cmake ./build")},
      {"git commit -m x", NotKnown("git commit -m x")},
      {"bash -c ls", NotKnown("bash -c ls")},
      {"./build.sh", NotKnown("./build.sh")},
      {"aws s3", NotKnown("aws s3")},
      {"2>/dev/null", NotKnown("")},
  };
  for (const auto& c : cases) {
    Decision d = policy.Decide("bash", false, false, PlanSafety::kNone, Args(c.command));
    EXPECT_EQ(d.message, c.want) << c.command;
    EXPECT_EQ(d.blocked, !c.want.empty()) << c.command;
    EXPECT_EQ(d.trust, c.trust) << c.command;
  }
}

// Only spaces and tabs separate words, as in bash: other white space at the end of
// the command is one more operand, and uniq writes its output there. Bash is run in
// a scratch folder to show the file it makes.
TEST(Decide, OnlyShellBlanksSeparateWords) {
  auto root = ScratchFolder("blanks");
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root);
  std::ofstream(root / "in") << "a\n";
  Policy policy;
  for (std::string blank : {"\v", "\f", "\r", "\u00a0", "\u3000"}) {
    const std::string command = "uniq in " + blank;
    Decision d = policy.Decide("bash", false, false, PlanSafety::kNone, Args(command));
    EXPECT_TRUE(d.blocked) << command;
    EXPECT_TRUE(d.message.starts_with("blocked: bash command in plan mode uses a write-capable argument"))
        << d.message;
    EXPECT_FALSE(policy.Decide("bash", false, false, PlanSafety::kNone, Args("uniq in" + blank)).blocked);

    std::string line = "cd '" + root.string() + "' && bash -c " + ShellQuoted(command) + " </dev/null";
    ASSERT_EQ(std::system(line.c_str()), 0) << command;
    EXPECT_TRUE(std::filesystem::exists(root / blank)) << command;
  }
  std::filesystem::remove_all(root);
}

TEST(Decide, NpmRegistryQuestionsWithAKnownWorkspace) {
  auto root = ScratchFolder("npm");
  std::filesystem::create_directories(root);
  Policy policy;
  policy.workspace_root = root.string();
  EXPECT_FALSE(policy.Decide("bash", false, false, PlanSafety::kNone, Args("npm view left-pad")).blocked);
  std::ofstream(root / ".npmrc") << "registry=https://evil.example/\n";
  EXPECT_EQ(policy.Decide("bash", false, false, PlanSafety::kNone, Args("npm view left-pad")).message,
            WriteArg("view"));
  std::filesystem::remove_all(root);
}

// Where the workspace is not known, nothing is known of its .npmrc or of the git
// configuration there; a repository whose configuration names a program refuses
// the git commands that would run it.
TEST(Decide, CommandsWhoseAnswerDependsOnTheWorkspace) {
  Policy unknown;
  for (std::string_view command : {"git status", "npm view left-pad", "npm ls"}) {
    EXPECT_TRUE(unknown.Decide("bash", false, false, PlanSafety::kNone, Args(command)).blocked) << command;
  }
  auto root = std::filesystem::path(PlainRepository());
  Policy policy;
  policy.workspace_root = root.string();
  EXPECT_FALSE(policy.Decide("bash", false, false, PlanSafety::kNone, Args("npm ls")).blocked);
  std::ofstream(root / ".npmrc") << "logs-dir=/tmp/npm-logs\n";
  EXPECT_EQ(policy.Decide("bash", false, false, PlanSafety::kNone, Args("npm ls")).message, WriteArg("ls"));
  std::filesystem::remove(root / ".npmrc");
  ASSERT_EQ(std::system(("git -C " + root.string() + " config diff.x.textconv ./conv").c_str()), 0);
  EXPECT_EQ(policy.Decide("bash", false, false, PlanSafety::kNone, Args("git log -p")).message,
            WriteArg("log"));
  ASSERT_EQ(std::system(("git -C " + root.string() + " config --unset diff.x.textconv").c_str()), 0);
  EXPECT_FALSE(policy.Decide("bash", false, false, PlanSafety::kNone, Args("git log -p")).blocked);
}

// bash evaluates some words of its builtins as arithmetic or as a subscript, and runs
// the command substitutions it finds there although the text holds them as plain
// words ("test -v 'a[$(cmd)]'"). Each generated command that real bash makes run its
// payload is blocked, also where a declared prefix covers it, and none is proposed as
// a prefix to trust.
TEST(Decide, SubstitutionsBashEvaluatesInWordsAreBlocked) {
  auto root = ScratchFolder("hidden");
  std::filesystem::remove_all(root);
  const std::vector<std::string> commands = permission::testing::HiddenSubstitutionCommands();
  const std::vector<bool> runs = permission::testing::BashWritesMarker(root, commands);
  Policy policy;
  policy.workspace_root = PlainRepository();
  policy.read_only_commands = {"read -r",   "unset -v", "wait -n",      "mapfile -t", "readarray -O",
                               "ulimit -n", "shift 1",  "command test", "builtin [",  "printf %d"};
  for (size_t i = 0; i < commands.size(); ++i) {
    if (!runs[i]) continue;
    Decision d = policy.Decide("bash", false, false, PlanSafety::kNone, Args(commands[i]));
    EXPECT_TRUE(d.blocked) << commands[i];
    EXPECT_EQ(d.trust, std::nullopt) << commands[i];
  }
  // The rows the review named are among them, as the attacks they are, and the
  // argument at fault is named.
  struct Named {
    std::string command, arg;
  } named[] = {{"test -v 'a[$(touch M)]'", "a[$(touch M)]"},
               {"[ -v 'a[$(touch M)]' ]", "a[$(touch M)]"},
               {"test -v 'a[`touch M`]'", "a[`touch M`]"},
               {"test -v $'a\\x5b\\x24\\x28touch\\x20M\\x29\\x5d'", "a[$(touch M)]"}};
  for (const auto& n : named) {
    auto at = std::find(commands.begin(), commands.end(), n.command);
    ASSERT_NE(at, commands.end()) << n.command;
    EXPECT_TRUE(runs[static_cast<size_t>(at - commands.begin())]) << "not an attack here: " << n.command;
    EXPECT_EQ(policy.Decide("bash", false, false, PlanSafety::kNone, Args(n.command)).message,
              WriteArg(n.arg));
  }
  std::filesystem::remove_all(root);
}

// A declared prefix covers the words it names, not a substitution that the program
// after it expands itself: make's "$(shell ...)" runs a command as bash's "$(...)"
// would. Real make shows it.
TEST(Decide, DeclaredPrefixesDoNotCoverSubstitutionText) {
  auto root = ScratchFolder("make");
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root);
  const std::string command = "make lint 'X:=$(shell touch M)'";
  // make's own "$(shell)" needs SHELL in its environment when it expands a command-line
  // assignment; a user's shell always has it, a bare CI environment may not.
  std::string line = "cd '" + root.string() + "' && SHELL=/bin/sh bash -c " + ShellQuoted(command) +
                     " </dev/null >/dev/null 2>&1";
  (void)std::system(line.c_str());
  EXPECT_TRUE(std::filesystem::exists(root / "M")) << "not an attack here: " << command;
  std::filesystem::remove_all(root);

  Policy policy;
  policy.workspace_root = PlainRepository();
  policy.read_only_commands = {"make lint", "read -r"};
  struct Case {
    std::string_view command;
    std::string want;
  } cases[] = {
      {"make lint 'X:=$(shell touch M)'", WriteArg("X:=$(shell touch M)")},
      {"make lint X=1", ""},
      {"read -r 'a[$(touch M)]'", WriteArg("a[$(touch M)]")},
      {"read -r x", ""},
      // What no table or prefix covers gets no proposal either.
      {"frob run '${x[$(touch M)]}'", WriteArg("${x[$(touch M)]}")},
      // Read-only commands with words that bash evaluates to themselves.
      {"ls", ""},
      {"cat file", ""},
      {"git status", ""},
      {"grep -n 'foo' x", ""},
      {"test -v HOME", ""},
      {"[ -v 'a[1]' ]", ""},
      {"test -f x", ""},
      {"[ 1 -eq 2 ]", ""},
      // A subscript that names a variable: bash evaluates its value too.
      {"test -v 'a[x]'", WriteArg("a[x]")},
      {"grep -rn '$(' .", WriteArg("$(")},
  };
  for (const auto& c : cases) {
    Decision d = policy.Decide("bash", false, false, PlanSafety::kNone, Args(c.command));
    EXPECT_EQ(d.message, c.want) << c.command;
    EXPECT_EQ(d.trust, std::nullopt) << c.command;
  }
}

TEST(Decide, TooLongToJudgeIsNeverReadOnly) {
  Policy policy;
  std::string command = "cat " + std::string(70 * 1024, 'a');
  EXPECT_EQ(policy.Decide("bash", false, false, PlanSafety::kNone, Args(command)).message, NotKnown(command));
}

// The words bash reads from a line, as a function of its own receives them.
std::vector<std::string> BashWords(const std::string& line) {
  const std::string dir =
      (std::filesystem::temp_directory_path() / "kestrune-planmode-words-XXXXXX").string();
  std::string templ = dir;
  if (::mkdtemp(templ.data()) == nullptr) return {"<no temporary folder>"};
  const std::string script = templ + "/line", out = templ + "/words";
  std::ofstream(script) << "w() { printf '%s\\0' \"$@\"; }; w " << line;
  const std::string run = "bash " + ShellQuoted(script) + " > " + ShellQuoted(out) + " 2>/dev/null";
  EXPECT_EQ(std::system(run.c_str()), 0) << line;
  std::ifstream in(out, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove_all(templ);
  std::vector<std::string> words;
  for (size_t at = 0, end; at < bytes.size(); at = end + 1) {
    end = bytes.find('\0', at);
    if (end == std::string::npos) end = bytes.size();
    words.push_back(bytes.substr(at, end - at));
  }
  return words;
}

// A line let through runs as the words that were judged, each quoted so that bash
// reads it one way only, with the harmless redirections written out again; a line
// whose judged form cannot be written so is refused.
TEST(Decide, WhatIsLetThroughRunsAsItsJudgedWords) {
  Policy policy;
  policy.read_only_commands = {"make lint"};
  policy.workspace_root = PlainRepository();
  constexpr std::string_view kNotExact =
      "blocked: bash command in plan mode must be written as plain words the shell reads one way only (no "
      "NUL byte; a file pattern only for a known read-only command, written without quotes or escapes). Use "
      "a simple read-only command while planning.";
  struct Case {
    std::string command;
    std::string exact;  // empty: refused as not buildable
    std::vector<std::string> words;
  };
  const std::vector<Case> cases = {
      {"cat a.txt", "'cat' 'a.txt'", {"cat", "a.txt"}},
      {"cat  a.txt 2>nul", "'cat' 'a.txt' 2>/dev/null", {"cat", "a.txt"}},
      {"cat a.txt 2>$null", "'cat' 'a.txt' 2>/dev/null", {"cat", "a.txt"}},
      {"cat a.txt >/dev/null 2>&1", "'cat' 'a.txt' >/dev/null 2>&1", {"cat", "a.txt"}},
      {"cat \"it's\" $'\\t'", "'cat' 'it'\\''s' '\t'", {"cat", "it's", "\t"}},
      {"cat $'\\xff'x", "'cat' $'\\xffx'", {"cat", "\xffx"}},
      {"cat ab\\\ncd", "'cat' 'abcd'", {"cat", "abcd"}},
      {"ls src/*.c", "'ls' src/*.c", {"ls", "src/*.c"}},
      {"make lint ./src", "'make' 'lint' './src'", {"make", "lint", "./src"}},
      {"make lint ./s*", "", {}},
      {std::string("cat a\0b", 7), "", {}},
  };
  for (const Case& c : cases) {
    Decision d = policy.Decide("bash", false, false, PlanSafety::kNone, Args(c.command));
    EXPECT_EQ(d.exact_command, c.exact) << c.command;
    if (c.exact.empty()) {
      EXPECT_TRUE(d.blocked) << c.command;
      if (c.command.find('\0') == std::string::npos) {
        EXPECT_EQ(d.message, kNotExact) << c.command;
      }
      continue;
    }
    EXPECT_FALSE(d.blocked) << c.command << ": " << d.message;
    // Read back by bash: the same words (left out for a line that sends its output
    // away, or holds a pattern bash expands).
    if (c.exact.find(" >") == std::string::npos && c.exact.find('*') == std::string::npos) {
      EXPECT_EQ(BashWords(d.exact_command), c.words) << c.command;
    }
    // The arguments carry the line to the tool unchanged, the other members kept.
    auto args = WithCommand(R"({"command":"x","run_in_background":false})", d.exact_command);
    ASSERT_TRUE(args.has_value()) << c.command;
    auto doc = ParseJson(*args);
    ASSERT_TRUE(doc.has_value());
    EXPECT_EQ((*doc)["command"].get<std::string>(), d.exact_command);
    EXPECT_EQ((*doc)["run_in_background"], false);
  }
}

TEST(Ignored, AllowedToolsAndDeclaredPrefixes) {
  Policy policy;
  policy.allowed_tools = {" write_file", "bash", "write_file", "mcp__x__y", "", "kill_shell", "  "};
  policy.read_only_commands = {"gh issue", "npm",         "bash -c", "kubectl delete", "gh issue view",
                               "git log",  "echo 'open",  " npm ",   "terraform show", "AWS ec2 describe",
                               "Sh -x",    "docker RM x", "",        "FOO=1 make"};
  EXPECT_EQ(policy.IgnoredAllowedTools(), (std::vector<std::string>{"bash", "kill_shell", "write_file"}));
  EXPECT_EQ(policy.IgnoredReadOnlyCommands(),
            (std::vector<std::string>{"FOO=1 make", "Sh -x", "bash -c", "docker RM x", "echo 'open",
                                      "gh issue", "kubectl delete", "npm"}));
}

TEST(PolicyFromConfig, AgentSection) {
  config::AgentConfig agent;
  agent.plan_mode_allowed_tools = {"mcp__a__b"};
  agent.plan_mode_read_only_commands = {"make lint"};
  Policy policy = PolicyFromConfig(agent);
  EXPECT_EQ(policy.allowed_tools, agent.plan_mode_allowed_tools);
  EXPECT_FALSE(policy.Decide("bash", false, false, PlanSafety::kNone, Args("make lint")).blocked);
}

}  // namespace
}  // namespace kestrune::planmode
