#include "knowledge/vault/sensitive_classifier.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <string>

#include "base/strings.h"
#include "knowledge/service.h"

namespace kestrune::knowledge::vault {
namespace {

struct ClassifierRow {
  const char* category;
  const char* reason;
  int group;  // the capture group that becomes the span; 0 is the whole match
  const RE2& pattern;
};

// Room enough for the automaton of the bounded repetitions (255 of a class, three
// alternatives) that the default budget would push onto the slower engine.
RE2::Options classifierOptions() {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingUTF8);
  options.set_log_errors(false);
  options.set_max_mem(int64_t{64} << 20);
  return options;
}

// Unencrypted PEM private keys: the plain, RSA, EC and OpenSSH variants. Each marker
// takes its variant word on its own, so a begin and an end of different variants
// still pair up; the body between them is the shortest possible.
const RE2& privateKeyPattern() {
  static const RE2 re(
      "(?s)-----BEGIN (?:RSA |EC |OPENSSH )?PRIVATE KEY-----"
      ".*?"
      "-----END (?:RSA |EC |OPENSSH )?PRIVATE KEY-----",
      classifierOptions());
  return re;
}

// The code-hosting platform's classic tokens (ghp_, gho_, ghu_, ghs_, ghr_), its
// fine-grained personal access tokens (github_pat_), and the team-chat platform's
// tokens (xoxb-, xoxa-, xoxp-, xoxr-, xoxs-). A run longer than the bound is no
// token: the whole match has to end at a word boundary.
const RE2& accessTokenPattern() {
  static const RE2 re(
      "\\b(?:gh[pousr]_[A-Za-z0-9_]{20,255}"
      "|github_pat_[A-Za-z0-9_]{20,255}"
      "|xox[baprs]-[A-Za-z0-9-]{16,255})\\b",
      classifierOptions());
  return re;
}

// The model provider's secret keys (sk-) and the cloud vendor's access-key ids (AKIA).
const RE2& apiKeyPattern() {
  static const RE2 re("\\b(?:sk-[A-Za-z0-9_-]{20,255}|AKIA[A-Z0-9]{16})\\b", classifierOptions());
  return re;
}

const RE2& passwordPattern() {
  static const RE2 re("(?i)(?:password|passwd|密码)\\s*(?:=|:|是)\\s*([^\\s,，;；]{4,})",
                      classifierOptions());
  return re;
}

const RE2& recoveryCodePattern() {
  static const RE2 re("\\b[A-Z0-9]{4}(?:-[A-Z0-9]{4}){2,}\\b", classifierOptions());
  return re;
}

const std::array<ClassifierRow, 5>& classifierRows() {
  static const std::array<ClassifierRow, 5> rows{{
      {"private_key", "recognized private-key envelope", 0, privateKeyPattern()},
      {"api_token", "recognized provider access-token format", 0, accessTokenPattern()},
      {"api_key", "recognized provider API-key format", 0, apiKeyPattern()},
      {"password", "recognized explicit password assignment", 1, passwordPattern()},
      {"recovery_code", "recognized recovery-code sequence", 0, recoveryCodePattern()},
  }};
  return rows;
}

// What the vault leaves where it took a secret out ("[受保护内容:" and an item id and
// "]", or the search projection's bare "[受保护内容]"). Standing after "password=",
// it is no password: taking it for one would make every redacted assignment a new
// secret, refused by the backup and moved again by each migration.
bool isProtectedPlaceholder(std::string_view value) {
  static constexpr std::string_view kOpen = "[受保护内容";
  if (!value.starts_with(kOpen) || !value.ends_with("]")) return false;
  std::string_view rest = value.substr(kOpen.size(), value.size() - kOpen.size() - 1);
  if (rest.empty()) return true;
  static constexpr std::string_view kColon = ":";
  return rest.starts_with(kColon) && validProtectedID(rest.substr(kColon.size()));
}

// Every successive non-overlapping match of row in text, leftmost first; the text
// before a search start stays context for the word boundaries.
void collectRowSpans(const ClassifierRow& row, std::string_view text, std::vector<SensitiveSpan>& out) {
  std::array<re2::StringPiece, 2> groups;
  const int ngroups = row.group + 1;
  const re2::StringPiece whole(text.data(), text.size());
  size_t pos = 0;
  while (pos <= text.size() &&
         row.pattern.Match(whole, pos, text.size(), RE2::UNANCHORED, groups.data(), ngroups)) {
    const re2::StringPiece match = groups[0];
    const re2::StringPiece span = groups[static_cast<size_t>(row.group)];
    if (span.data() != nullptr && !span.empty() &&
        !(row.group > 0 && isProtectedPlaceholder(std::string_view(span.data(), span.size())))) {
      const auto start = static_cast<int64_t>(span.data() - text.data());
      out.push_back({row.category, start, start + static_cast<int64_t>(span.size()), 1.0, row.reason});
    }
    const size_t end = static_cast<size_t>(match.data() - text.data()) + match.size();
    pos = match.empty() ? end + 1 : end;
  }
}

std::vector<SensitiveSpan> classifyValidText(std::string_view text) {
  std::vector<SensitiveSpan> found;
  for (const ClassifierRow& row : classifierRows()) collectRowSpans(row, text, found);
  std::sort(found.begin(), found.end(), [](const SensitiveSpan& a, const SensitiveSpan& b) {
    return a.start != b.start ? a.start < b.start : a.end > b.end;
  });
  std::vector<SensitiveSpan> kept;
  for (SensitiveSpan& span : found) {
    if (!kept.empty() && span.start < kept.back().end) continue;
    kept.push_back(std::move(span));
  }
  return kept;
}

// The engine matches no invalid byte with "." or a negated class, where an invalid
// byte is meant to read as U+FFFD. "?" behaves like U+FFFD in every row (not a word
// character, not white space, not a separator) and keeps each offset where it was.
void replaceInvalidBytes(std::string& copy) {
  for (size_t i = 0; i < copy.size();) {
    const strings::DecodedRune r = strings::DecodeRune(copy, i);
    if (r.rune == strings::kRuneError && r.size == 1) copy[i] = '?';
    i += std::max<size_t>(r.size, 1);
  }
}

class WorkingCopyWipe {
 public:
  WorkingCopyWipe(const ByteClearObserver& observer, std::string& bytes)
      : observer_(observer), bytes_(bytes) {}
  WorkingCopyWipe(const WorkingCopyWipe&) = delete;
  WorkingCopyWipe& operator=(const WorkingCopyWipe&) = delete;
  ~WorkingCopyWipe() { clearOwnedBytes(observer_, bytes_); }

 private:
  const ByteClearObserver& observer_;
  std::string& bytes_;
};

}  // namespace

std::vector<SensitiveSpan> classifySensitiveTextObserved(std::string_view text,
                                                         const ByteClearObserver& observer) {
  if (text.empty() || text.size() > kMaxClassifiedTextBytes) return {};
  if (strings::ValidUTF8(text)) return classifyValidText(text);
  std::string copy;
  WorkingCopyWipe wipe(observer, copy);
  copy.assign(text);
  replaceInvalidBytes(copy);
  return classifyValidText(copy);
}

std::vector<SensitiveSpan> ClassifySensitiveText(std::string_view text) {
  return classifySensitiveTextObserved(text, nullptr);
}

}  // namespace kestrune::knowledge::vault
