#include "knowledge/vault/sensitive_classifier.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "base/strings.h"
#include "knowledge/service.h"

namespace kestrune::knowledge::vault {
namespace {

constexpr size_t kNoStart = std::string_view::npos;

// The least position at or after pos where a match of the row could start, from the
// literal bytes every match holds at a fixed place; kNoStart when no match can follow.
// The engine is started there instead of at pos: text is scanned by memchr and memmem
// for those bytes many times faster than the engine scans it, and most texts hold
// none of them. Each function may only err towards an earlier position.
// Whether the whole text holds a "-" and a "_" at all, asked once for every row.
struct textFacts {
  bool dash = true;
  bool underscore = true;
};
using nextStartFn = size_t (*)(std::string_view text, size_t pos, const textFacts& facts);

// The first occurrence of literal at or after pos. memchr runs for its byte at key
// (one the texts around it rarely hold) while the occurrences of that byte are rare;
// once sixteen of them were not the literal, memmem takes the rest, so a text dense
// with the byte costs what memmem costs.
size_t findFrom(std::string_view text, std::string_view literal, size_t pos, size_t key = 0) {
  const size_t n = text.size();
  size_t at = pos;
  for (int misses = 0; at < n && n - at >= literal.size(); ++misses) {
    if (misses == 16) {
      const void* found = ::memmem(text.data() + at, n - at, literal.data(), literal.size());
      return found == nullptr ? kNoStart : static_cast<size_t>(static_cast<const char*>(found) - text.data());
    }
    const void* hit = std::memchr(text.data() + at + key, literal[key], n - at - key);
    if (hit == nullptr) return kNoStart;
    const size_t start = static_cast<size_t>(static_cast<const char*>(hit) - text.data()) - key;
    if (n - start < literal.size()) return kNoStart;
    if (std::memcmp(text.data() + start, literal.data(), literal.size()) == 0) return start;
    at = start + 1;
  }
  return kNoStart;
}

size_t findByteFrom(std::string_view text, char byte, size_t pos) {
  if (pos >= text.size()) return kNoStart;
  const void* at = std::memchr(text.data() + pos, byte, text.size() - pos);
  return at == nullptr ? kNoStart : static_cast<size_t>(static_cast<const char*>(at) - text.data());
}

// Every match begins with "-----BEGIN " and holds "-----END " further on.
size_t privateKeyStart(std::string_view text, size_t pos, const textFacts& facts) {
  if (!facts.dash) return kNoStart;
  const size_t begin = findFrom(text, "-----BEGIN ", pos, 7);
  if (begin == kNoStart || findFrom(text, "-----END ", begin + 11) == kNoStart) return kNoStart;
  return begin;
}

// A match begins with "xox" and holds a "-", or holds "_" three ("ghp_") or six
// ("github_pat_") bytes after its start.
size_t accessTokenStart(std::string_view text, size_t pos, const textFacts& facts) {
  const size_t underscore = facts.underscore ? findByteFrom(text, '_', pos) : kNoStart;
  const size_t by_underscore =
      underscore == kNoStart ? kNoStart : std::max(pos, underscore - std::min<size_t>(underscore, 6));
  return std::min(by_underscore, facts.dash ? findFrom(text, "xox", pos) : kNoStart);
}

size_t apiKeyStart(std::string_view text, size_t pos, const textFacts& facts) {
  return std::min(facts.dash ? findFrom(text, "sk-", pos, 2) : kNoStart, findFrom(text, "AKIA", pos, 1));
}

// A match begins with its keyword, whose first letter is "p" in either case ("p" has
// no other case form) or "密", and holds a separator after it.
size_t passwordStart(std::string_view text, size_t pos, const textFacts&) {
  if (findByteFrom(text, '=', pos) == kNoStart && findByteFrom(text, ':', pos) == kNoStart &&
      findFrom(text, "是", pos) == kNoStart) {
    return kNoStart;
  }
  return std::min({findByteFrom(text, 'p', pos), findByteFrom(text, 'P', pos), findFrom(text, "密码", pos)});
}

bool codeCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// A match begins with four code characters, a "-" and four more: the first "-" with
// those around it, less four.
size_t recoveryCodeStart(std::string_view text, size_t pos, const textFacts& facts) {
  if (!facts.dash) return kNoStart;
  for (size_t dash = findByteFrom(text, '-', pos + 4); dash != kNoStart; dash = findByteFrom(text, '-', dash + 1)) {
    if (dash + 5 > text.size()) return kNoStart;
    bool around = true;
    for (size_t k = 1; k <= 4 && around; ++k) around = codeCharacter(text[dash - k]) && codeCharacter(text[dash + k]);
    if (around) return dash - 4;
  }
  return kNoStart;
}

struct ClassifierRow {
  const char* category;
  const char* reason;
  // The part of a match that becomes the span; null for the whole match.
  std::string_view (*span_of)(std::string_view match);
  const RE2& pattern;
  nextStartFn next_start;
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

// The value of a password assignment the pattern matched: what follows the first
// separator and the white space after it. The keyword and the white space before the
// separator hold no separator, and the value holds no white space and runs to the
// end of the match.
std::string_view passwordValue(std::string_view match) {
  size_t at = match.find_first_of("=:");
  const size_t wide = match.find("是");
  size_t after = at == std::string_view::npos ? 0 : at + 1;
  if (wide != std::string_view::npos && (at == std::string_view::npos || wide < at)) after = wide + 3;
  while (after < match.size() && (match[after] == ' ' || match[after] == '\t' || match[after] == '\n' ||
                                  match[after] == '\f' || match[after] == '\r')) {
    ++after;
  }
  return match.substr(after);
}

const std::array<ClassifierRow, 5>& classifierRows() {
  static const std::array<ClassifierRow, 5> rows{{
      {"private_key", "recognized private-key envelope", nullptr, privateKeyPattern(), privateKeyStart},
      {"api_token", "recognized provider access-token format", nullptr, accessTokenPattern(), accessTokenStart},
      {"api_key", "recognized provider API-key format", nullptr, apiKeyPattern(), apiKeyStart},
      {"password", "recognized explicit password assignment", passwordValue, passwordPattern(), passwordStart},
      {"recovery_code", "recognized recovery-code sequence", nullptr, recoveryCodePattern(), recoveryCodeStart},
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
void collectRowSpans(const ClassifierRow& row, std::string_view text, const textFacts* skip_to_literals,
                     std::vector<SensitiveSpan>& out) {
  // The tests' reference search takes the value from the pattern's own group instead.
  std::array<re2::StringPiece, 2> groups;
  const int ngroups = skip_to_literals == nullptr && row.span_of != nullptr ? 2 : 1;
  const re2::StringPiece whole(text.data(), text.size());
  size_t pos = 0;
  while (pos <= text.size()) {
    if (skip_to_literals != nullptr) pos = row.next_start(text, pos, *skip_to_literals);
    // The whole match only: a capture group would make the engine run its slowest
    // matcher over the match, which for a password value can be the whole text.
    if (pos == kNoStart || !row.pattern.Match(whole, pos, text.size(), RE2::UNANCHORED, groups.data(), ngroups))
      break;
    const re2::StringPiece match = groups[0];
    const std::string_view whole_match(match.data(), match.size());
    const std::string_view span = ngroups == 2            ? std::string_view(groups[1].data(), groups[1].size())
                                  : row.span_of != nullptr ? row.span_of(whole_match)
                                                           : whole_match;
    if (span.data() != nullptr && !span.empty() && !(row.span_of != nullptr && isProtectedPlaceholder(span))) {
      const auto start = static_cast<int64_t>(span.data() - text.data());
      out.push_back({row.category, start, start + static_cast<int64_t>(span.size()), 1.0, row.reason});
    }
    const size_t end = static_cast<size_t>(match.data() - text.data()) + match.size();
    pos = match.empty() ? end + 1 : end;
  }
}

std::vector<SensitiveSpan> classifyValidText(std::string_view text, bool skip_to_literals = true) {
  std::vector<SensitiveSpan> found;
  const textFacts facts{.dash = std::memchr(text.data(), '-', text.size()) != nullptr,
                        .underscore = std::memchr(text.data(), '_', text.size()) != nullptr};
  for (const ClassifierRow& row : classifierRows())
    collectRowSpans(row, text, skip_to_literals ? &facts : nullptr, found);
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

std::vector<SensitiveSpan> classifySensitiveTextScanningEverywhere(std::string_view text) {
  if (text.empty() || text.size() > kMaxClassifiedTextBytes || !strings::ValidUTF8(text)) return {};
  return classifyValidText(text, false);
}

std::vector<SensitiveSpan> ClassifySensitiveText(std::string_view text) {
  return classifySensitiveTextObserved(text, nullptr);
}

}  // namespace kestrune::knowledge::vault
