/*
 * Turns a shell preference into a Shell, and a Shell into an argument vector. ResolveShell
 * normalises the preference, tries the explicit path, then the finders, which combine a PATH
 * search with fixed Windows install locations, and ends in autoShell when nothing matches. The
 * environment is read anew on each resolution and nothing is cached, so two calls can differ if
 * PATH changed in between. Argv and SupportsChaining work from the stored kind and path alone.
 */
#include "sandbox/shell.h"

#include <sys/stat.h>

#include <optional>
#include <vector>

#include "base/env.h"
#include "base/filepath.h"
#include "base/format.h"
#include "base/strings.h"
#include "proc/command.h"
#include "sandbox/null_redirect.h"

namespace kestrune::sandbox {
namespace {

// An unset variable and an empty one look the same to callers, which treat both as absent.
std::string envValue(std::string_view name) {
  return Getenv(name).value_or("");
}

std::optional<std::string> lookPath(std::string_view name) {
  auto found = proc::LookPath(name, envValue("PATH"));
  if (!found) return std::nullopt;
  return *found;
}

// Windows installations of Git's bash; the variables are unset elsewhere.
std::vector<std::string> bashCandidates() {
  std::vector<std::string> bases;
  for (std::string_view var : {"ProgramFiles", "ProgramW6432", "ProgramFiles(x86)"}) {
    if (std::string v = envValue(var); !v.empty()) bases.push_back(v);
  }
  if (std::string local = envValue("LOCALAPPDATA"); !local.empty())
    bases.push_back(filepath::Join(local, "Programs"));
  std::vector<std::string> out;
  for (const auto& base : bases) {
    out.push_back(filepath::Join(base, "Git", "bin", "bash.exe"));
    out.push_back(filepath::Join(base, "Git", "usr", "bin", "bash.exe"));
  }
  return out;
}

std::vector<std::string> powerShellCandidates() {
  std::vector<std::string> out;
  for (std::string_view var : {"ProgramFiles", "ProgramW6432", "ProgramFiles(x86)"}) {
    if (std::string v = envValue(var); !v.empty())
      out.push_back(filepath::Join(v, "PowerShell", "7", "pwsh.exe"));
  }
  std::string root = envValue("SystemRoot");
  if (root.empty()) root = envValue("windir");
  if (!root.empty())
    out.push_back(filepath::Join(root, "System32", "WindowsPowerShell", "v1.0", "powershell.exe"));
  return out;
}

// After the last "/" or "\", lower-cased.
std::string baseNameLower(std::string_view path) {
  size_t cut = path.find_last_of("/\\");
  return strings::ToLower(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

// A bash found on the search path counts unless it is a Windows launcher of a Linux
// subsystem, which never happens here, and every bash passes the probe here.
std::optional<std::string> findBash() {
  // PATH wins over the fixed locations here, the reverse of findPowerShell.
  if (auto found = lookPath("bash")) return found;
  for (const auto& candidate : bashCandidates()) {
    if (fileExists(candidate)) return candidate;
  }
  return std::nullopt;
}

std::optional<std::string> findPowerShell(std::initializer_list<std::string_view> names) {
  // The names form the outer loop, so the first one wins wherever it is installed: with {"pwsh",
  // "powershell"}, a pwsh on PATH beats powershell.exe under SystemRoot.
  for (std::string_view name : names) {
    for (const auto& candidate : powerShellCandidates()) {
      std::string base = baseNameLower(candidate);
      if (base.ends_with(".exe")) base.resize(base.size() - 4);
      if (base == name && fileExists(candidate)) return candidate;
    }
    if (auto found = lookPath(name)) return found;
  }
  return std::nullopt;
}

// Only bash is tried, so a machine with nothing but PowerShell still gets kBash.
Shell autoShell() {
  if (auto bash = findBash()) return Shell{ShellKind::kBash, *bash};
  return Shell{ShellKind::kBash, "bash"};
}

void warn(std::string* warnings, std::string_view format, std::string_view preference) {
  // Appending keeps what the caller has already collected; the preference is printed as
  // configured, not trimmed or lower-cased.
  if (warnings) *warnings += Sprintf(format, preference) + "\n";
}

}  // namespace

bool fileExists(const std::string& path) {
  struct stat st {};
  // stat follows links, so a dangling link gives false. Execute permission is not looked at.
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// path counts only when the preference names a known shell; for "auto" or an unknown one it is
// ignored. An explicit path that is not a file draws no warning by itself: the search goes on, and
// the warning comes only if that fails too.
Shell ResolveShell(std::string_view preference, std::string_view path, std::string* warnings) {
  const std::string pref = strings::ToLower(strings::TrimSpace(preference));
  const std::string explicit_path(path);
  constexpr std::string_view kNotFound =
      "warning: [tools.shell] prefer=%q but that shell was not found; using auto-detection";
  if (pref.empty() || pref == "auto") return autoShell();
  if (pref == "bash") {
    if (!explicit_path.empty() && fileExists(explicit_path)) return Shell{ShellKind::kBash, explicit_path};
    if (auto bash = findBash()) return Shell{ShellKind::kBash, *bash};
    warn(warnings, kNotFound, preference);
    return autoShell();
  }
  if (pref == "powershell" || pref == "pwsh") {
    if (!explicit_path.empty() && fileExists(explicit_path))
      return Shell{ShellKind::kPowerShell, explicit_path};
    auto found = pref == "powershell" ? findPowerShell({"powershell", "pwsh"})
                                      : findPowerShell({"pwsh", "powershell"});
    if (found) return Shell{ShellKind::kPowerShell, *found};
    warn(warnings, kNotFound, preference);
    return autoShell();
  }
  warn(warnings,
       "warning: [tools.shell] prefer=%q is not recognised (use auto/bash/powershell); using auto-detection",
       preference);
  return autoShell();
}

// The command stays one argument, so the shell alone parses it. For PowerShell a statement that
// switches output to UTF-8 goes in front, and its semicolon must stay to separate the two.
std::vector<std::string> Shell::Argv(std::string_view command) const {
  if (kind == ShellKind::kPowerShell) {
    return {path.empty() ? "powershell" : path, "-NoProfile", "-NonInteractive", "-Command",
            "$OutputEncoding=[Console]::OutputEncoding=[System.Text.Encoding]::UTF8;" +
                NormalizeNullRedirects(command, "$null")};
  }
  return {path.empty() ? "bash" : path, "-c", NormalizeNullRedirects(command, "/dev/null")};
}

bool Shell::SupportsChaining() const {
  if (kind != ShellKind::kPowerShell) return true;
  // Judged by file name alone; an empty path gives an empty base and so false, which fits the bare
  // "powershell" that Argv then runs.
  const std::string base = baseNameLower(path);
  return base == "pwsh" || base == "pwsh.exe";
}

}  // namespace kestrune::sandbox
