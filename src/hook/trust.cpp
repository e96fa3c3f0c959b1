/*
 * Keeps a JSON map from workspace root to boolean and answers whether a root is marked true in it.
 * Recording and checking both pass the path through trustKey, so they agree on one spelling of a
 * root. A check reads the file anew and takes no lock, while recording reads, changes and replaces
 * it inside one write lock. No entries are kept in memory between calls, so a new one counts at
 * the next check.
 */
#include "hook/trust.h"

#include <map>

#include "base/filepath.h"
#include "base/json.h"
#include "config/lock.h"
#include "fileutil/atomic_write.h"
#include "fileutil/mkdir.h"
#include "hook/settings.h"
#include "pathaudit/pathaudit.h"

namespace kestrune::hook {
namespace {

using Entries = std::map<std::string, bool>;

// Each failure, from an unreadable file to a "projects" that is no object, gives an empty map: a
// check then answers false and Trust starts from nothing.
Entries readTrust(const std::string& file) {
  Entries out;
  Result<std::string> text = pathaudit::ReadFile(file);
  if (!text) return out;
  Result<Json> doc = ParseJson(*text);
  if (!doc || !doc->is_object()) return out;
  const Json* projects = FindKeyFold(*doc, "projects");
  if (projects == nullptr || !projects->is_object()) return out;
  for (const auto& [path, value] : projects->items()) {
    // One bad entry must not cost the user every other trusted project.
    if (value.is_boolean()) out[path] = value.get<bool>();
  }
  return out;
}

Error writeTrust(const std::string& file, const Entries& entries) {
  Json projects = Json::object();
  for (const auto& [path, value] : entries) projects[path] = value;  // std::map: byte order
  Json doc = Json::object();
  doc["projects"] = std::move(projects);
  const std::string text = TRY(MarshalIndent(doc, "", "  "));
  return fileutil::AtomicWriteFile(file, text, 0644);
}

}  // namespace

namespace detail {

std::string trustKey(std::string_view path) {
  Result<std::string> abs = filepath::Abs(path);
  if (!abs) return std::string(path);
  Result<std::string> real = filepath::EvalSymlinks(*abs);
  return real ? filepath::Clean(*real) : *abs;
}

}  // namespace detail

std::string TrustPath(std::string_view home_override) {
  const std::string home = ProductHome(home_override);
  return home.empty() ? "" : filepath::Join(home, "trust.json");
}

bool IsTrusted(std::string_view path, std::string_view home_override) {
  if (path.empty()) return false;
  const std::string file = TrustPath(home_override);
  if (file.empty()) return false;
  const Entries entries = readTrust(file);
  // The match is on the whole key, so an entry for /a says nothing about /a/b, and an entry stored
  // as false counts like a missing one.
  auto it = entries.find(detail::trustKey(path));
  return it != entries.end() && it->second;
}

Error Trust(std::string_view path, std::string_view home_override) {
  if (path.empty()) return {};
  const std::string file = TrustPath(home_override);
  if (file.empty()) return Error::New("trust: no product home to record trust in");
  const std::string key = detail::trustKey(path);
  // Made before the lock, which would make a missing home private; the file is not
  // secret and other tools of the user read it.
  TRY(fileutil::MkdirAllPath(filepath::Dir(file), 0755));
  return config::WithFileWriteLock(file, [&]() -> Error {
    // Read inside the lock: a map read earlier could lack an entry that another caller has written
    // since, and writing it back would drop that entry.
    Entries entries = readTrust(file);
    entries[key] = true;
    return writeTrust(file, entries);
  });
}

bool TrustStore::IsTrusted(const std::string& root) const {
  return hook::IsTrusted(root, home_override_);
}

}  // namespace kestrune::hook
