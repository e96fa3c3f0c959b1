// Static reading of shell commands: whether a command is one simple command made of
// plain words (no expansion, substitution, redirection or control syntax), what its
// words are, and which simple commands a chain is made of. Nothing is ever run or
// expanded; a word is static only when its value can be read from the text alone.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "shellparse/syntax.h"

namespace kestrune::shellparse {

using StaticRejectReason = std::string_view;
inline constexpr StaticRejectReason kRejectParseError = "parse error";
inline constexpr StaticRejectReason kRejectHereDoc = "here document";
inline constexpr StaticRejectReason kRejectExpansion = "shell expansion";
inline constexpr StaticRejectReason kRejectAssignment = "shell assignment";
inline constexpr StaticRejectReason kRejectRedirection = "shell redirection";
inline constexpr StaticRejectReason kRejectControl = "shell control syntax";

// The refusal of a static parse, carried as the detail of an Error
// (err.As<StaticRejectError>()).
struct StaticRejectError {
  std::string reason;  // one of the kReject* texts
  std::string detail;  // may be empty
  // The detail when there is one, else the reason.
  std::string Text() const { return detail.empty() ? reason : detail; }
  std::string String() const { return Text(); }
};

// An Error whose text is Text() of the refusal and whose detail is the refusal.
Error MakeStaticReject(StaticRejectReason reason, std::string detail = {});

struct StaticCommand {
  std::vector<std::string> words;
  std::vector<std::string> assignments;  // "NAME=value"
  bool redirected = false;               // "2>&1" was present
};

// One simple static command. allow_assignments admits leading plain assignments with
// static values; allow_stderr_to_stdout admits one "2>&1". A blank text gives no words.
// Refusals are Errors carrying a StaticRejectError.
Result<StaticCommand> ParseStaticCommand(std::string_view text, bool allow_assignments,
                                         bool allow_stderr_to_stdout);

// The words of a static command, without assignments or redirections. A refusal's
// text is a short message: "here document", "shell expansion", "shell control syntax",
// or the parser's message for text that does not parse. Words may be empty for a
// blank text.
Result<std::vector<std::string>> StaticFields(std::string_view text);

// True when the text is not blank and StaticFields refuses it.
bool ContainsShellSyntax(std::string_view text);

// The source texts of the top-level simple commands of a chain ("a && b | c; d").
// ok is false when the text does not parse, holds a here-document, or holds anything
// but simple commands joined by ";", "&", newlines, "&&", "||", "|" and "|&".
struct TopLevelSplit {
  std::vector<std::string> segments;
  bool compound = false;
  bool ok = false;
};
TopLevelSplit SplitTopLevel(std::string_view text);

// True when any redirection of the tree, at any depth, carries a here-document body.
bool HasHereDoc(const File& file);

// The value of a word when it can be read from the text alone; nullopt otherwise.
// It is the word bash runs: an unquoted leading "~" or "~/..." is HOME (read through
// base/env), "~name" that user's home from the password database (the text itself
// when there is no such user); in a word shaped like an assignment ("a=~/x",
// "PATH=a:~/b") the same holds after its first "=" and after each unquoted ":".
// "~+", "~-" and "~N" name the shell's directory stack: not static.
std::optional<std::string> StaticWord(const Word* word);

// Whether bash would take the word as a pathname pattern and replace it by the names
// of matching files: an unquoted "*" or "?", an unquoted "[" with an unquoted "]"
// after it, or an extended glob. StaticWord keeps such a word as written, which is
// the text bash runs only while no file matches; a caller that must know the exact
// words, such as a read-only judgement, refuses a pattern (a file named "-delete" or
// "--pre=x" in the folder would become an argument).
bool IsGlobPattern(const Word* word);

// Whether any word of the text, at any depth, is a pathname pattern; true as well when
// the text does not parse, since then no word can be ruled out.
bool HasGlobPattern(std::string_view text);

// Whether the text has the form NAME=... (NAME an ASCII identifier); the value is not
// looked at.
bool IsAssignment(std::string_view text);

// The text without the blanks bash separates words with (space, tab, newline) at
// either end. An escaped blank at the end belongs to the last word and stays; other
// white space, such as U+00A0, is part of a word to bash and stays too.
std::string_view TrimBlanks(std::string_view text);

// The part after the last "/", or the whole text when it holds none.
std::string_view WordBase(std::string_view text);

// Whether a word's value holds text from which bash runs a command once it evaluates
// the value as arithmetic or as a subscript, as its builtins do with some of their
// arguments ("test -v 'a[$(cmd)]'", "let 'x=a[`cmd`]'"): a command substitution in
// either spelling, or a parameter expansion, whose subscript or default may hold one.
// A static word is plain text to the parser, so this is the only trace it leaves.
bool HoldsSubstitutionText(std::string_view value);

// Whether bash runs a simple command whose program word has this value as one of its
// own builtins: those read some of their arguments as variable names, subscripts,
// arithmetic or shell text instead of handing them to a program.
bool IsBashBuiltin(std::string_view program);

}  // namespace kestrune::shellparse
