// How the manager reads the files it asks about and the files its answers point
// into: through the read tools' checks, by the real path that was judged.
#include <algorithm>
#include <cerrno>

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
