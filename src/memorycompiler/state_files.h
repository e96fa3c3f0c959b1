// The compiler directory's files: "state.json" replaced whole by an atomic write, and
// the JSON-lines logs that keep only their last lines. Every file is 0600 and the
// directory 0700.
//
// A "state.json" that exists but cannot be read or parsed is reported as unusable:
// planning then starts from an empty state, and the learning pass must not replace
// the file, so a damaged state is never silently thrown away. An unparsable file is
// also copied aside once as "state.json.corrupt-<unix nanoseconds>".
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/timeutil.h"
#include "memorycompiler/records.h"

namespace kestrune::memorycompiler {

inline constexpr std::string_view kStateFile = "state.json";
inline constexpr std::string_view kTracesFile = "traces.jsonl";
inline constexpr std::string_view kLearningTracesFile = "learning_traces.jsonl";
inline constexpr std::string_view kDebugTracesFile = "debug_traces.jsonl";

}  // namespace kestrune::memorycompiler

namespace kestrune::memorycompiler::detail {

struct LoadedState {
  State state;
  // False when "state.json" exists but could not be read or parsed: the state is then
  // empty and must not be written back over the file.
  bool usable = true;
};

// Reads dir/state.json; a missing file is an empty, usable state. now names a corrupt
// copy. Never fails.
LoadedState readStateFile(const std::string& dir, const Time& now);

// value as indented JSON (two spaces) and a newline, through an atomic write (0600).
Error writeJSON(const std::string& path, const Json& value);

// Appends value as one compact line and keeps the last limit lines, rewriting the
// file atomically; a limit below 1 appends without bound. A file that cannot be read
// (other than missing) is left alone and the error returned.
Error appendBoundedJSONL(const std::string& path, const Json& value, int limit);
Error appendJSONL(const std::string& path, const Json& value);

}  // namespace kestrune::memorycompiler::detail
