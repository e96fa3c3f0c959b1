#include "agent/token_estimate.h"

#include <algorithm>
#include <bit>
#include <cstring>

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

// Whether the len bytes at p[k] (a lead byte of that nominal length) form a sequence
// that sequenceLength accepts.
bool wellFormedAt(const unsigned char* p, size_t n, size_t k, size_t len) {
  if (k + len > n) return false;
  unsigned c = p[k], second = p[k + 1];
  unsigned lo = c == 0xE0 ? 0xA0 : c == 0xF0 ? 0x90 : 0x80;
  unsigned hi = c == 0xED ? 0x9F : c == 0xF4 ? 0x8F : 0xBF;
  if (second < lo || second > hi) return false;
  for (size_t j = 2; j < len; ++j) {
    if ((p[k + j] & 0xC0u) != 0x80u) return false;
  }
  return true;
}

size_t nominalLength(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// strings::RuneCount, fast for valid UTF-8, which is one character per byte that is
// not a continuation byte: every round estimates the whole transcript. The text is
// valid when each lead byte starts a well-formed sequence of its length and those
// sequences cover every continuation byte; the slow count decides otherwise.
size_t runeCount(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t continuation = 0;
  // Counted in blocks small enough for a byte-wide sum, which vectorises well.
  for (size_t block = 0; block < n; block += 255) {
    size_t end = std::min(n, block + 255);
    uint8_t in_block = 0;
    for (size_t i = block; i < end; ++i)
      in_block = static_cast<uint8_t>(in_block + ((p[i] & 0xC0u) == 0x80u));
    continuation += in_block;
  }
  if (continuation == 0) return n;
  size_t covered = 0;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t word = 0;
    std::memcpy(&word, p + i, 8);
    // The bytes of 0xC0 or more, by the high bit each leaves in the word.
    for (uint64_t leads = word & (word << 1) & 0x8080808080808080ull; leads != 0; leads &= leads - 1) {
      auto bit = static_cast<size_t>(std::countr_zero(leads)) / 8;
      size_t k = i + (std::endian::native == std::endian::little ? bit : 7 - bit);
      size_t len = nominalLength(p[k]);
      if (len == 0 || !wellFormedAt(p, n, k, len)) return runeCountSlow(s);
      covered += len - 1;
    }
  }
  for (; i < n; ++i) {
    if (p[i] < 0xC0) continue;
    size_t len = nominalLength(p[i]);
    if (len == 0 || !wellFormedAt(p, n, i, len)) return runeCountSlow(s);
    covered += len - 1;
  }
  return covered == continuation ? n - continuation : runeCountSlow(s);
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
  auto text = detail::toolSchemaText(schemas);
  return text ? estimateTextTokens(*text) : 0;
}

}  // namespace kestrune::agent
