// One saved memory as a Markdown file: a small YAML front matter (name, title,
// description, metadata.type) and the body. Values are written so that a YAML reader
// returns exactly the text that was saved.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "memory/store.h"

namespace kestrune::memory::detail {

// The file text of m, saved under slug_name; the type is normalised.
std::string render(const Memory& m, std::string_view slug_name);

// The memory in the file at path. A file without front matter, or without a name in
// it, is named after the file; an unknown type reads as "project".
Result<Memory> loadMemory(const std::string& path);

// value as a YAML scalar: plain when YAML reads that back as the same text, else
// double-quoted with escapes.
std::string yamlScalar(std::string_view value);

}  // namespace kestrune::memory::detail
