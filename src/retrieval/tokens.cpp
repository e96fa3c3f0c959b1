#include "retrieval/tokens.h"

#include <utf8proc.h>

#include <cstring>
#include <unordered_set>

#include "base/strings.h"

namespace kestrune::retrieval {
namespace {

bool isWordRune(char32_t r) {
  if (r < strings::kRuneSelf) {
    return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9') || r == '_';
  }
  if (r == strings::kRuneError) return false;
  utf8proc_category_t category = utf8proc_category(static_cast<utf8proc_int32_t>(r));
  return (category >= UTF8PROC_CATEGORY_LU && category <= UTF8PROC_CATEGORY_LO) ||
         category == UTF8PROC_CATEGORY_ND;
}

// Calls emit(token) for each token of text in text order; the view is valid only
// during the call. word is scratch space, reused so that counting many documents does
// not allocate per token.
template <class Emit>
void forEachToken(std::string_view text, std::string& word, Emit&& emit) {
  word.clear();
  auto flush = [&] {
    if (word.empty()) return;
    emit(std::string_view(word));
    word.clear();
  };
  for (size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < strings::kRuneSelf) {
      // ASCII needs neither decoding nor the Unicode tables.
      if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') {
        word.push_back(static_cast<char>(c));
      } else if (c >= 'A' && c <= 'Z') {
        word.push_back(static_cast<char>(c - 'A' + 'a'));
      } else {
        flush();
      }
      ++i;
      continue;
    }
    strings::DecodedRune d = strings::DecodeRune(text, i);
    if (strings::IsCJKScript(d.rune)) {
      flush();
      emit(text.substr(i, d.size));
    } else if (isWordRune(d.rune)) {
      strings::AppendRune(word, strings::ToLowerRune(d.rune));
    } else {
      flush();
    }
    i += d.size;
  }
  flush();
}

}  // namespace

std::vector<std::string> Tokens(std::string_view text) {
  std::vector<std::string> out;
  std::string word;
  forEachToken(text, word, [&](std::string_view token) { out.emplace_back(token); });
  return out;
}

QueryTermCounter::QueryTermCounter(std::span<const std::string> terms) : terms_(terms.begin(), terms.end()) {}

namespace {

bool isASCII(std::string_view text) {
  unsigned char any = 0;
  for (char c : text) any |= static_cast<unsigned char>(c);
  return any < strings::kRuneSelf;
}

// Whether c is an ASCII word byte, as 0 or 1 without branches, so that the loops
// over a text vectorise.
unsigned wordBit(unsigned char c) {
  return static_cast<unsigned>(static_cast<unsigned char>((c | 0x20) - 'a') < 26) |
         static_cast<unsigned>(static_cast<unsigned char>(c - '0') < 10) | static_cast<unsigned>(c == '_');
}

// The number of tokens of all-ASCII text: the word bytes that follow no word byte.
int64_t asciiTokenCount(std::string_view text) {
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  int64_t length = n > 0 ? wordBit(in[0]) : 0;
  for (size_t i = 1; i < n; ++i) length += wordBit(in[i]) & (wordBit(in[i - 1]) ^ 1u);
  return length;
}

// Count for text that is all ASCII, where a token is a plain run of word bytes: the
// tokens are only counted, and each term is looked for as a literal in the
// lower-cased text and counted where it stands as a whole token. Both loops run
// over plain bytes without branching on each token, which is what a search over
// many mostly unrelated documents spends its time on.
int64_t countASCII(std::string_view text, std::span<const std::string> terms, std::vector<int64_t>& counts) {
  thread_local std::string lower;
  lower.resize(text.size());
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  char* out = lower.data();
  const size_t n = text.size();
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = in[i];
    out[i] = static_cast<char>(static_cast<unsigned char>(c - 'A') < 26 ? c | 0x20 : c);
  }
  int64_t length = asciiTokenCount(text);
  for (size_t t = 0; t < terms.size(); ++t) {
    const std::string& term = terms[t];
    if (term.empty()) continue;
    for (const char* at = out;
         (at = static_cast<const char*>(memmem(at, out + n - at, term.data(), term.size()))); ++at) {
      auto pos = static_cast<size_t>(at - out);
      size_t end = pos + term.size();
      bool starts = pos == 0 || wordBit(in[pos - 1]) == 0;
      bool ends = end == n || wordBit(in[end]) == 0;
      if (starts && ends) ++counts[t];
    }
  }
  return length;
}

}  // namespace

int64_t QueryTermCounter::Count(std::string_view text, std::vector<int64_t>& counts) const {
  counts.assign(terms_.size(), 0);
  int64_t length = 0;
  if (isASCII(text)) return countASCII(text, terms_, counts);
  thread_local std::string word;
  forEachToken(text, word, [&](std::string_view token) {
    ++length;
    // Queries have a handful of terms: comparing with each beats hashing every token.
    for (size_t t = 0; t < terms_.size(); ++t) {
      if (terms_[t] == token) ++counts[t];
    }
  });
  return length;
}

int64_t TokenCount(std::string_view text) {
  if (isASCII(text)) return asciiTokenCount(text);
  int64_t length = 0;
  thread_local std::string word;
  forEachToken(text, word, [&](std::string_view) { ++length; });
  return length;
}

TermCounts Counts(std::span<const std::string> tokens) {
  TermCounts counts;
  for (const std::string& t : tokens) ++counts[t];
  return counts;
}

TermCounts DocumentFrequency(std::span<const TermCounts> documents) {
  TermCounts df;
  for (const TermCounts& doc : documents) {
    for (const auto& entry : doc) ++df[entry.first];
  }
  return df;
}

std::vector<std::string> Unique(std::span<const std::string> items) {
  std::vector<std::string> out;
  std::unordered_set<std::string_view> seen;
  for (const std::string& s : items) {
    if (s.empty() || !seen.insert(s).second) continue;
    out.push_back(s);
  }
  return out;
}

Result<std::vector<std::string>> QueryTerms(std::string_view query) {
  std::vector<std::string> terms = Unique(Tokens(strings::TrimSpace(query)));
  if (terms.empty()) return Fail(Error::New("query must contain at least one letter or number"));
  return terms;
}

}  // namespace kestrune::retrieval
