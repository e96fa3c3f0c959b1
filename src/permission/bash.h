// How the permission rules see a shell command: one simple command, a chain of simple
// commands judged segment by segment, or something that cannot be judged statically;
// and whether a simple command only reads.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::permission {

enum class BashCommandKind : int { kAtomic = 0, kCompound = 1, kUnsafe = 2 };

struct BashClassification {
  BashCommandKind kind = BashCommandKind::kUnsafe;
  std::vector<std::string> segments;  // with kCompound only, as written
};

// Longer commands, and chains of more simple commands, are unsafe: judging them is
// not worth the time it would take.
inline constexpr size_t kMaxJudgedCommandBytes = 64 * 1024;
inline constexpr size_t kMaxJudgedSegments = 500;

BashClassification ClassifyBashCommand(std::string_view command);

namespace detail {
bool TooLongToJudge(std::string_view command);
bool IsAtomicBashSegment(std::string_view segment);
// The static words of a segment with its harmless redirections removed; nullopt when
// it is not atomic.
std::optional<std::vector<std::string>> SegmentWords(std::string_view segment);
// Whether a word is a variable name with a subscript that names variables ("a[x]",
// "a[$i]", "a[_]"): where a builtin takes it as a name, bash evaluates the subscript
// as arithmetic, and every variable named there in turn, and a value (a word read
// from a file, "_" holding the last word of the command before) may hold a command
// substitution. A plain index, "@" and "*" read nothing.
bool SubscriptNamesVariables(std::string_view word);
// Whether bash itself may run a command from the static words of a simple command
// (the program first): a builtin given a word that holds substitution text or a
// subscript that names variables, or one that evaluates all its arguments ("let",
// "declare" spelled in quotes).
bool ShellMayRunWords(const std::vector<std::string>& words);

// What a read-only judgement knows beyond the command: where it starts, and whether
// an earlier command of its chain changed directory.
struct ReadOnlyContext {
  std::string workspace_root;  // empty: unknown
  bool directory_changed = false;
  // Judge the words alone, without asking git about the repository the command
  // would run in: to find which argument a refusal is owed to.
  bool text_only = false;
  // What git answered about the workspace, kept for the other commands of one
  // judgement (a chain of them), by whether the command shows help.
  struct GitAnswers {
    std::optional<bool> may_run_program[2];
  };
  std::shared_ptr<GitAnswers> git_answers = std::make_shared<GitAnswers>();
};
// A command of the read-only tables whose arguments do not make it run a program,
// write, or send data out.
bool IsReadOnlyBashSubject(std::string_view command, const ReadOnlyContext& context);
bool IsReadOnlyBashSubject(std::string_view command);
// Whether bash's pathname expansion could turn a word of the command into an option
// its text does not show: "npm test *" beside a file named "--userconfig=rc". What
// nobody read is no part of what a remembered prefix stands for. A command that does
// not parse as one simple command gives true.
bool PatternMayAddOption(std::string_view command);
// Whether the command is "cd", "pushd" or "popd" (or does not split: it may be).
bool ChangesDirectory(std::string_view segment);
// Whether the program word is "cd", "pushd" or "popd".
bool IsDirectoryChange(std::string_view program);
// Whether the arguments of a command (its static words, the program first) hold an
// option of that program that runs another program, picks another project or
// configuration, or writes a file: what a remembered prefix never allows.
bool RunsOrWritesOption(const std::vector<std::string>& words);
// A long option as GNU getopt and git accept it: "--name", "--name=value", or any
// abbreviation of the name of at least min_len letters.
bool LongOptMatches(std::string_view arg, std::string_view full_name, size_t min_len = 1);
bool HasUnsafeReadOnlyArgs(std::string_view name, const std::vector<std::string>& args);
bool HasUnsafePrefixArgs(std::string_view name, std::string_view subcommand,
                         const std::vector<std::string>& args);
}  // namespace detail

}  // namespace kestrune::permission
