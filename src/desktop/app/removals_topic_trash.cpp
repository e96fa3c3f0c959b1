// Trashing a topic: its runtimes leave the App and come to rest, every session of
// the topic in every known session directory (and those its runtimes show) moves
// to the trash, at once or, while jobs of it still run, by a delayed trash, and the
// topic itself is deleted. Each session is validated inside its directory before
// anything changes, so nothing outside the session directories is moved.
#include <algorithm>
#include <filesystem>
#include <set>
#include <string>

#include "agent/store/session_list.h"
#include "base/log.h"
#include "base/strings.h"
#include "control/session_destroy.h"
#include "desktop/app/removals.h"
#include "desktop/app/session_removal.h"
#include "desktop/core/app_events.h"
#include "desktop/core/lock_order.h"
#include "desktop/core/services.h"
#include "desktop/sessions/projects_file.h"
#include "desktop/sessions/prompt_history.h"
#include "desktop/sessions/session_paths.h"
#include "desktop/sessions/session_trash.h"
#include "desktop/sessions/tab_binding.h"
#include "desktop/sessions/topic_session_index.h"
#include "desktop/tabs/runtime_removal_steps.h"
#include "desktop/tabs/session_bindings.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_registry.h"
#include "desktop/tabs/usage_overview_fence.h"
#include "event/event.h"
#include "i18n/shown.h"

namespace kestrune::desktop {

namespace {

struct TrashTargetSet {
  std::vector<TopicTrashTarget> targets;
  std::set<std::string> seen;

  Error Add(const std::string& dir, const std::string& path) {
    ValidatedSessionPath valid = TRY(ValidateSessionPath(dir, path));
    std::string key = dir;
    key += '\0';
    key += valid.path;
    if (!seen.insert(key).second) return {};
    TRY(ValidateSessionTrashTarget(dir, valid.path, valid.base));
    targets.push_back({dir, valid.path, valid.base});
    return {};
  }
};

bool ProjectsFileNamesTopic(const std::string& id) {
  DesktopProjectFile f = LoadProjectsFile();
  if (ContainsDesktopString(f.global_topics, id) || ContainsDesktopString(f.global_pinned_topics, id))
    return true;
  for (const DesktopProject& p : f.projects)
    if (ContainsDesktopString(p.topics, id) || ContainsDesktopString(p.pinned_topics, id)) return true;
  return false;
}

}  // namespace

Result<std::vector<TopicTrashTarget>> Removals::TopicTrashTargets(std::string_view topic_id) {
  const std::string id(strings::TrimSpace(topic_id));
  TrashTargetSet set;
  for (const std::string& dir : bindings_.KnownSessionDirs()) {
    TopicSessionDirIndexPtr index = TRY(TopicSessionIndexForDir(dir));
    auto it = index->by_topic.find(id);
    if (it == index->by_topic.end()) continue;
    for (const TopicSessionMatch& m : it->second)
      if (!agent::IsCleanupPending(m.path)) TRY(set.Add(dir, m.path));
  }
  std::vector<std::pair<std::string, std::string>> shown;
  {
    LockRankGuard rank(LockRank::kApp);
    auto lock = registry_.LockForReading();
    for (const auto& tab : registry_.RuntimeTabsLocked()) {
      if (tab->place.topic_id != id) continue;
      std::string path = CanonicalTabSessionPath(CurrentSessionPath(*tab));
      if (path.empty()) continue;
      std::string dir = std::filesystem::path(path).is_absolute()
                            ? std::filesystem::path(path).parent_path().string()
                            : bindings_.TabSessionDir(tab.get());
      shown.emplace_back(std::move(dir), std::move(path));
    }
  }
  // A tab's path is only a claim (a tabs file or a binding may name any file): its
  // own folder counts only when it is a known session directory, so a path that
  // leads elsewhere is never moved.
  const std::vector<std::string> known = bindings_.KnownSessionDirs();
  for (const auto& [dir, path] : shown) {
    const bool known_dir = std::any_of(known.begin(), known.end(),
                                       [&](const std::string& k) { return SameDesktopPath(k, dir); });
    if (!known_dir) {
      log::Warn("desktop: topic session outside the session directories left in place",
                {{"topic", id}, {"path", path}});
      continue;
    }
    TRY(set.Add(dir, path));
  }
  return set.targets;
}

Error Removals::TrashTopicTargets(const std::vector<TopicTrashTarget>& targets,
                                  const RemovedSessionRuntimes& removed, ClosedControllers& closed,
                                  bool& any_handles) {
  for (const TopicTrashTarget& t : targets) {
    DestroyHandles handles = runtime_steps_.DestroyHandlesForSession(t.dir, t.session_path, removed);
    any_handles = any_handles || !handles.empty();
    const bool pending = runtime_steps_.WaitSessionDestroyHandles(handles);
    runtime_steps_.CloseRemovedSessionRuntimesForSessionAfterDestroy(removed, t.dir, t.session_path, closed);
    if (pending) {
      TRY(runtime_steps_.MarkCleanupPendingWithOverviewFence(t.session_path, "delete"));
      StartDelayedDesktopSessionTrash(t.dir, t.session_path, t.key, std::move(handles));
      continue;
    }
    Error err = TrashSessionWithTelemetryGuard(t.dir, t.session_path, t.key);
    RuntimeRemovalSteps::FinishSessionDestroyHandles(handles);
    if (err) return err;
  }
  return {};
}

Error Removals::TrashTopic(std::string_view topic_id) {
  const std::string id(strings::TrimSpace(topic_id));
  if (id.empty()) return i18n::SayError(i18n::text::kErrTopicIDRequired);
  auto rank = std::make_unique<LockRankGuard>(LockRank::kRuntimeRemoval);
  std::unique_lock removal(runtime_removal_mu_);
  std::vector<TopicTrashTarget> targets = TRY(TopicTrashTargets(id));
  std::function<void()> end_overview = overview_.BeginSettingsOverviewHardInvalidation();
  struct EndOverview {
    std::function<void()>& end;
    ~EndOverview() { end(); }
  } end_guard{end_overview};

  RemovedRuntimeBindings taken = runtime_steps_.RemoveTopicRuntimeBindings(id);
  const RemovedSessionRuntimes& removed = taken.removed;
  if (Error prep_err = runtime_steps_.PrepareRemovedSessionRuntimesOrUndo(removed)) {
    events_.EmitProjectTreeChanged();
    return prep_err;
  }
  ClosedControllers closed;
  bool any_handles = false;
  auto close_all = [&] {
    if (any_handles)
      runtime_steps_.CloseRemovedSessionRuntimes(removed, true, &closed);
    else
      runtime_steps_.CloseRemovedSessionRuntimes(removed, false, nullptr);
  };
  Error err = TrashTopicTargets(targets, removed, closed, any_handles);
  if (!err) {
    auto deleted = options_.delete_topic_entries(id);
    if (!deleted) {
      err = deleted.error();
    } else if (!*deleted) {
      // A topic the projects file alone still knew (its title file removed by
      // another tool) is done once no list of the file names it any more.
      err = ProjectsFileNamesTopic(id) ? RemoveTopicFromProjectsFile(id)
                                       : i18n::SayError(i18n::text::kErrTopicNotFoundFmt, id);
    }
  }
  // From here on sessions may have left the directory (or be marked to leave it): the
  // composer's history, kept across calls, is read afresh on every way out.
  if (err) {
    close_all();
    events_.EmitProjectTreeChanged();
    prompt_history_.Invalidate();
    return err;
  }
  runtime_steps_.InvalidateDynamicIslandRemoved(removed);
  removal.unlock();
  rank.reset();
  Error fallback_err;
  if (taken.fallback.needed) fallback_err = runtime_steps_.OpenFallbackRuntime(taken.fallback);
  close_all();
  events_.EmitProjectTreeChanged();
  prompt_history_.Invalidate();
  return fallback_err;
}

}  // namespace kestrune::desktop
