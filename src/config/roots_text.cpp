// The texts the roots are made of: references to variables in the directories the
// environment names, and the slug of a workspace's path in the state home's folders.
// Apart from the rest of the settings, so that a program that only needs where the
// roots are (the floating window's) links none of the settings' dependencies.
#include <optional>
#include <string>
#include <string_view>

#include "base/env.h"
#include "base/strings.h"
#include "config/expand.h"
#include "config/paths.h"

namespace kestrune::config {
namespace {

bool IsNameStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool IsNameChar(char c) { return IsNameStart(c) || (c >= '0' && c <= '9'); }

struct Reference {
  std::string_view name;
  std::optional<std::string_view> fallback;
  size_t end = 0;  // one past the closing brace
};

// The reference that starts at text[pos] ("${"), if the text there is one.
std::optional<Reference> MatchReference(std::string_view text, size_t pos) {
  size_t i = pos + 2;
  if (i >= text.size() || !IsNameStart(text[i])) return std::nullopt;
  const size_t name_begin = i;
  while (i < text.size() && IsNameChar(text[i])) ++i;
  Reference ref;
  ref.name = text.substr(name_begin, i - name_begin);
  if (i < text.size() && text[i] == '}') {
    ref.end = i + 1;
    return ref;
  }
  if (text.substr(i, 2) != ":-") return std::nullopt;
  const size_t close = text.find('}', i + 2);
  if (close == std::string_view::npos) return std::nullopt;
  ref.fallback = text.substr(i + 2, close - i - 2);
  ref.end = close + 1;
  return ref;
}

}  // namespace

std::string ExpandVars(std::string_view text) {
  return detail::expandVarsWithLookup(text, detail::processLookup);
}

namespace detail {

std::string expandVarsWithLookup(std::string_view text, const VarLookup& lookup) {
  if (!strings::Contains(text, "${")) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t start = text.find("${", pos);
    if (start == std::string_view::npos) break;
    const std::optional<Reference> ref = MatchReference(text, start);
    if (!ref) {
      out.append(text.substr(pos, start + 1 - pos));
      pos = start + 1;
      continue;
    }
    out.append(text.substr(pos, start - pos));
    if (std::optional<std::string> value = lookup(ref->name)) {
      out += *value;
    } else if (ref->fallback) {
      out.append(*ref->fallback);
    }
    pos = ref->end;
  }
  out.append(text.substr(pos));
  return out;
}

std::optional<std::string> processLookup(std::string_view name) {
  std::optional<std::string> value = Getenv(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

}  // namespace detail

std::string WorkspaceSlug(std::string_view path) {
  std::string out(path);
  for (char& c : out) {
    if (c == '/' || c == '\\' || c == ':') c = '-';
  }
  return out;
}

}  // namespace kestrune::config
