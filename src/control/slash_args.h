// Completion of the arguments of the built-in slash commands: which values fit the
// argument under the cursor, from fixed tables or from a snapshot of the session the
// caller fills. Completion only proposes text; it never runs a command.
//
//   SlashArgContext ctx;  ctx.MCPServers = {"github"};  ctx.WorkspaceRoot = root;
//   auto [items, from] = SlashArgItems("/mcp remove g", ctx);
//   // replace input[from:] with items[0].Insert
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "skill/skill.h"

namespace kestrune::control {

// One completion item; JSON keys "label", "insert", "hint", "descend".
struct SlashItem {
  std::string Label;     // what the menu shows and the typed text is matched against
  std::string Insert;    // replaces the argument; ends in a blank when more input follows
  std::string Hint;      // may be empty
  bool Descend = false;  // a sub-command whose own arguments complete next

  bool operator==(const SlashItem&) const = default;
};

// What the caller knows of the session; read, never changed.
struct SlashArgContext {
  std::vector<skill::Skill> Skills;          // enabled
  std::vector<skill::Skill> DisabledSkills;  // disabled by the configuration
  std::vector<std::string> MCPServers;       // connected
  std::vector<std::string> ConfiguredMCP;
  std::vector<std::string> DisconnectedMCP;  // configured, not connected
  std::vector<std::string> Models;           // "provider/model", in the caller's order
  std::string CurrentModel;
  std::vector<std::string> Providers;
  std::string CurrentProvider;
  std::vector<std::string> Plugins;  // installed plugin packages
  // The session's workspace, whose configuration resolves CurrentModel for "/effort";
  // empty: no workspace, and the model resolves to no entry.
  std::string WorkspaceRoot;
};

struct SlashArgResult {
  std::vector<SlashItem> items;  // in the order built
  size_t from = 0;               // byte offset where the argument being typed begins
};

// Never fails; nothing fitting gives no items. Reads configuration files for
// "/effort" only, so it may run beside a turn.
SlashArgResult SlashArgItems(std::string_view input, const SlashArgContext& ctx);

}  // namespace kestrune::control
