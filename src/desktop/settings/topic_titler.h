// The desktop's automatic topic titles (topic_titles.h has their rules): the first
// message of a topic titles it, every save may refine that title from the session's
// first user turns, and once the conversation has a first answer the model is asked
// for a title in the background. Each new title goes onto the topic's open tabs and
// the metadata of its sessions, and the project tree is announced.
//
//   TopicTitler titler(registry, sessions, knowledge, {.known_session_dirs = ..., ...});
//   (void)titler.MaybeAutoTitleTopicFromUserInput(tab, "fix the flaky upload test");
//   titler.CancelRequests();  // at shutdown, before the background tasks are waited for
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"

namespace kestrune::desktop {

class KnowledgeBridge;
class SessionsService;
class TabRegistry;
struct WorkspaceTab;

class TopicTitler {
 public:
  // What the titles need of the App.
  struct Options {
    // Every session directory the desktop knows (SessionBindings::KnownSessionDirs).
    std::function<std::vector<std::string>()> known_session_dirs;
    // Tells the page that the project tree changed (AppEvents::EmitProjectTreeChanged).
    std::function<void()> project_tree_changed;
    // Runs fn in the background among the tabs' tasks, which the App waits for
    // before it goes.
    std::function<void(std::string label, std::function<void()> fn)> go;
    // How long a model title may take, read when one starts.
    std::function<std::chrono::nanoseconds()> title_deadline;
  };
  // The sessions service stores the titles and their sources; the knowledge bridge
  // judges the exchange a model title would send.
  TopicTitler(TabRegistry& registry, SessionsService& sessions, KnowledgeBridge& knowledge, Options options);
  TopicTitler(const TopicTitler&) = delete;
  TopicTitler& operator=(const TopicTitler&) = delete;

  // The first message of a topic still titled "新的会话" titles it; true when it did.
  // A command ("/...") never does.
  bool MaybeAutoTitleTopicFromUserInput(const std::shared_ptr<WorkspaceTab>& tab, std::string_view text);
  // After a saved turn, refines the automatic topic title from the session's first
  // user turns, true when it did (the project tree was announced then, and the
  // topic's tabs show the title), and starts the model title.
  bool MaybeAutoTitleTopic(WorkspaceTab& tab);
  // Starts the model title of the topic in the background, once per topic at a time,
  // when the session has a first exchange; the exchange passes the protected-content
  // check of the tab before anything is sent. A blank root is the global project.
  void MaybeSummarizeTopicTitle(std::string_view tab_id, std::string_view root, std::string_view topic_id,
                                std::string_view session_path);
  // The topic's new title on its open tabs and in the metadata of its sessions.
  void UpdateOpenTopicTitle(std::string_view topic_id, std::string_view title);
  void UpdateTopicSessionTitles(std::string_view topic_id, std::string_view title);
  // The model titles running now.
  size_t TopicTitleRequestsInFlight();
  // Ends every model title request; one waiting for its reply would otherwise hold
  // the tab tasks up to its deadline.
  void CancelRequests();

 private:
  TabRegistry& registry_;
  SessionsService& sessions_;
  KnowledgeBridge& knowledge_;
  Options options_;
  // Model titles in flight (key: root, NUL, topic), under title_sum_mu_; the
  // context ends every title request when the App goes.
  std::mutex title_sum_mu_;
  std::set<std::string> title_sum_inflight_;
  CancelableContext title_sum_ctx_ = WithCancel(Context::Background());
};

}  // namespace kestrune::desktop
