/*
 * Plans installs from a GitHub repository by reading its contents listings and raw files over
 * HTTP, without a clone. tryGitHubRepo() parses the address and goes through the candidate
 * branches, looking on each for .mcp.json in the start folder and then for skills through
 * planGitHubSkillRepo(). That method runs a RepoWalk, which lists folders with
 * fetchGitHubContents() and downloads Markdown files. Failures on one branch become warnings that
 * travel with the plan, so a later branch can still succeed.
 */
#include <algorithm>
#include <cctype>

#include "base/filepath.h"
#include "base/format.h"
#include "base/json_table.h"
#include "base/strings.h"
#include "i18n/said_forms.h"
#include "installsource/errors.h"
#include "installsource/github.h"
#include "installsource/install_tool.h"
#include "installsource/skill_scan.h"
#include "netclient/url.h"

namespace kestrune::installsource::detail {
namespace {

// The start folder is depth 0, so 1/2/3/SKILL.md is found and 1/2/3/4/SKILL.md is not.
constexpr int kMaxRepoWalkDepth = 3;

constexpr auto kEntryFields = json::Fields(json::Field{"name", &GitHubContentEntry::name},
                                           json::Field{"path", &GitHubContentEntry::path},
                                           json::Field{"type", &GitHubContentEntry::type},
                                           json::Field{"download_url", &GitHubContentEntry::download_url});

// Bytes outside the unreserved set (and, in a path, "/") as %XX.
std::string escape(std::string_view s, bool keep_slash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The bytes must be unsigned: a negative char would be undefined for isalnum and would index
  // kHex out of range. The two bytes C3 A9 become %C3%A9.
  for (unsigned char c : s) {
    if (std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_' || c == '~' || (keep_slash && c == '/')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Go's path.Base and path.Dir of a repository path.
std::string repoBase(std::string_view p) {
  return std::string(p.substr(p.rfind('/') == std::string_view::npos ? 0 : p.rfind('/') + 1));
}
std::string repoDir(std::string_view p) {
  // "skills/a/SKILL.md" gives "skills/a", and a name without a slash gives ".", which file() reads
  // as the repository's top.
  const size_t slash = p.rfind('/');
  return slash == std::string_view::npos ? "." : std::string(p.substr(0, slash));
}

Result<std::vector<GitHubContentEntry>> decodeListing(const std::string& text, const std::string& address) {
  auto doc = ParseJson(text);
  std::vector<GitHubContentEntry> out;
  Error err = doc ? Error{} : doc.error();
  if (doc && doc->is_array()) {
    for (const Json& item : *doc) {
      GitHubContentEntry e;
      // The assignment in the condition is meant: one entry that does not decode ends the loop,
      // and the partial list is cleared below instead of being returned.
      if ((err = json::Decode(item, &e, kEntryFields, "contents entry"))) break;
      out.push_back(std::move(e));
    }
    if (!err) return out;
    out.clear();
  }
  // A file's address answers with the file's own entry.
  if (doc) {
    GitHubContentEntry e;
    err = json::Decode(*doc, &e, kEntryFields, "contents entry");
    if (!err) return std::vector<GitHubContentEntry>{std::move(e)};
  }
  return Fail(newErr(kErrInvalidManifest, Sprintf("%s: invalid GitHub contents response: %v", address, err)));
}

// The depth-first walk of one branch's skill files.
struct RepoWalk {
  // These are references to the caller's objects, so a walk must not outlive the
  // planGitHubSkillRepo() call that builds it.
  const installSourceTool& tool;
  const Context& ctx;
  const std::string& branch;
  const Request& req;
  const GitHubRepoSource& repo;
  std::vector<SkillCandidate> found;
  std::vector<std::string> warnings;
  std::map<std::string, std::map<std::string, std::string>> warning_forms;

  Error dir(const std::string& folder, int depth) {
    // Checked before the listing, so a folder that is too deep costs no request.
    if (depth > kMaxRepoWalkDepth) return {};
    // A listing that fails ends the whole walk through TRY at each level, unlike a file that fails
    // to download, which file() only warns about.
    std::vector<GitHubContentEntry> entries =
        TRY(tool.fetchGitHubContents(ctx, branch, folder, repo.owner, repo.repo));
    // Sorting by path makes the order of requests, warnings and finds independent of the order the
    // server lists in.
    std::stable_sort(
        entries.begin(), entries.end(),
        [](const GitHubContentEntry& a, const GitHubContentEntry& b) { return a.path < b.path; });
    for (const GitHubContentEntry& e : entries) {
      // The check runs before each entry, whatever its type. A walk may therefore end with exactly
      // the limit, but one more entry after that fails it, and planGitHubSkillRepo() then returns
      // no actions.
      if (found.size() >= kMaxScannedSkills) {
        return newErr(kErrInvalidManifest,
                      Sprintf("too many skills under GitHub repo; limit is %d", kMaxScannedSkills));
      }
      if (e.type == "dir" && !skipSkillRepoDir(e.name)) TRY(dir(e.path, depth + 1));
      if (e.type == "file") file(e);
    }
    return {};
  }

  void file(const GitHubContentEntry& e) {
    if (e.download_url.empty()) return;
    const std::string name = repoBase(e.path);
    const std::string ext = filepath::Ext(name);
    if (!strings::EqualFold(ext, ".md")) return;
    const bool skill_md = strings::EqualFold(name, "SKILL.md");
    // The fallback is for a skill whose text gives no name: "b.md" gives "b", "skills/a/SKILL.md"
    // gives "a", and a SKILL.md at the top takes the repository's name.
    std::string fallback = name.substr(0, name.size() - ext.size());
    if (skill_md) {
      const std::string folder = repoDir(e.path);
      fallback = folder == "." || folder.empty() ? repo.repo : repoBase(folder);
    }
    auto text = tool.fetchText(ctx, e.download_url);
    if (!text) {
      AddWarning(warnings, warning_forms,
                 i18n::KeptEnglishError(i18n::text::kWarningAboutFmt, e.download_url, text.error()));
      return;
    }
    auto c = parseSkillContent(*text, fallback, e.download_url, req.Strict());
    if (!c) {
      // A broken SKILL.md is reported, but other Markdown, such as a README without frontmatter,
      // is passed over silently because it need not be a skill.
      if (skill_md) warnings.push_back(c.error().Text());
      return;
    }
    // This has to follow the parse, since the move empties the downloaded text.
    c->content = std::move(*text);  // installed as it was served
    found.push_back(std::move(*c));
  }
};

}  // namespace

std::string githubRawAddress(const GitHubHosts& hosts, const GitHubRepoSource& repo,
                             const std::string& branch, const std::string& file) {
  // A slash in a branch or file separates path segments and is kept, while one in an owner or
  // repository name is escaped.
  return Sprintf("%s/%s/%s/%s/%s", strings::TrimRight(hosts.raw_origin, "/"), escape(repo.owner, false),
                 escape(repo.repo, false), escape(branch, true), escape(file, true));
}

std::vector<std::string> GitHubRepoSource::branches() const {
  if (!branch.empty()) return {branch};
  // The order is a preference: tryGitHubRepo() stops at the first branch that yields actions.
  return {"main", "master"};
}

std::optional<GitHubRepoSource> parseGitHubRepoSource(std::string_view source, const GitHubHosts& hosts) {
  auto u = netclient::ParseURL(source);
  if (!u || !strings::EqualFold(u->Hostname(), hosts.web_host)) return std::nullopt;
  std::string_view rest = u->rest;
  // The query and fragment are cut off before decoding, so an encoded "?" or "#" inside the path
  // stays part of it.
  auto path = netclient::PercentDecode(rest.substr(0, rest.find_first_of("?#")));
  if (!path) return std::nullopt;
  const std::vector<std::string> parts = strings::Split(strings::Trim(*path, "/"), "/");
  if (parts.size() < 2) return std::nullopt;
  GitHubRepoSource r;
  r.owner = parts[0];
  r.repo = std::string(strings::TrimSuffix(parts[1], ".git"));
  // For o/r/tree/main/skills/a the branch is "main" and the path "skills/a". Other pages of a
  // repository leave both empty, which means the default branches from their top folder.
  if (parts.size() >= 4 && parts[2] == "tree") {
    r.branch = parts[3];
    r.path = strings::Join(std::vector<std::string>(parts.begin() + 4, parts.end()), "/");
  }
  return r;
}

bool skipSkillRepoDir(std::string_view name) {
  // Case and outer spaces are ignored, so "Assets" and " scripts " are skipped too.
  const std::string n = strings::ToLower(strings::TrimSpace(name));
  return n.empty() || n == ".git" || n == ".github" || n == "assets" || n == "scripts" || n == "references" ||
         n == "node_modules";
}

std::string joinURLPath(const std::vector<std::string>& pieces) {
  std::vector<std::string> kept;
  for (const std::string& p : pieces) {
    std::string_view t = strings::Trim(p, "/");
    // Dropping empty pieces avoids doubled slashes: {"", ".mcp.json"} gives ".mcp.json", and {"s",
    // ".mcp.json"} gives "s/.mcp.json".
    if (!t.empty()) kept.emplace_back(t);
  }
  return strings::Join(kept, "/");
}

Result<std::vector<GitHubContentEntry>> installSourceTool::fetchGitHubContents(
    const Context& ctx, const std::string& branch, const std::string& folder, const std::string& owner,
    const std::string& repo) const {
  const std::string base(strings::TrimRight(github_.api_base, "/"));
  netclient::URL u = TRY(netclient::ParseURL(base));
  std::string_view rest = u.rest;
  // The API base may carry a path and a query of its own, which have to be taken apart before the
  // path can grow. A base ending in /v3?x=1 gives /v3/repos/o/r/contents/skills?x=1&ref=main.
  rest = rest.substr(0, rest.find('#'));
  const size_t q = rest.find('?');
  const std::string base_path(rest.substr(0, q));
  std::string query = q == std::string_view::npos ? "" : std::string(rest.substr(q + 1));
  query += (query.empty() ? "" : "&") + std::string("ref=") + escape(branch, false);
  const std::string path = "/" + joinURLPath({base_path, "repos", owner, repo, "contents", folder});
  const std::string address = u.scheme + "://" + u.host + escape(path, true) + "?" + query;
  const std::string text = TRY(fetchText(ctx, address));
  return decodeListing(text, address);
}

Attempt installSourceTool::planGitHubSkillRepo(const Context& ctx, const std::string& branch,
                                               const Request& req, const GitHubRepoSource& repo) const {
  RepoWalk walk{*this, ctx, branch, req, repo, {}, {}, {}};
  Attempt at;
  at.err = walk.dir(repo.path, 0);
  // The warnings are moved over before the error check so that a failed walk still hands them to
  // the caller; this is why an Attempt carries a plan and an error together.
  at.plan.warnings = std::move(walk.warnings);
  at.plan.warning_forms = std::move(walk.warning_forms);
  if (at.err) return at;
  std::stable_sort(walk.found.begin(), walk.found.end(),
                   [](const SkillCandidate& a, const SkillCandidate& b) { return a.name < b.name; });
  if (walk.found.empty()) {
    std::string shown(strings::Trim(strings::TrimSpace(repo.path), "/"));
    at.err = newErr(kErrNoManifest, Sprintf("no SKILL.md or <name>.md skills found under GitHub repo path %s",
                                            shown.empty() ? "." : shown));
    return at;
  }
  for (const SkillCandidate& c : walk.found) at.plan.actions.push_back(skillAction("copy", req, c));
  return at;
}

void AddWarning(std::vector<std::string>& warnings,
                std::map<std::string, std::map<std::string, std::string>>& forms, const Error& warning) {
  // The plain text is also the key of the forms, so equal warnings share one entry. A warning for
  // which KeptForms gives nothing stays in the list without forms.
  warnings.push_back(warning.Text());
  const Error said = i18n::SaidForPerson(warning);
  if (auto f = i18n::KeptForms(said, said.Text()))
    forms[warning.Text()] = {{"en", f->en}, {"zh", f->zh}, {"zh-TW", f->tw}};
}

Plan installSourceTool::tryGitHubRepo(const Context& ctx, const Request& req) const {
  Plan walk;
  if (req.kind != "auto" && req.kind != "skill" && req.kind != "mcp") return walk;
  auto repo = parseGitHubRepoSource(req.source, github_);
  if (!repo) return walk;
  for (const std::string& branch : repo->branches()) {
    if (req.kind != "skill") {
      const std::string address =
          githubRawAddress(github_, *repo, branch, joinURLPath({repo->path, ".mcp.json"}));
      auto servers = planDownloadedURL(ctx, address, req);
      if (servers && !servers->actions.empty())
        return {std::move(servers->actions), std::move(walk.warnings), std::move(walk.warning_forms)};
      if (!servers)
        AddWarning(walk.warnings, walk.warning_forms,
                   i18n::KeptEnglishError(i18n::text::kWarningAboutFmt, address, servers.error()));
    }
    // A request for servers never needs the folder listings, so only the next branch's .mcp.json
    // is tried.
    if (req.kind == "mcp") continue;
    Attempt skills = planGitHubSkillRepo(ctx, branch, req, *repo);
    // The branch's own warnings go in first and its closing error after them, so the reason a
    // branch was given up follows the details.
    walk.warnings.insert(walk.warnings.end(), skills.plan.warnings.begin(), skills.plan.warnings.end());
    walk.warning_forms.merge(skills.plan.warning_forms);
    if (!skills.err && !skills.plan.actions.empty())
      return {std::move(skills.plan.actions), std::move(walk.warnings), std::move(walk.warning_forms)};
    if (skills.err) {
      AddWarning(walk.warnings, walk.warning_forms,
                 i18n::KeptEnglishError(i18n::text::kInstallGitHubBranchSkippedFmt, repo->owner, repo->repo,
                                        branch, skills.err));
    }
  }
  // No branch gave actions. The plan still holds the warnings, and planURL() recognises the
  // failure by the empty action list.
  return walk;
}

}  // namespace kestrune::installsource::detail
