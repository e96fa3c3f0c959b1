#include "permission/path_words.h"

#include <string>
#include <string_view>
#include <vector>

#include "base/filepath.h"
#include "base/strings.h"
#include "permission/bash.h"
#include "permission/program_match.h"

namespace kestrune::permission::detail {
namespace {

using strings::HasPrefix;
using strings::HasSuffix;

// The start of a folded rule subject before its first wildcard.
std::string_view RuleLiteral(std::string_view folded_rule) {
  return folded_rule.substr(0, std::min(folded_rule.find_first_of("*?"), folded_rule.size()));
}

std::string AsDirectory(std::string path) {
  if (!HasSuffix(path, "/")) path += "/";
  return path;
}

// Whether a pattern word may expand to a path the rule names or to a directory above
// one: the directory before its first wildcard and the rule's literal start agree as
// far as both go. A ".." after the wildcard may lead anywhere.
bool PatternMayReach(std::string_view pattern, const Rule& rule) {
  std::string folded = strings::ToLower(pattern);
  size_t wild = folded.find_first_of("*?[");
  if (wild == std::string::npos) return WordReachesPath(pattern, rule);
  if (folded.find("..", wild) != std::string::npos) return true;
  size_t slash = folded.rfind('/', wild);
  if (slash == std::string::npos) return true;
  std::string dir = AsDirectory(filepath::Clean(folded.substr(0, slash + 1)));
  std::string folded_rule = strings::ToLower(rule.subject);
  std::string_view literal = rule.literal ? std::string_view(folded_rule) : RuleLiteral(folded_rule);
  return HasPrefix(literal, dir) || HasPrefix(dir, literal);
}

// The texts of a word that may be paths: the word, or the value of an option's
// "--name=value"; a program word only when it holds a "/" (else it is looked up on
// PATH).
std::vector<std::string_view> PathForms(std::string_view word, bool program) {
  if (HasPrefix(word, "-")) {
    size_t eq = word.find('=');
    if (eq == std::string_view::npos || eq + 1 == word.size()) return {};
    return {word.substr(eq + 1)};
  }
  if (word.empty() || (program && word.find('/') == std::string_view::npos)) return {};
  return {word};
}

bool FormReaches(std::string_view form, bool glob, const std::vector<const Rule*>& rules) {
  for (const Rule* r : rules) {
    if (glob ? PatternMayReach(form, *r) : WordReachesPath(form, *r)) return true;
  }
  return false;
}

}  // namespace

bool WordReachesPath(std::string_view path, const Rule& rule) {
  std::string folded = strings::ToLower(path);
  if (folded.empty()) return false;
  std::string folded_rule = strings::ToLower(rule.subject);
  std::string rule_path = filepath::Clean(folded_rule);
  std::string cleaned = filepath::Clean(folded);
  for (const auto& candidate : {folded, cleaned}) {
    if (rule.literal ? candidate == folded_rule || candidate == rule_path
                     : MatchGlob(folded_rule, candidate) || MatchGlob(rule_path, candidate))
      return true;
  }
  // A directory above what the rule names reaches it (a recursive "grep -r x ~").
  std::string literal(RuleLiteral(folded_rule));
  if (!HasPrefix(literal, "/") || !HasPrefix(cleaned, "/")) return false;
  std::string dir = AsDirectory(cleaned);
  return HasPrefix(literal, dir) || HasPrefix(filepath::Clean(literal) + "/", dir);
}

bool CommandReachesRuledPath(std::string_view command, const std::vector<const Rule*>& rules,
                             std::string_view workspace_root) {
  TreeWords tree = StaticCommandWords(command);
  bool moved = false;
  for (size_t c = 0; c < tree.commands.size(); ++c) {
    const auto& words = tree.commands[c];
    for (size_t k = 0; k < words.size(); ++k) {
      bool glob = tree.globs[c][k];
      for (std::string_view form : PathForms(words[k], k == 0)) {
        if (FormReaches(form, glob, rules)) return true;
        if (HasPrefix(form, "/")) continue;
        if (workspace_root.empty() || moved) return true;
        if (FormReaches(filepath::Join(workspace_root, form), glob, rules)) return true;
      }
    }
    moved = moved || (!words.empty() && IsDirectoryChange(words[0]));
  }
  return false;
}

}  // namespace kestrune::permission::detail
