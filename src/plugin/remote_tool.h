// One MCP server tool as a registry tool: called by its raw name over the server's
// connection, offered under its model-facing name, with its read-only claim told
// apart by where it comes from (the user's trust, or only the server's own hint).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "tool/tool.h"

namespace kestrune::plugin {

class Connection;

struct RemoteToolInfo {
  std::string name;      // model-facing
  std::string raw_name;  // the server's, used in calls
  std::string description;
  std::string schema;  // canonical
  bool read_only = false;
  bool read_only_trusted = false;
};

class RemoteTool : public tool::Tool,
                   public tool::MCPMetadata,
                   public tool::PlanModeUntrustedReadOnlyDeclarer {
 public:
  RemoteTool(std::shared_ptr<Connection> conn, RemoteToolInfo info)
      : conn_(std::move(conn)), info_(std::move(info)) {}

  std::string Name() const override { return info_.name; }
  std::string Description() const override { return info_.description; }
  std::string Schema() const override;
  bool ReadOnly() const override { return info_.read_only; }
  tool::ExecuteResult Execute(const Context& ctx, std::string_view args) const override;
  std::string MCPServerName() const override;
  std::string MCPRawToolName() const override { return info_.raw_name; }
  bool PlanModeUntrustedReadOnly() const override { return info_.read_only && !info_.read_only_trusted; }

  const RemoteToolInfo& info() const { return info_; }

 private:
  std::shared_ptr<Connection> conn_;
  RemoteToolInfo info_;
};

// The text of a "tools/call" result: the "text" of its text items, joined without
// separator; an "isError" result gives the text and "plugin tool reported error: %s".
tool::ExecuteResult parseToolResult(std::string_view raw);

}  // namespace kestrune::plugin
