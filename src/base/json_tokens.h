// A pull tokenizer over one JSON document in memory, for readers that need what a
// parsed tree loses: every member in turn (so a repeated key can be noticed), and
// numbers as the literal text they were written in, never converted.
//
// It checks the full syntax as ParseJson does (RFC 8259: one value, white space
// around it, nothing after it; a leading UTF-8 byte order mark is passed over as
// ParseJson passes over it) and decodes strings as ParseJson decodes them: bytes that
// are not UTF-8 and \u escapes of unpaired surrogates become U+FFFD. Two
// differences: ParseJson converts numbers and so refuses one beyond the range of a
// double, while a number here stays text of any size; and ParseJson's parser takes a
// zero byte outside a string for the end of the input and ignores what follows it,
// while here that byte is an error like any other stray byte.
//
//   json::Tokenizer tok(text);
//   json::Token t = TRY(tok.Next());            // kBeginObject
//   while (tok.More()) {
//     json::Token key = TRY(tok.Next());         // a string, key == true
//     if (key.text == "name") name = TRY(tok.Next()).text;
//     else TRY(tok.SkipValue(64));
//   }
//   TRY(tok.Next());                             // kEndObject
//   TRY(tok.Next());                             // kEnd: nothing follows
//
// Colons and commas are checked and consumed on the way; a token's text stays valid
// until the next call. Errors name the byte offset and what was expected, never the
// content, so a message may be logged whatever the document held. Work is linear in
// the input, and nesting is bounded (10000 levels, as ParseJson's), so no document
// can make it slow or deep.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kestrune::json {

inline constexpr int kMaxTokenizerDepth = 10000;

// Wrapped by every syntax error, so callers can tell bad syntax from their own
// failures: "json: syntax error at offset 12: expected ',' or ']'".
inline const Error kErrSyntax = Error::New("json: syntax error");
// SkipValue's failure for a value nested below its depth bound.
inline const Error kErrTooDeep = Error::New("json: value nested too deep");

enum class TokenKind : uint8_t {
  kEnd,  // the end of the document: only white space followed the value
  kBeginObject,
  kEndObject,
  kBeginArray,
  kEndArray,
  kString,
  kNumber,
  kTrue,
  kFalse,
  kNull,
};

struct Token {
  TokenKind kind = TokenKind::kEnd;
  // A string's decoded text, a number's literal; empty for the rest.
  std::string_view text;
  // Byte offset of the token's first byte in the input.
  size_t offset = 0;
  // A string that is an object's key rather than a value.
  bool key = false;

  bool IsScalar() const { return kind >= TokenKind::kString; }
};

// Whether text is exactly one JSON number literal (RFC 8259's grammar, nothing around
// it), as Go's encoding/json checks a json.Number.
bool IsNumberLiteral(std::string_view text);

class Tokenizer {
 public:
  explicit Tokenizer(std::string_view text);

  // The next token. After the top-level value only kEnd may follow (then kEnd again
  // on every call); a syntax error is returned on this and every later call.
  Result<Token> Next();

  // The next significant byte (white space passed over, nothing consumed), or -1 at
  // the end of the input. After a value inside a container it is the ',' or the
  // closing bracket that must follow.
  int PeekByte();
  // Whether the container being read has another member: the next significant byte
  // exists and closes nothing. The closing token itself is then read with Next.
  bool More();

  // Reads one complete value and drops it, numbers unconverted. A value lying more
  // than max_depth levels below the one skipped (itself level 0) fails with
  // kErrTooDeep before it is read: a container at max_depth may only be empty.
  // Fails on syntax errors as Next does, and with a syntax error when the next
  // token starts no value.
  Error SkipValue(int max_depth);

  // The value of the object member whose key was just read, when it is a string
  // whose bytes up to the first '"' hold no '\\': those bytes, found by one search for
  // the quote. Nothing else about them is checked (control characters and invalid
  // UTF-8 pass), so it is for callers that check every byte themselves, as a base64
  // decoder does; they need no copy, and a long one is not scanned twice. Any other
  // value, or a string with an escape, is a syntax error.
  Result<std::string_view> NextRawString();
  // The value of the object member whose key was just read: as NextRawString gives it
  // (a string token whose text is the input's bytes, unchecked) when it is a string
  // whose bytes up to the first '"' hold no '\\', else as Next gives it (escapes
  // decoded and every byte checked, or a token of another kind, or a syntax error).
  // For a long value that the caller checks byte by byte when it is plain.
  Result<Token> NextStringPreferRaw();
  // The value of the object member whose key was just read, when it is a string that
  // opens there and closes at the quote at offset close of the input: its bytes, not
  // searched at all. The caller chose close (the input's last quote, say) and vouches
  // that no '"' or '\\' lies before it, which it checks as it reads every byte anyway;
  // it is for a value of tens of megabytes that one pass, not two, should read. A value
  // that is not a string, or a close that is not a quote after the opening one, is a
  // syntax error.
  Result<std::string_view> NextRawStringClosedAt(size_t close);

  // Offset of the next byte the tokenizer will look at.
  size_t Offset() const { return pos_; }
  // Containers open at this point.
  size_t Depth() const { return stack_.size(); }

 private:
  enum class State : uint8_t {
    kValue,        // the top-level value comes next
    kArrayFirst,   // after '[': a value or ']'
    kArrayNext,    // after a member: ',' or ']'
    kObjectFirst,  // after '{': a key or '}'
    kObjectColon,  // after a key: ':' then the value
    kObjectNext,   // after a member's value: ',' or '}'
    kDone,         // the top-level value was read
  };

  void SkipSpace();
  // Past the ':' of a member and its value's opening quote: the index where the
  // string's body starts, or the error NextRawString and NextRawStringClosedAt give.
  Result<size_t> RawStringBody();
  Error SyntaxError(size_t at, std::string_view what);
  Result<Token> ReadValue(bool key);
  Result<Token> ReadString(bool key);
  Token EndString(size_t quote, size_t start, std::string_view text, bool key);
  Result<Token> ReadNumber();
  Result<Token> ReadLiteral(std::string_view word, TokenKind kind);
  Result<Token> Close(TokenKind kind);
  void AfterValue();

  std::string_view in_;
  size_t pos_ = 0;
  State state_ = State::kValue;
  // '[' or '{' per open container: a string, whose first fifteen levels are held in
  // place, so a tokenizer over a shallow document allocates nothing for it.
  std::string stack_;
  std::string scratch_;      // decoded strings that are not a plain slice of the input
  Error failed_;
};

}  // namespace kestrune::json
