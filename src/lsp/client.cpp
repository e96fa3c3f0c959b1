#include "lsp/client.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/env.h"
#include "lsp/rpc_error.h"
#include "proc/tree.h"
#include "tool/builtin/shell_env_secrets.h"

namespace kestrune::lsp {
namespace {

constexpr int kMaxCalls = 6;

// The server's environment: ours (or the given one) without any credential, then
// the server's configured additions, which win over inherited variables of the same name.
Result<std::vector<std::string>> serverEnv(const Launch& launch) {
  auto names = tool::builtin::CredentialEnvNamesForRoot(launch.root);
  if (!names) return Fail(Errorf("prepare LSP credential environment: %w", names.error()));
  std::vector<std::string> env =
      tool::builtin::FilterCredentialEnv(launch.base_env ? *launch.base_env : Environ(), *names);
  for (const auto& [name, value] : launch.env_additions) env.push_back(name + "=" + value);
  return env;
}

Result<std::unique_ptr<proc::Command>> serverCommand(const Context& ctx, const Launch& launch) {
  std::vector<std::string> argv = launch.exec_prefix;
  argv.push_back(launch.path);
  argv.insert(argv.end(), launch.args.begin(), launch.args.end());
  const std::string program = argv.front();
  auto cmd =
      std::make_unique<proc::Command>(ctx, program, std::vector<std::string>(argv.begin() + 1, argv.end()));
  cmd->env = TRY(serverEnv(launch));
  cmd->dir = launch.root;
  cmd->std_in = proc::Stdio::Pipe();
  cmd->std_out = proc::Stdio::Pipe();
  cmd->std_err = proc::Stdio::Null();
  // Its own process group, killed whole when the manager's lifetime ends.
  proc::SetCancelKillsTree(cmd.get());
  return cmd;
}

Json initializeParams(const std::string& root, const Json& initialization_options) {
  // Files changed on disk are told to the server (the manager looks for them before
  // each question); a server's registration of watchers is answered, not needed.
  Json capabilities = {{"general", {{"positionEncodings", Json::array({"utf-8", "utf-16"})}}},
                       {"workspace", {{"didChangeWatchedFiles", {{"dynamicRegistration", true}}}}},
                       {"textDocument",
                        {{"publishDiagnostics", {{"versionSupport", true}}},
                         {"hover", {{"contentFormat", Json::array({"plaintext", "markdown"})}}}}}};
  Json params = {{"processId", static_cast<int64_t>(::getpid())},
                 {"rootUri", pathToURI(root)},
                 {"capabilities", capabilities}};
  if (!initialization_options.is_null()) params["initializationOptions"] = initialization_options;
  return params;
}

}  // namespace

Result<std::unique_ptr<Client>> Client::Start(const Context& ctx, Launch launch) {
  std::unique_ptr<proc::Command> cmd = TRY(serverCommand(ctx, launch));
  if (Error err = launch.starter ? launch.starter(*cmd) : cmd->Start()) return Fail(err);
  std::unique_ptr<Client> client(new Client(launch.language_id, launch.root, launch.timings));
  client->initialization_options_ = std::move(launch.initialization_options);
  // The connection owns copies of the pipe ends, which stay valid after the
  // command closes its own on reaping.
  const int write_fd = ::fcntl(cmd->StdinPipe(), F_DUPFD_CLOEXEC, 0);
  const int read_fd = ::fcntl(cmd->StdoutPipe(), F_DUPFD_CLOEXEC, 0);
  client->cmd_ = std::move(cmd);
  Client* self = client.get();
  client->conn_ = std::make_unique<Conn>(
      write_fd, read_fd, [self](const std::string& m, const Json& p) { self->HandleNotify(m, p); },
      &Client::HandleRequest);
  auto [init_ctx, cancel] = WithTimeout(ctx, launch.timings.initialize);
  Error err = client->Initialize(init_ctx);
  cancel();
  if (err) {
    client->Close();
    return Fail(err);
  }
  return client;
}

Client::~Client() {
  Close();
  conn_.reset();
}

Error Client::Initialize(const Context& ctx) {
  Json result = TRY(conn_->Call(ctx, "initialize", initializeParams(root_, initialization_options_)));
  std::string encoding;
  if (result.is_object()) {
    if (const Json* caps = FindKeyFold(result, "capabilities"); caps && caps->is_object()) {
      if (GetString(*caps, "positionEncoding", &encoding)) encoding.clear();
    }
  }
  encoding_ = encoding.empty() ? "utf-16" : encoding;
  return conn_->Notify(ctx, "initialized", Json::object());
}

void Client::HandleRequest(Conn& conn, int64_t id, const std::string& method, const Json& params) {
  Json result = nullptr;
  if (method == "workspace/configuration") {
    // No settings of ours to offer: one null per item asked for.
    result = Json::array();
    const Json* items = params.is_object() ? FindKeyFold(params, "items") : nullptr;
    if (items && items->is_array()) {
      for (size_t i = 0; i < items->size(); ++i) result.push_back(nullptr);
    }
  }
  (void)conn.Reply(id, result);
}

void Client::HandleNotify(const std::string& method, const Json& params) {
  if (method != "textDocument/publishDiagnostics" || !params.is_object()) return;
  std::string uri;
  int64_t version = 0;
  const Json* version_field = FindKeyFold(params, "version");
  const bool has_version = version_field && !version_field->is_null();
  if (GetString(params, "uri", &uri) || GetInt(params, "version", &version)) return;
  const Json* list = FindKeyFold(params, "diagnostics");
  auto diagnostics = decodeDiagnostics(list ? *list : Json());
  if (!diagnostics) return;
  uri = normalURI(uri);
  const bool empty = diagnostics->empty();
  std::lock_guard lock(mu_);
  ++published_[uri];
  diagnostics_[uri] = std::move(*diagnostics);
  if (has_version) {
    diag_versions_[uri] = version;
  } else if (auto doc = docs_.find(uri); doc != docs_.end()) {
    // Without a version, a list is taken for the text last sent. The first empty
    // one after the text was sent is not: a server may publish one before it has
    // looked at that text at all (the TypeScript server does, its quick syntactic
    // check before its real answer); a later empty one is its report of a clean
    // file.
    if (!empty || unversioned_lists_[uri] > 0) diag_versions_[uri] = doc->second.version;
    ++unversioned_lists_[uri];
  }
}

Result<Json> Client::CallRetry(const Context& ctx, std::string_view method, const Json& params) {
  for (int calls = 1;; ++calls) {
    auto result = conn_->Call(ctx, method, params);
    if (result || !IsContentModified(result.error()) || calls == kMaxCalls) return result;
    if (ctx.WaitFor(timings_.retry_pause)) return Fail(ctx.Err());
  }
}

Result<Json> Client::Query(const Context& ctx, std::string_view method, const std::string& uri,
                           LSPPosition pos) {
  Json params = {{"textDocument", {{"uri", uri}}},
                 {"position", {{"line", pos.line}, {"character", pos.character}}}};
  return CallRetry(ctx, method, params);
}

Result<Json> Client::References(const Context& ctx, const std::string& uri, LSPPosition pos) {
  Json params = {{"textDocument", {{"uri", uri}}},
                 {"position", {{"line", pos.line}, {"character", pos.character}}},
                 {"context", {{"includeDeclaration", true}}}};
  return CallRetry(ctx, "textDocument/references", params);
}

bool Client::Gone() const {
  if (conn_->Terminal()) return true;
  const pid_t pid = Pid();
  if (pid <= 0) return false;
  // Asked without reaping: the process stays a zombie until Close waits for it, so
  // its id cannot have been reused meanwhile.
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return true;
  return info.si_pid == pid;
}

pid_t Client::Pid() const {
  return cmd_ ? cmd_->Pid() : 0;
}

void Client::Close() {
  std::call_once(closed_, [this] {
    if (conn_) {
      // One bound for the whole farewell: a server that ignores shutdown costs
      // this long and no more.
      auto [ctx, cancel] = WithTimeout(Context::Background(), timings_.shutdown);
      (void)conn_->Call(ctx, "shutdown", std::nullopt);
      (void)conn_->Notify(ctx, "exit", std::nullopt);
      cancel();
    }
    if (cmd_ && cmd_->Started()) {
      proc::KillTree(cmd_.get());
      (void)cmd_->Wait();
    }
    // Callers still inside a call see the end of the stream; the connection
    // itself goes with the client.
    if (conn_) conn_->Fail(Error::New("lsp client closed"));
  });
}

}  // namespace kestrune::lsp
