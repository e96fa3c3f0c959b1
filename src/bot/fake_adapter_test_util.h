// A chat adapter for tests: a real message queue, sends recorded in memory, start and
// send failures on demand, and a send that can be held until the adapter is stopped.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string_view>
#include <string>
#include <vector>

#include "bot/types.h"

namespace kestrune::bot::testing {

class FakeAdapter : public Adapter {
 public:
  FakeAdapter(std::string name, Platform platform) : name_(std::move(name)), platform_(std::move(platform)) {}

  InboundQueue Messages() override {
    std::lock_guard lock(mu_);
    ++messages_calls_;
    cv_.notify_all();
    if (throw_in_messages_) throw std::runtime_error("queue broke");
    return queue_;
  }
  std::string Name() override { return name_; }
  Platform GetPlatform() override { return platform_; }
  Result<SendResult> Send(const Context& ctx, const OutboundMessage& msg) override {
    std::unique_lock lock(mu_);
    sent_.push_back(msg);
    if (!fail_texts_.empty() && fail_texts_.count(msg.text)) {
      cv_.notify_all();
      return Fail(Error::New("send refused"));
    }
    ++sending_;
    cv_.notify_all();
    if (hold_sends_) cv_.wait(lock, [&] { return stopped_; });
    // A network send: it returns when its context ends.
    while (hold_until_cancelled_ && !ctx.Done()) cv_.wait_for(lock, std::chrono::milliseconds(5));
    --sending_;
    if (send_failure_) return Fail(send_failure_);
    if (!send_error_.empty()) return Fail(Error::New(send_error_));
    return SendResult{"out-" + std::to_string(sent_.size()), ""};
  }
  Error SendTyping(const Context&, const std::string&) override { return {}; }
  Error Start(const Context&) override {
    std::lock_guard lock(mu_);
    ++starts_;
    return start_error_.empty() ? Error() : Error::New(start_error_);
  }
  Error Stop() override {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      ++stops_;
      cv_.notify_all();
    }
    queue_->Close();
    return {};
  }

  void Deliver(InboundMessage msg) { (void)queue_->TrySend(std::move(msg)); }
  // Waits for room in the queue, as a busy adapter would.
  void DeliverWaiting(InboundMessage msg) { (void)queue_->Send(Context(), std::move(msg)); }
  void SetStartError(std::string e) { std::lock_guard l(mu_); start_error_ = std::move(e); }
  void SetSendError(std::string e) { std::lock_guard l(mu_); send_error_ = std::move(e); }
  // Sends fail with this error itself, its causes and details kept.
  void SetSendFailure(Error e) { std::lock_guard l(mu_); send_failure_ = std::move(e); }
  // Sends of exactly this text fail (the message is still recorded).
  void FailText(std::string t) { std::lock_guard l(mu_); fail_texts_.insert(std::move(t)); }
  void HoldSends() { std::lock_guard l(mu_); hold_sends_ = true; }
  void HoldSendsUntilCancelled() { std::lock_guard l(mu_); hold_until_cancelled_ = true; }
  void ThrowInMessages() { std::lock_guard l(mu_); throw_in_messages_ = true; }
  // Waits until a Send is under way.
  void AwaitSending() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return sending_ > 0; });
  }
  // Waits until the queue has been asked for n times (a reader is waiting on it).
  void AwaitMessagesCalls(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return messages_calls_ >= n; });
  }
  std::vector<OutboundMessage> Sent() { std::lock_guard l(mu_); return sent_; }
  std::vector<std::string> SentTexts() {
    std::lock_guard l(mu_);
    std::vector<std::string> out;
    for (const auto& m : sent_) out.push_back(m.text);
    return out;
  }
  // Waits (bounded far above any loaded run) until n messages were sent.
  bool AwaitSent(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return sent_.size() >= n; });
  }
  // Waits until a sent text holds part.
  bool AwaitSentText(std::string_view part) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] {
      for (const auto& m : sent_) {
        if (m.text.find(part) != std::string::npos) return true;
      }
      return false;
    });
  }
  int Starts() { std::lock_guard l(mu_); return starts_; }
  int Stops() { std::lock_guard l(mu_); return stops_; }
  int MessagesCalls() { std::lock_guard l(mu_); return messages_calls_; }

 private:
  const std::string name_;
  const Platform platform_;
  InboundQueue queue_ = std::make_shared<Channel<InboundMessage>>(64);
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<OutboundMessage> sent_;
  std::string start_error_, send_error_;
  Error send_failure_;
  std::set<std::string> fail_texts_;
  bool hold_sends_ = false, hold_until_cancelled_ = false, throw_in_messages_ = false, stopped_ = false;
  int sending_ = 0, starts_ = 0, stops_ = 0, messages_calls_ = 0;
};

}  // namespace kestrune::bot::testing
