// The token estimate by which every context and compilation budget of the knowledge
// base is measured: one token per Han, Hiragana, Katakana or Hangul character, one
// per punctuation mark, symbol or other non-word character, and a quarter token (up)
// per UTF-8 byte of each run of letters and digits. No model's tokenizer is asked:
// the estimate is the same on every machine and for every provider.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrune::knowledge {

// The estimate of text, 0 or more; bytes that are not UTF-8 count as U+FFFD.
int64_t estimateKnowledgeTokens(std::string_view text);

// The longest prefix of text, cut between characters, whose estimate is at most
// maximum; the empty text for a maximum of 0 or less, text itself when it fits.
// Nothing is appended; bytes that are not UTF-8 come out as U+FFFD when cut.
std::string truncateToEstimatedTokens(std::string_view text, int64_t maximum);

namespace detail {
// truncateToEstimatedTokens that counts in *estimates how many texts it estimated.
std::string TruncateToEstimatedTokensCounting(std::string_view text, int64_t maximum, size_t* estimates);
}  // namespace detail

}  // namespace kestrune::knowledge
