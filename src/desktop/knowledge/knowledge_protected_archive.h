// The vault's archive export from the desktop: the save dialog, the vault's first
// phase as the trusted local user (the device owner proves who they are, since one
// file then holds every secret), the file written only inside the directory chosen,
// and the second phase that records whether the file was published. A second phase
// that could not be recorded waits in one slot; the next export records it first and
// never starts while it stays unrecorded, and the close tries once more.
//
//   auto result = TRY(archive.KnowledgeExportProtected({.capability = cap, .passphrase = pass}));
//   if (result.cancelled) ...            // the dialog was cancelled; nothing written
//
// The import reads the file the open dialog chose the same careful way and hands its
// bytes to the vault, which adds every item or none.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "desktop/knowledge/knowledge_protected_file_unix.h"
#include "knowledge/protected.h"
#include "knowledge/vault/protected_vault.h"

namespace kestrune::desktop {

inline constexpr std::string_view kProtectedExportDefaultName = "Kestrune-Protected.kestrune-protected";

struct DesktopKnowledgeProtectedArchiveRequest {
  std::string actor;  // taken and ignored
  std::string capability;
  std::string passphrase;
};
Error FromJson(const Json& j, DesktopKnowledgeProtectedArchiveRequest* out);

struct DesktopKnowledgeProtectedArchiveResult {
  bool cancelled = false;
  int64_t item_count = 0;
  int64_t imported = 0;
  std::string status;  // "complete" or "committed_verification_incomplete"
};
void to_json(Json& j, const DesktopKnowledgeProtectedArchiveResult& v);

// What the second phase needs; wiped once recorded.
struct protectedArchiveFinalizeContinuation {
  std::shared_ptr<knowledge::vault::ProtectedVault> vault;
  knowledge::ProtectedAccessContext access;
  knowledge::vault::ProtectedArchiveExportReceipt receipt;
  std::string outcome;
};
void clearProtectedArchiveFinalizeContinuation(protectedArchiveFinalizeContinuation& c);

// The parts tests replace; unset ones are the program's.
using ProtectedSaveDialog = std::function<Result<std::string>()>;  // "" when cancelled
using ProtectedFileWriter = std::function<protectedFileWrite(std::string_view path, std::string_view bytes)>;
using ProtectedArchiveExporter = std::function<std::pair<knowledge::vault::ProtectedArchiveExportResult, Error>(
    const Context&, knowledge::vault::ProtectedVault&, const knowledge::ProtectedAccessContext&,
    std::string_view passphrase)>;
using ProtectedArchiveFinalizer =
    std::function<Error(const Context&, knowledge::vault::ProtectedVault&, const knowledge::ProtectedAccessContext&,
                        const knowledge::vault::ProtectedArchiveExportReceipt&, std::string_view outcome)>;

}  // namespace kestrune::desktop
