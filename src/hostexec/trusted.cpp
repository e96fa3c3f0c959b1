/*
 * Turns a program name into the canonical path of an executable outside the caller's protected
 * roots, and prepares environments for running it. ResolveTrustedExecutable first reduces the
 * roots to absolute paths, then PATH to distinct canonical directories outside them, and passes an
 * absolute name or each candidate found there to Validate. A refused candidate also marks its
 * directory, so ReplaceSearchPath must run after the search to leave that directory out.
 * SanitizeGitEnvironment is a separate step that filters git's variables by name. Nothing is kept
 * between calls.
 */
#include "hostexec/trusted.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <span>

#include "base/filepath.h"
#include "base/strings.h"
#include "fileutil/os_error.h"
#include "hostexec/git_env.h"
#include "hostexec/refused.h"

namespace kestrune::hostexec {
namespace {

// Compared with an upper-cased name, so an entry added here must be in capitals to match.
constexpr std::array<std::string_view, 7> kRepositoryRedirectingGitVars = {"GIT_DIR",
                                                                           "GIT_WORK_TREE",
                                                                           "GIT_INDEX_FILE",
                                                                           "GIT_OBJECT_DIRECTORY",
                                                                           "GIT_ALTERNATE_OBJECT_DIRECTORIES",
                                                                           "GIT_COMMON_DIR",
                                                                           "GIT_REPLACE_REF_BASE"};

// Variables that choose programs git runs (or files it writes) instead of the
// repository's and the user's configuration: configuration given on the command
// line or in other files, the helper directory, ssh, pager, editors, password
// prompts, external diff, proxies, templates with hooks, and trace files.
bool SteersGitPrograms(std::string_view upper) {
  static constexpr std::string_view kExact[] = {
      "GIT_EXEC_PATH",
      "GIT_SSH",
      "GIT_SSH_COMMAND",
      "GIT_SSH_VARIANT",
      "GIT_PAGER",
      "PAGER",
      "GIT_EDITOR",
      "GIT_SEQUENCE_EDITOR",
      "EDITOR",
      "VISUAL",
      "GIT_ASKPASS",
      "SSH_ASKPASS",
      "GIT_EXTERNAL_DIFF",
      "GIT_PROXY_COMMAND",
      "GIT_TEMPLATE_DIR",
      "GIT_ATTR_SOURCE",
      "GIT_ALLOW_PROTOCOL",
  };
  for (auto name : kExact) {
    if (upper == name) return true;
  }
  // GIT_CONFIG, GIT_CONFIG_GLOBAL/SYSTEM/NOSYSTEM, _PARAMETERS, _COUNT, _KEY_n,
  // _VALUE_n; GIT_TRACE and every GIT_TRACE2_* target.
  return strings::HasPrefix(upper, "GIT_CONFIG") || strings::HasPrefix(upper, "GIT_TRACE");
}

// The errno goes with its words, for IsNotExist and for saying them in the
// interface's language.
Error ErrnoError(int err) {
  std::string text = std::strerror(err);
  // Only an ASCII capital at the start is lowered, so that the words read on after a prefix:
  // "Permission denied" becomes "stat /x: permission denied".
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return fileutil::ErrnoErrorWithText(err, std::move(text));
}

// A directory of the search path. It starts out trusted and loses that when its candidate is
// refused; the search stops at the first accepted candidate, so later directories keep the
// default.
struct SearchEntry {
  std::string canonical;
  bool trusted = true;
};

// The name of a "K=V" entry, or nullopt for an entry without "=".
std::optional<std::string_view> EntryName(std::string_view entry) {
  // The first "=" ends the name: "A=b=c" gives "A", and "=x" gives an empty name, not nullopt.
  auto eq = entry.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  return entry.substr(0, eq);
}

bool InsideRoot(const std::string& path, const std::string& root) {
  auto rel = filepath::Rel(root, path);
  if (!rel) return false;
  // With root "/w", "/w/bin/git" is "bin/git" and inside, while "/work/git" is "../work/git" and
  // outside. The slash in "../" matters: a child named "..x" is still inside.
  return *rel == "." || (*rel != ".." && !strings::HasPrefix(*rel, "../"));
}

bool InsideAnyRoot(const std::string& path, const std::vector<std::string>& roots) {
  for (const auto& root : roots) {
    if (InsideRoot(path, root)) return true;
  }
  return false;
}

// err with the reason a person is told of; its words stay for the log.
Error Refused(const Error& err, ExecutableRefused::Why why, std::string name) {
  // The causes are copied into the new error so that what the old one wrapped stays attached to
  // it.
  std::span<const Error> causes = err.Causes();
  return Error::WithDetail(err.Text(), ExecutableRefused{why, std::move(name)},
                           std::vector<Error>(causes.begin(), causes.end()));
}

// Links are followed before any check, so each rule applies to the file that would really run. The
// two failures without an ExecutableRefused, from Abs and stat, give the caller's search no reason
// to report.
Result<std::string> Validate(const std::string& candidate, const std::vector<std::string>& roots) {
  using Why = ExecutableRefused::Why;
  auto resolved = filepath::EvalSymlinks(candidate);
  if (!resolved) {
    // lstat does not follow a final link, so it succeeds when something bears the name although it
    // could not be resolved.
    struct stat link;
    const Why why = ::lstat(candidate.c_str(), &link) == 0 ? Why::kBrokenLink : Why::kNotFound;
    return Fail(Refused(Errorf("resolve executable %q: %w", candidate, resolved.error()), why, candidate));
  }
  auto abs = filepath::Abs(*resolved);
  if (!abs) return Fail(Errorf("make executable path absolute %q: %w", candidate, abs.error()));
  std::string path = filepath::Clean(*abs);
  if (InsideAnyRoot(path, roots))
    return Fail(Refused(Errorf("executable %q resolves inside a protected root", candidate),
                        Why::kInsideProtectedRoot, candidate));
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    return Fail(Errorf("stat executable %q: %w", path, Errorf("stat %s: %w", path, ErrnoError(errno))));
  }
  if (!S_ISREG(st.st_mode))
    return Fail(Refused(Errorf("executable %q is not a regular file", path), Why::kNotFile, path));
  // One execute bit of owner, group or others is enough: 0744 passes, 0644 does not.
  if ((st.st_mode & 0111) == 0)
    return Fail(Refused(Errorf("executable %q is not executable", path), Why::kNotExecutable, path));
  return path;
}

// Drops every spelling of PATH and appends a single one, keeping the order of the rest. With "/w"
// protected, {"Path=/a", "HOME=/h", "PATH=/w/bin:/usr/bin"} becomes {"HOME=/h", "PATH=/usr/bin"}.
std::vector<std::string> ReplaceSearchPath(const std::vector<std::string>& env,
                                           const std::vector<SearchEntry>& entries) {
  std::vector<std::string> out;
  out.reserve(env.size() + 1);
  for (const auto& entry : env) {
    auto name = EntryName(entry);
    if (name && strings::EqualFold(*name, "PATH")) continue;
    out.push_back(entry);
  }
  std::vector<std::string> dirs;
  for (const auto& e : entries) {
    if (e.trusted) dirs.push_back(e.canonical);
  }
  out.push_back("PATH=" + strings::Join(dirs, ":"));
  return out;
}

}  // namespace

Result<TrustedExecutable> ResolveTrustedExecutable(std::string_view raw_name,
                                                   const std::vector<std::string>& env,
                                                   const std::vector<std::string>& protected_roots) {
  const std::string name(strings::TrimSpace(raw_name));
  if (name.empty()) return Fail(Error::New("trusted executable name is empty"));

  std::vector<std::string> roots;
  for (const auto& raw_root : protected_roots) {
    std::string root(strings::TrimSpace(raw_root));
    if (root.empty()) continue;
    auto abs = filepath::Abs(root);
    if (!abs) return Fail(Errorf("resolve protected root %q: %w", root, abs.error()));
    auto resolved = filepath::EvalSymlinks(*abs);
    // A root that cannot be resolved, for instance because it does not exist yet, stays protected
    // under its cleaned absolute path.
    roots.push_back(filepath::Clean(resolved ? *resolved : *abs));
  }

  std::string search_path;
  for (const auto& entry : env) {
    auto name_part = EntryName(entry);
    if (name_part && strings::EqualFold(*name_part, "PATH"))
      search_path = entry.substr(name_part->size() + 1);
  }
  std::vector<SearchEntry> entries;
  for (const auto& raw : strings::Split(search_path, ":")) {
    std::string dir(strings::TrimSpace(raw));
    // A relative directory would mean a different place for each working directory, so it is
    // neither searched nor passed on.
    if (dir.empty() || !filepath::IsAbs(dir)) continue;
    auto resolved = filepath::EvalSymlinks(dir);
    if (!resolved) continue;  // a missing directory cannot be trusted
    auto abs = filepath::Abs(*resolved);
    if (!abs) continue;
    std::string canonical = filepath::Clean(*abs);
    if (InsideAnyRoot(canonical, roots)) continue;
    bool seen = false;
    // Where /bin is a link to /usr/bin, both give one entry, at the position of the first.
    for (const auto& e : entries) seen = seen || e.canonical == canonical;
    if (!seen) entries.push_back({canonical, true});
  }

  if (strings::HasPrefix(name, "/")) {
    std::string path = TRY(Validate(name, roots));
    return TrustedExecutable{std::move(path), ReplaceSearchPath(env, entries)};
  }
  // Names such as "./git" or "tools/git" end here, since they would depend on the working
  // directory.
  if (name.find('/') != std::string::npos) {
    return Fail(Errorf("trusted executable %q must be an absolute path or a bare name", name));
  }
  // A person is told why the first candidate was refused, when one was found at all.
  std::optional<ExecutableRefused> refused;
  // Taken by reference: the mark set below has to reach ReplaceSearchPath.
  for (auto& entry : entries) {
    const std::string candidate = filepath::Join(entry.canonical, name);
    struct stat st;
    // lstat lets a dangling link count as a candidate, so it is refused as kBrokenLink and not
    // passed over as absent.
    if (::lstat(candidate.c_str(), &st) != 0) continue;
    auto validated = Validate(candidate, roots);
    if (!validated) {
      // The whole directory leaves the child's PATH, or a child looking up the same name could
      // still meet the refused program. If /a/git is refused and /b/git accepted, PATH keeps /b
      // without /a.
      entry.trusted = false;
      if (const auto* why = validated.error().As<ExecutableRefused>(); why && !refused) {
        refused = *why;
        // A link out of a trusted folder into a protected one: the name was only found there.
        if (refused->why == ExecutableRefused::Why::kInsideProtectedRoot) refused->name = name;
      }
      continue;
    }
    return TrustedExecutable{std::move(*validated), ReplaceSearchPath(env, entries)};
  }
  return Fail(
      Error::WithDetail(Sprintf("trusted executable %q was not found outside protected roots", name),
                        refused.value_or(ExecutableRefused{ExecutableRefused::Why::kNotFound, name})));
}

std::vector<std::string> SanitizeGitEnvironment(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  out.reserve(env.size() + 2);
  for (const auto& entry : env) {
    auto name = EntryName(entry);
    // Unlike ReplaceSearchPath, this drops entries without "=".
    if (!name) continue;
    const std::string upper = strings::ToUpper(*name);
    // The first two are dropped so that the values appended below are not duplicates of inherited
    // ones.
    bool drop = upper == "GIT_TERMINAL_PROMPT" || upper == "GIT_LFS_SKIP_SMUDGE" || SteersGitPrograms(upper);
    for (auto var : kRepositoryRedirectingGitVars) drop = drop || upper == var;
    if (!drop) out.push_back(entry);
  }
  out.push_back("GIT_TERMINAL_PROMPT=0");
  out.push_back("GIT_LFS_SKIP_SMUDGE=1");
  // The workspace it runs in may be a repository someone else configured.
  return WithGitSafetyOverrides(out);
}

}  // namespace kestrune::hostexec
