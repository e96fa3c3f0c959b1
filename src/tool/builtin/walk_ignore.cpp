/*
 * Decides which entries a directory walk leaves out, by hidden names, fixed folder names,
 * protected home folders, forbidden roots and gitignore rules. WalkIgnorer keeps a stack of
 * frames, each with a directory and the complete pattern list in force there. The constructor
 * fills it from the global and repository-wide files and then the .gitignore files down to the
 * walk root; Enter adds a frame for a directory, and Skip drops the frames the walk has left
 * before it asks the top one. The walk must therefore go depth first and call Enter on a directory
 * after Skip has let it through and before its children are checked.
 */
#include "tool/builtin/walk_ignore.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <fstream>

#include "base/env.h"
#include "base/filepath.h"
#include "base/strings.h"
#include "tool/builtin/confine.h"

namespace kestrune::tool::builtin {
namespace {

// Compared with whole names, and Skip applies the list to directories only, so a plain file called
// "vendor" is not caught by it.
constexpr std::array<std::string_view, 10> kSkipNames = {
    ".git", ".svn", ".hg", ".jj", "node_modules", "vendor", ".venv", "__pycache__", ".mypy_cache", ".pytest_cache"};

std::string homeDir() {
  return Getenv("HOME").value_or("");
}

const std::vector<std::string>& protectedDirs() {
  // Built once on first use, so a later change of HOME has no effect. Without HOME the list is
  // empty and no folder is protected.
  static const std::vector<std::string> dirs = [] {
    std::vector<std::string> out;
    const std::string home = homeDir();
    if (home.empty()) return out;
    for (std::string_view name : {"Music", "Pictures", "Movies", "Library"}) {
      out.push_back(filepath::Join(home, name));
    }
    return out;
  }();
  return dirs;
}

bool exists(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a dangling link counts as existing. A .git that is a file, as
  // in a linked worktree, counts too.
  return ::lstat(path.c_str(), &st) == 0;
}

// A file that cannot be opened gives the same empty result as an empty one, so callers need not
// check first. Binary mode keeps a \r, which reanchorLines trims.
std::vector<std::string> readIgnoreLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path, std::ios::binary);
  if (!in) return lines;
  for (std::string line; std::getline(in, line);) lines.push_back(std::move(line));
  return lines;
}

std::vector<std::string> reanchorLines(const std::vector<std::string>& lines, std::string_view base) {
  std::vector<std::string> out;
  for (std::string_view line : lines) {
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) {
      line.remove_suffix(1);
    }
    if (line.empty() || line.front() == '#') continue;
    out.push_back(reanchorPattern(line, base));
  }
  return out;
}

// An empty result means there is no base or no relative path; Ignored takes it as not ignored.
std::string relSlash(std::string_view base, std::string_view target) {
  if (base.empty()) return "";
  auto rel = filepath::Rel(base, target);
  return rel ? *rel : "";
}

std::string configHome() {
  std::string xdg = Getenv("XDG_CONFIG_HOME").value_or("");
  if (!xdg.empty()) return xdg;
  const std::string home = homeDir();
  return home.empty() ? "" : filepath::Join(home, ".config");
}

// Expands "~" and "~/x" only; a form such as "~name/x" comes back unchanged, as does everything
// when HOME is empty.
std::string expandHome(const std::string& path) {
  const std::string home = homeDir();
  if (home.empty()) return path;
  if (path == "~") return home;
  if (path.starts_with("~/") || path.starts_with("~\\")) {
    std::string_view rest(path);
    rest.remove_prefix(1);
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
    return filepath::Join(home, rest);
  }
  return path;
}

std::string_view trim(std::string_view s) {
  return strings::TrimSpace(s);
}

// core.excludesFile of one git configuration file; includes, continuation lines
// and trailing comments are beyond this reading.
std::string scanGitConfigExcludes(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return "";
  // Set by the latest section header; keys before the first header or in other sections are passed
  // over.
  bool core = false;
  for (std::string raw; std::getline(in, raw);) {
    std::string_view line = trim(raw);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[') {
      while (!line.empty() && (line.front() == '[' || line.front() == ']')) line.remove_prefix(1);
      while (!line.empty() && (line.back() == '[' || line.back() == ']')) line.remove_suffix(1);
      // git reads core.excludesFile from the plain [core] section only; a
      // subsection such as [core "x"] holds other keys.
      core = strings::ToLower(trim(line)) == "core";
      continue;
    }
    size_t eq = line.find('=');
    if (!core || eq == std::string_view::npos) continue;
    // Key and section names are compared in lower case, so excludesFile and excludesfile both
    // match. The value keeps its case and loses its outer quotes; a leading "~" is left for
    // expandHome.
    if (strings::ToLower(trim(line.substr(0, eq))) != "excludesfile") continue;
    std::string_view value = trim(line.substr(eq + 1));
    while (!value.empty() && value.front() == '"') value.remove_prefix(1);
    while (!value.empty() && value.back() == '"') value.remove_suffix(1);
    return std::string(value);
  }
  return "";
}

std::vector<std::string> gitConfigPaths() {
  std::string global = Getenv("GIT_CONFIG_GLOBAL").value_or("");
  // When GIT_CONFIG_GLOBAL is set it replaces both usual files and is not added to them.
  if (!global.empty()) return {global};
  std::vector<std::string> out;
  if (std::string home = configHome(); !home.empty()) out.push_back(filepath::Join(home, "git", "config"));
  if (std::string home = homeDir(); !home.empty()) out.push_back(filepath::Join(home, ".gitconfig"));
  return out;
}

std::string gitConfigExcludesFile() {
  for (const auto& file : gitConfigPaths()) {
    std::string value = scanGitConfigExcludes(file);
    if (!value.empty()) return expandHome(value);
  }
  return "";
}

}  // namespace

bool skipWalkDir(std::string_view name) {
  return std::find(kSkipNames.begin(), kSkipNames.end(), name) != kSkipNames.end();
}

// Matches the protected folder itself, not what lies below it; a walk that skips the folder does
// not reach its content.
bool isProtectedDir(std::string_view path) {
  const auto& dirs = protectedDirs();
  return std::find(dirs.begin(), dirs.end(), absClean(path)) != dirs.end();
}

bool skipForbidDir(const std::vector<std::string>& forbid_roots, std::string_view path) {
  return !forbid_roots.empty() && confineRead(forbid_roots, path);
}

bool isHiddenName(std::string_view name) {
  // The length test keeps "." from counting as hidden, and ".." is excluded by name.
  return name.size() > 1 && name.front() == '.' && name != "..";
}

// Both paths must be clean, without a trailing slash. The character after the prefix has to be a
// slash, so "/a/bc" is not under "/a/b". The root needs its own branch because it already ends in
// that slash.
bool underDir(std::string_view path, std::string_view dir) {
  if (path == dir) return true;
  if (dir == "/") return path.starts_with('/');
  return path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/';
}

std::string absClean(std::string_view path) {
  auto abs = filepath::Abs(path);
  return abs ? *abs : filepath::Clean(path);
}

std::string findRepoRoot(std::string_view path) {
  auto abs = filepath::Abs(path);
  if (!abs) return "";
  std::string dir = *abs;
  struct stat st;
  // A walk may start at a file; the search then begins in its folder.
  if (::stat(dir.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) dir = filepath::Dir(dir);
  for (;;) {
    if (exists(filepath::Join(dir, ".git"))) return dir;
    std::string parent = filepath::Dir(dir);
    // The parent of the top directory is that directory itself, which ends the climb with no
    // repository found.
    if (parent == dir) return "";
    dir = std::move(parent);
  }
}

std::string reanchorPattern(std::string_view pattern, std::string_view base) {
  // At the repository root the line stays as written, so an escaped "!" or "#"
  // keeps its escape and reaches the matcher as a literal, not as a negation.
  if (base.empty() || base == ".") return std::string(pattern);
  // The "!" is set aside and put in front of the new prefix, as it negates only at the start of a
  // pattern.
  std::string neg;
  if (pattern.starts_with('!')) {
    neg = "!";
    pattern.remove_prefix(1);
  }
  // The escape is needed only at the start of a line. After the prefix, "#" and "!" are ordinary
  // characters there.
  if (pattern.starts_with('\\')) pattern.remove_prefix(1);
  size_t slash = pattern.find('/');
  bool anchored = pattern.starts_with('/') || (slash != std::string_view::npos && slash + 1 < pattern.size());
  if (anchored) {
    if (pattern.starts_with('/')) pattern.remove_prefix(1);
    return Sprintf("%s/%s/%s", neg, base, pattern);
  }
  return Sprintf("%s/%s/**/%s", neg, base, pattern);
}

std::string globalExcludesFile() {
  // A configured file that does not exist falls through to the default git/ignore below the
  // configuration home.
  if (std::string file = gitConfigExcludesFile(); !file.empty() && exists(file)) return file;
  if (std::string home = configHome(); !home.empty()) {
    std::string file = filepath::Join(home, "git", "ignore");
    if (exists(file)) return file;
  }
  return "";
}

WalkIgnorer::WalkIgnorer(std::string_view root, std::vector<std::string> forbid_roots)
    : root_(absClean(root)), forbid_roots_(std::move(forbid_roots)) {
  repo_root_ = findRepoRoot(root_);
  if (!repo_root_.empty()) {
    std::vector<std::string> patterns;
    auto add = [&](const std::string& file) {
      if (file.empty()) return;
      for (auto& p : reanchorLines(readIgnoreLines(file), "")) patterns.push_back(std::move(p));
    };
    add(globalExcludesFile());
    add(filepath::Join(repo_root_, ".git", "info", "exclude"));
    add(filepath::Join(repo_root_, ".gitignore"));
    // Pushed even without patterns, so inside a repository the stack has a bottom frame, which
    // Skip does not pop.
    push(repo_root_, {}, std::move(patterns), true);
    if (root_ != repo_root_ && underDir(root_, repo_root_)) {
      std::vector<std::string> between;
      for (std::string dir = root_; dir != repo_root_; dir = filepath::Dir(dir)) between.push_back(dir);
      // The folders were collected from the inside out and are pushed in reverse, so deeper rules
      // come later and can override outer ones. For repository /r and root /r/a/b the order is
      // /r/a, then /r/a/b.
      for (auto it = between.rbegin(); it != between.rend(); ++it) {
        push(*it, topPatterns(),
             reanchorLines(readIgnoreLines(filepath::Join(*it, ".gitignore")), relSlash(repo_root_, *it)),
             false);
      }
    }
  }
  // Needs the frames built above. If the walk root is itself hidden or ignored, Skip returns false
  // from then on; otherwise the rule that covers the root would hide what was asked for.
  if (isHiddenName(filepath::Base(root_)) || Ignored(root_, true)) disabled_ = true;
}

std::vector<std::string> WalkIgnorer::topPatterns() const {
  return frames_.empty() ? std::vector<std::string>{} : frames_.back().patterns;
}

void WalkIgnorer::push(std::string dir, const std::vector<std::string>& inherited,
                       std::vector<std::string> added, bool always) {
  // No new patterns, no frame: the top frame may belong to a directory further up, whose rules
  // then stay in force.
  if (added.empty() && !always) return;
  Frame frame{std::move(dir), inherited, nullptr};
  for (auto& p : added) frame.patterns.push_back(std::move(p));
  if (!frame.patterns.empty()) {
    // The joined patterns are the cache key, so entering a directory with the same rules again
    // reuses the compiled matcher.
    std::string key = strings::Join(frame.patterns, "\n");
    auto it = compiled_.find(key);
    if (it == compiled_.end()) {
      it = compiled_.emplace(std::move(key), std::make_shared<const GitignoreMatcher>(frame.patterns)).first;
    }
    frame.gi = it->second;
  }
  frames_.push_back(std::move(frame));
}

void WalkIgnorer::Enter(std::string_view dir) {
  if (disabled_) return;
  std::string abs = absClean(dir);
  // The constructor has already read the rules of the walk root.
  if (abs == root_) return;
  auto lines = readIgnoreLines(filepath::Join(abs, ".gitignore"));
  if (lines.empty()) return;
  push(abs, topPatterns(), reanchorLines(lines, relSlash(repo_root_, abs)), false);
}

bool WalkIgnorer::Skip(std::string_view path, std::string_view name, bool is_dir) {
  std::string abs = absClean(path);
  while (frames_.size() > 1 && !underDir(abs, frames_.back().dir)) frames_.pop_back();
  // Checked after the frames are dropped and before the rules, so the walk root itself is not
  // skipped.
  if (abs == root_ || disabled_) return false;
  if (isHiddenName(name)) return true;
  if (is_dir && (skipWalkDir(name) || isProtectedDir(abs))) return true;
  if (is_dir && skipForbidDir(forbid_roots_, abs)) return true;
  return Ignored(abs, is_dir);
}

bool WalkIgnorer::Ignored(std::string_view path, bool is_dir) const {
  // The top frame is enough, because its list includes the inherited patterns.
  if (frames_.empty() || !frames_.back().gi) return false;
  std::string rel = relSlash(repo_root_, path);
  // Patterns are relative to the repository root, so a path that is the root, lies outside it or
  // has no repository cannot be matched and is kept.
  if (rel.empty() || rel == "." || rel.starts_with("..")) return false;
  return frames_.back().gi->Ignored(rel, is_dir);
}

}  // namespace kestrune::tool::builtin
