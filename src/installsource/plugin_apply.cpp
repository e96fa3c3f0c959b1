// Installing a plugin package from a local folder or a shallow clone of a GitHub
// repository, and removing one. The package must still be the one planned: its
// name, and its manifest with every hook and MCP server, as the plan identity bound
// them. Same-name installs are serialised by a lock beside the install root, so the
// leftovers of one that died are put right before the next begins.
#include <sys/stat.h>

#include "base/env.h"
#include "base/filepath.h"
#include "base/format.h"
#include "base/strings.h"
#include "config/lock.h"
#include "fileutil/sibling.h"
#include "hostexec/trusted.h"
#include "i18n/shown.h"
#include "installsource/errors.h"
#include "installsource/github.h"
#include "installsource/install_fs.h"
#include "installsource/install_tool.h"
#include "installsource/install_txn.h"
#include "installsource/plugin_review.h"
#include "installsource/plugin_stage.h"
#include "installsource/skill_actions.h"
#include "pluginpkg/install_journal.h"
#include "pluginpkg/installed.h"
#include "proc/command.h"

namespace kestrune::installsource::detail {
namespace {

// Runs the preparation's cleanup when the install returns, whichever way.
class CleanupGuard {
 public:
  explicit CleanupGuard(std::function<void()> fn) : fn_(std::move(fn)) {}
  CleanupGuard(const CleanupGuard&) = delete;
  CleanupGuard& operator=(const CleanupGuard&) = delete;
  ~CleanupGuard() {
    if (fn_) fn_();
  }

 private:
  std::function<void()> fn_;
};

Error nameCheck(const std::string& planned, const std::string& found, const Request& req,
                const i18n::Text& what) {
  if (!strings::TrimSpace(req.name).empty() || found == planned) return {};
  return newErr(kErrInvalidManifest,
                i18n::KeptEnglishError(i18n::text::kInstallPlannedNameFmt, planned, what, found));
}

Error manifestCheck(const Action& a, const pluginpkg::Package& staged) {
  if (a.content_digests.empty() || pluginManifestDigest(staged) == a.content_digests.front()) return {};
  return newErr(kErrHostDenied, i18n::KeptEnglishError(i18n::text::kInstallPluginNotPlannedFmt, a.name));
}

// How git ended, in the reader's language where it is a plain exit; git's own words
// beside it stay as git wrote them.
Error cloneEnd(const Error& err) {
  if (const auto* exit = err.As<proc::ExitError>(); exit != nullptr && exit->status.signal == 0)
    return i18n::KeptEnglishError(i18n::text::kInstallGitExitStatusFmt, exit->status.code);
  return err;
}

std::vector<std::string> cloneArgs(const GitHubRepoSource& repo, const std::string& branch,
                                   const GitHubHosts& hosts, const std::string& dir) {
  std::vector<std::string> args = {"-c", "core.hooksPath=", "clone", "--depth=1", "--no-tags"};
  if (!branch.empty()) {
    args.push_back("--branch");
    args.push_back(branch);
  }
  args.push_back(Sprintf("https://%s/%s/%s.git", hosts.web_host, repo.owner, repo.repo));
  args.push_back(dir);
  return args;
}

}  // namespace

Result<PreparedSource> installSourceTool::preparePluginSource(const Context& ctx, std::string_view source,
                                                              const std::string& branch) const {
  std::string s(strings::TrimSpace(source));
  const std::string git_form = "git:" + github_.web_host + "/";
  if (s.starts_with(git_form)) s = "https://" + github_.web_host + "/" + s.substr(git_form.size());
  if (!isURL(s)) return PreparedSource{resolvePath(s), nullptr};
  auto repo = parseGitHubRepoSource(s, github_);
  if (!repo)
    return Fail(
        newErr(kErrKindMismatch, i18n::KeptEnglishError(i18n::text::kInstallPluginURLNotGitHubFmt, s)));

  const std::string dir = TRY(makeTempDir("kestrune-plugin-"));
  auto cleanup = [dir] { (void)removeTree(dir); };
  auto git = hostexec::ResolveTrustedExecutable("git", Environ(), {root_, kestrune_home_, dir});
  if (!git) {
    cleanup();
    return Fail(
        newErr(kErrNotReadable, i18n::KeptEnglishError(i18n::text::kInstallGitUnavailableFmt, git.error())));
  }
  // The branch planning read the manifest from, never whatever is the default now.
  const std::string ref = branch.empty() ? repo->branch : branch;
  proc::Command cmd(ctx, git->path, cloneArgs(*repo, ref, github_, dir));
  cmd.env = hostexec::SanitizeGitEnvironment(git->env);
  proc::Command::OutputResult out = cmd.CombinedOutput();
  if (out.err) {
    cleanup();
    return Fail(newErr(kErrNotReadable,
                       i18n::KeptEnglishError(i18n::text::kInstallGitCloneFailedFmt, cloneEnd(out.err),
                                              std::string(strings::TrimSpace(out.output)))));
  }
  return PreparedSource{repo->path.empty() ? dir : filepath::Join(dir, repo->path), cleanup};
}

Error installSourceTool::applyInstallPluginPackage(const Context& ctx, Action& a, const Request& req) const {
  if (kestrune_home_.empty())
    return newErr(kErrNotReadable, i18n::KeptEnglishError(i18n::text::kInstallPluginNeedsHome));
  if (!pluginpkg::IsValidName(a.name))
    return newErr(kErrInvalidManifest,
                  i18n::KeptEnglishError(i18n::text::kInstallInvalidPluginNameFmt, a.name));
  const std::string root = pluginpkg::InstallRoot(kestrune_home_, a.name);
  PreparedSource prepared = TRY(preparePluginSource(ctx, a.source, a.branch));
  CleanupGuard cleanup(std::move(prepared.cleanup));
  auto parsed = pluginpkg::ParseDir(prepared.dir);
  if (!parsed) return newErr(kErrInvalidManifest, parsed.error());
  TRY(nameCheck(a.name, parsed->package.manifest.name, req, i18n::text::kInstallNameOfSourceNow));
  if (a.mode == "link" && !isLinkTargetSafe(prepared.dir, home_, root_)) {
    return newErr(kErrLinkEscapes, i18n::KeptEnglishError(i18n::text::kInstallPluginLinkOutsideFmt,
                                                          prepared.dir, root_, home_));
  }
  return config::WithFileWriteLock(pluginpkg::NameLockPath(kestrune_home_, a.name), [&]() -> Error {
    TRY(pluginpkg::RecoverName(kestrune_home_, a.name));
    auto check = [&](const pluginpkg::Package& staged) -> Error {
      TRY(nameCheck(a.name, staged.manifest.name, req, i18n::text::kInstallNameOfStaged));
      return manifestCheck(a, staged);
    };
    const std::string recorded_root =
        a.mode == "link" ? prepared.dir : pluginpkg::RelativeRoot(kestrune_home_, root);
    auto record = [&](const pluginpkg::Package& staged) {
      return pluginpkg::JournaledRecord{a.name,
                                        a.source,
                                        recorded_root,
                                        staged.manifest.version,
                                        staged.manifest.description,
                                        staged.manifest_kind};
    };
    StagedPlugin staged =
        TRY(stagePluginInstall(kestrune_home_, prepared.dir, root, req.replace, a.mode, check, record));
    a.warnings.insert(a.warnings.end(), staged.warnings.begin(), staged.warnings.end());
    const pluginpkg::Manifest& m = staged.package.manifest;
    Error recorded = installStep("record");
    if (!recorded) {
      recorded = pluginpkg::Upsert(kestrune_home_, a.name, a.source, recorded_root, m.version, m.description,
                                   staged.package.manifest_kind, true);
    }
    if (recorded) {
      if (Error rollback = staged.tx.Rollback())
        return Join({recorded, Errorf("restore prior plugin package: %w", rollback)});
      return recorded;
    }
    if (Error err = staged.tx.Commit()) {
      AddWarning(a.warnings, a.warning_forms,
                 i18n::KeptEnglishError(i18n::text::kInstallPluginBackupNotRemovedFmt, err));
    }
    pluginpkg::Package installed = staged.package;
    installed.root = root;
    const pluginpkg::CapabilityCount counts = pluginpkg::CapabilityCounts(installed);
    a.target = root;
    a.manifest_kind = installed.manifest_kind;
    a.version = m.version;
    a.skill_count = static_cast<int64_t>(counts.skills);
    a.hook_count = static_cast<int64_t>(counts.hooks);
    a.tool_count = static_cast<int64_t>(counts.mcp_servers);
    return {};
  });
}

Error installSourceTool::applyRemovePluginPackage(Action& a, const Request&) const {
  if (kestrune_home_.empty())
    return newErr(kErrNotReadable, i18n::KeptEnglishError(i18n::text::kInstallPluginRemovalNeedsHome));
  if (!pluginpkg::IsValidName(a.name)) return removePluginPackage(a.name, "");
  const std::string root = pluginpkg::InstallRoot(kestrune_home_, a.name);
  // Nothing is made on disk for a name that was never installed.
  if (!TRY(occupied(filepath::Dir(root)))) return removePluginPackage(a.name, root);
  return config::WithFileWriteLock(pluginpkg::NameLockPath(kestrune_home_, a.name), [&]() -> Error {
    TRY(pluginpkg::RecoverName(kestrune_home_, a.name));
    return removePluginPackage(a.name, root);
  });
}

Error installSourceTool::removePluginPackage(const std::string& name, const std::string& install_root) const {
  pluginpkg::FoundPlugin found = TRY(pluginpkg::FindInstalled(kestrune_home_, name));
  if (!found.found) return {};
  const std::string folder = pluginpkg::ResolveRoot(kestrune_home_, found.plugin.root);
  std::vector<std::string> servers;
  if (on_disconnect_) {
    if (auto parsed = pluginpkg::ParseDir(folder)) {
      for (const auto& [server, _] : parsed->package.manifest.mcp_servers) servers.push_back(server);
    }
  }
  // What goes with the record: the package's folder when it lies in the plugins
  // folder (a linked package's own folder is the user's and stays), and the link
  // standing for a linked package.
  const std::string plugins = pluginpkg::PluginsDir(kestrune_home_);
  std::vector<std::string> doomed;
  auto rel = filepath::Rel(plugins, folder);
  if (rel && *rel != "." && *rel != ".." && !rel->starts_with("../")) doomed.push_back(folder);
  if (!install_root.empty() && install_root != folder) {
    struct stat st;
    if (lstat(install_root.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) doomed.push_back(install_root);
  }
  // Journalled first, so that a crash anywhere below is finished by the next recovery
  // instead of leaving a record without its package or a package without its record.
  // With nothing on disk to go, dropping the record is one atomic step of its own.
  const bool journaled = !doomed.empty() && !install_root.empty();
  if (journaled) {
    TRY(installStep("remove-journal"));
    TRY(pluginpkg::JournalRemoval(kestrune_home_, name, doomed));
  }
  TRY(installStep("remove-record"));
  TRY(pluginpkg::Remove(kestrune_home_, name));
  for (const std::string& server : servers) (void)on_disconnect_(server);
  TRY(installStep("remove-folder"));
  for (const std::string& path : doomed) {
    TRY(journaled ? fileutil::RemoveTreeAtomically(path, name, pluginpkg::kRemovingSibling)
                  : removeTree(path));
  }
  return journaled ? pluginpkg::ClearJournal(kestrune_home_, name) : Error();
}

}  // namespace kestrune::installsource::detail
