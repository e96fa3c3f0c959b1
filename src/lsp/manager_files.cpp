// How the manager reads the files it asks about and the files its answers point
// into: through the read tools' checks, by the real path that was judged.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "base/filepath.h"
#include "base/format.h"
#include "base/strings.h"
#include "fileutil/os_error.h"
#include "lsp/manager.h"
#include "tool/builtin/checked_file.h"
#include "tool/builtin/confine.h"
#include "tool/builtin/path_resolver.h"

namespace kestrune::lsp {

namespace builtin = tool::builtin;

std::string Manager::Abs(const std::string& file) const {
  if (strings::HasPrefix(file, "/")) return filepath::Clean(file);
  return filepath::Clean(filepath::Join(root_, file));
}

std::string Manager::Rel(const std::string& path) const {
  auto rel = filepath::Rel(root_, path);
  if (!rel || strings::HasPrefix(*rel, "..")) return path;
  return *rel;
}

Result<FileSnapshot> Manager::ReadChecked(const std::string& abs) const {
  std::optional<FileSnapshot> snapshot = TRY(ReadCheckedIfChanged(abs, nullptr));
  return std::move(*snapshot);
}

Result<std::optional<FileSnapshot>> Manager::ReadCheckedIfChanged(const std::string& abs,
                                                                  const OpenDocument* known) const {
  TRY(builtin::refuseNulPath(abs));
  auto check = builtin::checkRead(options_.forbid_read_roots, abs);
  if (!check) return Fail(Errorf("read %s: %w", abs, check.error()));
  // A forbidden file answers exactly as a missing one, as it does to the read
  // tools, so its existence stays hidden.
  if (check->forbidden) return Fail(Errorf("read %s: %w", abs, fileutil::PathError("open", abs, ENOENT)));
  auto file = builtin::openRegularFile(check->real, abs);
  if (!file) return Fail(Errorf("read %s: %w", abs, file.error()));
  auto st = file->Stat();
  if (!st) return Fail(Errorf("read %s: %w", abs, st.error()));
  FileSnapshot snapshot;
  snapshot.size = st->st_size;
  snapshot.mod_time = st->st_mtim;
  if (known && known->size == snapshot.size && known->mod_time.tv_sec == snapshot.mod_time.tv_sec &&
      known->mod_time.tv_nsec == snapshot.mod_time.tv_nsec) {
    return std::nullopt;
  }
  auto content = builtin::readAllBounded(*file, abs, builtin::kMaxTextFileBytes);
  if (!content) return Fail(Errorf("read %s: %w", abs, content.error()));
  snapshot.content = std::move(*content);
  return std::optional<FileSnapshot>(std::move(snapshot));
}

Result<bool> Manager::SyncOpenFiles(const Context& ctx, Client& client, const std::string& skip_uri) const {
  bool sent = false;
  const std::string skip = normalURI(skip_uri);
  for (const OpenDocument& doc : client.OpenDocuments()) {
    if (doc.uri == skip) continue;
    // A file that can no longer be read (removed, swapped for a link out, made
    // forbidden) is not sent: the server keeps the text it has.
    auto file = ReadCheckedIfChanged(uriToPath(doc.uri), &doc);
    if (!file || !*file) continue;
    TRY(client.EnsureSynced(ctx, doc.uri, **file));
    sent = true;
  }
  return sent;
}

namespace {

// The most files a look walks; a workspace larger than that is looked at in part.
constexpr size_t kMaxWatchedFiles = 20000;

bool HasExtension(const std::string& name, const std::vector<std::string>& extensions) {
  const std::string lower = strings::ToLower(name);
  for (const auto& ext : extensions) {
    if (strings::HasSuffix(lower, strings::ToLower(ext))) return true;
  }
  return false;
}

}  // namespace

std::vector<std::pair<std::string, int>> Manager::WatchedChanges(const std::string& language) {
  auto server = servers_.find(language);
  if (server == servers_.end()) return {};
  namespace fs = std::filesystem;
  // Files are looked at by their own entries (no link is followed), and one that
  // the read tools may not show is never named to the server.
  const std::vector<std::string> read_roots = builtin::readRoots(options_.forbid_read_roots);
  std::map<std::string, FileStamp> now;
  std::error_code ec;
  fs::recursive_directory_iterator it(root_, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator() && now.size() < kMaxWatchedFiles; it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    const std::string name = entry.path().filename().string();
    std::error_code type_ec;
    if (entry.is_directory(type_ec) && !entry.is_symlink(type_ec)) {
      // Version control, caches and installed packages are no source the server
      // is asked about.
      if (strings::HasPrefix(name, ".") || name == "node_modules") it.disable_recursion_pending();
      continue;
    }
    if (!entry.is_regular_file(type_ec) || entry.is_symlink(type_ec)) continue;
    if (!HasExtension(name, server->second.extensions)) continue;
    const std::string path = entry.path().string();
    auto check = builtin::checkReadIn(read_roots, path);
    if (!check || check->forbidden) continue;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    now[path] = FileStamp{st.st_size, int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec};
  }
  std::lock_guard lock(watch_mu_);
  auto [known, first] = watched_.try_emplace(language);
  std::vector<std::pair<std::string, int>> changes;
  if (!first) {
    for (const auto& [path, stamp] : now) {
      auto was = known->second.find(path);
      if (was == known->second.end()) {
        changes.emplace_back(pathToURI(path), 1);
      } else if (!(was->second == stamp)) {
        changes.emplace_back(pathToURI(path), 2);
      }
    }
    for (const auto& [path, stamp] : known->second) {
      if (!now.contains(path)) changes.emplace_back(pathToURI(path), 3);
    }
  }
  known->second = std::move(now);
  return changes;
}

std::string Manager::ReadLine(const std::string& path, int64_t line,
                              std::map<std::string, std::string>& cache) const {
  auto it = cache.find(path);
  if (it == cache.end()) {
    // A file the read tools may not show gives no line: the location alone is listed.
    auto file = ReadChecked(path);
    it = cache.emplace(path, file ? std::move(file->content) : std::string()).first;
  }
  if (line < 0) return "";
  std::string_view content = it->second;
  for (int64_t i = 0; i < line; ++i) {
    size_t nl = content.find('\n');
    if (nl == std::string_view::npos) return "";
    content.remove_prefix(nl + 1);
  }
  return std::string(strings::TrimSpace(content.substr(0, content.find('\n'))));
}

std::string Manager::FormatLocations(std::string_view kind, std::vector<Location> locations) const {
  if (locations.empty()) return Sprintf("no %s found", kind);
  // Sorted by the one spelling of each address, however the server wrote it.
  for (auto& loc : locations) loc.uri = normalURI(loc.uri);
  std::stable_sort(locations.begin(), locations.end(), [](const Location& a, const Location& b) {
    if (a.uri != b.uri) return a.uri < b.uri;
    return a.range.start.line < b.range.start.line;
  });
  std::string out = Sprintf("%d %s(s):", locations.size(), kind);
  std::map<std::string, std::string> cache;
  for (const auto& loc : locations) {
    const std::string path = uriToPath(loc.uri);
    out += Sprintf("\n%s:%d", Rel(path), loc.range.start.line + 1);
    if (std::string source = ReadLine(path, loc.range.start.line, cache); !source.empty())
      out += "  " + source;
  }
  return out;
}

}  // namespace kestrune::lsp
