// A sessions service for tests: every call goes on to another one (the desktop's
// own sessions unless given), beside a log of the lines a test writes down. A test overrides only
// the calls it watches or changes.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/core/services.h"
#include "desktop/sessions/desktop_sessions.h"
#include "desktop/sessions/session_paths.h"

namespace kestrune::desktop::testing {

class ForwardingSessions : public SessionsService {
 public:
  explicit ForwardingSessions(std::shared_ptr<SessionsService> base = NewDesktopSessions())
      : base_(std::move(base)) {}

  void Add(std::string line) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(line));
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }

  std::string DesktopSessionDir(std::string_view root) override { return base_->DesktopSessionDir(root); }
  Result<ValidatedSessionPath> ValidateSessionPath(std::string_view dir, std::string_view path) override {
    return base_->ValidateSessionPath(dir, path);
  }
  std::string TopicTitleForTab(std::string_view scope, std::string_view root,
                               std::string_view topic) override {
    return base_->TopicTitleForTab(scope, root, topic);
  }
  Error SetTopicTitleWithSource(std::string_view root, std::string_view topic, std::string_view title,
                                std::string_view source) override {
    return base_->SetTopicTitleWithSource(root, topic, title, source);
  }
  void EmitProjectTreeChanged() override { base_->EmitProjectTreeChanged(); }
  std::vector<std::string> OrderedTopicIDs(std::string_view scope, std::string_view root) override {
    return base_->OrderedTopicIDs(scope, root);
  }

 protected:
  std::shared_ptr<SessionsService> base_;

 private:
  std::mutex mu_;
  std::vector<std::string> calls_;
};

}  // namespace kestrune::desktop::testing
