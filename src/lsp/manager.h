// The language servers of one session runtime: the server for a file is found by
// its extension, started at most once (concurrent first requests wait for the one
// start), and asked the four code-intelligence questions, answered as plain text
// for the model. Files pass the same read checks as the read-only tools: a file
// below a forbidden read root is never sent to a server, and a location in one is
// listed without its source line. Servers are found only outside the workspace
// and the product home, and die with the manager. Until the user trusts the
// workspace a server starts only where it can be kept from running the
// workspace's code (its own copy of the server, build scripts, toolchain).
//
//   auto manager = NewManager(root, servers, {.forbid_read_roots = workspace.ForbiddenReadRoots()});
//   for (auto& t : Tools(manager)) registry.Add(t);
//   std::string text = TRY(manager->Hover(ctx, "src/main.cc", 12, "Parse"));
//   manager->Close();  // when the runtime closes
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "lsp/client.h"
#include "lsp/servers.h"
#include "proc/spawner.h"

namespace kestrune::lsp {

struct ManagerOptions {
  // Real paths no file may be read from (the read tools' forbidden roots, secret
  // stores included); the application's secret stores are kept away in any case.
  std::vector<std::string> forbid_read_roots;
  // Folders no server program may come from, besides the workspace root and the
  // product home.
  std::vector<std::string> protected_roots;
  // The environment servers are searched on and started from; nullopt is this
  // process's.
  std::optional<std::vector<std::string>> env;
  ClientTimings timings;
  std::chrono::nanoseconds diagnostics_wait = std::chrono::seconds(2);
  // How long the first ask about a file waits for the server's first report on it:
  // a server that has just started (the TypeScript server loads its project first)
  // takes far longer than diagnostics_wait.
  std::chrono::nanoseconds first_report_wait = std::chrono::seconds(30);
  // Whether the user trusts the workspace; nullopt asks the process's trust store at
  // each start, so trusting it during a session takes effect at the next start.
  // Outside a trusted workspace a server starts only in a form that runs nothing
  // from it (UntrustedStartFor).
  std::optional<bool> workspace_trusted;
};

// The error of a server command that is not installed where it may be run from.
struct NotInstalledError {
  std::string command;
  std::string hint;
};

// The error of a server that does not start because the workspace is not trusted.
struct NotTrustedError {
  std::string command;
  std::string reason;
};

class Manager {
 public:
  Manager(std::string root, std::map<std::string, ServerDefinition> servers, ManagerOptions options);
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;
  ~Manager();  // Close

  // file is relative to the workspace root or absolute; line is 1-based.
  Result<std::string> Definition(const Context& ctx, const std::string& file, int64_t line,
                                 const std::string& symbol);
  Result<std::string> References(const Context& ctx, const std::string& file, int64_t line,
                                 const std::string& symbol);
  Result<std::string> Hover(const Context& ctx, const std::string& file, int64_t line,
                            const std::string& symbol);
  Result<std::string> Diagnostics(const Context& ctx, const std::string& file);

  // Stops every server (a bounded shutdown each, then its process group is
  // killed); the manager answers nothing afterwards.
  void Close();

  // The running server's process id for a language, 0 when none; for tests.
  pid_t ServerPid(const std::string& language) const;

 private:
  struct Prepared;
  Result<std::string> LanguageFor(const std::string& abs) const;
  Result<std::shared_ptr<Client>> ClientFor(const Context& ctx, const std::string& language);
  Result<std::shared_ptr<Client>> Spawn(const std::string& language, const ServerDefinition& server);
  Result<FileSnapshot> ReadChecked(const std::string& abs) const;
  // ReadChecked, but nullopt when the file's size and time are those of known.
  Result<std::optional<FileSnapshot>> ReadCheckedIfChanged(const std::string& abs,
                                                           const OpenDocument* known) const;
  // Sends the client's open documents but skip_uri whose files changed on disk;
  // true when one was sent.
  Result<bool> SyncOpenFiles(const Context& ctx, Client& client, const std::string& skip_uri) const;
  // The workspace's files of the language that were created, changed or removed
  // since the last look (none at the first, which only records them), as the
  // server's didChangeWatchedFiles lists them.
  std::vector<std::pair<std::string, int>> WatchedChanges(const std::string& language);
  // err, or when the client's server is gone, an error that says so after the
  // client was forgotten, so that the next request starts the server again.
  Error Stopped(const std::string& language, const std::shared_ptr<Client>& client, Error err);
  Result<Prepared> Synced(const Context& ctx, const std::string& file);
  Result<Prepared> Prepare(const Context& ctx, const std::string& file, int64_t line,
                           const std::string& symbol);
  std::string Abs(const std::string& file) const;
  std::string Rel(const std::string& path) const;
  std::string FormatLocations(std::string_view kind, std::vector<Location> locations) const;
  std::string ReadLine(const std::string& path, int64_t line,
                       std::map<std::string, std::string>& cache) const;

  const std::string root_;
  const std::map<std::string, ServerDefinition> servers_;
  const ManagerOptions options_;
  std::map<std::string, std::string> by_extension_;
  CancelableContext lifetime_;
  proc::Spawner spawner_;

  mutable std::mutex mu_;  // clients_, starting_, closed_
  std::condition_variable started_;
  std::map<std::string, std::shared_ptr<Client>> clients_;
  std::set<std::string> starting_;
  bool closed_ = false;

  // Per language: each watched file's size and time at the last look.
  struct FileStamp {
    int64_t size = 0;
    int64_t mtime_ns = 0;
    bool operator==(const FileStamp&) const = default;
  };
  std::mutex watch_mu_;
  std::map<std::string, std::map<std::string, FileStamp>> watched_;
};

std::shared_ptr<Manager> NewManager(std::string root, std::map<std::string, ServerDefinition> servers,
                                    ManagerOptions options = {});

}  // namespace kestrune::lsp
