/*
 * Handles strings as UTF-8 bytes read rune by rune: decoding and encoding, character classes, case
 * folding, searching, trimming, splitting and rebuilding. Nearly everything rests on DecodeRune,
 * which reports a malformed byte as kRuneError with size 1, so loops advance over bad input
 * without failing. The templates in the unnamed namespace hold the shared loops, and the public
 * functions choose the predicate, direction or limit. Offsets are in bytes, with -1 for not found.
 * Cutting and trimming return views into the caller's text, which must outlive them, while
 * splitting and building return copies.
 */
#include "base/strings.h"

#include <utf8proc.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <utility>

namespace kestrune::strings {

namespace {

// Continuation-byte bounds of the second byte, which exclude overlong forms,
// surrogates and values past U+10FFFF.
struct AcceptRange {
  unsigned char lo;
  unsigned char hi;
};

// Continuation bytes have the form 10xxxxxx: 0xA9 & 0xC0 is 0x80, so it starts no rune, while 0x41
// and 0xC3 do.
bool RuneStart(unsigned char b) {
  return (b & 0xC0) != 0x80;
}

// Takes an end offset where substr takes a length, so Sub("abcde", 1, 3) is "bc". from must not
// exceed to, or the unsigned difference wraps and the view runs to the end of s.
std::string_view Sub(std::string_view s, size_t from, size_t to) {
  return s.substr(from, to - from);
}

// ---- simple case folding ----

// The simple case fold of r (the C and S mappings of Unicode's case folding), or r.
char32_t SimpleCaseFold(char32_t r) {
  if (r < kRuneSelf) {
    return (r >= 'A' && r <= 'Z') ? r + ('a' - 'A') : r;
  }
  if (!ValidRune(r)) return r;
  const utf8proc_property_t* prop = utf8proc_get_property(static_cast<utf8proc_int32_t>(r));
  // UINT16_MAX marks a rune without a case folding entry, which spares most of the code space the
  // decomposition below.
  if (prop->casefold_seqindex == UINT16_MAX) return r;
  utf8proc_int32_t buf[8];
  int last_boundclass = 0;
  utf8proc_ssize_t n =
      utf8proc_decompose_char(static_cast<utf8proc_int32_t>(r), buf, 8, UTF8PROC_CASEFOLD, &last_boundclass);
  if (n == 1) return static_cast<char32_t>(buf[0]);
  // A full folding of several runes (ß → ss): the simple folding, where there is one,
  // is the lower-case letter of a capital or title-case form; U+0130's only foldings
  // are the full and the Turkic ones.
  if (r == U'\u0130') return r;
  return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r)));
}

// Every rune in a fold class of two or more, mapped to the next larger member of its
// class (the smallest for the largest): Go's case orbits.
const std::vector<std::pair<char32_t, char32_t>>& FoldOrbits() {
  // Built on the first call by walking the whole code space, which is costly, and only read
  // afterwards. Initialisation of a local static is thread-safe, so concurrent first callers wait
  // for one build.
  static const std::vector<std::pair<char32_t, char32_t>> orbits = [] {
    std::vector<std::pair<char32_t, char32_t>> members;  // (fold, rune)
    for (char32_t r = 0; r <= kMaxRune; ++r) {
      // Jumps over the surrogates, which are no valid runes.
      if (r == 0xD800) r = 0xE000;
      char32_t f = SimpleCaseFold(r);
      if (f != r) {
        // The fold f maps to itself, so the loop would never add it on its own account. It is
        // added with each partner instead, and the repeats are removed after sorting.
        members.emplace_back(f, r);
        members.emplace_back(f, f);
      }
    }
    std::sort(members.begin(), members.end());
    members.erase(std::unique(members.begin(), members.end()), members.end());
    std::vector<std::pair<char32_t, char32_t>> next;
    for (size_t i = 0; i < members.size();) {
      size_t j = i;
      while (j < members.size() && members[j].first == members[i].first) ++j;
      // Within a class the runes are in ascending order, and the last points back to the first.
      // For the fold 'k' this gives K (U+004B) to k (U+006B) to the Kelvin sign (U+212A) and back
      // to K.
      for (size_t k = i; k < j; ++k) {
        next.emplace_back(members[k].second, members[k + 1 < j ? k + 1 : i].second);
      }
      i = j;
    }
    // The groups were ordered by fold; SimpleFold searches by rune, so the pairs must be sorted
    // again.
    std::sort(next.begin(), next.end());
    return next;
  }();
  return orbits;
}

// Finds the byte offset of the first rune for which f gives truth. Passing false lets the trimming
// functions look for the first rune to keep with the same predicate that names those to drop.
template <class Pred>
ptrdiff_t IndexFuncImpl(std::string_view s, const Pred& f, bool truth) {
  for (size_t i = 0; i < s.size();) {
    DecodedRune d = DecodeRune(s, i);
    if (f(d.rune) == truth) return static_cast<ptrdiff_t>(i);
    i += d.size;
  }
  return -1;
}

// The same search from the end. The offset returned is where the matching rune starts, not where
// it ends.
template <class Pred>
ptrdiff_t LastIndexFuncImpl(std::string_view s, const Pred& f, bool truth) {
  for (size_t i = s.size(); i > 0;) {
    DecodedRune d = DecodeLastRune(s.substr(0, i));
    i -= d.size;
    if (f(d.rune) == truth) return static_cast<ptrdiff_t>(i);
  }
  return -1;
}

template <class Pred>
std::string_view TrimLeftImpl(std::string_view s, const Pred& f) {
  ptrdiff_t i = IndexFuncImpl(s, f, false);
  // Every rune is to be dropped: the result is an empty view at the end of s, still pointing into
  // the caller's text.
  if (i < 0) return s.substr(s.size());
  return s.substr(static_cast<size_t>(i));
}

template <class Pred>
std::string_view TrimRightImpl(std::string_view s, const Pred& f) {
  ptrdiff_t i = LastIndexFuncImpl(s, f, false);
  size_t end = 0;
  if (i >= 0) {
    size_t at = static_cast<size_t>(i);
    // The search gives the start of the last rune to keep, so its width must be added or a
    // multi-byte rune would be cut apart. For "é " the offset is 0 and the width 2, so end is 2.
    end = static_cast<unsigned char>(s[at]) >= kRuneSelf ? at + DecodeRune(s, at).size : at + 1;
  }
  return s.substr(0, end);
}

// start is the offset of the field being read, or -1 between fields. A run of separators therefore
// yields no empty fields, and text of separators alone yields an empty vector.
template <class Pred>
std::vector<std::string> FieldsImpl(std::string_view s, const Pred& f) {
  std::vector<std::string> out;
  ptrdiff_t start = -1;
  for (size_t i = 0; i < s.size();) {
    DecodedRune d = DecodeRune(s, i);
    if (f(d.rune)) {
      if (start >= 0) {
        out.emplace_back(Sub(s, static_cast<size_t>(start), i));
        start = -1;
      }
    } else if (start < 0) {
      start = static_cast<ptrdiff_t>(i);
    }
    i += d.size;
  }
  if (start >= 0) out.emplace_back(s.substr(static_cast<size_t>(start)));
  return out;
}

// Splits into single runes, at most n pieces, the last one taking the rest: "héy" with n = 2 gives
// "h" and "éy". A negative n means no limit, and empty text gives no pieces.
std::vector<std::string> Explode(std::string_view s, ptrdiff_t n) {
  size_t l = RuneCount(s);
  size_t count = (n < 0 || static_cast<size_t>(n) > l) ? l : static_cast<size_t>(n);
  std::vector<std::string> out;
  out.reserve(count);
  for (size_t i = 0; i + 1 < count; ++i) {
    size_t size = DecodeRune(s).size;
    out.emplace_back(s.substr(0, size));
    s.remove_prefix(size);
  }
  if (count > 0) out.emplace_back(s);
  return out;
}

// sep_save is how many bytes of the separator stay at the end of each piece: 0 drops it, its full
// size keeps it. n limits the pieces and the last holds the unsplit rest, so "a,b,c" with n = 2
// gives "a" and "b,c".
std::vector<std::string> GenSplit(std::string_view s, std::string_view sep, size_t sep_save, ptrdiff_t n) {
  if (n == 0) return {};
  if (sep.empty()) return Explode(s, n);
  if (n < 0) n = static_cast<ptrdiff_t>(Count(s, sep)) + 1;
  // A non-empty separator cannot yield more than size + 1 pieces, so a huge n must not reach
  // reserve below.
  if (static_cast<size_t>(n) > s.size() + 1) n = static_cast<ptrdiff_t>(s.size()) + 1;
  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(n));
  for (ptrdiff_t i = 0; i < n - 1; ++i) {
    size_t m = s.find(sep);
    if (m == std::string_view::npos) break;
    out.emplace_back(s.substr(0, m + sep_save));
    s.remove_prefix(m + sep.size());
  }
  // Appended even when empty, so "" gives one empty piece and "a," gives "a" and "".
  out.emplace_back(s);
  return out;
}

template <class Range>
std::string JoinImpl(const Range& elems, std::string_view sep) {
  std::string out;
  size_t total = 0;
  // Counts one separator more than is written, which is harmless because the sum only sizes the
  // reservation.
  for (const auto& e : elems) total += std::string_view(e).size() + sep.size();
  out.reserve(total);
  bool first = true;
  for (const auto& e : elems) {
    if (!first) out.append(sep);
    first = false;
    out.append(std::string_view(e));
  }
  return out;
}

// Malformed bytes reach the mapping as kRuneError and are written as an encoded rune, so the
// output may be longer than the input.
std::string MapImpl(std::string_view s, char32_t (*mapping)(char32_t)) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    DecodedRune d = DecodeRune(s, i);
    AppendRune(out, mapping(d.rune));
    i += d.size;
  }
  return out;
}

}  // namespace

// ---- UTF-8 ----

DecodedRune DecodeRune(std::string_view s, size_t pos) {
  // Size 0 occurs only at or past the end. Callers tell a malformed byte from a properly encoded
  // U+FFFD by the size, 1 against 3.
  if (pos >= s.size()) return {kRuneError, 0};
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + pos;
  size_t n = s.size() - pos;
  unsigned char b0 = p[0];
  if (b0 < 0x80) return {b0, 1};
  size_t size;
  AcceptRange accept{0x80, 0xBF};
  // 0xC0 and 0xC1 could only begin overlong forms of ASCII, so they are left to the error branch
  // along with stray continuation bytes.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    size = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    size = 3;
    // After 0xE0 a second byte below 0xA0 would encode a value under U+0800, which fits two bytes.
    // After 0xED one above 0x9F would reach the surrogates from U+D800.
    if (b0 == 0xE0) accept = {0xA0, 0xBF};
    if (b0 == 0xED) accept = {0x80, 0x9F};
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    size = 4;
    // 0xF0 0x90 begins at U+10000, the first value that needs four bytes, and 0xF4 0x8F ends at
    // U+10FFFF.
    if (b0 == 0xF0) accept = {0x90, 0xBF};
    if (b0 == 0xF4) accept = {0x80, 0x8F};
  } else {
    return {kRuneError, 1};
  }
  if (n < size) return {kRuneError, 1};
  if (p[1] < accept.lo || p[1] > accept.hi) return {kRuneError, 1};
  for (size_t k = 2; k < size; ++k) {
    if (p[k] < 0x80 || p[k] > 0xBF) return {kRuneError, 1};
  }
  char32_t r;
  if (size == 2) {
    r = (char32_t(b0 & 0x1F) << 6) | (p[1] & 0x3F);
  } else if (size == 3) {
    // For the bytes E2 86 92 this is 0x2000 | 0x180 | 0x12 = U+2192, the right arrow.
    r = (char32_t(b0 & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
  } else {
    r = (char32_t(b0 & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) | (char32_t(p[2] & 0x3F) << 6) |
        (p[3] & 0x3F);
  }
  return {r, size};
}

DecodedRune DecodeLastRune(std::string_view s) {
  size_t end = s.size();
  if (end == 0) return {kRuneError, 0};
  size_t start = end - 1;
  if (static_cast<unsigned char>(s[start]) < kRuneSelf) return {static_cast<unsigned char>(s[start]), 1};
  // No encoding is longer than kUTFMax bytes, so the walk back stops there even in a long run of
  // continuation bytes.
  size_t lim = end >= kUTFMax ? end - kUTFMax : 0;
  while (start > lim) {
    --start;
    if (RuneStart(static_cast<unsigned char>(s[start]))) break;
  }
  DecodedRune d = DecodeRune(s.substr(0, end), start);
  // The rune found must end exactly at the end of s. In "a\x80" the walk back stops at 'a', whose
  // size 1 ends too early, so the last byte alone is reported as malformed.
  if (start + d.size != end) return {kRuneError, 1};
  return d;
}

bool ValidRune(char32_t r) {
  return r <= kMaxRune && !(r >= 0xD800 && r <= 0xDFFF);
}

void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
    return;
  }
  // Replaced before the length is chosen, so that surrogates and values past the maximum are never
  // encoded.
  if (!ValidRune(r)) r = kRuneError;
  if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

std::string EncodeRune(char32_t r) {
  std::string out;
  AppendRune(out, r);
  return out;
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    // 32 ASCII bytes at a time: the common case of source files, checked whole.
    if (uint64_t words[4]; i + sizeof words <= s.size()) {
      std::memcpy(words, s.data() + i, sizeof words);
      // A set high bit in any of the 32 bytes survives the OR. The block is then not skipped; the
      // byte at i is handled alone and the block test is tried again from the new position.
      if (((words[0] | words[1] | words[2] | words[3]) & 0x8080808080808080u) == 0) {
        i += sizeof words;
        continue;
      }
    }
    if (static_cast<unsigned char>(s[i]) < kRuneSelf) {
      ++i;
      continue;
    }
    DecodedRune d = DecodeRune(s, i);
    // ASCII was dealt with above, so size 1 can only mean a malformed byte here.
    if (d.size == 1) return false;
    i += d.size;
  }
  return true;
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  // Each malformed byte counts as one rune, so "a\xffé" has three.
  for (size_t i = 0; i < s.size(); ++n) i += DecodeRune(s, i).size;
  return n;
}

std::string ToValidUTF8(std::string_view s, std::string_view replacement) {
  std::string out;
  out.reserve(s.size());
  bool invalid = false;  // the previous byte was part of a replaced run
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < kRuneSelf) {
      out.push_back(static_cast<char>(c));
      invalid = false;
      ++i;
      continue;
    }
    DecodedRune d = DecodeRune(s, i);
    if (d.size == 1) {
      // A run of malformed bytes gets one replacement: "a\xff\xfeb" with "?" becomes "a?b". An
      // empty replacement deletes the run.
      if (!invalid) out.append(replacement);
      invalid = true;
      ++i;
      continue;
    }
    invalid = false;
    out.append(s.substr(i, d.size));
    i += d.size;
  }
  return out;
}

// ---- Unicode classes ----

bool IsPrint(char32_t r) {
  // The space separator category is not in the list below, so the ASCII space is the only space
  // that counts as printable.
  if (r == ' ') return true;
  if (!ValidRune(r)) return false;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(r))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

bool IsSpace(char32_t r) {
  if (r <= 0xFF) {
    switch (r) {
      case '\t':
      case '\n':
      case '\v':
      case '\f':
      case '\r':
      case ' ':
      case 0x85:
      case 0xA0:
        return true;
      default:
        return false;
    }
  }
  // The range stops at U+200A, so the zero width space U+200B is not a space and survives
  // trimming.
  return r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 || r == 0x202F ||
         r == 0x205F || r == 0x3000;
}

char32_t ToLowerRune(char32_t r) {
  if (r < kRuneSelf) return (r >= 'A' && r <= 'Z') ? r + ('a' - 'A') : r;
  if (!ValidRune(r)) return r;
  return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r)));
}

char32_t ToUpperRune(char32_t r) {
  if (r < kRuneSelf) return (r >= 'a' && r <= 'z') ? r - ('a' - 'A') : r;
  if (!ValidRune(r)) return r;
  // utf8proc inverts ẞ's lower-case mapping; ß itself has no simple upper case.
  if (r == U'\u00DF') return r;
  return static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(r)));
}

char32_t SimpleFold(char32_t r) {
  if (!ValidRune(r)) return r;
  const auto& orbits = FoldOrbits();
  // The second member 0 sorts before any partner of r, so the search lands on r's own entry if it
  // has one. A rune without partners is returned unchanged; repeated calls go round the class
  // until r comes back.
  auto it = std::lower_bound(orbits.begin(), orbits.end(), std::pair<char32_t, char32_t>{r, 0});
  if (it != orbits.end() && it->first == r) return it->second;
  return r;
}

// ---- Comparison and search ----

bool HasPrefix(std::string_view s, std::string_view prefix) {
  return s.starts_with(prefix);
}
bool HasSuffix(std::string_view s, std::string_view suffix) {
  return s.ends_with(suffix);
}
bool Contains(std::string_view s, std::string_view substr) {
  return s.find(substr) != std::string_view::npos;
}
bool ContainsRune(std::string_view s, char32_t r) {
  return IndexRune(s, r) >= 0;
}
bool ContainsAny(std::string_view s, std::string_view chars) {
  return IndexAny(s, chars) >= 0;
}
bool ContainsFunc(std::string_view s, const std::function<bool(char32_t)>& f) {
  return IndexFunc(s, f) >= 0;
}

ptrdiff_t Index(std::string_view s, std::string_view substr) {
  // An empty substr is found at 0 here, while LastIndex finds it at s.size().
  size_t i = s.find(substr);
  return i == std::string_view::npos ? -1 : static_cast<ptrdiff_t>(i);
}

ptrdiff_t IndexByte(std::string_view s, char c) {
  size_t i = s.find(c);
  return i == std::string_view::npos ? -1 : static_cast<ptrdiff_t>(i);
}

ptrdiff_t IndexRune(std::string_view s, char32_t r) {
  // ASCII values never occur inside a multi-byte sequence, so a plain byte search is enough.
  if (r < kRuneSelf) return IndexByte(s, static_cast<char>(r));
  if (r == kRuneError) {
    // Matches an invalid sequence as well as an encoded U+FFFD.
    for (size_t i = 0; i < s.size();) {
      DecodedRune d = DecodeRune(s, i);
      if (d.rune == kRuneError) return static_cast<ptrdiff_t>(i);
      i += d.size;
    }
    return -1;
  }
  if (!ValidRune(r)) return -1;
  // A lead byte never equals a continuation byte, so a match of the encoded bytes cannot begin in
  // the middle of a rune.
  return Index(s, EncodeRune(r));
}

ptrdiff_t IndexAny(std::string_view s, std::string_view chars) {
  if (chars.empty()) return -1;
  // The set is compared by rune, not by byte, so "é" in chars does not match another rune that
  // shares one of its bytes.
  return IndexFuncImpl(
      s, [&](char32_t r) { return IndexRune(chars, r) >= 0; }, true);
}

ptrdiff_t IndexFunc(std::string_view s, const std::function<bool(char32_t)>& f) {
  return IndexFuncImpl(s, f, true);
}

ptrdiff_t LastIndex(std::string_view s, std::string_view substr) {
  size_t i = s.rfind(substr);
  return i == std::string_view::npos ? -1 : static_cast<ptrdiff_t>(i);
}

ptrdiff_t LastIndexByte(std::string_view s, char c) {
  size_t i = s.rfind(c);
  return i == std::string_view::npos ? -1 : static_cast<ptrdiff_t>(i);
}

ptrdiff_t LastIndexAny(std::string_view s, std::string_view chars) {
  if (chars.empty()) return -1;
  return LastIndexFuncImpl(
      s, [&](char32_t r) { return IndexRune(chars, r) >= 0; }, true);
}

size_t Count(std::string_view s, std::string_view substr) {
  // An empty substr matches before each rune and once at the end: four times in "héy". Replace
  // relies on this count.
  if (substr.empty()) return RuneCount(s) + 1;
  size_t n = 0;
  // The search resumes behind each match, so matches do not overlap: "aa" occurs twice in "aaaa".
  for (size_t i = s.find(substr); i != std::string_view::npos; i = s.find(substr, i + substr.size())) ++n;
  return n;
}

bool EqualFold(std::string_view s, std::string_view t) {
  size_t i = 0, j = 0;
  // Lengths are not compared first, because equal text may differ in bytes: "k" takes one and the
  // Kelvin sign three. Folding is rune for rune, so "ß" does not equal "ss".
  while (i < s.size() && j < t.size()) {
    DecodedRune a = DecodeRune(s, i);
    DecodedRune b = DecodeRune(t, j);
    i += a.size;
    j += b.size;
    if (a.rune == b.rune) continue;
    if (SimpleCaseFold(a.rune) != SimpleCaseFold(b.rune)) return false;
  }
  return i == s.size() && j == t.size();
}

// Two strings have the same key exactly when EqualFold holds for them, so the key can stand in for
// a case-insensitive comparison in a map. Malformed bytes all become U+FFFD, as they also compare
// equal there.
std::string FoldKey(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < kRuneSelf) {
      out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c));
      ++i;
      continue;
    }
    DecodedRune d = DecodeRune(s, i);
    AppendRune(out, SimpleCaseFold(d.rune));
    i += d.size;
  }
  return out;
}

int Compare(std::string_view a, std::string_view b) {
  // Bytes compare as unsigned values, which for valid UTF-8 is code point order; only the sign of
  // the library's result is defined, hence the reduction to -1, 0 and 1.
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// ---- Cutting and trimming ----

CutResult Cut(std::string_view s, std::string_view sep) {
  // Splits at the first separator only: "k=v=w" at "=" gives "k" and "v=w". Without one, the whole
  // of s is the first part.
  size_t i = s.find(sep);
  if (i == std::string_view::npos) return {s, {}, false};
  return {s.substr(0, i), s.substr(i + sep.size()), true};
}

CutAffixResult CutPrefix(std::string_view s, std::string_view prefix) {
  // On a miss the text comes back whole, which is what lets TrimPrefix return rest without looking
  // at the flag.
  if (!s.starts_with(prefix)) return {s, false};
  return {s.substr(prefix.size()), true};
}

CutAffixResult CutSuffix(std::string_view s, std::string_view suffix) {
  if (!s.ends_with(suffix)) return {s, false};
  return {s.substr(0, s.size() - suffix.size()), true};
}

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char32_t r) { return IsSpace(r); };
  return TrimRightImpl(TrimLeftImpl(s, space), space);
}

std::string Trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

bool IsBlank(std::string_view s) { return TrimSpace(s).empty(); }

std::string_view Trim(std::string_view s, std::string_view cutset) {
  if (s.empty() || cutset.empty()) return s;
  return TrimRight(TrimLeft(s, cutset), cutset);
}

// cutset is a set of runes, not a prefix: "abcab" with "ab" gives "cab".
std::string_view TrimLeft(std::string_view s, std::string_view cutset) {
  if (s.empty() || cutset.empty()) return s;
  return TrimLeftImpl(s, [&](char32_t r) { return IndexRune(cutset, r) >= 0; });
}

std::string_view TrimRight(std::string_view s, std::string_view cutset) {
  if (s.empty() || cutset.empty()) return s;
  return TrimRightImpl(s, [&](char32_t r) { return IndexRune(cutset, r) >= 0; });
}

std::string_view TrimPrefix(std::string_view s, std::string_view prefix) {
  return CutPrefix(s, prefix).rest;
}
std::string_view TrimSuffix(std::string_view s, std::string_view suffix) {
  return CutSuffix(s, suffix).rest;
}

std::string_view TrimFunc(std::string_view s, const std::function<bool(char32_t)>& f) {
  return TrimRightImpl(TrimLeftImpl(s, f), f);
}
std::string_view TrimLeftFunc(std::string_view s, const std::function<bool(char32_t)>& f) {
  return TrimLeftImpl(s, f);
}
std::string_view TrimRightFunc(std::string_view s, const std::function<bool(char32_t)>& f) {
  return TrimRightImpl(s, f);
}

// ---- Splitting and joining ----

std::vector<std::string> Fields(std::string_view s) {
  return FieldsImpl(s, [](char32_t r) { return IsSpace(r); });
}

std::vector<std::string> FieldsFunc(std::string_view s, const std::function<bool(char32_t)>& f) {
  return FieldsImpl(s, f);
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  return GenSplit(s, sep, 0, -1);
}
std::vector<std::string> SplitN(std::string_view s, std::string_view sep, ptrdiff_t n) {
  return GenSplit(s, sep, 0, n);
}
std::vector<std::string> SplitAfter(std::string_view s, std::string_view sep) {
  return GenSplit(s, sep, sep.size(), -1);
}
std::vector<std::string> SplitAfterN(std::string_view s, std::string_view sep, ptrdiff_t n) {
  return GenSplit(s, sep, sep.size(), n);
}

std::string Join(std::initializer_list<std::string_view> elems, std::string_view sep) {
  return JoinImpl(elems, sep);
}
std::string Join(const std::vector<std::string>& elems, std::string_view sep) {
  return JoinImpl(elems, sep);
}
std::string Join(const std::vector<std::string_view>& elems, std::string_view sep) {
  return JoinImpl(elems, sep);
}

// ---- Building ----

std::string Replace(std::string_view s, std::string_view old_s, std::string_view new_s, ptrdiff_t n) {
  // Equal strings return early, which also covers both being empty.
  if (old_s == new_s || n == 0) return std::string(s);
  size_t m = Count(s, old_s);
  if (m == 0) return std::string(s);
  size_t count = (n < 0 || m < static_cast<size_t>(n)) ? m : static_cast<size_t>(n);
  std::string out;
  out.reserve(s.size() + count * new_s.size());
  size_t start = 0;
  for (size_t i = 0; i < count; ++i) {
    size_t j = start;
    if (old_s.empty()) {
      // An empty old_s inserts before each rune and at the end. For "ab" and "-" the count is 3:
      // the first round inserts at 0, the later ones first step over a rune, giving "-a-b-".
      if (i > 0) j += DecodeRune(s, start).size;
    } else {
      // This cannot miss, since count is no larger than the number of matches found by the same
      // left-to-right search.
      j = s.find(old_s, start);
    }
    out.append(Sub(s, start, j));
    out.append(new_s);
    // Continuing behind the match in s means the inserted text is never searched, so a new_s
    // containing old_s does not loop.
    start = j + old_s.size();
  }
  out.append(s.substr(start));
  return out;
}

std::string ReplaceAll(std::string_view s, std::string_view old_s, std::string_view new_s) {
  return Replace(s, old_s, new_s, -1);
}

std::string Repeat(std::string_view s, size_t count) {
  std::string out;
  out.reserve(s.size() * count);
  for (size_t i = 0; i < count; ++i) out.append(s);
  return out;
}

std::string ToLower(std::string_view s) {
  return MapImpl(s, &ToLowerRune);
}
std::string ToUpper(std::string_view s) {
  // Maps one rune to one rune, so "ß" stays as it is instead of becoming "SS".
  return MapImpl(s, &ToUpperRune);
}

std::string Map(const std::function<char32_t(char32_t)>& mapping, std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    DecodedRune d = DecodeRune(s, i);
    char32_t r = mapping(d.rune);
    // Tested before encoding, so the mapping can delete a rune; ToLower and ToUpper use the
    // simpler loop, which keeps one output rune per input rune.
    if (r != kDropRune) AppendRune(out, r);
    i += d.size;
  }
  return out;
}

}  // namespace kestrune::strings
