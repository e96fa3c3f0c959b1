// How the permission rules see a shell command: one simple command, a chain of simple
// commands judged segment by segment, or something that cannot be judged statically;
// and whether a simple command only reads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestrune::permission {

enum class BashCommandKind : int { kAtomic = 0, kCompound = 1, kUnsafe = 2 };

struct BashClassification {
  BashCommandKind kind = BashCommandKind::kUnsafe;
  std::vector<std::string> segments;  // with kCompound only, as written
};

BashClassification ClassifyBashCommand(std::string_view command);

namespace detail {
bool IsAtomicBashSegment(std::string_view segment);
// A command of the read-only tables whose arguments do not make it run a program or
// write.
bool IsReadOnlyBashSubject(std::string_view command);
bool HasUnsafeReadOnlyArgs(std::string_view name, const std::vector<std::string>& args);
bool HasUnsafePrefixArgs(std::string_view name, std::string_view subcommand,
                         const std::vector<std::string>& args);
}  // namespace detail

}  // namespace kestrune::permission
