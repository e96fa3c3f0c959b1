// The flat catalogue that capability routing works on: one Entry per skill, built-in
// tool or MCP tool, rebuilt from the current skill list and tool registry every turn.
//
//   auto contract = registry->ContractEntries();
//   auto entries = capability::ToolEntries(contract);
//   auto skills = capability::SkillEntries(store_skills, contract);
//   entries.insert(entries.end(), skills.begin(), skills.end());
//   std::string block = capability::RenderTransientBlock(capability::Route(text, entries));
#pragma once

#include <string>
#include <vector>

#include "tool/registry.h"

namespace kestrune::capability {

using Kind = std::string;     // "skill", "tool" or "mcp-tool"
using Status = std::string;   // "ready", "configured" or "disabled"
using AutoUse = std::string;  // "require", "prefer", "suggest", "off" or empty

// What routing reads of one skill record of the skill store.
struct Skill {
  std::string name;
  std::string description;
  std::string scope;  // "project", "global", "custom", ...
  std::vector<std::string> triggers;
  std::vector<std::string> negative_triggers;
  std::string auto_use;
  bool needs_fresh_data = false;
  std::string cost;
};

struct Entry {
  std::string id;
  Kind kind;
  std::string name;
  std::string description;
  std::string source;
  Status status;
  bool read_only = false;
  std::string cost;
  AutoUse auto_use;
  std::vector<std::string> triggers;
  std::vector<std::string> negative_triggers;
  bool needs_fresh_data = false;
  std::string tool_name;
  std::string connect_source;
  std::string connect_name;
};

// One entry per skill, in the skills' order. Skills are "configured" (and must be
// connected first) unless one of the skill tools is in the contract entries.
std::vector<Entry> SkillEntries(const std::vector<Skill>& skills,
                                const std::vector<tool::ContractEntry>& contract);

// One entry per tool, in the same order; MCP tool names become "mcp-tool" entries.
std::vector<Entry> ToolEntries(const std::vector<tool::ContractEntry>& contract);

// Trim, then lower-case.
std::string normalize(std::string_view s);

}  // namespace kestrune::capability
