/*
 * Loads the session pinned to a tab, preferring a copy the caller has already read. Path lookup
 * and the pending-cleanup check come first, so a preloaded session can't get past either.
 */
#include "agent/store/session_list.h"
#include "agent/store/session_store.h"
#include "agent/transcript/session.h"
#include "desktop/sessions/tab_binding.h"
#include "fileutil/os_error.h"

namespace kestrune::desktop {

namespace {

std::shared_ptr<agent::Session> WithMessages(std::shared_ptr<agent::Session> session) {
  if (!session || session->Snapshot().empty()) return nullptr;
  return session;
}

}  // namespace

std::optional<PinnedTabSession> LoadPinnedTabSessionWithPreload(std::string_view dir, std::string_view saved,
                                                                const LoadedTabSession* preload) {
  auto pinned = PinnedTabSessionPath(dir, saved);
  if (!pinned || agent::IsCleanupPending(*pinned)) return std::nullopt;
  if (preload != nullptr && preload->Matches(*pinned))
    return PinnedTabSession{*pinned, WithMessages(preload->session)};
  auto loaded = agent::LoadSession(*pinned);
  if (!loaded) {
    // A missing file still yields its path, with no session; any other read error yields nothing.
    if (fileutil::IsNotExist(loaded.error())) return PinnedTabSession{*pinned, nullptr};
    return std::nullopt;
  }
  return PinnedTabSession{*pinned, WithMessages(*loaded)};
}

}  // namespace kestrune::desktop
