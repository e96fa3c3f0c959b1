/*
 * Plans installs from a file or folder on disk. planLocal() lets a plugin package settle the
 * matter alone; otherwise it gathers MCP servers and skills together, so one folder can yield
 * both. With "auto" a reading that fails does not stop the others, while a kind that was named
 * returns its own error. localSkillActions() then decides between copying or linking skills and
 * registering the folder that holds them.
 */
#include <algorithm>
#include <map>

#include "base/filepath.h"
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

std::string modeForSingleSkill(std::string_view mode) {
  // Callers deal with "register" first, so whatever is not "link", "auto" included, becomes a
  // copy.
  return mode == "link" ? "link" : "copy";
}

// A request's own name replaces the name of a single skill, as given.
void applyName(SkillCandidate& c, const Request& req) {
  if (!req.name.empty()) c.name = req.name;
}

}  // namespace

Result<Plan> installSourceTool::planLocal(const std::string& path, const pathaudit::FileInfo& info,
                                          const Request& req) const {
  Plan p;
  if (info.IsDir() && (req.kind == "auto" || req.kind == "plugin")) {
    auto pkg = localPluginPackageAction(path, req);
    // A package that is found ends the planning, and the servers and skills inside it get no
    // actions of their own. For "auto" a failure becomes a warning and the search goes on.
    if (pkg || req.kind == "plugin") return pkg;
    p.warnings.push_back(pkg.error().Text());
  }
  if (req.kind == "auto" || req.kind == "mcp") {
    const std::string mcp_file = info.IsDir() ? filepath::Join(path, ".mcp.json") : path;
    if (filepath::Base(mcp_file) == ".mcp.json") {
      MCPFile file = readMCPJSON(mcp_file);
      if (file.err && req.kind == "mcp") return Fail(file.err);
      // For "auto" a file that fails leaves no trace: the other kinds may still fit.
      if (!file.err) {
        for (config::PluginEntry& e : file.entries)
          p.actions.push_back(mcpEntryAction(req, std::move(e), mcp_file));
        p.warnings.insert(p.warnings.end(), file.warnings.begin(), file.warnings.end());
      }
    }
    // A .mcp.json with its execute bit set is still configuration, so it must not also be proposed
    // as a server program.
    if (!info.IsDir() && isExecutable(path, info.sys) && filepath::Base(path) != ".mcp.json") {
      p.actions.push_back(localExecutableMCPAction(path, req));
    }
  }
  if (req.kind == "auto" || req.kind == "skill") {
    auto skills = localSkillActions(path, info, req);
    if (!skills && req.kind == "skill") return Fail(skills.error());
    if (!skills) p.warnings.push_back(skills.error().Text());
    if (skills) p.actions.insert(p.actions.end(), skills->begin(), skills->end());
  }
  if (p.actions.empty()) {
    return Fail(newErr(kErrNoManifest, i18n::KeptEnglishError(i18n::text::kInstallNothingFoundAtFmt, path)));
  }
  // A fixed order by kind and then name keeps the plan the same whichever step found an action.
  std::stable_sort(p.actions.begin(), p.actions.end(), [](const Action& a, const Action& b) {
    return a.kind != b.kind ? a.kind < b.kind : a.name < b.name;
  });
  return p;
}

Result<std::vector<Action>> installSourceTool::localSkillActions(const std::string& path,
                                                                 const pathaudit::FileInfo& info,
                                                                 const Request& req) const {
  const std::string key = skillProfileKey();
  // Refused before the path is looked at. Under "auto" planLocal() turns this into a warning, so
  // servers that were found remain.
  if (key == "student" && (req.mode == "register" || req.mode == "link")) {
    return Fail(newErr(kErrKindMismatch, i18n::KeptEnglishError(i18n::text::kInstallStudentCopyOnly)));
  }
  const bool strict = req.Strict();
  if (!info.IsDir()) {
    const std::string name = filepath::Base(path);
    const std::string ext = filepath::Ext(name);
    if (!strings::EqualFold(ext, ".md")) {
      return Fail(
          newErr(kErrKindMismatch, i18n::KeptEnglishError(i18n::text::kInstallNotMarkdownSkillFmt, path)));
    }
    // For /w/s/a/SKILL.md the skill is the folder: fallback name "a", source /w/s/a, root /w/s.
    // For /w/s/b.md it is the file: fallback "b", source /w/s/b.md, root /w/s.
    const bool skill_md = strings::EqualFold(name, "SKILL.md");
    const std::string folder = filepath::Dir(path);
    SkillCandidate c = TRY(readSkillFile(
        path, skill_md ? filepath::Base(folder) : name.substr(0, name.size() - ext.size()), strict));
    c.is_dir = skill_md;
    c.source_path = skill_md ? folder : path;
    c.root_path = skill_md ? filepath::Dir(folder) : folder;
    // The name must be replaced after reading, which sets it, and before the action is built from
    // it.
    applyName(c, req);
    if (req.mode == "register") return std::vector<Action>{skillRootAction(c.root_path, {c.name}, req)};
    return std::vector<Action>{skillAction(modeForSingleSkill(req.mode), req, c)};
  }
  // A folder with its own SKILL.md is one skill, whatever lies below it.
  const std::string skill_md = filepath::Join(path, "SKILL.md");
  // A folder that happens to be called SKILL.md does not count, and the scan below runs instead.
  if (auto st = pathaudit::Stat(skill_md); st && st->IsRegular()) {
    SkillCandidate c = TRY(readSkillFile(skill_md, filepath::Base(path), strict));
    c.is_dir = true;
    c.source_path = path;
    c.root_path = filepath::Dir(path);
    applyName(c, req);
    if (req.mode == "register") return std::vector<Action>{skillRootAction(c.root_path, {c.name}, req)};
    return std::vector<Action>{skillAction(modeForSingleSkill(req.mode), req, c)};
  }
  const std::vector<SkillCandidate> found = TRY(scanSkillRoot(path, strict));
  if (found.empty())
    return Fail(newErr(kErrNoManifest, i18n::KeptEnglishError(i18n::text::kInstallNoSkillsUnderFmt, path)));
  std::string mode = req.mode;
  // Several skills in "auto" mode are registered in place, but the student profile, which may not
  // register, gets copies. The request's name is not applied here, since it could not fit them
  // all.
  if (mode == "auto") mode = key == "student" ? "copy" : "register";
  std::vector<Action> out;
  if (mode != "register") {
    for (const SkillCandidate& c : found) out.push_back(skillAction(mode, req, c));
    return out;
  }
  // Registering works by root, so skills are grouped: x and y under /w/a and z under /w/b give two
  // actions. A skill without a root counts under the scanned path.
  std::map<std::string, std::vector<std::string>> roots;
  for (const SkillCandidate& c : found) roots[c.root_path.empty() ? path : c.root_path].push_back(c.name);
  for (auto& [root, names] : roots) {
    // Sorted so that the action does not depend on the order of the scan; the map already orders
    // the roots.
    std::sort(names.begin(), names.end());
    out.push_back(skillRootAction(root, std::move(names), req));
  }
  return out;
}

}  // namespace kestrune::installsource::detail
