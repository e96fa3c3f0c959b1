/*
 * Builds a block by appending to the caller's string, with the value's quotes and the body's
 * closing tags rewritten on the way in.
 */
#include "control/refs_block.h"

#include <array>

#include "base/strings.h"

namespace kestrune::control {
namespace {

constexpr std::array<std::string_view, 4> kTags = {"file", "dir", "resource", "image"};

std::string EscapeBody(std::string_view body) {
  std::string out(body);
  // The four closing tags are rewritten whatever tag the block itself has: "</dir>" in a file's
  // body becomes "<\/dir>".
  for (std::string_view tag : kTags) {
    std::string close = "</" + std::string(tag) + ">";
    out = strings::ReplaceAll(out, close, "<\\/" + std::string(tag) + ">");
  }
  return out;
}

}  // namespace

namespace detail {
void appendRefBlock(std::string& out, std::string_view tag, std::string_view attr, std::string_view value,
                    std::string_view body) {
  if (!out.empty()) out += "\n\n";
  out.append("<").append(tag).append(" ").append(attr).append("=\"");
  out.append(strings::ReplaceAll(value, "\"", "&quot;")).append("\">\n");
  out.append(EscapeBody(body)).append("\n</").append(tag).append(">");
}
}  // namespace detail

}  // namespace kestrune::control
