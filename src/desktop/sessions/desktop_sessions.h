// The desktop's sessions service: session directories and paths, and projects, topics
// and their titles kept in the projects file and the topic side files. The App reaches
// it through SessionsService; its other methods keep their base bodies until their own
// parts join this service.
//
//   App app(AppServices::StandIns(on_tree_changed));  // sessions: DesktopSessions
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "desktop/core/services.h"
#include "desktop/sessions/topic_files.h"

namespace kestrune::desktop {

struct DesktopSessionsOptions {
  // How the page hears that the project tree changed; when empty the App queues the
  // event for its window.
  std::function<void()> project_tree_changed;
  // How long a read for display waits for one topic side file.
  std::chrono::nanoseconds topic_read_timeout = kTopicFileReadTimeout;
};

class DesktopSessions final : public SessionsService {
 public:
  explicit DesktopSessions(DesktopSessionsOptions options) : options_(std::move(options)) {}

  std::string DesktopSessionDir(std::string_view root) override;
  Result<ValidatedSessionPath> ValidateSessionPath(std::string_view dir, std::string_view path) override;
  std::string TopicTitleForTab(std::string_view scope, std::string_view root, std::string_view topic_id) override;
  Error SetTopicTitleWithSource(std::string_view root, std::string_view topic_id, std::string_view title,
                                std::string_view source) override;
  void EmitProjectTreeChanged() override;
  bool HasProjectTreeHook() override { return static_cast<bool>(options_.project_tree_changed); }
  void InvalidateTopicSessionIndexForPath(std::string_view session_path) override;
  std::vector<std::string> ProjectRoots() override;
  void AddProject(std::string_view root) override;
  std::string GlobalProjectTitle() override;
  std::string GlobalProjectColor() override;
  std::string ProjectColor(std::string_view root) override;
  Error EnsureTopicIndexed(std::string_view scope, std::string_view root, std::string_view topic_id,
                           std::string_view title, std::string_view source) override;
  std::string TopicTitleSource(std::string_view root, std::string_view topic_id) override;
  void DeleteTopicAutoTitleMeta(std::string_view root, std::string_view topic_id) override;
  std::vector<std::string> OrderedTopicIDs(std::string_view scope, std::string_view root) override;
  std::optional<TopicTitleFallback> TopicTitleFallbackForOpen(std::string_view root, std::string_view topic_id,
                                                              std::string_view session_path) override;
  void PrependTopicInProjectsFile(std::string_view root, std::string_view topic_id) override;

 private:
  DesktopSessionsOptions options_;
};

std::shared_ptr<DesktopSessions> NewDesktopSessions(DesktopSessionsOptions options = {});

}  // namespace kestrune::desktop
