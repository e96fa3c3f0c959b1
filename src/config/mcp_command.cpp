#include "config/mcp_command.h"

#include <algorithm>
#include <optional>

#include "base/strings.h"
#include "config/normalize.h"
#include "shellparse/shellparse.h"

namespace kestrune::config {
namespace {

bool HasLineBlank(std::string_view s) { return s.find_first_of(" \t\r\n") != std::string_view::npos; }

bool StartsWithQuote(std::string_view s) { return !s.empty() && (s.front() == '"' || s.front() == '\''); }

std::string_view TrimLeftSpace(std::string_view s) { return strings::TrimLeftFunc(s, strings::IsSpace); }

// The words of a line the shell reads as plain words between single spaces: letters,
// digits and punctuation that no shell rule touches, and a first word that is no
// reserved word. nullopt for any other line, which the shell parser reads.
std::optional<std::vector<std::string>> PlainWords(std::string_view line) {
  static constexpr std::string_view kPunct = "-_./@:+,% ";
  for (char c : line) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && kPunct.find(c) == std::string_view::npos) return std::nullopt;
  }
  std::vector<std::string> words;
  for (std::string_view rest = line; !rest.empty();) {
    const size_t blank = rest.find(' ');
    if (blank != 0) words.emplace_back(rest.substr(0, blank));
    rest = blank == std::string_view::npos ? std::string_view{} : rest.substr(blank + 1);
  }
  static constexpr std::string_view kReserved[] = {"if",   "then", "else",   "elif",   "fi",      "case",
                                                   "esac", "for",  "select", "while",  "until",   "do",
                                                   "done", "in",   "time",   "coproc", "function"};
  if (!words.empty() && std::ranges::find(kReserved, words.front()) != std::end(kReserved))
    return std::nullopt;
  return words;
}

}  // namespace

NormalizedPlugin NormalizePluginCommandLine(PluginEntry entry) {
  entry.command = std::string(strings::TrimSpace(entry.command));
  if (detail::pluginEntryTransport(entry) != "stdio" || !entry.args.empty() || !HasLineBlank(entry.command)) {
    return {std::move(entry), false};
  }
  auto [words, ok] = detail::splitPluginCommandLine(entry.command);
  if (!ok || words.size() < 2 || !detail::shouldSplitPluginCommand(entry.command, words.front())) {
    return {std::move(entry), false};
  }
  entry.command = std::move(words.front());
  entry.args.assign(std::make_move_iterator(words.begin() + 1), std::make_move_iterator(words.end()));
  return {std::move(entry), true};
}

namespace detail {

std::string pluginEntryTransport(const PluginEntry& entry) {
  std::string t = normalized(entry.type);
  if (t.empty() || t == "stdio") return "stdio";
  if (t == "http" || t == "streamable-http") return "http";
  return t;
}

std::pair<std::vector<std::string>, bool> splitPluginCommandLine(std::string_view line) {
  if (preservesUnquotedWindowsPath(line)) return {{}, false};
  if (std::optional<std::vector<std::string>> plain = PlainWords(line)) return {std::move(*plain), true};
  Result<std::vector<std::string>> words = shellparse::StaticFields(line);
  if (!words) return {{}, false};
  return {std::move(*words), true};
}

bool shouldSplitPluginCommand(std::string_view line, std::string_view first_word) {
  if (StartsWithQuote(TrimLeftSpace(line))) return true;
  if (knownMCPCommandRunner(first_word)) return true;
  return first_word.find_first_of("/\\") == std::string_view::npos;
}

bool knownMCPCommandRunner(std::string_view name) {
  std::string base = strings::ToLower(commandBase(name));
  for (std::string_view suffix : {".exe", ".cmd", ".bat", ".ps1"}) {
    if (base.ends_with(suffix)) base.resize(base.size() - suffix.size());
  }
  return oneOf(base, {"go", "py", "uv", "bun", "cmd", "npm", "npx", "uvx", "deno", "node", "pnpm", "pwsh", "yarn",
                      "docker", "python", "python3", "powershell"});
}

std::string commandBase(std::string_view name) {
  std::string slashed = strings::ReplaceAll(name, "\\", "/");
  while (slashed.size() > 1 && slashed.back() == '/') slashed.pop_back();
  const size_t slash = slashed.rfind('/');
  return slash == std::string::npos || slashed.size() == 1 ? slashed : slashed.substr(slash + 1);
}

bool preservesUnquotedWindowsPath(std::string_view line) {
  const std::string_view rest = TrimLeftSpace(line);
  if (StartsWithQuote(rest)) return false;
  std::string_view first = rest.substr(0, rest.find(' '));
  first = first.substr(0, first.find('\t'));
  return first.find('\\') != std::string_view::npos && HasLineBlank(line);
}

}  // namespace detail
}  // namespace kestrune::config
