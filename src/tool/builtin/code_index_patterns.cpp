/*
 * Recognises declarations one line at a time with regular expressions grouped by language family.
 * The extension selects a list through matchersFor, and matchCodeLine tries its entries in order,
 * returning the first that yields a name. The lists live in one table built on first use and only
 * read afterwards. A declaration split over several lines is seen only as far as one line
 * satisfies a pattern.
 */
#include "tool/builtin/code_index_patterns.h"

#include <re2/re2.h>

#include <memory>
#include <vector>

#include "base/strings.h"

namespace kestrune::tool::builtin {
namespace {

using strings::ToLower;
using strings::TrimSpace;

struct Matcher {
  std::string kind;  // empty: captured in kind_group
  std::unique_ptr<RE2> re;
  // Group numbers count from 1 in the pattern; a kind_group of 0 means that kind is fixed.
  int name_group = 1;
  int kind_group = 0;
};

std::string normalizeKind(std::string_view word) {
  std::string kind = ToLower(TrimSpace(word));
  return kind == "function" ? "func" : kind;
}

Matcher make(std::string kind, const char* pattern, int name_group = 1, int kind_group = 0) {
  return {std::move(kind), std::make_unique<RE2>(pattern), name_group, kind_group};
}

struct Table {
  std::vector<Matcher> c, py, script, java, rust;
  Table() {
    // The parameter list must be followed by a brace or the end of the line, so int f(int a) { is
    // taken and the prototype int f(int a); is not.
    c.push_back(make("func", R"(^\s*(?:[\w:*&<>\[\],]+\s+)+([A-Za-z_][A-Za-z0-9_]*)\s*\([^;]*\)\s*(?:\{|$))"));
    py.push_back(make("class", R"(^\s*class\s+([A-Za-z_][A-Za-z0-9_]*)\b)"));
    py.push_back(make("func", R"(^\s*(?:async\s+)?def\s+([A-Za-z_][A-Za-z0-9_]*)\s*\()"));
    script.push_back(make("class", R"(^\s*(?:export\s+)?(?:default\s+)?(?:abstract\s+)?class\s+([A-Za-z_$][A-Za-z0-9_$]*)\b)"));
    script.push_back(make("func", R"(^\s*(?:export\s+)?(?:default\s+)?(?:async\s+)?function\s+([A-Za-z_$][A-Za-z0-9_$]*)\s*\()"));
    script.push_back(make("interface", R"(^\s*(?:export\s+)?interface\s+([A-Za-z_$][A-Za-z0-9_$]*)\b)"));
    script.push_back(make("type", R"(^\s*(?:export\s+)?type\s+([A-Za-z_$][A-Za-z0-9_$]*)\b)"));
    script.push_back(make("enum", R"(^\s*(?:export\s+)?enum\s+([A-Za-z_$][A-Za-z0-9_$]*)\b)"));
    // Takes arrow functions bound to a name: const add = (a, b) => a + b gives add, while const x
    // = 5 gives nothing.
    script.push_back(make("func", R"(^\s*(?:export\s+)?(?:const|let|var)\s+([A-Za-z_$][A-Za-z0-9_$]*)\s*=\s*(?:async\s*)?(?:\([^)]*\)|[A-Za-z_$][A-Za-z0-9_$]*)\s*=>)"));
    // For public final class Foo, group 1 is class and group 2 is Foo, hence the name group 2 and
    // kind group 1.
    java.push_back(make("", R"(^\s*(?:public|protected|private|abstract|final|static|sealed|data|\s)*\s*(class|interface|enum|record|object)\s+([A-Za-z_][A-Za-z0-9_]*)\b)", 2, 1));
    java.push_back(make("method", R"(^\s*(?:public|protected|private|static|final|abstract|synchronized|native|\s)+[\w<>\[\], ?]+\s+([A-Za-z_][A-Za-z0-9_]*)\s*\([^;]*\)\s*(?:\{|$))"));
    rust.push_back(make("", R"(^\s*(?:pub(?:\([^)]*\))?\s+)?(fn|struct|enum|trait)\s+([A-Za-z_][A-Za-z0-9_]*)\b)", 2, 1));
  }
};

// Compiled once, read by every call.
const Table& table() {
  // Initialising a local static is thread-safe, and the table is never deleted, so it stays usable
  // during program exit.
  static const Table* t = new Table();
  return *t;
}

const std::vector<Matcher>* matchersFor(std::string_view ext) {
  const Table& t = table();
  if (ext == ".c" || ext == ".h" || ext == ".cc" || ext == ".cpp" || ext == ".hpp") return &t.c;
  if (ext == ".py") return &t.py;
  if (ext == ".js" || ext == ".ts" || ext == ".jsx" || ext == ".tsx") return &t.script;
  if (ext == ".java" || ext == ".kt" || ext == ".kts" || ext == ".cs") return &t.java;
  if (ext == ".rs") return &t.rust;
  // Go lands here too, since its files are handled by the declaration scanner.
  return nullptr;
}

}  // namespace

bool hasCodeLinePatterns(std::string_view ext) { return matchersFor(ext) != nullptr; }

std::optional<CodeLineMatch> matchCodeLine(std::string_view ext, std::string_view line) {
  const auto* matchers = matchersFor(ext);
  if (!matchers) return std::nullopt;
  for (const Matcher& m : *matchers) {
    // Group 0 is the whole match, so three slots serve group numbers up to 2. A pattern using
    // group 3 needs a larger array.
    re2::StringPiece groups[3];
    const int n = 1 + std::max(m.name_group, m.kind_group);
    // Unanchored matching still starts at the line's beginning because each pattern opens with a
    // caret.
    if (!m.re->Match(re2::StringPiece(line.data(), line.size()), 0, line.size(), RE2::UNANCHORED, groups, n)) continue;
    auto view = [&](int g) { return std::string_view(groups[g].data(), groups[g].size()); };
    // The groups point into line, so the name is copied before it is returned.
    std::string name(TrimSpace(view(m.name_group)));
    if (name.empty()) continue;
    std::string kind = m.kind;
    if (m.kind_group > 0 && !TrimSpace(view(m.kind_group)).empty()) kind = normalizeKind(view(m.kind_group));
    return CodeLineMatch{std::move(kind), std::move(name)};
  }
  return std::nullopt;
}

}  // namespace kestrune::tool::builtin
