// Okapi BM25 over documents the caller tokenised (tokens.h), with k1 = 1.2 and
// b = 0.75, and the relative cut that keeps only hits near the best one. A search:
//
//   auto terms = TRY(retrieval::QueryTerms(query));
//   // per document: counts = Counts(Tokens(text)), length = token count (skip 0)
//   auto df = retrieval::DocumentFrequency(all_counts);
//   double score = retrieval::BM25Score(counts, length, terms, df, n, total / double(n));
//   // keep score > 0, sort best first, then:
//   hits = retrieval::KeepTopRelativeScore(hits, score_of, retrieval::kRelativeScoreCut);
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "retrieval/tokens.h"

namespace kestrune::retrieval {

// The share of the best score a later hit needs to be kept.
inline constexpr double kRelativeScoreCut = 0.15;

// The BM25 score of one document (0 for an empty document or collection). An
// average length of 0 or less counts as 1. Terms are summed in the order given, so
// repeated terms count again: pass QueryTerms.
double BM25Score(const TermCounts& document, int64_t length, std::span<const std::string> terms,
                 const TermCounts& document_frequency, int64_t documents, double average_length);

// The same score from counts aligned with the query's terms (QueryTermCounter):
// term_counts[i] and document_frequency[i] belong to the i-th term.
double BM25ScoreCounts(std::span<const int64_t> term_counts, int64_t length,
                       std::span<const int64_t> document_frequency, int64_t documents, double average_length);

// The hits (sorted best first) whose score is at least ratio times the first hit's;
// the first always stays. Unchanged when empty, when ratio <= 0 or when the first
// score is not positive.
template <class Hit, class ScoreOf>
std::vector<Hit> KeepTopRelativeScore(std::vector<Hit> hits, ScoreOf score_of, double ratio) {
  if (hits.empty() || ratio <= 0) return hits;
  double top = score_of(hits.front());
  if (top <= 0) return hits;
  double floor = top * ratio;
  std::vector<Hit> kept;
  kept.reserve(hits.size());
  for (size_t i = 0; i < hits.size(); ++i) {
    if (i == 0 || floor <= score_of(hits[i])) kept.push_back(std::move(hits[i]));
  }
  return kept;
}

}  // namespace kestrune::retrieval
