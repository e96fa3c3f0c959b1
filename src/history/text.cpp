/*
 * Cleans and judges message text for history search. A message first loses the composed blocks in
 * front of it and then a "[Plan mode" marker, which is looked for only at the start of what is
 * left. Tool output is judged an error by its wording, in place when it is ASCII and through a
 * lower-cased copy otherwise. Other helpers shorten text by runes and test whether a path lies
 * within a root.
 */
#include <re2/re2.h>

#include <algorithm>

#include "base/filepath.h"
#include "base/strings.h"
#include "history/searcher.h"

namespace kestrune::history::detail {
namespace {

// Composed context the session controller puts in front of a user's words.
const RE2& composePrefix() {
  // "(?s)" lets the lazy ".*?" run over line ends; it stops at the first closing tag that has a
  // line end after it with only white space between.
  static const RE2 re(
      "(?s)^\\s*<(?:memory-update|background-jobs|active-goal|hook-context)(?:\\s+[^>]*)?>.*?"
      "</(?:memory-update|background-jobs|active-goal|hook-context)>\\s*\\n");
  return re;
}

// Only text whose first character after the pattern's white space is "<" can start
// with a composed block; most messages are thus spared the regular expression.
bool mayStartWithBlock(std::string_view text) {
  size_t i = text.find_first_not_of("\t\n\f\r ");
  return i != std::string_view::npos && text[i] == '<';
}

// A marker without its "]" is kept: "[Plan mode on] fix it" gives "fix it", but "[Plan mode on"
// comes back whole.
std::string_view withoutPlanMode(std::string_view text) {
  std::string_view trimmed = strings::TrimSpace(text);
  if (strings::HasPrefix(trimmed, "[Plan mode")) {
    auto close = trimmed.find(']');
    if (close != std::string_view::npos) return strings::TrimSpace(trimmed.substr(close + 1));
  }
  return trimmed;
}

bool isASCII(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

char lowerASCII(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether text holds word (lower-case ASCII) at pos, ignoring ASCII case.
bool foldedAt(std::string_view text, size_t pos, std::string_view word) {
  if (pos + word.size() > text.size()) return false;
  for (size_t k = 0; k < word.size(); ++k) {
    if (lowerASCII(text[pos + k]) != word[k]) return false;
  }
  return true;
}

bool containsFolded(std::string_view text, std::string_view word) {
  for (size_t pos = 0; pos + word.size() <= text.size(); ++pos) {
    if (foldedAt(text, pos, word)) return true;
  }
  return false;
}

}  // namespace

// The result points into the caller's text and must not outlive it.
std::string_view stripComposePrefixesView(std::string_view text) {
  if (mayStartWithBlock(text)) {
    // Blocks can be stacked, so each round cuts one; an empty match has to end the loop, as
    // cutting nothing would repeat forever.
    for (;;) {
      re2::StringPiece input(text.data(), text.size());
      re2::StringPiece match;
      if (!composePrefix().Match(input, 0, input.size(), RE2::ANCHOR_START, &match, 1) || match.empty())
        break;
      text.remove_prefix(match.size());
    }
  }
  return withoutPlanMode(text);
}

std::string stripComposePrefixes(std::string_view text) {
  return std::string(stripComposePrefixesView(text));
}

// "Error: no file" counts and "an error: x" does not, while "permission denied" counts at any
// place.
bool isToolError(std::string_view content) {
  std::string_view trimmed = strings::TrimSpace(content);
  // Beyond ASCII, case mapping can turn other letters into ASCII ones.
  if (isASCII(trimmed)) {
    return foldedAt(trimmed, 0, "error:") || foldedAt(trimmed, 0, "blocked:") ||
           containsFolded(trimmed, "permission denied");
  }
  std::string lower = strings::ToLower(strings::TrimSpace(content));
  return strings::HasPrefix(lower, "error:") || strings::HasPrefix(lower, "blocked:") ||
         strings::Contains(lower, "permission denied");
}

// n counts runes and the dots come on top: "héllo" with n = 2 gives "hé...".
std::string truncate(std::string_view text_in, size_t n) {
  std::string_view text = strings::TrimSpace(text_in);
  if (strings::RuneCount(text) <= n) return std::string(text);
  size_t pos = 0;
  for (size_t i = 0; i < n; ++i) pos += strings::DecodeRune(text, pos).size;
  return std::string(text.substr(0, pos)) + "...";
}

bool underRoot(std::string_view path, std::string_view root) {
  if (strings::TrimSpace(path).empty() || strings::TrimSpace(root).empty()) return false;
  auto abs_path = filepath::Abs(path);
  auto abs_root = filepath::Abs(root);
  if (!abs_path || !abs_root) return false;
  auto rel = filepath::Rel(*abs_root, *abs_path);
  if (!rel) return false;
  if (*rel == ".") return true;
  // The slash in "../" matters: a directory named "..cache" directly below the root still counts
  // as inside.
  return *rel != ".." && !strings::HasPrefix(*rel, "../");
}

}  // namespace kestrune::history::detail
