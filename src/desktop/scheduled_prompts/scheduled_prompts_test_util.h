// The engine's tests' host: topics, tabs and controllers as plain records the test
// sets, every call written down, and a ticker the test fires.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/test_wait.h"
#include "desktop/scheduled_prompts/scheduled_prompt_engine.h"

namespace kestrune::desktop::testing {

// Stands in for the engine's surroundings so that a test decides what the engine meets and when.
// The engine calls the fake host, which answers from fields the test sets and appends what it was
// asked to its record fields, while the ticker turns each fire into one wake-up and the log sink
// gathers lines. Engine threads and the test share these objects, so each guards its records with
// its own mutex, and a test reads the host's through Locked while runs may be going. Host and log
// must outlive the engine that uses them.
inline constexpr auto kHeartbeatBound = kTestEventWait;

class FakeScheduledPromptHost : public ScheduledPromptHost {
 public:
  struct Submission {
    std::string tab, text;
  };

  Result<std::string> CreateTopic(std::string_view scope, std::string_view root,
                                  std::string_view title) override {
    std::lock_guard lock(mu_);
    // A failure leaves the counter alone, so ids number only the topics made: topic_1, then
    // topic_2.
    if (create_err) return Fail(create_err);
    std::string id = "topic_" + std::to_string(++topics_made);
    topics.push_back({id, std::string(scope), std::string(root), std::string(title)});
    return id;
  }
  Result<std::string> OpenProjectTabInactive(std::string_view root, std::string_view topic_id) override {
    return Open("project:" + std::string(root), topic_id);
  }
  Result<std::string> OpenGlobalTabInactive(std::string_view topic_id) override {
    return Open("global", topic_id);
  }
  std::optional<control::RuntimeStatus> ControllerStatus(std::string_view tab_id) override {
    std::lock_guard lock(mu_);
    if (no_controller) return std::nullopt;
    // Keys are the ids Open hands out, such as "tab:topic_1"; a tab without an entry still has a
    // controller, unlike the nullopt above.
    auto it = statuses.find(std::string(tab_id));
    return it == statuses.end() ? control::RuntimeStatus{} : it->second;
  }
  void SetToolApprovalMode(std::string_view tab_id, std::string_view mode) override {
    std::lock_guard lock(mu_);
    modes.push_back(std::string(tab_id) + "=" + std::string(mode));
  }
  bool SubmitUserTurn(std::string_view tab_id, std::string_view text) override {
    // Runs before the lock is taken, so the hook may block or call Locked; it also runs for a
    // prompt that is then refused.
    if (on_submit) on_submit();
    std::lock_guard lock(mu_);
    if (refuse) return false;
    submissions.push_back({std::string(tab_id), std::string(text)});
    cv_.notify_all();
    return true;
  }
  bool SetBotSink(std::string_view tab_id, event::SinkPtr sink) override {
    std::lock_guard lock(mu_);
    // The sink is tested here because the next line moves it away. Clearing keeps the tab's map
    // entry, with a null sink.
    sink_calls.push_back(std::string(tab_id) + (sink ? " set" : " cleared"));
    bot_sinks[std::string(tab_id)] = std::move(sink);
    return true;
  }
  // Read without the lock, so set it before the engine starts.
  ScheduledPromptBotRuntime* BotRuntime() override { return bots; }
  bool SetRunWatch(std::string_view tab_id, event::SinkPtr sink) override {
    std::lock_guard lock(mu_);
    watches[std::string(tab_id)] = std::move(sink);
    return true;
  }
  void RunsChanged() override {
    std::lock_guard lock(mu_);
    ++runs_changed;
  }
  void Notify(std::string_view body) override {
    std::lock_guard lock(mu_);
    notified.emplace_back(body);
  }
  void CancelTurn(std::string_view tab_id) override {
    std::lock_guard lock(mu_);
    cancelled.emplace_back(tab_id);
  }

  // Waits until n prompts were submitted.
  bool WaitSubmissions(size_t n) {
    // Counts submissions since the host was made, so earlier ones satisfy it at once; false means
    // the bound ran out.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kHeartbeatBound, [&] { return submissions.size() >= n; });
  }
  // The mutex is not recursive, so f must not call a host method that locks. The result is
  // returned by value and stays usable after the unlock.
  template <class F>
  auto Locked(F&& f) {
    std::lock_guard lock(mu_);
    return f();
  }

  struct Topic {
    std::string id, scope, root, title;
  };
  struct Opened {
    std::string where, topic;
  };
  // Set by the test before the engine runs, or under Locked.
  Error create_err, open_err;
  bool no_controller = false, refuse = false;
  std::map<std::string, control::RuntimeStatus> statuses;  // by tab id; idle otherwise
  ScheduledPromptBotRuntime* bots = nullptr;
  std::function<void()> on_open, on_submit;  // called without the host's lock
  // What the engine did.
  int topics_made = 0;
  std::vector<Topic> topics;
  std::vector<Opened> opened;
  std::vector<std::string> modes, sink_calls;
  std::vector<Submission> submissions;
  std::map<std::string, event::SinkPtr> bot_sinks;
  std::map<std::string, event::SinkPtr> watches;  // by tab id
  int runs_changed = 0;
  std::vector<std::string> notified, cancelled;

 private:
  Result<std::string> Open(std::string where, std::string_view topic_id) {
    // A hook that blocks here holds up just its own run, as other host calls can still take the
    // lock.
    if (on_open) on_open();
    std::lock_guard lock(mu_);
    if (open_err) return Fail(open_err);
    opened.push_back({where, std::string(topic_id)});
    return "tab:" + std::string(topic_id);
  }
  std::mutex mu_;
  std::condition_variable cv_;
};

// Fires when the test says so.
class ManualTicker final : public ScheduledPromptTicker {
 public:
  bool Next() override {
    std::unique_lock lock(mu_);
    // Fires are counted, so one that comes before the wait is not lost, and two give two ticks.
    // Once stopped, pending fires are dropped and each later call returns false.
    cv_.wait(lock, [&] { return stopped_ || pending_ > 0; });
    if (stopped_) return false;
    --pending_;
    return true;
  }
  void Stop() override {
    std::lock_guard lock(mu_);
    stopped_ = true;
    cv_.notify_all();
  }
  void Fire() {
    std::lock_guard lock(mu_);
    ++pending_;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int pending_ = 0;
  bool stopped_ = false;
};

// The lines an engine logged.
class LogLines {
 public:
  std::function<void(const std::string&)> Sink() {
    return [this](const std::string& line) {
      std::lock_guard lock(mu_);
      lines_.push_back(line);
    };
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  size_t Count(const std::string& line) {
    std::lock_guard lock(mu_);
    // Matches whole lines, not parts of them.
    return static_cast<size_t>(std::count(lines_.begin(), lines_.end(), line));
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace kestrune::desktop::testing
