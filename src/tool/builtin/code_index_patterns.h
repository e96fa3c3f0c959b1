// The fixed line patterns by which code_index finds declarations in the languages
// it does not parse: one line, one declaration at most, found by the first
// pattern of the file's extension that gives a name.
//
//   if (auto sym = matchCodeLine(".py", "def main():")) use(sym->kind, sym->name);
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrune::tool::builtin {

struct CodeLineMatch {
  std::string kind;
  std::string name;
};

// Whether ext (".c", ".py", ...) has line patterns at all.
bool hasCodeLinePatterns(std::string_view ext);

// The declaration on line for a file of extension ext, if a pattern finds one.
std::optional<CodeLineMatch> matchCodeLine(std::string_view ext, std::string_view line);

}  // namespace kestrune::tool::builtin
