#include "knowledge/search/terms.h"

#include <string.h>
#include <unicode/uchar.h>
#include <unicode/uscript.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <unordered_set>

#include "base/parallel.h"
#include "base/strings.h"
#include "knowledge/helpers.h"

namespace kestrune::knowledge::search {

namespace {

// Whether r was assigned by Unicode 15.0 at the latest; later (or unassigned) code
// points are treated alike so that tokens never change with the ICU version.
bool AssignedByUnicode15(char32_t r) {
  UVersionInfo age;
  u_charAge(static_cast<UChar32>(r), age);
  if (age[0] == 0 && age[1] == 0) return false;
  return age[0] < 15 || (age[0] == 15 && age[1] == 0);
}

enum class RuneClass { kHan, kWord, kOther };

RuneClass ClassOf(char32_t r) {
  if (r < strings::kRuneSelf) {
    return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9') ? RuneClass::kWord
                                                                                       : RuneClass::kOther;
  }
  if (isHanRune(r)) return RuneClass::kHan;
  if (!strings::IsLetter(r) && !strings::IsDigit(r)) return RuneClass::kOther;
  return AssignedByUnicode15(r) ? RuneClass::kWord : RuneClass::kOther;
}

// The code points of text, decoded once.
std::vector<char32_t> RunesOf(std::string_view text) {
  std::vector<char32_t> out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    strings::DecodedRune d = strings::DecodeRune(text, i);
    out.push_back(d.rune);
    i += d.size;
  }
  return out;
}

std::string EncodeRunes(std::span<const char32_t> runes) {
  std::string out;
  for (char32_t r : runes) strings::AppendRune(out, r);
  return out;
}

// Words and Han runs kept as their encoded bytes, so each token is one substring.
// tokenize feeds ASCII bytes and the common Han blocks straight in (their lower case
// is themselves) and every other code point lower-cased through Push.
class Tokenizer {
 public:
  explicit Tokenizer(size_t text_bytes) {
    // About one token per eight bytes of prose; Han text makes more, and the vector
    // grows as usual then.
    tokens_.reserve(text_bytes / 8);
  }
  void PushASCIIWord(char c) {
    if (!han_starts_.empty()) EndHan();
    if (word_runes_++ == 0) first_digit_ = c >= '0' && c <= '9';
    word_.push_back(c);
  }
  void PushOther() {
    EndWord();
    EndHan();
  }
  // A code point of the Han script given by its valid encoding.
  void PushHanBytes(std::string_view encoded) {
    EndWord();
    han_starts_.push_back(han_.size());
    han_.append(encoded);
  }
  void Push(char32_t r) {
    switch (ClassOf(r)) {
      case RuneClass::kHan:
        EndWord();
        han_starts_.push_back(han_.size());
        strings::AppendRune(han_, r);
        break;
      case RuneClass::kWord:
        EndHan();
        if (word_runes_++ == 0) first_digit_ = strings::IsDigit(r);
        strings::AppendRune(word_, r);
        break;
      case RuneClass::kOther:
        PushOther();
        break;
    }
  }
  std::vector<std::string> Finish() {
    EndWord();
    EndHan();
    return std::move(tokens_);
  }

 private:
  void EndWord() {
    if (word_runes_ >= 2 || (word_runes_ == 1 && first_digit_)) tokens_.push_back(word_);
    word_.clear();
    word_runes_ = 0;
  }
  void EndHan() {
    const size_t n = han_starts_.size();
    if (n == 0) return;
    han_starts_.push_back(han_.size());
    const std::string_view run(han_);
    for (size_t i = 0; i < n; ++i) tokens_.emplace_back(run.substr(han_starts_[i], han_starts_[i + 1] - han_starts_[i]));
    for (size_t i = 0; i + 1 < n; ++i) {
      tokens_.emplace_back(run.substr(han_starts_[i], han_starts_[i + 2] - han_starts_[i]));
    }
    han_.clear();
    han_starts_.clear();
  }

  std::string word_;
  size_t word_runes_ = 0;
  bool first_digit_ = false;
  std::string han_;
  std::vector<size_t> han_starts_;
  std::vector<std::string> tokens_;
};

// What the shingles read of each ASCII byte, from the same functions as any other
// code point: the byte lower-cased, and whether it is white space.
struct AsciiShingleBytes {
  char32_t lower[strings::kRuneSelf];
  bool space[strings::kRuneSelf];
  AsciiShingleBytes() {
    for (char32_t c = 0; c < strings::kRuneSelf; ++c) {
      lower[c] = strings::ToLowerRune(c);
      space[c] = strings::IsSpace(c);
    }
  }
};

// The width-2 shingles of text (lower-cased first when asked) as sorted, distinct
// keys of two code points each: the same sets as runeShingles(text, 2), without a
// string per window, since search takes this similarity for every document. Most
// shingles of most texts are two ASCII code points: those are marked in a bitmap of
// every such pair, which is read out in order, and only the others are sorted, since
// sorting a key for every code point of a text was most of the time a current
// projection file took to prepare.
std::vector<uint64_t> PairShingleKeys(std::string_view text, bool lower) {
  static const AsciiShingleBytes kAscii;
  constexpr size_t kSelf = strings::kRuneSelf;
  uint64_t pairs[kSelf * kSelf / 64] = {};
  size_t ascii_pairs = 0;
  std::vector<uint64_t> others;
  bool have_prev = false;
  char32_t prev = 0;
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    char32_t r;
    if (c < kSelf) {
      ++i;
      r = lower ? kAscii.lower[c] : c;
      if (r < kSelf ? kAscii.space[r] : strings::IsSpace(r)) continue;
    } else {
      strings::DecodedRune d = strings::DecodeRune(text, i);
      i += d.size;
      r = lower ? strings::ToLowerRune(d.rune) : d.rune;
      if (strings::IsSpace(r)) continue;
    }
    if (have_prev) {
      if (prev < kSelf && r < kSelf) {
        const size_t bit = prev * kSelf + r;
        const uint64_t mask = uint64_t{1} << (bit % 64);
        if ((pairs[bit / 64] & mask) == 0) {
          pairs[bit / 64] |= mask;
          ++ascii_pairs;
        }
      } else {
        // A run of one shingle (a line of dashes, a padded field) is kept once before
        // the sort, which otherwise orders the whole run for the unique to drop.
        const uint64_t key = (static_cast<uint64_t>(prev) << 32) | r;
        if (others.empty() || others.back() != key) others.push_back(key);
      }
    }
    prev = r;
    have_prev = true;
  }
  std::sort(others.begin(), others.end());
  others.erase(std::unique(others.begin(), others.end()), others.end());
  std::vector<uint64_t> keys;
  keys.reserve(ascii_pairs + others.size());
  size_t next = 0;
  for (size_t w = 0; w < std::size(pairs); ++w) {
    for (uint64_t bits = pairs[w]; bits != 0; bits &= bits - 1) {
      const size_t bit = w * 64 + static_cast<size_t>(__builtin_ctzll(bits));
      const uint64_t key = (static_cast<uint64_t>(bit / kSelf) << 32) | (bit % kSelf);
      while (next < others.size() && others[next] < key) keys.push_back(others[next++]);
      keys.push_back(key);
    }
  }
  keys.insert(keys.end(), others.begin() + static_cast<std::ptrdiff_t>(next), others.end());
  return keys;
}

// Whether the lower-cased q fires the group: it contains the key or some member.
bool GroupFires(std::string_view q, const std::string& key, const std::vector<std::string>& members) {
  if (strings::Contains(q, strings::ToLower(key))) return true;
  return std::any_of(members.begin(), members.end(),
                     [&](const std::string& m) { return strings::Contains(q, strings::ToLower(m)); });
}

}  // namespace

bool isHanRune(char32_t r) {
  if (r < 0x2E80 || !strings::ValidRune(r)) return false;
  if ((r >= 0x4E00 && r <= 0x9FFF) || (r >= 0x3400 && r <= 0x4DBF)) return true;
  UErrorCode status = U_ZERO_ERROR;
  const UScriptCode script = uscript_getScript(static_cast<UChar32>(r), &status);
  if (U_FAILURE(status) || script != USCRIPT_HAN) return false;
  return AssignedByUnicode15(r);
}

bool containsHan(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    strings::DecodedRune d = strings::DecodeRune(text, i);
    if (isHanRune(d.rune)) return true;
    i += d.size;
  }
  return false;
}

std::vector<uint64_t> pairShingleKeys(std::string_view text, bool lower) { return PairShingleKeys(text, lower); }

std::vector<uint64_t> pairShingleKeys(std::string_view text, std::span<const size_t> ends, size_t threads) {
  if (ends.size() < 2) return PairShingleKeys(text, false);
  std::vector<std::vector<uint64_t>> of_piece(ends.size());
  ParallelFor(ends.size(), 1, threads, [&](size_t p) {
    size_t from = p == 0 ? 0 : ends[p - 1];
    // Back to the last code point before the piece that is no white space, which the
    // piece's first shingle starts with (white space is left out of the pairs).
    for (size_t at = from; at > 0;) {
      const strings::DecodedRune d = strings::DecodeLastRune(text.substr(0, at));
      at -= std::max<size_t>(d.size, 1);
      if (!strings::IsSpace(d.rune)) {
        from = at;
        break;
      }
    }
    of_piece[p] = PairShingleKeys(text.substr(from, ends[p] - from), false);
  });
  // Each piece's keys are sorted and distinct: merged, they are the whole text's.
  size_t total = 0;
  for (const std::vector<uint64_t>& keys : of_piece) total += keys.size();
  std::vector<uint64_t> out;
  out.reserve(total);
  for (std::vector<uint64_t>& keys : of_piece) {
    const auto mid = static_cast<std::ptrdiff_t>(out.size());
    out.insert(out.end(), keys.begin(), keys.end());
    std::vector<uint64_t>().swap(keys);
    std::inplace_merge(out.begin(), out.begin() + mid, out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
  }
  out.shrink_to_fit();
  return out;
}

std::vector<size_t> tokenPieceEnds(std::string_view text, size_t piece_bytes) {
  auto cut_byte = [](unsigned char c) {
    return c < strings::kRuneSelf && !((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'));
  };
  std::vector<size_t> ends;
  for (size_t from = 0; from < text.size();) {
    size_t cut = std::min(text.size(), from + std::max<size_t>(piece_bytes, 1));
    while (cut < text.size() && !cut_byte(static_cast<unsigned char>(text[cut]))) ++cut;
    ends.push_back(cut);
    from = cut;
  }
  if (ends.empty()) ends.push_back(0);
  return ends;
}

TalliedTokens tallyTokens(std::string_view text, std::span<const size_t> ends, size_t threads,
                       const std::function<void(size_t, std::string_view)>& seen) {
  // Each piece's distinct tokens in the order they first come in it, with their
  // counts: a piece's tokens themselves (several times its bytes) go as it ends.
  struct Piece {
    int64_t tokens = 0;
    std::vector<std::pair<std::string, uint32_t>> distinct;
  };
  std::vector<Piece> pieces(ends.size());
  ParallelFor(ends.size(), 1, threads, [&](size_t p) {
    const size_t from = p == 0 ? 0 : ends[p - 1];
    std::vector<std::string> tokens = tokenize(text.substr(from, ends[p] - from));
    Piece& piece = pieces[p];
    piece.tokens = static_cast<int64_t>(tokens.size());
    std::unordered_map<std::string_view, uint32_t> at;  // into tokens
    at.reserve(tokens.size() / 2 + 8);
    std::vector<uint32_t> first;  // the first occurrence of each distinct token
    std::vector<uint32_t> counts;
    for (size_t i = 0; i < tokens.size(); ++i) {
      if (seen) seen(p, tokens[i]);
      auto [it, added] = at.try_emplace(tokens[i], static_cast<uint32_t>(first.size()));
      if (added) {
        first.push_back(static_cast<uint32_t>(i));
        counts.push_back(0);
      }
      ++counts[it->second];
    }
    piece.distinct.reserve(first.size());
    for (size_t d = 0; d < first.size(); ++d) piece.distinct.emplace_back(std::move(tokens[first[d]]), counts[d]);
  });
  TalliedTokens out;
  size_t most = 0;
  for (const Piece& p : pieces) most += p.distinct.size();
  // Room for every piece's tokens at once, so that the views the table keeps into
  // out's strings stay where they are.
  out.distinct.reserve(most);
  std::unordered_map<std::string_view, uint32_t> at;
  at.reserve(most);
  for (Piece& p : pieces) {
    out.token_count += p.tokens;
    for (auto& [token, n] : p.distinct) {
      auto it = at.find(token);
      if (it != at.end()) {
        out.distinct[it->second].second += n;
        continue;
      }
      out.distinct.emplace_back(std::move(token), n);
      at.emplace(out.distinct.back().first, static_cast<uint32_t>(out.distinct.size() - 1));
    }
    std::vector<std::pair<std::string, uint32_t>>().swap(p.distinct);
  }
  out.distinct.shrink_to_fit();
  return out;
}

std::vector<std::string> tokenize(std::string_view text) {
  Tokenizer t(text.size());
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < strings::kRuneSelf) {
      if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
        t.PushASCIIWord(static_cast<char>(c));
      } else if (c >= 'A' && c <= 'Z') {
        t.PushASCIIWord(static_cast<char>(c + ('a' - 'A')));
      } else {
        t.PushOther();
      }
      ++i;
      continue;
    }
    strings::DecodedRune d = strings::DecodeRune(text, i);
    // The two large Han blocks have no case and are Han whatever their age.
    if ((d.rune >= 0x4E00 && d.rune <= 0x9FFF) || (d.rune >= 0x3400 && d.rune <= 0x4DBF)) {
      t.PushHanBytes(text.substr(i, d.size));
    } else {
      t.Push(strings::ToLowerRune(d.rune));
    }
    i += d.size;
  }
  return t.Finish();
}

TokenFrequencies tokenFrequency(std::span<const std::string> tokens) {
  TokenFrequencies out;
  for (const std::string& t : tokens) ++out[t];
  return out;
}

std::set<std::string> runeShingles(std::string_view text, size_t n) {
  std::vector<char32_t> runes;
  for (char32_t r : RunesOf(text)) {
    if (!strings::IsSpace(r)) runes.push_back(r);
  }
  std::set<std::string> out;
  if (n == 0 || runes.size() < n) return out;
  for (size_t i = 0; i + n <= runes.size(); ++i) out.insert(EncodeRunes(std::span(runes).subspan(i, n)));
  return out;
}

namespace {

double SimilarityOfKeys(std::span<const uint64_t> sa, std::span<const uint64_t> sb) {
  if (sa.empty() || sb.empty()) return 0;
  size_t common = 0;
  for (size_t i = 0, j = 0; i < sa.size() && j < sb.size();) {
    if (sa[i] == sb[j]) {
      ++common;
      ++i;
      ++j;
    } else if (sa[i] < sb[j]) {
      ++i;
    } else {
      ++j;
    }
  }
  return static_cast<double>(common) / std::sqrt(static_cast<double>(sa.size()) * static_cast<double>(sb.size()));
}

}  // namespace

double shingleSimilarity(std::string_view a, std::string_view b) {
  return SimilarityOfKeys(PairShingleKeys(a, true), PairShingleKeys(b, false));
}

ShingleQuery::ShingleQuery(std::string_view a) : keys_(PairShingleKeys(a, true)) {}

double ShingleQuery::Similarity(std::string_view b) const {
  if (keys_.empty()) return 0;
  // Texts past this size take the sorted sets; below it the table stays small.
  constexpr size_t kTableTextBytes = size_t{1} << 14;
  if (b.size() > kTableTextBytes) return SimilarityOfKeys(keys_, PairShingleKeys(b, false));
  // One pass counts b's distinct shingles in an open-addressing table and, among them,
  // those of a: the two sizes the sorted sets give, without sorting. No key is ~0, as
  // no code point reaches 2^32 - 1.
  constexpr uint64_t kEmpty = ~uint64_t{0};
  thread_local std::vector<uint64_t> table;
  size_t bits = 4;
  while ((size_t{1} << bits) < 2 * b.size() + 2) ++bits;
  table.assign(size_t{1} << bits, kEmpty);
  const size_t mask = table.size() - 1;
  size_t distinct = 0, common = 0;
  bool have_prev = false;
  char32_t prev = 0;
  for (size_t i = 0; i < b.size();) {
    strings::DecodedRune d = strings::DecodeRune(b, i);
    i += d.size;
    if (strings::IsSpace(d.rune)) continue;
    if (have_prev) {
      const uint64_t key = (static_cast<uint64_t>(prev) << 32) | d.rune;
      size_t slot = static_cast<size_t>((key * 0x9E3779B97F4A7C15ULL) >> (64 - bits));
      while (table[slot] != kEmpty && table[slot] != key) slot = (slot + 1) & mask;
      if (table[slot] == kEmpty) {
        table[slot] = key;
        ++distinct;
        if (std::binary_search(keys_.begin(), keys_.end(), key)) ++common;
      }
    }
    prev = d.rune;
    have_prev = true;
  }
  if (distinct == 0 || common == 0) return 0;
  return static_cast<double>(common) / std::sqrt(static_cast<double>(keys_.size()) * static_cast<double>(distinct));
}

double ShingleQuery::SimilarityToKeys(std::span<const uint64_t> b_keys) const {
  if (keys_.empty() || b_keys.empty()) return 0;
  // The count SimilarityOfKeys' walk through both comes to, from a's few keys.
  size_t common = 0;
  for (uint64_t key : keys_) common += std::binary_search(b_keys.begin(), b_keys.end(), key) ? 1 : 0;
  return static_cast<double>(common) / std::sqrt(static_cast<double>(keys_.size()) * static_cast<double>(b_keys.size()));
}

double bm25(std::span<const std::string> query_tokens, const TokenFrequencies& doc_freq, int64_t doc_length,
            const std::unordered_map<std::string, int64_t>& document_frequency, int64_t documents,
            double average_length) {
  if (documents == 0 || doc_length == 0) return 0;
  const double n = static_cast<double>(documents);
  std::unordered_set<std::string_view> seen;
  double score = 0;
  for (const std::string& token : query_tokens) {
    if (!seen.insert(token).second) continue;
    auto tf_it = doc_freq.find(token);
    if (tf_it == doc_freq.end() || tf_it->second == 0) continue;
    const double tf = static_cast<double>(tf_it->second);
    auto df_it = document_frequency.find(token);
    const double df = df_it == document_frequency.end() ? 0 : static_cast<double>(df_it->second);
    const double idf = std::log(1 + (n - df + 0.5) / (df + 0.5));
    score += idf * tf * (kBM25K1 + 1) /
             (tf + kBM25K1 * ((1 - kBM25B) + kBM25B * static_cast<double>(doc_length) / average_length));
  }
  return score;
}

std::string lowerTrimmed(std::string_view text) { return strings::ToLower(strings::TrimSpace(text)); }

bool metadataMatchesQuery(std::span<const std::string> terms, std::string_view text) {
  return std::any_of(terms.begin(), terms.end(), [&](const std::string& term) {
    const std::string t = lowerTrimmed(term);
    return !t.empty() && strings::Contains(text, t);
  });
}

namespace {

// The excerpt over the decoded runes of the text, each invalid byte one rune (U+FFFD
// where the excerpt re-encodes it): what excerptForQuery makes of any text, and how
// it makes it for terms that are not valid UTF-8.
std::string ExcerptOfRunes(std::string_view trimmed, std::span<const std::string> terms, size_t max_runes) {
  const std::vector<char32_t> runes = RunesOf(trimmed);
  const size_t count = runes.size();
  if (max_runes >= count) return std::string(trimmed);
  const std::string lower = strings::ToLower(trimmed);
  std::optional<size_t> first_byte;
  for (const std::string& term : terms) {
    if (term.empty()) continue;
    const size_t at = lower.find(term);
    if (at != std::string::npos && (!first_byte || at < *first_byte)) first_byte = at;
  }
  const std::span<const char32_t> all(runes);
  if (!first_byte) return EncodeRunes(all.first(max_runes)) + "…";
  const int64_t position = static_cast<int64_t>(strings::RuneCount(std::string_view(lower).substr(0, *first_byte)));
  const int64_t shifted = position - static_cast<int64_t>(max_runes / 3);
  // A term that is not valid UTF-8 can be found inside a rune of lower, whose bytes
  // before it then count as more runes than the text has up to there.
  const size_t start = std::min(count, static_cast<size_t>(std::max<int64_t>(0, shifted)));
  const size_t end = std::min(count, start + max_runes);
  std::string out = shifted >= 1 ? "…" : "";
  out += EncodeRunes(all.subspan(start, end - start));
  if (end < count) out += "…";
  return out;
}

bool ContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The byte after n more runes of text from byte at, as RunesOf decodes them (an
// invalid byte is one), or the text's size should it end first; skipped is how many
// there were.
size_t SkipRunes(std::string_view text, size_t at, size_t n, size_t& skipped) {
  skipped = 0;
  while (skipped < n && at < text.size()) {
    at += static_cast<unsigned char>(text[at]) < strings::kRuneSelf ? 1 : strings::DecodeRune(text, at).size;
    ++skipped;
  }
  return at;
}

// EncodeRunes(RunesOf(text)): text itself where it is valid UTF-8, U+FFFD for each
// invalid byte.
std::string ReEncoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < strings::kRuneSelf) {
      out.push_back(text[i++]);
      continue;
    }
    const strings::DecodedRune d = strings::DecodeRune(text, i);
    strings::AppendRune(out, d.rune);
    i += d.size;
  }
  return out;
}

// Whether r is in the blocks of Chinese, Japanese and Korean text that have no case
// (CJK symbols and punctuation through the unified ideographs, and the Hangul
// syllables): lower-cased, each is itself.
bool CaselessCJK(char32_t r) { return (r >= 0x3000 && r <= 0x9FFF) || (r >= 0xAC00 && r <= 0xD7A3); }

// strings::ToLower(text) appended to out: the same runes (U+FFFD for an invalid
// byte), with ASCII bytes and caseless CJK runes mapped as they are rather than
// looked up.
void AppendLowered(std::string& out, std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < strings::kRuneSelf) {
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : static_cast<char>(c));
      ++i;
      continue;
    }
    // U+3000 to U+9FFF are the three bytes after a lead byte of E3 to E9.
    if (c >= 0xE3 && c <= 0xE9 && i + 2 < text.size() && ContinuationByte(text[i + 1]) &&
        ContinuationByte(text[i + 2])) {
      out.append(text.substr(i, 3));
      i += 3;
      continue;
    }
    const strings::DecodedRune d = strings::DecodeRune(text, i);
    if (CaselessCJK(d.rune)) {
      out.append(text.substr(i, d.size));
    } else {
      strings::AppendRune(out, strings::ToLowerRune(d.rune));
    }
    i += d.size;
  }
}

// How much of a text is lowered first to look for the terms in; each next part
// doubles what is lowered.
constexpr size_t kExcerptFirstChunk = 4096;

}  // namespace

// What ExcerptOfRunes makes, reading no more of the text than the window needs: the
// runes of the text map one to one onto those of its lower-cased form, so the window
// is cut from the text by rune, and the lower-cased form is made only as far as the
// earliest term is known to lie, a part at a time. Of a term first found in the part
// made, that place is its first in the whole text; a term not found there first
// occurs less than its length before the part's end, or later. A term that is not
// valid UTF-8 could be found inside a rune and takes the way of the runes.
std::string excerptForQuery(std::string_view text, std::span<const std::string> terms, size_t max_runes) {
  const std::string_view trimmed = strings::TrimSpace(text);
  if (max_runes >= trimmed.size()) return std::string(trimmed);  // no more runes than bytes
  if (!std::all_of(terms.begin(), terms.end(), [](const std::string& t) { return strings::ValidUTF8(t); })) {
    return ExcerptOfRunes(trimmed, terms, max_runes);
  }
  size_t head_runes = 0;
  const size_t head = SkipRunes(trimmed, 0, max_runes, head_runes);
  if (head == trimmed.size()) return std::string(trimmed);  // max_runes runes or fewer
  // A term that starts with another term is never found before it: only the others
  // are looked for (of equal terms, the first).
  std::vector<const std::string*> sought;
  for (size_t k = 0; k < terms.size(); ++k) {
    const std::string& term = terms[k];
    if (term.empty()) continue;
    bool after_another = false;
    for (size_t j = 0; j < terms.size() && !after_another; ++j) {
      const std::string& other = terms[j];
      after_another = j != k && !other.empty() && term.starts_with(other) && (other.size() < term.size() || j < k);
    }
    if (!after_another) sought.push_back(&term);
  }
  size_t longest = 0;
  for (const std::string* term : sought) longest = std::max(longest, term->size());
  std::string lower;
  lower.reserve(std::min(trimmed.size(), kExcerptFirstChunk) + 4);
  // Each term's first place in lower once found: a term not found in what was made
  // is looked for again only where it can first be, from less than its length before
  // the end of what was made.
  std::vector<size_t> found(sought.size(), std::string::npos);
  size_t first_byte = std::string::npos;  // in lower
  for (size_t done = 0, part = kExcerptFirstChunk; longest > 0; part *= 2) {
    // Ended before a byte that starts no sequence, where decoding the whole text
    // would start one anew.
    size_t to = std::min(trimmed.size(), done + part);
    while (to < trimmed.size() && ContinuationByte(trimmed[to])) ++to;
    const size_t made = lower.size();
    AppendLowered(lower, trimmed.substr(done, to - done));
    done = to;
    for (size_t k = 0; k < sought.size(); ++k) {
      const std::string& term = *sought[k];
      if (found[k] != std::string::npos) continue;
      const size_t from = made >= term.size() ? made - term.size() + 1 : 0;
      // glibc's two-way search, which a term's common first byte (a CJK lead byte) does not stall.
      const void* at = ::memmem(lower.data() + from, lower.size() - from, term.data(), term.size());
      if (at != nullptr) found[k] = static_cast<size_t>(static_cast<const char*>(at) - lower.data());
      first_byte = std::min(first_byte, found[k]);
    }
    if (done == trimmed.size() || (first_byte != std::string::npos && first_byte + longest <= lower.size())) break;
  }
  if (first_byte == std::string::npos) return ReEncoded(trimmed.substr(0, head)) + "…";
  // lower is valid UTF-8 and a valid term starts on a rune of it: the runes before
  // are the bytes that start one.
  size_t position = 0;
  for (size_t i = 0; i < first_byte; ++i) position += ContinuationByte(lower[i]) ? 0 : 1;
  const size_t start = position > max_runes / 3 ? position - max_runes / 3 : 0;
  size_t skipped = 0;
  const size_t from = SkipRunes(trimmed, 0, start, skipped);
  const size_t to = SkipRunes(trimmed, from, max_runes, skipped);
  std::string out = start >= 1 ? "…" : "";
  out += ReEncoded(trimmed.substr(from, to - from));
  if (to < trimmed.size()) out += "…";
  return out;
}

std::vector<std::string> expandQuery(std::string_view query, const capture::AliasGroups& groups) {
  const std::string q = lowerTrimmed(query);
  std::vector<std::string> out{std::string(query)};
  for (const auto& [key, members] : groups) {
    if (GroupFires(q, key, members)) out.insert(out.end(), members.begin(), members.end());
  }
  return uniqueStrings(out);
}

std::vector<std::string> expandTermGroups(std::span<const std::string> terms, const capture::AliasGroups& groups) {
  std::vector<std::string> out;
  for (const std::string& term : terms) {
    std::vector<std::string> expanded = expandQuery(term, groups);
    out.insert(out.end(), expanded.begin(), expanded.end());
  }
  return uniqueStrings(out);
}

std::vector<std::string> matchedAliasTerms(std::string_view text, const capture::AliasGroups& groups) {
  const std::string q = strings::ToLower(text);
  std::vector<std::string> out;
  for (const auto& [key, members] : groups) {
    if (GroupFires(q, key, members)) out.insert(out.end(), members.begin(), members.end());
  }
  return uniqueStrings(out);
}

bool matchesSearchTerms(std::string_view text, std::span<const std::string> tokens,
                        std::span<const std::string> terms) {
  if (terms.empty()) return false;
  std::unordered_set<std::string> lowered;
  for (const std::string& t : tokens) lowered.insert(strings::ToLower(t));
  for (const std::string& raw : terms) {
    const std::string term = lowerTrimmed(raw);
    if (term.empty()) continue;
    const bool substring = containsHan(term) || term.find_first_of(" \t") != std::string::npos;
    if (substring ? strings::Contains(text, term) : lowered.contains(term)) return true;
  }
  return false;
}

}  // namespace kestrune::knowledge::search
