// ListProjectTree: the sidebar's tree built from the projects file, the topic side
// files, the cached (else freshly listed) session directories and the open tabs; the
// App's setting of how long it waits for the listings.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "agent/store/branch_meta.h"
#include "agent/store/session_list.h"
#include "base/channel.h"
#include "base/strings.h"
#include "base/task_group.h"
#include "desktop/sessions/project_tree.h"
#include "desktop/sessions/projects_file.h"
#include "desktop/sessions/session_list_cache.h"
#include "desktop/sessions/session_side_files.h"
#include "desktop/sessions/tab_binding.h"
#include "desktop/sessions/topic_order.h"
#include "desktop/sessions/topic_titles.h"
#include "desktop/settings/topics_and_projects.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_registry.h"
#include "desktop/tabs/tab_sink.h"
#include "event/event.h"

namespace kestrune::desktop {

namespace {

// One directory listed in the background.
struct ProjectTreeDirLoad {
  std::string dir;
  SessionInfoList infos;
  SessionTitlesByName titles;
  bool ok = false;
};

// One live session of a topic.
struct ProjectTreeLiveSession {
  std::string session_path;
  std::string label;
  int64_t turns = 0, created_at = 0, last_activity_at = 0;
  bool open = false, running = false, unsaved = false;
  std::string status;
  bool recovered = false;
  std::string recovery_reason, recovery_digest, recovery_parent_id;
};

// One directory's listing folded by path and by topic.
struct ProjectTreeDirMerge {
  std::map<std::string, agent::SessionInfo> records;
  std::map<std::string, std::string> titles;
  std::map<std::string, TopicSummary> summaries;
};
using ProjectTreeDirMergePtr = std::shared_ptr<const ProjectTreeDirMerge>;

ProjectTreeDirMergePtr ProjectTreeFold(const SessionInfoList& infos, const SessionTitlesByName& titles) {
  auto merged = std::make_shared<ProjectTreeDirMerge>();
  MergeSessionInfos(infos, titles, merged->records, merged->titles, merged->summaries);
  return merged;
}

// The fold of a cached listing, kept as long as the cache keeps that listing: the
// fold canonicalises every session path, which costs more than the rest of a warm
// tree together.
ProjectTreeDirMergePtr ProjectTreeFoldCached(const std::string& dir, const SessionListCacheEntry& entry) {
  struct Kept {
    std::weak_ptr<const SessionInfoList> listing;
    std::weak_ptr<const SessionTitlesByName> titles;
    ProjectTreeDirMergePtr merged;
  };
  static std::mutex mu;
  static std::map<std::string, Kept> kept;
  {
    std::lock_guard lock(mu);
    auto it = kept.find(dir);
    if (it != kept.end() && it->second.listing.lock() == entry.listing && it->second.titles.lock() == entry.titles)
      return it->second.merged;
  }
  ProjectTreeDirMergePtr merged = ProjectTreeFold(*entry.listing, *entry.titles);
  std::lock_guard lock(mu);
  kept[dir] = {entry.listing, entry.titles, merged};
  return merged;
}

// What the session listings gave: the directories' folds in order, a later one's
// record of a path replacing an earlier one's, and the topics' summaries over all.
struct ProjectTreeListings {
  std::vector<ProjectTreeDirMergePtr> dirs;
  std::map<std::string, TopicSummary> summaries;
  void Add(ProjectTreeDirMergePtr merged) {
    for (const auto& [key, b] : merged->summaries) {
      auto [it, fresh] = summaries.try_emplace(key, b);
      if (fresh) continue;
      TopicSummary& a = it->second;
      a.turns += b.turns;
      if (a.latest_session_path.empty() || b.last_activity_at > a.last_activity_at)
        a.latest_session_path = b.latest_session_path;
      a.last_activity_at = std::max(a.last_activity_at, b.last_activity_at);
      if (!b.recovered) continue;
      a.recovered = true;
      if (a.recovery_reason.empty()) a.recovery_reason = b.recovery_reason;
      if (a.recovery_digest.empty()) a.recovery_digest = b.recovery_digest;
      if (a.recovery_parent_id.empty()) a.recovery_parent_id = b.recovery_parent_id;
    }
    dirs.push_back(std::move(merged));
  }
  const agent::SessionInfo* Record(const std::string& path) const {
    for (auto d = dirs.rbegin(); d != dirs.rend(); ++d)
      if (auto it = (*d)->records.find(path); it != (*d)->records.end()) return &it->second;
    return nullptr;
  }
  std::string Title(const std::string& path) const {
    for (auto d = dirs.rbegin(); d != dirs.rend(); ++d)
      if (auto it = (*d)->titles.find(path); it != (*d)->titles.end()) return it->second;
    return "";
  }
};

// The side files of one folder of the tree.
struct ProjectTreeTopicFiles {
  TopicStringMap titles, sources;
  TopicInt64Map created;
  bool titles_unread = false;  // the titles file is there but did not answer in time
};

ProjectTreeTopicFiles ProjectTreeLoadTopicFiles(std::string_view root) {
  TopicTitlesForDisplay titles = LoadTopicTitlesOrUnread(root);
  return {std::move(titles.titles), LoadTopicTitleSources(root), LoadTopicCreatedAts(root), titles.unread};
}

// How many threads load n items of the tree at once: a few, since each mostly
// waits for the disk, and never one per item.
size_t ProjectTreeWorkers(size_t n) {
  return std::min({n, size_t(std::max(1u, std::thread::hardware_concurrency())), size_t(8)});
}

// Runs work(i) for every i < n on ProjectTreeWorkers(n) threads, the caller's among
// them, and returns when all are done; each call writes only what belongs to its i.
void ProjectTreeForEach(size_t n, const std::function<void(size_t)>& work) {
  std::atomic<size_t> next{0};
  auto drain = [&] {
    for (size_t i = next.fetch_add(1); i < n; i = next.fetch_add(1)) work(i);
  };
  TaskGroup helpers;
  for (size_t w = 1; w < ProjectTreeWorkers(n); ++w) helpers.Go([&](const Context&) { drain(); });
  drain();
  (void)helpers.Wait();
}

// The directories still to be listed, taken one at a time by the listing workers.
struct ProjectTreeListingQueue {
  std::vector<std::string> dirs;
  std::atomic<size_t> next{0};
};

ProjectTreeDirLoad ProjectTreeListDir(const std::string& dir, uint64_t token, SessionListCache& cache) {
  ProjectTreeDirLoad load{dir, {}, {}, false};
  try {
    if (auto infos = agent::ListSessions(dir)) {
      load.infos = std::move(*infos);
      load.titles = LoadSessionTitles(dir);
      cache.Put(dir, load.infos, load.titles, token);
      load.ok = true;
    }
  } catch (const std::exception&) {
    load = {dir, {}, {}, false};
  }
  return load;
}

std::mutex& ProjectTreeBuildMutex() {
  static std::mutex mu;
  return mu;
}

int64_t ProjectTreeMillis(const Time& t) { return t.IsZero() ? 0 : t.UnixMilli(); }

std::string ProjectTreeLookup(const TopicStringMap& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? "" : it->second;
}

// The first non-empty of the session's stored title, its preview as a title, the
// tab's topic title and the names of its session files.
std::string RuntimeSessionTreeLabel(const WorkspaceTab& tab, std::string_view stored_title,
                                    const agent::SessionInfo* record, std::string_view session_path) {
  for (std::string label :
       {strings::Trimmed(stored_title), record ? TopicTitleFromText(record->preview) : std::string(),
        strings::Trimmed(tab.place.topic_title), agent::BranchID(session_path),
        agent::BranchID(CurrentSessionPath(tab))})
    if (!label.empty()) return label;
  return std::string(kNewTopicPlaceholderTitle);
}

// A leaked compiler block in an automatic title is replaced by the title of the
// topic's latest session, in the side files too.
std::string RepairLeakedAutoTopicTitle(std::string_view root, std::string_view topic_id, std::string_view title,
                                       std::string_view source, const TopicSummary* summary) {
  std::string old = strings::Trimmed(title);
  if (source != kTopicTitleSourceAuto || !TopicTitleLooksLeakedMemoryCompiler(old)) return old;
  std::string latest = summary ? strings::Trimmed(summary->latest_session_path) : "";
  if (latest.empty()) return old;
  std::string derived = TopicTitleFromSession(latest);
  if (derived.empty() || TopicTitleLooksLeakedMemoryCompiler(derived) || derived == old) return old;
  if (SetTopicTitleWithSource(root, topic_id, derived, kTopicTitleSourceAuto)) return old;
  return derived;
}

void ProjectTreeFillTopic(ProjectNode& node, const std::string& id, const ProjectTreeTopicFiles& files,
                          const std::vector<std::string>& pinned, const TopicSummary* summary,
                          const std::vector<ProjectTreeLiveSession>* live) {
  node.topic_id = id;
  if (summary) {
    node.turns = summary->turns;
    node.last_activity_at = summary->last_activity_at;
    node.recovered = summary->recovered;
    node.recovery_reason = summary->recovery_reason;
    node.recovery_digest = summary->recovery_digest;
    node.recovery_parent_id = summary->recovery_parent_id;
  }
  if (auto it = files.created.find(id); it != files.created.end()) node.created_at = it->second;
  node.pinned = ContainsDesktopString(pinned, id);
  if (!live || live->empty()) return;
  if (live->size() == 1) {
    node.open = live->front().open;
    node.running = live->front().running;
    node.unsaved = live->front().unsaved;
    node.status = live->front().status;
    return;
  }
  const bool global = node.kind == kProjectNodeGlobalTopic;
  for (const ProjectTreeLiveSession& s : *live) {
    ProjectNode child;
    child.kind = std::string(global ? kProjectNodeGlobalSession : kProjectNodeSession);
    child.key = ProjectSessionNodeKey(global ? "global" : "project", s.session_path);
    child.label = s.label;
    child.root = global ? "" : node.root;
    child.topic_id = id;
    child.session_path = s.session_path;
    child.project_color = node.project_color;
    child.turns = s.turns;
    child.created_at = s.created_at;
    child.last_activity_at = s.last_activity_at;
    child.open = s.open;
    child.running = s.running;
    child.unsaved = s.unsaved;
    child.status = s.status;
    child.recovered = s.recovered;
    child.recovery_reason = s.recovery_reason;
    child.recovery_digest = s.recovery_digest;
    child.recovery_parent_id = s.recovery_parent_id;
    node.children.push_back(std::move(child));
  }
}

}  // namespace

void TopicsAndProjects::SetProjectTreeTimings(ProjectTreeTimings timings) {
  std::lock_guard lock(project_tree_timings_mu_);
  project_tree_timings_ = timings;
}

TopicsAndProjects::ProjectTreeTimings TopicsAndProjects::ProjectTreeTimingsNow() {
  std::lock_guard lock(project_tree_timings_mu_);
  return project_tree_timings_;
}

std::vector<ProjectNode> TopicsAndProjects::ListProjectTree() {
  std::lock_guard build(ProjectTreeBuildMutex());
  std::vector<std::string> dirs = options_.known_session_dirs();
  DesktopProjectFile file = LoadProjectsFile();
  const std::chrono::nanoseconds wait = ProjectTreeTimingsNow().listing_wait;

  // Listings: the cached ones at once, the others in the background for at most the
  // wait; a late one still fills the cache for the next tree.
  ProjectTreeListings listings;
  SessionListCache& cache = DesktopSessionListCache();
  const uint64_t token = cache.VersionToken();
  auto queue = std::make_shared<ProjectTreeListingQueue>();
  for (const std::string& dir : dirs) {
    if (auto hit = cache.Get(dir)) {
      listings.Add(ProjectTreeFoldCached(dir, *hit));
      continue;
    }
    queue->dirs.push_back(dir);
  }
  // The workers outlive this call when a listing is slow: they own what they use.
  const size_t started = queue->dirs.size();
  auto reports = std::make_shared<::kestrune::Channel<ProjectTreeDirLoad>>(std::max<size_t>(started, 1));
  for (size_t w = 0; w < ProjectTreeWorkers(started); ++w) {
    options_.go("projectTreeListing", [queue, token, reports, &cache] {
      for (size_t i = queue->next.fetch_add(1); i < queue->dirs.size(); i = queue->next.fetch_add(1)) {
        // There is room for every directory's report, so this never waits.
        (void)reports->TrySend(ProjectTreeListDir(queue->dirs[i], token, cache));
      }
    });
  }
  if (started > 0) {
    CancelableContext until = WithTimeout(Context::Background(), wait);
    for (size_t got = 0; got < started; ++got) {
      auto load = reports->Recv(until.ctx);
      if (!load) break;
      if (load->ok) listings.Add(ProjectTreeFold(load->infos, load->titles));
    }
    until.cancel();
  }

  // Live sessions: open tabs in tab order first, then detached runtimes; a session
  // counts once, for the first holder met.
  std::map<std::string, std::vector<ProjectTreeLiveSession>> live;
  {
    auto lock = registry_.LockForReading();
    std::set<std::string> seen;
    auto visit = [&](const std::shared_ptr<WorkspaceTab>& tab, bool open) {
      if (!tab) return;
      std::string topic = strings::Trimmed(tab->place.topic_id);
      if (topic.empty()) return;
      std::string path = SessionRuntimeKey(CurrentSessionPath(*tab));
      if (path.empty() || !seen.insert(path).second) return;
      ProjectTreeLiveSession s;
      s.session_path = path;
      const agent::SessionInfo* record = listings.Record(path);
      s.label = RuntimeSessionTreeLabel(*tab, listings.Title(path), record, path);
      if (record) {
        s.turns = record->turns;
        s.created_at = ProjectTreeMillis(record->created_at);
        s.last_activity_at = ProjectTreeMillis(record->last_activity_at);
        s.recovered = record->recovered;
        s.recovery_reason = record->recovery_reason;
        s.recovery_digest = record->recovery_digest;
        s.recovery_parent_id = record->parent_id;
      }
      s.open = open;
      s.unsaved = tab->autosave.Unsaved().has_value();
      s.status = ActivityStatusForTab(tab.get());
      // Running is what the session does now: a failed or paused last turn is a word
      // of its own, beside a session that is idle.
      s.running = s.status != "" && s.status != "error" && s.status != "paused";
      if (tab->ctrl) {
        control::RuntimeStatus run = tab->ctrl->RuntimeStatus();
        s.running = s.running || run.Running || run.PendingPrompt || run.BackgroundJobs > 0;
      }
      live[TopicSummaryKey(tab->place.scope, tab->place.workspace_root, topic)].push_back(std::move(s));
    };
    for (const auto& tab : registry_.StripTabsLocked()) visit(tab, true);
    for (const auto& [key, tab] : registry_.detached()) visit(tab, false);
  }
  for (auto& [key, sessions] : live)
    std::ranges::sort(sessions, [](const ProjectTreeLiveSession& a, const ProjectTreeLiveSession& b) {
      if (a.last_activity_at != b.last_activity_at) return a.last_activity_at > b.last_activity_at;
      return a.session_path < b.session_path;
    });
  auto summary_of = [&](const std::string& key) -> const TopicSummary* {
    auto it = listings.summaries.find(key);
    return it == listings.summaries.end() ? nullptr : &it->second;
  };
  auto live_of = [&](const std::string& key) -> const std::vector<ProjectTreeLiveSession>* {
    auto it = live.find(key);
    return it == live.end() ? nullptr : &it->second;
  };

  std::vector<ProjectNode> nodes;
  ProjectTreeTopicFiles global_files = ProjectTreeLoadTopicFiles("");
  // A titles file that did not answer (a loaded machine, too many reads at once) keeps
  // the folder: hiding it would make the sidebar's next reorder leave it out.
  if (!global_files.titles.empty() || global_files.titles_unread || file.projects.empty()) {
    ProjectNode folder;
    folder.key = std::string(kProjectNodeGlobalFolder);
    folder.kind = std::string(kProjectNodeGlobalFolder);
    folder.label = strings::Trimmed(file.global_title);
    if (folder.label.empty()) folder.label = std::string(kGlobalProjectDefaultTitle);
    folder.root = GlobalWorkspaceRoot();
    folder.project_color = NormalizeProjectColor(file.global_color);
    for (const std::string& id :
         PinnedTopicIDs(OrderedTopicIDs(file.global_topics, global_files.titles), file.global_pinned_topics)) {
      std::string key = TopicSummaryKey("global", "", id);
      ProjectNode topic;
      topic.key = "global_topic_" + id;
      topic.kind = std::string(kProjectNodeGlobalTopic);
      topic.project_color = folder.project_color;
      topic.label = RepairLeakedAutoTopicTitle("", id, ProjectTreeLookup(global_files.titles, id),
                                               ProjectTreeLookup(global_files.sources, id), summary_of(key));
      ProjectTreeFillTopic(topic, id, global_files, file.global_pinned_topics, summary_of(key), live_of(key));
      folder.children.push_back(std::move(topic));
    }
    nodes.push_back(std::move(folder));
  }

  // Each project's side files in parallel, each task into its own slot.
  std::vector<ProjectTreeTopicFiles> project_files(file.projects.size());
  ProjectTreeForEach(file.projects.size(),
                     [&](size_t i) { project_files[i] = ProjectTreeLoadTopicFiles(file.projects[i].root); });
  for (size_t i = 0; i < file.projects.size(); ++i) {
    const DesktopProject& p = file.projects[i];
    const ProjectTreeTopicFiles& files = project_files[i];
    ProjectNode project;
    project.key = "project_" + p.root;
    project.kind = std::string(kProjectNodeProject);
    project.label = ProjectDisplayName(p);
    project.root = p.root;
    project.project_color = p.color;
    project.pinned = ContainsDesktopString(file.pinned_projects, p.root);
    project.gone = ProjectFolderGone(p.root);
    for (const std::string& id : PinnedTopicIDs(OrderedTopicIDs(p.topics, files.titles), p.pinned_topics)) {
      std::string key = TopicSummaryKey("project", p.root, id);
      ProjectNode topic;
      topic.key = "topic_" + id;
      topic.kind = std::string(kProjectNodeTopic);
      topic.root = p.root;
      topic.project_color = p.color;
      topic.label = RepairLeakedAutoTopicTitle(p.root, id, ProjectTreeLookup(files.titles, id),
                                               ProjectTreeLookup(files.sources, id), summary_of(key));
      if (topic.label.empty()) topic.label = std::string(kNewTopicPlaceholderTitle);
      ProjectTreeFillTopic(topic, id, files, p.pinned_topics, summary_of(key), live_of(key));
      project.children.push_back(std::move(topic));
    }
    nodes.push_back(std::move(project));
  }
  return ApplyPinnedProjectOrder(ApplyProjectTreeOrder(std::move(nodes), file.sidebar_order), file.pinned_projects);
}

}  // namespace kestrune::desktop
