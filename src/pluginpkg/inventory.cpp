// What a package offers, derived afresh on every call: its skill roots, the skills
// found below them, its hooks and its MCP servers.
#include <algorithm>
#include <set>

#include "base/filepath.h"
#include "base/strings.h"
#include "frontmatter/frontmatter.h"
#include "pathaudit/pathaudit.h"
#include "pluginpkg/decode.h"
#include "pluginpkg/package.h"

namespace kestrune::pluginpkg {
namespace {

using detail::trimmed;

// SKILL.md is looked for down to four levels below a skill path; loose Markdown
// files down to three.
constexpr int kMaxScanDepth = 5;

bool IsMarkdown(std::string_view name) {
  return strings::EqualFold(filepath::Ext(name), ".md");
}

// Applied to entries met during a scan, files included, and not to the path the manifest names:
// "skills": ["assets"] is scanned, an "assets" folder below it is not. Case does not matter, so
// "Scripts" is skipped as well.
bool shouldSkipSkillScanDir(std::string_view name) {
  if (strings::HasPrefix(name, ".")) return true;
  const std::string lower = strings::ToLower(name);
  return lower == "assets" || lower == "scripts" || lower == "references" || lower == "node_modules";
}

// A missing key and a blank value both give an empty text, so callers need not tell them apart.
std::string headerField(const frontmatter::Header& h, const char* key) {
  auto it = h.find(key);
  return it == h.end() ? std::string() : trimmed(it->second);
}

// One of the three signs is enough. "subagent" must match exactly after trimming, "fork" matches
// in any case, and "agent" counts as soon as it is not blank.
std::string pluginSkillRunMode(const frontmatter::Header& h) {
  auto field = [&h](const char* key) { return headerField(h, key); };
  if (field("runas") == "subagent" || strings::EqualFold(field("context"), "fork") || !field("agent").empty())
    return "subagent";
  return "inline";
}

// The fallback must be a valid name even if the header declares a good one; otherwise the file
// gives no skill. Nothing is also the answer for a file that cannot be read, which ScanDir takes
// as a sign to look further down.
std::optional<SkillRef> parseSkillRef(const std::string& path, const std::string& fallback) {
  if (!IsValidName(fallback)) return std::nullopt;
  Result<std::string> data = pathaudit::ReadFile(path);
  if (!data) return std::nullopt;
  // Line ends and a leading byte order mark are normalised before the split, so the header's first
  // "---" stands at the very start of the text.
  std::string text = strings::ReplaceAll(*data, "\r\n", "\n");
  if (strings::HasPrefix(text, "\xEF\xBB\xBF")) text.erase(0, 3);
  const frontmatter::Header header = frontmatter::Split(text).first;
  auto field = [&header](const char* key) { return headerField(header, key); };
  SkillRef ref;
  ref.name = IsValidName(field("name")) ? field("name") : fallback;
  ref.description = field("description");
  // skillRefs finds duplicates by comparing this text, so one file must not appear under two
  // spellings.
  ref.path = filepath::Clean(path);
  ref.invocation = "/" + ref.name;
  ref.run_as = pluginSkillRunMode(header);
  return ref;
}

std::string StemOf(std::string_view name) {
  const std::string base = filepath::Base(name);
  return base.substr(0, base.size() - filepath::Ext(base).size());
}

// Walks one manifest path and appends to a list that the caller owns and must keep alive. The
// visited set belongs to one scan, so two manifest paths can still report the same file; skillRefs
// drops the repeat.
class SkillScan {
 public:
  explicit SkillScan(std::vector<SkillRef>* out) : out_(out) {}

  void Scan(const std::string& path, int depth) {
    Result<pathaudit::FileInfo> info = pathaudit::Stat(path);
    if (!info) return;
    if (info->IsDir()) return ScanDir(path, depth);
    if (info->IsRegular() && IsMarkdown(path)) Record(parseSkillRef(path, StemOf(path)));
  }

 private:
  void ScanDir(const std::string& dir, int depth) {
    Result<std::string> resolved = filepath::EvalSymlinks(dir);
    // Keyed by the resolved path, so a directory is entered once per scan even when links lead to
    // it by two names. If resolving fails, the cleaned path stands in.
    if (!visited_.insert(resolved ? filepath::Clean(*resolved) : filepath::Clean(dir)).second) return;
    // A directory with a usable SKILL.md is one skill, and nothing else in it is looked at. This
    // comes before the depth check, so at depth 5 SKILL.md is still read while loose files no
    // longer are.
    if (Record(parseSkillRef(filepath::Join(dir, "SKILL.md"), filepath::Base(dir)))) return;
    if (depth >= kMaxScanDepth) return;
    Result<std::vector<pathaudit::DirEntry>> entries = pathaudit::ReadDir(dir);
    if (!entries) return;
    for (const pathaudit::DirEntry& e : *entries) {
      if (shouldSkipSkillScanDir(e.name)) continue;
      const std::string child = filepath::Join(dir, e.name);
      // A symbolic link is neither a directory nor a regular file here and is passed over.
      if (e.IsDir()) {
        Scan(child, depth + 1);
      } else if (e.type == S_IFREG && IsMarkdown(e.name)) {
        Record(parseSkillRef(child, StemOf(e.name)));
      }
    }
  }

  bool Record(std::optional<SkillRef> ref) {
    if (!ref) return false;
    out_->push_back(std::move(*ref));
    return true;
  }

  std::vector<SkillRef>* out_;
  std::set<std::string> visited_;
};

std::vector<SkillRef> skillRefs(const Package& pkg) {
  std::vector<SkillRef> found;
  for (const std::string& p : pkg.manifest.skills) SkillScan(&found).Scan(filepath::Join(pkg.root, p), 1);
  std::vector<SkillRef> out;
  std::set<std::string> seen;
  for (SkillRef& r : found) {
    // The first reference to a path wins. Two files with the same skill name both stay, and the
    // sort below orders them by path.
    if (seen.insert(r.path).second) out.push_back(std::move(r));
  }
  std::stable_sort(out.begin(), out.end(), [](const SkillRef& a, const SkillRef& b) {
    return a.name != b.name ? a.name < b.name : a.path < b.path;
  });
  return out;
}

std::vector<HookRef> hookRefs(const Package& pkg) {
  std::vector<HookRef> out;
  for (const auto& [event, hooks] : pkg.manifest.hooks) {
    for (const Hook& h : hooks) out.push_back({event, h.match, h.command, h.context_file, h.description});
  }
  return out;
}

// A declared type wins, whatever the URL says; without one, a blank URL means "stdio" and any
// other "http".
std::string pluginMCPTransport(const MCPServer& s) {
  if (!strings::TrimSpace(s.type).empty()) return trimmed(s.type);
  return strings::TrimSpace(s.url).empty() ? "stdio" : "http";
}

std::vector<MCPServerRef> mcpServerRefs(const Package& pkg) {
  std::vector<MCPServerRef> out;
  for (const auto& [name, s] : pkg.manifest.mcp_servers)
    out.push_back({name, pluginMCPTransport(s), trimmed(s.command), trimmed(s.url)});
  return out;
}

}  // namespace

// Joins the declared paths without looking at the disk, so a root that does not exist is listed
// too.
std::vector<std::string> SkillRoots(const Package& pkg) {
  std::vector<std::string> out;
  for (const std::string& p : pkg.manifest.skills) out.push_back(filepath::Join(pkg.root, p));
  std::sort(out.begin(), out.end());
  return out;
}

// Counting skills walks the disk and reads the skill files, as the inventory does; hooks and
// servers are counted from the manifest alone.
CapabilityCount CapabilityCounts(const Package& pkg) {
  CapabilityCount c;
  c.skills = skillRefs(pkg).size();
  for (const auto& [event, hooks] : pkg.manifest.hooks) c.hooks += hooks.size();
  c.mcp_servers = pkg.manifest.mcp_servers.size();
  return c;
}

Inventory PackageInventory(const Package& pkg) {
  return {skillRefs(pkg), hookRefs(pkg), mcpServerRefs(pkg)};
}

}  // namespace kestrune::pluginpkg
