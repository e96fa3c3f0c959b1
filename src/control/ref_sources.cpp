// The sources of a session's @-references: the outside folders under their tokens,
// the read-only tools told of them and the MCP servers, and the reading of a text's
// references into blocks.
#include "control/ref_sources.h"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "base/filepath.h"
#include "base/strings.h"
#include "control/refs.h"
#include "control/refs_block.h"
#include "control/refs_external.h"
#include "control/refs_read.h"
#include "fileref/search.h"
#include "fileutil/root.h"
#include "tool/builtin/path_resolver.h"

namespace kestrune::control {
namespace {

// The second half of a sentence that Resolve opens with "[image attachment available at @" and the
// path; the bracket at its end closes that one.
constexpr std::string_view kImageAttachmentNoteFmt =
    "; sent as direct model image input only when the selected model supports vision. Text-only models can "
    "still "
    "use an available OCR/image/vision tool with this local path; image bytes are not inlined into prompt "
    "text.]";

// Uses the token as it stood in the text, so the user can tell which reference failed.
std::string Warning(const Ref& ref, const Error& err) {
  return "@" + ref.raw + " — " + err.Text();
}

}  // namespace

RefSources::RefSources(std::string workspace_root, std::shared_ptr<MCPResourceReader> mcp)
    : workspace_root_(std::move(workspace_root)), mcp_(std::move(mcp)) {}

// mu_ guards mcp_, tools_ and folders_: setters and Register take it alone, readers share it.
void RefSources::SetMCPResources(std::shared_ptr<MCPResourceReader> reader) {
  std::unique_lock lock(mu_);
  mcp_ = std::move(reader);
}

// Gives out a shared pointer of its own, so the caller can use the reader without the lock, and it
// stays alive if SetMCPResources replaces it meanwhile.
std::shared_ptr<MCPResourceReader> RefSources::mcpReader() const {
  std::shared_lock lock(mu_);
  return mcp_;
}

// The order of the tests decides what a token means: a connected server's resource first, then a
// registered outside folder, then a path in the workspace, and only with no workspace and no scope
// the general reading. A token that fits none is dropped without a notice.
std::vector<Ref> RefSources::Detect(std::string_view text, bool scoped) const {
  std::set<std::string, std::less<>> servers;
  if (auto mcp = mcpReader()) {
    for (auto& s : mcp->ConnectedServers()) servers.insert(std::move(s));
  }
  std::vector<Ref> out;
  for (std::string& token : detail::parseRefTokens(text)) {
    size_t colon = token.find(':');
    if (colon != std::string::npos && colon > 0 && colon + 1 < token.size() &&
        servers.contains(std::string_view(token).substr(0, colon))) {
      out.push_back(
          {RefKind::kMCPResource, token.substr(0, colon), token.substr(colon + 1), "", "", "", token});
      continue;
    }
    if (auto ext = externalFolderRef(token)) {
      out.push_back(std::move(*ext));
      continue;
    }
    if (!workspace_root_.empty()) {
      auto rel = detail::workspaceRefPath(token, workspace_root_);
      // Once there is a workspace, a token it refuses is dropped here and does not reach
      // classifyRef.
      if (!rel) continue;
      RefKind kind = detail::isAttachmentRef(*rel) && detail::isImageAttachmentRef(*rel)
                         ? RefKind::kAttachmentImage
                         : RefKind::kFile;
      out.push_back({kind, "", "", *rel, "", "", token});
      continue;
    }
    if (scoped) continue;
    if (auto ref = detail::classifyRef(token)) out.push_back(std::move(*ref));
  }
  return out;
}

// Works through the references in the order Detect gives them. One that cannot be read becomes a
// notice and the others still go on, so the result may hold both blocks and notices.
ResolvedRefs RefSources::Resolve(const Context& ctx, std::string_view text, bool scoped) const {
  ResolvedRefs out;
  for (const Ref& ref : Detect(text, scoped)) {
    switch (ref.kind) {
      case RefKind::kMCPResource: {
        // Fetched again for each resource, because the reader may have been replaced or removed
        // since Detect; the null case becomes an ordinary error.
        auto mcp = mcpReader();
        auto got = mcp ? mcp->ReadResource(ctx, ref.server, ref.uri)
                       : Result<std::string>(Fail(Error::New("no MCP servers connected")));
        if (!got) {
          out.notices.push_back(Warning(ref, got.error()));
          break;
        }
        detail::appendRefBlock(out.context, "resource", "ref", "@" + ref.raw, *got);
        break;
      }
      case RefKind::kFile: {
        // A reference into an outside folder carries that folder's root in baseDir, and its path
        // is relative to it; without one the path is read from the workspace.
        auto got = detail::readFileRef(ref.path, ref.baseDir.empty() ? workspace_root_ : ref.baseDir);
        if (!got) {
          out.notices.push_back(Warning(ref, got.error()));
          break;
        }
        detail::appendRefBlock(out.context, got->dir ? "dir" : "file", "path",
                               ref.displayPath.empty() ? ref.path : ref.displayPath, got->body);
        break;
      }
      case RefKind::kAttachmentImage:
        // The image itself is not read here: the block holds only the path and the note.
        detail::appendRefBlock(
            out.context, "image", "path", ref.path,
            "[image attachment available at @" + ref.path + std::string(kImageAttachmentNoteFmt));
        break;
    }
  }
  return out;
}


// Belongs before the folders are registered, because Register tells only the resolver set at that
// moment and folders added earlier are not passed on here.
void RefSources::SetToolRefs(std::shared_ptr<tool::builtin::PathResolver> resolver) {
  std::unique_lock lock(mu_);
  tools_ = std::move(resolver);
}

// Stores and returns the normalized root, which the token is made from, so later lookups work with
// that form and not the path as given.
Result<ExternalFolderRegistration> RefSources::Register(std::string_view path) {
  auto root = detail::normalizeExternalFolderRoot(path);
  if (!root) return Fail(root.error());
  std::string token = detail::externalFolderRefToken(*root);
  std::shared_ptr<tool::builtin::PathResolver> tools;
  {
    std::unique_lock lock(mu_);
    folders_[token] = *root;
    tools = tools_;
  }
  // The tool side has its own lock; it is not taken under ours.
  if (tools) tools->RegisterReadRoot(token, *root);
  return ExternalFolderRegistration{token, *root};
}

// After the prefix, "d1/docs/a/b.md" is read as digest "d1", name "docs" and subpath "a/b.md". The
// part up to the name is the key in folders_, so text that merely looks like a token but was never
// registered gives nothing.
std::optional<RefSources::Target> RefSources::targetOf(std::string_view token_path) const {
  std::string text = detail::normalizeExternalFolderRefToken(token_path);
  if (!text.starts_with(detail::kExternalFolderPrefix)) return std::nullopt;
  // A token is the prefix, the digest and one name: what follows is the subpath.
  size_t digest_end = text.find('/', detail::kExternalFolderPrefix.size());
  if (digest_end == std::string::npos) return std::nullopt;
  size_t name_end = text.find('/', digest_end + 1);
  // With nothing after the name, name_end is npos and the whole text is the token.
  std::string token = text.substr(0, name_end);
  std::string root;
  {
    std::shared_lock lock(mu_);
    auto it = folders_.find(token);
    if (it == folders_.end()) return std::nullopt;
    // Copied, so the lock is not held while callers go to the disk.
    root = it->second;
  }
  // The token alone stands for the folder itself.
  if (name_end == std::string::npos) return Target{token, ".", root};
  auto sub = detail::cleanExternalFolderSubpath(std::string_view(text).substr(name_end + 1));
  if (!sub) return std::nullopt;
  return Target{token, *sub, root};
}

std::optional<Ref> RefSources::externalFolderRef(std::string_view token) const {
  auto target = targetOf(token);
  if (!target) return std::nullopt;
  return Ref{
      RefKind::kFile,    "",           "",
      target->subpath,   target->root, detail::externalFolderDisplayPath(target->root, target->subpath),
      std::string(token)};
}

// nullopt means that the path names no registered folder; a folder that cannot be opened or read
// gives an empty list instead.
std::optional<std::vector<ExternalFolderRefEntry>> RefSources::ListExternalFolderRefDir(
    std::string_view token_path) const {
  auto target = targetOf(token_path);
  if (!target) return std::nullopt;
  std::vector<ExternalFolderRefEntry> dirs, files;
  auto root = fileutil::Root::Open(target->root);
  if (!root) return dirs;
  auto dir = root->OpenDir(target->subpath);
  if (!dir) return dirs;
  auto entries = detail::readRefDirEntries(dir->fd(), target->subpath);
  if (!entries) return dirs;
  for (const auto& e : *entries) {
    // Entries that are neither directories nor regular files, such as sockets and devices, are
    // left out.
    if (detail::skipRefDirEntry(e.name, e.dir) || (!e.dir && !e.regular)) continue;
    std::string rel = target->subpath == "." ? e.name : filepath::Join(target->subpath, e.name);
    (e.dir ? dirs : files)
        .push_back({e.name, target->token + "/" + rel, e.name, filepath::Join(target->root, rel), e.dir});
  }
  auto by_name = [](const ExternalFolderRefEntry& a, const ExternalFolderRefEntry& b) {
    std::string la = strings::ToLower(a.DisplayName), lb = strings::ToLower(b.DisplayName);
    // Names that differ only in case, such as "README" and "readme", are told apart by their exact
    // spelling, so their order does not vary between calls.
    return la != lb ? la < lb : a.DisplayName < b.DisplayName;
  };
  std::sort(dirs.begin(), dirs.end(), by_name);
  std::sort(files.begin(), files.end(), by_name);
  dirs.insert(dirs.end(), files.begin(), files.end());
  return dirs;
}

// Gathers matches folder by folder until limit is reached, so a folder late in the order may not
// be searched at all.
std::vector<ExternalFolderRefEntry> RefSources::SearchExternalFolderRefs(std::string_view query,
                                                                         int limit) const {
  std::string q(strings::TrimSpace(query));
  // The minimum is two bytes, not two characters, and a query with a slash of either kind is taken
  // for a path and finds nothing.
  if (limit <= 0 || q.size() < 2 || q.find_first_of("/\\") != std::string::npos) return {};
  // Copied out so that the slow search on disk does not hold up Register. The root comes first in
  // the pair, so sorting goes by path and not by token.
  std::vector<std::pair<std::string, std::string>> folders;  // root, token
  {
    std::shared_lock lock(mu_);
    for (const auto& [token, root] : folders_) folders.emplace_back(root, token);
  }
  std::sort(folders.begin(), folders.end());
  const std::string lower = strings::ToLower(q);
  std::vector<ExternalFolderRefEntry> out;
  const auto cap = static_cast<size_t>(limit);
  for (const auto& [root, token] : folders) {
    if (out.size() >= cap) break;
    struct stat st {};
    // A folder that has gone since it was registered is passed over, and the rest are still
    // searched.
    if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    std::string base = filepath::Base(root);
    // The folder's own name can match too, and then it stands before its contents.
    if (strings::ToLower(base).find(lower) != std::string::npos)
      out.push_back({base, token, base, root, true});
    // Asks only for what is still missing: with a limit of 10 and 4 found, 6. The folder's own
    // entry may already have filled the list, so the check inside the loop holds the limit as
    // well.
    for (auto& r : fileref::Search(root, q, limit - static_cast<int>(out.size()))) {
      if (out.size() >= cap) break;
      out.push_back({r.Path, token + "/" + r.Path, detail::externalFolderDisplayName(root, r.Path),
                     filepath::Join(root, r.Path), r.IsDir});
    }
  }
  return out;
}

// Only builds the path; whether anything exists there is not checked.
std::optional<RefSources::ExternalFolderLocalPath> RefSources::ExternalFolderRefLocalPath(
    std::string_view token_path) const {
  auto target = targetOf(token_path);
  if (!target) return std::nullopt;
  return ExternalFolderLocalPath{filepath::Join(target->root, target->subpath),
                                 detail::externalFolderDisplayPath(target->root, target->subpath)};
}

}  // namespace kestrune::control
