#include "knowledge/vault/sensitive_classifier.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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
// Which of the bytes the rows' literals rest on the whole text holds at all, and
// whether it holds any byte outside ASCII: found in one pass for every row, where a
// memchr per byte would each cost a pass of its own over texts that hold none.
struct textFacts {
  bool dash = true;
  bool underscore = true;
  bool equals = true;
  bool colon = true;
  bool upper_g = true;  // "-----BEGIN "
  bool upper_k = true;  // "AKIA"
  bool lower_s = true;  // "sk-"
  bool lower_x = true;  // "xox"
  bool non_ascii = true;
};
using nextStartFn = size_t (*)(std::string_view text, size_t pos, const textFacts& facts);

enum : uint8_t {
  kFactDash = 1,
  kFactUnderscore = 2,
  kFactEquals = 4,
  kFactColon = 8,
  kFactUpperG = 16,
  kFactUpperK = 32,
  kFactLowerS = 64,
  kFactLowerX = 128,
};

constexpr std::array<uint8_t, 256> kFactBits = [] {
  std::array<uint8_t, 256> t{};
  t['-'] = kFactDash;
  t['_'] = kFactUnderscore;
  t['='] = kFactEquals;
  t[':'] = kFactColon;
  t['G'] = kFactUpperG;
  t['K'] = kFactUpperK;
  t['s'] = kFactLowerS;
  t['x'] = kFactLowerX;
  return t;
}();

// The fact bits of the bytes of one nibble value, low or high: a byte has a fact's
// bit in both look-ups exactly when it is that fact's byte, since each fact is one
// byte of its own.
constexpr std::array<uint8_t, 16> factNibbles(bool high) {
  std::array<uint8_t, 16> t{};
  for (size_t c = 0; c < 128; ++c) t[high ? c >> 4 : c & 15] |= kFactBits[c];
  return t;
}
constexpr std::array<uint8_t, 16> kFactLow = factNibbles(false);
constexpr std::array<uint8_t, 16> kFactHigh = factNibbles(true);

#if defined(__x86_64__)
bool classifierHasAvx2() {
  static const bool have = __builtin_cpu_supports("avx2");
  return have;
}

// The classes of each of 32 bytes: the and of its low nibble's and its high nibble's
// entries in the two tables (each a 16-entry table in both lanes); none for a byte
// whose high nibble has no entry.
__attribute__((target("avx2"), always_inline)) inline __m256i nibbleClasses(__m256i v, __m256i low_table,
                                                                            __m256i high_table) {
  const __m256i nibble = _mm256_set1_epi8(0x0f);
  const __m256i lo = _mm256_shuffle_epi8(low_table, _mm256_and_si256(v, nibble));
  const __m256i hi = _mm256_shuffle_epi8(high_table, _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble));
  return _mm256_and_si256(lo, hi);
}

// Thirty-two bytes per step: each byte's two nibbles look up its fact bits, which
// are or-ed together, and the bytes themselves are or-ed for the high bit. Gives the
// bytes it took.
__attribute__((target("avx2"))) size_t factBitsAvx2(const unsigned char* in, size_t n, uint8_t* bits,
                                                    bool* high) {
  const __m256i low_table =
      _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(kFactLow.data())));
  const __m256i high_table =
      _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(kFactHigh.data())));
  // Two steps at a time into separate sums, so neither waits on the other.
  __m256i facts = _mm256_setzero_si256();
  __m256i facts2 = _mm256_setzero_si256();
  __m256i any = _mm256_setzero_si256();
  size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i + 32));
    facts = _mm256_or_si256(facts, nibbleClasses(a, low_table, high_table));
    facts2 = _mm256_or_si256(facts2, nibbleClasses(b, low_table, high_table));
    any = _mm256_or_si256(any, _mm256_or_si256(a, b));
  }
  for (; i + 32 <= n; i += 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
    facts = _mm256_or_si256(facts, nibbleClasses(v, low_table, high_table));
    any = _mm256_or_si256(any, v);
  }
  alignas(32) std::array<uint8_t, 32> lanes{};
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes.data()), _mm256_or_si256(facts, facts2));
  for (uint8_t b : lanes) *bits |= b;
  *high = _mm256_movemask_epi8(any) != 0;
  return i;
}
#endif

textFacts factsOf(std::string_view text) {
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  uint8_t bits = 0;
  bool high = false;
  size_t i = 0;
#if defined(__x86_64__)
  if (classifierHasAvx2()) i = factBitsAvx2(in, text.size(), &bits, &high);
#endif
  for (; i < text.size(); ++i) {
    bits |= kFactBits[in[i]];
    high |= in[i] >= 0x80;
  }
  return {.dash = (bits & kFactDash) != 0,
          .underscore = (bits & kFactUnderscore) != 0,
          .equals = (bits & kFactEquals) != 0,
          .colon = (bits & kFactColon) != 0,
          .upper_g = (bits & kFactUpperG) != 0,
          .upper_k = (bits & kFactUpperK) != 0,
          .lower_s = (bits & kFactLowerS) != 0,
          .lower_x = (bits & kFactLowerX) != 0,
          .non_ascii = high};
}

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
  if (!facts.dash || !facts.upper_g) return kNoStart;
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
  return std::min(by_underscore, facts.dash && facts.lower_x ? findFrom(text, "xox", pos) : kNoStart);
}

size_t apiKeyStart(std::string_view text, size_t pos, const textFacts& facts) {
  return std::min(facts.dash && facts.lower_s ? findFrom(text, "sk-", pos, 2) : kNoStart,
                  facts.upper_k ? findFrom(text, "AKIA", pos, 1) : kNoStart);
}

// A match begins with its keyword, whose first letter is "p" in either case ("p" has
// no other case form) or "密", and holds a separator after it.
size_t passwordStart(std::string_view text, size_t pos, const textFacts& facts) {
  if (!facts.equals && !facts.colon && !facts.non_ascii) return kNoStart;
  if (findByteFrom(text, '=', pos) == kNoStart && findByteFrom(text, ':', pos) == kNoStart &&
      (!facts.non_ascii || findFrom(text, "是", pos) == kNoStart)) {
    return kNoStart;
  }
  // Each later search only up to the start found so far.
  size_t start = findByteFrom(text, 'p', pos);
  start = std::min(start, findByteFrom(text.substr(0, start), 'P', pos));
  if (facts.non_ascii) {
    const size_t within = start == kNoStart ? text.size() : start + 5;  // a "密码" starting before start
    start = std::min(start, findFrom(text.substr(0, within), "密码", pos));
  }
  return start;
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

// A match found without the engine: [start, end), of which [span_start, end) becomes
// the span.
struct rowMatch {
  size_t start = 0;
  size_t end = 0;
  size_t span_start = 0;
};
using ownMatchFn = bool (*)(std::string_view text, size_t pos, const textFacts& facts, rowMatch* m);

struct ClassifierRow {
  const char* category;
  const char* reason;
  // The part of a match that becomes the span; null for the whole match.
  std::string_view (*span_of)(std::string_view match);
  const RE2& pattern;
  nextStartFn next_start;
  // For the rows whose matches can run over the whole text, the leftmost match at or
  // after pos found by scanning for the bytes that end it, many times faster than the
  // engine's automaton walks it; null for the rows the engine matches.
  ownMatchFn own_match = nullptr;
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

// The keyword and separator of a password assignment, with the white space around
// the separator: passwordPattern less its value.
const RE2& passwordKeywordPattern() {
  static const RE2 re("(?i)(?:password|passwd|密码)\\s*(?:=|:|是)\\s*", classifierOptions());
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

// Whether the rune at i ends a password's value: white space as the pattern's \s
// reads it (tab, line feed, form feed, carriage return, space), ",", ";", or the
// full-width "，" and "；" (EF BC 8C, EF BC 9B).
bool endsValue(std::string_view text, size_t i) {
  switch (static_cast<unsigned char>(text[i])) {
    case '\t':
    case '\n':
    case '\f':
    case '\r':
    case ' ':
    case ',':
    case ';':
      return true;
    case 0xEF:
      return i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0xBC &&
             (static_cast<unsigned char>(text[i + 2]) == 0x8C ||
              static_cast<unsigned char>(text[i + 2]) == 0x9B);
    default:
      return false;
  }
}

#if defined(__x86_64__)
// Sixty-four bytes per step: the bytes that may end a value (9 to 13, space, ",",
// ";" and the lead byte 0xEF), found by their two nibbles as factBitsAvx2 finds its
// bytes, each then asked of endsValue. Gives the first end at or after from, or the
// position from which the caller goes on byte by byte.
__attribute__((target("avx2"))) size_t valueEndAvx2(std::string_view text, size_t from, bool* found) {
  // Four classes: high nibble 0 with low 9 to D; 2 with 0 or C; 3 with B; E with F.
  const __m256i low_table = _mm256_setr_epi8(2, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 5, 3, 1, 0, 8,  //
                                             2, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 5, 3, 1, 0, 8);
  const __m256i high_table = _mm256_setr_epi8(1, 0, 2, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 8, 0,  //
                                              1, 0, 2, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 8, 0);
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  size_t i = from;
  for (; i + 64 <= text.size(); i += 64) {
    const __m256i a =
        nibbleClasses(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i)), low_table, high_table);
    const __m256i b = nibbleClasses(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i + 32)),
                                    low_table, high_table);
    if (_mm256_testz_si256(_mm256_or_si256(a, b), _mm256_or_si256(a, b))) continue;
    const __m256i zero = _mm256_setzero_si256();
    const uint64_t mask = static_cast<uint32_t>(~_mm256_movemask_epi8(_mm256_cmpeq_epi8(a, zero))) |
                          uint64_t{static_cast<uint32_t>(~_mm256_movemask_epi8(_mm256_cmpeq_epi8(b, zero)))}
                              << 32;
    for (uint64_t m = mask; m != 0; m &= m - 1) {
      const size_t at = i + static_cast<size_t>(__builtin_ctzll(m));
      if (endsValue(text, at)) {
        *found = true;
        return at;
      }
    }
  }
  return i;
}
#endif

// The end of the run of value runes that starts at from.
size_t passwordValueEnd(std::string_view text, size_t from) {
  size_t i = from;
#if defined(__x86_64__)
  if (classifierHasAvx2()) {
    bool found = false;
    i = valueEndAvx2(text, from, &found);
    if (found) return i;
  }
#endif
  while (i < text.size() && !endsValue(text, i)) ++i;
  return i;
}

// Whether bytes (valid UTF-8) hold at least n runes.
bool holdsRunes(std::string_view bytes, size_t n) {
  size_t runes = 0;
  for (size_t i = 0; i < bytes.size() && runes < n; ++i)
    runes += (static_cast<unsigned char>(bytes[i]) & 0xC0) != 0x80;
  return runes >= n;
}

// The password row: the engine finds the keyword and separator, the value is the run
// of runes after them up to the first that ends it, and a run shorter than four runes
// makes no match at that keyword. Each keyword's separator and the white space around
// it are one way only, so this is the match the whole pattern makes there.
bool passwordMatch(std::string_view text, size_t pos, const textFacts& facts, rowMatch* m) {
  const re2::StringPiece whole(text.data(), text.size());
  while (true) {
    pos = passwordStart(text, pos, facts);
    re2::StringPiece keyword;
    if (pos == kNoStart ||
        !passwordKeywordPattern().Match(whole, pos, text.size(), RE2::UNANCHORED, &keyword, 1))
      return false;
    const auto start = static_cast<size_t>(keyword.data() - text.data());
    const size_t value = start + keyword.size();
    const size_t end = passwordValueEnd(text, value);
    if (holdsRunes(text.substr(value, end - value), 4)) {
      *m = {start, end, value};
      return true;
    }
    pos = start + 1;
  }
}

// What the pattern's \b takes for a word character: ASCII letters, digits and "_".
bool wordByte(char c) {
  return codeCharacter(c) || (c >= 'a' && c <= 'z') || c == '_';
}

#if defined(__x86_64__)
// Six groups per step: thirty-two bytes from a group's "-" hold one every five bytes
// and code characters between. Gives the groups it took.
__attribute__((target("avx2"))) size_t recoveryGroupsAvx2(std::string_view text, size_t at) {
  constexpr uint32_t kDashes = 0x42108421;  // bits 0, 5, ..., 30
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  size_t groups = 0;
  for (; at + 32 <= text.size(); at += 30, groups += 6) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + at));
    const __m256i letter = _mm256_sub_epi8(v, _mm256_set1_epi8('A'));
    const __m256i digit = _mm256_sub_epi8(v, _mm256_set1_epi8('0'));
    const __m256i code =
        _mm256_or_si256(_mm256_cmpeq_epi8(_mm256_min_epu8(letter, _mm256_set1_epi8(25)), letter),
                        _mm256_cmpeq_epi8(_mm256_min_epu8(digit, _mm256_set1_epi8(9)), digit));
    const auto dash =
        static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('-'))));
    const auto codes = static_cast<uint32_t>(_mm256_movemask_epi8(code));
    if (dash != kDashes || codes != ~kDashes) break;
  }
  return groups;
}
#endif

// The number of groups ("-" and four code characters) one after another from at.
size_t recoveryGroups(std::string_view text, size_t at) {
  size_t groups = 0;
#if defined(__x86_64__)
  if (classifierHasAvx2()) {
    groups = recoveryGroupsAvx2(text, at);
    at += 5 * groups;
  }
#endif
  for (; at + 5 <= text.size() && text[at] == '-'; at += 5, ++groups) {
    for (size_t k = 1; k <= 4; ++k) {
      if (!codeCharacter(text[at + k])) return groups;
    }
  }
  return groups;
}

// The recovery-code row: at a start with a word boundary before it, as many groups as
// follow, less the last ones while no word boundary comes after them; two at least.
bool recoveryCodeMatch(std::string_view text, size_t pos, const textFacts& facts, rowMatch* m) {
  while (true) {
    const size_t start = recoveryCodeStart(text, pos, facts);
    if (start == kNoStart) return false;
    if (start == 0 || !wordByte(text[start - 1])) {
      for (size_t groups = recoveryGroups(text, start + 4); groups >= 2; --groups) {
        const size_t end = start + 4 + 5 * groups;
        if (end == text.size() || !wordByte(text[end])) {
          *m = {start, end, start};
          return true;
        }
      }
    }
    pos = start + 1;
  }
}

const std::array<ClassifierRow, 5>& classifierRows() {
  static const std::array<ClassifierRow, 5> rows{{
      {"private_key", "recognized private-key envelope", nullptr, privateKeyPattern(), privateKeyStart},
      {"api_token", "recognized provider access-token format", nullptr, accessTokenPattern(),
       accessTokenStart},
      {"api_key", "recognized provider API-key format", nullptr, apiKeyPattern(), apiKeyStart},
      {"password", "recognized explicit password assignment", passwordValue, passwordPattern(), passwordStart,
       passwordMatch},
      {"recovery_code", "recognized recovery-code sequence", nullptr, recoveryCodePattern(),
       recoveryCodeStart, recoveryCodeMatch},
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
  if (skip_to_literals != nullptr && row.own_match != nullptr) {
    for (rowMatch m; row.own_match(text, pos, *skip_to_literals, &m); pos = m.end) {
      const std::string_view span = text.substr(m.span_start, m.end - m.span_start);
      if (!span.empty() && !(row.span_of != nullptr && isProtectedPlaceholder(span))) {
        out.push_back(
            {row.category, static_cast<int64_t>(m.span_start), static_cast<int64_t>(m.end), 1.0, row.reason});
      }
    }
    return;
  }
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

// facts: those of text, for the search that starts at the rows' literals; null for
// the search from every position.
std::vector<SensitiveSpan> classifyValidText(std::string_view text, const textFacts* facts) {
  std::vector<SensitiveSpan> found;
  for (const ClassifierRow& row : classifierRows()) collectRowSpans(row, text, facts, found);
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
  // ASCII text is valid UTF-8 without a look at it rune by rune.
  const textFacts facts = factsOf(text);
  if (!facts.non_ascii || strings::ValidUTF8(text)) return classifyValidText(text, &facts);
  std::string copy;
  WorkingCopyWipe wipe(observer, copy);
  copy.assign(text);
  // The "?" put in adds none of the facts' bytes, so the facts hold for the copy.
  replaceInvalidBytes(copy);
  return classifyValidText(copy, &facts);
}

std::vector<SensitiveSpan> classifySensitiveTextScanningEverywhere(std::string_view text) {
  if (text.empty() || text.size() > kMaxClassifiedTextBytes || !strings::ValidUTF8(text)) return {};
  return classifyValidText(text, nullptr);
}

std::vector<SensitiveSpan> ClassifySensitiveText(std::string_view text) {
  return classifySensitiveTextObserved(text, nullptr);
}

}  // namespace kestrune::knowledge::vault
