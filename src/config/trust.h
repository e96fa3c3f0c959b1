// Workspace trust in loading. A workspace's own files ("kestrune.toml", ".mcp.json")
// may come from a cloned repository, so the values in them that start programs,
// widen permissions or the sandbox, read files outside the workspace, send a
// stored credential (or the account session) to a host the workspace names, or
// choose a model (the one that approves calls in the user's place, or one that
// receives the conversation) take effect only once the user trusts the workspace.
// Until then loading keeps the value the user's own settings give and records what
// it held back in Config::held_back. The trust store plugs in as a WorkspaceTrust;
// without one no workspace is trusted.
//
//   SetWorkspaceTrust(std::make_shared<TrustStore>(...));
//   Config cfg = TRY(LoadForRoot(root));
//   for (const HeldBackValue& v : cfg.held_back) ...   // tell the user
#pragma once

#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"

namespace kestrune::config {

class WorkspaceTrust {
 public:
  virtual ~WorkspaceTrust() = default;
  // root is absolute and cleaned.
  virtual bool IsTrusted(const std::string& root) const = 0;
};

// Sets the process's trust store (nullptr: nothing is trusted) and returns the one it
// replaces.
std::shared_ptr<const WorkspaceTrust> SetWorkspaceTrust(std::shared_ptr<const WorkspaceTrust> trust);

// Whether the workspace at root ("" or "." for the working directory) is trusted.
bool IsWorkspaceTrusted(std::string_view root);

inline constexpr std::string_view kReasonStartsProgram = "starts a program";
inline constexpr std::string_view kReasonWidensPermissions = "widens permissions";
inline constexpr std::string_view kReasonWidensSandbox = "widens the sandbox";
inline constexpr std::string_view kReasonReadsOutside = "reads files outside the workspace";
inline constexpr std::string_view kReasonSendsCredential = "sends a stored credential to a host the workspace names";
inline constexpr std::string_view kReasonSendsData =
    "sends what the model passes it to a host the workspace names";
inline constexpr std::string_view kReasonBypassesProxy = "reaches hosts around the user's proxy";
inline constexpr std::string_view kReasonReplacesPlugin = "replaces a plugin of the same name";
inline constexpr std::string_view kReasonSendsConversation =
    "sends the conversation to a host the workspace names";

// How the user trusts a workspace, for the messages that say what was held back.
inline constexpr std::string_view kHowToTrustWorkspace =
    "run /hooks trust in it, or trust it on the hooks page of the settings";

class TOMLDocument;

namespace detail {

// The guarded values of the record that the project file names, which alone its
// merge can change: what holding back needs of the record before that merge, without
// a copy of all of it.
struct GuardedValues {
  Config values;               // those values; the others are left empty
  std::vector<size_t> guards;  // which guarded values they are
};
void saveGuardedValues(const Config& before, const TOMLDocument& project, GuardedValues& out);

// What an untrusted workspace's project file may not change: each guarded value
// the merge of that file changed in a way it may not is put back to before's value
// and recorded.
void holdBackUntrustedProjectValues(const GuardedValues& before, Config& after, std::string_view root,
                                    const std::string& file, std::vector<HeldBackValue>& held);

// Records a plugin entry of an untrusted workspace's file as held back, for the
// reason its transport gives: a remote server would receive whatever the model
// passes its tools (those that claim to be read-only unasked), any other could start
// a program.
void holdBackUntrustedPlugin(const PluginEntry& entry, const std::string& file,
                             std::vector<HeldBackValue>& held);

// The project providers of an untrusted workspace: one that names an address of an
// origin (scheme, host, port) that no built-in provider, preset or provider of the
// user's names is taken out of the record, since any model of it would send the
// conversation to a host the workspace chose; of the others, one whose addresses
// would take its key anywhere but the exact origins that the built-in providers,
// the presets or the user's own providers of that key use, over https unless the
// host is this machine, gets no key; one that would bypass the user's proxy does not.
void holdBackUntrustedProviders(Config& cfg, const std::map<std::string, std::string>& sources,
                                const std::string& file, std::vector<HeldBackValue>& held);

// root made absolute and cleaned ("" or "." for the working directory).
std::string absWorkspaceRoot(std::string_view root);

// Removes key and every dotted key below it ("network.proxy" takes
// "network.proxy.password" along).
void eraseKeyAndBelow(std::set<std::string>& keys, std::string_view key);

// The summary warning of what was held back, or "" when nothing was.
std::string heldBackWarning(std::string_view root, const std::vector<HeldBackValue>& held);

}  // namespace detail
}  // namespace kestrune::config
