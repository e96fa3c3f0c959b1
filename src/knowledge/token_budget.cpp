/*
 * Estimates the token cost of a text and cuts texts to a budget in that measure. The estimate
 * walks the characters once, collecting letters and digits into runs that are charged when
 * something else ends them. Truncation calls the same estimate on prefixes in a binary search,
 * which works because adding a character never lowers the estimate.
 */
#include "knowledge/token_budget.h"

#include <vector>

#include "base/strings.h"

namespace kestrune::knowledge {
namespace {

// Bytes of a word run per token.
constexpr int64_t kBudgetBytesPerToken = 4;

// Rounds up: 4 bytes cost 1 token, 5 cost 2. An empty run costs 0, so callers may close a run
// without checking that one is open.
inline int64_t BudgetRunTokens(int64_t run) {
  return (run + kBudgetBytesPerToken - 1) / kBudgetBytesPerToken;
}

// What one character adds to the estimate.
enum class BudgetClass { kSingle, kWord, kSpace };

inline BudgetClass BudgetClassOf(char32_t r) {
  if (r < strings::kRuneSelf) {
    if ((r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9')) return BudgetClass::kWord;
    if (r == ' ' || (r >= '\t' && r <= '\r')) return BudgetClass::kSpace;
    return BudgetClass::kSingle;
  }
  // Must come before the letter test: Han characters are letters too and would otherwise be
  // charged by their bytes.
  if (strings::IsCJKScript(r)) return BudgetClass::kSingle;
  if (strings::IsLetter(r) || strings::IsDigit(r)) return BudgetClass::kWord;
  if (strings::IsSpace(r)) return BudgetClass::kSpace;
  return BudgetClass::kSingle;
}

}  // namespace

// For "hello, world" the comma closes a run of 5 bytes (2 tokens) and adds 1, the space adds
// nothing, and the last run adds 2, giving 5.
int64_t estimateKnowledgeTokens(std::string_view text) {
  int64_t total = 0;
  int64_t run = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
    char32_t r;
    size_t size;
    if (p[i] < strings::kRuneSelf) {
      r = p[i];
      size = 1;
    } else {
      const strings::DecodedRune d = strings::DecodeRune(text, i);
      r = d.rune;
      size = d.size;
    }
    switch (BudgetClassOf(r)) {
      case BudgetClass::kWord:
        // A byte that is not UTF-8 is U+FFFD, which is no letter: only real letters
        // and digits get here, with their own length.
        run += static_cast<int64_t>(size);
        break;
      case BudgetClass::kSpace:
        total += BudgetRunTokens(run);
        run = 0;
        break;
      case BudgetClass::kSingle:
        total += BudgetRunTokens(run) + 1;
        run = 0;
        break;
    }
    i += size;
  }
  // The text may end inside a run, which no later character has charged.
  return total + BudgetRunTokens(run);
}

namespace detail {

std::string TruncateToEstimatedTokensCounting(std::string_view text, int64_t maximum, size_t* estimates) {
  *estimates = 0;
  if (maximum <= 0) return {};
  ++*estimates;
  if (estimateKnowledgeTokens(text) <= maximum) return std::string(text);
  // The text as characters, re-encoded, with the byte end of each prefix.
  std::string chars;
  chars.reserve(text.size());
  // ends[k] is the byte length of the first k characters, so each cut falls between characters.
  std::vector<size_t> ends;
  ends.push_back(0);
  for (size_t i = 0; i < text.size();) {
    const strings::DecodedRune d = strings::DecodeRune(text, i);
    strings::AppendRune(chars, d.rune);
    ends.push_back(chars.size());
    i += d.size;
  }
  // The prefix of low characters always fits, starting with the empty one. For "hello world" and a
  // maximum of 3, low goes 0, 6, 9, 10 and the result is "hello worl".
  size_t low = 0;
  size_t high = ends.size() - 1;
  while (low < high) {
    // Rounds up so that low = middle always advances; rounding down would loop forever once high
    // is low + 1.
    const size_t middle = (low + high + 1) / 2;
    ++*estimates;
    if (estimateKnowledgeTokens(std::string_view(chars).substr(0, ends[middle])) > maximum) {
      high = middle - 1;
    } else {
      low = middle;
    }
  }
  chars.resize(ends[low]);
  return chars;
}

}  // namespace detail

std::string truncateToEstimatedTokens(std::string_view text, int64_t maximum) {
  size_t estimates = 0;
  return detail::TruncateToEstimatedTokensCounting(text, maximum, &estimates);
}

}  // namespace kestrune::knowledge
