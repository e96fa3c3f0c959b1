// The archive export and import of the protected knowledge. The export runs under its
// own lock, with the save dialog, the file write and the second phase that records
// the publication in the vault's journal; a second phase that could not be recorded
// waits, and is tried again before the next export and at the close. The import
// takes no lock and leaves the waiting phase alone. It is given the protected part
// for the capabilities, the vault and the authentication, the bridge for its boot
// context, its events and the App's window, and the bridge's seams.
//
//   ProtectedArchiveDesktop& archive = app.knowledge()->protected_knowledge().archive();
//   auto done = TRY(archive.KnowledgeExportProtected({.capability = cap, .passphrase = pass}));
//   bool waiting = archive.ProtectedArchiveFinalizationPending();
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "desktop/knowledge/knowledge_protected_archive.h"

namespace kestrune::desktop {

class KnowledgeDesktop;
class ProtectedKnowledgeDesktop;
struct KnowledgeDesktopSeams;

class ProtectedArchiveDesktop {
 public:
  // protected_knowledge is the part that holds it; it, the bridge and the seams
  // (the bridge's) must outlive it.
  ProtectedArchiveDesktop(ProtectedKnowledgeDesktop& protected_knowledge, KnowledgeDesktop& bridge,
                          const KnowledgeDesktopSeams& seams);
  ProtectedArchiveDesktop(const ProtectedArchiveDesktop&) = delete;
  ProtectedArchiveDesktop& operator=(const ProtectedArchiveDesktop&) = delete;

  // The vault's archive export (protected_archive_desktop.cpp), paid for with an
  // "export" capability. An export that wrote no file fails.
  Result<DesktopKnowledgeProtectedArchiveResult> KnowledgeExportProtected(
      const DesktopKnowledgeProtectedArchiveRequest& request);
  // The vault's archive import (protected_archive_desktop_import.cpp), paid for
  // with an "import" capability; takes no App lock and leaves the export's slot alone.
  Result<DesktopKnowledgeProtectedArchiveResult> KnowledgeImportProtected(
      const DesktopKnowledgeProtectedArchiveRequest& request);
  // Whether a second phase waits to be recorded.
  bool ProtectedArchiveFinalizationPending();

  // The export lock (LockRank::kProtectedExport), which the close holds throughout.
  std::mutex& export_mu() { return protected_export_mu_; }
  // At the close, with the export lock held: the waiting second phase is tried once
  // more, then dropped whatever came of it.
  void CloseProtectedArchiveFinalizationLocked();

 private:
  // The archive export's steps, with the export lock held.
  Result<std::string> PickProtectedExportPath();
  Result<std::string> PickProtectedImportPath();
  std::pair<bool, Error> RunProtectedArchiveFinalizationLocked(
      const Context& ctx, protectedArchiveFinalizeContinuation& continuation, bool keep_pending);
  void EmitProtectedArchiveFinalizationResult(bool committed_unverified, const Error& err);
  Error FlushProtectedArchiveFinalizationLocked(const Context& ctx);

  ProtectedKnowledgeDesktop& protected_knowledge_;
  KnowledgeDesktop& knowledge_;
  const KnowledgeDesktopSeams& seams_;

  std::mutex protected_export_mu_;  // LockRank::kProtectedExport
  std::optional<protectedArchiveFinalizeContinuation> protected_archive_pending_;  // under the export lock
};

}  // namespace kestrune::desktop
