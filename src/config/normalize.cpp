#include "config/normalize.h"

#include "base/strings.h"

namespace kestrune::config::detail {

std::string normalized(std::string_view value) { return strings::ToLower(strings::TrimSpace(value)); }

bool oneOf(std::string_view value, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (value == w) return true;
  }
  return false;
}

}  // namespace kestrune::config::detail
