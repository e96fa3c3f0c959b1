// Packages written for Claude carry their start-up context in a root "CLAUDE.md" and
// their hooks in ".claude/settings.json"; both become hooks of the package. Problems
// in the settings file are warnings: the package stays usable.
#include <limits>

#include "base/filepath.h"
#include "base/format.h"
#include "base/strings.h"
#include "i18n/shown.h"
#include "pathaudit/pathaudit.h"
#include "pluginpkg/decode.h"
#include "pluginpkg/manifest_read.h"

namespace kestrune::pluginpkg::detail {
namespace {

constexpr std::string_view kClaudeSettings = ".claude/settings.json";

// Text is held as the settings give it; trimming and the choice of what to keep happen later, when
// hooks are built.
struct ClaudeCommand {
  std::string type;
  std::string command;
  std::string description;
  // Zero also covers a missing value, and claudeTimeoutMillis passes it on as 0.
  int64_t timeout = 0;  // seconds
  std::map<std::string, std::string> env;
};

struct ClaudeEntry {
  std::string matcher;
  std::vector<ClaudeCommand> commands;
};

using ClaudeHooks = std::vector<std::pair<std::string, std::vector<ClaudeEntry>>>;

Result<ClaudeCommand> decodeCommand(const Json& value) {
  ClaudeCommand c;
  TRY(expectObject(value, "hooks"));
  // A null item yields an empty command instead of an error; its blank text makes
  // appendClaudeSettingsHooks drop it later.
  if (value.is_null()) return c;
  TRY(GetString(value, "type", &c.type));
  TRY(GetString(value, "command", &c.command));
  TRY(GetString(value, "description", &c.description));
  TRY(GetInt(value, "timeout", &c.timeout));
  TRY(getStringMap(value, "env", &c.env));
  return c;
}

Result<ClaudeEntry> decodeEntry(const Json& value) {
  ClaudeEntry e;
  TRY(expectObject(value, "hooks"));
  if (value.is_null()) return e;
  std::string matcher;
  std::string match;
  TRY(GetString(value, "matcher", &matcher));
  TRY(GetString(value, "match", &match));
  // "matcher" wins unless it is blank, then "match" is used: a matcher of "  " with a match of "
  // Bash " gives "Bash".
  e.matcher = trimmed(matcher).empty() ? trimmed(match) : trimmed(matcher);
  const Json* commands = FindKeyFold(value, "hooks");
  if (commands == nullptr || commands->is_null()) return e;
  TRY(ExpectType(*commands, Json::value_t::array, "hooks"));
  for (const Json& item : *commands) e.commands.push_back(TRY(decodeCommand(item)));
  return e;
}

// Decoding is all or nothing: an error in one command passes up through decodeEntry to here, and
// the entries already gathered are lost.
Result<ClaudeHooks> decodeSettings(const Json& doc) {
  TRY(expectObject(doc, "settings"));
  ClaudeHooks out;
  // The lookup needs an object, so a null document ends up like one without "hooks": an empty
  // result, no error.
  const Json* hooks = doc.is_object() ? FindKeyFold(doc, "hooks") : nullptr;
  if (hooks == nullptr || hooks->is_null()) return out;
  TRY(ExpectType(*hooks, Json::value_t::object, "hooks"));
  for (const auto& [event, list] : hooks->items()) {
    std::vector<ClaudeEntry> entries;
    if (!list.is_null()) {
      TRY(ExpectType(list, Json::value_t::array, "hooks"));
      for (const Json& item : list) entries.push_back(TRY(decodeEntry(item)));
    }
    out.emplace_back(event, std::move(entries));
  }
  return out;
}

// Seconds to milliseconds; a time-out too large to express saturates rather than wraps.
int64_t claudeTimeoutMillis(int64_t seconds) {
  if (seconds <= 0) return 0;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // The limit is tested before multiplying because signed overflow is undefined. 9223372036854775
  // seconds still fits as 9223372036854775000; one second more gives the maximum.
  return seconds > kMax / 1000 ? kMax : seconds * 1000;
}

Hook hookFromCommand(const std::string& matcher, const ClaudeCommand& c) {
  Hook h;
  h.match = matcher;
  h.command = trimmed(c.command);
  h.shell_command = true;
  h.description = trimmed(c.description);
  if (h.description.empty()) h.description = "Claude-compatible hook from .claude/settings.json";
  h.timeout = claudeTimeoutMillis(c.timeout);
  h.cwd = ".";
  for (const auto& [name, value] : c.env) {
    // Blank names are dropped, but a kept name is stored untrimmed, spaces included.
    if (!strings::TrimSpace(name).empty()) h.env[name] = value;
  }
  return h;
}

void appendRootClaudeInstructions(const std::string& root, Manifest* m) {
  Result<pathaudit::FileInfo> info = pathaudit::Stat(filepath::Join(root, "CLAUDE.md"));
  // A missing CLAUDE.md, or a directory of that name, adds no hook and raises no warning.
  if (!info || !info->IsRegular()) return;
  Hook h;
  // This hook names a file and leaves its command empty, unlike those from hookFromCommand.
  h.context_file = "CLAUDE.md";
  h.cwd = ".";
  h.description = "Plugin CLAUDE.md startup context from " + m->name;
  m->hooks["SessionStart"].push_back(std::move(h));
}

Result<ClaudeHooks> readSettings(const std::string& data) {
  const Json doc = TRY(ParseJson(data));
  return decodeSettings(doc);
}

// Each warning kept in English for the model and the log, with its words for a person.
std::vector<Error> appendClaudeSettingsHooks(const std::string& root, Manifest* m) {
  Result<std::string> data = pathaudit::ReadFile(filepath::Join(root, kClaudeSettings));
  // A settings file that can't be read counts as absent, without a warning; only one that is read
  // but fails to decode is reported.
  if (!data) return {};
  Result<ClaudeHooks> hooks = readSettings(*data);
  if (!hooks) return {i18n::KeptEnglishError(i18n::text::kWarningAboutFmt, kClaudeSettings, hooks.error())};
  std::vector<Error> warnings;
  for (const auto& [raw_event, entries] : *hooks) {
    // Names are trimmed here, so " Stop" and "Stop" add to the same list.
    const std::string event = trimmed(raw_event);
    if (event.empty()) continue;
    for (const ClaudeEntry& entry : entries) {
      for (const ClaudeCommand& c : entry.commands) {
        const std::string type = trimmed(c.type);
        // A missing type counts as "command". The comparison is exact, so "Command" is skipped
        // with a warning while the entry's other commands are still handled.
        if (!type.empty() && type != "command") {
          warnings.push_back(i18n::KeptEnglishError(i18n::text::kPluginClaudeSkippedHookTypeFmt,
                                                    kClaudeSettings, type, event));
          continue;
        }
        if (trimmed(c.command).empty()) continue;
        // The list is looked up only once a command has passed the checks, so an event with
        // nothing usable leaves no empty list in the manifest.
        m->hooks[event].push_back(hookFromCommand(entry.matcher, c));
      }
    }
  }
  return warnings;
}

}  // namespace

// CLAUDE.md goes first, so its hook stands ahead of SessionStart hooks from the settings; both are
// appended after those the manifest already holds.
std::vector<Error> applyClaudeCompatibility(const std::string& root, Manifest* m) {
  appendRootClaudeInstructions(root, m);
  return appendClaudeSettingsHooks(root, m);
}

}  // namespace kestrune::pluginpkg::detail
