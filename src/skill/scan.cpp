// Discovery: the roots' statuses, the walk of one root down to the store's depth, and
// the listing that lets the first skill of a name win.
#include <algorithm>
#include <filesystem>
#include <mutex>
#include <set>
#include <sstream>

#include "base/filepath.h"
#include "base/strings.h"
#include "config/trust.h"
#include "skill/builtins.h"
#include "skill/parse.h"
#include "skill/skill.h"

namespace kestrune::skill {
namespace fs = std::filesystem;
namespace {

// Sorts a path into one of five states; List scans only those that are "ok".
PathStatus pathStatus(const std::string& path) {
  std::error_code ec;
  fs::file_status st = fs::status(path, ec);
  // Tested before the error code, so a missing path is reported as missing even where the library
  // sets an error for it too.
  if (st.type() == fs::file_type::not_found) return "missing";
  if (ec) return "unreadable";
  if (st.type() != fs::file_type::directory) return "not-directory";
  // A folder can be visible and still not be listable, so opening it is the real test.
  fs::directory_iterator it(path, ec);
  return ec ? "unreadable" : "ok";
}

// Resolves links so that two routes to one folder compare equal. If that fails, the cleaned path
// stands in, and the folder still has a usable key.
std::string identity(const std::string& dir) {
  std::string clean = filepath::Clean(dir);
  auto real = filepath::EvalSymlinks(clean);
  return real ? *real : clean;
}

// Decides only whether the walk goes down into a folder that is not itself a skill. Case is
// ignored, so "Scripts" is skipped like "scripts".
bool isGroupFolderName(const std::string& name) {
  if (strings::HasPrefix(name, ".")) return false;
  for (std::string_view skip : {"assets", "scripts", "references", "node_modules"}) {
    if (strings::EqualFold(name, skip)) return false;
  }
  return true;
}

// The state of one root's walk. The visited set is not shared between roots, so a folder reached
// from two roots is read twice and List drops the repeated names.
struct Walk {
  std::string scope;
  bool require_key = false;
  int max_depth = 3;
  std::ostream* warnings = nullptr;
  detail::PathGate gate;
  std::set<std::string> visited;
  std::vector<Skill> found;
};

std::vector<std::string> sortedNames(const std::string& dir, bool* ok) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  *ok = !ec;
  for (fs::directory_iterator end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  // Directory order differs between file systems; sorting makes the order, and so which of two
  // skills with one name wins, the same everywhere.
  std::sort(names.begin(), names.end());
  return names;
}

void scanDir(Walk& w, const std::string& dir, int depth);

// The skill an entry holds, when it is a package or a flat skill file.
std::optional<Skill> entrySkill(Walk& w, const std::string& path, const std::string& name,
                                fs::file_type type) {
  if (type == fs::file_type::directory) {
    std::string md = filepath::Join(path, "SKILL.md");
    std::error_code ec;
    // The gate is asked about SKILL.md itself, since the file can be a link even when its folder
    // is not.
    if (!IsValidName(name) || !fs::exists(md, ec) || !w.gate(md)) return std::nullopt;
    return detail::parseSkill({md, name, w.scope, false}, *w.warnings, w.gate);
  }
  if (type != fs::file_type::regular) return std::nullopt;
  std::string ext = filepath::Ext(name);
  // For "review.md" the extension is ".md" and the stem "review", which becomes the default name
  // of the skill.
  std::string stem = name.substr(0, name.size() - ext.size());
  if (!strings::EqualFold(ext, ".md") || !IsValidName(stem)) return std::nullopt;
  return detail::parseSkill({path, stem, w.scope, w.require_key}, *w.warnings, w.gate);
}

void scanEntry(Walk& w, const std::string& dir, const std::string& name, int depth) {
  std::string path = filepath::Join(dir, name);
  std::error_code ec;
  // Does not follow links, so a link shows up as neither folder nor file and has to pass the gate
  // below before its target's type is used.
  fs::file_status st = fs::symlink_status(path, ec);
  if (ec) return;
  fs::file_type type = st.type();
  if (type != fs::file_type::directory && type != fs::file_type::regular) {
    fs::file_status target = fs::status(path, ec);
    if (ec || !w.gate(path)) return;
    type = target.type();
  }
  if (auto s = entrySkill(w, path, name, type)) {
    // Directly under the root a skill is kept even without a description; deeper down it needs
    // one, so a stray note in a group folder is not taken for a skill. Either way the walk does
    // not go into a package.
    if (depth == 1 || !strings::TrimSpace(s->description).empty()) w.found.push_back(std::move(*s));
    return;
  }
  // The root's entries are at depth 1. With a limit of 3, a/b/skill.md is found at depth 3, but
  // folders at that depth are not opened as groups.
  if (depth < w.max_depth && type == fs::file_type::directory && isGroupFolderName(name))
    scanDir(w, path, depth + 1);
}

void scanDir(Walk& w, const std::string& dir, int depth) {
  // A folder already seen in this walk is skipped, which also ends loops made by links.
  if (!w.visited.insert(identity(dir)).second) return;
  bool ok = false;
  std::vector<std::string> names = sortedNames(dir, &ok);
  if (!ok) return;
  for (const std::string& name : names) scanEntry(w, dir, name, depth);
}

// Tasks list one store at once; each gathers its warnings and writes them in one piece,
// so a caller's writer is never used by two of them together.
void flushWarnings(std::ostream& to, const std::string& text) {
  if (text.empty()) return;
  // Static, so one lock covers all stores, including two that write to the same stream.
  static std::mutex mu;
  std::lock_guard lock(mu);
  to << text;
}

// The added slash keeps "/work/app2" from counting as inside "/work/app".
bool inside(const std::string& path, const std::string& root) {
  return path == root || strings::HasPrefix(path, root + "/");
}

}  // namespace

std::vector<Root> Store::Roots() const {
  std::vector<Root> out;
  int i = 0;
  // The index counts roots that are missing or unreadable too, so it matches the discovery order.
  for (const DiscoveryRoot& r : discoveryRoots()) out.push_back({r.dir, r.scope, i++, pathStatus(r.dir)});
  return out;
}

// Takes skills from the roots in discovery order and then from the built-ins, and the first of a
// name wins. A skill on disk therefore replaces a built-in one of the same name.
std::vector<Skill> Store::List() const {
  std::vector<Skill> taken;
  std::set<std::string> names;
  auto take = [&](Skill s) {
    if (disabled_.contains(s.name) || !names.insert(s.name).second) return;
    taken.push_back(std::move(s));
  };
  // A cloned repository's skill folders may link anywhere; until the workspace is
  // trusted, only what stays inside it is read from them.
  std::optional<bool> trusted;
  // Resolved in the same way as the paths it is compared with; an unresolved root that contains a
  // link would match none of them.
  std::string real_root = HasProjectScope() ? identity(project_root_) : "";
  detail::PathGate open_gate = [](const std::string&) { return true; };
  detail::PathGate workspace_gate = [&](const std::string& path) {
    // Looked up the first time the gate is used and kept for the rest of this listing, so a
    // listing that never needs the gate does not ask.
    if (!trusted) trusted = config::IsWorkspaceTrusted(project_root_);
    if (*trusted) return true;
    // In an untrusted workspace a path that cannot be resolved is refused, because there is no
    // telling where it leads.
    auto real = filepath::EvalSymlinks(path);
    return real && inside(*real, real_root);
  };
  std::ostringstream warnings;
  for (const DiscoveryRoot& r : discoveryRoots()) {
    if (pathStatus(r.dir) != "ok") continue;
    Walk w{
        r.scope, r.require_flat_marker, depth_, &warnings, r.workspace_own ? workspace_gate : open_gate, {},
        {}};
    // The root folder may itself be a link, and scanDir does not ask the gate about the folder it
    // is given.
    if (!w.gate(r.dir)) continue;
    scanDir(w, r.dir, 1);
    for (Skill& s : w.found) take(std::move(s));
  }
  flushWarnings(*warn_, warnings.str());
  if (!no_builtins_) {
    for (Skill& s : BuiltinSkills()) take(std::move(s));
  }
  // Sorting comes last and only orders the output; which skill wins has already been settled by
  // the order of the take calls.
  std::sort(taken.begin(), taken.end(), [](const Skill& a, const Skill& b) { return a.name < b.name; });
  return taken;
}

std::optional<Skill> Store::Read(std::string_view name) const {
  // An invalid or disabled name is answered without touching the disk.
  if (!IsValidName(name) || disabled_.contains(std::string(name))) return std::nullopt;
  // Goes through the full listing so that precedence and gating match what List shows, at the cost
  // of a whole scan for each lookup.
  for (Skill& s : List()) {
    if (s.name == name) return std::move(s);
  }
  return std::nullopt;
}

// Parses one given file outside discovery: disabled names and precedence do not apply, and the
// gate admits every path, so the caller must decide beforehand that the file may be read.
std::optional<Skill> Store::ReadFile(const std::string& path, std::string_view default_name,
                                     std::string_view scope) const {
  std::ostringstream warnings;
  auto s = detail::parseSkill({path, std::string(default_name), std::string(scope), false}, warnings,
                              [](const std::string&) { return true; });
  flushWarnings(*warn_, warnings.str());
  return s;
}

}  // namespace kestrune::skill
