#include "hostexec/git_programs.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/filepath.h"
#include "base/strings.h"
#include "hostexec/git_env.h"
#include "hostexec/trusted.h"
#include "proc/command.h"

namespace kestrune::hostexec {
namespace {

using strings::HasPrefix;

// How long one git question may take before the answer counts as unknown.
constexpr std::chrono::seconds kGitQueryTimeout{10};
// Submodules are looked into this deep and this many in all; beyond, unknown.
constexpr int kMaxSubmoduleDepth = 4;
constexpr int kMaxSubmodules = 32;

struct KeyParts {
  std::string_view section, subsection, name;
};

KeyParts SplitKey(std::string_view key) {
  size_t first = key.find('.'), last = key.rfind('.');
  if (first == std::string_view::npos) return {key, {}, {}};
  KeyParts p{key.substr(0, first), {}, key.substr(last + 1)};
  if (last > first) p.subsection = key.substr(first + 1, last - first - 1);
  return p;
}

enum class Kind {
  kNone,
  kProgram,      // the last value wins; a program that git runs
  kHelpProgram,  // the same, used only to show a manual page
  kHelpViewers,  // a list: every value is tried in turn
  kLazyFetch,    // objects are fetched from a remote on demand
};

Kind KindOf(const std::string& key) {
  KeyParts p = SplitKey(key);
  const bool sub = !p.subsection.empty();
  if (p.section == "diff")
    return (!sub && p.name == "external") || (sub && (p.name == "command" || p.name == "textconv"))
               ? Kind::kProgram
               : Kind::kNone;
  if (p.section == "filter")
    return sub && (p.name == "clean" || p.name == "smudge" || p.name == "process") ? Kind::kProgram
                                                                                   : Kind::kNone;
  // The programs of the network (core.sshCommand and the like) run only for a
  // fetch, which a read-only command makes only lazily, in a partial clone.
  if (p.section == "core" && !sub)
    return p.name == "fsmonitor" || p.name == "hookspath" ? Kind::kProgram : Kind::kNone;
  if (p.section == "gpg") return p.name == "program" ? Kind::kProgram : Kind::kNone;
  if (p.section == "man") {
    if (!sub) return p.name == "viewer" ? Kind::kHelpViewers : Kind::kNone;
    return p.name == "cmd" || p.name == "path" ? Kind::kHelpProgram : Kind::kNone;
  }
  if (p.section == "help" && !sub)
    return p.name == "browser" || p.name == "format" || p.name == "htmlpath" ? Kind::kHelpProgram
                                                                             : Kind::kNone;
  if (p.section == "web" && !sub) return p.name == "browser" ? Kind::kHelpProgram : Kind::kNone;
  if (p.section == "browser" && sub)
    return p.name == "cmd" || p.name == "path" ? Kind::kHelpProgram : Kind::kNone;
  if (p.section == "extensions" && p.name == "partialclone") return Kind::kLazyFetch;
  if (p.section == "remote" && sub && p.name == "promisor") return Kind::kLazyFetch;
  return Kind::kNone;
}

bool UsersOwn(std::string_view scope) {
  return scope == "system" || scope == "global" || scope == "command";
}

bool FalseValue(std::string_view value) {
  std::string v = strings::ToLower(value);
  return v == "false" || v == "no" || v == "off" || v == "0";
}

Result<std::string> RunGit(const Context& ctx, const TrustedExecutable& git,
                           const std::vector<std::string>& env, const std::string& dir,
                           std::vector<std::string> args) {
  auto timed = WithTimeout(ctx, kGitQueryTimeout);
  proc::Command cmd(timed.ctx, git.path, std::move(args));
  cmd.dir = dir;
  cmd.env = env;
  cmd.std_err = proc::Stdio::Null();
  auto r = cmd.Output();
  timed.cancel();
  if (r.err) return Fail(Errorf("git %s in %q: %w", cmd.args.size() > 1 ? cmd.args[1] : "", dir, r.err));
  return std::move(r.output);
}

// The environment of the question: the command's own, without trace targets, so
// that asking writes nothing.
std::vector<std::string> QueryEnvironment(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  for (const auto& e : WithGitSafetyOverrides(env)) {
    if (!HasPrefix(strings::ToUpper(e.substr(0, e.find('='))), "GIT_TRACE")) out.push_back(e);
  }
  return out;
}

// The top of the work tree that git finds from dir; nullopt where there is none
// (a bare repository, or no repository at all).
std::optional<std::string> WorkTreeTop(const Context& ctx, const TrustedExecutable& git,
                                       const std::vector<std::string>& env, const std::string& dir) {
  auto top = RunGit(ctx, git, env, dir, {"rev-parse", "--show-toplevel"});
  if (!top) return std::nullopt;
  return std::string(strings::TrimSpace(*top));
}

// Whether dir lies in the work tree at top. A repository whose core.worktree names
// another directory has "git diff" print files of its choosing.
bool Within(const std::string& top, const std::string& dir) {
  auto rel = filepath::Rel(top, dir);
  return rel && *rel != ".." && !HasPrefix(*rel, "../");
}

// The checked-out submodules of the work tree at top: gitlinks of the index whose
// directory holds a ".git".
Result<std::vector<std::string>> CheckedOutSubmodules(const Context& ctx, const TrustedExecutable& git,
                                                      const std::vector<std::string>& env,
                                                      const std::string& top) {
  std::string listing = TRY(RunGit(ctx, git, env, top, {"ls-files", "--stage", "-z"}));
  std::vector<std::string> out;
  for (const auto& entry : strings::Split(listing, std::string_view("\0", 1))) {
    size_t tab = entry.find('\t');
    if (!HasPrefix(entry, "160000 ") || tab == std::string::npos) continue;
    std::string path = filepath::Join(top, entry.substr(tab + 1));
    struct stat st;
    if (::lstat(filepath::Join(path, ".git").c_str(), &st) == 0) out.push_back(std::move(path));
  }
  return out;
}

struct Walk {
  const Context& ctx;
  const TrustedExecutable& git;
  std::vector<std::string> env;
  GitUse use;
  int visited = 0;
};

Result<std::optional<GitProgramFinding>> Inspect(Walk& walk, const std::string& dir, int depth) {
  if (depth > kMaxSubmoduleDepth || ++walk.visited > kMaxSubmodules)
    return Fail(Errorf("too many nested submodules to inspect under %q", dir));
  std::string listing = TRY(
      RunGit(walk.ctx, walk.git, walk.env, dir, {"config", "--list", "--show-scope", "--show-origin", "-z"}));
  auto entries = TRY(ParseGitConfigList(listing));
  if (auto found = RepositoryChosenGitProgram(entries, walk.use)) return found;
  std::optional<std::string> top = WorkTreeTop(walk.ctx, walk.git, walk.env, dir);
  if (!top) return std::optional<GitProgramFinding>{};
  auto real_dir = filepath::EvalSymlinks(dir);
  if (!Within(*top, real_dir ? *real_dir : dir)) return GitProgramFinding{"core.worktree", *top};
  std::vector<std::string> submodules = TRY(CheckedOutSubmodules(walk.ctx, walk.git, walk.env, *top));
  for (const auto& sub : submodules) {
    auto found = TRY(Inspect(walk, sub, depth + 1));
    if (found) return found;
  }
  return std::optional<GitProgramFinding>{};
}

}  // namespace

std::optional<GitProgramFinding> RepositoryChosenGitProgram(const std::vector<GitConfigEntry>& entries,
                                                            GitUse use) {
  std::map<std::string, size_t> last;
  for (size_t i = 0; i < entries.size(); ++i) last[entries[i].key] = i;
  for (size_t i = 0; i < entries.size(); ++i) {
    const GitConfigEntry& e = entries[i];
    switch (KindOf(e.key)) {
      case Kind::kNone:
        break;
      case Kind::kLazyFetch:
        if (!FalseValue(e.value) && last[e.key] == i) return GitProgramFinding{e.key, e.origin};
        break;
      case Kind::kHelpViewers:
        if (use.help && !UsersOwn(e.scope)) return GitProgramFinding{e.key, e.origin};
        break;
      case Kind::kHelpProgram:
        if (!use.help) break;
        [[fallthrough]];
      case Kind::kProgram:
        if (last[e.key] == i && !UsersOwn(e.scope)) return GitProgramFinding{e.key, e.origin};
        break;
    }
  }
  return std::nullopt;
}

Result<std::vector<GitConfigEntry>> ParseGitConfigList(std::string_view out) {
  std::vector<GitConfigEntry> entries;
  std::vector<std::string> fields = strings::Split(out, std::string_view("\0", 1));
  if (!fields.empty() && fields.back().empty()) fields.pop_back();
  if (fields.size() % 3 != 0) return Fail(Error::New("git config listing is cut short"));
  for (size_t i = 0; i < fields.size(); i += 3) {
    GitConfigEntry e{fields[i], fields[i + 1], fields[i + 2], ""};
    // "key\nvalue"; a key without value stands alone.
    if (size_t nl = e.key.find('\n'); nl != std::string::npos) {
      e.value = e.key.substr(nl + 1);
      e.key.resize(nl);
    }
    entries.push_back(std::move(e));
  }
  return entries;
}

Result<std::optional<GitProgramFinding>> FindRepositoryChosenGitProgram(const Context& ctx,
                                                                        std::string_view dir,
                                                                        const std::vector<std::string>& env,
                                                                        GitUse use) {
  TrustedExecutable git = TRY(ResolveTrustedExecutable("git", env, {std::string(dir)}));
  Walk walk{ctx, git, QueryEnvironment(git.env), use};
  return Inspect(walk, std::string(dir), 0);
}

}  // namespace kestrune::hostexec
