// Folders outside the workspace that the user brought in: each is known by a token
// ("__kestrune_external_folder/<12 hex>/<safe name>") that stands in for its path in
// references, in the read-only tools and in the desktop's browser.
#include "control/refs_external.h"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "base/filepath.h"
#include "base/format.h"
#include "base/hash.h"
#include "base/strings.h"
#include "control/controller.h"
#include "control/refs_read.h"
#include "control/refs_types.h"
#include "event/event.h"
#include "fileref/search.h"
#include "fileutil/os_error.h"
#include "fileutil/root.h"
#include "tool/builtin/path_resolver.h"

namespace kestrune::control {
namespace detail {

Result<std::string> normalizeExternalFolderRoot(std::string_view path) {
  std::string_view trimmed = strings::TrimSpace(path);
  if (trimmed.empty()) return Fail(Error::New("invalid argument"));
  auto abs = filepath::Abs(trimmed);
  if (!abs) return Fail(abs.error());
  std::string root = filepath::Clean(*abs);
  if (auto real = filepath::EvalSymlinks(root)) root = filepath::Clean(*real);
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) return Fail(fileutil::PathError("stat", root, errno));
  if (!S_ISDIR(st.st_mode)) return Fail(Errorf("%s is not a directory", trimmed));
  return root;
}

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
  std::string_view trimmed = strings::Trim(out, ".-");
  return trimmed.empty() ? "folder" : std::string(trimmed);
}

std::string externalFolderRefToken(std::string_view root) {
  return std::string(kExternalFolderPrefix) + Sha256Hex(filepath::Clean(root)).substr(0, 12) + "/" +
         safeExternalFolderRefComponent(filepath::Base(root));
}

std::string normalizeExternalFolderRefToken(std::string_view text) {
  std::string_view t = strings::TrimSpace(text);
  if (t.starts_with('@')) t.remove_prefix(1);
  return std::string(strings::TrimRight(t, "/"));
}

std::optional<std::string> cleanExternalFolderSubpath(std::string_view sub) {
  sub = strings::TrimSpace(sub);
  if (sub.starts_with('/')) sub.remove_prefix(1);
  if (sub.empty() || sub == ".") return ".";
  std::string clean = filepath::Clean(sub);
  if (clean == "." || fileutil::IsLocal(clean)) return clean;
  return std::nullopt;
}

std::string externalFolderDisplayPath(std::string_view root, std::string_view sub) {
  if (sub.empty() || sub == ".") return std::string(root);
  return filepath::Join(root, sub);
}

std::string externalFolderDisplayName(std::string_view root, std::string_view sub) {
  std::string base = filepath::Base(root);
  if (sub.empty() || sub == ".") return base;
  return filepath::Join(base, sub);
}

}  // namespace detail

void Controller::SetExternalFolderToolRefs(std::shared_ptr<tool::builtin::PathResolver> resolver) {
  std::unique_lock lock(external_folder_refs_mu_);
  external_folder_tool_refs_ = std::move(resolver);
}

Result<Controller::ExternalFolderRegistration> Controller::RegisterExternalFolderRef(std::string_view path) {
  auto root = detail::normalizeExternalFolderRoot(path);
  if (!root) return Fail(root.error());
  std::string token = detail::externalFolderRefToken(*root);
  std::shared_ptr<tool::builtin::PathResolver> tools;
  {
    std::unique_lock lock(external_folder_refs_mu_);
    external_folder_refs_[token] = *root;
    tools = external_folder_tool_refs_;
  }
  // The tool side has its own lock; it is not taken under ours.
  if (tools) tools->RegisterReadRoot(token, *root);
  return ExternalFolderRegistration{token, *root};
}

std::optional<Controller::ExternalFolderTarget> Controller::externalFolderRefTarget(
    std::string_view token_path) const {
  std::string text = detail::normalizeExternalFolderRefToken(token_path);
  if (!text.starts_with(detail::kExternalFolderPrefix)) return std::nullopt;
  // A token is the prefix, the digest and one name: what follows is the subpath.
  size_t digest_end = text.find('/', detail::kExternalFolderPrefix.size());
  if (digest_end == std::string::npos) return std::nullopt;
  size_t name_end = text.find('/', digest_end + 1);
  std::string token = text.substr(0, name_end);
  std::string root;
  {
    std::shared_lock lock(external_folder_refs_mu_);
    auto it = external_folder_refs_.find(token);
    if (it == external_folder_refs_.end()) return std::nullopt;
    root = it->second;
  }
  if (name_end == std::string::npos) return ExternalFolderTarget{token, ".", root};
  auto sub = detail::cleanExternalFolderSubpath(std::string_view(text).substr(name_end + 1));
  if (!sub) return std::nullopt;
  return ExternalFolderTarget{token, *sub, root};
}

std::optional<Ref> Controller::externalFolderRef(std::string_view token) const {
  auto target = externalFolderRefTarget(token);
  if (!target) return std::nullopt;
  return Ref{
      RefKind::kFile,    "",           "",
      target->subpath,   target->root, detail::externalFolderDisplayPath(target->root, target->subpath),
      std::string(token)};
}

std::optional<std::vector<ExternalFolderRefEntry>> Controller::ListExternalFolderRefDir(
    std::string_view token_path) const {
  auto target = externalFolderRefTarget(token_path);
  if (!target) return std::nullopt;
  std::vector<ExternalFolderRefEntry> dirs, files;
  auto root = fileutil::Root::Open(target->root);
  if (!root) return dirs;
  auto dir = root->OpenDir(target->subpath);
  if (!dir) return dirs;
  auto entries = detail::readRefDirEntries(dir->fd(), target->subpath);
  if (!entries) return dirs;
  for (const auto& e : *entries) {
    if (detail::skipRefDirEntry(e.name, e.dir) || (!e.dir && !e.regular)) continue;
    std::string rel = target->subpath == "." ? e.name : filepath::Join(target->subpath, e.name);
    (e.dir ? dirs : files)
        .push_back({e.name, target->token + "/" + rel, e.name, filepath::Join(target->root, rel), e.dir});
  }
  auto by_name = [](const ExternalFolderRefEntry& a, const ExternalFolderRefEntry& b) {
    std::string la = strings::ToLower(a.DisplayName), lb = strings::ToLower(b.DisplayName);
    return la != lb ? la < lb : a.DisplayName < b.DisplayName;
  };
  std::sort(dirs.begin(), dirs.end(), by_name);
  std::sort(files.begin(), files.end(), by_name);
  dirs.insert(dirs.end(), files.begin(), files.end());
  return dirs;
}

std::vector<ExternalFolderRefEntry> Controller::SearchExternalFolderRefs(std::string_view query,
                                                                         int limit) const {
  std::string q(strings::TrimSpace(query));
  if (limit <= 0 || q.size() < 2 || q.find_first_of("/\\") != std::string::npos) return {};
  std::vector<std::pair<std::string, std::string>> folders;  // root, token
  {
    std::shared_lock lock(external_folder_refs_mu_);
    for (const auto& [token, root] : external_folder_refs_) folders.emplace_back(root, token);
  }
  std::sort(folders.begin(), folders.end());
  const std::string lower = strings::ToLower(q);
  std::vector<ExternalFolderRefEntry> out;
  const auto cap = static_cast<size_t>(limit);
  for (const auto& [root, token] : folders) {
    if (out.size() >= cap) break;
    struct stat st {};
    if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    std::string base = filepath::Base(root);
    if (strings::ToLower(base).find(lower) != std::string::npos)
      out.push_back({base, token, base, root, true});
    for (auto& r : fileref::Search(root, q, limit - static_cast<int>(out.size()))) {
      if (out.size() >= cap) break;
      out.push_back({r.Path, token + "/" + r.Path, detail::externalFolderDisplayName(root, r.Path),
                     filepath::Join(root, r.Path), r.IsDir});
    }
  }
  return out;
}

std::optional<Controller::ExternalFolderLocalPath> Controller::ExternalFolderRefLocalPath(
    std::string_view token_path) const {
  auto target = externalFolderRefTarget(token_path);
  if (!target) return std::nullopt;
  return ExternalFolderLocalPath{filepath::Join(target->root, target->subpath),
                                 detail::externalFolderDisplayPath(target->root, target->subpath)};
}

}  // namespace kestrune::control
