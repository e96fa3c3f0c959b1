#include "control/refs.h"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "base/strings.h"
#include "control/collaborators.h"
#include "control/controller.h"
#include "control/refs_block.h"
#include "control/refs_read.h"
#include "event/event.h"

namespace kestrune::control {
namespace detail {
namespace {

bool IsRegexSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

}  // namespace

std::vector<std::string> parseRefTokens(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  while ((i = text.find('@', i)) != std::string_view::npos) {
    size_t j = i + 1;
    while (j < text.size() && !IsRegexSpace(text[j])) ++j;
    if (j == i + 1) {
      ++i;
      continue;
    }
    std::string token(strings::TrimRight(text.substr(i + 1, j - i - 1), ".,;!?)]}"));
    i = j;
    if (!token.empty() && std::find(out.begin(), out.end(), token) == out.end())
      out.push_back(std::move(token));
  }
  return out;
}

std::optional<Ref> classifyRef(const std::string& token) {
  struct stat st {};
  if (::stat(token.c_str(), &st) != 0) return std::nullopt;
  Ref ref{RefKind::kFile, "", "", token, "", "", token};
  if (isAttachmentRef(token) && isImageAttachmentRef(token)) ref.kind = RefKind::kAttachmentImage;
  return ref;
}

}  // namespace detail

namespace {

constexpr std::string_view kImageAttachmentNoteFmt =
    "; sent as direct model image input only when the selected model supports vision. Text-only models can "
    "still "
    "use an available OCR/image/vision tool with this local path; image bytes are not inlined into prompt "
    "text.]";

std::string Warning(const Ref& ref, const Error& err) {
  return "@" + ref.raw + " — " + err.Text();
}

}  // namespace

void Controller::SetMCPResources(std::shared_ptr<MCPResourceReader> reader) {
  std::unique_lock lock(external_folder_refs_mu_);
  mcp_resources_ = std::move(reader);
}

std::shared_ptr<MCPResourceReader> Controller::mcpResources() const {
  std::shared_lock lock(external_folder_refs_mu_);
  return mcp_resources_;
}

std::vector<Ref> Controller::detectRefsMode(std::string_view text, bool scoped) const {
  std::set<std::string, std::less<>> servers;
  if (auto mcp = mcpResources()) {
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

bool Controller::HasRefs(std::string_view text) const {
  return !detectRefsMode(text, false).empty();
}

ResolvedRefs Controller::ResolveRefs(const Context& ctx, std::string_view text) const {
  return resolveRefs(ctx, text, false);
}

ResolvedRefs Controller::ResolveScopedRefs(const Context& ctx, std::string_view text) const {
  return resolveRefs(ctx, text, true);
}

ResolvedRefs Controller::resolveRefs(const Context& ctx, std::string_view text, bool scoped) const {
  ResolvedRefs out;
  for (const Ref& ref : detectRefsMode(text, scoped)) {
    switch (ref.kind) {
      case RefKind::kMCPResource: {
        auto mcp = mcpResources();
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
        detail::appendRefBlock(
            out.context, "image", "path", ref.path,
            "[image attachment available at @" + ref.path + std::string(kImageAttachmentNoteFmt));
        break;
    }
  }
  return out;
}

}  // namespace kestrune::control
