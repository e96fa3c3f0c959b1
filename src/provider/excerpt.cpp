#include "provider/excerpt.h"

#include <algorithm>

#include "base/json.h"
#include "base/strings.h"

namespace kestrune::provider {

namespace {

constexpr std::string_view kRedacted = "[redacted]";

void RedactEach(std::string& out, std::string_view secret) {
  if (secret.empty()) return;
  for (size_t at = out.find(secret); at != std::string::npos; at = out.find(secret, at + kRedacted.size())) {
    out.replace(at, secret.size(), kRedacted);
  }
}

// A secret as a service writes it inside a JSON string when it echoes it back: a
// quote, a backslash, a control, a slash (as some encoders write it) or a non-ASCII
// character (escaped to ASCII) in it stands escaped, and would be left standing if
// only the bytes as sent were looked for.
std::vector<std::string> JsonEscapedForms(std::string_view secret) {
  std::vector<std::string> forms;
  for (bool ascii : {false, true}) {
    const std::string quoted = Json(std::string(secret)).dump(-1, ' ', ascii, Json::error_handler_t::replace);
    std::string escaped = quoted.substr(1, quoted.size() - 2);
    std::string slashed;
    for (char c : escaped) slashed += c == '/' ? std::string("\\/") : std::string(1, c);
    for (std::string* form : {&escaped, &slashed})
      if (*form != secret && std::find(forms.begin(), forms.end(), *form) == forms.end()) forms.push_back(*form);
  }
  return forms;
}

std::string Redact(std::string_view text, std::span<const std::string> secrets) {
  std::string out(text);
  for (const std::string& secret : secrets) {
    if (secret.empty()) continue;
    RedactEach(out, secret);
    for (const std::string& escaped : JsonEscapedForms(secret)) RedactEach(out, escaped);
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
