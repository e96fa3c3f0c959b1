#include "agent/token_estimate.h"

#include <simdjson.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "agent/prefix_shape.h"
#include "base/strings.h"

namespace kestrune::agent {

namespace {

// The length of a valid UTF-8 sequence starting at s[i] (a byte of 0x80 or more),
// or 1 for a byte that starts none, as strings::DecodeRune measures it.
size_t sequenceLength(std::string_view s, size_t i) {
  auto at = [&](size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
  auto tail = [&](size_t k) { return (at(k) & 0xC0u) == 0x80u; };
  unsigned c = at(i);
  if (c >= 0xC2 && c <= 0xDF) return tail(i + 1) ? 2 : 1;
  if (c >= 0xE0 && c <= 0xEF) {
    unsigned lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    return at(i + 1) >= lo && at(i + 1) <= hi && tail(i + 2) ? 3 : 1;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    unsigned lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    return at(i + 1) >= lo && at(i + 1) <= hi && tail(i + 2) && tail(i + 3) ? 4 : 1;
  }
  return 1;
}

// strings::RuneCount byte by byte (each byte of invalid UTF-8 one character).
size_t runeCountSlow(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n)
    i += static_cast<unsigned char>(s[i]) < 0x80 ? 1 : sequenceLength(s, i);
  return n;
}

// The continuation bytes (0x80 to 0xBF) of s.
size_t continuationBytes(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t count = 0, i = 0;
#if defined(__SSE2__)
  // As signed bytes the continuation bytes are those below -64. A byte-wide sum per
  // lane holds at most 255 blocks before it is added up.
  const __m128i below = _mm_set1_epi8(-64);
  while (i + 16 <= n) {
    __m128i sums = _mm_setzero_si128();
    for (size_t blocks = 0; blocks < 255 && i + 16 <= n; ++blocks, i += 16) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      sums = _mm_sub_epi8(sums, _mm_cmplt_epi8(v, below));
    }
    __m128i total = _mm_sad_epu8(sums, _mm_setzero_si128());
    count += static_cast<size_t>(_mm_cvtsi128_si32(total)) + static_cast<size_t>(_mm_extract_epi16(total, 4));
  }
#endif
  for (; i < n; ++i) count += (p[i] & 0xC0u) == 0x80u;
  return count;
}

// strings::RuneCount, fast for valid UTF-8, which has one character per byte that is
// not a continuation byte: every round estimates the whole transcript. The slow count
// decides for text that is not valid UTF-8.
size_t runeCount(std::string_view s) {
  const size_t continuation = continuationBytes(s);
  if (continuation == 0) return s.size();
  if (simdjson::validate_utf8(s.data(), s.size())) return s.size() - continuation;
  return runeCountSlow(s);
}

}  // namespace

int64_t estimateTextTokens(std::string_view text) {
  if (text.empty()) return 0;
  auto by_bytes = static_cast<int64_t>((text.size() + 3) / 4);
  return std::max(by_bytes, static_cast<int64_t>(runeCount(text)));
}

int64_t estimateMessageTokens(const provider::Message& m) {
  int64_t total = estimateTextTokens(m.content) + estimateTextTokens(m.reasoning_content) +
                  estimateTextTokens(m.name) + estimateTextTokens(m.tool_call_id) + 4;
  for (const auto& call : m.tool_calls) {
    total +=
        estimateTextTokens(call.id) + estimateTextTokens(call.name) + estimateTextTokens(call.arguments) + 8;
  }
  return total;
}

int64_t estimateMessagesTokens(const std::vector<provider::Message>& messages) {
  int64_t total = 0;
  for (const auto& m : messages) total += estimateMessageTokens(m);
  return total;
}

int64_t estimateSchemasTokens(const std::vector<provider::ToolSchema>& schemas) {
  // Asked at every context reading (the page asks often) with the tools of the last
  // one; their text re-parses each tool's parameters. The last answer is kept.
  static std::mutex mu;
  static std::optional<std::pair<std::vector<provider::ToolSchema>, int64_t>> last;
  {
    std::lock_guard lock(mu);
    if (last && last->first == schemas) return last->second;
  }
  auto text = detail::toolSchemaText(schemas);
  const int64_t tokens = text ? estimateTextTokens(*text) : 0;
  std::lock_guard lock(mu);
  last.emplace(schemas, tokens);
  return tokens;
}

}  // namespace kestrune::agent
