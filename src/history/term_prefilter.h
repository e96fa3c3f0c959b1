// Which message texts can hold one of the query's terms at all, found in one pass
// over each text that also counts its tokens: most texts of a search hold none of
// the terms and only their lengths are needed, so only the few that may hold one
// are counted by retrieval::QueryTermCounter. For all-ASCII text a token is a run
// of ASCII letters, digits and "_" lower-cased, so a term stands in it as a token
// exactly where a token starts with the term's bytes (ASCII case ignored) and ends
// with them; text beyond ASCII, where case mapping and other scripts come in, is
// always left to the counter.
//
//   detail::TermPrefilter prefilter(terms);  // shared by a search's threads
//   if (auto length = prefilter.TokensWithoutTerms(text)) { /* no term: only *length counts */ }
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::history::detail {

// Immutable once made; serves the threads of one search.
class TermPrefilter {
 public:
  explicit TermPrefilter(std::span<const std::string> terms);
  ~TermPrefilter();
  TermPrefilter(const TermPrefilter&) = delete;
  TermPrefilter& operator=(const TermPrefilter&) = delete;

  // The number of tokens of text (as retrieval::TokenCount counts them) when text
  // surely holds no term as a token; nothing when it may, when text is not all
  // ASCII or when a term is beyond ASCII.
  std::optional<int64_t> TokensWithoutTerms(std::string_view text) const;

 private:
  struct Probe;
  struct Block;
  uint64_t candidates(const Block& block, uint64_t starts) const;
  bool holdsTermAt(uint64_t candidates, std::string_view text, size_t base) const;

  bool ascii_ = true;
  std::vector<Probe> probes_;
};

}  // namespace kestrune::history::detail
