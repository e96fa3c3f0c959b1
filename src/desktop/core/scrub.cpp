#include "desktop/core/scrub.h"

#include <re2/re2.h>

#include <array>
#include <memory>

#include "base/strings.h"

namespace kestrune::desktop {

namespace {

struct Rule {
  std::unique_ptr<RE2> re;
  std::string replacement;
};

// RE2's \b is the edge between a letter, digit or "_" and anything else, the
// boundary the rules are written with.
std::unique_ptr<RE2> Compile(std::string_view pattern) {
  RE2::Options o;
  o.set_log_errors(false);
  return std::make_unique<RE2>(re2::StringPiece(pattern.data(), pattern.size()), o);
}

const Rule& UserPathRule() {
  static const Rule rule{Compile(R"((?i)([a-z]:\\Users\\|/home/|/Users/)[^/\\:\s"']+)"), R"(\1_)"};
  return rule;
}

const std::array<Rule, 9>& OtherRules() {
  static const std::array<Rule, 9> rules{{
      {Compile(R"(\b[A-Za-z0-9._%+\-]+@[A-Za-z0-9.\-]+\.[A-Za-z]{2,}\b)"), "[redacted-email]"},
      {Compile(R"((?i)\bBearer\s+[A-Za-z0-9._~+/=\-]{16,})"), "Bearer [redacted]"},
      // A quoted value is taken up to its closing quote, so no word of a quoted
      // passphrase is left behind.
      {Compile(R"((?i)\b(api[_\-]?key|access[_\-]?token|refresh[_\-]?token|id[_\-]?token|authorization|)"
               R"(secret|password|passwd|pwd|token)\b\s*[:=]\s*(?:Bearer\s+)?)"
               R"((?:"[^"\n]*"|'[^'\n]*'|["']?[^"'\s,;]+["']?))"),
       R"(\1=[redacted])"},
      {Compile(R"(\b[A-Z][A-Z0-9_]*(?:API[_\-]?KEY|ACCESS[_\-]?KEY|PRIVATE[_\-]?KEY|SECRET|TOKEN|PASSWORD|)"
               R"(PASSWD|PWD)[A-Z0-9_]*\b)"),
       "[redacted-env]"},
      {Compile(R"(\beyJ[A-Za-z0-9_\-]*\.[A-Za-z0-9_\-]+\.[A-Za-z0-9_\-]+\b)"), "[redacted-jwt]"},
      {Compile(R"(\b(?:sk|rk)-(?:proj-)?[A-Za-z0-9_\-]{16,}\b)"), "[redacted-key]"},
      {Compile(R"(\b[0-9A-Fa-f]{32,}\b)"), "[redacted-hex]"},
      {Compile(R"([A-Za-z0-9+/]{40,}={0,2})"), "[redacted-token]"},
      {Compile(R"(\b[A-Za-z0-9_\-]{48,}\b)"), "[redacted-token]"},
  }};
  return rules;
}

void Apply(const Rule& rule, std::string& text) {
  RE2::GlobalReplace(&text, *rule.re, rule.replacement);
}

}  // namespace

std::string ScrubUserPaths(std::string_view text) {
  std::string out(text);
  Apply(UserPathRule(), out);
  return out;
}

std::string ScrubSensitiveText(std::string_view text) {
  std::string out = ScrubUserPaths(text);
  for (const Rule& rule : OtherRules()) Apply(rule, out);
  return out;
}

std::string ClipCrashField(std::string_view text, size_t limit) {
  return std::string(text.substr(0, limit));
}

std::string SanitizeCrashField(std::string_view text, size_t limit) {
  return ClipCrashField(ScrubUserPaths(strings::TrimSpace(text)), limit);
}

std::string SanitizeCrashText(std::string_view text, size_t limit) {
  std::string scrubbed = ScrubSensitiveText(text);
  return ClipCrashField(strings::TrimSpace(scrubbed), limit);
}

}  // namespace kestrune::desktop
