/*
 * Tables of small cases pin down how a tool call turns into allow, ask or deny. The early tests
 * check the pieces: decision and rule text, byte globs, and the subjects drawn from a call's JSON
 * arguments. The later ones put them together through Decide, first for file tools and then for
 * shell commands, and finish with how one rule string matches a call or covers another rule. Rows
 * share no state: where a policy is needed, the row builds its own, so rows can be added or
 * reordered freely.
 */
#include "permission/policy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"

namespace kestrune::permission {
namespace {

using enum Decision;

// The command goes through the JSON writer because rows contain quotes and line breaks, as in the
// here-document row; pasted in raw, those would break the object. The writer supplies the
// surrounding quotes too, so ls becomes {"command":"ls"}.
std::string Cmd(const std::string& command) {
  return R"({"command":)" + Json(command).dump() + "}";
}
// Builds the one-path form of the arguments. Rows that need two paths, a list or another key write
// their JSON out by hand.
std::string PathArgs(const std::string& path) {
  return R"({"file_path":)" + Json(path).dump() + "}";
}

TEST(Decision, TextForms) {
  EXPECT_EQ(DecisionString(kAllow), "allow");
  EXPECT_EQ(DecisionString(kAsk), "ask");
  EXPECT_EQ(DecisionString(kDeny), "deny");
  // A number outside the named decisions must still give text, and text that cannot be mistaken
  // for a real decision.
  EXPECT_EQ(DecisionString(static_cast<Decision>(7)), "unknown");
  // Parsing ignores both surrounding blanks and letter case.
  EXPECT_EQ(ParseDecision(" DENY "), kDeny);
  EXPECT_EQ(ParseDecision("Allow"), kAllow);
  // Empty and unrecognised text both become ask, so a misspelt setting neither opens nor blocks
  // everything.
  EXPECT_EQ(ParseDecision(""), kAsk);
  EXPECT_EQ(ParseDecision("yolo"), kAsk);
}

// A rule is a bare tool, tool(pattern) or tool=literal. The separator that comes first picks the
// form: "Bash(FOO=1 make)" is a pattern despite its "=", and "Bash=echo a (b)" is a literal
// despite its parentheses. Blanks around the whole rule are dropped, but one right after "="
// belongs to the subject, so "x= spaced " gives " spaced".
TEST(ParseRule, Grammar) {
  struct Case {
    // Odd text is not always rejected. "Bash(unclosed" and "=x" parse as bare rules whose tool
    // name is the entire text, so they do not turn into a rule for Bash. Blank text and "(x)",
    // which has no tool before the parenthesis, fail.
    const char* text;
    bool ok;
    // Left empty in rows that must fail, where it is not compared.
    Rule want;
  } cases[] = {
      {"read_file", true, {"read_file", "", false}},
      {"  Bash(git log:*)  ", true, {"Bash", "git log:*", false}},
      {"Bash()", true, {"Bash", "", false}},
      {"read_file=src/*.txt", true, {"read_file", "src/*.txt", true}},
      {"Bash=echo a (b)", true, {"Bash", "echo a (b)", true}},
      {"Bash(FOO=1 make)", true, {"Bash", "FOO=1 make", false}},
      {"x= spaced ", true, {"x", " spaced", true}},
      {"Bash(unclosed", true, {"Bash(unclosed", "", false}},
      {"", false, {}},
      {"   ", false, {}},
      {"=x", true, {"=x", "", false}},
      {" =x", true, {"=x", "", false}},
      {"(x)", false, {}},
  };
  for (const auto& c : cases) {
    Rule got;
    // A wrong result here ends the test, since comparing the fields of a rule that did not parse
    // as expected would tell nothing. The field checks below let the loop go on.
    ASSERT_EQ(ParseRule(c.text, &got), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(got.tool, c.want.tool) << c.text;
    EXPECT_EQ(got.subject, c.want.subject) << c.text;
    EXPECT_EQ(got.literal, c.want.literal) << c.text;
  }
}

TEST(MatchGlob, Bytes) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  } cases[] = {
      {"a*", "abc", true},     {"?", "", false},           {"", "", true},           {"", "a", false},
      {"*", "", true},         {"src/*", "src/a/b", true}, {"a*c", "abxc", true},    {"a*c", "abxcd", false},
      {"*.go", "x.go", true},  {"a?c", "abc", true},       {"a*b*c", "aXbYc", true}, {"*", "*", true},
      {"a\\*", "a\\bc", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(detail::MatchGlob(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
}

// A command string takes precedence over path keys, and "pattern" counts only when no path is
// given. Paths are cleaned before duplicates are removed, so "a" and "./a" yield one subject. A
// ".." that climbs above the start survives cleaning: "src/../../etc/passwd" becomes
// "../etc/passwd", which keeps the climb visible to the policy.
TEST(Subjects, FromArguments) {
  struct Case {
    const char* args;
    // Order matters in the comparison. An empty list is the expected answer for an empty or
    // non-string command, for JSON that is not an object and for text that is not JSON; none of
    // these may throw.
    std::vector<std::string> want;
  } cases[] = {
      {R"({"command":"ls"})", {"ls"}},
      {R"({"log_path":"out.log","command":"rm -rf x"})", {"rm -rf x"}},
      {R"({"file_path":"a.txt","pattern":"x"})", {"a.txt"}},
      {R"({"path":"src","pattern":"TODO"})", {"src"}},
      {R"({"pattern":"TODO"})", {"TODO"}},
      {R"({"source_path":"a","destination_path":"b"})", {"a", "b"}},
      {R"({"source_path":"a","destination_path":"./a"})", {"a"}},
      {R"({"file_path":"src/../../etc/passwd"})", {"../etc/passwd"}},
      {R"({"notebook_path":"n.ipynb"})", {"n.ipynb"}},
      {R"({"paths":["a","b//c",""],"file_paths":["d"]})", {"a", "b/c", "d"}},
      {R"({"command":""})", {}},
      {R"({"command":5})", {}},
      {"[1,2]", {}},
      {"not json", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Subjects(c.args), c.want) << c.args;
}

TEST(Policy, RuleFormsDecideOneCall) {
  struct Case {
    // New takes the mode, then the allow, ask and deny lists in that order. The three lists have
    // the same form, so swapping two still compiles and silently changes what a row tests.
    Policy policy;
    const char* tool;
    // An owning string, because PathArgs returns a temporary; a char pointer into it would dangle
    // by the time the loop runs.
    std::string args;
    bool read_only;
    // For a call with several paths, one matching path is enough for deny or ask, but allow needs
    // them all. Moving a to b with "Edit(a)" as the allow rule still asks, because b is not
    // covered.
    Decision want;
  } cases[] = {
      // Bare rules.
      {New("ask", {"read_file"}, {}, {}), "read_file", PathArgs("a"), false, kAllow},
      {New("ask", {"read_file"}, {}, {}), "read_file", "{}", false, kAllow},
      {New("ask", {}, {}, {"read_file"}), "read_file", PathArgs("a"), true, kDeny},
      {New("allow", {}, {"read_file"}, {}), "read_file", PathArgs("a"), true, kAsk},
      {New("deny", {}, {}, {}), "read_file", PathArgs("a"), false, kDeny},
      {New("deny", {}, {}, {}), "read_file", PathArgs("a"), true, kAllow},
      // Patterns and literals; the "Edit" group.
      {New("ask", {"Edit(src/*)"}, {}, {}), "write_file", PathArgs("src/a/b.txt"), false, kAllow},
      {New("ask", {"Edit(src/*)"}, {}, {}), "read_file", PathArgs("src/a.txt"), false, kAsk},
      {New("ask", {"file_mutation(src/*)"}, {}, {}), "notebook_edit", PathArgs("src/n"), false, kAllow},
      {New("ask", {"read_file=src/*.txt"}, {}, {}), "read_file", PathArgs("src/a.txt"), false, kAsk},
      {New("ask", {"read_file=src/*.txt"}, {}, {}), "read_file", PathArgs("src/*.txt"), false, kAllow},
      {New("ask", {"read_file(src/*)"}, {}, {}), "read_file", "{}", false, kAsk},
      // Paths are cleaned before matching: a pattern cannot be escaped through "..".
      {New("ask", {"Edit(src/*)"}, {}, {}), "write_file", PathArgs("src/../../etc/passwd"), false, kAsk},
      {New("ask", {"Edit(src/*)"}, {}, {}), "write_file", PathArgs("src/./a"), false, kAllow},
      {New("ask", {}, {}, {"Edit(.env)"}), "write_file", PathArgs("src/../.env"), false, kDeny},
      // An allow rule never reaches a path that climbs out through "..".
      {New("ask", {"Edit(*)"}, {}, {}), "write_file", PathArgs("../outside"), false, kAsk},
      {New("ask", {"Edit"}, {}, {}), "write_file", PathArgs("src/../../x"), false, kAsk},
      // Deny sees every path a call names.
      {New("allow", {}, {}, {"Edit(secret/*)"}), "move_file",
       R"({"source_path":"a","destination_path":"secret/b"})", false, kDeny},
      {New("allow", {}, {"Edit(a)"}, {}), "move_file", R"({"source_path":"a","destination_path":"b"})", false,
       kAsk},
      {New("allow", {}, {}, {"Edit(secret/*)"}), "multi_edit",
       R"({"file_path":"ok","paths":["x","secret/k"]})", false, kDeny},
      {New("allow", {}, {}, {"read_file(secret/*)"}), "read_file", R"({"notebook_path":"secret/n.ipynb"})",
       false, kDeny},
      {New("ask", {"Edit(a)"}, {}, {}), "move_file", R"({"source_path":"a","destination_path":"b"})", false,
       kAsk},
      // Deny and ask hold on file systems that ignore case; allow does not widen.
      {New("allow", {}, {}, {"Edit(secret/*)"}), "write_file", PathArgs("Secret/k"), false, kDeny},
      {New("allow", {}, {}, {"read_file=.env"}), "read_file", PathArgs(".ENV"), false, kDeny},
      {New("allow", {}, {"Edit(secret/*)"}, {}), "write_file", PathArgs("SECRET/k"), false, kAsk},
      {New("ask", {"Edit(src/*)"}, {}, {}), "write_file", PathArgs("SRC/a"), false, kAsk},
  };
  for (const auto& c : cases) {
    // Decide receives the raw JSON, so these rows also exercise subject extraction and path
    // cleaning.
    EXPECT_EQ(c.policy.Decide(c.tool, c.read_only, c.args), c.want) << c.tool << " " << c.args;
  }
}

// A chain is judged by segment: one denied segment denies it all, while allowing it takes every
// segment. With "Bash(ls:*)" under mode "ask", "ls && cat f" passes because cat is read-only, but
// "ls && touch x" asks because nothing vouches for touch.
TEST(Policy, BashCommandsAndChains) {
  struct Case {
    Policy policy;
    std::string command;
    // The flag speaks for the whole command: "touch a; touch b" is allowed with it, though "touch
    // x" without it asks.
    bool read_only;
    // Deny is expected where the denied program is surely run, and ask where that is only
    // possible. In "sudo git status push", git is found but its subcommand is status, so "git
    // push" is not an exact match; both words are still present, which makes the answer uncertain.
    Decision want;
  } cases[] = {
      // A bare "Bash" allows atomic and compound commands, never unsafe ones.
      {New("ask", {"Bash"}, {}, {}), "make test", false, kAllow},
      {New("ask", {"Bash"}, {}, {}), "make && make install", false, kAllow},
      {New("allow", {"Bash"}, {}, {}), "cat <<EOF\nx\nEOF", false, kAsk},
      {New("allow", {"Bash"}, {}, {}), "(ls)", false, kAsk},
      {New("allow", {"Bash"}, {}, {}), "echo $(rm -rf x)", false, kAsk},
      {New("allow", {}, {}, {}), "", false, kAsk},
      // Deny and ask rules see every segment.
      {New("allow", {}, {}, {"Bash(rm:*)"}), "ls && rm -r build", false, kDeny},
      {New("allow", {}, {}, {"Bash(rm:*)"}), "rm -r build 2>/dev/null", false, kDeny},
      {New("allow", {}, {}, {"Bash(git push:*)"}), "git status; git push origin", false, kDeny},
      {New("allow", {}, {"Bash(git push:*)"}, {}), "ls | git push", false, kAsk},
      // Segments pass by allow rules, by being read-only, or by the mode.
      {New("ask", {"Bash(ls:*)"}, {}, {}), "ls && touch x", false, kAsk},
      {New("ask", {"Bash(ls:*)"}, {}, {}), "ls && cat f", false, kAllow},
      {New("ask", {"Bash(make:*)"}, {}, {}), "make && make install", false, kAllow},
      {New("deny", {"Bash(ls:*)"}, {}, {}), "ls; touch x", false, kDeny},
      {New("allow", {}, {}, {}), "ls; touch x", false, kAllow},
      {New("ask", {}, {}, {}), "touch a; touch b", true, kAllow},
      // Prefix forms: current and older; prefixes match whole words.
      {New("ask", {"Bash(git log:*)"}, {}, {}), "git log --oneline 2>/dev/null", false, kAllow},
      {New("ask", {"Bash(git log:*)"}, {}, {}), "git  log", false, kAllow},
      {New("ask", {"Bash(git log:*)"}, {}, {}), "git logs", false, kAsk},
      {New("ask", {"Bash(git log:*)"}, {}, {}), "git", false, kAsk},
      {New("ask", {"Bash(git log *)"}, {}, {}), "git log -p", false, kAllow},
      {New("ask", {"Bash(npm test)"}, {}, {}), "npm test", false, kAllow},
      {New("ask", {"Bash(npm test)"}, {}, {}), "npm test --watch", false, kAsk},
      {New("ask", {"bash=ls -la"}, {}, {}), "ls -la", false, kAllow},
      // The read-only flag and the read-only tables.
      {New("ask", {}, {}, {}), "cat README.md", true, kAllow},
      {New("ask", {}, {}, {}), "touch x", false, kAsk},
      {New("ask", {}, {}, {}), "ls && cat f", false, kAllow},
      {New("ask", {}, {}, {}), "ls && rg --pre sh x", false, kAsk},
      // A deny prefix holds for the program by its path or in another case.
      {New("allow", {}, {}, {"Bash(rm:*)"}), "/bin/rm -rf build", false, kDeny},
      {New("allow", {}, {}, {"Bash(rm:*)"}), "RM -rf build", false, kDeny},
      {New("allow", {}, {}, {"Bash(git push:*)"}), "ls && /usr/bin/git push", false, kDeny},
      {New("allow", {}, {"Bash(rm:*)"}, {}), "./rm x", false, kAsk},
      // ... and behind a runner or inside a shell's command text.
      {New("allow", {}, {}, {"Bash(rm:*)"}), "sudo -u me rm -rf build", false, kDeny},
      {New("allow", {}, {}, {"Bash(rm:*)"}), "env A=1 /bin/rm x", false, kDeny},
      {New("allow", {}, {}, {"Bash(rm:*)"}), "find . -exec rm {} +", false, kDeny},
      {New("allow", {}, {}, {"Bash(rm:*)"}), "sh -c 'ls; rm x'", false, kDeny},
      {New("allow", {}, {}, {"Bash(git push:*)"}), "bash -c 'git push -f'", false, kDeny},
      // A program the rule names among the other words may be run by them: asked.
      {New("allow", {}, {}, {"Bash(git push:*)"}), "sudo git status push", false, kAsk},
      {New("allow", {}, {}, {"Bash(rm:*)"}), "ls rm", false, kAsk},
      // ... and for a program word that bash expands to it beside a file of that name.
      {New("allow", {}, {}, {"Bash(rm:*)"}), "r? -rf build", false, kDeny},
      {New("allow", {}, {}, {"Bash(git push:*)"}), "/usr/bin/gi[t] push", false, kDeny},
      {New("allow", {}, {}, {"Bash(rm:*)"}), "l? rm", false, kAsk},
      {New("allow", {}, {}, {"Bash(rm:*)"}), "l? src", false, kAllow},
      // A prefix does not allow what a danger pattern flags; a rule naming it does.
      {New("ask", {"Bash(git push:*)"}, {}, {}), "git push origin main", false, kAllow},
      {New("ask", {"Bash(git push:*)"}, {}, {}), "git push --force origin main", false, kAsk},
      {New("ask", {"Bash(git push:*)"}, {}, {}), "'git'  push  --force", false, kAsk},
      {New("ask", {"Bash(rm build:*)"}, {}, {}), "rm build -rf /", false, kAsk},
      {New("ask", {"Bash(rm build:*)"}, {}, {}), "rm build", false, kAllow},
      {New("ask", {"Bash(git reset:*)"}, {}, {}), "git status && git reset --hard", false, kAsk},
      {New("ask", {"Bash=git push --force"}, {}, {}), "git push --force", false, kAllow},
      {New("ask", {"Bash"}, {}, {}), "git push --force", false, kAllow},
      // A file pattern a prefix covers only where no file name can make it an option.
      {New("ask", {"Bash(npm test:*)"}, {}, {}), "npm test *", false, kAsk},
      {New("ask", {"Bash(npm test:*)"}, {}, {}), "npm test *.js", false, kAsk},
      {New("ask", {"Bash(npm test:*)"}, {}, {}), "npm test [-a]x", false, kAsk},
      {New("ask", {"Bash(npm test:*)"}, {}, {}), "npm test ?userconfig=rc", false, kAsk},
      {New("ask", {"Bash(npm test:*)"}, {}, {}), "ls && npm test *", false, kAsk},
      {New("ask", {"Bash(npm test:*)"}, {}, {}), "npm test {--script-shell=x,y}", false, kAsk},
      {New("ask", {"Bash(npm test:*)"}, {}, {}), "npm test ./*", false, kAllow},
      {New("ask", {"Bash(npm test:*)"}, {}, {}), "npm test '*'", false, kAllow},
      {New("ask", {"Bash(make lint:*)"}, {}, {}), "make lint src/*.c", false, kAllow},
      {New("ask", {"Bash(go test:*)"}, {}, {}), "go test ./... -run T*", false, kAllow},
      {New("ask", {"Bash(cat:*)"}, {}, {}), "cat *", false, kAllow},
      {New("ask", {"Bash=npm test *"}, {}, {}), "npm test *", false, kAllow},
  };
  for (const auto& c : cases) {
    // The tool is passed as "bash" while most rules say "Bash", so the rows with rules also depend
    // on both spellings naming one tool.
    EXPECT_EQ(c.policy.Decide("bash", c.read_only, Cmd(c.command)), c.want) << c.command;
  }
}

TEST(RuleStrings, MatchesAndCovers) {
  EXPECT_TRUE(RuleMatchesString("Bash(git log:*)", "bash", "git log -p"));
  // The prefix fits the first segment only; the second one keeps the rule from matching the chain.
  EXPECT_FALSE(RuleMatchesString("Bash(git log:*)", "bash", "git log; rm x"));
  EXPECT_FALSE(RuleMatchesString("Bash(git log:*)", "read_file", "git log"));
  EXPECT_FALSE(RuleMatchesString("", "bash", "ls"));
  // A bare group name matches a member tool even when the call has no subject.
  EXPECT_TRUE(RuleMatchesString("Edit", "delete_symbol", ""));

  // Covering means that the existing rule already allows what the candidate would, so it has a
  // direction: "Edit" covers "write_file(src/a)", but "write_file" does not cover "Edit". The
  // answer leans towards false: "Bash(git:*)" is not reported as covering "Bash(git status:*)", so
  // false does not prove that the candidate allows more.
  struct Case {
    // "Bash(" parses as a bare rule for a tool of that very name, like "Bash(unclosed" in the
    // grammar table, and so does not cover "Bash".
    const char* existing;
    const char* candidate;
    bool covers;
  } cases[] = {
      {"Bash", "Bash(git status:*)", true},
      {"Bash", "bash(git:*)", true},
      {"Bash(git:*)", "Bash(git status:*)", false},
      {"Bash(npm test:*)", "Bash(npm test *)", true},
      {"Bash(git log:*)", "Bash(git log -p)", true},
      {"Bash(git log:*)", "Bash=git log -p", true},
      {"Bash(git push:*)", "Bash=git push --force", false},  // the prefix does not allow it
      {"Bash(src*)", "Bash(src*)", true},
      {"Edit", "write_file(src/a)", true},
      {"Edit(src/*)", "write_file(src/a)", true},
      {"Edit(src/*)", "write_file(src/*)", true},
      {"Edit(src/*)", "write_file(src/*.go)", false},
      {"write_file", "Edit", false},
      {"read_file(src/*)", "read_file", false},
      {"read_file=src/*", "read_file(src/*)", false},
      {"read_file(a)", "write_file(a)", false},
      {"Bash(", "Bash", false},
      {"", "Bash", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(RuleCoversString(c.existing, c.candidate), c.covers) << c.existing << " / " << c.candidate;
}

}  // namespace
}  // namespace kestrune::permission
