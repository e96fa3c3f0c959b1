#include "capability/entry.h"

#include <algorithm>

#include "base/strings.h"

namespace kestrune::capability {
using strings::Contains;
using strings::ToLower;
using strings::TrimSpace;

std::string normalize(std::string_view s) { return ToLower(TrimSpace(s)); }

namespace {

// Trimmed phrases without blanks and exact repeats, in their first order.
std::vector<std::string> cleanList(const std::vector<std::string>& phrases) {
  std::vector<std::string> out;
  for (const auto& phrase : phrases) {
    std::string p(TrimSpace(phrase));
    if (p.empty() || std::find(out.begin(), out.end(), p) != out.end()) continue;
    out.push_back(std::move(p));
  }
  return out;
}

AutoUse normalizeAutoUse(std::string_view value) {
  std::string v = normalize(value);
  if (v == "require" || v == "prefer" || v == "suggest" || v == "off") return v;
  return "";
}

bool skillToolsAvailable(const std::vector<tool::ContractEntry>& contract) {
  return std::any_of(contract.begin(), contract.end(), [](const tool::ContractEntry& c) {
    return c.name == "run_skill" || c.name == "read_skill" || c.name == "read_only_skill";
  });
}

}  // namespace

std::vector<Entry> SkillEntries(const std::vector<Skill>& skills,
                                const std::vector<tool::ContractEntry>& contract) {
  const bool available = skillToolsAvailable(contract);
  std::vector<Entry> out;
  out.reserve(skills.size());
  for (const auto& skill : skills) {
    Entry e;
    e.id = "skill:" + skill.name;
    e.kind = "skill";
    e.name = skill.name;
    e.description = skill.description;
    e.source = skill.scope;
    e.status = available ? "ready" : "configured";
    e.cost = std::string(TrimSpace(skill.cost));
    e.triggers = cleanList(skill.triggers);
    e.negative_triggers = cleanList(skill.negative_triggers);
    e.auto_use = normalizeAutoUse(skill.auto_use);
    if (e.auto_use.empty()) e.auto_use = e.triggers.empty() ? "suggest" : "prefer";
    e.needs_fresh_data = skill.needs_fresh_data;
    e.tool_name = "run_skill";
    if (!available) e.connect_source = "skills";
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<Entry> ToolEntries(const std::vector<tool::ContractEntry>& contract) {
  std::vector<Entry> out;
  out.reserve(contract.size());
  for (const auto& c : contract) {
    Entry e;
    e.id = "tool:" + c.name;
    e.kind = "tool";
    e.name = c.name;
    e.description = std::string(TrimSpace(c.description));
    e.read_only = c.read_only;
    e.status = "ready";
    e.tool_name = c.name;
    if (auto mcp = tool::SplitMCPName(c.name); mcp.ok) {
      e.id = "mcp-tool:" + mcp.server + "/" + mcp.tool;
      e.kind = "mcp-tool";
      e.name = mcp.server + "/" + mcp.tool;
      e.source = mcp.server;
      e.connect_name = mcp.server;
    }
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace kestrune::capability
