// Change: the one record in which the system describes a change to one text file,
// with its line counts and unified diff. Build never fails: a NUL byte only marks the
// change binary, and a change too large to render gets approximate counts and a note.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace kestrune::diff {

// What happens to the file: callers use "create" (old text empty) and "modify".
using Kind = std::string;

struct Change {
  std::string correlation;  // not serialised
  std::string path;
  Kind kind;
  std::string old_text;
  std::string new_text;
  std::string old_bytes;  // not serialised: the old raw bytes for non-UTF-8 files
  int added = 0;
  int removed = 0;
  std::string diff;
  bool binary = false;
  std::string mode;  // empty for the default "patch"
  int hunks = 0;
};

void to_json(Json& j, const Change& c);
// Reads a Change back, failing on a value of the wrong type.
Error ChangeFromJson(const Json& j, Change* c);

struct BuildOptions {
  int context_lines = -1;  // negative: 3
  std::string old_label;   // empty: "a/<path>", or "before/<path>" in mode "preview"
  std::string new_label;   // empty: "b/<path>", or "after/<path>" in mode "preview"
  std::string mode;        // empty: "patch"; or "preview"
};

// Changed windows larger than this many lines get approximate counts instead of a diff.
inline constexpr int kMaxDiffWindowLines = 2000;

Change BuildWithOptions(std::string_view path, std::string_view old_text, std::string_view new_text,
                        std::string_view kind, const BuildOptions& options);
Change Build(std::string_view path, std::string_view old_text, std::string_view new_text,
             std::string_view kind);
// Build, keeping the texts given instead of copying them: for a caller that has no
// further use for them, as a preview of a large file has not.
Change BuildTaking(std::string_view path, std::string old_text, std::string new_text, std::string_view kind);

namespace detail {
struct SplitLines {
  std::vector<std::string_view> lines;
  bool ended_with_newline = false;
};
// The lines left after removing one final newline and splitting at every newline.
SplitLines splitLines(std::string_view text);
}  // namespace detail

}  // namespace kestrune::diff
