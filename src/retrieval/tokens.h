// Word tokens for ranking text against a query: lower-cased runs of letters, digits
// and "_", with every Han, Hiragana, Katakana or Hangul character a token of its own,
// so Chinese, Japanese and Korean text matches without a dictionary.
//
//   auto terms = retrieval::QueryTerms(query);        // distinct, in query order
//   if (!terms) return Fail(terms.error());
//   auto tokens = retrieval::Tokens(document);
//   auto counts = retrieval::Counts(tokens);          // with tokens.size() as length
//
//   retrieval::QueryTermCounter counter(*terms);      // only the query's terms
//   std::vector<int64_t> tf;
//   int64_t length = counter.Count(document, tf);
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"

namespace kestrune::retrieval {

// Token -> occurrences in one document, or token -> documents holding it.
using TermCounts = std::unordered_map<std::string, int64_t>;

// The tokens of text in text order, repetitions kept. Invalid UTF-8 bytes separate
// words.
std::vector<std::string> Tokens(std::string_view text);

TermCounts Counts(std::span<const std::string> tokens);

// Tokens(text).size(), without making the tokens.
int64_t TokenCount(std::string_view text);

// Counts only the given terms in documents, without keeping their other tokens: what
// ranking many documents against one query needs. Cheap to copy per thread.
class QueryTermCounter {
 public:
  explicit QueryTermCounter(std::span<const std::string> terms);
  // The number of tokens in text (as Tokens(text).size()); counts[i] becomes the
  // occurrences of terms[i].
  int64_t Count(std::string_view text, std::vector<int64_t>& counts) const;

 private:
  std::vector<std::string> terms_;
};

// For each token, how many of the maps hold it.
TermCounts DocumentFrequency(std::span<const TermCounts> documents);

// The strings without repetitions and without empty ones, in order of first occurrence.
std::vector<std::string> Unique(std::span<const std::string> items);

// The distinct tokens of the trimmed query; "query must contain at least one letter
// or number" when there are none.
Result<std::vector<std::string>> QueryTerms(std::string_view query);

}  // namespace kestrune::retrieval
