#include "desktop/bots/bot_forwarder.h"

#include <condition_variable>

#include "base/channel.h"
#include "base/format.h"
#include "base/strings.h"
#include "desktop/bots/plain_log.h"
#include "event/event.h"
#include "i18n/shown.h"

namespace kestrune::desktop {

namespace {

constexpr auto kBotForwardSendLimit = std::chrono::seconds(30);

std::string BotForwardApprovalText(const event::Approval& a) {
  return i18n::SayF(i18n::text::kBotForwardApprovalFmt, a.tool, a.subject);
}

std::string BotForwardAskText(const event::Ask& ask) {
  std::vector<std::string> prompts;
  for (const auto& q : ask.questions) prompts.push_back(q.prompt);
  return i18n::SayF(i18n::text::kBotForwardQuestionFmt, strings::Join(prompts, "\n"));
}

}  // namespace

// Shared with the background task, which may outlive the forwarder while it sends
// what was queued before the close.
struct BotEventForwarder::State {
  std::shared_ptr<BotMessageSender> runtime;
  std::vector<BotForwardTarget> targets;
  // Qualified: the package's build Channel() (build_settings.h) hides the template
  // in any batch of the package's files that includes both.
  ::kestrune::Channel<std::string> queue{kQueueRoom};
  std::mutex queue_mu;  // makes the closed check and the put one step
  bool closed = false;
  std::mutex done_mu;
  std::condition_variable done_cv;
  bool done = false;

  void SendToAllNow(const Context& group, const std::string& text) {
    for (const auto& t : targets) {
      if (group.Err()) return;
      CancelableContext ctx = WithTimeout(group, kBotForwardSendLimit);
      bot::OutboundMessage msg;
      msg.chat_id = t.chat_id;
      msg.chat_type = t.chat_type;
      msg.text = text;
      Result<bot::SendResult> sent = runtime->SendToAdapter(ctx.ctx, t.conn_id, t.domain, std::move(msg));
      ctx.cancel();
      if (!sent) PlainLog(Sprintf("[bot-forward] send to %s/%s failed: %v", t.conn_id, t.chat_type, sent.error()));
    }
  }

  void Run(const Context& group) {
    while (std::optional<std::string> text = queue.Recv(group)) SendToAllNow(group, *text);
    std::lock_guard lock(done_mu);
    done = true;
    done_cv.notify_all();
  }
};

BotEventForwarder::BotEventForwarder(std::shared_ptr<BotMessageSender> runtime, std::vector<BotForwardTarget> targets,
                                     TaskGroup& tasks)
    : targets_(targets), active_(runtime && !targets.empty()), state_(std::make_shared<State>()) {
  state_->runtime = std::move(runtime);
  state_->targets = std::move(targets);
  // The task owns the state with the forwarder; it ends once the queue is closed and
  // drained, or the group ends, so the forwarder may go first.
  tasks.Go([state = state_](const Context& group) { state->Run(group); });
}

BotEventForwarder::~BotEventForwarder() { Close(); }

void BotEventForwarder::Emit(const event::Event& e) {
  if (!active_) return;
  switch (e.kind) {
    case event::Kind::kTurnStarted: {
      std::lock_guard lock(mu_);
      buf_.clear();
      round_start_ = 0;
      round_sent_ = false;
      return;
    }
    case event::Kind::kMessage: {
      // A reply came whole: the next one starts here.
      std::lock_guard lock(mu_);
      round_start_ = buf_.size();
      round_sent_ = false;
      return;
    }
    case event::Kind::kRetrying: {
      bool broke = false, sent = false;
      {
        std::lock_guard lock(mu_);
        broke = buf_.size() > round_start_ || round_sent_;
        sent = round_sent_;
        buf_.resize(round_start_);
        round_sent_ = false;
      }
      // A retry before any text came needs no word; one after a broken reply does.
      if (broke)
        SendToAll("⚠️ " + i18n::SayF(sent ? i18n::text::kBotForwardStreamBrokeSentFmt
                                          : i18n::text::kBotForwardStreamBrokeFmt,
                                     e.retry_attempt, e.retry_max));
      return;
    }
    case event::Kind::kText: {
      bool full = false;
      {
        std::lock_guard lock(mu_);
        buf_ += e.text;
        full = buf_.size() >= kFlushBytes;
      }
      if (full) Flush();
      return;
    }
    case event::Kind::kNotice:
      if (e.level == event::Level::kWarn) SendToAll("⚠️ " + e.text);
      return;
    case event::Kind::kApprovalRequest:
      SendToAll(BotForwardApprovalText(e.approval));
      return;
    case event::Kind::kAskRequest:
      SendToAll(BotForwardAskText(e.ask));
      return;
    case event::Kind::kTurnDone:
      Flush();
      Close();
      return;
    case event::Kind::kCompactionStarted:
      SendToAll(std::string(i18n::Say(i18n::text::kBotForwardCompacting)));
      return;
    default:
      return;  // reasoning, tool activity, usage and the rest stay in the desktop
  }
}

void BotEventForwarder::Flush() {
  std::string text;
  {
    std::lock_guard lock(mu_);
    if (strings::IsBlank(buf_)) return;
    text = strings::Trimmed(buf_);
    if (buf_.size() > round_start_) round_sent_ = true;
    buf_.clear();
    round_start_ = 0;
  }
  SendToAll(text);
}

void BotEventForwarder::SendToAll(std::string_view raw) {
  const std::string text = strings::Trimmed(raw);
  if (!active_ || text.empty()) return;
  std::lock_guard lock(state_->queue_mu);
  if (state_->closed) return;
  if (!state_->queue.TrySend(text))
    PlainLog(Sprintf("[bot-forward] send queue full; dropping message for %d target(s)", targets_.size()));
}

void BotEventForwarder::Close() {
  std::call_once(close_once_, [this] {
    Flush();
    std::lock_guard lock(state_->queue_mu);
    state_->closed = true;
    state_->queue.Close();
  });
}

void BotEventForwarder::WaitSent() {
  std::unique_lock lock(state_->done_mu);
  state_->done_cv.wait(lock, [&] { return state_->done; });
}

std::shared_ptr<BotEventForwarder> NewBotEventForwarder(std::shared_ptr<BotMessageSender> runtime,
                                                        std::vector<BotForwardTarget> targets, TaskGroup& tasks) {
  return std::make_shared<BotEventForwarder>(std::move(runtime), std::move(targets), tasks);
}

}  // namespace kestrune::desktop
