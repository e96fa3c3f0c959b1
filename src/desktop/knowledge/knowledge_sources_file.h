// One file added to the knowledge: opened so that a link, a device or a swapped file
// is refused, its bytes stored as a managed source asset, the text the knowledge base
// may read from it decided by its kind (text, HTML, PDF, image, other), then one
// capture. The folder import captures each of its files the same way.
//
//   auto outcome = TRY(CaptureKnowledgeFile(ctx, bridge, service, path, project_id, tags));
//   if (!outcome.skipped.empty()) ...  // too large; nothing captured
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "desktop/knowledge/knowledge_app.h"
#include "desktop/knowledge/knowledge_sources.h"
#include "fileutil/file.h"

namespace kestrune::desktop {

// Exactly one of: a result, or a skip reason ("name（超过 64 MB）").
struct KnowledgeFileOutcome {
  std::optional<knowledge::capture::CaptureResult> result;
  std::string skipped;
};

struct AuthorizedKnowledgeFile {
  fileutil::File file;
  struct stat info {};
};

// The tab an import belongs to: none for a blank id, else the tab of exactly that id
// ("knowledge import tab is unavailable" without one).
Result<std::optional<KnowledgeTabSnapshot>> KnowledgeImportTab(KnowledgeDesktop& bridge, std::string_view tab_id);

// Opens path for reading only when its own entry is a regular file and the opened
// handle is still that same file; before_open runs between the two looks.
Result<AuthorizedKnowledgeFile> OpenAuthorizedKnowledgeFile(const std::string& path,
                                                            const std::function<void(const std::string&)>& before_open);

// ".txt" for "/a/B.TXT"; "" without a dot in the last element.
std::string KnowledgeExtension(std::string_view path);
bool IsKnowledgeImageExtension(std::string_view ext);
bool KnowledgeTextFileExtension(std::string_view ext);
bool IsVerifiedKnowledgeImage(std::string_view ext, std::string_view content);
std::string DetectedKnowledgeAssetMediaType(std::string_view ext, std::string_view content,
                                            const fileref::MimeTable& mime);
// For "pdf": "PDF extracted text is not reliable (%s)" unless the text rates reliable.
Error ValidateKnowledgeExtractedText(std::string_view text, std::string_view format);
// A private temporary copy "kestrune-knowledge-pdf-*.pdf" of content in dir ("": the
// system's temporary directory), flushed to disk; nothing is left on failure.
Result<std::string> SnapshotOpenedKnowledgePDF(std::string_view content, const std::string& dir);

Result<KnowledgeFileOutcome> CaptureKnowledgeFile(const Context& ctx, KnowledgeDesktop& bridge,
                                                  knowledge::Service& service, std::string_view path,
                                                  std::string_view project_id, const std::vector<std::string>& tags);

// Records one file's outcome in a batch's result; whether it was imported.
bool RecordKnowledgeFileOutcome(DesktopKnowledgeImportResult& into, std::string_view path,
                                Result<KnowledgeFileOutcome> outcome);

// The page's "add files": the open dialog, the tab, then each chosen file in order;
// "files_imported" with the count once anything was imported.
Result<DesktopKnowledgeImportResult> KnowledgeImportFiles(KnowledgeDesktop& bridge,
                                                          const DesktopKnowledgeImportRequest& request);

}  // namespace kestrune::desktop
