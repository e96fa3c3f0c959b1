// The tools of one session (or one sub-agent): what the model may call, found by
// name, listed with canonical schemas, and taken out or kept out by name prefix when
// an MCP server disconnects or is unregistered.
//
//   tool::Registry reg;
//   reg.Add(read_file);                          // replaces a tool of the same name
//   auto t = reg.Get("read_file");               // ToolPtr, null when absent
//   reg.SuspendPrefix("mcp__files__");           // removes and keeps out mcp__files__*
//
// Every operation takes the registry's reader-writer lock and may be called from any
// thread. Add and the listings call the tools' Name, Description, ReadOnly and
// Schema under the lock, so those must be quick and must not call back in.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "provider/message.h"
#include "tool/tool.h"

namespace kestrune::tool {

// One tool as the capability routing sees it.
struct ContractEntry {
  std::string name;
  std::string description;  // trimmed
  bool read_only = false;
  std::string schema;  // canonical JSON

  bool operator==(const ContractEntry&) const = default;
};

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Adds t, or replaces the tool of its name (which keeps its first place in
  // Names). A name under a suspended prefix is silently not added. The canonical
  // form of its schema is computed here, once.
  void Add(ToolPtr t);

  // The tool registered under exactly name, or null.
  ToolPtr Get(std::string_view name) const;

  size_t Len() const;

  // The names in the order each was first added.
  std::vector<std::string> Names() const;

  // Every tool as the model request lists it, sorted by name, with the canonical
  // schema (a copy the caller may keep).
  std::vector<provider::ToolSchema> Schemas() const;

  // Only the tools named in names, sorted by name; nullopt means all, an empty set
  // means none.
  std::vector<provider::ToolSchema> SchemasFor(const std::optional<std::set<std::string>>& names) const;

  // Every tool, sorted by name.
  std::vector<ContractEntry> ContractEntries() const;

  // Removes every tool whose name begins with prefix (byte for byte; the empty
  // prefix matches all) and returns how many went.
  size_t RemovePrefix(std::string_view prefix);

  // Records prefix as suspended, so Add refuses names under it, then removes as
  // RemovePrefix does.
  size_t SuspendPrefix(std::string_view prefix);

  // Forgets the suspension of exactly this prefix text; removed tools stay removed.
  void ResumePrefix(std::string_view prefix);

 private:
  size_t removePrefixLocked(std::string_view prefix);
  std::vector<std::string> sortedNamesLocked() const;

  mutable std::shared_mutex mu_;
  std::map<std::string, ToolPtr, std::less<>> tools_;
  std::vector<std::string> order_;  // always exactly the keys of tools_
  std::map<std::string, std::string, std::less<>> canon_;
  std::set<std::string, std::less<>> suspended_;
};

// An empty registry, for the session, sub-agent or guardian that shares it.
inline std::shared_ptr<Registry> NewRegistry() {
  return std::make_shared<Registry>();
}

// The parts of an MCP tool's name "mcp__<server>__<tool>": the rest after "mcp__" is
// split at its first "__", and both parts must be non-empty.
struct MCPName {
  std::string server;
  std::string tool;
  bool ok = false;
};
MCPName SplitMCPName(std::string_view name);

}  // namespace kestrune::tool
