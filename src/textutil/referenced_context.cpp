/*
 * Takes known blocks off the front one at a time, trimming after each, until the rest opens with
 * something else or runs out.
 */
#include "textutil/referenced_context.h"

#include <array>

#include "base/strings.h"

namespace kestrune::textutil {

std::string StripReferencedContextPrefix(std::string_view text) {
  static constexpr std::array<std::string_view, 4> kTags = {"file", "dir", "resource", "image"};
  auto cut = strings::CutPrefix(strings::TrimSpace(text), kReferencedContextHeader);
  if (!cut.found) return std::string(text);
  std::string_view rest = strings::TrimSpace(cut.rest);
  while (!rest.empty()) {
    std::string_view tag;
    for (std::string_view t : kTags) {
      if (rest.starts_with("<" + std::string(t) + " ")) tag = t;
    }
    if (tag.empty()) return std::string(rest);
    // Bodies are written with their closing tags escaped, so the first one ends the block.
    std::string close = "</" + std::string(tag) + ">";
    // Looks only for this block's own closing tag, so "</dir>" inside a file body does not end it.
    size_t end = rest.find(close);
    if (end == std::string_view::npos) return std::string(rest);
    rest = strings::TrimSpace(rest.substr(end + close.size()));
  }
  return "";
}

}  // namespace kestrune::textutil
