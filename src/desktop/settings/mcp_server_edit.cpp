/*
 * Decodes the page's JSON into a McpServerInput and holds the pure rules around it: where a
 * project's .mcp.json sits, how a command line is shown, and when a change starts a new program.
 * Decoding goes through one field table, whose readers name the member they refuse and keep an
 * unset map or list apart from an empty one. The display functions share a quoting helper, so a
 * word looks the same alone or within a line. Nothing here reads or writes a file or keeps state
 * between calls.
 */
#include "desktop/settings/mcp_server_edit.h"

#include <cctype>

#include "base/filepath.h"
#include "base/format.h"
#include "base/json_shape.h"
#include "base/json_table.h"
#include "base/strings.h"
#include "config/mcp_command.h"
#include "i18n/shown.h"

namespace kestrune::desktop {

namespace {

// The page's input is refused by the member's name; keys match exactly.
inline constexpr char kMcpServer[] = "MCP server ";
constexpr auto* mcpText = &json::ExactText<kMcpServer>;

// Writes out only when the reader yields a list, so a key left out keeps the optional as the
// caller had it.
Error McpServerInputList(const Json& j, std::string_view key, std::optional<std::vector<std::string>>* out) {
  if (auto list = TRY(json::ReadExactTexts(j, key, "MCP server "))) *out = std::move(*list);
  return {};
}

Error McpServerInputMap(const Json& j, std::string_view key,
                        std::optional<std::map<std::string, std::string>>* out) {
  auto it = j.find(std::string(key));
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_object()) return i18n::SayError(i18n::text::kErrMCPServerTextMapFmt, key);
  // Filled apart from out, so a bad value after some good ones leaves out untouched.
  std::map<std::string, std::string> m;
  for (const auto& [k, v] : it->items()) {
    if (!v.is_string()) return i18n::SayError(i18n::text::kErrMCPServerTextMapFmt, key);
    m[k] = v.get<std::string>();
  }
  *out = std::move(m);
  return {};
}

// The arguments have no "keep" of their own: left out, a server has none.
Error McpServerInputArgs(const Json& j, std::string_view key, std::vector<std::string>* out) {
  // The detour through an optional lets absent arguments overwrite out with an empty list, even
  // when out held some before.
  std::optional<std::vector<std::string>> args;
  TRY(McpServerInputList(j, key, &args));
  *out = args.value_or(std::vector<std::string>{});
  return {};
}

using json::Field;
using json::Omit;

constexpr auto kMcpServerInputFields =
    json::Fields(Field{"name", &McpServerInput::name, Omit::kNever, nullptr, mcpText},
                 Field{"transport", &McpServerInput::transport, Omit::kNever, nullptr, mcpText},
                 Field{"command", &McpServerInput::command, Omit::kNever, nullptr, mcpText},
                 Field{"args", &McpServerInput::args, Omit::kNever, nullptr, McpServerInputArgs},
                 Field{"url", &McpServerInput::url, Omit::kNever, nullptr, mcpText},
                 Field{"env", &McpServerInput::env, Omit::kAbsent, nullptr, McpServerInputMap},
                 Field{"headers", &McpServerInput::headers, Omit::kAbsent, nullptr, McpServerInputMap},
                 Field{"trustedReadOnlyTools", &McpServerInput::trusted_read_only_tools, Omit::kAbsent,
                       nullptr, McpServerInputList});

// Words of plain characters show as they are; any other word in single quotes, an
// inner single quote as '\'' (the reading every shell shares), and a control
// character as its escape, so that no word can end the line and write text of its
// own into the dialog.
std::string McpServerDisplayWord(const std::string& w) {
  // An empty word is never plain, so it shows as '' instead of vanishing from the line.
  bool plain = !w.empty();
  for (unsigned char c : w)
    if (!(std::isalnum(c) || std::string_view("-_./=:,+@%").find(char(c)) != std::string_view::npos)) plain = false;
  if (plain) return w;
  std::string out = "'";
  for (unsigned char c : w) {
    if (c == '\'') {
      // Closes the quote, adds an escaped one and reopens: a'b becomes 'a'\''b'.
      out += "'\\''";
    } else if (c < 0x20 || c == 0x7f) {
      // A line feed shows as \x0a. Bytes from 0x80 up are copied as they are, which keeps UTF-8
      // text readable.
      out += Sprintf("\\x%02x", int(c));
    } else {
      out += char(c);
    }
  }
  return out + "'";
}

}  // namespace

KESTRUNE_WIRE_REQUEST(McpServerInput, kMcpServerInputFields, "MCPServerInput");

Error FromJson(const Json& j, McpServerInput* out) {
  if (!j.is_object()) return i18n::SayError(i18n::text::kErrArgMCPServer);
  return json::Decode(j, out, kMcpServerInputFields, "MCPServerInput");
}

std::string ProjectMCPJSONPathForRoot(std::string_view root) {
  const std::string_view r = strings::TrimSpace(root);
  if (r.empty() || r == ".") return ".mcp.json";
  return filepath::Join(root, ".mcp.json");
}

std::string McpServerWordForDisplay(std::string_view word) { return McpServerDisplayWord(std::string(word)); }

std::string McpServerCommandLineForDisplay(const config::PluginEntry& entry) {
  std::string line = McpServerDisplayWord(entry.command);
  for (const auto& a : entry.args) line += " " + McpServerDisplayWord(a);
  return line;
}

bool McpServerChangeStartsNewProgram(const config::PluginEntry* before, const config::PluginEntry& after) {
  // Judged on the entry after the change, so switching a local server to a remote one asks
  // nothing.
  if (config::detail::pluginEntryTransport(after) != "stdio") return false;
  // A null before means the server is being added.
  if (!before || config::detail::pluginEntryTransport(*before) != "stdio") return true;
  return before->command != after.command || before->args != after.args || before->env != after.env;
}

}  // namespace kestrune::desktop
