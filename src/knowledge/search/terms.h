// The text primitives of knowledge search: a tokenizer for Latin and Han script
// alike, a two-character shingle similarity, a BM25 variant, query expansion through
// synonym groups, the term test that applies exclusions, and an excerpt cutter.
//
//   auto terms = search::expandQuery("海洋 ocean", capture::activeAliases(service));
//   auto tokens = search::tokenize(strings::Join(terms, " "));
//   double s = search::shingleSimilarity(query, document_text);
//
// All are pure functions of their arguments: none keeps state, takes a lock or fails.
// Lower-casing is per code point, so the number of code points never changes. The
// tokenizer's Unicode tables are frozen at Unicode 15.0 (a later code point counts as
// punctuation), because the search projection keeps tokens under a signature of the
// store alone and a library upgrade must not change what they are. The folded
// membership test, the exclusion split and the built-in synonym groups are capture's
// (knowledge/capture), which needs them without reaching search.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "knowledge/capture/aliases.h"

namespace kestrune::knowledge::search {

// BM25 constants of this search.
inline constexpr double kBM25K1 = 1.35;
inline constexpr double kBM25B = 0.72;

// Whether r is of the Han script as Unicode 15.0 assigns it.
bool isHanRune(char32_t r);
// Whether text holds a Han code point.
bool containsHan(std::string_view text);

// Tokens of text in order, not deduplicated: words of letters and decimal digits
// (two or more code points, or a single digit) and, of every Han run, each code point
// followed by each adjacent pair.
std::vector<std::string> tokenize(std::string_view text);

// Where text can be cut into pieces of about piece_bytes whose tokens, one piece after
// another, are tokenize(text)'s: each piece but the last ends at the first byte from
// piece_bytes past its start that the tokenizer ends a word at and takes nothing from
// (an ASCII byte that is no letter or digit), so no token and no Han run spans two.
// The ends are ascending, the last is text.size(); one piece for an empty text.
std::vector<size_t> tokenPieceEnds(std::string_view text, size_t piece_bytes);

// The tokens of a text tallied: how many tokenize makes, and each distinct one with
// its count, in the order of its first occurrence.
struct TalliedTokens {
  int64_t token_count = 0;
  std::vector<std::pair<std::string, uint32_t>> distinct;
};
// TalliedTokens of tokenize(text), made a piece at a time on up to threads threads: the
// pieces end at ends (tokenPieceEnds), so that a long text's work is shared instead of
// one thread's. When given, seen(piece, token) is called for every token of a piece in
// its order, on the thread that makes that piece, and must touch only what that
// piece owns.
TalliedTokens tallyTokens(std::string_view text, std::span<const size_t> ends, size_t threads,
                       const std::function<void(size_t piece, std::string_view token)>& seen = nullptr);

// Token to the number of its occurrences.
using TokenFrequencies = std::unordered_map<std::string, int64_t>;
TokenFrequencies tokenFrequency(std::span<const std::string> tokens);

// The width-2 shingles of text (lower-cased first when lower) as sorted, distinct keys
// of two code points each (the first in the high 32 bits): the sets that
// shingleSimilarity compares.
std::vector<uint64_t> pairShingleKeys(std::string_view text, bool lower);

// pairShingleKeys(text, false), made a piece at a time on up to threads threads, the
// pieces ending at ends (ascending, the last text.size(), each on a code point's
// start): a shingle across a cut is its next piece's, whose first code point is paired
// with the last one before it that is no white space. text must be valid UTF-8.
std::vector<uint64_t> pairShingleKeys(std::string_view text, std::span<const size_t> ends, size_t threads);

// Every window of n code points of text with its white space removed.
std::set<std::string> runeShingles(std::string_view text, size_t n);
// Cosine overlap of the width-2 shingles of lower-cased a and of b (b is taken as
// given: callers pass lower-cased text); 0 when either has none.
double shingleSimilarity(std::string_view a, std::string_view b);

// shingleSimilarity(a, b) for one a against many b: a's shingles are taken once, and
// a b that shares none of them is answered without collecting its own.
class ShingleQuery {
 public:
  explicit ShingleQuery(std::string_view a);
  // Exactly shingleSimilarity(a, b).
  double Similarity(std::string_view b) const;
  // The same for the b whose pairShingleKeys(b, false) are b_keys.
  double SimilarityToKeys(std::span<const uint64_t> b_keys) const;

 private:
  std::vector<uint64_t> keys_;  // a's shingles, sorted and distinct
};

// BM25 with kBM25K1 and kBM25B over one document; each distinct query token counts
// once.
double bm25(std::span<const std::string> query_tokens, const TokenFrequencies& doc_freq, int64_t doc_length,
            const std::unordered_map<std::string, int64_t>& document_frequency, int64_t documents,
            double average_length);

// Whether some term, trimmed and lower-cased, is non-empty and contained in text.
bool metadataMatchesQuery(std::span<const std::string> terms, std::string_view text);

// Up to max_runes code points of trimmed text around the earliest occurrence of a
// term in its lower-cased form, with "…" where the window cuts the text.
std::string excerptForQuery(std::string_view text, std::span<const std::string> terms, size_t max_runes);

// The query (trimmed, lower-cased) followed by the members of every group whose key
// or some member it contains, deduplicated.
std::vector<std::string> expandQuery(std::string_view query, const capture::AliasGroups& groups);
// expandQuery of each term, concatenated and deduplicated.
std::vector<std::string> expandTermGroups(std::span<const std::string> terms, const capture::AliasGroups& groups);
// The members of the groups that the lower-cased text fires, deduplicated.
std::vector<std::string> matchedAliasTerms(std::string_view text, const capture::AliasGroups& groups);

// Whether some term matches: a term with Han, a space or a tab as a substring of text
// (passed lower-cased), any other as one of the tokens (lower-cased here).
bool matchesSearchTerms(std::string_view text, std::span<const std::string> tokens,
                        std::span<const std::string> terms);

// text trimmed and lower-cased.
std::string lowerTrimmed(std::string_view text);

}  // namespace kestrune::knowledge::search
