/*
 * Turns path text into the path to open and the path to show. Registration and lookup pass tokens
 * through the same normalisation, so both sides compare equal keys in one map guarded by a shared
 * mutex. resolveReadablePath asks the resolver first and falls back to resolveIn, which knows
 * nothing of tokens. The resulting ResolvedPath then translates found paths and error texts back
 * to the token.
 */
#include "tool/builtin/path_resolver.h"

#include <mutex>

#include "base/filepath.h"
#include "base/format.h"
#include "base/strings.h"

namespace kestrune::tool::builtin {
namespace {

// For example " @tok// " becomes "tok". Blank text, "@" and "/" all become empty, which callers
// treat as no token.
std::string normalizeReadToken(std::string_view text) {
  std::string_view s = strings::TrimSpace(text);
  s = strings::TrimPrefix(s, "@");
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// The part of a path after its token, as a local sub-path; nullopt when it would
// climb out of the root.
std::optional<std::string> cleanReadSubpath(std::string_view text) {
  std::string_view s = strings::TrimPrefix(strings::TrimSpace(text), "/");
  if (s.empty() || s == ".") return ".";
  std::string clean = filepath::Clean(s);
  if (clean == ".") return clean;
  // The test runs on the cleaned text, so "x/../y" passes as "y" while "a/../../x" becomes "../x"
  // and is refused. Comparing with "../" rather than ".." lets a name such as "..x" through.
  if (clean.empty() || filepath::IsAbs(clean) || clean == ".." || clean.starts_with("../"))
    return std::nullopt;
  return clean;
}

}  // namespace

std::string ResolvedPath::DisplayFor(std::string_view p) const {
  if (!external) return std::string(p);
  auto rel = filepath::Rel(root, p);
  // A relative path that climbs means p lies outside root, so it has no spelling under the token.
  if (!rel || *rel == ".." || rel->starts_with("../")) return std::string(p);
  if (*rel == ".") return display_root;
  return filepath::Join(display_root, *rel);
}

std::string ResolvedPath::ErrorText(const Error& err) const {
  if (!err) return "";
  if (!external || root.empty()) return err.Text();
  return strings::ReplaceAll(err.Text(), root, display_root);
}

void PathResolver::RegisterReadRoot(std::string_view token, std::string_view root) {
  std::string key = normalizeReadToken(token);
  if (key.empty()) return;
  std::string dir = filepath::Clean(strings::TrimSpace(root));
  std::unique_lock lock(mu_);
  roots_[std::move(key)] = std::move(dir);
}

std::optional<ResolvedPath> PathResolver::Resolve(std::string_view path) const {
  std::string wanted = normalizeReadToken(path);
  if (wanted.empty()) return std::nullopt;
  // Held until return, because it and best point into the map; the result gets its own copies of
  // the strings.
  std::shared_lock lock(mu_);
  if (auto it = roots_.find(wanted); it != roots_.end()) {
    return ResolvedPath{it->second, it->first, it->second, it->first, true};
  }
  const std::pair<const std::string, std::string>* best = nullptr;
  for (const auto& entry : roots_) {
    // The "/" right after the token keeps "tok" from matching "tokx/a", and the size test comes
    // first so that the index is in range.
    if (wanted.size() > entry.first.size() && wanted[entry.first.size()] == '/' &&
        wanted.starts_with(entry.first) && (best == nullptr || entry.first.size() > best->first.size())) {
      best = &entry;
    }
  }
  if (best == nullptr) return std::nullopt;
  auto sub = cleanReadSubpath(std::string_view(wanted).substr(best->first.size() + 1));
  if (!sub) return std::nullopt;
  const auto& [token, root] = *best;
  return ResolvedPath{filepath::Join(root, *sub), token + "/" + *sub, root, token, true};
}

std::string resolveIn(std::string_view work_dir, std::string_view path) {
  if (work_dir.empty()) return std::string(path);
  if (path.empty() || path == ".") return std::string(work_dir);
  if (path.front() == '/') return std::string(path);
  return filepath::Join(work_dir, path);
}

Error refuseNulPath(std::string_view path) {
  if (path.find('\0') == std::string_view::npos) return {};
  return Error::New(Sprintf("path %q holds a NUL byte, which no file name can contain", path));
}

ResolvedPath resolveReadablePath(std::string_view work_dir, std::string_view path,
                                 const PathResolver* resolver) {
  if (resolver != nullptr) {
    // A token path the resolver refuses is not an error here: it is treated as an ordinary path
    // like any other.
    if (auto found = resolver->Resolve(path)) return *std::move(found);
  }
  std::string p = resolveIn(work_dir, path);
  return ResolvedPath{p, p, p, p, false};
}

}  // namespace kestrune::tool::builtin
