// The stand-ins: each does what its subsystem promises in the simplest way that keeps
// the program working, and nothing where the effect would only show in the
// subsystem itself.
#include "desktop/services.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "base/filepath.h"
#include "base/format.h"
#include "base/strings.h"
#include "config/load.h"
#include "config/roots.h"
#include "desktop/state_files.h"
#include "desktop/tab_binding.h"

namespace kestrune::desktop {

namespace {

class StandInSessions final : public SessionsService {
 public:
  explicit StandInSessions(std::function<void()> changed) : changed_(std::move(changed)) {}

  std::string DesktopSessionDir(std::string_view root) override {
    std::string r(strings::TrimSpace(root));
    // A blank root is the global workspace's, not the directory the process started in.
    if (r.empty()) r = GlobalTabWorkspaceRoot();
    std::string dir = config::ProjectSessionDir(detail::absOrSelf(r));
    return dir.empty() ? config::SessionDir() : dir;
  }

  Result<ValidatedSessionPath> ValidateSessionPath(std::string_view dir, std::string_view path) override {
    std::string base_dir = filepath::Clean(detail::absOrSelf(std::string(dir)));
    std::string p(strings::TrimSpace(path));
    if (!filepath::IsAbs(p)) p = filepath::Join(base_dir, p);
    p = filepath::Clean(p);
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Fail(Errorf("not a session file: %s", p));
    if (!strings::HasSuffix(p, ".jsonl") || !Inside(Resolved(base_dir), Resolved(p)))
      return Fail(Errorf("session path outside session dir: %s", p));
    return ValidatedSessionPath{p, filepath::Base(p)};
  }

  std::string TopicTitleForTab(std::string_view scope, std::string_view root,
                               std::string_view topic_id) override {
    std::lock_guard lock(mu_);
    auto it = titles_.find(Key(scope == "global" ? "" : root, topic_id));
    if (it != titles_.end() && !it->second.empty()) return it->second;
    return scope == "global" ? "Global" : "新的会话";
  }

  Error SetTopicTitleWithSource(std::string_view root, std::string_view topic_id, std::string_view title,
                                std::string_view source) override {
    std::lock_guard lock(mu_);
    if (title.empty()) {
      titles_.erase(Key(root, topic_id));
      sources_.erase(Key(root, topic_id));
    } else {
      titles_[Key(root, topic_id)] = std::string(title);
      sources_[Key(root, topic_id)] = std::string(source);
    }
    return {};
  }

  std::string TopicTitleSource(std::string_view root, std::string_view topic_id) override {
    std::lock_guard lock(mu_);
    auto it = sources_.find(Key(root, topic_id));
    return it == sources_.end() ? "" : it->second;
  }

  std::vector<std::string> OrderedTopicIDs(std::string_view scope, std::string_view root) override {
    std::string owner = scope == "global" ? "" : std::string(root);
    std::lock_guard lock(mu_);
    if (!owner.empty() && std::find(projects_.begin(), projects_.end(), owner) == projects_.end()) return {};
    std::vector<std::string> out = topics_[owner];
    std::vector<std::string> titled;
    for (const auto& [key, title] : titles_) {
      size_t nl = key.find('\n');
      std::string topic = key.substr(nl + 1);
      if (key.substr(0, nl) == owner && std::find(out.begin(), out.end(), topic) == out.end())
        titled.push_back(topic);
    }
    std::sort(titled.begin(), titled.end());
    out.insert(out.end(), titled.begin(), titled.end());
    return out;
  }

  void PrependTopicInProjectsFile(std::string_view root, std::string_view topic_id) override {
    std::lock_guard lock(mu_);
    std::vector<std::string>& list = topics_[std::string(root)];
    std::erase(list, topic_id);
    list.insert(list.begin(), std::string(topic_id));
  }

  void EmitProjectTreeChanged() override {
    if (changed_) changed_();
  }

  std::vector<std::string> ProjectRoots() override {
    std::lock_guard lock(mu_);
    return projects_;
  }

  void AddProject(std::string_view root) override {
    std::lock_guard lock(mu_);
    if (root.empty() || std::find(projects_.begin(), projects_.end(), root) != projects_.end()) return;
    projects_.emplace_back(root);
  }

 private:
  static std::string Key(std::string_view root, std::string_view topic) {
    return std::string(root) + '\n' + std::string(topic);
  }
  // The path with its links followed as far as it exists; a link that leads nowhere
  // yet is followed too, since writing the session would create its target.
  static std::string Resolved(const std::string& path, int depth = 0) {
    auto real = filepath::EvalSymlinks(path);
    if (real) return *real;
    struct stat st {};
    if (depth < 40 && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      char buf[4096];
      ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
      if (n > 0) {
        std::string target(buf, size_t(n));
        if (!filepath::IsAbs(target)) target = filepath::Join(filepath::Dir(path), target);
        return Resolved(filepath::Clean(target), depth + 1);
      }
    }
    std::string parent = filepath::Dir(path);
    if (parent == path) return path;
    return filepath::Join(Resolved(parent, depth + 1), filepath::Base(path));
  }
  static bool Inside(const std::string& dir, const std::string& path) {
    return strings::HasPrefix(path, dir == "/" ? dir : dir + "/");
  }

  std::function<void()> changed_;
  std::mutex mu_;
  std::map<std::string, std::string> titles_;
  std::map<std::string, std::string> sources_;
  // Topic lists by project root, "" for the global one.
  std::map<std::string, std::vector<std::string>> topics_;
  std::vector<std::string> projects_;
};

class StandInSettings final : public SettingsService {
 public:
  Result<config::Config> LoadUserConfigForRead() override {
    std::string path = config::UserConfigPath();
    if (path.empty()) return Fail(Error::New("cannot resolve user config directory"));
    return config::LoadForEditWithoutCredentials(path);
  }
};

class PassingAppearance final : public AppearanceRecovery {
 public:
  Error EnsureStartupRecovery() override { return {}; }
};

class NoWorkspaceChanges final : public WorkspaceChanges {
 public:
  void CloseTab(std::string_view) override {}
  void Shutdown() override {}
};

class NoOverview final : public UsageOverview {
 public:
  void Shutdown() override {}
};

// Without the knowledge service no text holds protected content, so only a blank
// authorization passes.
class NoProtectedKnowledge final : public KnowledgeBridge {
 public:
  Error RequireSensitiveSubmissionAuthorization(std::string_view, std::string_view,
                                                std::string_view authorization) override {
    if (!strings::TrimSpace(authorization).empty()) return kErrSensitiveAuthorization;
    return {};
  }
  void CloseProtectedKnowledge() override {}
};

class NoBots final : public BotBridge {
 public:
  void StartScheduler() override {}
  void StopScheduler() override {}
  void RefreshBotRuntime() override {}
  void StopBotRuntime(std::string_view, std::string_view) override {}
};

class NoIsland final : public DynamicIsland {
 public:
  void Start(shell::Window&) override {}
  void Stop() override {}
};

}  // namespace

AppServices AppServices::StandIns(std::function<void()> project_tree_changed) {
  return AppServices{std::make_shared<StandInSessions>(std::move(project_tree_changed)),
                     std::make_shared<StandInSettings>(),
                     std::make_shared<PassingAppearance>(),
                     std::make_shared<NoWorkspaceChanges>(),
                     std::make_shared<NoOverview>(),
                     std::make_shared<NoProtectedKnowledge>(),
                     std::make_shared<NoBots>(),
                     std::make_shared<NoIsland>()};
}

}  // namespace kestrune::desktop
