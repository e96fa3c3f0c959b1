#include "permission/path_words.h"

#include <dirent.h>
#include <fnmatch.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/filepath.h"
#include "base/strings.h"
#include "permission/bash.h"
#include "permission/kernel_path.h"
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

// The entries a pattern may expand to now, as bash expands it from dir; empty when
// that takes more than a bounded amount of reading (then anything may be named).
// Every wildcard also matches names with a leading "." and quoted wildcards are
// taken as wildcards too: matching more only asks more.
std::optional<std::vector<std::string>> Expand(std::string_view pattern, std::string_view dir) {
  constexpr size_t kBudget = 20000;
  size_t read = 0;
  // Paths are joined as written: ".." is the kernel's to take, after any link.
  auto join = [](const std::string& at, std::string_view name) {
    return at == "/" ? "/" + std::string(name) : at + "/" + std::string(name);
  };
  std::vector<std::string> found = {filepath::IsAbs(pattern) ? std::string("/") : std::string(dir)};
  for (const auto& part : strings::Split(pattern, "/")) {
    if (part.empty()) continue;
    std::vector<std::string> next;
    for (const auto& at : found) {
      if (part.find_first_of("*?[") == std::string::npos) {
        next.push_back(join(at, part));
        continue;
      }
      DIR* d = ::opendir(at.c_str());
      if (d == nullptr) continue;
      while (const dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        if (++read > kBudget) {
          ::closedir(d);
          return std::nullopt;
        }
        if (::fnmatch(part.c_str(), e->d_name, FNM_NOESCAPE) == 0) next.push_back(join(at, name));
      }
      ::closedir(d);
    }
    if (next.size() > kBudget) return std::nullopt;
    found = std::move(next);
  }
  return found;
}

// Whether a pattern word may expand to a path the rule names or to a directory above
// one: the directory before its first wildcard and the rule's literal start agree as
// far as both go. A ".." after the wildcard may lead anywhere.
bool LiteralStartMayReach(std::string_view pattern, const Rule& rule) {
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

// The texts of a word that may be paths: the word, the value of an option's
// "--name=value", or a value written against a short option ("-f/etc/x",
// "-f../x"); a program word only when it holds a "/" (else it is looked up on
// PATH).
std::vector<std::string_view> PathForms(std::string_view word, bool program) {
  if (HasPrefix(word, "-")) {
    size_t eq = word.find('=');
    if (eq != std::string_view::npos && eq + 1 < word.size()) return {word.substr(eq + 1)};
    size_t mark = HasPrefix(word, "--") ? std::string_view::npos : word.find_first_of("/.", 1);
    if (eq != std::string_view::npos || mark == std::string_view::npos) return {};
    // Where the option letters end depends on the program: every start up to the
    // first "/" or "." may be the value's.
    std::vector<std::string_view> values;
    for (size_t i = 2; i <= mark && i < word.size() && values.size() < 32; ++i) values.push_back(word.substr(i));
    if (mark == 1) values.push_back(word.substr(1));
    return values;
  }
  if (word.empty() || (program && word.find('/') == std::string_view::npos)) return {};
  return {word};
}

bool LexicallyReaches(std::string_view form, bool glob, const std::vector<const Rule*>& rules) {
  for (const Rule* r : rules) {
    if (glob ? LiteralStartMayReach(form, *r) : WordReachesPath(form, *r)) return true;
  }
  return false;
}

// Whether the path the kernel reaches by a word, relative ones from dir (empty:
// unknown), may be one the rules name: a path that cannot be told may be any.
bool KernelReaches(std::string_view form, std::string_view dir, const std::vector<const Rule*>& rules) {
  auto real = KernelPath(form, dir, ProcView::kChild);
  return !real || LexicallyReaches(*real, false, rules);
}

// A pattern word as the paths it expands to now, each as the kernel reaches it (so
// a wildcard matching a link into a ruled folder, or a /proc entry of any process,
// counts); the folder before the wildcard as the kernel reaches it too.
bool PatternReaches(std::string_view form, std::string_view dir, const std::vector<const Rule*>& rules) {
  size_t wild = form.find_first_of("*?[");
  size_t slash = form.rfind('/', wild);
  if (slash != std::string_view::npos) {
    auto start = KernelPath(form.substr(0, slash + 1), dir, ProcView::kChild);
    if (!start) return true;
    if (*start == "/proc" || HasPrefix(*start, "/proc/")) return true;
    std::string rest(form.substr(slash + 1));
    if (LexicallyReaches(*start == "/" ? "/" + rest : *start + "/" + rest, true, rules)) return true;
  }
  if (!filepath::IsAbs(form) && dir.empty()) return true;
  auto expanded = Expand(form, dir);
  if (!expanded) return true;
  for (const auto& path : *expanded) {
    if (HasPrefix(path, "/proc/") || KernelReaches(path, dir, rules)) return true;
  }
  return false;
}

// Whether a path word may name what the rules name: as written, lexically (from dir
// when relative) and as the kernel reaches it.
bool FormReaches(std::string_view form, bool glob, std::string_view dir, const std::vector<const Rule*>& rules) {
  if (LexicallyReaches(form, glob, rules)) return true;
  if (!HasPrefix(form, "/")) {
    if (dir.empty()) return true;
    if (LexicallyReaches(filepath::Join(dir, form), glob, rules)) return true;
  }
  return glob ? PatternReaches(form, dir, rules) : KernelReaches(form, dir, rules);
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

namespace {

// How deep text inside a word is read again as a command ("sh -c 'cat x'" inside
// "bash -c ..."). Text nested deeper than that is not read, so it counts as reaching
// every ruled path: nobody nests shells that deep but to hide what runs.
constexpr int kNestedTextDepth = 4;

// Whether a word holds text that some program could run as code: blanks, quotes or
// shell punctuation, as a shell's "-c" text, an interpreter's script or an "eval"
// argument has.
bool MayBeCode(std::string_view word) {
  return word.find_first_of(" \t\n;|&()<>'\"`$={},") != std::string_view::npos;
}

// The path-like pieces of text that is no shell command (a script of another
// language): each run between blanks, quotes and punctuation that starts as a path
// does.
std::vector<std::string_view> PathPieces(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < text.size()) {
    size_t start = text.find_first_not_of(" \t\n;|&()<>'\"`,={}[]", i);
    if (start == std::string_view::npos) break;
    size_t end = text.find_first_of(" \t\n;|&()<>'\"`,={}[]", start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = text.substr(start, end - start);
    if (piece.front() == '/' || piece.front() == '~' || piece.front() == '.') out.push_back(piece);
    i = end;
  }
  return out;
}

bool ReachesAtDepth(std::string_view command, const std::vector<const Rule*>& rules,
                    std::string_view workspace_root, int depth) {
  TreeWords tree = StaticCommandWords(command);
  if (!tree.ok) {
    // Not a shell command: whatever runs it reads its paths as written.
    for (std::string_view piece : PathPieces(command)) {
      if (FormReaches(piece, piece.find_first_of("*?[") != std::string_view::npos, workspace_root, rules))
        return true;
    }
    return false;
  }
  bool moved = false;
  for (size_t c = 0; c < tree.commands.size(); ++c) {
    const auto& words = tree.commands[c];
    const std::string_view dir = moved ? std::string_view() : workspace_root;
    for (size_t k = 0; k < words.size(); ++k) {
      bool glob = tree.globs[c][k];
      for (std::string_view form : PathForms(words[k], k == 0)) {
        if (FormReaches(form, glob, dir, rules)) return true;
      }
      // Text a program may run as a command or script of its own names its paths too.
      if (k > 0 && MayBeCode(words[k]) && !rules.empty() &&
          (depth == 0 || ReachesAtDepth(words[k], rules, dir, depth - 1)))
        return true;
    }
    moved = moved || (!words.empty() && IsDirectoryChange(words[0]));
  }
  return false;
}

}  // namespace

bool CommandReachesRuledPath(std::string_view command, const std::vector<const Rule*>& rules,
                             std::string_view workspace_root) {
  return ReachesAtDepth(command, rules, workspace_root, kNestedTextDepth);
}

}  // namespace kestrune::permission::detail
