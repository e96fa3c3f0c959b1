// How the gate reads a call's arguments, so that it judges the values the tool will
// use. The tools find their keys without regard to case and take the last of two
// equal keys; the gate's rules name keys exactly. Arguments that the two could read
// apart are refused before anything is judged, and the values a tool uses beside
// its subject (the file a shell command writes, the pattern glob searches with)
// are judged too.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "permission/policy.h"

namespace kestrune::permission::detail {

// "invalid args: ..." when args is not a JSON object, holds two keys equal under
// Unicode case folding, or spells a key the gate reads ("command", "pattern", a
// path key) in another case; else success.
Error UnambiguousArgs(std::string_view args);

// The subjects the gate judges: Subjects of the arguments, and for glob, which
// reads no path, its pattern as well.
std::vector<std::string> GateSubjects(std::string_view tool, std::string_view args);

// What the deny and ask rules say about the values a tool uses beside the subjects
// as written: a path as the tool opens it (a relative one under the workspace root,
// an absolute one under the root also in its relative form, so that a rule written
// either way sees it, and both for the path the kernel reaches by it: links,
// /proc/self/root and the like as what they name; a path whose walk cannot be told
// asks while path rules exist), against the rules as written and with their folder
// as the kernel reaches it; and for a shell call the file it names as its artifact,
// whose bytes the tool reads before the command runs (a path that a rule of another
// tool names asks). Allow when nothing more is said.
Decision RulesBesideSubjects(const Policy& policy, std::string_view tool, std::string_view args,
                             const std::vector<std::string>& subjects);

}  // namespace kestrune::permission::detail
