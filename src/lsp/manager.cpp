/*
 * Picks a language by file extension, hands out one shared client per language, and starts that
 * client's server when none is running. A request goes from LanguageFor to ClientFor, which either
 * returns the entry in clients_ or calls Spawn with the lock released. Spawn settles trust first,
 * then the program's path, then the launch details. mu_ guards clients_, starting_ and closed_,
 * while servers_ and options_ are const and read without it. Stopped and Close take clients out of
 * the map under the lock but close them after releasing it.
 */
#include "lsp/manager.h"

#include <sys/stat.h>

#include "base/env.h"
#include "base/filepath.h"
#include "base/format.h"
#include "base/strings.h"
#include "config/roots.h"
#include "config/trust.h"
#include "hostexec/trusted.h"

namespace kestrune::lsp {
namespace {

const Error kErrManagerClosed = Error::New("language server manager closed");

// The text is for display; the attached struct carries the command and hint as separate values for
// code that inspects the error.
Error notInstalled(const ServerDefinition& server) {
  return Error::WithDetail(
      Sprintf("language server %q not found on PATH. Install it: %s", server.command, server.install_hint),
      NotInstalledError{server.command, server.install_hint});
}

Error notTrusted(const ServerDefinition& server, const std::string& reason) {
  return Error::WithDetail(
      Sprintf("language server %q not started: this workspace is not trusted, and %s — to "
              "trust it, %s",
              server.command, reason, config::kHowToTrustWorkspace),
      NotTrustedError{server.command, reason});
}

// Each root is resolved through its symlinks, so path must be a real path too. With root /w,
// /w/a/b gives "a/b" and counts as inside, /w itself gives "." and does too, while /wx gives
// "../wx" and does not. Testing for "../" rather than ".." keeps a child named "..x" inside.
bool insideAny(const std::string& path, const std::vector<std::string>& roots) {
  for (const auto& root : roots) {
    auto real = filepath::EvalSymlinks(root);
    auto rel = filepath::Rel(real ? *real : root, path);
    if (rel && (*rel == "." || (*rel != ".." && !strings::HasPrefix(*rel, "../")))) return true;
  }
  return false;
}

// The tsserver the TypeScript server loads as its own when told of none other:
// typescript/lib/tsserver.js in a node_modules folder beside its program or above
// it, as node resolves a module for it; only one outside the protected roots.
std::optional<std::string> ownTsserver(const std::string& server, const std::vector<std::string>& roots) {
  for (std::string dir = filepath::Dir(server);;) {
    auto real =
        filepath::EvalSymlinks(filepath::Join(dir, "node_modules", "typescript", "lib", "tsserver.js"));
    struct stat st;
    // The resolved path is judged, not the one searched, so a link leading into a protected root
    // is passed over and the search goes on one folder higher.
    if (real && ::stat(real->c_str(), &st) == 0 && S_ISREG(st.st_mode) && !insideAny(*real, roots))
      return *real;
    std::string parent = filepath::Dir(dir);
    // The parent of "/" is "/" itself, which ends the climb.
    if (parent == dir) return std::nullopt;
    dir = std::move(parent);
  }
}

// Where a cloned repository or an installed extension could plant a program of
// the server's name: never a place to run one from.
std::vector<std::string> protectedRoots(const std::string& root, const std::vector<std::string>& extra) {
  std::vector<std::string> roots = extra;
  roots.push_back(root);
  if (auto homes = config::ResolveUserRoots()) {
    roots.push_back(homes->config_home);
    roots.push_back(homes->state_home);
  }
  return roots;
}

}  // namespace

std::shared_ptr<Manager> NewManager(std::string root, std::map<std::string, ServerDefinition> servers,
                                    ManagerOptions options) {
  return std::make_shared<Manager>(std::move(root), std::move(servers), std::move(options));
}

Manager::Manager(std::string root, std::map<std::string, ServerDefinition> servers, ManagerOptions options)
    : root_(std::move(root)),
      servers_(std::move(servers)),
      options_(std::move(options)),
      lifetime_(WithCancel(Context::Background())) {
  for (const auto& [language, server] : servers_) {
    // Keys are lower case, so ".FK" and ".fk" find the same language. If two languages list one
    // extension, the later in map order wins.
    for (const auto& ext : server.extensions) by_extension_[strings::ToLower(ext)] = language;
  }
}

Manager::~Manager() {
  Close();
}

Result<std::string> Manager::LanguageFor(const std::string& abs) const {
  const std::string ext = filepath::Ext(abs);
  auto it = by_extension_.find(strings::ToLower(ext));
  if (it == by_extension_.end()) return Fail(Errorf("no language server configured for %s", ext));
  auto server = servers_.find(it->second);
  // An entry with an empty command counts as not configured.
  if (server == servers_.end() || server->second.command.empty()) {
    return Fail(Errorf("no language server configured for %s files", it->second));
  }
  return it->second;
}

Result<std::shared_ptr<Client>> Manager::ClientFor(const Context& ctx, const std::string& language) {
  // Registered before the lock is taken, since the callback takes it.
  DoneRegistration wake = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    started_.notify_all();
  });
  std::unique_lock lock(mu_);
  std::shared_ptr<Client> dead;
  for (;;) {
    if (closed_) return Fail(kErrManagerClosed);
    if (auto it = clients_.find(language); it != clients_.end()) {
      if (!it->second->Gone()) return it->second;
      // Its server exited or broke the stream: forgotten, and started again.
      dead = std::move(it->second);
      // The dead client leaves the map under the lock, but dead keeps it alive so that closing it
      // can wait until the lock is released.
      clients_.erase(it);
      continue;
    }
    if (!starting_.contains(language)) break;
    // Another request is starting this server: wait for its outcome, then look again.
    started_.wait(lock);
    if (Error err = ctx.Err()) return Fail(err);
  }
  // From here until the erase below, other requests for this language wait. The lock is dropped
  // meanwhile, so requests for other languages, and Close, are not held up by a slow start.
  starting_.insert(language);
  lock.unlock();
  // Reaped before its successor starts.
  if (dead) dead->Close();
  auto client = Spawn(language, servers_.at(language));
  lock.lock();
  starting_.erase(language);
  started_.notify_all();
  // Close may have run while the lock was released. It could not see this client, which was not
  // yet in clients_, so the client must be closed here.
  if (client && closed_) {
    lock.unlock();
    (*client)->Close();
    return Fail(kErrManagerClosed);
  }
  // A failed start is not remembered: the next request tries again.
  if (client) clients_[language] = *client;
  return client;
}

Result<std::shared_ptr<Client>> Manager::Spawn(const std::string&, const ServerDefinition& server) {
  const bool trusted =
      options_.workspace_trusted ? *options_.workspace_trusted : config::IsWorkspaceTrusted(root_);
  UntrustedStart untrusted;
  std::vector<std::string> args = server.args;
  std::map<std::string, std::string> env_additions = server.env;
  if (!trusted) {
    // A refusal ends the start. Otherwise the restricted arguments replace the configured ones
    // entirely, while the environment entries are laid over them and win on equal names.
    untrusted = UntrustedStartFor(server);
    if (!untrusted.refusal.empty()) return Fail(notTrusted(server, untrusted.refusal));
    args = untrusted.args;
    for (const auto& [name, value] : untrusted.env) env_additions[name] = value;
  }
  const std::vector<std::string> env = options_.env ? *options_.env : Environ();
  const std::vector<std::string> roots = protectedRoots(root_, options_.protected_roots);
  auto exe = hostexec::ResolveTrustedExecutable(server.command, env, roots);
  if (!exe) return Fail(notInstalled(server));
  Json initialization_options;
  if (untrusted.pin_tsserver) {
    auto tsserver = ownTsserver(exe->path, roots);
    if (!tsserver) {
      return Fail(
          notTrusted(server, Sprintf("no TypeScript was found beside %s outside the workspace, so the "
                                   "workspace's own tsserver would run; install TypeScript beside the "
                                   "server (%s)",
                                   exe->path, server.install_hint)));
    }
    initialization_options = {{"tsserver", {{"path", *tsserver}}}};
  }
  Launch launch{
      .path = exe->path,
      .args = std::move(args),
      .env_additions = std::move(env_additions),
      .language_id = server.language_id,
      .root = root_,
      .base_env = exe->env,
      .exec_prefix = {},
      .starter = [this](proc::Command& cmd) { return spawner_.Run([&cmd] { return cmd.Start(); }); },
      .timings = options_.timings,
      .initialization_options = std::move(initialization_options)};
  // So that no server outlives this process, also when it crashes.
  if (auto setpriv = hostexec::ResolveTrustedExecutable("setpriv", env, roots)) {
    // The server then runs as "setpriv --pdeathsig KILL -- program args". Where setpriv is not
    // found the prefix stays empty and the program is started directly.
    launch.exec_prefix = {setpriv->path, "--pdeathsig", "KILL", "--"};
  }
  // Bound to the manager's lifetime, not to the asking request's context: the client is shared, so
  // one cancelled request must not end it for the others.
  auto client = Client::Start(lifetime_.ctx, std::move(launch));
  if (!client) return Fail(client.error());
  return std::shared_ptr<Client>(std::move(*client));
}

Error Manager::Stopped(const std::string& language, const std::shared_ptr<Client>& client, Error err) {
  if (!err || !client->Gone()) return err;
  {
    std::lock_guard lock(mu_);
    // Another request may already have put a successor in the map, so the entry goes only if it is
    // still this very client.
    if (auto it = clients_.find(language); it != clients_.end() && it->second == client) clients_.erase(it);
  }
  client->Close();
  return Errorf("language server %q stopped, and starts again at the next request: %w",
                servers_.at(language).command, err);
}

// closed_ is set in the same locked step that empties clients_, so a start finishing later sees it
// and closes its own client. Waiters are woken to find the manager closed, and the spawner stops
// last, after the lifetime is cancelled.
void Manager::Close() {
  std::map<std::string, std::shared_ptr<Client>> clients;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    clients.swap(clients_);
  }
  started_.notify_all();
  for (auto& [language, client] : clients) client->Close();
  // Whatever is still bound to the lifetime (a start in progress) is killed.
  lifetime_.cancel();
  spawner_.Stop();
}

pid_t Manager::ServerPid(const std::string& language) const {
  std::lock_guard lock(mu_);
  auto it = clients_.find(language);
  return it == clients_.end() ? 0 : it->second->Pid();
}

}  // namespace kestrune::lsp
