// Command prefixes in plan mode: which declared prefixes count, whether a command
// begins with one, and which prefix of an unknown command to propose for trust.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kestrune::planmode::detail {

// Too short, a shell, a cloud tool with fewer than 3 words, or a mutating verb after
// the first word.
bool unsafeDeclaredReadOnlyCommandPrefix(const std::vector<std::string>& words);

// The words of a declared prefix, or nullopt when it is blank, does not split
// statically, splits into no word or is unsafe.
std::optional<std::vector<std::string>> declaredPrefixWords(const std::string& prefix);

// Whether the command's words begin with one of the declared prefixes, and the
// words after it hold no option that runs a program or writes a file.
bool declaredReadOnlyCommand(const std::vector<std::string>& words, const std::vector<std::string>& declared);

// The prefix words to propose for an unknown command; empty when none.
std::vector<std::string> readOnlyCommandTrustPrefixFields(const std::vector<std::string>& words);

}  // namespace kestrune::planmode::detail
