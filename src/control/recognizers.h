// The pure readings of one line of user input that decide where it goes: a memory
// note, a remember or goal command, a code comment, a path-like line, or a line that
// names a file and so becomes a reference to it. FileRefLine and SlashPathLineRef ask
// the file system; the rest look at the text alone.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kestrune::control {

// The first white-space-separated word of the trimmed line, and the rest trimmed.
std::pair<std::string_view, std::string_view> SplitFirstWord(std::string_view line);

// "# note" or "#\tnote" on one line: the note, trimmed (possibly empty).
std::optional<std::string> MemoryQuickAddNote(std::string_view input);

// "/remember" alone (empty note), or followed by a blank or a tab and the note.
std::optional<std::string> RememberCommandNote(std::string_view input);

enum class GoalAction : int { kShow = 1, kSet = 2, kClear = 3 };

// 0 decides from the goal text, 1 always researches, 2 never does.
enum class GoalResearchMode : int { kAuto = 0, kResearch = 1, kSimple = 2 };

struct GoalCommand {
  GoalAction action = GoalAction::kShow;
  std::string text;  // the goal, in the case typed; set only for kSet
  bool strict = false;
  GoalResearchMode research_mode = GoalResearchMode::kAuto;
};

// "/goal" alone or followed by a blank or a tab: leading flags (any case) "--strict",
// "--deep"/"--research"/"--auto-research", "--simple"/"--no-research", then "status"
// or nothing to show, "off"/"done"/"stop"/"clear" to clear, anything else to set.
std::optional<GoalCommand> ParseGoalCommand(std::string_view input);

namespace detail {

// The goal flags at the start of text, a later research flag overriding an earlier
// one, and the text from the first word that is no flag on, trimmed.
struct LeadingGoalFlags {
  bool strict = false;
  GoalResearchMode research_mode = GoalResearchMode::kAuto;
  std::string_view rest;
};
LeadingGoalFlags parseLeadingGoalFlags(std::string_view text);

// The token that text (without leading white space) starts with, up to the next
// white-space character, and the text after that white space.
std::pair<std::string_view, std::string_view> leadingGoalToken(std::string_view text);

}  // namespace detail

// A goal as notices show it: white-space runs as one blank, at most 160 characters
// and "..." after a cut.
std::string ShortGoalForNotice(std::string_view goal);

// The trimmed line begins with "//" or "/*": code, not a command.
bool SlashCodeCommentLine(std::string_view line);

// The first word holds a further "/" after its first character ("/usr/lib x").
bool SlashPathLikeLine(std::string_view line);

// "@" and the path when the trimmed line, quotes removed, names an existing path
// that is no directory.
std::optional<std::string> FileRefLine(std::string_view line);

// "@" and the path relative to root when the line's first word (quotes removed)
// begins with one "/" and names an existing file inside root, tried as given and
// joined to root, and again without trailing punctuation and a ":line" or
// ":line:column" suffix. A file whose real path leaves root does not count; without
// a root, any existing file is named as written.
std::optional<std::string> SlashPathLineRef(std::string_view line, std::string_view root);

}  // namespace kestrune::control
