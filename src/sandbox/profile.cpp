/*
 * Collects the writable and the unreadable folders and writes them out as a seatbelt profile.
 * WritableDirs and ForbiddenReadDirs pass each entry through AppendResolved, so two spellings of
 * one place give one rule. The environment and the links are read again at every call, so two
 * calls with the same settings can differ.
 */
#include "sandbox/profile.h"

#include <algorithm>

#include "base/env.h"
#include "base/filepath.h"
#include "base/format.h"
#include "config/roots.h"

namespace kestrune::sandbox {
namespace {

// The caches under the home that package tools fill: never the folders beside them
// that hold programs (~/.cargo/bin, ~/go/bin) or settings (~/.cargo/config.toml).
constexpr std::string_view kHomeCaches[] = {"Library/Caches",  ".cache",     ".npm/_cacache",
                                            ".cargo/registry", ".cargo/git", "go/pkg/mod"};

}  // namespace

void AppendResolved(std::vector<std::string>& out, std::string_view entry) {
  if (entry.empty()) return;
  auto abs = filepath::Abs(entry);
  if (!abs) return;
  auto real = filepath::EvalSymlinks(*abs);
  // Resolving fails, for instance, when the path does not exist; the absolute form is kept then,
  // so a folder created there later is still covered.
  std::string path = real ? *real : *abs;
  if (std::find(out.begin(), out.end(), path) == out.end()) out.push_back(std::move(path));
}

std::vector<std::string> HomeCacheDirs() {
  std::vector<std::string> out;
  if (std::string home = config::UserHomeDir(); !home.empty()) {
    for (std::string_view cache : kHomeCaches) out.push_back(filepath::Join(home, cache));
  }
  return out;
}

std::vector<std::string> WritableDirs(const Confinement& settings) {
  std::vector<std::string> out;
  for (const auto& root : settings.write_roots) AppendResolved(out, root);
  for (std::string_view fixed : {"/dev", "/tmp", "/private/tmp", "/private/var/folders"})
    AppendResolved(out, fixed);
  std::string tmpdir = Getenv("TMPDIR").value_or("");
  // Unset and empty count alike. "/tmp" was added above already, so the default brings no second
  // entry.
  AppendResolved(out, tmpdir.empty() ? "/tmp" : tmpdir);
  for (const auto& cache : HomeCacheDirs()) AppendResolved(out, cache);
  return out;
}

std::vector<std::string> ForbiddenReadDirs(const Confinement& settings) {
  std::vector<std::string> out;
  for (const auto& root : settings.forbid_read_roots) AppendResolved(out, root);
  return out;
}

std::string QuoteProfilePath(std::string_view path) {
  std::string out = "\"";
  for (char c : path) {
    // A bare quote would end the string early, and a bare backslash would change the character
    // after it: a"b\c is written as "a\"b\\c".
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else
      out += c;
  }
  return out + "\"";
}

std::string seatbeltProfile(const Confinement& settings) {
  // The last matching rule wins in this language, so the general denial of writes must stand
  // before the folders that are allowed again.
  std::string out = "(version 1)\n(allow default)\n(deny file-write*)\n(allow file-write*\n";
  for (const auto& dir : WritableDirs(settings)) out += Sprintf("    (subpath %s)\n", QuoteProfilePath(dir));
  out += ")\n";
  for (const auto& dir : ForbiddenReadDirs(settings))
    out += Sprintf("(deny file-read* (subpath %s))\n", QuoteProfilePath(dir));
  if (!settings.network) out += "(deny network*)\n";
  return out;
}

}  // namespace kestrune::sandbox
