// A recursive-descent reader of bash syntax. Simple commands, pipes and and-or chains
// are read exactly as bash reads them; compound commands are read well enough to find
// where they end and to reach the statements inside. Any construct it cannot read
// with certainty is an error: a static judgement must never rest on a guess.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "shellparse/syntax.h"

namespace kestrune::shellparse {
namespace {

// Newline is left out because it ends a command and may start here-document bodies, so it goes
// through ConsumeNewline instead of being skipped as a blank.
bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}
// These characters end an unquoted word. Braces, "!" and "#" are not among them, so "a}" and "a#b"
// are each read as one word. ReadWord makes an exception for "<(" and ">(", which begin a process
// substitution inside a word.
bool IsMeta(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '|' || c == '&' || c == ';' || c == '(' || c == ')' ||
         c == '<' || c == '>';
}
bool IsNameStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool IsNameChar(char c) {
  return IsNameStart(c) || (c >= '0' && c <= '9');
}
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// Thrown inside the parser only; ParseBash turns it into an Error.
struct ParseFailure {
  // Starts with a "line:column" prefix, because the callers of Parser::Fail build the message with
  // Where().
  std::string message;
};

// Builds a part from raw source text: backslashes and continuations are still in it, and readers
// of the text must undo them. The kind is not set here, so the default of WordPart has to be the
// literal kind that AsAssignment and BareValue test for.
WordPart LiteralPart(std::string text, Pos start, Pos end) {
  WordPart p;
  p.text = std::move(text);
  p.start = start;
  p.end = end;
  return p;
}

// A here-document whose operator has been read but whose body has not. The body starts only after
// the next newline, so the request waits in pending_ until ReadHereDocs fills it.
struct PendingHereDoc {
  // Shared with Redirect::heredoc. Filling it later therefore shows up in the tree, although the
  // redirection has been moved into its statement by then.
  std::shared_ptr<Word> body;
  // The delimiter after quote removal, compared with a whole line of the body.
  std::string delim;
  // Set for "<<-". Leading tabs are dropped for the comparison with the delimiter; the stored body
  // keeps them.
  bool strip_tabs = false;
  // Bash joins continued lines of a body whose delimiter is unquoted before it looks
  // for the delimiter, so "EO\<newline>F" ends such a body.
  bool quoted = false;
};

// Words that open a compound command when they stand first in a command.
bool IsCompoundStart(std::string_view w) {
  // "!" is missing because ParsePipeline handles it. "time" and "coproc" are listed, but
  // ParseCommandStmt deals with them before it calls ParseCompound.
  return w == "{" || w == "if" || w == "while" || w == "until" || w == "for" || w == "select" ||
         w == "case" || w == "function" || w == "[[" || w == "coproc" || w == "time";
}
// Reserved words that only continue or close a compound command.
bool IsClosingReserved(std::string_view w) {
  // ParseCommandStmt uses this in two ways: such a word is refused where a command should begin,
  // and accepted right after a compound command, as the "}" in "{ (a) }".
  return w == "then" || w == "else" || w == "elif" || w == "fi" || w == "do" || w == "done" || w == "esac" ||
         w == "}" || w == "in" || w == "]]";
}
// ParseSimple turns a command that starts with one of these into a kOther command, so it does not
// pass for a simple command with plain arguments.
bool IsDeclaration(std::string_view w) {
  return w == "declare" || w == "typeset" || w == "local" || w == "export" || w == "readonly" ||
         w == "nameref";
}

// Limits that keep the recursion of the reader, of the walks and of the tree's
// destruction far from the end of the stack; real commands stay far below them.
constexpr int kMaxNesting = 200;
// Chains are read in a loop, so depth_ does not count their links. Join still nests the tree one
// level deeper to the left for each operator, and walking or destroying that tree recurses, hence
// a limit of its own.
constexpr int kMaxChain = 500;

// Reads one text from front to back. Each reading method starts at p_ and leaves it just after
// what it consumed; methods that only look ahead are const. Trouble is reported by throwing
// ParseFailure from any depth, after which the parser's state is of no further use. Continuations
// are skipped lazily, so p_ may stand on one and characters are normally looked at through Cur()
// and PeekN().
class Parser {
 public:
  // The text is viewed, not copied, so it must outlive the parser.
  explicit Parser(std::string_view src) : src_(src) {}

  // ParseList also stops at ")", which nobody opened at this level, so anything left over is an
  // error: "a )" is refused. The pending_ check catches a here-document whose line is not followed
  // by a newline, as in "cat <<E", since its body was never looked for.
  File ParseFile() {
    File f;
    f.stmts = ParseList({});
    SkipSpaceAndNewlines();
    if (!AtEnd()) Fail(Sprintf("%s: unexpected %s", Where(p_), Describe(p_)));
    if (!pending_.empty()) Fail(Sprintf("%s: unclosed here-document %q", Where(p_), pending_.front().delim));
    return f;
  }

 private:
  // ---- characters -------------------------------------------------------------

  // Skips line continuations (backslash-newline), which bash removes before it
  // reads tokens.
  size_t Skip(size_t p) const {
    while (p + 1 < src_.size() && src_[p] == '\\' && src_[p + 1] == '\n') p += 2;
    return p;
  }
  bool AtEnd() const { return Skip(p_) >= src_.size(); }
  // '\0' stands for the end. It cannot be mistaken for a character of the text, because ParseBash
  // refuses NUL bytes before it creates a parser.
  char Cur() const {
    size_t q = Skip(p_);
    return q < src_.size() ? src_[q] : '\0';
  }
  // The character n logical positions after the current one.
  char PeekN(size_t n) const {
    // Continuations between the characters are passed over too, so an "&", a continuation and
    // another "&" are seen as "&&".
    size_t q = Skip(p_);
    for (size_t i = 0; i < n && q < src_.size(); ++i) q = Skip(q + 1);
    return q < src_.size() ? src_[q] : '\0';
  }
  // Consumes n logical characters.
  void Advance(size_t n = 1) {
    // Continuations are skipped before each character but not after the last one. That leaves p_
    // directly behind the consumed character, where it can serve as an end position.
    for (size_t i = 0; i < n; ++i) {
      p_ = Skip(p_);
      if (p_ < src_.size()) ++p_;
    }
  }
  // Counts one level of recursion for as long as it lives. The destructor also runs when a
  // ParseFailure passes through, so depth_ stays balanced.
  class Nesting {
   public:
    explicit Nesting(Parser& p) : p_(p) {
      // The test comes before the increment: a constructor that throws gets no destructor call,
      // and a level counted earlier would never be taken back.
      if (p_.depth_ >= kMaxNesting)
        p_.Fail(Sprintf("%s: nesting deeper than %d levels", p_.Where(p_.p_), kMaxNesting));
      ++p_.depth_;
    }
    ~Nesting() { --p_.depth_; }
    // A copy would decrement depth_ a second time.
    Nesting(const Nesting&) = delete;
    Nesting& operator=(const Nesting&) = delete;

   private:
    // The parser being counted, not a position; p_.p_ above is that parser's read offset.
    Parser& p_;
  };

  // Consumes a backslash and the byte it escapes.
  void SkipEscape() {
    // Continuations go first, so the backslash reached here is the one Cur() showed. A backslash
    // that is the last byte has nothing to escape and is passed alone, which keeps p_ within the
    // text.
    p_ = Skip(p_);
    p_ += p_ + 1 < src_.size() ? 2 : 1;
  }
  // Hides the free function Fail that ParseBash uses to build a Result; this one throws. Since it
  // does not return, callers need no code after it.
  [[noreturn]] void Fail(std::string msg) const { throw ParseFailure{std::move(msg)}; }

  // Lines and columns count from 1, and columns count bytes. In "a", newline, "bc", offset 3 gives
  // "2:2". It rescans from the start, which is acceptable because it is called while building a
  // failure message.
  std::string Where(size_t pos) const {
    size_t line = 1, col = 1;
    for (size_t i = 0; i < pos && i < src_.size(); ++i) {
      if (src_[i] == '\n') {
        ++line;
        col = 1;
      } else {
        ++col;
      }
    }
    return Sprintf("%d:%d", line, col);
  }
  // Names a single byte, so "&&" is reported by its first "&".
  std::string Describe(size_t pos) const {
    size_t q = Skip(pos);
    if (q >= src_.size()) return "end of input";
    if (src_[q] == '\n') return "newline";
    return Sprintf("token %q", std::string_view(src_.data() + q, 1));
  }

  void SkipBlanks() {
    for (;;) {
      p_ = Skip(p_);
      if (p_ < src_.size() && IsBlank(src_[p_])) {
        ++p_;
        continue;
      }
      // A "#" starts a comment only between tokens, which is where this method is called; inside a
      // word ReadWord has already taken it. The loop looks at raw bytes, so a backslash at the end
      // of a comment does not continue it, and the newline stays for the caller.
      if (p_ < src_.size() && src_[p_] == '#') {
        while (p_ < src_.size() && src_[p_] != '\n') ++p_;
      }
      return;
    }
  }
  // Consumes one newline and reads the here-document bodies that wait for it.
  void ConsumeNewline() {
    // Expects that the caller saw the newline through Cur(). p_ may still stand on continuations
    // in front of it, and these must go before the single step.
    p_ = Skip(p_);
    ++p_;
    ReadHereDocs();
  }
  void SkipSpaceAndNewlines() {
    for (;;) {
      SkipBlanks();
      // Newlines must pass through ConsumeNewline, because the bodies of waiting here-documents
      // begin right behind them. Stepping over a newline directly would read those bodies as
      // commands.
      if (Cur() == '\n') {
        ConsumeNewline();
        continue;
      }
      return;
    }
  }

  // Must be called with p_ at the start of a line. The bodies follow one another in the order of
  // their operators, so the list is worked off from the front, each search starting where the
  // previous delimiter line ended.
  void ReadHereDocs() {
    std::vector<PendingHereDoc> list;
    list.swap(pending_);
    for (auto& h : list) {
      size_t body_start = p_;
      bool found = false;
      // The comparison includes the end of the text, so that an empty last line is still examined;
      // an empty delimiter can match there.
      while (p_ <= src_.size()) {
        size_t line_start = p_;
        std::string line;
        size_t i = p_;
        while (i < src_.size() && src_[i] != '\n') {
          // A backslash is taken together with the byte after it. Two backslashes before a newline
          // thus form a pair and the line ends, while a single one joins the next source line to
          // this one before the comparison.
          if (!h.quoted && src_[i] == '\\' && i + 1 < src_.size()) {
            if (src_[i + 1] != '\n') {
              line.push_back(src_[i]);
              line.push_back(src_[i + 1]);
            }
            i += 2;
            continue;
          }
          line.push_back(src_[i++]);
        }
        std::string_view cmp = line;
        if (h.strip_tabs) {
          while (!cmp.empty() && cmp.front() == '\t') cmp.remove_prefix(1);
        }
        // npos means that the last line has no newline, so there is no further line to try.
        size_t eol = i < src_.size() ? i : std::string_view::npos;
        if (cmp == h.delim) {
          // The body becomes one literal part with the raw source text, without the delimiter
          // line. An expansion in it stays text and gets no part or statement of its own, so the
          // walks below find the body as a word but no commands in it.
          h.body->parts.push_back(LiteralPart(std::string(src_.substr(body_start, line_start - body_start)),
                                              static_cast<Pos>(body_start), static_cast<Pos>(line_start)));
          h.body->start = static_cast<Pos>(body_start);
          h.body->end = static_cast<Pos>(line_start);
          // The newline after the delimiter is consumed as well, so the next body or the next
          // command starts at p_.
          p_ = eol == std::string_view::npos ? src_.size() : eol + 1;
          found = true;
          break;
        }
        if (eol == std::string_view::npos) break;
        p_ = eol + 1;
      }
      if (!found) Fail(Sprintf("%s: unclosed here-document %q", Where(body_start), h.delim));
    }
  }

  // A half-open range of source bytes. It is two bytes wide where a backslash and the character it
  // quotes became one character of the command text.
  struct Span {
    size_t start, end;
  };

  // Reads the text of a backquoted command with a parser of its own and moves every
  // position of the result back to the source bytes it came from.
  std::vector<Stmt> ParseNested(const std::string& inner, const std::vector<Span>& origin, size_t close) {
    Nesting nesting(*this);
    // The nested parser has its own pending_, so waiting here-documents of this line are not mixed
    // with those of the backquoted text, which must end inside it.
    Parser nested(inner);
    // Carries the depth over; otherwise backquotes within backquotes would each start again from
    // zero and escape the nesting limit.
    nested.depth_ = depth_;
    File f = nested.ParseFile();
    auto move = [&](Pos& p) {  // a position of a byte, or where something starts
      if (!PosValid(p)) return;
      // For a source of "a\$b" in backquotes at offset 0, inner is "a$b" with origins 1-2, 2-4 and
      // 4-5. Inner offset 2, the "b", becomes source offset 4. An offset at the end of inner
      // becomes the closing backquote, 5.
      auto i = static_cast<size_t>(p);
      p = static_cast<Pos>(i < origin.size() ? origin[i].start : close);
    };
    auto move_end = [&](Pos& p) {  // the position just after something
      if (!PosValid(p)) return;
      auto i = static_cast<size_t>(p);
      if (i == 0) {
        p = static_cast<Pos>(origin.empty() ? close : origin[0].start);
      } else {
        // An end position belongs to the byte before it, so it takes the end of that byte's span.
        p = static_cast<Pos>(i <= origin.size() ? origin[i - 1].end : close);
      }
    };
    // These three call each other to reach the positions in the tree. A position field added to
    // the syntax types needs a line here as well, or it would keep an offset into inner. With
    // several levels of backquotes, each level moves the result once, from its own text into the
    // one around it.
    std::function<void(Word&)> move_word;
    std::function<void(Stmt&)> move_stmt;
    std::function<void(WordPart&)> move_part = [&](WordPart& part) {
      move(part.start);
      move_end(part.end);
      for (auto& in : part.parts) move_part(in);
      for (auto& st : part.stmts) move_stmt(st);
    };
    move_word = [&](Word& w) {
      move(w.start);
      move_end(w.end);
      for (auto& part : w.parts) move_part(part);
    };
    move_stmt = [&](Stmt& st) {
      move(st.start);
      move_end(st.end);
      move(st.terminator);
      for (auto& r : st.redirs) {
        move(r.start);
        move(r.op_pos);
        move_end(r.end);
        move_word(r.target);
        if (r.heredoc) move_word(*r.heredoc);
      }
      // Commands are reached through shared pointers and changed in place. Each must be visited
      // exactly once, since a second move would treat a source offset as an offset into inner.
      if (!st.cmd) return;
      Command& c = *st.cmd;
      for (auto& a : c.assigns) {
        move(a.start);
        move_end(a.end);
        if (a.value) move_word(*a.value);
        for (auto& w : a.array) move_word(w);
      }
      for (auto& w : c.args) move_word(w);
      for (auto& w : c.words) move_word(w);
      for (auto& b : c.body) move_stmt(b);
      if (c.left) move_stmt(*c.left);
      if (c.right) move_stmt(*c.right);
    };
    for (auto& st : f.stmts) move_stmt(st);
    // A member of a local is not moved by a plain return, so the move is spelled out.
    return std::move(f.stmts);
  }

  // A substitution is read apart from the line around it: the bodies of here-documents
  // begun before "$(" or "<(" follow the line's own newline, not one inside it. Bodies
  // still unread when the substitution closes come after those.
  std::vector<PendingHereDoc> SuspendHereDocs() {
    std::vector<PendingHereDoc> outer;
    outer.swap(pending_);
    return outer;
  }
  void ResumeHereDocs(std::vector<PendingHereDoc> outer) {
    // Outer requests stay in front. In "cat <<A $(cat <<B)" both bodies come after the line, and
    // the list becomes A, B, the order in which ReadHereDocs looks for them.
    for (auto& h : pending_) outer.push_back(std::move(h));
    pending_.swap(outer);
  }

  // ---- reserved words -----------------------------------------------------------

  // The unquoted bare word at the current position when it is one of the given
  // kind of reserved words; the position after it in *end.
  std::string PeekBareWord(size_t* end) const {
    // Returns any unquoted word made of these characters, "echo" included, so callers compare the
    // result. An empty string means no such word, and *end is then left untouched. Nothing is
    // consumed; a caller that accepts the word sets p_ to *end itself.
    std::string w;
    size_t q = Skip(p_);
    while (q < src_.size()) {
      char c = src_[q];
      // The reserved words need no other characters. A quote, digit or dollar sign stops the loop,
      // and the test below then rejects the word: "do1" and a quoted "if" are ordinary words.
      if (!((c >= 'a' && c <= 'z') || c == '{' || c == '}' || c == '[' || c == ']' || c == '!')) break;
      w.push_back(c);
      q = Skip(q + 1);
    }
    if (w.empty()) return "";
    if (q < src_.size() && !IsMeta(src_[q])) return "";  // the word goes on: not a bare word
    *end = q;
    return w;
  }
  bool AtReserved(std::string_view w) const {
    size_t end = 0;
    return PeekBareWord(&end) == w;
  }
  // Newlines before the word are allowed, so "then", "do" or "fi" may stand on a line of its own.
  // When text ran out inside a construct, this is where the missing closer is reported.
  void ExpectReserved(std::string_view w) {
    SkipSpaceAndNewlines();
    size_t end = 0;
    if (PeekBareWord(&end) != w) Fail(Sprintf("%s: expected %q, found %s", Where(p_), w, Describe(p_)));
    p_ = end;
  }

  // ---- lists and statements -----------------------------------------------------

  // Reads statements until the end, a ")" or one of the stop words at a command
  // position.
  std::vector<Stmt> ParseList(std::initializer_list<std::string_view> stops, bool stop_at_case_end = false) {
    // The stop word or ")" is left unconsumed, and the end of input is a normal return too. The
    // caller must check what it stopped at; without that check an unclosed construct would be
    // accepted.
    Nesting nesting(*this);
    std::vector<Stmt> out;
    for (;;) {
      SkipSpaceAndNewlines();
      if (AtEnd() || Cur() == ')') return out;
      // ";;", ";;&" and ";&" end a case clause and are left for ParseCompound. The tests stand
      // before ParseAndOr because a clause may be empty.
      if (stop_at_case_end && Cur() == ';' && PeekN(1) == ';') return out;
      if (stop_at_case_end && Cur() == ';' && PeekN(1) == '&') return out;
      size_t end = 0;
      std::string bare = PeekBareWord(&end);
      for (auto s : stops) {
        if (bare == s) return out;
      }
      Stmt s = ParseAndOr();
      SkipBlanks();
      char c = Cur();
      // A ";" that begins ";;" or ";&" is not a terminator. Within a case clause it falls through
      // to the branch that leaves it alone; elsewhere it reaches the last branch and is refused.
      if (c == ';' && PeekN(1) != ';' && PeekN(1) != '&') {
        s.terminator = static_cast<Pos>(Skip(p_));
        Advance();
      } else if (c == '&' && PeekN(1) != '&' && PeekN(1) != '>') {
        // Terminator and background flag go on the statement ParseAndOr returned, so in "a && b &"
        // they belong to the whole chain and not to b.
        s.terminator = static_cast<Pos>(Skip(p_));
        s.background = true;
        Advance();
      } else if (c == '\n' || c == '\0' || c == ')' || (c == ';' && stop_at_case_end)) {
        // the caller or the next round handles it
      } else {
        // A stop word can follow without a separator after a compound command, as in "if (a)
        // then". After a simple command the same word would already have been read as an argument.
        size_t e2 = 0;
        std::string w = PeekBareWord(&e2);
        bool stop = false;
        for (auto st : stops) stop = stop || w == st;
        if (!stop) Fail(Sprintf("%s: unexpected %s", Where(p_), Describe(p_)));
      }
      out.push_back(std::move(s));
    }
  }

  // Both operators have equal rank and group to the left, as in bash: "a || b && c" becomes a join
  // of "a || b" with c.
  Stmt ParseAndOr() {
    Stmt left = ParsePipeline();
    for (int count = 0;; ++count) {
      if (count > kMaxChain) Fail(Sprintf("%s: more than %d commands in one chain", Where(p_), kMaxChain));
      SkipBlanks();
      char c = Cur(), n = PeekN(1);
      std::string op;
      if (c == '&' && n == '&') op = "&&";
      if (c == '|' && n == '|') op = "||";
      if (op.empty()) return left;
      Advance(2);
      // A line may break after the operator. If a here-document is waiting, its body is read at
      // that newline, before the right side.
      SkipSpaceAndNewlines();
      Stmt right = ParsePipeline();
      left = Join(std::move(left), op, std::move(right));
    }
  }

  // The new statement spans both sides and has no redirections of its own; those stay with the
  // command they were written on.
  Stmt Join(Stmt left, std::string op, Stmt right) {
    Stmt s;
    s.start = left.start;
    s.end = right.end;
    s.cmd = std::make_shared<Command>();
    s.cmd->kind = CommandKind::kBinary;
    s.cmd->op = std::move(op);
    s.cmd->left = std::make_shared<Stmt>(std::move(left));
    s.cmd->right = std::make_shared<Stmt>(std::move(right));
    return s;
  }

  Stmt ParsePipeline() {
    // Counted here because "!" and "time" call this method again without passing through
    // ParseList.
    Nesting nesting(*this);
    SkipBlanks();
    size_t start = Skip(p_);
    if (AtReserved("!")) {
      size_t end = 0;
      PeekBareWord(&end);
      p_ = end;
      SkipBlanks();
      // Reads the rest of the pipeline, so in "! a | b" the flag lands on the join of a and b. A
      // second "!" would need the flag twice, which a bool cannot hold.
      Stmt s = ParsePipeline();
      if (s.negated) Fail(Sprintf("%s: unsupported double negation", Where(start)));
      s.negated = true;
      s.start = static_cast<Pos>(start);
      return s;
    }
    if (AtReserved("time")) {
      size_t end = 0;
      PeekBareWord(&end);
      p_ = end;
      SkipBlanks();
      Stmt s;
      s.start = static_cast<Pos>(start);
      s.cmd = std::make_shared<Command>();
      s.cmd->kind = CommandKind::kOther;
      s.cmd->other = "time";
      // "time" may stand alone. Then the body is empty and the statement ends with the keyword;
      // otherwise the timed pipeline is the single statement in the body.
      if (!AtEnd() && Cur() != '\n' && Cur() != ';' && Cur() != '&' && Cur() != ')') {
        s.cmd->body.push_back(ParsePipeline());
        s.end = s.cmd->body.back().end;
      } else {
        s.end = static_cast<Pos>(end);
      }
      return s;
    }
    Stmt left = ParseCommandStmt();
    for (int count = 0;; ++count) {
      if (count > kMaxChain) Fail(Sprintf("%s: more than %d commands in one pipeline", Where(p_), kMaxChain));
      SkipBlanks();
      char c = Cur(), n = PeekN(1);
      std::string op;
      // "|&" is tested before "|", and "||" is left unread for ParseAndOr.
      if (c == '|' && n == '&')
        op = "|&";
      else if (c == '|' && n != '|')
        op = "|";
      if (op.empty()) return left;
      Advance(op.size());
      SkipSpaceAndNewlines();
      Stmt right = ParseCommandStmt();
      left = Join(std::move(left), op, std::move(right));
    }
  }

  // One command with its redirections: a simple command or a compound one.
  Stmt ParseCommandStmt() {
    SkipBlanks();
    Stmt s;
    s.start = static_cast<Pos>(Skip(p_));
    if (AtEnd()) Fail(Sprintf("%s: unexpected end of input, a command is missing", Where(p_)));
    char c = Cur();
    // "((" is taken as arithmetic without a second attempt as nested subshells. In "((a); b)" the
    // first ")" is followed by ";", so ScanArithm refuses the text.
    if (c == '(' && PeekN(1) == '(') {
      s.cmd = ParseArithmCommand();
    } else if (c == '(') {
      Advance();
      s.cmd = std::make_shared<Command>();
      s.cmd->kind = CommandKind::kOther;
      s.cmd->other = "subshell";
      s.cmd->body = ParseList({});
      SkipSpaceAndNewlines();
      if (Cur() != ')') Fail(Sprintf("%s: reached %s without closing subshell", Where(p_), Describe(p_)));
      Advance();
    } else {
      size_t end = 0;
      // Empty for an ordinary or quoted word, which then matches none of the tests below and goes
      // to ParseSimple.
      std::string bare = PeekBareWord(&end);
      if (IsClosingReserved(bare)) Fail(Sprintf("%s: unexpected reserved word %q", Where(p_), bare));
      // "!" negates a whole pipeline and stands only at its start ("a | ! b" is an error).
      if (bare == "!") Fail(Sprintf("%s: unexpected \"!\" inside a pipeline", Where(p_)));
      if (IsCompoundStart(bare)) {
        if (bare == "coproc") {
          p_ = end;
          // Takes a single command, so a following "|" is left to the pipeline around it. The flag
          // goes on that command itself, and its start is moved back to the keyword.
          Stmt inner = ParseCommandStmt();
          inner.coprocess = true;
          inner.start = s.start;
          return inner;
        }
        // Reached for a "time" after "|" or "coproc", since ParsePipeline catches one at its own
        // start. p_ still stands on the keyword because ParsePipeline reads it again. In "a | time
        // b | c" the rest, "b | c", becomes the body of "time".
        if (bare == "time") return ParsePipeline();
        p_ = end;
        s.cmd = ParseCompound(bare, static_cast<size_t>(s.start));
      } else {
        // Sets the command, the redirections and the end of s itself, so the handling below is for
        // subshells, arithmetic and other compound commands.
        ParseSimple(s);
        return s;
      }
    }
    s.end = static_cast<Pos>(p_);
    // Redirections after a compound command.
    for (;;) {
      SkipBlanks();
      if (!AtRedirect()) break;
      s.redirs.push_back(ParseRedirect());
      s.end = static_cast<Pos>(p_);
    }
    SkipBlanks();
    char t = Cur();
    if (!(AtEnd() || t == '\n' || t == ';' || t == '&' || t == '|' || t == ')')) {
      // Text such as "{ a; } b" is an error. A closing word is let through without asking which
      // one fits; the enclosing ParseList or ExpectReserved decides that.
      size_t e2 = 0;
      std::string w = PeekBareWord(&e2);
      if (!IsClosingReserved(w))
        Fail(Sprintf("%s: unexpected %s after compound command", Where(p_), Describe(p_)));
    }
    return s;
  }

  // Forms that are not simple commands share the kind kOther, and the string tells them apart.
  // What they contain goes into words and body, where the walks and the position moves in
  // ParseNested find it.
  std::shared_ptr<Command> NewOther(std::string what) {
    auto c = std::make_shared<Command>();
    c->kind = CommandKind::kOther;
    c->other = std::move(what);
    return c;
  }

  // "((" at a command position: the arithmetic command, read to its "))".
  std::shared_ptr<Command> ParseArithmCommand() {
    size_t start = Skip(p_);
    Advance(2);
    ScanArithm(start);
    return NewOther("arithmetic");
  }

  // After "((" or "$((": up to and including the closing "))".
  void ScanArithm(size_t start) {
    // Counts parentheses opened inside the expression. In "((a+(b)))" the inner pair raises depth
    // to 1 and back to 0, and the next ")" at depth 0 must be followed by another to close.
    int depth = 0;
    for (;;) {
      if (AtEnd()) Fail(Sprintf("%s: reached end of input without closing arithmetic \"))\"", Where(start)));
      char c = Cur();
      if (c == '\\') {
        SkipEscape();
        continue;
      }
      // Quotes and expansions are read whole so that a ")" in them is not counted. The part is
      // thrown away afterwards: it serves to find the end, and nothing from it enters the tree.
      if (c == '\'' || c == '"' || c == '`' || c == '$') {
        WordPart part;
        // False means a "$" that starts nothing, with nothing consumed. Without the step the loop
        // would stay on it forever.
        if (!ReadQuotedOrExpansion(part, false)) Advance();
        continue;
      }
      if (c == '(') ++depth;
      if (c == ')') {
        if (depth == 0) {
          if (PeekN(1) != ')') Fail(Sprintf("%s: unsupported arithmetic form", Where(start)));
          Advance(2);
          return;
        }
        --depth;
      }
      Advance();
    }
  }

  // Called with p_ behind the opening word; start is its position, for messages. Every branch
  // consumes its own closer. Conditions and branches are put into one body in source order, so the
  // statements inside can be reached but the tree does not tell which is which.
  std::shared_ptr<Command> ParseCompound(const std::string& kw, size_t start) {
    if (kw == "{") {
      auto c = NewOther("group");
      c->body = ParseList({"}"});
      ExpectReserved("}");
      return c;
    }
    if (kw == "if") {
      auto c = NewOther("if");
      Append(c->body, ParseList({"then"}));
      ExpectReserved("then");
      Append(c->body, ParseList({"elif", "else", "fi"}));
      // Goes round once for each "elif". "else" accepts no stop word but "fi", so an "elif" after
      // it is an error.
      for (;;) {
        SkipSpaceAndNewlines();
        if (AtReserved("elif")) {
          ExpectReserved("elif");
          Append(c->body, ParseList({"then"}));
          ExpectReserved("then");
          Append(c->body, ParseList({"elif", "else", "fi"}));
          continue;
        }
        if (AtReserved("else")) {
          ExpectReserved("else");
          Append(c->body, ParseList({"fi"}));
        }
        break;
      }
      ExpectReserved("fi");
      return c;
    }
    if (kw == "while" || kw == "until") {
      auto c = NewOther(kw);
      Append(c->body, ParseList({"do"}));
      ExpectReserved("do");
      Append(c->body, ParseList({"done"}));
      ExpectReserved("done");
      return c;
    }
    if (kw == "for" || kw == "select") {
      auto c = NewOther(kw);
      SkipBlanks();
      // The arithmetic form belongs to "for" alone. ScanArithm consumes up to its "))", and the
      // header leaves no words behind.
      if (kw == "for" && Cur() == '(' && PeekN(1) == '(') {
        size_t s2 = Skip(p_);
        Advance(2);
        ScanArithm(s2);
      } else {
        Word name = ReadWord();
        if (name.parts.empty()) Fail(Sprintf("%s: %s needs a variable name", Where(start), kw));
        c->words.push_back(std::move(name));
        SkipSpaceAndNewlines();
        // words[0] is the variable and the list follows. Without "in", bash loops over the
        // positional parameters, and words holds just the name.
        if (AtReserved("in")) {
          ExpectReserved("in");
          for (;;) {
            SkipBlanks();
            char t = Cur();
            // The list ends at ";" or a newline and not at "do", so in "for x in do; do" the first
            // "do" is an item.
            if (AtEnd() || t == ';' || t == '\n') break;
            if (IsMeta(t)) Fail(Sprintf("%s: unexpected %s in word list", Where(p_), Describe(p_)));
            c->words.push_back(ReadWord());
          }
        }
      }
      SkipBlanks();
      if (Cur() == ';') Advance();
      ExpectReserved("do");
      Append(c->body, ParseList({"done"}));
      ExpectReserved("done");
      return c;
    }
    if (kw == "case") {
      // The subject becomes words[0]. The patterns of all clauses follow in the same vector, and
      // the statements of all clauses share one body.
      auto c = NewOther("case");
      SkipBlanks();
      if (AtEnd() || IsMeta(Cur())) Fail(Sprintf("%s: case needs a word", Where(start)));
      c->words.push_back(ReadWord());
      ExpectReserved("in");
      for (;;) {
        SkipSpaceAndNewlines();
        // Tested before the optional "(", so "esac" ends the command here while "(esac)" is read
        // as a pattern.
        if (AtReserved("esac")) break;
        if (AtEnd()) Fail(Sprintf("%s: reached end of input without \"esac\"", Where(start)));
        if (Cur() == '(') {
          Advance();
          SkipBlanks();
        }
        for (;;) {
          SkipBlanks();
          if (AtEnd() || IsMeta(Cur()))
            Fail(Sprintf("%s: case pattern expected, found %s", Where(p_), Describe(p_)));
          c->words.push_back(ReadWord());
          SkipBlanks();
          if (Cur() == '|') {
            Advance();
            continue;
          }
          if (Cur() != ')')
            Fail(Sprintf("%s: expected \")\" after case pattern, found %s", Where(p_), Describe(p_)));
          Advance();
          break;
        }
        // The last clause may omit its ";;", so the list must also stop at "esac".
        Append(c->body, ParseList({"esac"}, true));
        SkipSpaceAndNewlines();
        if (Cur() == ';') {
          // The longest ending is tried first; taking two characters of ";;&" would leave an "&"
          // in front of the next pattern.
          if (PeekN(1) == ';' && PeekN(2) == '&')
            Advance(3);
          else
            Advance(2);  // ";;" or ";&"
          continue;
        }
        if (AtReserved("esac")) break;
        Fail(Sprintf("%s: unexpected %s in case", Where(p_), Describe(p_)));
      }
      ExpectReserved("esac");
      return c;
    }
    if (kw == "function") {
      auto c = NewOther("function");
      SkipBlanks();
      if (AtEnd() || IsMeta(Cur())) Fail(Sprintf("%s: function needs a name", Where(start)));
      c->words.push_back(ReadWord());
      SkipBlanks();
      if (Cur() == '(') {
        Advance();
        SkipBlanks();
        if (Cur() != ')') Fail(Sprintf("%s: expected \")\" in function definition", Where(p_)));
        Advance();
      }
      ParseFunctionBody(*c);
      return c;
    }
    // The expression is not analysed. Its words are collected so that the walks see substitutions
    // in them, and operators and parentheses are stepped over.
    if (kw == "[[") {
      auto c = NewOther("test");
      for (;;) {
        SkipSpaceAndNewlines();
        if (AtEnd()) Fail(Sprintf("%s: reached end of input without \"]]\"", Where(start)));
        if (AtReserved("]]")) {
          ExpectReserved("]]");
          return c;
        }
        char t = Cur();
        if (IsMeta(t)) {
          // "<(" and ">(" start a word here rather than being a comparison operator.
          if ((t == '<' || t == '>') && PeekN(1) == '(') {
            c->words.push_back(ReadWord());
          } else {
            Advance();
          }
          continue;
        }
        c->words.push_back(ReadWord());
      }
    }
    // Reached if IsCompoundStart lists a word that has no branch above. Fail does not return, so
    // no value is needed.
    Fail(Sprintf("%s: unsupported construct %q", Where(start), kw));
  }

  // Shared by "function f" and "f ()". A simple command as body is refused. Redirections after the
  // body are read by ParseCommandStmt and so belong to the body's statement.
  void ParseFunctionBody(Command& c) {
    SkipSpaceAndNewlines();
    size_t end = 0;
    std::string bare = PeekBareWord(&end);
    if (!(Cur() == '(' ||
          (IsCompoundStart(bare) && bare != "coproc" && bare != "time" && bare != "function")))
      Fail(Sprintf("%s: a function body must be a compound command", Where(p_)));
    c.body.push_back(ParseCommandStmt());
  }

  static void Append(std::vector<Stmt>& to, std::vector<Stmt> from) {
    for (auto& s : from) to.push_back(std::move(s));
  }

  // ---- simple commands ------------------------------------------------------------

  bool AtRedirect() const {
    char c = Cur();
    if (c == '<' || c == '>') return PeekN(1) != '(';
    if (c == '&' && PeekN(1) == '>') return true;
    // Digits name a descriptor when the operator touches them: "2>f" is a redirection, while in "2
    // >f" the 2 is a word. With "2>(" the digits and the process substitution form a word instead.
    if (IsDigit(c)) {
      size_t q = Skip(p_);
      while (q < src_.size() && IsDigit(src_[q])) q = Skip(q + 1);
      if (q >= src_.size() || (src_[q] != '<' && src_[q] != '>')) return false;
      size_t after = Skip(q + 1);
      return after >= src_.size() || src_[after] != '(';
    }
    return false;
  }

  // Call it only when AtRedirect() is true; the operator is chosen on that assumption, and the
  // last branch takes whatever remains to be "&>".
  Redirect ParseRedirect() {
    Redirect r;
    r.start = static_cast<Pos>(Skip(p_));
    while (IsDigit(Cur())) {
      r.fd.push_back(Cur());
      Advance();
    }
    r.op_pos = static_cast<Pos>(Skip(p_));
    // Longer operators are tested first, so "<<<" and "<<-" are not cut down to "<<".
    char c = Cur(), n = PeekN(1), n2 = PeekN(2);
    if (c == '<') {
      if (n == '<' && n2 == '<')
        r.op = "<<<";
      else if (n == '<' && n2 == '-')
        r.op = "<<-";
      else if (n == '<')
        r.op = "<<";
      else if (n == '>')
        r.op = "<>";
      else if (n == '&')
        r.op = "<&";
      else
        r.op = "<";
    } else if (c == '>') {
      if (n == '>')
        r.op = ">>";
      else if (n == '|')
        r.op = ">|";
      else if (n == '&')
        r.op = ">&";
      else
        r.op = ">";
    } else {  // "&>"
      if (!r.fd.empty()) Fail(Sprintf("%s: unexpected \"&\" after a descriptor number", Where(p_)));
      r.op = n2 == '>' ? "&>>" : "&>";
    }
    // The length of the operator equals its number of logical characters, so Advance also passes
    // continuations between them.
    Advance(r.op.size());
    SkipBlanks();
    char t = Cur();
    if (AtEnd() || (IsMeta(t) && !((t == '<' || t == '>') && PeekN(1) == '('))) {
      Fail(Sprintf("%s: %q needs a target, found %s", Where(p_), r.op, Describe(p_)));
    }
    r.target = ReadWord();
    r.end = static_cast<Pos>(p_);
    if (r.op == "<<" || r.op == "<<-") {
      // Works out the delimiter as bash does, by quote removal without expansion. The target E\OF
      // gives "EOF" with quoted set, and ReadHereDocs then does not join continued lines of the
      // body.
      std::string delim;
      bool quoted = false;
      for (const auto& part : r.target.parts) {
        if (part.kind != PartKind::kLiteral) quoted = true;
        switch (part.kind) {
          case PartKind::kLiteral:
            for (size_t i = 0; i < part.text.size(); ++i) {
              if (part.text[i] == '\\' && i + 1 < part.text.size()) {
                // A continuation vanishes from the delimiter and does not count as quoting.
                if (part.text[i + 1] != '\n') {
                  delim.push_back(part.text[i + 1]);
                  quoted = true;
                }
                ++i;
              } else {
                delim.push_back(part.text[i]);
              }
            }
            break;
          case PartKind::kSingleQuoted:
            // The text of such a part is kept undecoded, so the real delimiter is not known here.
            if (part.dollar) Fail(Sprintf("%s: unsupported here-document delimiter", Where(r.start)));
            delim += part.text;
            break;
          case PartKind::kDoubleQuoted:
            for (const auto& in : part.parts) {
              if (in.kind != PartKind::kLiteral || in.text.find('\\') != std::string::npos)
                Fail(Sprintf("%s: unsupported here-document delimiter", Where(r.start)));
              delim += in.text;
            }
            break;
          default:
            Fail(Sprintf("%s: unsupported here-document delimiter", Where(r.start)));
        }
      }
      // Empty until the next newline; the same object waits in pending_.
      r.heredoc = std::make_shared<Word>();
      pending_.push_back(PendingHereDoc{r.heredoc, delim, r.op == "<<-", quoted});
    }
    return r;
  }

  // Whether a word of the command prefix is an assignment, and its shape.
  bool AsAssignment(const Word& w, Assign* a) {
    // The name and the "=" must lie in the first, unquoted part: a"b"=1 is a plain word because
    // its first literal ends before any "=". On false, *a has not been touched.
    if (w.parts.empty() || w.parts[0].kind != PartKind::kLiteral) return false;
    const std::string& raw = w.parts[0].text;
    // Continuations count for nothing; any other backslash quotes the name.
    size_t i = 0;
    std::string name;
    auto next = [&]() {
      while (i + 1 < raw.size() && raw[i] == '\\' && raw[i + 1] == '\n') i += 2;
    };
    next();
    if (i >= raw.size() || !IsNameStart(raw[i])) return false;
    while (i < raw.size() && IsNameChar(raw[i])) {
      name.push_back(raw[i++]);
      next();
    }
    bool index = false, append = false;
    if (i < raw.size() && raw[i] == '[') {
      // An indexed assignment: refused by every static caller, so its index is only
      // located, not read.
      size_t close = std::string::npos;
      for (size_t k = 0; k < w.parts.size(); ++k) {
        const auto& t = w.parts[k].text;
        if (w.parts[k].kind != PartKind::kLiteral) continue;
        size_t from = k == 0 ? i : 0;
        size_t pos = t.find("]=", from);
        if (pos == std::string::npos) pos = t.find("]+=", from);
        if (pos != std::string::npos) {
          close = pos;
          break;
        }
      }
      if (close == std::string::npos) return false;
      index = true;
    } else if (i + 1 < raw.size() && raw[i] == '+' && raw[i + 1] == '=') {
      append = true;
      i += 2;
    } else if (i < raw.size() && raw[i] == '=') {
      i += 1;
    } else {
      return false;
    }
    a->name = name;
    a->append = append;
    a->has_index = index;
    a->start = w.start;
    a->end = w.end;
    if (index) {
      a->value = w;  // kept whole; never static
      return true;
    }
    Word value;
    // The literal holds the source bytes unchanged, so an index into it can be added to its start.
    // For FOO=bar$x at offset 10, i is 4, the value starts at 14, and its parts are "bar" and $x.
    value.start = w.parts[0].start + static_cast<Pos>(i);
    value.end = w.end;
    // "A=" yields a value without parts, which differs from no value at all. ParseSimple relies on
    // it to recognise "a=(".
    if (i < raw.size()) {
      WordPart rest = w.parts[0];
      rest.text = raw.substr(i);
      rest.start = value.start;
      value.parts.push_back(std::move(rest));
    }
    for (size_t k = 1; k < w.parts.size(); ++k) value.parts.push_back(w.parts[k]);
    a->value = std::move(value);
    return true;
  }

  // The caller has set s.start. s.end moves on after each word or redirection, so blanks and
  // comments that follow are not part of the statement.
  void ParseSimple(Stmt& s) {
    auto cmd = std::make_shared<Command>();
    cmd->kind = CommandKind::kSimple;
    s.cmd = cmd;
    bool any = false;
    for (;;) {
      SkipBlanks();
      if (AtEnd()) break;
      // Redirections may stand before, between or after the words, so they are looked for in every
      // round. This must precede the operator test below, which would end the command at "<" or
      // ">".
      if (AtRedirect()) {
        s.redirs.push_back(ParseRedirect());
        s.end = static_cast<Pos>(p_);
        any = true;
        continue;
      }
      char c = Cur();
      if (c == '(') {
        // A "(" is valid after exactly one word with nothing else before it, as a function
        // definition. That word is then moved from the arguments to the function's words.
        if (cmd->args.size() == 1 && cmd->assigns.empty() && s.redirs.empty()) {
          // name () compound-command
          Advance();
          SkipBlanks();
          if (Cur() != ')') Fail(Sprintf("%s: expected \")\" in function definition", Where(p_)));
          Advance();
          auto fn = NewOther("function");
          fn->words = std::move(cmd->args);
          ParseFunctionBody(*fn);
          s.cmd = fn;
          s.end = static_cast<Pos>(p_);
          return;
        }
        Fail(Sprintf("%s: unexpected token \"(\"", Where(p_)));
      }
      bool proc_subst = (c == '<' || c == '>') && PeekN(1) == '(';
      if (IsMeta(c) && !proc_subst) break;
      if (c == '{') {
        // "{name}>file" allocates a descriptor into a variable.
        size_t q = Skip(Skip(p_) + 1);
        while (q < src_.size() && IsNameChar(src_[q])) q = Skip(q + 1);
        size_t after = q < src_.size() ? Skip(q + 1) : q;
        if (q < src_.size() && src_[q] == '}' && after < src_.size() &&
            (src_[after] == '<' || src_[after] == '>'))
          Fail(Sprintf("%s: unsupported named descriptor redirection", Where(p_)));
      }
      Word w = ReadWord();
      if (cmd->args.empty() && OpensUnclosedSubscript(w))
        Fail(Sprintf("%s: unsupported array subscript", Where(static_cast<size_t>(w.start))));
      any = true;
      s.end = static_cast<Pos>(p_);
      // Assignments count until the first argument: in "A=1 cmd B=2", B=2 is an ordinary argument
      // of cmd.
      if (cmd->args.empty()) {
        Assign a;
        if (AsAssignment(w, &a)) {
          // Cur() does not pass blanks, so the "(" must touch the "=". In "a= (x)" the assignment
          // is complete and the "(" is refused in the next round.
          if (!a.has_index && Cur() == '(' && (!a.value || a.value->parts.empty())) {
            ReadArrayValue(a);
            s.end = static_cast<Pos>(p_);
          }
          cmd->assigns.push_back(std::move(a));
          continue;
        }
        // Declaration builtins and "let" read their arguments as assignments or
        // expressions; they are never judged statically.
        std::optional<std::string> bare = BareValue(w);
        // The new command replaces the simple one in s. Redirections read so far are kept, because
        // they belong to the statement and not to the command.
        if (bare && (IsDeclaration(*bare) || *bare == "let") && cmd->assigns.empty()) {
          auto decl = NewOther(*bare == "let" ? "let" : "declaration");
          decl->words.push_back(std::move(w));
          ReadRemainingWords(s, *decl);
          s.cmd = decl;
          return;
        }
      }
      cmd->args.push_back(std::move(w));
    }
    // Nothing was read, so an operator stands where a command should begin, as after the "&&" in
    // "a && ; b".
    if (!any) Fail(Sprintf("%s: unexpected %s", Where(p_), Describe(p_)));
    // Redirections alone make a statement without command.
    if (cmd->assigns.empty() && cmd->args.empty()) s.cmd = nullptr;
  }

  void ReadRemainingWords(Stmt& s, Command& c) {
    for (;;) {
      SkipBlanks();
      if (AtEnd()) return;
      if (AtRedirect()) {
        s.redirs.push_back(ParseRedirect());
        s.end = static_cast<Pos>(p_);
        continue;
      }
      char t = Cur();
      bool proc_subst = (t == '<' || t == '>') && PeekN(1) == '(';
      // In "declare a=(x)" the word "a=" ends at the parenthesis and the loop arrives here.
      if (t == '(') Fail(Sprintf("%s: unsupported array in declaration", Where(p_)));
      if (IsMeta(t) && !proc_subst) return;
      c.words.push_back(ReadWord());
      s.end = static_cast<Pos>(p_);
    }
  }

  // Newlines and comments are allowed between the elements. An element such as [2]=x is kept as an
  // ordinary word, without splitting off its index.
  void ReadArrayValue(Assign& a) {
    Advance();  // "("
    a.has_array = true;
    for (;;) {
      SkipSpaceAndNewlines();
      if (AtEnd()) Fail(Sprintf("%s: reached end of input without closing array \")\"", Where(a.start)));
      char c = Cur();
      if (c == ')') {
        Advance();
        break;
      }
      if (IsMeta(c)) Fail(Sprintf("%s: unexpected %s in array", Where(p_), Describe(p_)));
      a.array.push_back(ReadWord());
    }
    a.end = static_cast<Pos>(p_);
  }

  // Where an assignment may stand, bash reads "name[" up to its matching "]" as one
  // piece, across blanks and operators ("a[x y]=1 cmd" assigns, then runs cmd). A word
  // that opens such a subscript and ended before closing it is a different word to
  // bash than to this reader.
  static bool OpensUnclosedSubscript(const Word& w) {
    // Brace expansions count as unquoted text because MarkBraceExpansion makes them out of
    // literals and has already run on this word.
    auto unquoted = [](const WordPart& p) {
      return p.kind == PartKind::kLiteral || p.kind == PartKind::kBraceExp;
    };
    if (w.parts.empty() || !unquoted(w.parts[0])) return false;
    const std::string& raw = w.parts[0].text;
    size_t i = 0;
    auto skip_continuations = [&]() {
      while (i + 1 < raw.size() && raw[i] == '\\' && raw[i + 1] == '\n') i += 2;
    };
    skip_continuations();
    if (i >= raw.size() || !IsNameStart(raw[i])) return false;
    while (i < raw.size() && IsNameChar(raw[i])) {
      ++i;
      skip_continuations();
    }
    if (i >= raw.size() || raw[i] != '[') return false;
    ++i;
    // In "a[x y]=1" the word ended as "a[x", depth stays at 1 and the result is true. In
    // "a[b[0]]=1" depth goes 1, 2, 1, 0 and the result is false. Brackets that are quoted or
    // escaped are not counted.
    int depth = 1;
    for (size_t k = 0; k < w.parts.size(); ++k) {
      if (!unquoted(w.parts[k])) continue;
      const std::string& t = w.parts[k].text;
      for (size_t j = k == 0 ? i : 0; j < t.size(); ++j) {
        if (t[j] == '\\') {
          ++j;
        } else if (t[j] == '[') {
          ++depth;
        } else if (t[j] == ']' && --depth == 0) {
          return false;
        }
      }
    }
    return true;
  }

  // The value of a word made of one unquoted literal without escapes.
  static std::optional<std::string> BareValue(const Word& w) {
    // A continuation is dropped, so a split "export" is still recognised. Any other backslash
    // quotes the word and gives nullopt.
    if (w.parts.size() != 1 || w.parts[0].kind != PartKind::kLiteral) return std::nullopt;
    std::string out;
    const std::string& t = w.parts[0].text;
    for (size_t i = 0; i < t.size(); ++i) {
      if (t[i] == '\\') {
        if (i + 1 < t.size() && t[i + 1] == '\n') {
          ++i;
          continue;
        }
        return std::nullopt;
      }
      out.push_back(t[i]);
    }
    return out;
  }

  // ---- words -----------------------------------------------------------------------

  Word ReadWord() {
    Word w;
    w.start = static_cast<Pos>(Skip(p_));
    // Collects source bytes unchanged, backslashes included. It is flushed before another part is
    // added, which keeps the parts in source order.
    std::string lit;
    Pos lit_start = kNoPos;
    auto flush = [&]() {
      if (lit_start != kNoPos) {
        w.parts.push_back(LiteralPart(lit, lit_start, static_cast<Pos>(p_)));
        lit.clear();
        lit_start = kNoPos;
      }
    };
    for (;;) {
      if (p_ >= src_.size()) break;
      char c = src_[p_];
      if (c == '\\') {
        // A continuation that ends the word belongs to the blanks after it, not to
        // the word: "push\<newline>;" is the word "push".
        size_t after = Skip(p_);
        if (after != p_ && (after >= src_.size() || IsMeta(src_[after]))) break;
        if (lit_start == kNoPos) lit_start = static_cast<Pos>(p_);
        lit.push_back('\\');
        ++p_;
        if (p_ < src_.size()) lit.push_back(src_[p_++]);
        continue;
      }
      if ((c == '<' || c == '>') && PeekN(1) == '(') {
        flush();
        w.parts.push_back(ReadProcSubst());
        continue;
      }
      if (IsMeta(c)) break;
      // Read whole, because the "(" would otherwise end the word.
      if ((c == '?' || c == '*' || c == '+' || c == '@' || c == '!') && PeekN(1) == '(') {
        flush();
        w.parts.push_back(ReadExtGlob());
        continue;
      }
      if (c == '\'' || c == '"' || c == '`' || c == '$') {
        WordPart part;
        size_t before = p_;
        if (ReadQuotedOrExpansion(part, false)) {
          flush();
          part.start = static_cast<Pos>(before);
          part.end = static_cast<Pos>(p_);
          w.parts.push_back(std::move(part));
          continue;
        }
        // a "$" that starts nothing is literal
      }
      if (lit_start == kNoPos) lit_start = static_cast<Pos>(p_);
      lit.push_back(c);
      ++p_;
    }
    flush();
    w.end = static_cast<Pos>(p_);
    // Runs once the word is complete, since a brace group may span several parts, as in {a,"b"}.
    MarkBraceExpansion(w);
    return w;
  }

  // Reads a quoted part or an expansion starting at the current character. Returns
  // false (consuming nothing) for a "$" that starts nothing.
  bool ReadQuotedOrExpansion(WordPart& part, bool in_dquote) {
    // Fills in kind, text and contents; start and end are left to the caller. The text of single
    // quotes is what stands between them, while other parts keep their full source text with the
    // delimiters.
    Nesting nesting(*this);
    size_t start = Skip(p_);
    char c = Cur();
    if (c == '\'' && !in_dquote) {
      Advance();
      // Searches raw bytes, because neither a backslash nor a continuation means anything inside
      // single quotes.
      size_t close = src_.find('\'', p_);
      if (close == std::string_view::npos)
        Fail(Sprintf("%s: reached end of input without closing quote '", Where(start)));
      part.kind = PartKind::kSingleQuoted;
      part.text = std::string(src_.substr(p_, close - p_));
      p_ = close + 1;
      return true;
    }
    if (c == '"') {
      Advance();
      part.kind = PartKind::kDoubleQuoted;
      ReadDoubleQuotedBody(part, start);
      return true;
    }
    if (c == '`') {
      Advance();
      // Inside backquotes a backslash before "$", "`" or "\\" (and '"' within double
      // quotes) only quotes it; the rest is a command text read like any other.
      std::string inner;
      std::vector<Span> origin;  // for each byte of inner, the source bytes it stands for
      for (;;) {
        if (p_ >= src_.size())
          Fail(Sprintf("%s: reached end of input without closing backquote `", Where(start)));
        char t = src_[p_];
        if (t == '`') break;
        if (t == '\\' && p_ + 1 < src_.size()) {
          char n = src_[p_ + 1];
          // One inner byte then stands for two source bytes. Otherwise the backslash is kept and
          // both bytes get a span, so origin and inner stay equally long. An escaped backquote
          // reaches the nested parser as a plain one and opens a substitution there.
          if (n == '$' || n == '`' || n == '\\' || (in_dquote && n == '"')) {
            origin.push_back({p_, p_ + 2});
          } else {
            origin.push_back({p_, p_ + 1});
            inner.push_back(t);
            origin.push_back({p_ + 1, p_ + 2});
          }
          inner.push_back(n);
          p_ += 2;
          continue;
        }
        origin.push_back({p_, p_ + 1});
        inner.push_back(t);
        ++p_;
      }
      size_t close = p_;
      ++p_;
      part.stmts = ParseNested(inner, origin, close);
      part.kind = PartKind::kCmdSubst;
      part.text = std::string(src_.substr(start, p_ - start));
      return true;
    }
    if (c != '$') return false;
    char n = PeekN(1);
    if (n == '\'' && !in_dquote) {
      Advance(2);
      size_t q = p_;
      for (;;) {
        if (q >= src_.size()) Fail(Sprintf("%s: reached end of input without closing quote '", Where(start)));
        // Passing the pair together keeps \' from closing the quote. The escapes stay undecoded in
        // the text, and the dollar flag tells readers so.
        if (src_[q] == '\\' && q + 1 < src_.size()) {
          q += 2;
          continue;
        }
        if (src_[q] == '\'') break;
        ++q;
      }
      part.kind = PartKind::kSingleQuoted;
      part.dollar = true;
      part.text = std::string(src_.substr(p_, q - p_));
      p_ = q + 1;
      return true;
    }
    if (n == '"' && !in_dquote) {
      Advance(2);
      part.kind = PartKind::kDoubleQuoted;
      part.dollar = true;
      ReadDoubleQuotedBody(part, start);
      return true;
    }
    if (n == '(' && PeekN(2) == '(') {
      Advance(3);
      ScanArithm(start);
      part.kind = PartKind::kArithmExp;
    } else if (n == '(') {
      Advance(2);
      part.kind = PartKind::kCmdSubst;
      // Must be paired with ResumeHereDocs after the ")". In between, a newline inside the
      // substitution reads only bodies begun inside it.
      std::vector<PendingHereDoc> outer = SuspendHereDocs();
      part.stmts = ParseList({});
      SkipSpaceAndNewlines();
      if (Cur() != ')')
        Fail(Sprintf("%s: reached %s without closing command substitution", Where(start), Describe(p_)));
      Advance();
      ResumeHereDocs(std::move(outer));
    } else if (n == '[') {
      Advance(2);
      ScanUntilClose('[', ']', start);
      part.kind = PartKind::kArithmExp;
    } else if (n == '{') {
      Advance(2);
      ScanUntilClose('{', '}', start);
      part.kind = PartKind::kParamExp;
    } else if (IsNameStart(n)) {
      Advance();
      while (IsNameChar(Cur()) && !AtEnd()) Advance();
      part.kind = PartKind::kParamExp;
    } else if (IsDigit(n) || n == '@' || n == '*' || n == '#' || n == '?' || n == '-' || n == '$' ||
               n == '!') {
      // One character is taken, so "$12" is the parameter 1 followed by a literal 2.
      Advance(2);
      part.kind = PartKind::kParamExp;
    } else {
      return false;
    }
    part.text = std::string(src_.substr(start, p_ - start));
    return true;
  }

  void ReadDoubleQuotedBody(WordPart& part, size_t start) {
    std::string lit;
    Pos lit_start = kNoPos;
    auto flush = [&]() {
      if (lit_start != kNoPos) {
        part.parts.push_back(LiteralPart(lit, lit_start, static_cast<Pos>(p_)));
        lit.clear();
        lit_start = kNoPos;
      }
    };
    for (;;) {
      if (p_ >= src_.size()) Fail(Sprintf("%s: reached end of input without closing quote \"", Where(start)));
      char c = src_[p_];
      if (c == '"') {
        flush();
        ++p_;
        part.text = std::string(src_.substr(start, p_ - start));
        return;
      }
      if (c == '\\') {
        if (lit_start == kNoPos) lit_start = static_cast<Pos>(p_);
        lit.push_back('\\');
        ++p_;
        if (p_ < src_.size()) lit.push_back(src_[p_++]);
        continue;
      }
      if (c == '$' || c == '`') {
        WordPart inner;
        size_t before = p_;
        // With true, a quote after "$" starts nothing, so in "cost$" the dollar is literal and the
        // quote closes the string.
        if (ReadQuotedOrExpansion(inner, true)) {
          flush();
          inner.start = static_cast<Pos>(before);
          inner.end = static_cast<Pos>(p_);
          part.parts.push_back(std::move(inner));
          continue;
        }
      }
      if (lit_start == kNoPos) lit_start = static_cast<Pos>(p_);
      lit.push_back(c);
      ++p_;
    }
  }

  // After an opening bracket: up to and including the matching close, honouring
  // quotes and nested expansions.
  void ScanUntilClose(char open, char close, size_t start) {
    // In "$[a[1]+2]" the inner brackets raise depth to 1 and back to 0, and the last one closes.
    // Parts read on the way are dropped; the caller keeps the source text of the whole.
    Nesting nesting(*this);
    int depth = 0;
    for (;;) {
      if (AtEnd())
        Fail(Sprintf("%s: reached end of input without closing %q", Where(start), std::string(1, close)));
      char c = Cur();
      if (c == '\\') {
        SkipEscape();
        continue;
      }
      if (c == '\'' || c == '"' || c == '`' || c == '$') {
        WordPart inner;
        if (!ReadQuotedOrExpansion(inner, false)) Advance();
        continue;
      }
      if (c == open) ++depth;
      if (c == close) {
        if (depth == 0) {
          Advance();
          return;
        }
        --depth;
      }
      Advance();
    }
  }

  WordPart ReadProcSubst() {
    WordPart part;
    size_t start = Skip(p_);
    part.kind = PartKind::kProcSubst;
    Advance(2);
    std::vector<PendingHereDoc> outer = SuspendHereDocs();
    part.stmts = ParseList({});
    SkipSpaceAndNewlines();
    if (Cur() != ')')
      Fail(Sprintf("%s: reached %s without closing process substitution", Where(start), Describe(p_)));
    Advance();
    ResumeHereDocs(std::move(outer));
    part.start = static_cast<Pos>(start);
    part.end = static_cast<Pos>(p_);
    part.text = std::string(src_.substr(start, p_ - start));
    return part;
  }

  WordPart ReadExtGlob() {
    WordPart part;
    size_t start = Skip(p_);
    part.kind = PartKind::kExtGlob;
    Advance(2);
    ScanUntilClose('(', ')', start);
    part.start = static_cast<Pos>(start);
    part.end = static_cast<Pos>(p_);
    part.text = std::string(src_.substr(start, p_ - start));
    return part;
  }

  // Bash expands {a,b} and {1..3} in unquoted text before anything else sees the
  // word. Such a word is marked by turning the literal that holds the opening brace
  // into a brace-expansion part, which no static reading accepts. Bash's matching is
  // looser than nesting: a "}" that comes before any "," is passed over, so
  // "{x}y,-delete}" gives "x}y" and "-delete". So any unquoted "{" followed by a ","
  // or ".." followed by a "}" marks the word; the few texts that bash leaves alone
  // ("{x},{y}", "{1..}") are marked too: a refusal is safe, a guess is not.
  static void MarkBraceExpansion(Word& w) {
    // One character of the word after escapes are resolved: active means unquoted and unescaped,
    // and part is the index of the part it came from.
    struct Ch {
      char c;
      bool active;
      size_t part;
    };
    std::vector<Ch> flat;
    for (size_t k = 0; k < w.parts.size(); ++k) {
      const auto& part = w.parts[k];
      if (part.kind != PartKind::kLiteral) {
        // A quoted part or expansion leaves one inactive placeholder, so dots on either side of it
        // do not count as "..".
        flat.push_back({'\0', false, k});
        continue;
      }
      const std::string& t = part.text;
      for (size_t i = 0; i < t.size(); ++i) {
        if (t[i] == '\\') {
          if (i + 1 < t.size()) flat.push_back({t[i + 1], false, k});
          ++i;
          continue;
        }
        flat.push_back({t[i], true, k});
      }
    }
    std::optional<size_t> open;  // the first unquoted "{"
    bool sep = false;            // a "," or ".." after it
    // In "{x}y,-delete}" the first "}" comes before any separator and is passed over, the "," sets
    // sep, and the last "}" marks the word.
    for (size_t j = 0; j < flat.size(); ++j) {
      if (!flat[j].active) continue;
      char c = flat[j].c;
      if (c == '{') {
        if (!open) open = j;
      } else if (open && (c == ',' ||
                          (c == '.' && j + 1 < flat.size() && flat[j + 1].active && flat[j + 1].c == '.'))) {
        sep = true;
      } else if (c == '}' && sep) {
        w.parts[flat[*open].part].kind = PartKind::kBraceExp;
        return;
      }
    }
  }

  std::string_view src_;
  // Byte offset of the next unread character, possibly standing on a continuation before it.
  size_t p_ = 0;
  int depth_ = 0;
  std::vector<PendingHereDoc> pending_;
};

// Words hold statements through substitutions, and statements hold words, so the three walkers
// call each other. A null visitor is not called, but the walk still descends.
void WalkWord(const Word& w, const std::function<void(const Stmt&)>* stmts,
              const std::function<void(const Word&)>* words);

void WalkParts(const std::vector<WordPart>& parts, const std::function<void(const Stmt&)>* stmts,
               const std::function<void(const Word&)>* words);

void WalkStmt(const Stmt& s, const std::function<void(const Stmt&)>* stmts,
              const std::function<void(const Word&)>* words) {
  if (stmts) (*stmts)(s);
  // Null when a statement consists of redirections alone.
  if (s.cmd) {
    const Command& c = *s.cmd;
    for (const auto& a : c.assigns) {
      if (a.value) WalkWord(*a.value, stmts, words);
      for (const auto& w : a.array) WalkWord(w, stmts, words);
    }
    for (const auto& w : c.args) WalkWord(w, stmts, words);
    if (c.left) WalkStmt(*c.left, stmts, words);
    if (c.right) WalkStmt(*c.right, stmts, words);
    for (const auto& w : c.words) WalkWord(w, stmts, words);
    for (const auto& b : c.body) WalkStmt(b, stmts, words);
  }
  for (const auto& r : s.redirs) {
    WalkWord(r.target, stmts, words);
    if (r.heredoc) WalkWord(*r.heredoc, stmts, words);
  }
}

void WalkParts(const std::vector<WordPart>& parts, const std::function<void(const Stmt&)>* stmts,
               const std::function<void(const Word&)>* words) {
  for (const auto& p : parts) {
    WalkParts(p.parts, stmts, words);
    for (const auto& s : p.stmts) WalkStmt(s, stmts, words);
  }
}

void WalkWord(const Word& w, const std::function<void(const Stmt&)>* stmts,
              const std::function<void(const Word&)>* words) {
  if (words) (*words)(w);
  WalkParts(w.parts, stmts, words);
}

}  // namespace

// ParseFailure does not leave this function; it becomes the Error of the result. On success the
// parts hold their own copies of the text.
Result<File> ParseBash(std::string_view text) {
  // bash receives its command as a C string and never sees what follows a NUL byte:
  // judging the whole text would judge another command than the one that runs.
  if (size_t nul = text.find('\0'); nul != std::string_view::npos) {
    return Fail(Errorf("offset %d: NUL byte in command", nul));
  }
  // A lone backslash that ends the text is kept by bash on a one-line text, but after a
  // line break bash sometimes drops it ("'x<newline>y' a\" runs with "a"), so no
  // reading of such a text is certain.
  size_t trailing = 0;
  while (trailing < text.size() && text[text.size() - 1 - trailing] == '\\') ++trailing;
  // An even number of backslashes forms escaped pairs; with an odd number the last one has nothing
  // to escape.
  if (trailing % 2 == 1 && text.find('\n') != std::string_view::npos) {
    return Fail(Errorf("offset %d: backslash at the end of input after a line break", text.size() - 1));
  }
  try {
    Parser p(text);
    return p.ParseFile();
  } catch (const ParseFailure& f) {
    return Fail(Error::New(f.message));
  }
}

// Visits a statement before those it contains, including the ones inside substitutions and
// compound commands.
void WalkStmts(const File& file, const std::function<void(const Stmt&)>& visit) {
  for (const auto& s : file.stmts) WalkStmt(s, &visit, nullptr);
}

void WalkStmts(const Stmt& stmt, const std::function<void(const Stmt&)>& visit) {
  WalkStmt(stmt, &visit, nullptr);
}

// Also reaches assigned values, redirection targets and here-document bodies, not just arguments.
void WalkWords(const File& file, const std::function<void(const Word&)>& visit) {
  for (const auto& s : file.stmts) WalkStmt(s, nullptr, &visit);
}

}  // namespace kestrune::shellparse
