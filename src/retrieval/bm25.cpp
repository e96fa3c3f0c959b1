/*
 * Scores a document by adding up termScore over the query's terms. The two entry points differ
 * only in where the counts come from, maps looked up by term or spans aligned by index, and share
 * the formula so that their results agree.
 */
#include "retrieval/bm25.h"

#include <cmath>

namespace kestrune::retrieval {

namespace {

// One term's share of the score; tf and df are positive.
double termScore(int64_t tf_count, int64_t df_count, double n, double len, double avg) {
  double tf = static_cast<double>(tf_count);
  double df = static_cast<double>(df_count);
  // The "1 +" keeps the weight positive for a term found in every document.
  double idf = std::log(1 + (n - df + 0.5) / (df + 0.5));
  // Length 6 against an average of 4 gives (0.25 + 1.125) * 1.2 = 1.65 in the divisor, so longer
  // documents score lower. As tf grows the share levels off towards 2.2 * idf.
  return (2.2 * tf) * idf / ((0.25 + 0.75 * len / avg) * 1.2 + tf);
}

}  // namespace

double BM25Score(const TermCounts& document, int64_t length, std::span<const std::string> terms,
                 const TermCounts& document_frequency, int64_t documents, double average_length) {
  if (length < 1 || documents < 1) return 0;
  // Keeps termScore from dividing by zero.
  double avg = average_length > 0 ? average_length : 1;
  double score = 0;
  for (const std::string& term : terms) {
    auto tf_it = document.find(term);
    // Skipping zero counts here and below keeps termScore's precondition that tf and df are
    // positive.
    if (tf_it == document.end() || tf_it->second == 0) continue;
    auto df_it = document_frequency.find(term);
    if (df_it == document_frequency.end() || df_it->second == 0) continue;
    score += termScore(tf_it->second, df_it->second, static_cast<double>(documents),
                       static_cast<double>(length), avg);
  }
  return score;
}

double BM25ScoreCounts(std::span<const int64_t> term_counts, int64_t length,
                       std::span<const int64_t> document_frequency, int64_t documents, double average_length) {
  if (length < 1 || documents < 1) return 0;
  double avg = average_length > 0 ? average_length : 1;
  double score = 0;
  // Stops at the shorter span, so extra counts in either are ignored.
  for (size_t i = 0; i < term_counts.size() && i < document_frequency.size(); ++i) {
    if (term_counts[i] == 0 || document_frequency[i] == 0) continue;
    score += termScore(term_counts[i], document_frequency[i], static_cast<double>(documents),
                       static_cast<double>(length), avg);
  }
  return score;
}

}  // namespace kestrune::retrieval
