// What the controller build and the autosave ask of a tab's neighbours: the event
// identity of the session a build bound, the topic index and the usage overview's
// view of the tab's usage record (the automatic title is topic_titler.cpp's).
#include "base/log.h"
#include "base/strings.h"
#include "desktop/core/services.h"
#include "desktop/sessions/tab_binding.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_controller_builds.h"
#include "desktop/tabs/tab_registry.h"
#include "desktop/tabs/tab_sink.h"
#include "desktop/telemetry/flush.h"
#include "event/event.h"

namespace kestrune::desktop {

namespace {

struct TopicOwner {
  std::string scope, root;  // the root is "" for the global workspace
  bool operator==(const TopicOwner&) const = default;
};

// The caller holds the App lock over the tab's fields.
TopicOwner TopicOwnerOf(const WorkspaceTab& tab) {
  if (strings::TrimSpace(tab.place.scope) == "global") return {"global", ""};
  return {"project", NormalizeProjectRoot(tab.place.workspace_root)};
}

std::string Trimmed(std::string_view s) {
  return std::string(strings::TrimSpace(s));
}

}  // namespace

void TabControllerBuilds::AdoptTabSessionIdentity(WorkspaceTab& tab, std::string_view session_path) {
  auto lock = registry_.LockForWriting();
  if (tab.sink) AdoptEventSink(&tab, tab.sink, session_path);
}

bool TabControllerBuilds::IndexTabTopic(WorkspaceTab& tab) {
  std::string topic, title;
  TopicOwner owner;
  {
    auto lock = registry_.LockForReading();
    topic = Trimmed(tab.place.topic_id);
    title = tab.place.topic_title;
    owner = TopicOwnerOf(tab);
  }
  if (topic.empty()) return false;
  std::string source = owners_.sessions->TopicTitleSource(owner.root, topic);
  if (Error err =
          owners_.sessions->EnsureTopicIndexed(owner.scope, owner.root, topic, title, source)) {
    log::Warn("desktop: index tab topic", {{"tab", tab.id}, {"topic", topic}, {"err", err}});
    return false;
  }
  return true;
}

void TabControllerBuilds::InstallOverviewHooks(WorkspaceTab& tab) {
  std::shared_ptr<telemetry::TabTelemetry> record;
  {
    auto lock = registry_.LockForReading();
    record = tab.telemetry;
  }
  if (!record) return;
  // The overview itself, not the App: a retry owner takes the hook along and may
  // write the record after its tab is gone.
  record->SetPersistedHook([overview = owners_.overview](const std::string&, uint64_t) {
    if (overview) overview->SoftInvalidate();
  });
}

}  // namespace kestrune::desktop
