// What a path names once the kernel has walked it: every link followed, "." and
// ".." taken where the walk stands (so "link/.." is the parent of the link's
// target, not the folder holding the link), and the /proc links of a process read
// as the places they name. Path rules are matched against this form as well as the
// spelling, so that "/proc/self/root/x", "//x", "ws/link-to-x" and "x" are one path.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrune::permission::detail {

// Whose "/proc/self" a path is read by.
enum class ProcView {
  // This process opens the path (a file tool of this process): /proc/self and its
  // links are this process's own, and are followed as they stand.
  kThisProcess,
  // A command started in dir opens it: its /proc/self/root is "/" and its
  // /proc/self/cwd is dir; nothing else below its /proc/self can be read from here.
  kChild,
};

// The absolute path the kernel would reach by path, relative paths taken from dir.
// Components from the first one that does not exist are kept as written and cleaned
// lexically, as the kernel could only create the next one there. Empty (unknown)
// when what the path names cannot be told here: a relative path or a /proc/self/cwd
// without dir, a link loop, or a /proc/<pid>/root or cwd of a process that does not
// exist now (the one that will run the command may get that number).
std::optional<std::string> KernelPath(std::string_view path, std::string_view dir, ProcView view);

// The rule subject (a path pattern) with the folder before its first wildcard, or
// the whole path when it has none, read as the kernel reaches it; the subject itself
// when that changes nothing or cannot be told.
std::string KernelRuleSubject(std::string_view subject, bool literal);

}  // namespace kestrune::permission::detail
