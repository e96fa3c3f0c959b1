// The syntax tree of a bash text as our own parser reads it. The parser is written
// for static judgement, not for running: it knows simple commands, pipes and and-or
// chains exactly, and every other construct only well enough to find where it ends.
// Whatever it cannot read with certainty is a parse error, never a guess.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kestrune::shellparse {

// Byte offsets into the parsed text; kNoPos marks a position that is not set.
using Pos = int64_t;
inline constexpr Pos kNoPos = -1;
inline bool PosValid(Pos p) {
  return p >= 0;
}

struct Stmt;

enum class PartKind {
  kLiteral,       // unquoted text, raw, backslashes kept
  kSingleQuoted,  // '...' or, with dollar, $'...'
  kDoubleQuoted,  // "..." or, with dollar, $"..."
  kParamExp,      // $name, $1, ${...}
  kCmdSubst,      // $(...) or `...`
  kArithmExp,     // $((...)) or $[...]
  kProcSubst,     // <(...) or >(...)
  kExtGlob,       // ?(...) *(...) +(...) @(...) !(...)
  kBraceExp,      // {a,b} or {1..3}
};

struct WordPart {
  PartKind kind = PartKind::kLiteral;
  // $'...' and $"..." forms.
  bool dollar = false;
  // Literal: the raw text. Single-quoted: the bytes between the quotes as written.
  // Expansions: their source text.
  std::string text;
  // Double-quoted: the inner parts.
  std::vector<WordPart> parts;
  // Command and process substitutions: the statements inside, when parsed.
  std::vector<Stmt> stmts;
  // [start, end): the part's extent in the text, quotes and "$" included.
  Pos start = kNoPos;
  Pos end = kNoPos;
};

struct Word {
  std::vector<WordPart> parts;
  Pos start = kNoPos;
  Pos end = kNoPos;
};

struct Assign {
  bool append = false;  // name+=value
  bool naked = false;   // a name without "=" (declaration builtins); never set by a simple command
  std::string name;
  bool has_index = false;  // name[index]=value
  std::optional<Word> value;
  bool has_array = false;  // name=(...)
  std::vector<Word> array;
  Pos start = kNoPos;
  Pos end = kNoPos;
};

struct Redirect {
  std::string op;                 // ">", ">>", "<", "<>", "<&", ">&", ">|", "<<", "<<-", "<<<", "&>", "&>>"
  std::string fd;                 // the descriptor number as written, empty when none
  Word target;                    // for a here-document: the delimiter word
  std::shared_ptr<Word> heredoc;  // the here-document body (one literal part, raw); null when none
  Pos start = kNoPos;             // the descriptor number when there is one, else the operator
  Pos op_pos = kNoPos;
  Pos end = kNoPos;
};

enum class CommandKind { kSimple, kBinary, kOther };

struct Command {
  CommandKind kind = CommandKind::kSimple;
  // kSimple.
  std::vector<Assign> assigns;
  std::vector<Word> args;
  // kBinary: "&&", "||", "|" or "|&".
  std::string op;
  std::shared_ptr<Stmt> left;
  std::shared_ptr<Stmt> right;
  // kOther: what it is ("subshell", "group", "if", "while", "until", "for", "select",
  // "case", "function", "test", "arithmetic", "time", "declaration", "let"), and the
  // statements and words inside it so that a walk reaches them.
  std::string other;
  std::vector<Stmt> body;
  std::vector<Word> words;
};

struct Stmt {
  bool negated = false;
  bool background = false;
  bool coprocess = false;
  bool disown = false;           // never set in bash; kept for the shape of the tree
  std::shared_ptr<Command> cmd;  // null for a statement without command
  std::vector<Redirect> redirs;
  Pos start = kNoPos;
  Pos end = kNoPos;         // end of the statement's last token, terminator excluded
  Pos terminator = kNoPos;  // position of its ";" or "&", when it has one
};

struct File {
  std::vector<Stmt> stmts;
};

// Parses a whole text as bash. The error's text is the parser's message; an
// unclosed quote always yields a message containing "quote".
Result<File> ParseBash(std::string_view text);

// Visits every statement of the tree at any depth: joined statements, the bodies of
// compound commands, and the statements inside substitutions, parents first.
void WalkStmts(const File& file, const std::function<void(const Stmt&)>& visit);
void WalkStmts(const Stmt& stmt, const std::function<void(const Stmt&)>& visit);

// Visits every word of the tree at any depth (arguments, assignment values,
// redirection targets, here-document bodies, words of compound commands).
void WalkWords(const File& file, const std::function<void(const Word&)>& visit);

}  // namespace kestrune::shellparse
