// Go's strings and unicode/utf8 semantics over UTF-8 text in std::string_view, so that
// trimming, splitting, case folding and rune decoding behave exactly as Go's do.
//
// Functions that return std::string_view return a view into their argument: keep the
// argument alive as long as the view (never pass a temporary and keep the result).
// Functions that split return owning strings, so their results are always safe to keep.
// Indexes are byte offsets, -1 when absent, as in Go.
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::strings {

// ---- UTF-8 (Go's unicode/utf8) ----

inline constexpr char32_t kRuneError = U'\uFFFD';
inline constexpr char32_t kMaxRune = U'\U0010FFFF';
inline constexpr char32_t kRuneSelf = 0x80;  // runes below this are a single byte
inline constexpr size_t kUTFMax = 4;

struct DecodedRune {
  char32_t rune = kRuneError;
  size_t size = 0;  // bytes consumed: 0 only at or past the end of s
};

// The rune starting at byte pos of s. Invalid encodings (bad bytes, overlong forms,
// surrogates, values past U+10FFFF, truncated sequences) give {kRuneError, 1}; at or
// past the end {kRuneError, 0}. Like Go's utf8.DecodeRuneInString(s[pos:]).
DecodedRune DecodeRune(std::string_view s, size_t pos = 0);

// The last rune of s, like Go's utf8.DecodeLastRuneInString.
DecodedRune DecodeLastRune(std::string_view s);

// Whether r is a Unicode scalar value (not a surrogate, not past U+10FFFF).
bool ValidRune(char32_t r);

// The UTF-8 encoding of r; invalid runes encode as U+FFFD, like Go's utf8.EncodeRune.
std::string EncodeRune(char32_t r);
void AppendRune(std::string& out, char32_t r);

bool ValidUTF8(std::string_view s);

// Runes in s; each invalid byte counts as one (Go's utf8.RuneCountInString).
size_t RuneCount(std::string_view s);

// s with each run of invalid bytes replaced by replacement (Go's strings.ToValidUTF8).
std::string ToValidUTF8(std::string_view s, std::string_view replacement);

// ---- Unicode classes (Go's unicode) ----

// Go's unicode.IsSpace: '\t' '\n' '\v' '\f' '\r' ' ' U+0085 U+00A0 and category Zs
// (so not U+200B, but U+2028/U+2029 are Zl/Zp and Go counts them too).
bool IsSpace(char32_t r);

// Go's unicode.IsPrint: letters, marks, numbers, punctuation, symbols and the ASCII
// space; every other space, control, format, surrogate, private-use or unassigned
// code point is not printable.
bool IsPrint(char32_t r);

// Go's unicode.IsLetter (category L), unicode.IsDigit (category Nd) and
// unicode.IsGraphic (categories L, M, N, P, S and Zs). Invalid runes are none of them.
bool IsLetter(char32_t r);
bool IsDigit(char32_t r);
bool IsGraphic(char32_t r);
// Category Cf: the soft hyphen, zero-width and joiner characters, directional marks,
// embeddings and isolates, the byte-order mark, tag characters and the like, which
// change how a text shows without showing themselves.
bool IsFormat(char32_t r);

// Whether r has the Script property Han, Hiragana, Katakana or Hangul as Unicode 15.0
// assigns it: the characters that text tokenisers and token estimates count one by
// one. Characters assigned by later versions never count, so results do not change
// with the library's version.
bool IsCJKScript(char32_t r);

// Go's unicode.ToLower/ToUpper: the simple, one-rune case mappings.
char32_t ToLowerRune(char32_t r);
char32_t ToUpperRune(char32_t r);

// Go's unicode.SimpleFold: the next rune after r in its case-folding orbit.
char32_t SimpleFold(char32_t r);

// ---- Comparison and search ----

bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);
bool Contains(std::string_view s, std::string_view substr);
bool ContainsRune(std::string_view s, char32_t r);
// Whether any rune of chars is in s.
bool ContainsAny(std::string_view s, std::string_view chars);
bool ContainsFunc(std::string_view s, const std::function<bool(char32_t)>& f);

ptrdiff_t Index(std::string_view s, std::string_view substr);
ptrdiff_t IndexByte(std::string_view s, char c);
ptrdiff_t IndexRune(std::string_view s, char32_t r);
ptrdiff_t IndexAny(std::string_view s, std::string_view chars);
ptrdiff_t IndexFunc(std::string_view s, const std::function<bool(char32_t)>& f);
ptrdiff_t LastIndex(std::string_view s, std::string_view substr);
ptrdiff_t LastIndexByte(std::string_view s, char c);
ptrdiff_t LastIndexAny(std::string_view s, std::string_view chars);

// Non-overlapping instances of substr; for "" the rune count plus one (Go's Count).
size_t Count(std::string_view s, std::string_view substr);

// Go's strings.EqualFold: equal under simple Unicode case folding ('K' matches U+212A
// KELVIN SIGN; "ß" does not match "ss").
bool EqualFold(std::string_view s, std::string_view t);
// s with each code point replaced by its simple case fold (an invalid byte by U+FFFD):
// EqualFold(s, t) exactly when FoldKey(s) == FoldKey(t), so one text can be compared
// against many through a hash set.
std::string FoldKey(std::string_view s);

// Three-way byte comparison: -1, 0 or +1 (Go's strings.Compare).
int Compare(std::string_view a, std::string_view b);

// ---- Cutting and trimming ----

struct CutResult {
  std::string_view before;
  std::string_view after;
  bool found = false;
};
// s around the first sep; when absent {s, "", false}.
CutResult Cut(std::string_view s, std::string_view sep);

struct CutAffixResult {
  std::string_view rest;
  bool found = false;
};
// s without prefix (or suffix); when absent {s, false}.
CutAffixResult CutPrefix(std::string_view s, std::string_view prefix);
CutAffixResult CutSuffix(std::string_view s, std::string_view suffix);

// Without leading and trailing Unicode white space (IsSpace).
std::string_view TrimSpace(std::string_view s);
// TrimSpace as a string of its own, for values that are kept trimmed.
std::string Trimmed(std::string_view s);
// Whether s holds nothing but white space.
bool IsBlank(std::string_view s);

// Without leading/trailing runes contained in cutset (a set of runes, not a prefix).
std::string_view Trim(std::string_view s, std::string_view cutset);
std::string_view TrimLeft(std::string_view s, std::string_view cutset);
std::string_view TrimRight(std::string_view s, std::string_view cutset);

// Without one leading prefix / trailing suffix, if present.
std::string_view TrimPrefix(std::string_view s, std::string_view prefix);
std::string_view TrimSuffix(std::string_view s, std::string_view suffix);

std::string_view TrimFunc(std::string_view s, const std::function<bool(char32_t)>& f);
std::string_view TrimLeftFunc(std::string_view s, const std::function<bool(char32_t)>& f);
std::string_view TrimRightFunc(std::string_view s, const std::function<bool(char32_t)>& f);

// ---- Splitting and joining ----

// Substrings between runs of white space; none for a blank s (Go's Fields).
std::vector<std::string> Fields(std::string_view s);
// Substrings between runs of runes satisfying f (Go's FieldsFunc).
std::vector<std::string> FieldsFunc(std::string_view s, const std::function<bool(char32_t)>& f);

// Go's strings.Split: all substrings between seps. Split("", ",") is {""}; an empty
// sep splits after each UTF-8 sequence (an invalid byte is one piece, kept as is).
std::vector<std::string> Split(std::string_view s, std::string_view sep);
// Go's strings.SplitN: n > 0 at most n pieces (the last is the unsplit rest);
// n == 0 none; n < 0 all.
std::vector<std::string> SplitN(std::string_view s, std::string_view sep, ptrdiff_t n);
// Like Split/SplitN but each piece keeps its trailing sep.
std::vector<std::string> SplitAfter(std::string_view s, std::string_view sep);
std::vector<std::string> SplitAfterN(std::string_view s, std::string_view sep, ptrdiff_t n);

std::string Join(std::initializer_list<std::string_view> elems, std::string_view sep);
std::string Join(const std::vector<std::string>& elems, std::string_view sep);
std::string Join(const std::vector<std::string_view>& elems, std::string_view sep);

// ---- Building ----

// Go's strings.Replace: the first n non-overlapping instances of old_s replaced by
// new_s (n < 0: all). An empty old_s matches before each rune and at the end.
std::string Replace(std::string_view s, std::string_view old_s, std::string_view new_s, ptrdiff_t n);
std::string ReplaceAll(std::string_view s, std::string_view old_s, std::string_view new_s);

// count copies of s; count must not be negative.
std::string Repeat(std::string_view s, size_t count);

// Each rune mapped by Go's unicode.ToLower/ToUpper; invalid bytes become U+FFFD
// (all-ASCII text is only case-mapped), as in Go.
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);

// Each rune replaced by mapping(r); runes mapped to kDropRune are dropped, runes
// mapped past U+10FFFF become U+FFFD (Go's strings.Map with negative = drop).
inline constexpr char32_t kDropRune = static_cast<char32_t>(-1);
std::string Map(const std::function<char32_t(char32_t)>& mapping, std::string_view s);

}  // namespace kestrune::strings
