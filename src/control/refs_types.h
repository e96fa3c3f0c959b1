// The records of @-references: one detected reference, an entry of a registered
// outside folder as the desktop shows it, and the MCP side that resource references
// are read through.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace kestrune::control {

enum class RefKind : int { kMCPResource = 0, kFile = 1, kAttachmentImage = 2 };

struct Ref {
  RefKind kind = RefKind::kFile;
  std::string server;  // MCP resources
  std::string uri;
  // Relative to the workspace root ("." for the root), the subpath inside a
  // registered folder, or, without a root, the token as written.
  std::string path;
  std::string baseDir;      // a registered folder's root; else empty
  std::string displayPath;  // a registered folder's root joined with path; else empty
  std::string raw;          // the token without its "@"
};

// One entry of a registered outside folder, by its token path and its real place.
struct ExternalFolderRefEntry {
  std::string Name;
  std::string Path;  // the token path
  std::string DisplayName;
  std::string DisplayPath;  // the absolute path on disk
  bool IsDir = false;
};

// The connected MCP servers of a session, as resource references read them.
class MCPResourceReader {
 public:
  virtual ~MCPResourceReader() = default;
  virtual std::vector<std::string> ConnectedServers() const = 0;
  virtual Result<std::string> ReadResource(const Context& ctx, std::string_view server,
                                           std::string_view uri) = 0;
};

}  // namespace kestrune::control
