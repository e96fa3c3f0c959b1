/*
 * Works out from the text alone what a shell command's words are, by walking the tree that
 * ParseBash returns. ParseStaticCommand is the main path: it refuses the constructs it does not
 * admit and has StaticWordIn compute each word, where one unreadable part makes the whole word
 * unreadable. StaticFields wraps it with shorter messages, and ContainsShellSyntax only asks
 * whether StaticFields failed. SplitTopLevel goes another way: it cuts the source text at
 * statement positions and does not judge words. No state is kept between calls, but tilde results
 * depend on HOME and the password database at the time of the call.
 */
#include <pwd.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/env.h"
#include "shellparse/shellparse.h"

namespace kestrune::shellparse {
namespace {

// A carriage return or a non-ASCII space counts as word text here, so trimming never cuts a byte
// that belongs to a word.
bool IsShellBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n';
}

// A text holding only a comment is not blank: "# x" still goes to the parser.
bool IsBlankText(std::string_view s) {
  return TrimBlanks(s).empty();
}

// Removes the backslashes of a literal. Outside quotes a backslash yields whatever byte follows
// it; inside double quotes it disappears only before a double quote, "$", a backslash or a
// backquote. A backslash with a newline after it vanishes in both cases.
std::string UnescapeLit(std::string_view raw, bool in_dquote) {
  if (raw.find('\\') == std::string_view::npos) return std::string(raw);
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    // A backslash at the very end has nothing to escape and is kept as text.
    if (c != '\\' || i + 1 >= raw.size()) {
      out.push_back(c);
      continue;
    }
    char n = raw[i + 1];
    if (n == '\n') {
      ++i;
    } else if (!in_dquote) {
      out.push_back(n);
      ++i;
    } else if (n == '"' || n == '$' || n == '\\' || n == '`') {
      out.push_back(n);
      ++i;
    } else {
      // Only the backslash is written and i stays on it, so the next round copies n as an ordinary
      // character: \n inside double quotes stays two characters.
      out.push_back('\\');
    }
  }
  return out;
}

// The -1 for a non-digit is what ends the digit loop in DecodeAnsiC.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value bash gives a $'...' text. Escapes whose result depends on the locale
// (\u and \U beyond ASCII) or that produce a NUL byte (which ends a C string inside
// bash) have no static value.
std::optional<std::string> DecodeAnsiC(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // As in UnescapeLit, a final lone backslash is ordinary text.
    if (c != '\\' || i + 1 >= s.size()) {
      out.push_back(c);
      continue;
    }
    char n = s[++i];
    switch (n) {
      case 'a':
        out.push_back('\a');
        continue;
      case 'b':
        out.push_back('\b');
        continue;
      case 'e':
      case 'E':
        out.push_back('\x1b');
        continue;
      case 'f':
        out.push_back('\f');
        continue;
      case 'n':
        out.push_back('\n');
        continue;
      case 'r':
        out.push_back('\r');
        continue;
      case 't':
        out.push_back('\t');
        continue;
      case 'v':
        out.push_back('\v');
        continue;
      case '\\':
        out.push_back('\\');
        continue;
      case '\'':
        out.push_back('\'');
        continue;
      case '"':
        out.push_back('"');
        continue;
      case '?':
        out.push_back('?');
        continue;
      default:
        break;
    }
    if (n >= '0' && n <= '7') {
      int v = n - '0';
      // Reads at most two more octal digits after the first: \101 gives 1, then 8, then 65, which
      // is "A". A fourth digit is plain text.
      for (int k = 0; k < 2 && i + 1 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '7'; ++k)
        v = v * 8 + (s[++i] - '0');
      // Three digits can exceed one byte (\400 is 256), and zero would be the NUL byte.
      if (v == 0 || v > 0377) return std::nullopt;
      out.push_back(static_cast<char>(v));
      continue;
    }
    // bash also reads "\x{...}" (any number of digits, kept to one byte); it is rare
    // enough to refuse rather than follow.
    if (n == 'x' && i + 1 < s.size() && s[i + 1] == '{') return std::nullopt;
    if (n == 'x' || n == 'u' || n == 'U') {
      // Eight hex digits fill a uint32_t exactly, so v cannot overflow.
      int max = n == 'x' ? 2 : (n == 'u' ? 4 : 8);
      uint32_t v = 0;
      int digits = 0;
      while (digits < max && i + 1 < s.size() && HexValue(s[i + 1]) >= 0) {
        v = v * 16 + static_cast<uint32_t>(HexValue(s[++i]));
        ++digits;
      }
      if (digits == 0) {
        if (n != 'x') return std::nullopt;
        out += "\\x";
        continue;
      }
      if (v == 0 || (n != 'x' && v > 0x7f)) return std::nullopt;
      out.push_back(static_cast<char>(v));
      continue;
    }
    if (n == 'c') {
      if (i + 1 < s.size() &&
          ((s[i + 1] >= 'a' && s[i + 1] <= 'z') || (s[i + 1] >= 'A' && s[i + 1] <= 'Z'))) {
        // The low five bits make the control character, so upper and lower case agree: "A" is 0x41
        // and becomes 0x01.
        out.push_back(static_cast<char>(s[++i] & 0x1f));
        continue;
      }
      return std::nullopt;
    }
    // Unknown escapes keep their backslash.
    out.push_back('\\');
    out.push_back(n);
  }
  return out;
}

// Gives the value of one part of a word. Double quotes recurse into their inner parts with
// in_dquote set, and a single part without a value makes the whole quoted text fail.
std::optional<std::string> StaticWordPart(const WordPart& part, bool in_dquote) {
  switch (part.kind) {
    case PartKind::kLiteral:
      return UnescapeLit(part.text, in_dquote);
    case PartKind::kSingleQuoted:
      if (part.dollar) return DecodeAnsiC(part.text);
      return part.text;
    case PartKind::kDoubleQuoted: {
      std::string out;
      for (const auto& in : part.parts) {
        auto v = StaticWordPart(in, true);
        if (!v) return std::nullopt;
        out += *v;
      }
      return out;
    }
    // Expansions, brace lists and extended globs end here. A newly added PartKind is refused too
    // until it gets a case of its own.
    default:
      return std::nullopt;
  }
}

// ---- tilde expansion ----------------------------------------------------------------

// Where bash expands a tilde in a word: at its start; in an assignment's value also
// after each unquoted ":"; in an argument shaped like an assignment ("a=~/x",
// "PATH=a:~/b") after its first "=" and each unquoted ":" as well.
enum class TildeContext { kWord, kAssignmentValue };

// The raw text without line continuations, which bash removes before it forms words.
std::string WithoutContinuations(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\\' && i + 1 < raw.size()) {
      // Other escape pairs are copied whole and skipped together. In two backslashes followed by a
      // newline, the second backslash is therefore not taken for the start of a continuation. The
      // pairs stay escaped because StaticWordIn still has to tell "\~" from "~".
      if (raw[i + 1] != '\n') {
        out.push_back('\\');
        out.push_back(raw[i + 1]);
      }
      ++i;
      continue;
    }
    out.push_back(raw[i]);
  }
  return out;
}

// The home directory of a user from the password database.
std::optional<std::string> UserHome(const std::string& name, bool by_uid) {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf may return -1 when the system states no limit, hence the fallback size.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw, *found = nullptr;
  int rc = by_uid ? getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found)
                  : getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found);
  if (rc != 0 || !found || !found->pw_dir) return std::nullopt;
  // pw_dir points into buf, so it is copied before buf is freed.
  return std::string(found->pw_dir);
}

// Three outcomes: expanded with a value, which replaces the prefix; the default {}, which keeps
// the "~" as text; and known false, which makes the whole word non-static.
struct TildeResult {
  bool expanded = false;  // false: the "~" stays literal text
  bool known = true;      // false: the value depends on the shell's state
  std::string value;
};

// What bash puts for "~" followed by prefix: HOME (or, unset, the user's own home
// from the password database), another user's home, or the text itself when there
// is no such user. "~+", "~-" and "~N" name the shell's working directories, which
// the text does not tell.
TildeResult ExpandTildePrefix(const std::string& prefix) {
  if (prefix.empty()) {
    if (auto home = Getenv("HOME")) return {true, true, *home};
    if (auto home = UserHome("", true)) return {true, true, *home};
    return {false, false, ""};
  }
  char c = prefix[0];
  if (c == '+' || c == '-' || (c >= '0' && c <= '9')) return {false, false, ""};
  if (auto home = UserHome(prefix, false)) return {true, true, *home};
  return {};
}

// The length of NAME in "NAME=" or "NAME+=" at the start of text, or 0; npos when
// the text starts like "NAME[", an array element, whose subscript is not read here.
size_t AssignmentNameEnd(std::string_view text) {
  // The result is the index of the "=" itself: 1 for "a=~" but 2 for "a+=~". A name has at least
  // one character, so 0 cannot be mistaken for a match.
  auto is_start = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (text.empty() || !is_start(text[0])) return 0;
  size_t i = 1;
  while (i < text.size() && (is_start(text[i]) || (text[i] >= '0' && text[i] <= '9'))) ++i;
  if (i < text.size() && text[i] == '=') return i;
  if (i + 1 < text.size() && text[i] == '+' && text[i + 1] == '=') return i + 1;
  if (i < text.size() && text[i] == '[') return std::string_view::npos;
  return 0;
}

// The static value of a word with tildes expanded where bash expands them.
std::optional<std::string> StaticWordIn(const Word& word, TildeContext context) {
  std::string out;
  // For kAssignmentValue the name and "=" are already cut off by the parser, so the value starts
  // where a tilde may expand and assign_eq stays unset.
  bool assign = context == TildeContext::kAssignmentValue;
  // Where a tilde expands next: the start, and the positions the flags mark.
  bool tilde_next = true;
  size_t assign_eq = std::string_view::npos;  // the "=" of an assignment-shaped argument
  // Only a literal first part can hold an assignment name; a word that begins with a quote is
  // treated as an ordinary argument.
  if (!assign && !word.parts.empty() && word.parts[0].kind == PartKind::kLiteral) {
    std::string first = WithoutContinuations(word.parts[0].text);
    size_t name_end = AssignmentNameEnd(first);
    if (name_end == std::string_view::npos) {
      // With an unread subscript the position of the "=" is unknown, so a "~" in any literal part
      // refuses the word. "a[1]=x" has none and is read as plain text.
      for (const auto& part : word.parts) {
        if (part.kind == PartKind::kLiteral && part.text.find('~') != std::string::npos) return std::nullopt;
      }
    } else if (name_end > 0) {
      assign = true;
      assign_eq = name_end;
    }
  }
  for (size_t k = 0; k < word.parts.size(); ++k) {
    const WordPart& part = word.parts[k];
    // Even an empty quoted part moves past the tilde position: in ''~ the tilde stays literal.
    if (part.kind != PartKind::kLiteral) {
      auto v = StaticWordPart(part, false);
      if (!v) return std::nullopt;
      out += *v;
      tilde_next = false;
      continue;
    }
    // assign_eq was measured on text from this same function, so its index matches i below only as
    // long as both use WithoutContinuations.
    std::string raw = WithoutContinuations(part.text);
    for (size_t i = 0; i < raw.size(); ++i) {
      char c = raw[i];
      if (c == '~' && tilde_next) {
        tilde_next = false;
        size_t j = i + 1;
        bool quoted = false;
        // bash ends a tilde-prefix at ':' also where no assignment is involved
        // ("~:x" is "$HOME:x").
        while (j < raw.size() && raw[j] != '/' && raw[j] != ':') {
          // A backslash anywhere in the prefix switches expansion off: ~a\b becomes the text
          // "~ab".
          if (raw[j] == '\\') quoted = true;
          ++j;
        }
        if (j == raw.size() && k + 1 < word.parts.size()) {
          // The prefix runs into the next part: a quote keeps the tilde literal, an
          // expansion makes the word non-static anyway.
          PartKind next = word.parts[k + 1].kind;
          if (next != PartKind::kSingleQuoted && next != PartKind::kDoubleQuoted) return std::nullopt;
          quoted = true;
        }
        if (!quoted) {
          // In "~root/.ssh" i is 0 and j is 5, so the prefix is the four characters "root".
          TildeResult t = ExpandTildePrefix(raw.substr(i + 1, j - i - 1));
          if (!t.known) return std::nullopt;
          if (t.expanded) {
            out += t.value;
            // The loop's own ++i then lands on the "/" or ":" that ended the prefix, which is
            // handled as ordinary text. This lets a ":" in an assignment open the next tilde
            // position.
            i = j - 1;
            continue;
          }
        }
        // Only the "~" is written; the rest of the prefix is read by the following rounds, which
        // remove its backslashes.
        out.push_back('~');
        continue;
      }
      tilde_next = false;
      // An escaped character leaves before the check below, so "\:" does not open a tilde
      // position.
      if (c == '\\' && i + 1 < raw.size()) {
        out.push_back(raw[++i]);
        continue;
      }
      out.push_back(c);
      // In "PATH=a:~/b" assign_eq is 4: the "=" sets the flag, "a" clears it, and ":" sets it
      // again for the "~". A later "=" does not count, so the tilde in "a=b=~" stays.
      if (assign && (c == ':' || (k == 0 && i == assign_eq))) tilde_next = true;
    }
  }
  return out;
}

Error Reject(StaticRejectReason reason, std::string detail = {}) {
  return MakeStaticReject(reason, std::move(detail));
}

// Redirection, assignment and control refusals all become "shell control syntax" here. Only
// here-documents, expansions and parse errors keep a text of their own.
std::string StaticFieldsMessage(const Error& err) {
  const StaticRejectError* r = err.As<StaticRejectError>();
  if (!r) return err.Text();
  if (r->reason == kRejectHereDoc || r->reason == kRejectExpansion) return r->reason;
  if (r->reason == kRejectParseError) return r->detail.empty() ? std::string(kRejectParseError) : r->detail;
  return std::string(kRejectControl);
}

std::string SourceForStmt(std::string_view text, const Stmt& s) {
  Pos start = PosValid(s.start) ? s.start : 0;
  Pos end = PosValid(s.end) ? s.end : 0;
  Pos term = s.terminator;
  // The statement's range may take in its ";" or "&"; cutting at the terminator turns "sleep 5 &"
  // into "sleep 5".
  if (PosValid(term) && term > start && term < end) end = term;
  // Positions are byte offsets into text. A range that does not fit gives an empty string, where
  // substr could throw.
  if (end < start || end > static_cast<Pos>(text.size())) return "";
  return std::string(TrimBlanks(text.substr(static_cast<size_t>(start), static_cast<size_t>(end - start))));
}

// Visits the left side before the right, so segments come out in source order. After a false
// return, out may hold part of the chain and must be thrown away.
bool AppendTopLevelSegments(std::string_view text, const Stmt& s, std::vector<std::string>& out,
                            bool& compound) {
  if (s.negated || s.coprocess || s.disown || !s.cmd) return false;
  switch (s.cmd->kind) {
    case CommandKind::kBinary:
      // In "a && b &" the "&" belongs to the whole list and not to b, so no segment could carry
      // it.
      if (s.background || !s.redirs.empty()) return false;
      compound = true;
      return AppendTopLevelSegments(text, *s.cmd->left, out, compound) &&
             AppendTopLevelSegments(text, *s.cmd->right, out, compound);
    case CommandKind::kSimple: {
      std::string seg = SourceForStmt(text, s);
      if (!seg.empty()) out.push_back(std::move(seg));
      // A single background command counts as compound even though it gives one segment.
      if (s.background) compound = true;
      return true;
    }
    default:
      return false;
  }
}

}  // namespace

Error MakeStaticReject(StaticRejectReason reason, std::string detail) {
  StaticRejectError r{std::string(reason), std::move(detail)};
  // The text is taken before r is moved into the error.
  std::string text = r.Text();
  return Error::WithDetail(std::move(text), std::move(r));
}

// The order of the checks decides which reason is reported when several apply. A here-document
// wins over control syntax, and a forbidden assignment wins over an expansion inside its value.
Result<StaticCommand> ParseStaticCommand(std::string_view text, bool allow_assignments,
                                         bool allow_stderr_to_stdout) {
  StaticCommand out;
  if (IsBlankText(text)) return out;
  auto file = ParseBash(text);
  if (!file) return Fail(Reject(kRejectParseError, file.error().Text()));
  if (HasHereDoc(*file)) return Fail(Reject(kRejectHereDoc));
  // This also catches a text with no statement at all, such as a lone comment.
  if (file->stmts.size() != 1) return Fail(Reject(kRejectControl));
  const Stmt& s = file->stmts[0];
  if (s.negated || s.background || s.coprocess || s.disown || !s.cmd || s.cmd->kind != CommandKind::kSimple)
    return Fail(Reject(kRejectControl));
  if (!s.redirs.empty()) {
    if (!allow_stderr_to_stdout || s.redirs.size() != 1) return Fail(Reject(kRejectRedirection));
    const Redirect& r = s.redirs[0];
    auto target = StaticWord(&r.target);
    // All three pieces must match: "1>&2" has the right operator but the wrong descriptor.
    if (r.op != ">&" || r.fd != "2" || !target || *target != "1") return Fail(Reject(kRejectRedirection));
    out.redirected = true;
  }
  const Command& c = *s.cmd;
  if (!c.assigns.empty() && !allow_assignments) return Fail(Reject(kRejectAssignment));
  for (const auto& a : c.assigns) {
    if (a.append || a.naked || a.name.empty() || a.has_index || a.has_array)
      return Fail(Reject(kRejectAssignment));
    std::string value;
    if (a.value) {
      auto v = StaticWordIn(*a.value, TildeContext::kAssignmentValue);
      if (!v) return Fail(Reject(kRejectExpansion));
      value = *v;
    }
    // The value is stored without its quotes: B='x y' becomes "B=x y", which is data and not shell
    // text to parse again. "A=" has no value word and stays "A=".
    out.assignments.push_back(a.name + "=" + value);
  }
  for (const auto& w : c.args) {
    auto v = StaticWord(&w);
    if (!v) return Fail(Reject(kRejectExpansion));
    out.words.push_back(std::move(*v));
  }
  // Checked last, so "FOO=$x" on its own is reported as an expansion.
  if (!c.assigns.empty() && c.args.empty())
    return Fail(Reject(kRejectAssignment, "shell assignment without command"));
  return out;
}

Result<std::vector<std::string>> StaticFields(std::string_view text) {
  auto r = ParseStaticCommand(text, false, false);
  if (!r) {
    const StaticRejectError* d = r.error().As<StaticRejectError>();
    std::string msg = StaticFieldsMessage(r.error());
    if (!d) return Fail(Error::New(msg));
    // Only the text is shortened. For "ls > f" it says "shell control syntax", while the detail
    // still gives "shell redirection" as the reason.
    return Fail(Error::WithDetail(msg, *d));
  }
  return std::move(r->words);
}

bool ContainsShellSyntax(std::string_view text) {
  if (IsBlankText(text)) return false;
  return !StaticFields(text).has_value();
}

TopLevelSplit SplitTopLevel(std::string_view text) {
  TopLevelSplit out;
  if (IsBlankText(text)) {
    out.ok = true;
    return out;
  }
  auto file = ParseBash(text);
  // ok is still false here, so returning the untouched result is the refusal.
  if (!file || HasHereDoc(*file)) return out;
  std::vector<std::string> segs;
  bool compound = file->stmts.size() > 1;
  for (const auto& s : file->stmts) {
    if (!AppendTopLevelSegments(text, s, segs, compound)) return out;
  }
  for (auto& seg : segs) {
    std::string_view t = TrimBlanks(seg);
    if (t.empty() || t.front() == '#') continue;
    out.segments.emplace_back(t);
  }
  // Segments and flags are filled in only after all statements passed, so a refused chain shows no
  // partial result.
  out.compound = compound;
  out.ok = true;
  return out;
}

bool HasHereDoc(const File& file) {
  bool found = false;
  WalkStmts(file, [&](const Stmt& s) {
    for (const auto& r : s.redirs) found = found || r.heredoc != nullptr;
  });
  return found;
}

std::optional<std::string> StaticWord(const Word* word) {
  if (!word) return std::nullopt;
  return StaticWordIn(*word, TildeContext::kWord);
}

bool IsGlobPattern(const Word* word) {
  if (!word) return false;
  // Kept across parts, because the brackets may stand in different literals with a quoted piece
  // between them, as in ["a"].
  bool open_bracket = false;
  for (const auto& part : word->parts) {
    if (part.kind == PartKind::kExtGlob) return true;
    // Brace lists are scanned as well, since bash expands braces before it matches file names.
    if (part.kind != PartKind::kLiteral && part.kind != PartKind::kBraceExp) continue;
    const std::string& t = part.text;
    for (size_t i = 0; i < t.size(); ++i) {
      char c = t[i];
      if (c == '\\') {
        ++i;
      } else if (c == '*' || c == '?') {
        return true;
      } else if (c == '[') {
        open_bracket = true;
      } else if (c == ']' && open_bracket) {
        return true;
      }
    }
  }
  return false;
}

bool HasGlobPattern(std::string_view text) {
  auto file = ParseBash(text);
  if (!file) return true;
  bool found = false;
  WalkWords(*file, [&](const Word& w) { found = found || IsGlobPattern(&w); });
  return found;
}

// The name must reach right up to the first "=", so "a+=1" is not an assignment here, although
// AssignmentNameEnd accepts it.
bool IsAssignment(std::string_view text) {
  size_t eq = text.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  auto is_start = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!is_start(text[0])) return false;
  for (size_t i = 1; i < eq; ++i) {
    char c = text[i];
    if (!(is_start(c) || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

// The result is a view into the caller's text and must not outlive it.
std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && IsShellBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsShellBlank(text.back())) {
    // An escaped blank ("a\ ") is part of the last word.
    size_t backslashes = 0;
    while (backslashes + 1 < text.size() && text[text.size() - 2 - backslashes] == '\\') ++backslashes;
    // An odd run of backslashes escapes the blank. One backslash before it keeps the blank; two
    // are an escaped backslash, and the blank goes.
    if (backslashes % 2 == 1) break;
    text.remove_suffix(1);
  }
  return text;
}

std::string_view WordBase(std::string_view text) {
  size_t slash = text.rfind('/');
  return slash == std::string_view::npos ? text : text.substr(slash + 1);
}

}  // namespace kestrune::shellparse
