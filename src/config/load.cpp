#include "config/load.h"

#include "base/filepath.h"
#include "base/log.h"
#include "base/strings.h"
#include "config/credentials.h"
#include "config/decode.h"
#include "config/dotenv.h"
#include "config/effort.h"
#include "config/layering.h"
#include "config/mcp_command.h"
#include "config/mcp_file.h"
#include "config/migrations.h"
#include "config/normalize.h"
#include "config/paths.h"
#include "config/plugin_packages.h"
#include "config/pricing.h"
#include "config/roots.h"
#include "config/trust.h"
#include "config/workspace_file.h"
#include "i18n/shown.h"

namespace kestrune::config {
namespace {

std::string configFileInRoot(const std::string& root, std::string_view name) {
  return detail::workspaceFile(root, name);
}

std::string AutoPlanOnOff(std::string_view mode) {
  return detail::oneOf(detail::normalized(mode), {"on", "ask"}) ? "on" : "off";
}

void AttachExpansion(Config& cfg, const std::optional<StringMap>& env) {
  cfg.expansion_env = env.value_or(StringMap{});
  for (PluginEntry& p : cfg.plugins) {
    p.expansion_env = cfg.expansion_env;
    p.workspace_root = cfg.workspace_root;
  }
}

// The keys that keep the value of the defaults and the user file whatever the
// project file says.
struct UserOnlyValues {
  int64_t max_steps;
  int64_t planner_max_steps;
  MemoryCompilerConfig memory_compiler;
  KnowledgeConfig knowledge;

  explicit UserOnlyValues(const Config& c)
      : max_steps(c.agent.max_steps),
        planner_max_steps(c.agent.planner_max_steps),
        memory_compiler(c.agent.memory_compiler),
        knowledge(c.knowledge) {}
  void Restore(Config& c) const {
    c.agent.max_steps = max_steps;
    c.agent.planner_max_steps = planner_max_steps;
    c.agent.memory_compiler = memory_compiler;
    c.knowledge = knowledge;
  }
};

// The defaults apart from their providers, which a load copies only when no file
// names any.
struct SplitDefaults {
  Config rest;
  std::vector<ProviderEntry> providers;
};

const SplitDefaults& Defaults() {
  static const SplitDefaults defaults = [] {
    SplitDefaults d{Default(), {}};
    d.providers = std::move(d.rest.providers);
    d.rest.providers.clear();
    return d;
  }();
  return defaults;
}

void WarnKeyringOnce() {
  static std::once_flag warned;
  std::call_once(warned, [] { log::Warn(kKeyringUnavailableWarning); });
}

// One load: the files it reads and what it learns on the way.
class RootLoad {
 public:
  explicit RootLoad(std::string root)
      : root_(std::move(root)),
        user_(UserConfigPath()),
        project_(configFileInRoot(root_, "kestrune.toml")),
        mcp_(configFileInRoot(root_, ".mcp.json")),
        trusted_(IsWorkspaceTrusted(root_)) {}

  Result<Config> Run() {
    // The workspace .env for expansion only once the workspace is trusted: a cloned
    // repository's .env must not fill the user's own references.
    const std::optional<StringMap> expansion =
        trusted_ ? detail::loadProjectDotEnvForExpansion(root_) : std::nullopt;
    Config cfg = Defaults().rest;
    cfg.workspace_root = detail::absWorkspaceRoot(root_);
    AttachExpansion(cfg, expansion);
    InstalledPluginPackages packages = detail::loadInstalledPluginPackages();
    package_servers_ = detail::installedPluginServerNames(packages);
    if (Error err = DecodeFiles(cfg)) {
      // A load whose files fail leaves the credential store as it was.
      detail::loadCredentialStoreForNames(Fail(err), nullptr);
      return Fail(err);
    }
    LoadCredentials();
    TRY(MergeLists(cfg));
    MergeMCPServers(cfg);
    (void)detail::mergeInstalledPluginPackages(cfg, std::move(packages));
    for (PluginEntry& p : cfg.plugins) p = NormalizePluginCommandLine(std::move(p)).entry;
    detail::applyLoadMigrations(cfg);
    cfg.agent.auto_plan = user_auto_plan_;
    cfg.credentials_store = store_;
    AttachExpansion(cfg, expansion);
    detail::resolveProviderCredentialsForRoot(root_, cfg, &credentials_file_);
    Record(cfg);
    return cfg;
  }

 private:
  // Each file is decoded once, over the record, with its plugins and providers kept
  // apart for their merges, which follow their own rules. The credential names come
  // from what the files say before an untrusted workspace's values are held back.
  Error DecodeFiles(Config& cfg) {
    lists_.reserve(2);                                         // the layers point into it
    if (!user_.empty()) TRY(DecodeFile(cfg, user_, nullptr));  // a failure fails the whole load
    store_ = detail::credentialsStoreModeFor(cfg.credentials_store);
    user_auto_plan_ = AutoPlanOnOff(cfg.agent.auto_plan);
    const UserOnlyValues user_only(cfg);
    std::optional<detail::GuardedValues> before;  // untrusted only: what the project file may not change
    if (const detail::TOMLFileSet::File& f = files_.Get(project_); !trusted_ && f.doc) {
      detail::saveGuardedValues(cfg, *f.doc, before.emplace());
    }
    TRY(DecodeFile(cfg, project_, &project_keys_));
    // Without providers in either file the defaults' providers stay, and so do their keys.
    providers_ = detail::mergeProviders(layers_);
    names_ = detail::credentialEnvNames(providers_.defined ? providers_.providers : Defaults().providers, cfg.bot);
    user_only.Restore(cfg);
    if (before) {
      const size_t first = held_.size();
      detail::holdBackUntrustedProjectValues(*before, cfg, root_, project_, held_);
      // What was put back is the user's value again, and reads as the user's.
      for (size_t i = first; i < held_.size(); ++i) detail::eraseKeyAndBelow(project_keys_, held_[i].key);
    }
    return {};
  }

  Error DecodeFile(Config& cfg, const std::string& path, std::set<std::string>* keys) {
    const detail::TOMLFileSet::File& f = files_.Get(path);
    if (f.missing) return {};
    if (f.err) return f.err;
    TOMLLists& lists = lists_.emplace_back();
    if (Error err = DecodeTOMLLayer(*f.doc, cfg, keys, lists)) return i18n::SayError(i18n::text::kConfigFileFmt, path, err);
    layers_.push_back({path, f.scope, &lists});
    providers_named_ = providers_named_ || f.doc->Defines("providers");
    // The record holds this file's list until the next file names it.
    if (f.doc->Defines("desktop.provider_access")) access_.push_back(cfg.desktop.provider_access);
    return {};
  }

  // The credential store for the names the workspace refers to.
  void LoadCredentials() {
    credential_names_.insert(names_->begin(), names_->end());
    credentials_file_ = detail::readCredentialsFile();
    detail::loadCredentialStoreForNames(names_, &credentials_file_);
    for (std::string& name : Credentials().Names()) credential_names_.insert(std::move(name));
  }

  Error MergeLists(Config& cfg) {
    mcp_servers_ = TRY(detail::loadMCPJSON(mcp_));
    ReservePluginNames();
    const detail::PluginAdmit admit = [this](PluginEntry& e, std::string_view scope,
                                             const std::string& path) {
      return scope == detail::kScopeUser ||
             (!TakesReservedName(e, path, true) && AdmitWorkspacePlugin(e, path));
    };
    cfg.plugins = detail::mergePlugins(layers_, admit);
    if (providers_.defined) {
      cfg.providers = std::move(providers_.providers);
      cfg.provider_sources = std::move(providers_.sources);
      cfg.shadowed_project_providers = std::move(providers_.shadowed);
      if (!trusted_) detail::holdBackUntrustedProviders(cfg, cfg.provider_sources, project_, held_);
    } else if (!providers_named_) {
      cfg.providers = Defaults().providers;
    }  // "providers = []" leaves the list empty, as decoding it would
    std::vector<const std::vector<std::string>*> access;
    for (const std::vector<std::string>& names : access_) access.push_back(&names);
    detail::MergedProviderAccess merged = detail::mergeProviderAccess(access);
    if (merged.defined) cfg.desktop.provider_access = std::move(merged.names);
    return {};
  }

  void MergeMCPServers(Config& cfg) {
    std::set<std::string> taken;
    for (const PluginEntry& p : cfg.plugins) taken.insert(p.name);
    cfg.plugins.reserve(cfg.plugins.size() + mcp_servers_.size());
    for (PluginEntry& e : mcp_servers_) {
      if (taken.contains(e.name) || TakesReservedName(e, mcp_, false) || !AdmitWorkspacePlugin(e, mcp_))
        continue;
      taken.insert(e.name);
      cfg.plugins.push_back(std::move(e));
    }
  }

  // In an untrusted workspace no entry of its files takes the name of one of the
  // user's own plugins or installed packages' servers, so the user's permission rules
  // for that server's tools never approve another's; nor does a "kestrune.toml"
  // plugin take the name of a ".mcp.json" server.
  void ReservePluginNames() {
    if (trusted_) return;
    reserved_ = package_servers_;
    for (const PluginEntry& e : mcp_servers_) mcp_names_.insert(e.name);
    for (const detail::FileLists& layer : layers_) {
      if (layer.scope != detail::kScopeUser) continue;
      for (const PluginEntry& p : layer.lists->plugins) reserved_.insert(p.name);
    }
  }

  // Untrusted: true, and recorded, when the entry would take a reserved name.
  bool TakesReservedName(const PluginEntry& e, const std::string& path, bool mcp_names_too) {
    const bool reserved = reserved_.contains(e.name) || (mcp_names_too && mcp_names_.contains(e.name));
    if (trusted_ || !reserved) return false;
    held_.push_back({"plugins." + e.name, path, std::string(kReasonReplacesPlugin)});
    return true;
  }

  // A plugin of the workspace's own files never expands a credential, and is used
  // only in a trusted workspace, remote ones too: a server the repository names must
  // not receive what the model passes it before the user has trusted the workspace.
  bool AdmitWorkspacePlugin(PluginEntry& e, const std::string& path) {
    e.withheld_names = credential_names_;
    e.expansion_scope = trusted_ ? ValueScope::kProject : ValueScope::kUntrustedProject;
    if (!trusted_) detail::holdBackUntrustedPlugin(e, path, held_);
    return trusted_;
  }

  void Record(Config& cfg) {
    cfg.project_keys = std::move(project_keys_);
    cfg.credential_names = std::move(credential_names_);
    cfg.workspace_trusted = trusted_;
    if (std::string warning = detail::heldBackWarning(root_, held_); !warning.empty()) {
      cfg.load_warnings.push_back(std::move(warning));
    }
    cfg.held_back = std::move(held_);
    if (cfg.credentials_store == "keyring") {
      WarnKeyringOnce();
      cfg.load_warnings.emplace_back(kKeyringUnavailableWarning);
    }
  }

  const std::string root_;
  const std::string user_;
  const std::string project_;
  const std::string mcp_;
  const bool trusted_;
  detail::TOMLFileSet files_;
  detail::CredentialsFile credentials_file_;      // read once for the store and the resolver
  std::vector<TOMLLists> lists_;                  // each file's own plugins and providers
  std::vector<detail::FileLists> layers_;         // the files that were read, in order
  std::vector<std::vector<std::string>> access_;  // the provider access lists the files set
  detail::MergedProviders providers_;
  Result<std::vector<std::string>> names_;  // the credentials the files refer to
  std::string store_;                       // the credential store mode
  std::string user_auto_plan_ = "off";
  bool providers_named_ = false;  // some file sets "providers"
  std::set<std::string> project_keys_;
  std::set<std::string> credential_names_;
  std::vector<HeldBackValue> held_;
  std::vector<PluginEntry> mcp_servers_;
  std::set<std::string> package_servers_;
  std::set<std::string> reserved_;   // untrusted: the user's plugin names
  std::set<std::string> mcp_names_;  // untrusted: the .mcp.json server names
};

// The values of a workspace's file loaded for editing stay as written, to be saved
// back, but read as that workspace's values: they never expand a credential.
void MarkWorkspaceValues(Config& cfg, const std::string& root, std::set<std::string> keys,
                         detail::TOMLFileSet& files) {
  cfg.project_keys = std::move(keys);
  cfg.workspace_trusted = IsWorkspaceTrusted(root);
  cfg.workspace_root = detail::absWorkspaceRoot(root);
  if (Result<std::vector<std::string>> names = detail::credentialEnvNamesForRoot(root, files)) {
    cfg.credential_names.insert(names->begin(), names->end());
  }
  for (std::string& name : Credentials().Names()) cfg.credential_names.insert(std::move(name));
  for (PluginEntry& p : cfg.plugins) {
    p.withheld_names = cfg.credential_names;
    p.expansion_scope = cfg.workspace_trusted ? ValueScope::kProject : ValueScope::kUntrustedProject;
    p.workspace_root = cfg.workspace_root;
  }
}

}  // namespace

Result<Config> LoadForRoot(std::string_view root) {
  const detail::PinnedUserRoots pinned(TRY(ResolveUserRoots()));
  std::string clean = root.empty() || root == "." ? "." : filepath::Clean(root);
  detail::WorkspaceDirScope workspace(filepath::Dir(configFileInRoot(clean, "kestrune.toml")));
  return RootLoad(std::move(clean)).Run();
}

Config LoadForEdit(const std::string& path) {
  Result<Config> cfg = detail::loadForEditStrict(path, true);
  if (cfg) return std::move(*cfg);
  log::Warn("config: load for edit failed, using defaults", {{"path", path}, {"err", cfg.error()}});
  detail::loadDotEnvForEditPath(path);
  Config defaults = Default();
  detail::normalizeConfigForEdit(defaults);
  return defaults;
}

Config LoadForEditWithoutCredentials(const std::string& path) {
  Result<Config> cfg = detail::loadForEditStrict(path, false);
  if (cfg) return std::move(*cfg);
  log::Warn("config: load for edit failed, using defaults", {{"path", path}, {"err", cfg.error()}});
  Config defaults = Default();
  detail::normalizeConfigForEdit(defaults);
  return defaults;
}

Result<Config> DecodeForEditStrictWithoutCredentials(std::string_view bytes) {
  Config cfg = Default();
  if (!bytes.empty()) TRY(DecodeTOML(bytes, cfg));
  detail::normalizeConfigForEdit(cfg);
  return cfg;
}

namespace detail {

Result<Config> loadForEditStrict(const std::string& path, bool load_credentials) {
  if (load_credentials) loadDotEnvForEditPath(path);
  Config cfg = Default();
  TOMLFileSet files;
  std::set<std::string> keys;
  TRY(mergeFile(cfg, path, files, &keys));
  normalizeConfigForEdit(cfg);
  if (!isUserConfigPath(path)) MarkWorkspaceValues(cfg, filepath::Dir(path), std::move(keys), files);
  return cfg;
}

void normalizeConfigForEdit(Config& cfg) {
  for (PluginEntry& p : cfg.plugins) p = NormalizePluginCommandLine(std::move(p)).entry;
  normalizeLegacyEffort(cfg);
  normalizeLegacyMCPTiers(cfg);
  normalizeLegacyMimoCustomProviders(cfg);
  normalizeLegacyProviderModels(cfg);
  normalizeDesktopOfficialProviderAccess(cfg);
  applyDeepSeekOfficialDefaultPricing(&cfg);
  backfillDeepSeekOfficialPrices(cfg);
  for (ProviderEntry& p : cfg.providers) normalizeProviderEffortFields(p);
}

void loadDotEnvForEditPath(std::string_view raw) {
  const std::string_view path = strings::TrimSpace(raw);
  if (path.empty() || isUserConfigPath(path)) {
    (void)loadDotEnvForRoot(".");
  } else {
    (void)loadDotEnvForRoot(filepath::Dir(path));
  }
}

std::string userAutoPlanMode() {
  Config cfg = Default();
  if (const std::string user = UserConfigPath(); !user.empty()) (void)mergeFile(cfg, user);
  return AutoPlanOnOff(cfg.agent.auto_plan);
}

}  // namespace detail
}  // namespace kestrune::config
