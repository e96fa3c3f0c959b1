/*
 * Opens the two stores kept in the "subagents" and "workers" subdirectories of a session
 * directory. Both functions trim the path and clean up stale running entries before handing a
 * store out. A failed cleanup therefore yields an error, never a store.
 */
#include "boot/stores.h"

#include "base/filepath.h"
#include "base/format.h"
#include "base/strings.h"
#include "i18n/shown.h"

namespace kestrune::boot {

Result<std::optional<agent::SubagentStore>> newSubagentStore(std::string_view session_dir) {
  std::string_view dir = strings::TrimSpace(session_dir);
  if (dir.empty()) return std::optional<agent::SubagentStore>{};
  agent::SubagentStore store = agent::NewSubagentStore(filepath::Join(dir, "subagents"));
  // Only the err member of the cleanup's result is looked at; the rest is dropped.
  if (Error err = store.CleanupStaleRunning().err) return Fail(i18n::SayError(i18n::text::kBootCleanupStaleSubagentsFmt, err));
  return std::optional<agent::SubagentStore>{std::move(store)};
}

Result<std::optional<agent::WorkerStore>> newWorkerStore(std::string_view session_dir) {
  std::string_view dir = strings::TrimSpace(session_dir);
  if (dir.empty()) return std::optional<agent::WorkerStore>{};
  agent::WorkerStore store = agent::NewWorkerStore(filepath::Join(dir, "workers"));
  if (Error err = store.CleanupStaleRunning().err) return Fail(i18n::SayError(i18n::text::kBootCleanupStaleWorkersFmt, err));
  return std::optional<agent::WorkerStore>{std::move(store)};
}

}  // namespace kestrune::boot
