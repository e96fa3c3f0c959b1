#include <re2/re2.h>

#include "base/filepath.h"
#include "base/strings.h"
#include "history/searcher.h"

namespace kestrune::history::detail {
namespace {

// Composed context the session controller puts in front of a user's words.
const RE2& composePrefix() {
  static const RE2 re(
      "(?s)^\\s*<(?:memory-update|background-jobs|active-goal|hook-context)(?:\\s+[^>]*)?>.*?"
      "</(?:memory-update|background-jobs|active-goal|hook-context)>\\s*\\n");
  return re;
}

}  // namespace

std::string stripComposePrefixes(std::string_view text) {
  std::string out(text);
  for (;;) {
    re2::StringPiece input(out);
    re2::StringPiece match;
    if (!composePrefix().Match(input, 0, input.size(), RE2::ANCHOR_START, &match, 1) || match.empty()) break;
    out.erase(0, match.size());
  }
  std::string trimmed(strings::TrimSpace(out));
  if (strings::HasPrefix(trimmed, "[Plan mode")) {
    auto close = trimmed.find(']');
    if (close != std::string::npos)
      return std::string(strings::TrimSpace(std::string_view(trimmed).substr(close + 1)));
  }
  return trimmed;
}

bool isToolError(std::string_view content) {
  std::string lower = strings::ToLower(strings::TrimSpace(content));
  return strings::HasPrefix(lower, "error:") || strings::HasPrefix(lower, "blocked:") ||
         strings::Contains(lower, "permission denied");
}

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
  return *rel != ".." && !strings::HasPrefix(*rel, "../");
}

}  // namespace kestrune::history::detail
