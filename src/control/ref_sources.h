// What the @-references of a session read beside the workspace: the outside folders
// the user registered (each under its token), the read-only tools that learn of them,
// and the connected MCP servers that resource references are read through. It finds
// the references of a text and reads them into blocks.
//
//   RefSources refs(workspace_root, mcp_reader);        // either may be empty
//   auto reg = refs.Register("/home/me/notes");          // the token names the folder
//   ResolvedRefs got = refs.Resolve(ctx, "see @" + reg->token, /*scoped=*/true);
//
// Its lock guards only the three sources below; nothing else is taken under it, no
// folder is read and no server is asked while it is held, so it may be taken under
// any lock of the session.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "control/collaborators.h"
#include "control/refs_types.h"
#include "control/session_abilities.h"
#include "control/session_api.h"

namespace kestrune::tool::builtin {
class PathResolver;
}

namespace kestrune::control {

class RefSources : public ExternalFolderRefs {
 public:
  // Without a workspace root only registered folders and (unscoped) paths on disk
  // are references; without a reader no MCP resource is.
  RefSources(std::string workspace_root, std::shared_ptr<MCPResourceReader> mcp);

  void SetMCPResources(std::shared_ptr<MCPResourceReader> reader);
  // Where the read-only tools learn the tokens of registered folders; the folders
  // registered before it are not told to it.
  void SetToolRefs(std::shared_ptr<tool::builtin::PathResolver> resolver);

  // Registers a folder (links resolved); again gives the same token.
  Result<ExternalFolderRegistration> Register(std::string_view path);

  // The references of text in order; scoped names no path outside the workspace and
  // the registered folders, even without a workspace root.
  std::vector<Ref> Detect(std::string_view text, bool scoped) const;
  // The referenced context of text, and a notice for each reference that could not
  // be read.
  ResolvedRefs Resolve(const Context& ctx, std::string_view text, bool scoped) const;

  // ExternalFolderRefs.
  std::optional<std::vector<ExternalFolderRefEntry>> ListExternalFolderRefDir(
      std::string_view token_path) const override;
  std::vector<ExternalFolderRefEntry> SearchExternalFolderRefs(std::string_view query, int limit) const override;
  std::optional<ExternalFolderLocalPath> ExternalFolderRefLocalPath(std::string_view token_path) const override;
  std::optional<Ref> externalFolderRef(std::string_view token) const override;

 private:
  struct Target {
    std::string token, subpath, root;
  };
  std::optional<Target> targetOf(std::string_view token_path) const;
  std::shared_ptr<MCPResourceReader> mcpReader() const;

  const std::string workspace_root_;
  mutable std::shared_mutex mu_;  // guards the three below
  std::map<std::string, std::string> folders_;  // token -> root
  std::shared_ptr<tool::builtin::PathResolver> tools_;
  std::shared_ptr<MCPResourceReader> mcp_;
};

}  // namespace kestrune::control
