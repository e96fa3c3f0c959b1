/*
 * Plans the install of a plugin package from a local folder or a GitHub repository without
 * installing anything. Both routes parse the package with pluginpkg::ParseDir and describe it
 * through one shared function, so their plans have the same shape. The GitHub route downloads just
 * a manifest, and for one manifest type a hook script, into a short-lived folder for the parser.
 * The name, source, mode, branch and digest set here are what applyInstallPluginPackage later
 * works from, so a change to them must be matched there.
 */
#include <fcntl.h>

#include <algorithm>
#include <filesystem>
#include <utility>

#include "base/filepath.h"
#include "base/format.h"
#include "base/strings.h"
#include "fileutil/file.h"
#include "fileutil/mkdir.h"
#include "i18n/shown.h"
#include "installsource/errors.h"
#include "installsource/github.h"
#include "installsource/install_fs.h"
#include "installsource/install_tool.h"
#include "installsource/plugin_review.h"
#include "pluginpkg/installed.h"
#include "pluginpkg/package.h"

namespace kestrune::installsource::detail {
namespace {

// The source is passed apart from the request because the callers differ: the local route gives
// the parsed package root, the GitHub route the address as requested.
Action pluginPackageAction(const std::string& home, const std::string& source, const Request& req,
                           const pluginpkg::Package& pkg) {
  Action a;
  a.kind = "plugin";
  a.action = "install_plugin_package";
  a.risk_level = "medium";
  a.scope = "global";
  a.name = std::string(strings::TrimSpace(req.name));
  // A name of spaces alone counts as none and falls back to the manifest's. When the request does
  // give a name, nameCheck at install time no longer compares it with the manifest.
  if (a.name.empty()) a.name = pkg.manifest.name;
  a.source = source;
  // Without a home folder the plan is still made, with an empty target and config path; it is
  // applying that refuses.
  if (!home.empty()) {
    a.target = pluginpkg::InstallRoot(home, a.name);
    a.config_path = pluginpkg::StatePath(home);
  }
  // Whatever is not exactly "link", an empty mode included, is planned as a copy.
  a.mode = req.mode == "link" ? "link" : "copy";
  a.skills = pkg.manifest.skills;
  // Sorted so that the order in which the parser lists skills cannot alter the action.
  std::sort(a.skills.begin(), a.skills.end());
  const pluginpkg::CapabilityCount counts = pluginpkg::CapabilityCounts(pkg);
  a.skill_count = static_cast<int64_t>(counts.skills);
  a.hook_count = static_cast<int64_t>(counts.hooks);
  a.tool_count = static_cast<int64_t>(counts.mcp_servers);
  a.manifest_kind = pkg.manifest_kind;
  a.version = pkg.manifest.version;
  a.risk_reasons = {"installs a plugin package that can add skills, hooks, and MCP servers"};
  if (a.mode == "link") a.risk_reasons.push_back("links a plugin package from a mutable local directory");
  if (counts.hooks > 0)
    a.risk_reasons.push_back("registers shell hooks that execute during Kestrune sessions");
  if (counts.mcp_servers > 0)
    a.risk_reasons.push_back("adds MCP servers that can change provider-visible tool schemas");
  // The commands themselves, so the user approves what will run and not a number.
  for (std::string& reason : pluginCommandReasons(pkg)) a.risk_reasons.push_back(std::move(reason));
  // Applying computes this digest again from the staged package and denies the install if the two
  // differ, which ties approval to the content seen here.
  a.content_digests = {pluginManifestDigest(pkg)};
  return a;
}

// A private folder in the system's temporary folder for one fetched manifest, so the
// package parser reads it as it reads any package; removed with everything in it.
class PlanDir {
 public:
  static Result<PlanDir> Make() { return PlanDir(TRY(makeTempDir("kestrune-plugin-plan-"))); }
  // A moved-from std::string need not be empty, so the path is cleared explicitly; otherwise both
  // objects could remove the same folder.
  PlanDir(PlanDir&& other) noexcept : path_(std::exchange(other.path_, "")) {}
  PlanDir& operator=(PlanDir&&) = delete;
  ~PlanDir() {
    // With an error code, a failed removal is ignored instead of thrown out of the destructor.
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

  // O_EXCL lets a given path be written once per folder; a second write to it fails. Parent
  // folders are made first, as "hooks/session-start-codex" needs. Close is returned as well,
  // because a write error may only show up there.
  Error Write(const std::string& rel, std::string_view data, mode_t mode) const {
    const std::string file = filepath::Join(path_, rel);
    TRY(fileutil::MkdirAllPath(filepath::Dir(file), 0755));
    auto f = fileutil::File::Open(file, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
    if (!f) return f.error();
    TRY(f->WriteAll(data));
    return f->Close();
  }

 private:
  explicit PlanDir(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// The package's warnings into the plan, each with the forms the parser gave it, so a
// plan shows them in the window's language as the package's row does once installed.
void takeWarnings(Plan& p, const pluginpkg::Parsed& parsed) {
  // The forms match the warnings by index and may be fewer. They are stored by warning text, so
  // two equal warnings share one entry and the later form stays.
  for (size_t i = 0; i < parsed.warnings.size(); ++i) {
    p.warnings.push_back(parsed.warnings[i]);
    if (i < parsed.warning_forms.size() && !parsed.warning_forms[i].empty())
      p.warning_forms[parsed.warnings[i]] = parsed.warning_forms[i];
  }
}

}  // namespace

Result<Plan> installSourceTool::localPluginPackageAction(const std::string& folder,
                                                         const Request& req) const {
  auto parsed = pluginpkg::ParseDir(folder);
  if (!parsed) return Fail(newErr(kErrNoManifest, parsed.error()));
  Plan p;
  p.actions.push_back(pluginPackageAction(kestrune_home_, parsed->package.root, req, parsed->package));
  takeWarnings(p, *parsed);
  return p;
}

// Goes through the branches in order and, within each, tries the native manifest before the Codex
// one; the first that downloads and parses becomes the plan. With two branches that is up to four
// attempts. Failed downloads and parses are kept as warnings in the plan that finally succeeds.
Result<Plan> installSourceTool::planGitHubPluginPackage(const Context& ctx, const Request& req) const {
  auto repo = parseGitHubRepoSource(req.source, github_);
  if (!repo) {
    return Fail(newErr(kErrKindMismatch,
                       i18n::KeptEnglishError(i18n::text::kInstallPluginURLNotGitHubFmt, req.source)));
  }
  Plan p;
  for (const std::string& branch : repo->branches()) {
    for (std::string_view manifest : {pluginpkg::kNativeManifest, pluginpkg::kCodexManifest}) {
      const std::string url =
          githubRawAddress(github_, *repo, branch, joinURLPath({repo->path, std::string(manifest)}));
      auto text = fetchText(ctx, url);
      if (!text) {
        AddWarning(p.warnings, p.warning_forms,
                   i18n::KeptEnglishError(i18n::text::kWarningAboutFmt, url, text.error()));
        continue;
      }
      // A new folder for each attempt keeps a manifest that failed to parse from being found again
      // when the next one is tried.
      auto dir = PlanDir::Make();
      // Trouble with the local disk ends planning, since another branch or manifest would not cure
      // it.
      if (!dir) return Fail(dir.error());
      TRY(dir->Write(std::string(manifest), *text, 0644));
      if (strings::EqualFold(manifest, pluginpkg::kCodexManifest)) {
        // The session-start hook that such packages carry beside their manifest.
        const std::string hook =
            githubRawAddress(github_, *repo, branch, joinURLPath({repo->path, "hooks/session-start-codex"}));
        // Written before parsing so that ParseDir can see it beside the manifest. The script is
        // optional: if it cannot be fetched, planning goes on without a warning.
        if (auto body = fetchText(ctx, hook)) (void)dir->Write("hooks/session-start-codex", *body, 0755);
      }
      auto parsed = pluginpkg::ParseDir(dir->path());
      if (!parsed) {
        AddWarning(p.warnings, p.warning_forms,
                   i18n::KeptEnglishError(i18n::text::kWarningAboutFmt, url, parsed.error()));
        continue;
      }
      takeWarnings(p, *parsed);
      p.actions.push_back(pluginPackageAction(kestrune_home_, req.source, req, parsed->package));
      // Applying clones this branch, so the staged manifest is compared with one from the same
      // place.
      p.actions.back().branch = branch;
      return p;
    }
  }
  return Fail(newErr(kErrNoManifest, i18n::KeptEnglishError(i18n::text::kInstallNoPluginManifestInRepoFmt,
                                                            repo->owner, repo->repo)));
}

}  // namespace kestrune::installsource::detail
