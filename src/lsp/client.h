// The client of one running language server: it starts the process with a cleaned
// environment, performs the initialize handshake, keeps documents in sync by
// sending their whole text when they change, records the diagnostics the server
// publishes and makes the position queries, retrying while the server reports
// that content changed. The manager keeps one client per language.
//
//   auto client = TRY(Client::Start(lifetime, launch));
//   TRY(client->EnsureSynced(ctx, uri, snapshot));
//   Json result = TRY(client->Query(ctx, "textDocument/hover", uri, pos));
//   client->Close();
#pragma once

#include <sys/types.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "lsp/conn.h"
#include "lsp/position.h"
#include "lsp/protocol.h"
#include "proc/command.h"

namespace kestrune::lsp {

// The waits of a client; tests shorten them.
struct ClientTimings {
  std::chrono::nanoseconds initialize = std::chrono::seconds(30);
  std::chrono::nanoseconds shutdown = std::chrono::seconds(2);
  std::chrono::nanoseconds retry_pause = std::chrono::milliseconds(400);
  std::chrono::nanoseconds diagnostics_poll = std::chrono::milliseconds(40);
};

// Starts a prepared command; the manager starts every server from one long-lived
// thread of its own, since the parent-death signal follows the starting thread.
using Starter = std::function<Error(proc::Command&)>;

struct Launch {
  std::string path;               // the resolved executable
  std::vector<std::string> args;  // its arguments
  std::map<std::string, std::string> env_additions;
  std::string language_id;
  std::string root;  // the workspace root: working directory and rootUri
  // The environment the server's is made from, credentials removed; nullopt is
  // this process's environment.
  std::optional<std::vector<std::string>> base_env;
  // Words run in front of the server that then execute it (a wrapper that sets
  // the parent-death signal).
  std::vector<std::string> exec_prefix;
  Starter starter;  // empty: started on the calling thread
  ClientTimings timings;
  // Sent as the handshake's "initializationOptions" when not null: how a server is
  // told which of its settings to use where a workspace's own would otherwise win.
  Json initialization_options;
};

// A file's text as it was read through one checked handle, with the size and time
// that tell whether the server already has it.
struct FileSnapshot {
  std::string content;
  int64_t size = 0;
  struct timespec mod_time {};
};

// A document the server has open, with the size and time of the text it was sent.
struct OpenDocument {
  std::string uri;
  int64_t size = 0;
  struct timespec mod_time {};
};

class Client {
 public:
  // A started and initialized client; the process dies when ctx ends. A failed
  // handshake closes the client and returns its error.
  static Result<std::unique_ptr<Client>> Start(const Context& ctx, Launch launch);
  ~Client();

  // Sends the document's text when it differs from what was last sent (or, with
  // resend, in any case): didOpen the first time, didChange with the next version
  // after that. Concurrent calls for one document are serialised, and the record
  // changes only once the notification was written, so a failed write is retried
  // at the next call. Documents are known by their normalURI.
  Error EnsureSynced(const Context& ctx, const std::string& uri, const FileSnapshot& file,
                     bool resend = false);
  // The version last sent, 0 if never.
  int64_t DocVersion(const std::string& uri) const;
  // The documents sent so far.
  std::vector<OpenDocument> OpenDocuments() const;
  // The diagnostics once they belong to at least the wanted version, or whatever
  // is known when limit passes, ctx ends or the server is gone.
  std::vector<Diagnostic> WaitDiagnostics(const Context& ctx, const std::string& uri, int64_t wanted,
                                          std::chrono::nanoseconds limit) const;
  // Whether the diagnostics known belong to at least that version.
  bool HasDiagnostics(const std::string& uri, int64_t version) const;
  // Whether the server has reported on the document (a list taken as its answer).
  bool HasReported(const std::string& uri) const;
  // Whether it has published any list for the document, taken or not.
  bool HasPublished(const std::string& uri) const;
  // Waits until the server publishes anything for the document; false when limit
  // passes, ctx ends or the server is gone first.
  bool WaitPublished(const Context& ctx, const std::string& uri, std::chrono::nanoseconds limit) const;
  // Tells the server of files changed on disk that it may have read (a header, an
  // imported module): workspace/didChangeWatchedFiles, with each file's uri and
  // kind (1 created, 2 changed, 3 deleted).
  Error NotifyWatchedFiles(const Context& ctx, const std::vector<std::pair<std::string, int>>& changes);

  // Whether the server is gone: its process exited, or the connection ended (the
  // server closed its output or broke the framing). A gone client answers nothing
  // again.
  bool Gone() const;

  // call, made again after a pause while the server answers content-modified, six
  // calls at most.
  Result<Json> CallRetry(const Context& ctx, std::string_view method, const Json& params);
  Result<Json> Query(const Context& ctx, std::string_view method, const std::string& uri, LSPPosition pos);
  Result<Json> References(const Context& ctx, const std::string& uri, LSPPosition pos);

  const std::string& PositionEncoding() const { return encoding_; }
  // The server's process id (0 before start).
  pid_t Pid() const;

  // Asks the server to shut down (bounded), tells it to exit, kills its process
  // group and reaps it. Safe to call more than once.
  void Close();

 private:
  struct DocState {
    int64_t version = 0;
    int64_t size = 0;
    struct timespec mod_time {};
  };
  Client(std::string language_id, std::string root, ClientTimings timings)
      : language_id_(std::move(language_id)), root_(std::move(root)), timings_(timings) {}
  Error Initialize(const Context& ctx);
  void HandleNotify(const std::string& method, const Json& params);
  static void HandleRequest(Conn& conn, int64_t id, const std::string& method, const Json& params);
  std::shared_ptr<std::mutex> DocLock(const std::string& uri);

  const std::string language_id_;
  const std::string root_;
  const ClientTimings timings_;
  Json initialization_options_;
  std::string encoding_ = "utf-16";
  std::unique_ptr<proc::Command> cmd_;
  std::unique_ptr<Conn> conn_;
  std::once_flag closed_;

  mutable std::mutex mu_;  // the maps below
  std::map<std::string, DocState> docs_;
  std::map<std::string, std::vector<Diagnostic>> diagnostics_;
  std::map<std::string, int64_t> diag_versions_;
  // Lists published without a version since the document's text was last sent,
  // and lists of any kind ever published.
  std::map<std::string, int> unversioned_lists_;
  std::map<std::string, int> published_;
  std::map<std::string, std::shared_ptr<std::mutex>> doc_locks_;
};

}  // namespace kestrune::lsp
