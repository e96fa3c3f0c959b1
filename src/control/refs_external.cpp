// Folders outside the workspace that the user brought in: each is known by a token
// ("__kestrune_external_folder/<12 hex>/<safe name>") that stands in for its path in
// references, in the read-only tools and in the desktop's browser. The registry of
// them is the session's reference sources (ref_sources.h).
#include "control/refs_external.h"

#include <sys/stat.h>

#include "base/filepath.h"
#include "base/format.h"
#include "base/hash.h"
#include "base/strings.h"
#include "fileutil/os_error.h"
#include "fileutil/root.h"

namespace kestrune::control {
namespace detail {

// The token is hashed from this result, so different spellings of one folder must end in the same
// string; that is why links are resolved before the path is returned.
Result<std::string> normalizeExternalFolderRoot(std::string_view path) {
  std::string_view trimmed = strings::TrimSpace(path);
  if (trimmed.empty()) return Fail(Error::New("invalid argument"));
  auto abs = filepath::Abs(trimmed);
  if (!abs) return Fail(abs.error());
  std::string root = filepath::Clean(*abs);
  // When links can't be resolved, the cleaned path stays and the stat below reports what is wrong
  // with it.
  if (auto real = filepath::EvalSymlinks(root)) root = filepath::Clean(*real);
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) return Fail(fileutil::PathError("stat", root, errno));
  if (!S_ISDIR(st.st_mode)) return Fail(Errorf("%s is not a directory", trimmed));
  return root;
}

// Works on bytes: a letter outside ASCII is several bytes that all fail the test, and the whole
// run becomes one "-".
std::string safeExternalFolderRefComponent(std::string_view name) {
  name = strings::TrimSpace(name);
  if (name.empty() || name == "." || name == "/") return "folder";
  std::string out;
  bool in_run = false;
  for (char c : name) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_';
    if (keep) {
      out += c;
      in_run = false;
    } else if (!in_run) {
      out += '-';
      in_run = true;
    }
  }
  // Dots are kept by the loop, so the ends are trimmed here: "..a.b.." gives "a.b", and a name
  // can't come out as "." or "..".
  std::string_view trimmed = strings::Trim(out, ".-");
  return trimmed.empty() ? "folder" : std::string(trimmed);
}

std::string externalFolderRefToken(std::string_view root) {
  // The hash part tells apart folders that share a last name; the name behind it is there for the
  // reader.
  return std::string(kExternalFolderPrefix) + Sha256Hex(filepath::Clean(root)).substr(0, 12) + "/" +
         safeExternalFolderRefComponent(filepath::Base(root));
}

std::string normalizeExternalFolderRefToken(std::string_view text) {
  std::string_view t = strings::TrimSpace(text);
  if (t.starts_with('@')) t.remove_prefix(1);
  // Drops every trailing slash but just one leading "@".
  return std::string(strings::TrimRight(t, "/"));
}

std::optional<std::string> cleanExternalFolderSubpath(std::string_view sub) {
  sub = strings::TrimSpace(sub);
  if (sub.starts_with('/')) sub.remove_prefix(1);
  if (sub.empty() || sub == ".") return ".";
  // Cleaning comes before the check, so ".." steps that stay inside are allowed: "sub/../a.txt"
  // becomes "a.txt", while "sub/../../secret.txt" becomes "../secret.txt" and is turned down. This
  // is done on the text alone; links are not looked at.
  std::string clean = filepath::Clean(sub);
  if (clean == "." || fileutil::IsLocal(clean)) return clean;
  return std::nullopt;
}

std::string externalFolderDisplayPath(std::string_view root, std::string_view sub) {
  if (sub.empty() || sub == ".") return std::string(root);
  return filepath::Join(root, sub);
}

// The folder's own name stands in front instead of its full path: "sub/extra.md" under a root
// ending in "ext" shows as "ext/sub/extra.md".
std::string externalFolderDisplayName(std::string_view root, std::string_view sub) {
  std::string base = filepath::Base(root);
  if (sub.empty() || sub == ".") return base;
  return filepath::Join(base, sub);
}

}  // namespace detail

}  // namespace kestrune::control
