#include "shellsafe/shellsafe.h"

#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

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

bool ContainsShellSyntax(std::string_view text) {
  return shellparse::ContainsShellSyntax(text);
}

}  // namespace kestrune::shellsafe
