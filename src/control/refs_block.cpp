#include "control/refs_block.h"

#include <array>

#include "base/strings.h"

namespace kestrune::control {
namespace {

constexpr std::array<std::string_view, 4> kTags = {"file", "dir", "resource", "image"};

std::string EscapeBody(std::string_view body) {
  std::string out(body);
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

std::string StripReferencedContextPrefix(std::string_view text) {
  auto cut = strings::CutPrefix(strings::TrimSpace(text), kReferencedContextHeader);
  if (!cut.found) return std::string(text);
  std::string_view rest = strings::TrimSpace(cut.rest);
  while (!rest.empty()) {
    std::string_view tag;
    for (std::string_view t : kTags) {
      if (rest.starts_with("<" + std::string(t) + " ")) tag = t;
    }
    if (tag.empty()) return std::string(rest);
    std::string close = "</" + std::string(tag) + ">";
    size_t end = rest.find(close);
    if (end == std::string_view::npos) return std::string(rest);
    rest = strings::TrimSpace(rest.substr(end + close.size()));
  }
  return "";
}

}  // namespace kestrune::control
