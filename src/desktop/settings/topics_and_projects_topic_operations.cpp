// The page's operations on topics: creating, renaming, deleting and pinning them,
// and finding where a topic lives when no title file names it. Every change goes
// through the side files' and the projects file's own locked updates; a success
// announces the project tree.
#include <filesystem>
#include <string>

#include "agent/store/session_list.h"
#include "base/filepath.h"
#include "base/json_shape.h"
#include "base/json_table.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "config/roots.h"
#include "desktop/core/lock_order.h"
#include "desktop/sessions/projects_file.h"
#include "desktop/sessions/tab_binding.h"
#include "desktop/sessions/tab_binding_ids.h"
#include "desktop/sessions/topic_files.h"
#include "desktop/settings/topic_operations.h"
#include "desktop/settings/topic_titler.h"
#include "desktop/settings/topics_and_projects.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_registry.h"
#include "event/event.h"
#include "i18n/shown.h"

namespace kestrune::desktop {

namespace {

// Keeps each topic's title, title source and creation time in side files chosen by project root,
// with the empty root standing for the global topics. Changing a topic by id means finding its
// owner first: the roots in the projects file are tried in order, then the global files, and
// renaming goes on to open tabs and saved sessions. Errors return before the project tree callback
// runs, so the tree is announced only when an operation reaches its end.
constexpr auto kTopicMetaFields = json::Fields(json::Field{"id", &TopicMeta::id}, json::Field{"title", &TopicMeta::title},
                                               json::Field{"createdAt", &TopicMeta::created_at});

}  // namespace

KESTRUNE_WIRE_RECORD(TopicMeta, kTopicMetaFields, "TopicMeta");

void to_json(Json& j, const TopicMeta& v) { json::Encode(j, v, kTopicMetaFields); }

namespace {

// An absolute root, or the root as given when it cannot be made absolute.
std::string AbsoluteRoot(const std::string& root) {
  // The normalising is lexical: with a working directory of /home/u/x, "../app" becomes
  // "/home/u/app" without links being resolved. The error_code overload reports a failure in ec
  // instead of throwing.
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(root, ec);
  return ec ? root : abs.lexically_normal().string();
}

}  // namespace

// The titler receives copies of the callbacks, so it has to be built before options is moved from,
// and it is the declaration order of the members, not this list, that decides that. Two lambdas'
// worth of state is avoided by reading the title deadline through this at each call, which also
// means the titler must not outlive the object.
TopicsAndProjects::TopicsAndProjects(TabRegistry& registry, SessionsService& sessions, KnowledgeBridge& knowledge,
                                     Options options)
    : titler_(std::make_unique<TopicTitler>(
          registry, sessions, knowledge,
          TopicTitler::Options{
              .known_session_dirs = options.known_session_dirs,
              .project_tree_changed = options.project_tree_changed,
              .go = options.go,
              .title_deadline = [this] { return ProjectTreeTimingsNow().title_deadline; },
          })),
      registry_(registry),
      options_(std::move(options)) {}

// Defined here, where topic_titler.h makes TopicTitler a complete type, since a unique_ptr cannot
// destroy an incomplete one.
TopicsAndProjects::~TopicsAndProjects() = default;

Result<TopicMeta> TopicsAndProjects::CreateTopic(std::string_view scope, std::string_view root_in,
                                                 std::string_view title_in) {
  // A title of "  Fix  " is stored as "Fix" with the manual source, while "   " counts as no title
  // and gets the placeholder with the automatic source.
  std::string title(strings::TrimSpace(title_in));
  TopicMeta meta{NewTopicID(), title, SystemClock().Now().UnixMilli()};
  // The global scope drops whatever root came with it. An empty root must stay empty, because
  // making it absolute would turn the global topics into a project's.
  std::string root = scope == "global" ? "" : std::string(root_in);
  if (!root.empty()) root = AbsoluteRoot(root);
  std::string source(kTopicTitleSourceManual);
  if (title.empty()) {
    meta.title = std::string(kNewTopicPlaceholderTitle);
    source = kTopicTitleSourceAuto;
  }
  // The creation time first: alone it shows nothing, so a side file that refuses it
  // leaves no topic behind, and one the title then fails on is taken back.
  TRY(SetTopicCreatedAt(root, meta.id, meta.created_at));
  if (Error err = SetTopicTitleWithSource(root, meta.id, meta.title, source)) {
    DeleteTopicCreatedAt(root, meta.id);
    return Fail(err);
  }
  // The title alone shows the topic should the list fail to take it.
  (void)PrependTopicsInProjectsFile(root, {meta.id}, !root.empty());
  options_.project_tree_changed();
  return meta;
}

// Looks at open tabs first, then at the saved sessions, and answers with the first match. A blank
// id, an unreadable session list and an unknown topic all give nullopt, so a caller cannot tell
// them apart.
std::optional<TopicLocation> TopicsAndProjects::FindTopicLocation(std::string_view topic_id) const {
  std::string id(strings::TrimSpace(topic_id));
  if (id.empty()) return std::nullopt;
  {
    // The braces end the registry lock before the session list is read, so the lock is not held
    // during that work.
    LockRankGuard rank(LockRank::kApp);
    auto lock = registry_.LockForReading();
    for (const auto& tab : registry_.TabsOnTopicLocked(id)) {
      if (tab->place.scope == "global") return TopicLocation{"global", ""};
      return TopicLocation{"project", NormalizeProjectRoot(tab->place.workspace_root)};
    }
  }
  auto sessions = agent::ListSessions(config::SessionDir());
  if (!sessions) return std::nullopt;
  for (const agent::SessionInfo& s : *sessions) {
    if (strings::TrimSpace(s.topic_id) != id) continue;
    std::string scope(strings::TrimSpace(s.scope));
    // A session without a scope counts as global; any other value than "global" is taken as a
    // project and located by its workspace root.
    if (scope.empty() || scope == "global") return TopicLocation{"global", ""};
    return TopicLocation{"project", NormalizeProjectRoot(s.workspace_root)};
  }
  return std::nullopt;
}

// Writes the title where the topic already has one, and indexes it anew only when no title file
// holds it. A blank title becomes the placeholder, yet is still recorded as manual, as every
// rename is.
Error TopicsAndProjects::RenameTopic(std::string_view topic_id, std::string_view title_in) {
  std::string title(strings::TrimSpace(title_in));
  if (title.empty()) title = std::string(kNewTopicPlaceholderTitle);
  const std::string id(topic_id);
  bool stored = false;
  // The first root that holds the id wins: if the second of three projects has it, the third is
  // not read and the global file is left alone.
  for (const std::string& root : ProjectRootsFromFile(LoadProjectsFile())) {
    if (!LoadTopicTitles(root).contains(id)) continue;
    TRY(SetTopicTitleWithSource(root, id, title, kTopicTitleSourceManual));
    stored = true;
    break;
  }
  if (!stored && LoadTopicTitles("").contains(id)) {
    TRY(SetTopicTitleWithSource("", id, title, kTopicTitleSourceManual));
    stored = true;
  }
  if (!stored) {
    // A topic may be known only from a tab or a session. Its location then decides which side
    // files gain the entry, and without one the rename fails with nothing written.
    std::optional<TopicLocation> at = FindTopicLocation(id);
    if (!at) return i18n::SayError(i18n::text::kErrTopicNotFoundFmt, id);
    TRY(EnsureTopicIndexed(at->scope, at->root, id, title, kTopicTitleSourceManual));
  }
  // The stored title comes first, so a failed write returns above and leaves the titles of open
  // tabs and sessions as they were.
  titler_->UpdateOpenTopicTitle(id, title);
  titler_->UpdateTopicSessionTitles(id, title);
  options_.project_tree_changed();
  return {};
}

namespace {

// Removes the topic's title and source from root's side files (its creation time
// too, whose failure does not count); false when root's titles do not hold it.
Result<bool> DeleteTopicFrom(std::string_view root, const std::string& id) {
  TopicStringMap titles = TRY(LoadTopicTitlesForUpdate(root));
  // Returning before any save lets the caller try one root after another without touching files
  // that do not hold the topic.
  if (!titles.contains(id)) return false;
  titles.erase(id);
  TRY(SaveTopicTitles(root, titles));
  TopicStringMap sources = TRY(LoadTopicTitleSourcesForUpdate(root));
  // A topic may have a title but no recorded source; erase then returns 0 and the sources file is
  // not rewritten.
  if (sources.erase(id) > 0) TRY(SaveTopicTitleSources(root, sources));
  DeleteTopicCreatedAt(root, id);
  return true;
}

}  // namespace

// Tries the project roots in order and stops at the first that held the topic, falling back to the
// global files. The projects file is changed last, so an error in the side files leaves its lists
// as they were. False means that no title file knew the id.
Result<bool> TopicsAndProjects::DeleteTopicEntries(const std::string& id) {
  bool found = false;
  for (const std::string& root : ProjectRootsFromFile(LoadProjectsFile())) {
    found = TRY(DeleteTopicFrom(root, id));
    if (found) break;
  }
  if (!found) found = TRY(DeleteTopicFrom("", id));
  if (!found) return false;
  TRY(RemoveTopicFromProjectsFile(id));
  return true;
}

Error TopicsAndProjects::DeleteTopic(std::string_view topic_id) {
  const std::string id(topic_id);
  if (!TRY(DeleteTopicEntries(id))) return i18n::SayError(i18n::text::kErrTopicNotFoundFmt, id);
  options_.project_tree_changed();
  return {};
}

// The owner is the first project that has the topic in its titles or its topic list, so either
// record is enough to pin it; the global lists are tried after all projects.
Error TopicsAndProjects::SetTopicPinned(std::string_view topic_id, bool pinned) {
  const std::string id(strings::TrimSpace(topic_id));
  if (id.empty()) return i18n::SayError(i18n::text::kErrTopicIDRequired);
  // Owner lookup and change both happen inside the update callback, so the list pointer refers to
  // the very record being updated and must not be kept beyond it.
  TRY(UpdateProjectsFile([&](DesktopProjectFile& f) -> Result<bool> {
    std::vector<std::string>* list = nullptr;
    for (DesktopProject& p : f.projects) {
      if (LoadTopicTitles(p.root).contains(id) || ContainsDesktopString(p.topics, id)) {
        list = &p.pinned_topics;
        break;
      }
    }
    if (!list && (LoadTopicTitles("").contains(id) || ContainsDesktopString(f.global_topics, id)))
      list = &f.global_pinned_topics;
    if (!list) return Fail(i18n::SayError(i18n::text::kErrTopicNotFoundFmt, id));
    std::vector<std::string> next = pinned ? PrependUniqueString(*list, id) : RemoveString(*list, id);
    // Pinning a topic already at the front, or unpinning one that is not pinned, yields an equal
    // list and reports no change. Pinning one further back moves it to the front: [a, b] with b
    // pinned again becomes [b, a].
    if (next == *list) return false;
    *list = std::move(next);
    return true;
  }));
  options_.project_tree_changed();
  return {};
}

}  // namespace kestrune::desktop
