// The modules' texts made fit to show: PAM hands on whatever a module wrote, of any
// length, with tabs, terminal escapes or direction marks that would reorder the words
// around it, and with no promise of valid UTF-8.
#include <string>
#include <vector>

#include "base/strings.h"
#include "platform/ownerauth/ownerauth.h"

namespace kestrune::ownerauth {

namespace {

constexpr std::string_view kEllipsis = "…";

// Whether r ends a line: a line feed, or the separators Unicode gives for it. A
// carriage return alone, and one before a line feed, read as one.
bool EndsLine(char32_t r) { return r == U'\n' || r == U'\r' || r == U'\u2028' || r == U'\u2029'; }

}  // namespace

std::string BoundedSystemText(std::string_view text, size_t max_runes, size_t max_lines) {
  if (max_runes == 0 || max_lines == 0) return {};
  // The lines, each with its blanks folded into one space and trimmed.
  std::vector<std::u32string> lines(1);
  for (size_t pos = 0; pos < text.size();) {
    strings::DecodedRune d = strings::DecodeRune(text, pos);
    pos += d.size == 0 ? 1 : d.size;
    std::u32string& line = lines.back();
    if (EndsLine(d.rune)) {
      if (!line.empty()) lines.emplace_back();
      continue;
    }
    if (strings::IsSpace(d.rune)) {
      if (!line.empty() && line.back() != U' ') line.push_back(U' ');
      continue;
    }
    // Control and format characters (escapes, direction overrides, zero widths) go.
    if (!strings::IsGraphic(d.rune) && d.rune != strings::kRuneError) continue;
    line.push_back(d.rune);
  }
  for (std::u32string& line : lines)
    while (!line.empty() && line.back() == U' ') line.pop_back();
  std::erase_if(lines, [](const std::u32string& l) { return l.empty(); });

  std::string out;
  size_t runes = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    const bool last_line = i + 1 == max_lines;
    const std::u32string& line = lines[i];
    if (i > 0) {
      if (runes + 2 > max_runes) return out + std::string(kEllipsis);
      out += '\n';
      ++runes;
    }
    for (size_t k = 0; k < line.size(); ++k) {
      // One place is kept for the ellipsis of a cut.
      if (runes + 1 >= max_runes && (k + 1 < line.size() || i + 1 < lines.size())) return out + std::string(kEllipsis);
      strings::AppendRune(out, line[k]);
      ++runes;
    }
    if (last_line && i + 1 < lines.size()) return out + std::string(kEllipsis);
  }
  return out;
}

}  // namespace kestrune::ownerauth
