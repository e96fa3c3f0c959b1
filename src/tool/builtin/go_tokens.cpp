/*
 * Cuts Go source into tokens in one pass, recording where lines start and which comments lie
 * before each token. LexGo refuses NUL bytes and runs a Lexer, whose loop hands each piece to
 * newline, comment or token, and these add tokens through emit. insert_semi_ tells whether the
 * last token may end a statement; if so, a line break or the end of the source becomes a
 * semicolon. Line, Column and LeadComment answer from the recorded line starts and comments, and
 * error positions rely on the same line starts.
 */
#include "tool/builtin/go_tokens.h"

#include <algorithm>
#include <array>

namespace kestrune::tool::builtin {
namespace {

constexpr std::array<std::string_view, 25> kKeywords = {
    "break",  "case", "chan",   "const",  "continue",  "default", "defer",
    "else",   "fallthrough",    "for",    "func",      "go",      "goto",
    "if",     "import",         "interface",           "map",     "package",
    "range",  "return",         "select", "struct",    "switch",  "type",
    "var"};

// Longest first, so the first prefix found is the token.
constexpr std::array<std::string_view, 25> kLongOperators = {
    "<<=", ">>=", "&^=", "...", "&&", "||", "<-", "++", "--", "==", "!=", "<=", ">=",
    ":=",  "<<",  ">>",  "&^",  "+=", "-=", "*=", "/=", "%=", "&=", "|=", "^="};

constexpr std::string_view kShortOperators = "+-*/%&|^<>=!()[]{},;.:~";

// Setting bit 0x20 folds capitals onto small letters, and the unsigned cast turns anything below
// 'a' into a huge number, so one comparison checks both ends: 'Q' gives 16, '[' gives 26 and
// fails. Bytes from 0x80 up count as letters, which keeps UTF-8 names whole without decoding.
bool isLetter(unsigned char c) { return c == '_' || static_cast<unsigned>((c | 0x20) - 'a') < 26u || c >= 0x80; }
bool goIsDigit(unsigned char c) { return static_cast<unsigned>(c - '0') < 10u; }

bool isKeyword(std::string_view word) {
  return std::find(kKeywords.begin(), kKeywords.end(), word) != kKeywords.end();
}

class Lexer {
 public:
  explicit Lexer(std::string_view src) : src_(src) {
    out_.line_starts.push_back(0);
    if (src_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
  }

  Result<GoTokens> Run() {
    while (true) {
      skipBlanks();
      if (pos_ >= src_.size()) break;
      const char c = src_[pos_];
      if (c == '\n') {
        newline(pos_);
        ++pos_;
        continue;
      }
      if (c == '/' && pos_ + 1 < src_.size() && (src_[pos_ + 1] == '/' || src_[pos_ + 1] == '*')) {
        TRY(comment());
        continue;
      }
      TRY(token());
    }
    if (insert_semi_) emit(GoTok::kSemicolon, pos_, pos_, "\n");
    emit(GoTok::kEOF, src_.size(), src_.size(), "");
    return std::move(out_);
  }

 private:
  Error fail(size_t at, std::string_view what) {
    return Error::New(Sprintf("%d:%d: %s", out_.Line(at), out_.Column(at), what));
  }

  void skipBlanks() {
    while (pos_ < src_.size() && (src_[pos_] == ' ' || src_[pos_] == '\t' || src_[pos_] == '\r')) ++pos_;
  }

  // A line feed at at: ends the line, and after a token that may end a statement
  // it is that statement's semicolon.
  void newline(size_t at) {
    if (insert_semi_) emit(GoTok::kSemicolon, at, at, "\n");
    out_.line_starts.push_back(at + 1);
  }

  // Clears insert_semi_, so a caller whose token may end a statement must set it after this call,
  // not before. Comments stored since the last token go to this one, and first_pending_ moves past
  // them.
  void emit(GoTok kind, size_t begin, size_t end, std::string_view text) {
    GoToken t{kind, text, begin, end, out_.Line(begin), first_pending_, out_.comments.size() - first_pending_};
    out_.tokens.push_back(t);
    first_pending_ = out_.comments.size();
    insert_semi_ = false;
  }

  Error comment() {
    const size_t begin = pos_;
    const int first_line = static_cast<int>(out_.line_starts.size());
    if (src_[pos_ + 1] == '/') {
      const size_t nl = src_.find('\n', pos_);
      pos_ = nl == std::string_view::npos ? src_.size() : nl;
      // The line feed that follows is left to the main loop, which inserts the
      // semicolon the comment stood before.
      out_.comments.push_back({begin, pos_, first_line, first_line});
      return {};
    }
    const size_t close = src_.find("*/", pos_ + 2);
    if (close == std::string_view::npos) return fail(begin, "comment not terminated");
    pos_ = close + 2;
    bool spans = false;
    for (size_t i = begin; i < close; ++i) {
      if (src_[i] == '\n') {
        // A comment holding a line feed acts as one, so the semicolon is placed before it.
        // Emitting it before the comment is stored leaves the comment to the next token, whereas a
        // "//" comment is stored first and goes to the semicolon its line end inserts.
        if (!spans && insert_semi_) emit(GoTok::kSemicolon, begin, begin, "\n");
        spans = true;
        out_.line_starts.push_back(i + 1);
      }
    }
    out_.comments.push_back({begin, pos_, first_line, static_cast<int>(out_.line_starts.size())});
    return {};
  }

  Error token() {
    const size_t begin = pos_;
    const unsigned char c = static_cast<unsigned char>(src_[pos_]);
    if (isLetter(c)) {
      while (pos_ < src_.size() && (isLetter(src_[pos_]) || goIsDigit(src_[pos_]))) ++pos_;
      std::string_view word = src_.substr(begin, pos_ - begin);
      const bool keyword = isKeyword(word);
      emit(keyword ? GoTok::kKeyword : GoTok::kIdent, begin, pos_, word);
      // Of the keywords only these four may end a statement; an identifier may as well.
      insert_semi_ = !keyword || word == "break" || word == "continue" || word == "fallthrough" ||
                     word == "return";
      return {};
    }
    // A "." starts a number only before a digit: ".5" is one literal, while "..." goes on to the
    // operators.
    if (goIsDigit(c) || (c == '.' && pos_ + 1 < src_.size() && goIsDigit(src_[pos_ + 1]))) {
      number();
      emit(GoTok::kLiteral, begin, pos_, src_.substr(begin, pos_ - begin));
      insert_semi_ = true;
      return {};
    }
    if (c == '"' || c == '\'') {
      TRY(quoted(static_cast<char>(c)));
      emit(GoTok::kLiteral, begin, pos_, src_.substr(begin, pos_ - begin));
      insert_semi_ = true;
      return {};
    }
    if (c == '`') {
      const size_t close = src_.find('`', pos_ + 1);
      if (close == std::string_view::npos) return fail(begin, "raw string literal not terminated");
      for (size_t i = begin; i < close; ++i) {
        // These line feeds do not pass through newline, so without this the line numbers of later
        // tokens would be too small.
        if (src_[i] == '\n') out_.line_starts.push_back(i + 1);
      }
      pos_ = close + 1;
      emit(GoTok::kLiteral, begin, pos_, src_.substr(begin, pos_ - begin));
      insert_semi_ = true;
      return {};
    }
    for (std::string_view op : kLongOperators) {
      if (src_.substr(pos_).starts_with(op)) {
        pos_ += op.size();
        emit(GoTok::kOperator, begin, pos_, op);
        insert_semi_ = op == "++" || op == "--";
        return {};
      }
    }
    if (kShortOperators.find(static_cast<char>(c)) != std::string_view::npos) {
      ++pos_;
      const bool explicit_semi = c == ';';
      emit(explicit_semi ? GoTok::kSemicolon : GoTok::kOperator, begin, pos_, src_.substr(begin, 1));
      insert_semi_ = c == ')' || c == ']' || c == '}';
      return {};
    }
    return fail(begin, Sprintf("invalid character %q", std::string(1, static_cast<char>(c))));
  }

  // Digits, letters, "_" and "." of a number, with the sign of an exponent.
  void number() {
    // In a hex number "e" is a digit and "p" starts the exponent, so "0x1e+2" is three tokens
    // while "1e+2" and "0x1p-2" are one each.
    const bool hex = src_.substr(pos_).starts_with("0x") || src_.substr(pos_).starts_with("0X");
    while (pos_ < src_.size()) {
      const unsigned char c = static_cast<unsigned char>(src_[pos_]);
      if (isLetter(c) || goIsDigit(c) || c == '.') {
        ++pos_;
        continue;
      }
      const char prev = src_[pos_ - 1] | 0x20;
      if ((c == '+' || c == '-') && ((!hex && prev == 'e') || (hex && prev == 'p'))) {
        ++pos_;
        continue;
      }
      break;
    }
  }

  Error quoted(char quote) {
    const size_t begin = pos_++;
    while (pos_ < src_.size()) {
      const char c = src_[pos_];
      if (c == '\n') break;
      // The byte after a backslash is skipped with it, so an escaped quote does not close the
      // literal. A line feed there still ends the search as an error.
      if (c == '\\') {
        if (pos_ + 1 >= src_.size() || src_[pos_ + 1] == '\n') break;
        pos_ += 2;
        continue;
      }
      ++pos_;
      if (c == quote) return {};
    }
    return fail(begin, quote == '"' ? "string literal not terminated" : "rune literal not terminated");
  }

  std::string_view src_;
  size_t pos_ = 0;
  bool insert_semi_ = false;
  size_t first_pending_ = 0;  // first comment not yet attached to a token
  GoTokens out_;
};

}  // namespace

int GoTokens::Line(size_t offset) const {
  auto it = std::upper_bound(line_starts.begin(), line_starts.end(), offset);
  return static_cast<int>(it - line_starts.begin());
}

// Counts bytes, so a tab is one column and a two-byte letter is two.
int GoTokens::Column(size_t offset) const {
  return static_cast<int>(offset - line_starts[Line(offset) - 1]) + 1;
}

std::optional<size_t> GoTokens::LeadComment(size_t i) const {
  const GoToken& t = tokens[i];
  size_t c = t.comment_first;
  const size_t end = c + t.comment_count;
  // A comment on the line of the previous token belongs to that token's line,
  // together with the comments that continue on that same line.
  if (c < end && i > 0 && comments[c].first_line == tokens[i - 1].line) {
    int endline = comments[c].first_line;
    while (c < end && comments[c].first_line <= endline) endline = comments[c++].last_line;
  }
  std::optional<size_t> group;
  int endline = -1;
  while (c < end) {
    // A group is a run of comments each starting at most one line below the last.
    group = comments[c].begin;
    endline = comments[c].last_line;
    ++c;
    while (c < end && comments[c].first_line <= endline + 1) endline = comments[c++].last_line;
  }
  if (group && endline + 1 == t.line) return group;
  return std::nullopt;
}

// A NUL byte is refused even inside a string or comment. Identifier and literal texts are views
// into src, so src must outlive the result.
Result<GoTokens> LexGo(std::string_view src) {
  if (src.find('\0') != std::string_view::npos) {
    return Fail(Error::New("invalid NUL character"));
  }
  return Lexer(src).Run();
}

}  // namespace kestrune::tool::builtin
