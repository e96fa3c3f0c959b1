#include "shellsafe/shellsafe.h"

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/json.h"
#include "base/strings.h"
#include "shellparse/shellparse.h"

namespace kestrune::shellsafe {
namespace {

const std::unordered_set<std::string_view>& ReadOnlyCommands() {
  static const std::unordered_set<std::string_view> kSet = {
      "cat",     "head",   "tail",     "less",    "more",     "ls",      "find",     "locate", "which",
      "whereis", "type",   "grep",     "egrep",   "fgrep",    "rg",      "echo",     "printf", "pwd",
      "cd",      "whoami", "id",       "uname",   "hostname", "date",    "printenv", "wc",     "sort",
      "uniq",    "cut",    "tr",       "stat",    "file",     "du",      "df",       "ps",     "top",
      "htop",    "diff",   "cmp",      "comm",    "man",      "info",    "help",     "true",   "false",
      "test",    "[",      "basename", "dirname", "realpath", "readlink"};
  return kSet;
}

const std::unordered_map<std::string_view, std::unordered_set<std::string_view>>& ReadOnlySubcommands() {
  static const std::unordered_map<std::string_view, std::unordered_set<std::string_view>> kMap = {
      {"git",
       {"log", "status", "diff", "show", "tag", "blame", "grep", "ls-files", "ls-tree", "rev-parse",
        "rev-list", "describe", "reflog", "shortlog", "whatchanged", "cherry", "cat-file", "for-each-ref",
        "name-rev"}},
      {"go", {"vet", "doc", "list", "version", "env"}},
      {"npm", {"ls", "list", "view", "info", "outdated", "audit"}},
      {"cargo", {"check", "doc", "search"}},
      {"docker", {"ps", "images", "inspect", "logs", "stats", "info", "version"}},
      {"kubectl", {"get", "describe", "logs", "explain", "api-resources", "api-versions"}},
      {"node", {"-v", "--version"}},
      {"python", {"--version", "-v", "-V"}},
      {"python3", {"--version", "-v", "-V"}},
  };
  return kMap;
}

// "$null" and "nul" are null sinks only because the shell runner rewrites them to
// "/dev/null", which it does after ">", ">>", "&>" and "&>>" alone: after ">|" bash
// would write a file named "nul", or wherever $null points.
bool IsNullRedirectWord(std::string_view op, std::string_view source) {
  source = shellparse::TrimBlanks(source);
  if (source == "/dev/null") return true;
  bool rewritten = op == ">" || op == ">>" || op == "&>" || op == "&>>";
  return rewritten && (strings::EqualFold(source, "$null") || strings::EqualFold(source, "nul"));
}

bool IsSafeFDDupWord(std::string_view source) {
  if (source == "-") return true;
  if (source.empty()) return false;
  return std::all_of(source.begin(), source.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The command text from the start of the target's first part to the end of its last,
// trimmed: quotes stay, so a quoted "/dev/null" is not a null sink.
std::string_view RedirectWordSource(std::string_view text, const shellparse::Word& w) {
  if (w.parts.empty()) return {};
  shellparse::Pos start = w.parts.front().start, end = w.parts.back().end;
  if (!shellparse::PosValid(start) || end < start || end > static_cast<shellparse::Pos>(text.size()))
    return {};
  return shellparse::TrimBlanks(text.substr(static_cast<size_t>(start), static_cast<size_t>(end - start)));
}

struct Span {
  shellparse::Pos start, end;
};

bool SafeRedirectSpan(std::string_view text, const shellparse::Redirect& r, Span* span) {
  static const std::set<std::string_view> kOut = {">", ">>", ">|", ">>|", "&>", "&>|", "&>>", "&>>|"};
  std::string_view source = RedirectWordSource(text, r.target);
  bool harmless = (kOut.contains(r.op) && IsNullRedirectWord(r.op, source)) ||
                  ((r.op == "<&" || r.op == ">&") && IsSafeFDDupWord(source));
  if (!harmless) return false;
  span->start = r.start;
  span->end = r.end;
  return true;
}

bool CollectSpans(std::string_view text, const shellparse::Stmt& s, std::vector<Span>& spans) {
  for (const auto& r : s.redirs) {
    Span sp{};
    if (!SafeRedirectSpan(text, r, &sp)) return false;
    spans.push_back(sp);
  }
  if (s.cmd && s.cmd->kind == shellparse::CommandKind::kBinary) {
    return CollectSpans(text, *s.cmd->left, spans) && CollectSpans(text, *s.cmd->right, spans);
  }
  return true;
}

// Only ASCII letters are folded: Unicode folding would turn "\u212Aubectl" (with a
// Kelvin sign) into a table name although bash runs another program.
std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}


// The word quoted so that the shell reads it back byte for byte. Inside '...' it
// takes every byte as it is, and a quote is closed, escaped and opened again. Bytes
// that are no UTF-8 cannot travel in the call's JSON (they would arrive as U+FFFD),
// so such a word is written in $'...' with every byte outside printable ASCII as
// \xHH, which the shell turns back into that byte.
std::string shellQuoted(std::string_view value) {
  if (!strings::ValidUTF8(value)) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "$'";
    for (char ch : value) {
      const auto c = static_cast<unsigned char>(ch);
      if (c >= 0x20 && c < 0x7f && c != '\'' && c != '\\') {
        out += ch;
      } else {
        out += "\\x";
        out += kHex[c >> 4];
        out += kHex[c & 0xf];
      }
    }
    out += '\'';
    return out;
  }
  std::string out = "'";
  for (char c : value) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

// A pattern the shell must still expand is passed as written, so it may hold only
// bytes that mean nothing else to the shell than themselves or the pattern.
bool plainPattern(std::string_view source) {
  return !source.empty() && std::all_of(source.begin(), source.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("._/-*?[]+,:=@%").find(c) != std::string_view::npos;
  });
}

std::string_view sourceOf(std::string_view text, shellparse::Pos start, shellparse::Pos end) {
  if (!shellparse::PosValid(start) || end < start || end > static_cast<shellparse::Pos>(text.size())) return {};
  return text.substr(static_cast<size_t>(start), static_cast<size_t>(end - start));
}

// One simple command of the line written as its judged words; false when it cannot be.
bool appendExact(std::string_view line, const shellparse::Stmt& stmt, const std::vector<std::string>& judged,
                 bool patterns_judged, std::string& out) {
  if (!stmt.cmd || stmt.cmd->kind != shellparse::CommandKind::kSimple || !stmt.cmd->assigns.empty() ||
      stmt.negated || stmt.background || stmt.coprocess || stmt.disown)
    return false;
  std::vector<std::string> words;
  std::string written;
  for (const shellparse::Word& w : stmt.cmd->args) {
    std::optional<std::string> value = shellparse::StaticWord(&w);
    if (!value) return false;
    if (!written.empty()) written += ' ';
    if (shellparse::IsGlobPattern(&w)) {
      if (!patterns_judged) return false;
      std::string_view source = sourceOf(line, w.start, w.end);
      if (source != *value || !plainPattern(source)) return false;
      written += source;
    } else {
      written += shellQuoted(*value);
    }
    words.push_back(*std::move(value));
  }
  // What runs must be what was judged, word for word.
  if (words != judged || words.empty()) return false;
  for (const shellparse::Redirect& r : stmt.redirs) {
    if (!std::all_of(r.fd.begin(), r.fd.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
    // Only the redirections a judgement sets aside are written again: a descriptor
    // duplicated or closed, and output sent to the null sink, however it was named.
    std::string_view source = RedirectWordSource(line, r.target);
    static const std::set<std::string_view> kOut = {">", ">>", ">|", ">>|", "&>", "&>|", "&>>", "&>>|"};
    if ((r.op == "<&" || r.op == ">&") && IsSafeFDDupWord(source)) {
      written += ' ' + r.fd + r.op + std::string(source);
    } else if (kOut.contains(r.op) && IsNullRedirectWord(r.op, source)) {
      written += ' ' + r.fd + r.op + "/dev/null";
    } else {
      return false;
    }
  }
  out += written;
  return true;
}

// The words a judgement reads in one command of a chain.
std::optional<std::vector<std::string>> judgedWords(std::string_view segment) {
  Normalized n = NormalizeBashSafeRedirectsForMatch(segment);
  if (!n.ok) return std::nullopt;
  auto words = shellparse::StaticFields(n.text);
  if (!words || words->empty()) return std::nullopt;
  return *std::move(words);
}

// The statement as a chain of exact commands, each judged by the next entry of
// segments; false at anything else.
bool appendChain(std::string_view line, const shellparse::Stmt& stmt, const std::vector<std::string>& segments,
                 size_t& next, bool patterns_judged, std::string& out) {
  if (stmt.cmd && stmt.cmd->kind == shellparse::CommandKind::kBinary) {
    static constexpr std::string_view kJoins[] = {"&&", "||", "|", "|&"};
    const std::string& op = stmt.cmd->op;
    if (stmt.negated || stmt.background || stmt.coprocess || stmt.disown || !stmt.redirs.empty() ||
        std::find(std::begin(kJoins), std::end(kJoins), op) == std::end(kJoins) || !stmt.cmd->left ||
        !stmt.cmd->right)
      return false;
    if (!appendChain(line, *stmt.cmd->left, segments, next, patterns_judged, out)) return false;
    out += ' ' + op + ' ';
    return appendChain(line, *stmt.cmd->right, segments, next, patterns_judged, out);
  }
  if (next >= segments.size()) return false;
  auto judged = judgedWords(segments[next++]);
  return judged && appendExact(line, stmt, *judged, patterns_judged, out);
}

}  // namespace

ReadOnlyCommand CommandIsReadOnly(std::string_view command) {
  auto words = shellparse::StaticFields(command);
  if (!words || words->empty()) return {};
  std::string name = AsciiLower((*words)[0]);
  if (ReadOnlyCommands().contains(name)) return {name, "", true};
  if (words->size() >= 2) {
    auto row = ReadOnlySubcommands().find(name);
    if (row != ReadOnlySubcommands().end()) {
      std::string sub = AsciiLower((*words)[1]);
      if (row->second.contains(sub)) return {name, sub, true};
    }
  }
  return {};
}

Normalized NormalizeBashSafeRedirectsForMatch(std::string_view command) {
  auto file = shellparse::ParseBash(command);
  if (!file || shellparse::HasHereDoc(*file)) return {};
  std::vector<Span> spans;
  for (const auto& s : file->stmts) {
    if (!CollectSpans(command, s, spans)) return {};
  }
  const auto size = static_cast<shellparse::Pos>(command.size());
  for (const auto& sp : spans) {
    if (!shellparse::PosValid(sp.start) || !shellparse::PosValid(sp.end) || sp.end < sp.start ||
        sp.end > size)
      return {};
  }
  if (spans.empty()) return {std::string(command), true};
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.start < b.start; });
  std::string out;
  shellparse::Pos at = 0;
  for (const auto& sp : spans) {
    if (sp.start < at) return {};  // overlapping spans
    out.append(command.substr(static_cast<size_t>(at), static_cast<size_t>(sp.start - at)));
    at = sp.end;
  }
  out.append(command.substr(static_cast<size_t>(at)));
  return {std::string(shellparse::TrimBlanks(out)), true};
}

std::string ExactCommand(std::string_view line, const std::vector<std::string>& judged, bool patterns_judged) {
  if (line.find('\0') != std::string_view::npos) return {};  // the shell is handed a C string
  auto file = shellparse::ParseBash(line);
  if (!file || file->stmts.size() != 1 || shellparse::HasHereDoc(*file)) return {};
  std::string out;
  if (!appendExact(line, file->stmts[0], judged, patterns_judged, out)) return {};
  return out;
}

std::string ExactChain(std::string_view line, bool patterns_judged) {
  if (line.find('\0') != std::string_view::npos) return {};
  auto file = shellparse::ParseBash(line);
  if (!file || file->stmts.empty() || shellparse::HasHereDoc(*file)) return {};
  // The commands in the order the judgement read them.
  shellparse::TopLevelSplit split = shellparse::SplitTopLevel(line);
  if (!split.ok || split.segments.empty()) return {};
  std::string out;
  size_t next = 0;
  for (const shellparse::Stmt& stmt : file->stmts) {
    if (!out.empty()) out += "; ";
    if (!appendChain(line, stmt, split.segments, next, patterns_judged, out)) return {};
  }
  if (next != split.segments.size()) return {};
  return out;
}

Result<std::string> WithCommand(std::string_view args_json, std::string_view command) {
  auto doc = ParseJson(args_json);
  if (!doc) return std::unexpected(doc.error());
  if (!doc->is_object()) return std::unexpected(Error::New("arguments are not an object"));
  // The member the shell tool reads, found as it finds it.
  if (const Json* found = FindKeyFold(*doc, "command")) {
    *const_cast<Json*>(found) = std::string(command);
  } else {
    (*doc)["command"] = std::string(command);
  }
  std::string out = MustMarshal(*doc);
  // The shell tool reads the command back from this text: it must read this command.
  auto back = ParseJson(out);
  const Json* got = back ? FindKeyFold(*back, "command") : nullptr;
  if (got == nullptr || !got->is_string() || got->get<std::string>() != command)
    return std::unexpected(Error::New("the command does not survive its arguments' encoding"));
  return out;
}

bool ContainsShellSyntax(std::string_view text) {
  return shellparse::ContainsShellSyntax(text);
}

}  // namespace kestrune::shellsafe
