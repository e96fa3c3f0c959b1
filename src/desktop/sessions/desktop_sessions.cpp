/*
 * Answers the App's session, project and topic calls by handing them to free functions that work
 * on the projects file and the topic side files. The object holds just its options: the project
 * tree callback and the time limit for display reads of topic files. Project roots and topic order
 * are read from the projects file at each call, not kept here. Where a write fails and the method
 * returns nothing, the failure is logged as a warning; otherwise the error goes back to the
 * caller.
 */
#include "desktop/sessions/desktop_sessions.h"

#include "base/log.h"
#include "base/strings.h"
#include "desktop/sessions/projects_file.h"
#include "desktop/sessions/session_paths.h"
#include "desktop/sessions/topic_order.h"
#include "desktop/sessions/topic_session_index.h"
#include "desktop/sessions/topic_titles.h"

namespace kestrune::desktop {

// The free function needs its namespace here and below: the bare name finds the member first,
// which would call itself.
std::string DesktopSessions::DesktopSessionDir(std::string_view root) { return desktop::DesktopSessionDir(root); }

Result<ValidatedSessionPath> DesktopSessions::ValidateSessionPath(std::string_view dir, std::string_view path) {
  return desktop::ValidateSessionPath(dir, path);
}

std::string DesktopSessions::TopicTitleForTab(std::string_view scope, std::string_view root,
                                              std::string_view topic_id) {
  return desktop::TopicTitleForTab(scope, root, topic_id, options_.topic_read_timeout);
}

Error DesktopSessions::SetTopicTitleWithSource(std::string_view root, std::string_view topic_id,
                                               std::string_view title, std::string_view source) {
  return desktop::SetTopicTitleWithSource(root, topic_id, title, source);
}

void DesktopSessions::EmitProjectTreeChanged() {
  // Without a hook this does nothing; HasProjectTreeHook lets the App tell that case apart and
  // send the event itself.
  if (options_.project_tree_changed) options_.project_tree_changed();
}

void DesktopSessions::InvalidateTopicSessionIndexForPath(std::string_view session_path) {
  desktop::InvalidateTopicSessionIndexForPath(session_path);
}

std::vector<std::string> DesktopSessions::ProjectRoots() { return ProjectRootsFromFile(LoadProjectsFile()); }

void DesktopSessions::AddProject(std::string_view root) {
  // A blank root is dropped without a warning; other roots are passed on as given, untrimmed.
  if (strings::TrimSpace(root).empty()) return;
  if (Error err = desktop::AddProject(root, ""))
    log::Warn("desktop: add project failed", {{"root", std::string(root)}, {"err", err}});
}

std::string DesktopSessions::GlobalProjectTitle() { return desktop::GlobalProjectTitle(); }

std::string DesktopSessions::GlobalProjectColor() { return desktop::GlobalProjectColor(); }

std::string DesktopSessions::ProjectColor(std::string_view root) { return desktop::ProjectColor(root); }

Error DesktopSessions::EnsureTopicIndexed(std::string_view scope, std::string_view root, std::string_view topic_id,
                                          std::string_view title, std::string_view source) {
  return desktop::EnsureTopicIndexed(scope, root, topic_id, title, source);
}

std::string DesktopSessions::TopicTitleSource(std::string_view root, std::string_view topic_id) {
  TopicStringMap sources = LoadTopicTitleSources(root, options_.topic_read_timeout);
  auto it = sources.find(std::string(topic_id));
  // A topic without a recorded source gives "", the same as one whose source is only blanks.
  return it == sources.end() ? "" : std::string(strings::TrimSpace(it->second));
}

void DesktopSessions::DeleteTopicAutoTitleMeta(std::string_view root, std::string_view topic_id) {
  if (Error err = desktop::DeleteTopicAutoTitleMeta(root, topic_id))
    log::Warn("desktop: forget automatic topic title failed", {{"topic", std::string(topic_id)}, {"err", err}});
}

std::vector<std::string> DesktopSessions::OrderedTopicIDs(std::string_view scope, std::string_view root) {
  DesktopProjectFile file = LoadProjectsFile();
  // An empty owner selects the global topic list, any other the project whose root equals it
  // exactly. The listed pointer goes into file, so file has to live until the ordering below is
  // done.
  std::string owner = TopicTitleRoot(scope, root);
  const std::vector<std::string>* listed = &file.global_topics;
  if (!owner.empty()) {
    listed = nullptr;
    for (const DesktopProject& p : file.projects)
      if (p.root == owner) {
        listed = &p.topics;
        break;
      }
    // A root that the projects file does not list has no topics here, and its titles are not read.
    if (listed == nullptr) return {};
  }
  return desktop::OrderedTopicIDs(*listed, LoadTopicTitles(owner, options_.topic_read_timeout));
}

std::optional<SessionsService::TopicTitleFallback> DesktopSessions::TopicTitleFallbackForOpen(
    std::string_view root, std::string_view topic_id, std::string_view session_path) {
  auto found = desktop::TopicTitleFallbackForOpen(root, topic_id, session_path);
  if (!found) return std::nullopt;
  return TopicTitleFallback{found->title, found->source};
}

void DesktopSessions::PrependTopicInProjectsFile(std::string_view root, std::string_view topic_id) {
  if (Error err = desktop::PrependTopicInProjectsFile(root, topic_id, true))
    log::Warn("desktop: topic list update failed", {{"topic", std::string(topic_id)}, {"err", err}});
}

std::shared_ptr<DesktopSessions> NewDesktopSessions(DesktopSessionsOptions options) {
  return std::make_shared<DesktopSessions>(std::move(options));
}

}  // namespace kestrune::desktop
