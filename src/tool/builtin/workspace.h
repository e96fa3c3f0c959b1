// Binding the built-in tools to one session's workspace: the directory relative
// paths are taken against, the roots the writers may write, the roots the readers
// may never read, the sandbox of shell commands, the search program, the proxy of
// web fetches and the session's extra read roots.
//
//   builtin::Workspace ws;
//   ws.work_dir = root;
//   ws.forbid_read_roots = config_forbidden_roots;
//   ws.secret_paths = credential_and_vault_paths;  // always forbidden
//   ws.paths = session_resolver;
//   for (auto& t : ws.Tools({})) registry.Add(t);
#pragma once

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "netclient/proxy.h"
#include "sandbox/settings.h"
#include "tool/builtin/path_resolver.h"
#include "tool/builtin/read_file.h"
#include "tool/tool.h"

namespace kestrune::tool::builtin {

struct SearchOptions {
  std::string rg_path;  // the external search program of grep
};

struct Workspace {
  std::string work_dir;                        // may be empty
  std::vector<std::string> write_roots;        // empty with a work_dir: the work_dir alone
  std::vector<std::string> forbid_read_roots;  // from the configuration
  // The application's own secret stores (credentials file, vault directory, audit
  // keys): forbidden to every reader whatever the configuration says.
  std::vector<std::string> secret_paths;
  sandbox::Confinement sandbox;                    // given whole to bash and grep
  std::chrono::nanoseconds bash_timeout{};  // zero or less: none
  SearchOptions search;
  netclient::ProxySettings fetch_proxy;           // given whole to web_fetch
  std::shared_ptr<const PathResolver> paths;  // may be null
  // The permission rules' verdict on the file a reader opened, by the real path of
  // its handle (may be empty: no rule to apply).
  ReadRefusal read_refused;

  // The registered built-ins, sorted by name, each replaced by its version bound to
  // this workspace where it has one. An empty names set means all of them;
  // otherwise only the built-ins named (unknown names are ignored).
  std::vector<ToolPtr> Tools(const std::set<std::string>& names) const;

  // The real paths the writers may write below: write_roots, or the work directory
  // alone when there are none.
  std::vector<std::string> RealWriteRoots() const;

  // The real paths the readers treat as missing: the forbidden roots and the
  // secret stores.
  std::vector<std::string> ForbiddenReadRoots() const;

  // The sandbox handed to bash and grep: sandbox with the secret stores added to
  // its forbidden read roots (each once).
  sandbox::Confinement SandboxForTools() const;
};

// The readers bound to no work directory and no resolver, each with the real paths
// of forbid_roots and secret_paths: read_file (judging what it opens by
// read_refused), then the other readers as they exist (ls, glob, code_index).
std::vector<ToolPtr> ConfineReaders(const std::vector<std::string>& forbid_roots,
                                    const std::vector<std::string>& secret_paths, ReadRefusal read_refused = {});

// The file writers bound to no work directory, each confined to the real paths of
// write_roots and kept away from the files of forbid_roots and secret_paths (so
// that neither a preview nor an error message shows what those hold): write_file,
// edit_file, multi_edit, then the other writers as they exist (move_file,
// notebook_edit, delete_range, delete_symbol).
std::vector<ToolPtr> ConfineWriters(const std::vector<std::string>& write_roots,
                                    const std::vector<std::string>& forbid_roots,
                                    const std::vector<std::string>& secret_paths);

}  // namespace kestrune::tool::builtin
