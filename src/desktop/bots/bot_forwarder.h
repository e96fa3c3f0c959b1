// Follows one scheduled run into the user's chats: an event sink that turns the run's
// agent events into short chat messages for the forward targets of the bot runtime.
// The streamed answer is gathered and sent in pieces of at least 400 bytes (the rest
// when the turn ends); warnings, approval requests, questions and the start of a
// context compaction go at once, asking the user to return to the desktop where they
// must act. Emit never waits for the network: texts pass through a queue of 64 to one
// background task, and a text that does not fit is dropped with a log line. The
// forwarder closes itself when the turn is done; a closed one takes nothing more.
// The task runs in the owner's task group, so it cannot outlive what it sends
// through: ending the group stops a send in flight and drops what is still queued.
//
//   auto fwd = NewBotEventForwarder(bots->Runtime(), DesktopBotRuntime::ForwardTargets(&cfg), tasks);
//   tab.sink->SetBotSink(fwd);
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/task_group.h"
#include "event/sink.h"
#include "desktop/bots/bot_runtime.h"

namespace kestrune::desktop {

class BotEventForwarder final : public event::Sink {
 public:
  static constexpr size_t kQueueRoom = 64;
  static constexpr size_t kFlushBytes = 400;

  BotEventForwarder(std::shared_ptr<BotMessageSender> runtime, std::vector<BotForwardTarget> targets,
                    TaskGroup& tasks);
  ~BotEventForwarder() override;
  BotEventForwarder(const BotEventForwarder&) = delete;
  BotEventForwarder& operator=(const BotEventForwarder&) = delete;

  void Emit(const event::Event& e) override;
  // Sends what was gathered and closes the queue; texts queued before are still sent.
  // Any number of times, from any thread.
  void Close() override;
  // Once closed: waits until the background task has sent what was queued, or its
  // group ended. For tests.
  void WaitSent();

 private:
  struct State;
  void Flush();
  void SendToAll(std::string_view text);

  const std::vector<BotForwardTarget> targets_;
  const bool active_;
  std::shared_ptr<State> state_;
  std::mutex mu_;  // over buf_ and the round's marks
  std::string buf_;
  // Where the text of the model's current reply begins in buf_, and whether part of
  // that reply was sent already: a reply whose stream breaks is asked again, and what
  // came of the broken one must not run into the retry's answer.
  size_t round_start_ = 0;
  bool round_sent_ = false;
  std::once_flag close_once_;
};

std::shared_ptr<BotEventForwarder> NewBotEventForwarder(std::shared_ptr<BotMessageSender> runtime,
                                                        std::vector<BotForwardTarget> targets, TaskGroup& tasks);

}  // namespace kestrune::desktop
