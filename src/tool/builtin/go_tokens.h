// The tokens of one Go source file as the Go compiler sees them: identifiers,
// keywords, literals and operators with their byte offsets and lines, the
// semicolons the language inserts at line ends, and the comments beside them. It
// is the first half of the declaration scanner (go_decls.h); it fails on what the
// language forbids at this level (an unterminated string, rune or comment, a
// character no Go token holds) rather than guess where a token ends.
//
//   auto toks = TRY(LexGo(src));
//   for (size_t i = 0; i < toks.tokens.size(); ++i) { ... toks.LeadComment(i) ... }
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kestrune::tool::builtin {

enum class GoTok { kIdent, kKeyword, kLiteral, kOperator, kSemicolon, kEOF };

struct GoToken {
  GoTok kind;
  std::string_view text;  // an inserted semicolon reads "\n"
  size_t begin = 0;       // byte offsets of the token in the source
  size_t end = 0;
  int line = 1;  // of begin
  // The comments between the previous token and this one: GoTokens::comments
  // [comment_first, comment_first + comment_count).
  size_t comment_first = 0;
  size_t comment_count = 0;

  bool Is(std::string_view s) const { return (kind == GoTok::kOperator || kind == GoTok::kKeyword) && text == s; }
};

struct GoComment {
  size_t begin = 0;
  size_t end = 0;
  int first_line = 1;
  int last_line = 1;
};

struct GoTokens {
  std::vector<GoToken> tokens;  // ends with kEOF
  std::vector<GoComment> comments;
  std::vector<size_t> line_starts;  // byte offset of each line's first byte

  // The 1-based line and column of a byte offset.
  int Line(size_t offset) const;
  int Column(size_t offset) const;

  // The byte offset of the doc comment of token i: the comment group that ends on
  // the line just above it, leaving out a comment that shares a line with the token
  // before; none when there is no such group.
  std::optional<size_t> LeadComment(size_t i) const;
};

Result<GoTokens> LexGo(std::string_view src);

}  // namespace kestrune::tool::builtin
