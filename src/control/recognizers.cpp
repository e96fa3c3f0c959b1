/*
 * Tells what a line of user input is from its text and, for file references, from the disk. The
 * functions keep no state, and the optional or false results mean that the line is not of that
 * kind, so another reading can be tried. The note and goal commands share CommandRest, and the
 * goal flags are taken off before the action is read. SlashPathLineRef tries several spellings of
 * a path and, given a root, relies on FileUnder to accept or refuse each.
 */
#include "control/recognizers.h"

#include <sys/stat.h>

#include <array>
#include <utility>

#include "base/filepath.h"
#include "base/strings.h"

namespace kestrune::control {
namespace {

constexpr std::string_view kQuotes = "\"'";

// The rest after command when input is the command alone or the command, a blank or
// a tab, and more.
std::optional<std::string_view> CommandRest(std::string_view input, std::string_view command) {
  if (!input.starts_with(command)) return std::nullopt;
  std::string_view rest = input.substr(command.size());
  // Without this test "/goals" would pass as "/goal". A line break does not count as a separator
  // either, so "/goal\nnext" is refused.
  if (!rest.empty() && rest.front() != ' ' && rest.front() != '\t') return std::nullopt;
  return rest;
}

struct FileKind {
  bool exists = false;
  bool dir = false;
};

// Follows links, so a link to a file counts as a file. A failure of any kind, such as a folder
// that may not be entered, reads as missing.
FileKind Stat(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return {true, S_ISDIR(st.st_mode)};
}

// The slash test keeps "/ws2/a" from counting as under "/ws", and the size test excludes the root
// itself. "/" needs its own case because it already ends in the slash that is looked for.
bool Under(std::string_view path, std::string_view root) {
  if (root == "/") return path.starts_with('/') && path != "/";
  return path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/';
}

// The path relative to root when candidate names an existing non-directory under
// root both as written and once every link is followed.
std::optional<std::string> FileUnder(const std::string& candidate, const std::string& root,
                                     const std::string& real_root) {
  // Cleaned before the comparison, so "/ws/../outside.txt" becomes "/outside.txt" and is refused
  // without asking the disk.
  std::string clean = filepath::Clean(candidate);
  if (!Under(clean, root)) return std::nullopt;
  FileKind kind = Stat(clean);
  if (!kind.exists || kind.dir) return std::nullopt;
  auto real = filepath::EvalSymlinks(clean);
  // A link stored inside root can point outside it and still pass the checks above; only the
  // resolved path shows that. It is compared with the resolved root, since root may itself be
  // reached through a link.
  if (!real || !Under(*real, real_root)) return std::nullopt;
  return clean.substr(root == "/" ? 1 : root.size() + 1);
}

// word without trailing closing punctuation and a ":12" or ":12:5" suffix (with an
// optional final colon), as compilers and linters print locations.
std::string WithoutLocation(std::string_view word) {
  // The steps follow the order of the tail: "/a.go:12:5:" loses the last colon, then ":5", then
  // ":12", and "/a.go" is left.
  word = strings::TrimRight(word, ".,;!?)]}");
  if (word.ends_with(':')) word.remove_suffix(1);
  for (int i = 0; i < 2; ++i) {
    size_t digits = 0;
    while (digits < word.size() && word[word.size() - 1 - digits] >= '0' &&
           word[word.size() - 1 - digits] <= '9')
      ++digits;
    // Stops unless digits with a colon before them end the word. The size test comes first because
    // for a word of digits alone the index would wrap below zero.
    if (digits == 0 || digits == word.size() || word[word.size() - 1 - digits] != ':') break;
    word.remove_suffix(digits + 1);
  }
  return std::string(word);
}

}  // namespace

std::pair<std::string_view, std::string_view> SplitFirstWord(std::string_view line) {
  line = strings::TrimSpace(line);
  ptrdiff_t end = strings::IndexFunc(line, [](char32_t r) { return strings::IsSpace(r); });
  if (end < 0) return {line, {}};
  return {line.substr(0, static_cast<size_t>(end)),
          strings::TrimSpace(line.substr(static_cast<size_t>(end)))};
}

std::optional<std::string> MemoryQuickAddNote(std::string_view input) {
  std::string_view s = strings::TrimSpace(input);
  // The outer white space is gone, so a line break found here has text after it: a pasted document
  // that starts with a heading is no note.
  if (s.find('\n') != std::string_view::npos) return std::nullopt;
  if (!s.starts_with("# ") && !s.starts_with("#\t")) return std::nullopt;
  return std::string(strings::TrimSpace(s.substr(1)));
}

std::optional<std::string> RememberCommandNote(std::string_view input) {
  auto rest = CommandRest(strings::TrimSpace(input), "/remember");
  if (!rest) return std::nullopt;
  return std::string(strings::TrimSpace(*rest));
}

std::optional<GoalCommand> ParseGoalCommand(std::string_view input) {
  auto rest = CommandRest(strings::TrimSpace(input), "/goal");
  if (!rest) return std::nullopt;
  const detail::LeadingGoalFlags flags = detail::parseLeadingGoalFlags(strings::TrimSpace(*rest));
  GoalCommand cmd;
  cmd.strict = flags.strict;
  cmd.research_mode = flags.research_mode;
  // Only the comparison uses lower case; the goal text is taken from flags.rest and keeps the case
  // typed.
  std::string lower = strings::ToLower(flags.rest);
  // The whole remainder is compared, so "stop" clears the goal while "stop now" sets one with that
  // text.
  if (lower.empty() || lower == "status") {
    cmd.action = GoalAction::kShow;
  } else if (lower == "off" || lower == "done" || lower == "stop" || lower == "clear") {
    cmd.action = GoalAction::kClear;
  } else {
    cmd.action = GoalAction::kSet;
    cmd.text = std::string(flags.rest);
  }
  return cmd;
}

namespace detail {

LeadingGoalFlags parseLeadingGoalFlags(std::string_view text) {
  LeadingGoalFlags out;
  text = strings::TrimLeftFunc(text, strings::IsSpace);
  while (!text.empty()) {
    auto [token, after] = leadingGoalToken(text);
    const std::string flag = strings::ToLower(token);
    if (flag == "--strict") {
      out.strict = true;
    } else if (flag == "--deep" || flag == "--research" || flag == "--auto-research") {
      out.research_mode = GoalResearchMode::kResearch;
    } else if (flag == "--simple" || flag == "--no-research") {
      out.research_mode = GoalResearchMode::kSimple;
    } else {
      // Taken from text, not from after, so the word that ended the flags stays in the goal:
      // "--fast x" is kept whole. When there are only flags, rest stays empty and the command
      // shows the goal.
      out.rest = strings::TrimSpace(text);
      return out;
    }
    text = strings::TrimLeftFunc(after, strings::IsSpace);
  }
  return out;
}

std::pair<std::string_view, std::string_view> leadingGoalToken(std::string_view text) {
  const ptrdiff_t end = strings::IndexFunc(text, strings::IsSpace);
  if (end < 0) return {text, {}};
  // White space can be longer than a byte; U+3000 takes three in UTF-8, and skipping one would
  // leave broken bytes at the start of the rest.
  const size_t space = strings::DecodeRune(text, static_cast<size_t>(end)).size;
  return {text.substr(0, static_cast<size_t>(end)), text.substr(static_cast<size_t>(end) + space)};
}

}  // namespace detail

std::string ShortGoalForNotice(std::string_view goal) {
  constexpr size_t kMaxRunes = 160;
  std::string flat = strings::Join(strings::Fields(goal), " ");
  if (strings::RuneCount(flat) <= kMaxRunes) return flat;
  size_t pos = 0;
  // Steps over whole characters to find the byte to cut at, so a character of several bytes is not
  // split.
  for (size_t i = 0; i < kMaxRunes; ++i) pos += strings::DecodeRune(flat, pos).size;
  return flat.substr(0, pos) + "...";
}

bool SlashCodeCommentLine(std::string_view line) {
  std::string_view s = strings::TrimSpace(line);
  return s.starts_with("//") || s.starts_with("/*");
}

bool SlashPathLikeLine(std::string_view line) {
  std::string_view word = SplitFirstWord(line).first;
  return word.size() > 1 && word.substr(1).find('/') != std::string_view::npos;
}

std::optional<std::string> FileRefLine(std::string_view line) {
  std::string path(strings::Trim(strings::TrimSpace(line), kQuotes));
  if (path.empty()) return std::nullopt;
  FileKind kind = Stat(path);
  if (!kind.exists || kind.dir) return std::nullopt;
  return "@" + path;
}

std::optional<std::string> SlashPathLineRef(std::string_view line, std::string_view root) {
  std::string_view word = strings::Trim(SplitFirstWord(line).first, kQuotes);
  if (!word.starts_with('/') || word.starts_with("//")) return std::nullopt;
  // The word as written comes first, so a file whose name really ends in ":12" is found before the
  // shortened form is tried.
  const std::array<std::string, 2> forms{std::string(word), WithoutLocation(word)};
  // Without a workspace any file on disk may be named, as unscoped references read it.
  if (root.empty()) {
    for (const auto& form : forms) {
      FileKind kind = Stat(form);
      if (kind.exists && !kind.dir) return "@" + form;
    }
    return std::nullopt;
  }
  auto abs_root = filepath::Abs(root);
  if (!abs_root) return std::nullopt;
  // Resolved once for all the candidates; FileUnder compares real paths with it.
  auto real_root = filepath::EvalSymlinks(*abs_root);
  if (!real_root) return std::nullopt;
  for (const auto& form : forms) {
    // A word that already names a path inside the workspace, then the same word read
    // from the workspace root, as users write "/src/main.go".
    for (const auto& candidate : {form, filepath::Join(*abs_root, form)}) {
      if (auto rel = FileUnder(candidate, *abs_root, *real_root)) return "@" + *rel;
    }
  }
  return std::nullopt;
}

}  // namespace kestrune::control
