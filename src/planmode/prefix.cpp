/*
 * Works on commands as lists of words, both to match them against declared prefixes and to propose
 * a new prefix for trust. One safety check guards both directions: a declared prefix must pass it
 * before it can match anything, and a proposed one before it is returned. Matching then looks at
 * the words after the prefix as well, because a trusted beginning does not vouch for the options
 * that follow.
 */
#include "planmode/prefix.h"

#include <algorithm>
#include <string_view>

#include "base/strings.h"
#include "permission/bash.h"
#include "shellparse/shellparse.h"

namespace kestrune::planmode::detail {
namespace {

constexpr std::string_view kShells[] = {"bash", "sh", "zsh", "fish", "powershell", "pwsh"};
constexpr std::string_view kCloudTools[] = {"aws", "az", "gcloud", "gh"};
constexpr std::string_view kMutatingVerbs[] = {"add",     "apply",  "approve", "cancel", "close", "commit",
                                               "comment", "create", "delete",  "edit",   "exec",  "merge",
                                               "push",    "remove", "restart", "review", "rm",    "scale",
                                               "set",     "start",  "stop",    "submit", "update"};

// Compares exactly against lower-case tables, so callers lower the word first.
template <size_t N>
bool In(const std::string_view (&table)[N], std::string_view word) {
  return std::find(std::begin(table), std::end(table), word) != std::end(table);
}

bool isASCIILetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// A plain token such as a subcommand name: a letter, then letters, digits, "-", "_".
bool readOnlyCommandPrefixWord(std::string_view word) {
  if (word.empty() || !isASCIILetter(word[0])) return false;
  return std::all_of(word.begin() + 1, word.end(), [](char c) {
    return isASCIILetter(c) || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

}  // namespace

bool unsafeDeclaredReadOnlyCommandPrefix(const std::vector<std::string>& words) {
  if (words.size() < 2) return true;
  const std::string first = strings::ToLower(words[0]);
  // Two words are too broad here: "gh pr" would also match "gh pr merge", while "gh pr view" names
  // one action.
  if (In(kCloudTools, first) && words.size() < 3) return true;
  if (In(kShells, first)) return true;
  return std::any_of(words.begin() + 1, words.end(),
                     [](const std::string& w) { return In(kMutatingVerbs, strings::ToLower(w)); });
}

std::optional<std::vector<std::string>> declaredPrefixWords(const std::string& prefix) {
  std::string_view trimmed = strings::TrimSpace(prefix);
  if (trimmed.empty()) return std::nullopt;
  auto words = shellparse::StaticFields(trimmed);
  if (!words || words->empty() || unsafeDeclaredReadOnlyCommandPrefix(*words)) return std::nullopt;
  return *std::move(words);
}

bool declaredReadOnlyCommand(const std::vector<std::string>& words,
                             const std::vector<std::string>& declared) {
  for (const auto& entry : declared) {
    auto prefix = declaredPrefixWords(entry);
    // An unusable entry is skipped without affecting the others. The size test must precede
    // std::equal, which reads as many command words as the prefix has. Case matters in this match.
    if (!prefix || words.size() < prefix->size() ||
        !std::equal(prefix->begin(), prefix->end(), words.begin()))
      continue;
    // The user trusted what the prefix says, not options appended to it that make
    // the program run another one or write ("make lint -f other.mk").
    std::vector<std::string> rest = {words[0]};
    // With prefix "make lint", the command "make lint -f other.mk" is checked as "make -f
    // other.mk"; the prefix's own options are left out of the check.
    rest.insert(rest.end(), words.begin() + static_cast<ptrdiff_t>(prefix->size()), words.end());
    return !permission::detail::RunsOrWritesOption(rest);
  }
  return false;
}

std::vector<std::string> readOnlyCommandTrustPrefixFields(const std::vector<std::string>& words) {
  // Looks at the whole command, so a mutating verb beyond the third word also prevents a proposal.
  if (words.size() < 2 || unsafeDeclaredReadOnlyCommandPrefix(words)) return {};
  std::vector<std::string> prefix = {words[0]};
  // At most three words are kept: "kubectl get pods extra" gives "kubectl get pods", and "go vet
  // ./..." stops at "go vet" because a path is no plain word.
  for (size_t i = 1; i < words.size() && prefix.size() < 3; ++i) {
    const std::string& w = words[i];
    if (strings::HasPrefix(w, "-")) {
      prefix.push_back(w);
      break;
    }
    if (!readOnlyCommandPrefixWord(w)) break;
    prefix.push_back(w);
  }
  // Checked again because the prefix can be shorter than the command: "aws --profile x" passes
  // above with three words, but is cut to "aws --profile" and rejected here.
  if (prefix.size() < 2 || unsafeDeclaredReadOnlyCommandPrefix(prefix)) return {};
  return prefix;
}

}  // namespace kestrune::planmode::detail
