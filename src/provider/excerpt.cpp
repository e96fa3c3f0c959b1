#include "provider/excerpt.h"

#include "base/strings.h"

namespace kestrune::provider {

namespace {

constexpr std::string_view kRedacted = "[redacted]";

std::string Redact(std::string_view text, std::span<const std::string> secrets) {
  std::string out(text);
  for (const std::string& secret : secrets) {
    if (secret.empty()) continue;
    for (size_t at = out.find(secret); at != std::string::npos; at = out.find(secret, at + kRedacted.size())) {
      out.replace(at, secret.size(), kRedacted);
    }
  }
  return out;
}

// Control and format characters replaced, so the text cannot move a terminal's
// cursor, recolour it, reorder what follows, or start a new log line.
std::string Defang(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const strings::DecodedRune r = strings::DecodeRune(text, i);
    if (r.rune == strings::kRuneError && r.size == 1) {
      strings::AppendRune(out, strings::kRuneError);
    } else if (strings::IsSpace(r.rune)) {
      out.push_back(' ');
    } else if (!strings::IsPrint(r.rune)) {
      strings::AppendRune(out, strings::kRuneError);
    } else {
      out.append(text.substr(i, r.size));
    }
    i += r.size;
  }
  return out;
}

}  // namespace

std::string TruncateRunes(std::string_view s, size_t limit) {
  std::string_view t = strings::TrimSpace(s);
  size_t pos = 0;
  for (size_t n = 0; n < limit && pos < t.size(); ++n) pos += strings::DecodeRune(t, pos).size;
  if (pos >= t.size()) return std::string(t);
  return std::string(t.substr(0, pos)) + "...";
}

std::string ProviderExcerpt(std::string_view text, std::span<const std::string> secrets) {
  // Secrets go first, while they still stand as they were sent.
  return TruncateRunes(Defang(Redact(text, secrets)), kExcerptRunes);
}

}  // namespace kestrune::provider
