// Permission rules: the user's allow, ask and deny lists and a default mode, turned
// into a Policy that decides, for one tool call, whether it runs, needs approval or is
// refused. Deciding is a pure function of the policy and the call.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestrune::permission {

enum class Decision : int { kAllow = 0, kAsk = 1, kDeny = 2 };

// "allow", "ask", "deny"; "unknown" for any other value.
std::string_view DecisionString(Decision d);

// Trimmed and lower-cased: "deny" and "allow"; anything else is ask.
Decision ParseDecision(std::string_view text);

struct Rule {
  std::string tool;      // never empty, trimmed
  std::string subject;   // empty: every call of the tool
  bool literal = false;  // the subject is compared as an exact string
};

// A rule text: "Tool", "Tool(pattern)" or "Tool=literal subject".
bool ParseRule(std::string_view text, Rule* rule);

struct Policy {
  Decision mode = Decision::kAsk;
  std::vector<Rule> allow;
  std::vector<Rule> ask;
  std::vector<Rule> deny;
  // The directory shell commands start in, when known: a project's own tool
  // configuration there (an ".npmrc" naming a registry, a repository's git
  // configuration naming a program) keeps the commands it steers from being judged
  // read-only; git is asked what it reads there. Empty: unknown, and those commands
  // (npm's and git's rows) ask. A file tool's write into a ".git" folder asks
  // whatever the mode and the broad allow rules say.
  std::string workspace_root;
  // Paths no call may read whatever the rules say (the application's own secret
  // stores): a shell command naming one, or a folder above one, always asks.
  std::vector<std::string> secret_paths;

  // The decision for a call with its JSON arguments.
  Decision Decide(std::string_view tool, bool read_only, std::string_view args) const;
  // Every subject is decided; the first deny wins, then any ask, else allow.
  Decision DecideSubjects(std::string_view tool, bool read_only,
                          const std::vector<std::string>& subjects) const;
  Decision DecideSubject(std::string_view tool, bool read_only, std::string_view subject) const;

  // Whether a shell command may name, among its words, a path that a deny or ask rule
  // of another tool or secret_paths names (or a directory above it), read as bash
  // reads the words: relative ones from workspace_root, patterns as any path they could
  // expand to, and each as the kernel walks it (links, "..", /proc/self/root and
  // /proc/<pid>/cwd as what they name; one that cannot be told may be any path). Such
  // a command is never allowed without asking, since what it does with the path is
  // not known.
  bool NamesRuledPath(std::string_view command) const;

  // Whether a deny rule of the tool names the file at real_path, the path the kernel
  // reports for a handle the tool opened (absolute, every link resolved): as it
  // stands, below workspace_root in its relative form, and against rules whose folder
  // is written through a link. A tool that judges its open handle by this reads what
  // was judged, whatever a link swapped in after the gate's check says.
  bool DeniesOpenedPath(std::string_view tool, std::string_view real_path) const;
};

// Builds a policy from configuration texts; rule texts that do not parse are dropped.
Policy New(std::string_view mode, const std::vector<std::string>& allow, const std::vector<std::string>& ask,
           const std::vector<std::string>& deny);

// The subjects of a call's JSON arguments (an object); only non-empty strings count.
// A "command" is the one subject of its call. Otherwise every path the call names is
// a subject, cleaned: "file_path", "path", "source_path", "destination_path",
// "notebook_path" and every other key that is or ends in "path" or "paths", with
// list values taken item by item. Without any path, the "pattern".
std::vector<std::string> Subjects(std::string_view args);

// Whether the rule text parses and matches a call of the tool with that subject.
bool RuleMatchesString(std::string_view rule, std::string_view tool, std::string_view subject);
// Whether the rule text, as an allow rule, lets a call of the tool with that subject
// run: a command prefix stands for the words the person saw, not for an option that
// runs a program or writes, a danger pattern, or a file pattern that may become one.
bool AllowRuleStringAllows(std::string_view rule, std::string_view tool, std::string_view subject);

// Whether whatever the candidate rule allows, the existing rule allows too.
bool RuleCoversString(std::string_view existing, std::string_view candidate);

// The file-mutation tools that the rule tool "file_mutation" (alias "Edit") names.
bool IsFileMutationTool(std::string_view tool);

namespace detail {
// "Bash"/"bash" give "bash"; "Edit", "edit" and "file_mutation" give "file_mutation".
std::string CanonicalRuleTool(std::string_view tool);
// Glob over bytes: "*" spans anything ("/" included), "?" one byte, no classes.
bool MatchGlob(std::string_view pattern, std::string_view text);
// Whether the command begins with the words of the prefix, after harmless
// redirections are removed; both must split statically.
bool BashPrefixMatches(std::string_view prefix, std::string_view command);
bool RuleMatches(const Rule& rule, std::string_view tool, std::string_view subject);
// The path rules among rules (not "bash" ones) whose subject names its folder, or
// itself, through a link or relative to root (the workspace), with the subject as
// the kernel reaches it.
std::vector<Rule> KernelRuleForms(const std::vector<const Rule*>& rules, std::string_view root);
}  // namespace detail

}  // namespace kestrune::permission
