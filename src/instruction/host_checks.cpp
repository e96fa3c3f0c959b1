/*
 * Reads check commands out of instruction documents and passes them along in a Context. Extraction
 * walks each document line by line: headings switch a section on or off, and bullets count only
 * inside it. The context functions wrap the evidence module's storage.
 */
#include "instruction/host_checks.h"

#include <set>

#include "base/strings.h"

namespace kestrune::instruction {

namespace detail {

std::optional<std::string> markdownHeading(std::string_view line) {
  std::string_view text = strings::TrimSpace(line);
  size_t level = text.find_first_not_of('#');
  // Rejects a line without "#", an empty line or one of "#" alone, and "#Title", where no space
  // follows.
  if (level == 0 || level == std::string_view::npos || text[level] != ' ') return std::nullopt;
  text = strings::TrimSpace(text.substr(level + 1));
  text = strings::TrimSpace(strings::TrimRight(text, "#"));
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

std::optional<std::string> verifyBullet(std::string_view line) {
  constexpr std::string_view kVerify = "verify:";
  std::string_view text = strings::TrimSpace(line);
  if (!text.starts_with("- ") && !text.starts_with("* ")) return std::nullopt;
  text = strings::TrimSpace(text.substr(2));
  // The length is checked first, so the comparison covers the whole prefix; "- VERIFY: make test"
  // gives "make test".
  if (text.size() < kVerify.size() || !strings::EqualFold(text.substr(0, kVerify.size()), kVerify))
    return std::nullopt;
  std::string_view command = strings::TrimSpace(text.substr(kVerify.size()));
  if (command.empty()) return std::nullopt;
  return std::string(command);
}

}  // namespace detail

std::vector<VerifyCheck> ExtractHostChecks(const std::vector<memory::Source>& sources) {
  std::set<std::string, std::less<>> seen;
  std::vector<VerifyCheck> out;
  for (const auto& source : sources) {
    // Starts anew per document, so an open section does not run into the next one.
    bool inside = false;
    std::vector<std::string> lines = strings::Split(source.body, "\n");
    for (size_t i = 0; i < lines.size(); ++i) {
      std::string_view line = strings::TrimSuffix(lines[i], "\r");
      if (auto heading = detail::markdownHeading(line)) {
        // Any other heading, a deeper one included, ends the section.
        inside = strings::EqualFold(*heading, "Kestrune host checks");
        continue;
      }
      if (!inside) continue;
      auto command = detail::verifyBullet(line);
      // seen spans all documents, so a repeated command keeps its first path and line.
      if (!command || !seen.insert(*command).second) continue;
      out.push_back({*command, source.path, static_cast<int64_t>(i + 1)});
    }
  }
  return out;
}

Context WithChecks(const Context& ctx, const std::vector<VerifyCheck>& checks) {
  if (checks.empty()) return ctx;
  return evidence::WithHostChecks(ctx, checks);
}

std::vector<VerifyCheck> FromContext(const Context& ctx) {
  const auto* checks = evidence::HostChecksFromContext(ctx);
  return checks == nullptr ? std::vector<VerifyCheck>{} : *checks;
}

}  // namespace kestrune::instruction
