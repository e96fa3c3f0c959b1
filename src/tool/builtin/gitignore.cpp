#include "tool/builtin/gitignore.h"

#include "base/filepath.h"

namespace kestrune::tool::builtin {
namespace {

std::vector<std::string> splitSlash(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t slash = s.find('/', start);
    out.emplace_back(s.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

// git writes a negated class "[!...]"; the element matcher knows it as "[^...]".
std::string classNegation(std::string elem) {
  for (size_t i = 0; i + 1 < elem.size(); ++i) {
    if (elem[i] == '\\') {
      ++i;
    } else if (elem[i] == '[' && elem[i + 1] == '!') {
      elem[i + 1] = '^';
    }
  }
  return elem;
}

bool matchElem(const std::string& pattern, const std::string& name) {
  auto matched = filepath::Match(pattern, name);
  return matched && *matched;
}

// Whether pattern elements from pi match path elements from ti entirely. A "**"
// element spans any number of path elements; as the last element it needs at
// least one, since "a/**" names what is inside a, not a itself.
bool matchElems(const std::vector<std::string>& pat, size_t pi, const std::vector<std::string>& path,
                size_t ti) {
  while (pi < pat.size()) {
    if (pat[pi] == "**") {
      if (pi + 1 == pat.size()) return ti < path.size();
      for (size_t k = ti; k <= path.size(); ++k) {
        if (matchElems(pat, pi + 1, path, k)) return true;
      }
      return false;
    }
    if (ti == path.size() || !matchElem(pat[pi], path[ti])) return false;
    ++pi;
    ++ti;
  }
  return ti == path.size();
}

}  // namespace

GitignoreMatcher::GitignoreMatcher(const std::vector<std::string>& lines) {
  for (std::string_view line : lines) {
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) {
      line.remove_suffix(1);
    }
    if (line.empty() || line.front() == '#') continue;
    Pattern p;
    if (line.front() == '!') {
      p.negate = true;
      line.remove_prefix(1);
    } else if (line.starts_with("\\!") || line.starts_with("\\#")) {
      line.remove_prefix(1);
    }
    if (line.ends_with('/')) {
      p.dir_only = true;
      line.remove_suffix(1);
    }
    if (line.empty()) continue;
    p.basename = line.find('/') == std::string_view::npos;
    if (line.front() == '/') line.remove_prefix(1);
    if (line.empty()) continue;
    for (auto& elem : splitSlash(line)) p.elems.push_back(classNegation(std::move(elem)));
    patterns_.push_back(std::move(p));
  }
}

bool GitignoreMatcher::Ignored(std::string_view rel, bool is_dir) const {
  while (rel.ends_with('/')) rel.remove_suffix(1);
  if (rel.empty()) return false;
  const std::vector<std::string> path = splitSlash(rel);
  for (size_t i = patterns_.size(); i-- > 0;) {
    const Pattern& p = patterns_[i];
    if (p.dir_only && !is_dir) continue;
    bool hit = p.basename ? matchElem(p.elems[0], path.back()) : matchElems(p.elems, 0, path, 0);
    if (hit) return !p.negate;
  }
  return false;
}

}  // namespace kestrune::tool::builtin
