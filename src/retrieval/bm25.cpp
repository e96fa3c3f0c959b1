#include "retrieval/bm25.h"

#include <cmath>

namespace kestrune::retrieval {

double BM25Score(const TermCounts& document, int64_t length, std::span<const std::string> terms,
                 const TermCounts& document_frequency, int64_t documents, double average_length) {
  if (length < 1 || documents < 1) return 0;
  double avg = average_length > 0 ? average_length : 1;
  double n = static_cast<double>(documents);
  double len = static_cast<double>(length);
  double score = 0;
  for (const std::string& term : terms) {
    auto tf_it = document.find(term);
    if (tf_it == document.end() || tf_it->second == 0) continue;
    auto df_it = document_frequency.find(term);
    if (df_it == document_frequency.end() || df_it->second == 0) continue;
    double tf = static_cast<double>(tf_it->second);
    double df = static_cast<double>(df_it->second);
    // The "1 +" keeps the weight positive for a term found in every document.
    double idf = std::log(1 + (n - df + 0.5) / (df + 0.5));
    score += (2.2 * tf) * idf / ((0.25 + 0.75 * len / avg) * 1.2 + tf);
  }
  return score;
}

}  // namespace kestrune::retrieval
