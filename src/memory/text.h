// The small text forms the memory files are built from: the slug that names a
// memory's file, a text squeezed onto one line, and the label an index line shows.
#pragma once

#include <string>
#include <string_view>

namespace kestrune::memory::detail {

// Lower-cased, every run of characters other than letters and numbers made one "-",
// no "-" at either end: "Prefers Tabs!" is "prefers-tabs", "!!!" is "".
std::string slug(std::string_view name);

// The white-space separated words joined by single blanks.
std::string oneLine(std::string_view text);

// The title on one line, or the name with "-" read as blanks when there is none.
std::string displayTitle(std::string_view title, std::string_view name);

}  // namespace kestrune::memory::detail
