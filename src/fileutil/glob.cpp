/*
 * Matches a cleaned path against a cleaned pattern in stages. A cheap test of the last element
 * comes first, then ExpandBraces turns the pattern into brace-free alternatives, and MatchElements
 * compares each of them with the path element by element. The element matchers return 1, 0 or -1,
 * and -1 travels up to MatchOnce, where it makes the whole pattern fail.
 */
#include "fileutil/glob.h"

#include <string>
#include <vector>

#include "base/filepath.h"

namespace kestrune::fileutil {
namespace {

// Bounds the work for patterns whose groups multiply: twelve groups of two give 4096 alternatives
// and pass, a thirteenth makes the expansion fail.
constexpr size_t kMaxAlternatives = 4096;

// Expands the first brace group of pattern (recursively); false when a brace is
// unbalanced or the expansion grows unreasonably large.
bool ExpandBraces(const std::string& pattern, std::vector<std::string>& out) {
  size_t open = std::string::npos;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '\\') {
      // The character after a backslash is skipped, so an escaped brace neither opens nor closes a
      // group.
      ++i;
    } else if (pattern[i] == '{') {
      open = i;
      break;
    } else if (pattern[i] == '}') {
      return false;
    }
  }
  if (open == std::string::npos) {
    if (out.size() >= kMaxAlternatives) return false;
    out.push_back(pattern);
    return true;
  }
  int depth = 0;
  std::vector<std::string> alts;
  size_t start = open + 1;
  size_t close = std::string::npos;
  for (size_t i = open; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '\\') {
      ++i;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}') {
      if (--depth == 0) {
        alts.push_back(pattern.substr(start, i - start));
        close = i;
        break;
      }
    } else if (c == ',' && depth == 1) {
      alts.push_back(pattern.substr(start, i - start));
      start = i + 1;
    }
  }
  if (close == std::string::npos) return false;
  const std::string head = pattern.substr(0, open);
  const std::string tail = pattern.substr(close + 1);
  for (const std::string& alt : alts) {
    // Later groups are still in tail, so "a{b,c}d{e,f}" first becomes "abd{e,f}" and "acd{e,f}",
    // then four plain patterns.
    if (!ExpandBraces(head + alt + tail, out)) return false;
  }
  return true;
}

std::vector<std::string> SplitSlash(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t slash = s.find('/', start);
    if (slash == std::string::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, slash - start));
    start = slash + 1;
  }
}

// 1 match, 0 no match, -1 malformed.
int MatchElement(const std::string& pattern, const std::string& name) {
  // Rewrites "[!0-9]" to "[^0-9]" for filepath::Match. Escaped pairs are copied whole, so a "["
  // after a backslash is not taken for a class.
  std::string p;
  p.reserve(pattern.size());
  for (size_t i = 0; i < pattern.size(); ++i) {
    p.push_back(pattern[i]);
    if (pattern[i] == '\\' && i + 1 < pattern.size()) {
      p.push_back(pattern[++i]);
    } else if (pattern[i] == '[' && i + 1 < pattern.size() && pattern[i + 1] == '!') {
      p.push_back('^');
      ++i;
    }
  }
  auto r = filepath::Match(p, name);
  if (!r) return -1;
  return *r ? 1 : 0;
}

// 1 match, 0 no match, -1 malformed.
int MatchElements(const std::vector<std::string>& pat, size_t pi, const std::vector<std::string>& path,
                  size_t si) {
  while (pi < pat.size()) {
    if (pat[pi] == "**") {
      while (pi + 1 < pat.size() && pat[pi + 1] == "**") ++pi;
      if (pi + 1 == pat.size()) return 1;
      for (size_t k = si; k <= path.size(); ++k) {
        int r = MatchElements(pat, pi + 1, path, k);
        if (r != 0) return r;
      }
      return 0;
    }
    if (si >= path.size()) return 0;
    int r = MatchElement(pat[pi], path[si]);
    if (r != 1) return r;
    ++pi;
    ++si;
  }
  return si == path.size() ? 1 : 0;
}

bool MatchOnce(const std::string& path, const std::string& pattern) {
  std::vector<std::string> alternatives;
  if (!ExpandBraces(pattern, alternatives)) return false;
  const std::vector<std::string> path_elems = SplitSlash(path);
  bool matched = false;
  for (const std::string& alt : alternatives) {
    int r = MatchElements(SplitSlash(alt), 0, path_elems, 0);
    // An alternative reported as malformed voids the result even if an earlier one matched, so the
    // loop cannot stop at the first match.
    if (r < 0) return false;
    if (r == 1) matched = true;
  }
  return matched;
}

// Whether the last element of the path rules a match out: without braces and with
// a last pattern element other than "**", that element must match the path's last
// one. A walk tests every file name, and most fail here, before anything is split.
bool LastElementRejects(std::string_view path, std::string_view pattern) {
  // With braces a slash may lie inside a group, as in "{a/b,c}", and cutting at the last slash
  // would split it.
  if (pattern.find('{') != std::string_view::npos) return false;
  const std::string last_pattern(pattern.substr(pattern.rfind('/') + 1));
  if (last_pattern == "**") return false;
  return MatchElement(last_pattern, std::string(path.substr(path.rfind('/') + 1))) != 1;
}

}  // namespace

bool MatchSlashGlob(std::string_view path, std::string_view pattern) {
  const std::string p = filepath::ToSlash(filepath::Clean(path));
  const std::string pat = filepath::ToSlash(filepath::Clean(pattern));
  if (LastElementRejects(p, pat)) return false;
  if (MatchOnce(p, pat)) return true;
  if (pat.starts_with("**/")) return MatchOnce(p, pat.substr(3));
  return false;
}

}  // namespace kestrune::fileutil
