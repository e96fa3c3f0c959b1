/*
 * Turns a request into a list of proposed install actions by trying readings of its source in a
 * fixed order. plan() tells URLs from existing local paths and package names; planURL() then tries
 * a plugin package, a downloaded file, a GitHub repository and a remote MCP endpoint. The first
 * reading that yields actions wins, so moving a step changes what an ambiguous source becomes.
 */
#include "base/format.h"
#include "base/strings.h"
#include "i18n/shown.h"
#include "installsource/errors.h"
#include "installsource/install_tool.h"
#include "installsource/mcp_json.h"
#include "installsource/names.h"
#include "installsource/skill_scan.h"

namespace kestrune::installsource::detail {
namespace {

bool oneOf(const std::string& kind, std::string_view a, std::string_view b) {
  return kind == a || kind == b;
}

Plan single(Action a) {
  Plan p;
  p.actions.push_back(std::move(a));
  return p;
}

}  // namespace

Result<Plan> installSourceTool::plan(const Context& ctx, const Request& original) const {
  Request req = original;
  // "git:github.com/owner/repo" as written by hand, exactly in this spelling.
  if (const std::string prefix = "git:" + github_.web_host + "/"; req.source.starts_with(prefix)) {
    req.source = "https://" + github_.web_host + "/" + req.source.substr(prefix.size());
  }
  if (isURL(req.source)) return planURL(ctx, req);
  const std::string path = resolvePath(req.source);
  // An existing path wins over a package of the same spelling; the package reading is only for
  // sources that name nothing on disk.
  if (auto info = pathaudit::Stat(path)) return planLocal(path, *info, req);
  if (oneOf(req.kind, "auto", "mcp") && looksLikePackage(req.source)) return single(packageMCPAction(req));
  return Fail(
      newErr(kErrNotReadable, i18n::KeptEnglishError(i18n::text::kInstallSourceUnreadableFmt, req.source)));
}

Result<Plan> installSourceTool::planURL(const Context& ctx, const Request& req) const {
  const std::string download = rawGitHubBlobURL(req.source, github_);
  if (oneOf(req.kind, "auto", "plugin")) {
    auto pkg = planGitHubPluginPackage(ctx, req);
    // An explicit plugin request ends here, even in failure. For "auto" a failed or empty package
    // plan is dropped and the other readings follow.
    if (req.kind == "plugin" || (pkg && !pkg->actions.empty())) return pkg;
  }
  const bool markdown = looksLikeMarkdownURL(download);
  const bool mcp_json = looksLikeMCPJSONURL(download);
  // An address that looks like neither Markdown nor .mcp.json is taken as the server itself, so
  // nothing is downloaded.
  if (req.kind == "mcp" && !markdown && !mcp_json) return single(remoteMCPAction(download, req));
  if (markdown || mcp_json || download != req.source) {
    auto downloaded = planDownloadedURL(ctx, download, req);
    if (downloaded && !downloaded->actions.empty()) return downloaded;
    // Only "auto" may go on after a failed download; a named kind reports that error.
    if (!downloaded && req.kind != "auto") return downloaded;
  }
  if (Plan repo = tryGitHubRepo(ctx, req); !repo.actions.empty()) return repo;
  if (req.kind == "skill") {
    return Fail(
        newErr(kErrKindMismatch, i18n::KeptEnglishError(i18n::text::kInstallURLNotSkillFmt, req.source)));
  }
  if (req.kind == "auto" && !looksLikeRemoteMCPEndpoint(req.source)) {
    return Fail(newErr(kErrKindMismatch,
                       i18n::KeptEnglishError(i18n::text::kInstallURLNotMCPOrSkillFmt, req.source)));
  }
  return single(remoteMCPAction(req.source, req));
}

Result<Plan> installSourceTool::planDownloadedURL(const Context& ctx, const std::string& address,
                                                  const Request& req) const {
  const std::string text = TRY(fetchText(ctx, address));
  if (oneOf(req.kind, "auto", "mcp")) {
    // Text that does not parse as server entries is no error yet: "auto" tries it as a skill next,
    // and "mcp" reaches the mismatch at the end.
    MCPFile file = parseMCPJSON(text);
    if (!file.err && !file.entries.empty()) {
      Plan p;
      for (config::PluginEntry& e : file.entries)
        p.actions.push_back(mcpEntryAction(req, std::move(e), address));
      p.warnings = std::move(file.warnings);
      return p;
    }
  }
  if (oneOf(req.kind, "auto", "skill")) {
    std::string fallback(strings::TrimSpace(req.name));
    if (fallback.empty()) fallback = nameFromURL(address);
    SkillCandidate c = TRY(parseSkillContent(text, fallback, address, req.Strict()));
    return single(skillAction("copy", req, c));
  }
  return Fail(
      newErr(kErrKindMismatch, i18n::KeptEnglishError(i18n::text::kInstallDownloadedNoKindFmt, req.kind)));
}

}  // namespace kestrune::installsource::detail
