/*
 * Turns paths as users write them into forms fit for display or comparison. Expanding "~/" comes
 * first, both for redactHome, which puts "~" back, and for the deny roots, which then become
 * absolute, sorted and unique. No state is kept; the home directory is looked up on each call that
 * needs it.
 */
#include "environment/paths.h"

#include <algorithm>

#include "base/filepath.h"
#include "base/strings.h"
#include "config/roots.h"

namespace kestrune::environment::detail {

std::string expandHome(std::string_view path) {
  if (!strings::HasPrefix(path, "~/")) return std::string(path);
  const std::string home = config::UserHomeDir();
  if (home.empty()) return std::string(path);
  return filepath::Join(home, path.substr(2));
}

std::string redactHome(std::string_view path) {
  if (path.empty()) return "";
  const std::string cleaned = filepath::Clean(expandHome(path));
  const std::string home = config::UserHomeDir();
  if (home.empty()) return cleaned;
  const std::string clean_home = filepath::Clean(home);
  if (cleaned == clean_home) return "~";
  // The slash keeps "/home/u2" from matching "/home/u"; a home of "/" already ends in one.
  const std::string prefix = clean_home == "/" ? "/" : clean_home + "/";
  if (strings::HasPrefix(cleaned, prefix)) return "~/" + cleaned.substr(prefix.size());
  return cleaned;
}

std::string absOrClean(std::string_view path) {
  auto abs = filepath::Abs(path);
  return abs ? filepath::Clean(*abs) : filepath::Clean(path);
}

std::vector<std::string> normalizedDenyRoots(const std::vector<std::string>& roots) {
  std::vector<std::string> out;
  for (const auto& root : roots) {
    std::string_view trimmed = strings::TrimSpace(root);
    if (trimmed.empty()) continue;
    // Expansion must precede absOrClean, or "~" would be taken as an ordinary directory name.
    out.push_back(absOrClean(expandHome(trimmed)));
  }
  std::sort(out.begin(), out.end());
  // unique only drops neighbours, hence the sort.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<std::string> withRealRoots(const std::vector<std::string>& roots) {
  std::vector<std::string> out = roots;
  // Loops over roots, not out, because push_back may move out's elements.
  for (const auto& root : roots) {
    auto real = filepath::EvalSymlinks(root);
    if (real && *real != root) out.push_back(*real);
  }
  return out;
}

bool pathWithin(std::string_view path, std::string_view root) {
  const std::string p = filepath::Clean(path);
  const std::string r = filepath::Clean(root);
  if (p == r) return true;
  auto rel = filepath::Rel(r, p);
  if (!rel) return false;
  // The slash matters: a child named "..data" is still inside.
  return *rel != ".." && !strings::HasPrefix(*rel, "../");
}

std::string firstLine(std::string_view text) {
  std::string_view line = strings::TrimSpace(text);
  if (auto nl = line.find('\n'); nl != std::string_view::npos) line = line.substr(0, nl);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return std::string(line);
}

}  // namespace kestrune::environment::detail
