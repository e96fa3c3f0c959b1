// Files, folders and web pages a person adds to their knowledge, and the backups and
// legacy-memory migration that move knowledge in and out as a whole. Each added file
// keeps its exact bytes as a managed source asset beside the text the knowledge base
// may read from it; adding never follows a planted link, never reads a device, and
// a web page can only ever be fetched from a public address.
//
//   auto result = TRY(KnowledgeImportFiles(bridge, request));   // the open dialog, then each file
//   auto one = TRY(CaptureKnowledgeFile(ctx, bridge, service, path, project_id, tags));
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "control/refs_pdf.h"
#include "fileref/mime_table.h"
#include "i18n/said_forms.h"
#include "i18n/shown.h"
#include "knowledge/capture/records.h"
#include "netclient/fetch_guard.h"
#include "netclient/public_address.h"

namespace kestrune::desktop {

inline constexpr int64_t kKnowledgeFileLimit = int64_t{64} << 20;
inline constexpr int64_t kKnowledgeFolderFiles = 2000;
inline constexpr int64_t kKnowledgeFolderBytes = int64_t{512} << 20;
inline constexpr int64_t kKnowledgeWebBodyLimit = int64_t{8} << 20;
inline constexpr int64_t kKnowledgeBackupReadLimit = int64_t{512} << 20;
inline constexpr std::string_view kKnowledgePlaceholder = i18n::text::kStoredSourceTextUnavailable.zh;
inline constexpr std::string_view kKnowledgeBackupExtension = ".kestrune-knowledge.json";

inline const Error kErrDesktopRuntime = Error::New("desktop runtime unavailable");
inline const Error kErrKnowledgeImportTab = Error::New("knowledge import tab is unavailable");
inline const Error kErrKnowledgeFileNotRegular = Error::New("selected knowledge file is not a regular file");
inline const Error kErrKnowledgeFileChanged =
    Error::New("selected knowledge file changed while it was being authorized");
inline const Error kErrKnowledgeMigrationTab = Error::New("knowledge migration tab is unavailable");

// One of the refusals above as a person reads it, in the interface's language of the
// call, its other forms kept for the page; the refusal itself stays its cause, so Is
// finds it.
inline Error SaidKnowledgeRefusal(const i18n::Text& text, const Error& refusal) {
  return i18n::SaidWithCause(i18n::SayError(text), refusal);
}

// What the page asks to import; "recursive" is read by the folder import only.
struct DesktopKnowledgeImportRequest {
  std::string tab_id;
  std::string scope;  // "global" (any case) keeps the import out of every project
  std::vector<std::string> tags;
  bool recursive = false;
};
void to_json(Json& j, const DesktopKnowledgeImportRequest& v);
Error FromJson(const Json& j, DesktopKnowledgeImportRequest* out);

// The outcome of one batch. A batch that ran has three lists (perhaps empty); a
// cancelled dialog gives three absent lists (null to the page).
struct DesktopKnowledgeImportResult {
  std::optional<std::vector<knowledge::capture::CaptureResult>> imported;
  std::optional<std::vector<std::string>> skipped;  // "name（超过 64 MB）" and the like
  std::optional<std::vector<std::string>> errors;   // "name: error text"
  // The file name of each imported result, in the same order, so the page can say
  // what was added by the name the person chose it by.
  std::vector<std::string> names;
};
void to_json(Json& j, const DesktopKnowledgeImportResult& v);
Error FromJson(const Json& j, DesktopKnowledgeImportResult* out);
DesktopKnowledgeImportResult NewDesktopKnowledgeImportResult();

struct DesktopKnowledgeWebImportRequest {
  std::string tab_id;
  std::string url;
  std::string scope;
  std::vector<std::string> tags;
};
void to_json(Json& j, const DesktopKnowledgeWebImportRequest& v);
Error FromJson(const Json& j, DesktopKnowledgeWebImportRequest* out);

// The parts of the imports that tests replace; an unset one does what the program
// does. The page can change none of them.
struct KnowledgeSourceSeams {
  // The PDF page-text extractor (unset: control::ExtractPDFText).
  std::function<Result<control::PagedPDFText>(const std::string& path)> pdf_text;
  // The media types by extension (null: the system's).
  const fileref::MimeTable* mime = nullptr;
  // Where temporary PDF copies go ("": the system's temporary directory).
  std::string temp_dir;
  // Called between the examination of a chosen path and its opening.
  std::function<void(const std::string& path)> before_open;
  // The web fetch's resolver and address rule (unset: the system resolver and
  // netclient::IsPublicAddress), and its limit for one HTTP exchange (0: 20 s).
  netclient::FetchResolver resolve;
  netclient::AddressRule public_address;
  std::chrono::milliseconds web_exchange_limit{0};
  // Trusted certificates of the web fetch in place of the system's.
  std::string web_ca_file;
};

}  // namespace kestrune::desktop
