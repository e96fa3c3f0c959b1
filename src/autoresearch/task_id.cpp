/*
 * Decides which names may serve as task directories, builds new ones from a time and a goal, and
 * finds one mentioned in free text. The two patterns share the same character set, but only
 * validateTaskID refuses "..", so an identifier taken from text still has to pass it before it is
 * used in a path.
 */
#include "autoresearch/task_id.h"

#include <re2/re2.h>

#include "base/strings.h"

namespace kestrune::autoresearch::detail {
namespace {

constexpr size_t kMaxSlugBytes = 56;

bool IsASCIIAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Compiled once: both patterns are matched on every resume and every task operation.
const RE2& TaskIDPattern() {
  static const RE2 pattern("^[A-Za-z0-9][A-Za-z0-9._-]*$");
  return pattern;
}

const RE2& GoalTextPattern() {
  static const RE2 pattern(R"(\.kestrune/autoresearch/([A-Za-z0-9][A-Za-z0-9._-]*)/?)");
  return pattern;
}

}  // namespace

Error validateTaskID(std::string_view id) {
  std::string_view trimmed = strings::TrimSpace(id);
  if (trimmed.empty()) return Error::New("autoresearch: task id is required");
  // The pattern allows dots, so "a..b" matches it and needs the separate check for "..".
  if (!RE2::FullMatch(trimmed, TaskIDPattern()) || strings::Contains(trimmed, "..") ||
      strings::ContainsAny(trimmed, "/\\")) {
    return Errorf("autoresearch: unsafe task id %q", trimmed);
  }
  return {};
}

// A hyphen is added only after another character, so runs collapse and none leads: "v2.0 release"
// becomes "v2-0-release".
std::string slugify(std::string_view text) {
  std::string lower = strings::ToLower(strings::TrimSpace(text));
  std::string out;
  for (size_t pos = 0; pos < lower.size();) {
    strings::DecodedRune r = strings::DecodeRune(lower, pos);
    pos += r.size;
    if (r.rune < 0x80 && IsASCIIAlnum(static_cast<char>(r.rune))) {
      out += static_cast<char>(r.rune);
    } else if (!out.empty() && out.back() != '-') {
      out += '-';
    }
  }
  std::string slug(strings::Trim(out, "-"));
  // Cutting by bytes cannot split a character, as the slug is pure ASCII. It can expose a hyphen
  // at the end, hence the second trim.
  if (slug.size() > kMaxSlugBytes) slug = std::string(strings::Trim(slug.substr(0, kMaxSlugBytes), "-"));
  return slug.empty() ? "task" : slug;
}

std::string taskIDBase(const Time& now, std::string_view goal) {
  Time::Civil c = now.UTC().Fields();
  return Sprintf("%04d%02d%02d-%02d%02d%02d-%s", c.year, c.month, c.day, c.hour, c.minute, c.second,
                 slugify(goal));
}

std::optional<std::string> goalTextTaskID(std::string_view text) {
  std::string id;
  if (!RE2::PartialMatch(text, GoalTextPattern(), &id)) return std::nullopt;
  return id;
}

}  // namespace kestrune::autoresearch::detail
