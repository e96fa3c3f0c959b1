// Chat sessions for the gateway's tests: a factory that records what each session
// was built with, sessions whose turns the test scripts (answer, block until
// cancelled, raise approvals and questions), and a started gateway over a fake
// adapter with the helpers to wait for what it does.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "bot/fake_adapter_test_util.h"
#include "bot/gateway.h"
#include "bot/session.h"
#include "bot/session_key.h"
#include "fileutil/os_error.h"

namespace kestrune::bot::testing {

// Wakes every waiter whenever a fake changes. A wait also looks again every few
// milliseconds, for states (the turn queue's) that no fake sees change; it is bounded
// far above any loaded run.
class Signal {
 public:
  void Notify() {
    std::lock_guard l(mu_);
    cv_.notify_all();
  }
  bool WaitUntil(const std::function<bool()>& pred) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::unique_lock l(mu_);
    while (!pred()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      cv_.wait_for(l, std::chrono::milliseconds(5));
    }
    return true;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
};

class FakeSession;
using TurnScript = std::function<Error(const Context&, std::string_view, FakeSession&)>;

class FakeSession : public ChatSession {
 public:
  FakeSession(ChatSessionOptions opts, Signal* signal) : opts(std::move(opts)), signal_(signal) {}

  Error RunTurn(const Context& ctx, std::string_view prompt) override {
    TurnScript script;
    bool refuse = false;
    {
      std::lock_guard l(mu_);
      prompts_.emplace_back(prompt);
      // As the controller does: a turn while one still runs is refused at once.
      refuse = running_ > 0 && refuse_overlap;
      if (refuse) {
        ++refused_;
      } else {
        ++running_;
        max_running_ = std::max(max_running_, running_);
        script = script_;
      }
    }
    signal_->Notify();
    if (refuse) return Error::New("turn already running");
    signal_->Notify();
    struct Returned {
      FakeSession& s;
      ~Returned() {
        {
          std::lock_guard l(s.mu_);
          --s.running_;
          ++s.returned_;
        }
        s.signal_->Notify();
      }
    } returned{*this};
    return script ? script(ctx, prompt, *this) : Error();
  }
  bool Steer(std::string text) override {
    Record(steers_, std::move(text));
    return steer_taken;
  }
  void Cancel() override { ++cancels; signal_->Notify(); }
  // Each decision as "id allow|deny session persist"; the result is take_answers.
  bool Approve(const std::string& id, bool allow, bool session, bool persist) override {
    Record(decisions_, id + (allow ? " allow" : " deny") + (session ? " session" : "") + (persist ? " persist" : ""));
    return take_answers;
  }
  bool AnswerQuestion(const std::string& id, std::vector<event::AskAnswer> answers) override {
    {
      std::lock_guard l(mu_);
      answers_.emplace_back(id, std::move(answers));
    }
    signal_->Notify();
    return take_answers;
  }
  // Starts a new transcript file beside the old one, unless told to fail.
  Error NewSession() override {
    ++new_sessions;
    if (!new_session_error.empty()) return Error::New(new_session_error);
    std::lock_guard l(mu_);
    session_path_ = (opts.session_dir.empty() ? "/sessions" : opts.session_dir) + "/new-" +
                    std::to_string(new_sessions.load()) + ".jsonl";
    return {};
  }
  void Resume(std::shared_ptr<agent::Session>, std::string_view path) override { resumed = std::string(path); }
  void SetToolApprovalMode(std::string_view mode) override {
    if (throw_on_mode && !Modes().empty()) throw std::runtime_error("mode switch broke");
    Record(modes_, std::string(mode));
  }
  std::string ToolApprovalMode() const override {
    std::lock_guard l(mu_);
    return modes_.empty() ? "ask" : modes_.back();
  }
  void EnableInteractiveApproval() override { interactive = true; }
  std::string SessionPath() const override {
    std::lock_guard l(mu_);
    return session_path_;
  }
  void Close() override {
    if (on_close) on_close(*this);
    ++closes;
    signal_->Notify();
  }
  std::string WorkspaceRoot() const override { return opts.workspace_root; }
  void EnsureSessionPath() override {
    std::lock_guard l(mu_);
    if (session_path_.empty()) session_path_ = (opts.session_dir.empty() ? "/sessions" : opts.session_dir) + "/s.jsonl";
  }

  // What the session emits reaches the gateway's session sink, as a real one's would.
  void Emit(const event::Event& e) { opts.sink->Emit(e); }
  void SetScript(TurnScript s) {
    std::lock_guard l(mu_);
    script_ = std::move(s);
  }
  std::vector<std::string> Prompts() const { std::lock_guard l(mu_); return prompts_; }
  std::vector<std::string> Steers() const { std::lock_guard l(mu_); return steers_; }
  std::vector<std::string> Modes() const { std::lock_guard l(mu_); return modes_; }
  std::vector<std::string> Decisions() const { std::lock_guard l(mu_); return decisions_; }
  std::vector<std::pair<std::string, std::vector<event::AskAnswer>>> Answers() const {
    std::lock_guard l(mu_);
    return answers_;
  }
  int Running() const { std::lock_guard l(mu_); return running_; }
  int Returned() const { std::lock_guard l(mu_); return returned_; }
  int MaxRunning() const { std::lock_guard l(mu_); return max_running_; }
  int Refused() const { std::lock_guard l(mu_); return refused_; }

  const ChatSessionOptions opts;
  std::atomic<int> closes = 0;
  std::atomic<int> cancels = 0;
  std::atomic<bool> interactive = false;
  std::atomic<bool> refuse_overlap = true;
  // Every mode change after the first throws.
  std::atomic<bool> throw_on_mode = false;
  // What Approve and AnswerQuestion return: whether the controller took the answer.
  std::atomic<bool> take_answers = true;
  // What Steer returns: whether the running turn took the text.
  std::atomic<bool> steer_taken = true;
  std::atomic<int> new_sessions = 0;
  std::string new_session_error;
  std::string resumed;
  std::function<void(FakeSession&)> on_close;

 private:
  void Record(std::vector<std::string>& into, std::string v) {
    {
      std::lock_guard l(mu_);
      into.push_back(std::move(v));
    }
    signal_->Notify();
  }

  Signal* signal_;
  mutable std::mutex mu_;
  TurnScript script_;
  std::vector<std::string> prompts_, steers_, modes_, decisions_;
  std::vector<std::pair<std::string, std::vector<event::AskAnswer>>> answers_;
  std::string session_path_;
  int running_ = 0, returned_ = 0, max_running_ = 0, refused_ = 0;
};

// An answer of text, then the end of the turn.
inline TurnScript Answer(std::string text) {
  return [text](const Context&, std::string_view, FakeSession& s) {
    event::Event e;
    e.kind = event::Kind::kText;
    e.text = text;
    s.Emit(e);
    return Error();
  };
}

// Holds the turn until its context ends, then returns the context's error.
inline TurnScript UntilCancelled() {
  return [](const Context& ctx, std::string_view, FakeSession&) {
    ctx.Wait();
    return ctx.Err();
  };
}

class FakeFactory : public SessionFactory {
 public:
  explicit FakeFactory(Signal* signal) : signal_(signal) {}

  Result<std::shared_ptr<ChatSession>> Build(const Context&, const ChatSessionOptions& opts) override {
    std::function<void(FakeSession&)> hook;
    {
      std::lock_guard l(mu_);
      built_.push_back(opts);
      if (!build_error_.empty()) return Fail(Error::New(build_error_));
      hook = on_build_;
    }
    auto s = std::make_shared<FakeSession>(opts, signal_);
    s->SetScript(Answer("done."));
    if (hook) hook(*s);
    {
      std::lock_guard l(mu_);
      sessions_.push_back(s);
    }
    signal_->Notify();
    return std::shared_ptr<ChatSession>(s);
  }
  Result<std::shared_ptr<agent::Session>> LoadSession(const std::string& path) override {
    if (!std::filesystem::exists(path)) return Fail(Errorf("open %s: %w", path, fileutil::kErrNotExist));
    return std::shared_ptr<agent::Session>();
  }

  void OnBuild(std::function<void(FakeSession&)> hook) { std::lock_guard l(mu_); on_build_ = std::move(hook); }
  void SetBuildError(std::string e) { std::lock_guard l(mu_); build_error_ = std::move(e); }
  std::vector<ChatSessionOptions> Built() const { std::lock_guard l(mu_); return built_; }
  std::vector<std::shared_ptr<FakeSession>> Sessions() const { std::lock_guard l(mu_); return sessions_; }
  std::shared_ptr<FakeSession> Session(size_t i) const {
    std::lock_guard l(mu_);
    return i < sessions_.size() ? sessions_[i] : nullptr;
  }

 private:
  Signal* signal_;
  mutable std::mutex mu_;
  std::vector<ChatSessionOptions> built_;
  std::vector<std::shared_ptr<FakeSession>> sessions_;
  std::function<void(FakeSession&)> on_build_;
  std::string build_error_;
};

// A Feishu-like adapter that marks messages; every mark and removal lands in one log.
class ReactingAdapter : public FakeAdapter, public PendingReactionAdapter {
 public:
  ReactingAdapter() : FakeAdapter("react", kPlatformFeishu) {}
  Result<std::function<void()>> AddPendingReaction(const Context&, const std::string& id) override {
    Log("+" + id);
    return std::function<void()>([this, id] { Log("-" + id); });
  }
  std::vector<std::string> Marks() { std::lock_guard l(mu_); return marks_; }
  bool AwaitMark(const std::string& m) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(60), [&] { return std::ranges::count(marks_, m) > 0; });
  }

 private:
  void Log(std::string m) {
    std::lock_guard l(mu_);
    marks_.push_back(std::move(m));
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> marks_;
};

// A started gateway over one adapter ("conn", on the adapter's platform, enabled) and
// a fake factory; messages go straight to HandleMessage from the test's thread, as
// the connection's dispatch task would hand them over.
class GatewayFixture {
 public:
  explicit GatewayFixture(GatewayConfig cfg, std::shared_ptr<FakeAdapter> adapter = nullptr)
      : adapter(adapter ? std::move(adapter) : std::make_shared<FakeAdapter>("conn", kPlatformWeixin)),
        factory(std::make_shared<FakeFactory>(&signal)) {
    binding = AdapterBinding{"conn", "", this->adapter->GetPlatform(), this->adapter};
    cfg.enabled[binding.platform] = true;
    gw = std::make_unique<BotGateway>(std::vector<AdapterBinding>{binding}, std::move(cfg), &clock, factory);
    EXPECT_FALSE(gw->Start(ctx));
  }
  ~GatewayFixture() { gw->Stop(); }

  void Handle(InboundMessage msg) { gw->HandleMessage(ctx, binding, std::move(msg)); }
  // The message's session key, as the gateway completes the message.
  std::string KeyOf(InboundMessage msg) const {
    msg.platform = binding.platform;
    if (msg.connection_id.empty()) msg.connection_id = binding.id;
    return BuildSessionKey(msg.Session());
  }
  bool WaitUntil(const std::function<bool()>& pred) { return signal.WaitUntil(pred); }
  // Until the key is idle again (its turn task has ended).
  bool AwaitIdle(const std::string& key) {
    return WaitUntil([&] { return !gw->Sessions().IsActive(key); });
  }
  std::shared_ptr<FakeSession> AwaitSession(size_t i) {
    std::shared_ptr<FakeSession> s;
    WaitUntil([&] { return (s = factory->Session(i)) != nullptr; });
    return s;
  }

  Signal signal;
  FakeClock clock;
  Context ctx;
  std::shared_ptr<FakeAdapter> adapter;
  std::shared_ptr<FakeFactory> factory;
  AdapterBinding binding;
  std::unique_ptr<BotGateway> gw;
};

// A direct message from an allowed user.
inline InboundMessage DM(std::string text, std::string id = "m1", std::string user = "alice") {
  InboundMessage m;
  m.chat_type = "dm";
  m.chat_id = "chat-" + user;
  m.user_id = std::move(user);
  m.user_name = "Alice";
  m.text = std::move(text);
  m.message_id = std::move(id);
  return m;
}

// Turns that each end when the test opens the gate of their prompt. They ignore
// cancellation unless told to honour it, so a test decides exactly when each ends.
class Gates {
 public:
  void Open(const std::string& prompt) {
    std::lock_guard l(mu_);
    open_.push_back(prompt);
    cv_.notify_all();
  }
  void OpenAll() {
    std::lock_guard l(mu_);
    all_ = true;
    cv_.notify_all();
  }
  TurnScript Script(bool honour_cancel = false) {
    return [this, honour_cancel](const Context& ctx, std::string_view prompt, FakeSession&) {
      const std::string p(prompt);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      std::unique_lock l(mu_);
      while (!all_ && std::ranges::count(open_, p) == 0 && !(honour_cancel && ctx.Done()) &&
             std::chrono::steady_clock::now() < deadline) {
        cv_.wait_for(l, std::chrono::milliseconds(5));
      }
      return ctx.Err();
    };
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> open_;
  bool all_ = false;
};

// Opens every gate when it goes out of scope: declared after the fixture, so no turn
// still waits on a gate when the gateway stops.
struct OpenGatesOnExit {
  Gates& gates;
  ~OpenGatesOnExit() { gates.OpenAll(); }
};

// The log records written while it lives.
class CapturedLogs {
 public:
  CapturedLogs() {
    log::SetOutput([this](std::string_view r) {
      std::lock_guard l(mu_);
      text_ += r;
    });
  }
  ~CapturedLogs() { log::SetOutput(nullptr); }
  std::string Text() {
    std::lock_guard l(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

inline GatewayConfig OpenConfig() {
  GatewayConfig cfg;
  cfg.allowlist.allow_all = true;
  return cfg;
}

}  // namespace kestrune::bot::testing
