/*
 * Splits a JSON text in memory into tokens one at a time, checking the grammar as it goes. Next
 * uses state_ to decide which bytes may follow, consumes a comma or colon that is due, and passes
 * on to a reader for the key, value or closing bracket. When a value ends, AfterValue picks the
 * next state from the innermost entry of stack_. The raw string calls take the same step but leave
 * the string's bytes unchecked. A syntax error is kept in failed_, and later reads return it.
 */
#include "base/json_tokens.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/format.h"
#include "base/strings.h"

namespace kestrune::json {
namespace {

constexpr std::string_view kTokenizerBom = "\xEF\xBB\xBF";
constexpr std::string_view kTokenizerReplacement = "\xEF\xBF\xBD";

// Just the four bytes JSON allows; isspace would also accept vertical tab and form feed, which
// must be refused.
inline bool TokenizerIsSpace(unsigned char b) {
  return b == ' ' || b == '\n' || b == '\r' || b == '\t';
}

inline bool TokenizerIsDigit(unsigned char b) {
  return b >= '0' && b <= '9';
}

// The offset in p[0, n) of the first '"' or '\\', or n: one pass over a long raw
// string, sixteen bytes a step where the processor has SSE2, where a search for each
// byte on its own would read the string twice.
inline size_t TokenizerQuoteOrEscape(const char* p, size_t n) {
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i escape = _mm_set1_epi8('\\');
  for (; i + 64 <= n; i += 64) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 16));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 32));
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 48));
    const __m128i any = _mm_or_si128(
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(a, quote), _mm_cmpeq_epi8(a, escape)),
                     _mm_or_si128(_mm_cmpeq_epi8(b, quote), _mm_cmpeq_epi8(b, escape))),
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(c, quote), _mm_cmpeq_epi8(c, escape)),
                     _mm_or_si128(_mm_cmpeq_epi8(d, quote), _mm_cmpeq_epi8(d, escape))));
    // A hit only ends this loop: i stays at the start of the 64 bytes, and the next loop finds the
    // exact byte.
    if (_mm_movemask_epi8(any) != 0) break;
  }
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const int hit = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, escape)));
    // Bit k of hit stands for byte k of the group, so the lowest set bit is the earliest match:
    // for 0x48, bits 3 and 6, the result is i + 3.
    if (hit != 0) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(hit)));
  }
#endif
  for (; i < n; ++i) {
    if (p[i] == '"' || p[i] == '\\') return i;
  }
  return n;
}

// How many leading bytes of p[0, n) are plain string content (printable ASCII other
// than '"' and '\\'), taken sixteen or eight at a time: long strings such as base64
// payloads are mostly such bytes, and a byte at a time they cost the reader more than
// everything else. It may stop short of the first special byte (at its group); the
// caller's byte loop takes over from there. Within a group of sixteen it stops at the
// special byte itself: most strings are short names whose closing quote is that byte.
inline size_t TokenizerPlainPrefix(const char* p, size_t n) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  // Not zero exactly when some byte of v is zero: subtracting 1 from 0x00 borrows and sets its
  // high bit, which ~v lets through. The xor below turns each byte that is sought into such a
  // zero.
  const auto has_zero = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  size_t i = 0;
#if defined(__SSE2__)
  // Sixteen at a time where the processor has SSE2 (every x86-64 one): as signed
  // bytes, those from 0x80 up compare below 0x20 with the control characters.
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i special =
        _mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20)),
                     _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))));
    if (const int hit = _mm_movemask_epi8(special); hit != 0) {
      return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(hit)));
    }
  }
#endif
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    // A byte below 0x20 (its high bit clear) makes w - 0x20.. borrow into its high
    // bit; bytes with the high bit set are caught by the plain high-bit test.
    const uint64_t special = (w & kHigh) | ((w - 0x20 * kOnes) & ~w & kHigh) |
                             has_zero(w ^ (uint64_t{'"'} * kOnes)) | has_zero(w ^ (uint64_t{'\\'} * kOnes));
    // Only the presence of a mark counts, not its place. A byte below 0x20 borrows from the next
    // higher byte, so a space there is marked too, and the caller's byte loop has to find the real
    // one.
    if (special != 0) break;
  }
  return i;
}

// Gives 0 to 0xFFFF, so -1 can only mean a byte that is not a hex digit or fewer than four bytes
// left. For 00e9, v goes 0, 0, 14, 233.
int TokenizerHex4(std::string_view s, size_t at) {
  if (at + 4 > s.size()) return -1;
  int v = 0;
  for (size_t k = 0; k < 4; ++k) {
    const auto c = static_cast<unsigned char>(s[at + k]);
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return -1;
    }
    v = v * 16 + d;
  }
  return v;
}

// The length of the valid UTF-8 sequence at s[i] (a byte of 0x80 or more), 0 when it
// is not one.
inline size_t TokenizerUtf8Length(std::string_view s, size_t i) {
  const strings::DecodedRune r = strings::DecodeRune(s, i);
  // A correctly written U+FFFD also decodes to kRuneError but takes three bytes; the test for size
  // 1 keeps it valid.
  return r.rune == strings::kRuneError && r.size == 1 ? 0 : r.size;
}

}  // namespace

bool IsNumberLiteral(std::string_view text) {
  // The tokenizer would pass over leading white space or a byte order mark, so the first byte is
  // checked before it runs.
  if (text.empty() || !(text[0] == '-' || TokenizerIsDigit(static_cast<unsigned char>(text[0])))) return false;
  Tokenizer tok(text);
  const Result<Token> t = tok.Next();
  // The sizes differ when anything follows the number: for 01 the token is just 0, one byte
  // against two.
  return t && t->kind == TokenKind::kNumber && t->text.size() == text.size();
}

Tokenizer::Tokenizer(std::string_view text) : in_(text) {
  // Offsets still count from the start of the input, mark included. in_ is a view, so the text
  // must outlive the tokenizer and the slices it hands out.
  if (in_.starts_with(kTokenizerBom)) pos_ = kTokenizerBom.size();
}

void Tokenizer::SkipSpace() {
  const char* p = in_.data();
  const size_t n = in_.size();
  while (pos_ < n && TokenizerIsSpace(static_cast<unsigned char>(p[pos_]))) ++pos_;
}

Error Tokenizer::SyntaxError(size_t at, std::string_view what) {
  // Keeping the error makes it stick. pos_ and state_ may be left in the middle of a token, and
  // reading on from there would give wrong tokens.
  failed_ = Error::Wrap(Sprintf("json: syntax error at offset %d: %s", at, what), {kErrSyntax});
  return failed_;
}

int Tokenizer::PeekByte() {
  SkipSpace();
  return pos_ < in_.size() ? static_cast<unsigned char>(in_[pos_]) : -1;
}

// Checks neither state_ nor failed_. In [1,] it is true at the comma, and Next then reports the
// missing value, so a loop on More must stop when Next fails.
bool Tokenizer::More() {
  const int c = PeekByte();
  return c != -1 && c != ']' && c != '}';
}

// Runs once a value is complete. In {"a":[1]} the stack after 1 is {[, giving kArrayNext; after
// the ']' it is {, giving kObjectNext.
void Tokenizer::AfterValue() {
  if (stack_.empty()) {
    state_ = State::kDone;
  } else {
    state_ = stack_.back() == '[' ? State::kArrayNext : State::kObjectNext;
  }
}

Result<Token> Tokenizer::Close(TokenKind kind) {
  // Takes the offset before pos_ moves past the bracket. The pop must come before AfterValue,
  // which would otherwise choose the state from the container just closed.
  Token t{kind, {}, pos_, false};
  ++pos_;
  stack_.pop_back();
  AfterValue();
  return t;
}

Result<Token> Tokenizer::Next() {
  if (failed_) return Fail(failed_);
  SkipSpace();
  const size_t n = in_.size();
  const int c = pos_ < n ? static_cast<unsigned char>(in_[pos_]) : -1;
  switch (state_) {
    case State::kDone:
      if (c == -1) return Token{TokenKind::kEnd, {}, pos_, false};
      return Fail(SyntaxError(pos_, "data after the top-level value"));
    case State::kValue:
      return ReadValue(false);
    case State::kArrayFirst:
      if (c == ']') return Close(TokenKind::kEndArray);
      // A ']' may stand in place of a value only right after '['. After a comma ReadValue is
      // called without that choice, so [1,] fails.
      return ReadValue(false);
    case State::kArrayNext:
      if (c == ']') return Close(TokenKind::kEndArray);
      if (c != ',') return Fail(SyntaxError(pos_, "expected ',' or ']' after an array element"));
      ++pos_;
      SkipSpace();
      return ReadValue(false);
    case State::kObjectFirst:
      if (c == '}') return Close(TokenKind::kEndObject);
      if (c != '"') return Fail(SyntaxError(pos_, "expected a string key or '}'"));
      return ReadString(true);
    case State::kObjectColon:
      if (c != ':') return Fail(SyntaxError(pos_, "expected ':' after an object key"));
      ++pos_;
      SkipSpace();
      return ReadValue(false);
    case State::kObjectNext:
      if (c == '}') return Close(TokenKind::kEndObject);
      if (c != ',') return Fail(SyntaxError(pos_, "expected ',' or '}' after an object member"));
      ++pos_;
      SkipSpace();
      if (pos_ >= n || in_[pos_] != '"') return Fail(SyntaxError(pos_, "expected a string key"));
      return ReadString(true);
  }
  return Fail(SyntaxError(pos_, "unexpected state"));
}

// Moves pos_ to the opening quote but leaves state_ at kObjectColon; the caller completes the step
// by moving pos_ past the closing quote and calling AfterValue.
Result<size_t> Tokenizer::RawStringBody() {
  if (failed_) return Fail(failed_);
  SkipSpace();
  const size_t n = in_.size();
  if (state_ != State::kObjectColon || pos_ >= n || in_[pos_] != ':') {
    return Fail(SyntaxError(pos_, "expected ':' and a member's string value"));
  }
  ++pos_;
  SkipSpace();
  if (pos_ >= n || in_[pos_] != '"') return Fail(SyntaxError(pos_, "expected a string"));
  return pos_ + 1;
}

Result<std::string_view> Tokenizer::NextRawString() {
  auto started = RawStringBody();
  if (!started) return Fail(started.error());
  const size_t n = in_.size();
  const size_t body = *started;
  const size_t end = body + TokenizerQuoteOrEscape(in_.data() + body, n - body);
  // Must come before the look at in_[end], which lies outside the input when the search found
  // nothing.
  if (end == n) return Fail(SyntaxError(n, "unterminated string"));
  if (in_[end] == '\\') return Fail(SyntaxError(body, "escape in a raw string"));
  pos_ = end + 1;
  AfterValue();
  return in_.substr(body, end - body);
}

Result<std::string_view> Tokenizer::NextRawStringClosedAt(size_t close) {
  auto started = RawStringBody();
  if (!started) return Fail(started.error());
  const size_t n = in_.size();
  const size_t body = *started;
  // The test against body also protects the subtraction below; close equal to body is an empty
  // string.
  if (close < body || close >= n || in_[close] != '"') {
    return Fail(SyntaxError(body, "string end not a quote"));
  }
  pos_ = close + 1;
  AfterValue();
  return in_.substr(body, close - body);
}

Result<Token> Tokenizer::NextStringPreferRaw() {
  if (failed_) return Fail(failed_);
  SkipSpace();
  const size_t n = in_.size();
  // Works on a copy of the position and avoids RawStringBody, whose errors would stick. Nothing is
  // consumed until a plain string is found, so Next can start again at the colon.
  size_t at = pos_;
  if (state_ == State::kObjectColon && at < n && in_[at] == ':') {
    ++at;
    while (at < n && TokenizerIsSpace(static_cast<unsigned char>(in_[at]))) ++at;
    if (at < n && in_[at] == '"') {
      const size_t body = at + 1;
      const size_t end = body + TokenizerQuoteOrEscape(in_.data() + body, n - body);
      if (end < n && in_[end] == '"') {
        pos_ = end + 1;
        AfterValue();
        return Token{TokenKind::kString, in_.substr(body, end - body), at, false};
      }
    }
  }
  // An escape, an unterminated string or no string at all: read as every token is.
  return Next();
}

Result<Token> Tokenizer::ReadValue(bool key) {
  if (pos_ >= in_.size()) return Fail(SyntaxError(pos_, "unexpected end of input"));
  const auto c = static_cast<unsigned char>(in_[pos_]);
  switch (c) {
    case '{':
    case '[': {
      // Tested before the push, so stack_ holds at most kMaxTokenizerDepth entries. The error
      // wraps kErrSyntax like the others.
      if (stack_.size() >= static_cast<size_t>(kMaxTokenizerDepth)) {
        failed_ = Error::Wrap(Sprintf("json: exceeded max depth at offset %d", pos_), {kErrSyntax});
        return Fail(failed_);
      }
      Token t{c == '{' ? TokenKind::kBeginObject : TokenKind::kBeginArray, {}, pos_, false};
      stack_.push_back(static_cast<char>(c));
      state_ = c == '{' ? State::kObjectFirst : State::kArrayFirst;
      ++pos_;
      return t;
    }
    case '"':
      return ReadString(key);
    case 't':
      return ReadLiteral("true", TokenKind::kTrue);
    case 'f':
      return ReadLiteral("false", TokenKind::kFalse);
    case 'n':
      return ReadLiteral("null", TokenKind::kNull);
    default:
      if (c == '-' || TokenizerIsDigit(c)) return ReadNumber();
      return Fail(SyntaxError(pos_, "expected a value"));
  }
}

Result<Token> Tokenizer::ReadLiteral(std::string_view word, TokenKind kind) {
  // A word cut off by the end of the input compares unequal. The byte after the word is not looked
  // at: truex gives kTrue, and the following call refuses the x.
  if (in_.substr(pos_, word.size()) != word) return Fail(SyntaxError(pos_, "invalid literal"));
  Token t{kind, {}, pos_, false};
  pos_ += word.size();
  AfterValue();
  return t;
}

Result<Token> Tokenizer::ReadNumber() {
  const char* p = in_.data();
  const size_t n = in_.size();
  const size_t start = pos_;
  size_t i = pos_;
  if (p[i] == '-') ++i;
  // A leading 0 ends the whole part, so in 01 the number is 0 and the following call refuses the
  // 1.
  if (i < n && p[i] == '0') {
    ++i;
  } else if (i < n && p[i] >= '1' && p[i] <= '9') {
    while (i < n && TokenizerIsDigit(static_cast<unsigned char>(p[i]))) ++i;
  } else {
    return Fail(SyntaxError(i, "expected a digit in a number"));
  }
  if (i < n && p[i] == '.') {
    ++i;
    if (i >= n || !TokenizerIsDigit(static_cast<unsigned char>(p[i])))
      return Fail(SyntaxError(i, "expected a digit after the decimal point"));
    while (i < n && TokenizerIsDigit(static_cast<unsigned char>(p[i]))) ++i;
  }
  if (i < n && (p[i] == 'e' || p[i] == 'E')) {
    ++i;
    if (i < n && (p[i] == '+' || p[i] == '-')) ++i;
    if (i >= n || !TokenizerIsDigit(static_cast<unsigned char>(p[i])))
      return Fail(SyntaxError(i, "expected a digit in the exponent"));
    while (i < n && TokenizerIsDigit(static_cast<unsigned char>(p[i]))) ++i;
  }
  pos_ = i;
  AfterValue();
  return Token{TokenKind::kNumber, in_.substr(start, i - start), start, false};
}

// A key completes no value, so it waits for its colon instead of going through AfterValue.
Token Tokenizer::EndString(size_t quote, size_t start, std::string_view text, bool key) {
  pos_ = quote + 1;
  if (key) {
    state_ = State::kObjectColon;
  } else {
    AfterValue();
  }
  return Token{TokenKind::kString, text, start, key};
}

// Works in two stages. The first loop only scans, and a string that needs no change is returned as
// a slice. An escape, a control character or a malformed byte stops it at i, and the second loop
// goes on from there, building the decoded text in scratch_.
Result<Token> Tokenizer::ReadString(bool key) {
  const char* p = in_.data();
  const size_t n = in_.size();
  const size_t start = pos_;
  size_t i = pos_ + 1;
  const size_t body = i;
  // Most strings are plain: handed out as a slice of the input, nothing copied.
  i += TokenizerPlainPrefix(p + i, n - i);
  while (i < n) {
    const auto b = static_cast<unsigned char>(p[i]);
    if (b == '"') return EndString(i, start, in_.substr(body, i - body), key);
    if (b == '\\' || b < 0x20) break;
    if (b >= 0x80) {
      const size_t len = TokenizerUtf8Length(in_, i);
      if (len == 0) break;
      i += len;
      continue;
    }
    ++i;
  }
  scratch_.assign(p + body, i - body);
  while (i < n) {
    const auto b = static_cast<unsigned char>(p[i]);
    if (b == '"') return EndString(i, start, scratch_, key);
    if (b < 0x20) return Fail(SyntaxError(i, "control character in a string"));
    if (b >= 0x80) {
      const size_t len = TokenizerUtf8Length(in_, i);
      if (len == 0) {
        scratch_.append(kTokenizerReplacement);
        ++i;
      } else {
        scratch_.append(p + i, len);
        i += len;
      }
      continue;
    }
    if (b != '\\') {
      size_t j = i + 1;
      while (j < n) {
        const auto c = static_cast<unsigned char>(p[j]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++j;
      }
      scratch_.append(p + i, j - i);
      i = j;
      continue;
    }
    // A backslash as the last byte counts as an unterminated string; p[i + 1] would be outside the
    // input.
    if (i + 1 >= n) break;
    const char e = p[i + 1];
    char plain = 0;
    switch (e) {
      case '"':
        plain = '"';
        break;
      case '\\':
        plain = '\\';
        break;
      case '/':
        plain = '/';
        break;
      case 'b':
        plain = '\b';
        break;
      case 'f':
        plain = '\f';
        break;
      case 'n':
        plain = '\n';
        break;
      case 'r':
        plain = '\r';
        break;
      case 't':
        plain = '\t';
        break;
      case 'u':
        break;
      default:
        return Fail(SyntaxError(i, "invalid escape in a string"));
    }
    if (plain != 0) {
      scratch_.push_back(plain);
      i += 2;
      continue;
    }
    const int r = TokenizerHex4(in_, i + 2);
    if (r < 0) return Fail(SyntaxError(i, "invalid \\u escape in a string"));
    if (r >= 0xD800 && r <= 0xDFFF) {
      if (r <= 0xDBFF && i + 12 <= n && p[i + 6] == '\\' && p[i + 7] == 'u') {
        const int r2 = TokenizerHex4(in_, i + 8);
        if (r2 >= 0xDC00 && r2 <= 0xDFFF) {
          strings::AppendRune(scratch_, static_cast<char32_t>(0x10000 + ((r - 0xD800) << 10) + (r2 - 0xDC00)));
          i += 12;
          continue;
        }
      }
      // An unpaired surrogate stands for nothing: it reads as U+FFFD.
      scratch_.append(kTokenizerReplacement);
      i += 6;
      continue;
    }
    strings::AppendRune(scratch_, static_cast<char32_t>(r));
    i += 6;
  }
  return Fail(SyntaxError(start, "unterminated string"));
}

// Call it where a value is due; where a key is due it would drop the key alone. With max_depth 1,
// [[]] passes, while [[1]] fails at the inner bracket, as 1 + 1 exceeds 1 and More sees the 1.
Error Tokenizer::SkipValue(int max_depth) {
  if (max_depth < 0) return kErrTooDeep;
  int open = 0;  // containers of the skipped value open now: the level of what comes next
  do {
    const Token t = TRY(Next());
    switch (t.kind) {
      case TokenKind::kBeginArray:
      case TokenKind::kBeginObject:
        if (open + 1 > max_depth && More()) {
          // The members would lie too deep. An object's key is read first, as a
          // member's value is judged only once its key is known.
          if (t.kind == TokenKind::kBeginObject) TRY(Next());
          // failed_ is not set and the tokenizer is left inside the value, so the caller cannot
          // carry on as if it had been skipped.
          return kErrTooDeep;
        }
        ++open;
        break;
      case TokenKind::kEndArray:
      case TokenKind::kEndObject:
        // With nothing open, the bracket closes the caller's own container. Next has already
        // consumed it, so the error has to stick.
        if (open == 0) return SyntaxError(t.offset, "expected a value");
        --open;
        break;
      case TokenKind::kEnd:
        return SyntaxError(t.offset, "expected a value");
      default:
        break;
    }
  } while (open > 0);
  return {};
}

}  // namespace kestrune::json
