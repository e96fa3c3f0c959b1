/*
 * Checks the path lexically against the root, opens it through the root's handle, checks the
 * opened file's type, then decodes and repairs its messages, stopping at the first failure.
 */
#include "history/session_read.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "agent/store/session_store_io.h"
#include "base/filepath.h"
#include "fileutil/root.h"
#include "i18n/shown.h"
#include "provider/history_repair.h"

namespace kestrune::history::detail {

Result<agent::Messages> readSessionBeneath(const std::string& root, const std::string& path) {
  std::string abs_root = TRY(filepath::Abs(root));
  std::string abs_path = TRY(filepath::Abs(path));
  // For root /h and path /h/a/b.jsonl this gives a/b.jsonl, the form opened below the root's
  // handle.
  std::string rel = TRY(filepath::Rel(abs_root, abs_path));
  if (rel == "." || filepath::Ext(rel) != ".jsonl") {
    return Fail(Errorf("session_path %s is not a .jsonl session file", path));
  }
  auto dir = fileutil::Root::Open(abs_root, fileutil::RootLinks::kRefuse);
  if (!dir) return Fail(Errorf("open history root: %w", dir.error()));
  // Non-blocking, so a FIFO in a session folder cannot hang the call.
  auto file = dir->OpenFile(rel, O_RDONLY | O_NONBLOCK);
  if (!file) return Fail(Errorf("read session_path: %w", file.error()));
  // Asks the open file, not the path, so the type tested belongs to the very file read below.
  struct stat st = TRY(file->Stat());
  if (!S_ISREG(st.st_mode)) return Fail(i18n::KeptEnglishError(i18n::text::kErrHistorySessionNotRegularFmt, path));
  std::string data = TRY(file->ReadAll());
  auto messages = agent::decodeSessionMessages(data);
  if (!messages) return Fail(Errorf("decode %s: %w", path, messages.error()));
  // Search hits are numbered in the repaired list too, so a hit's message_index fits this result
  // while the file is unchanged.
  return provider::NormalizeSessionMessages(std::move(*messages));
}

}  // namespace kestrune::history::detail
