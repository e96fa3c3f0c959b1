// The chat side of one agent turn: the events of the turn become messages in the
// chat the turn came from. The answer is collected and sent when the turn ends, cut
// at line and sentence ends when it is long; while the turn runs the chat sees only
// a few progress notes, warnings, and the approval and question prompts it can
// answer there.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/timeutil.h"
#include "bot/types.h"
#include "event/event.h"
#include "event/sink.h"

namespace kestrune::bot {

struct RenderTarget {
  std::string connection_id;
  std::string domain;
  std::string chat_id;
  ChatType chat_type;
  std::string user_id;
  // The inbound message every sent message replies to.
  std::string reply_to;
};

using ApprovalCallback = std::function<void(const event::Approval&)>;
// How a message of the turn goes out: the gateway's send path, which keeps the
// connection's health record (its last error and failed sends, as the bots page shows
// them) and remembers the bot's own messages.
using RenderSend = std::function<Result<SendResult>(const Context&, const OutboundMessage&)>;
using AskCallback = std::function<void(const std::string& ask_id, const std::vector<event::AskQuestion>&)>;

class RenderSink : public event::Sink {
 public:
  // Without send, messages go straight to the adapter.
  RenderSink(Context ctx, std::shared_ptr<Adapter> adapter, RenderTarget target, ApprovalCallback on_approval,
             AskCallback on_ask, const Clock* clock = nullptr, RenderSend send = nullptr);

  // The session's events and the turn runner's closing turn_done can come from
  // different threads; they are handled one at a time.
  void Emit(const event::Event& e) override;

 private:
  void EmitLocked(const event::Event& e);
  void Send(const std::string& text, std::optional<InlineKeyboard> keyboard = std::nullopt,
            std::optional<InteractiveCard> card = std::nullopt);
  void SendProgress(std::string_view text, bool force);
  void Flush();
  void FlushPrefix(size_t n);
  void OnApproval(const event::Approval& a);
  void OnAsk(const event::Ask& ask);

  const Context ctx_;
  const std::shared_ptr<Adapter> adapter_;
  const RenderTarget target_;
  const ApprovalCallback on_approval_;
  const AskCallback on_ask_;
  const Clock* clock_;
  const RenderSend send_;

  std::mutex mu_;
  std::string buf_;
  std::map<std::string, std::string> tool_names_;
  Time last_progress_;
  bool progress_sent_ = false;
  int progress_count_ = 0;
};

// The display name of a tool: its name, else its call id, else "tool".
std::string RenderToolName(const event::Tool& tool);
// Where the collected answer is cut next (bytes; 0: no cut found).
size_t RenderFlushIndex(std::string_view text);
// The byte position after the last line or sentence end (outside code fences) among
// the first limit characters, or after the last white space once such an end was
// seen; 0 when there is none.
size_t LastSemanticBoundary(std::string_view text, size_t limit);
// The byte position just after the limit-th character; the length when shorter.
size_t ByteIndexForRuneLimit(std::string_view text, size_t limit);
bool IsSemanticBoundaryRune(char32_t r);

InlineKeyboard ApprovalKeyboard(const std::string& approval_id);
InteractiveCard ApprovalCard(const ChatType& chat_type, const std::string& user_id, const event::Approval& a);
Json CardActionValue(const std::string& command, const ChatType& chat_type, const std::string& user_id);
std::string RenderAskText(const std::string& ask_id, const std::vector<event::AskQuestion>& questions);
// Exactly one question, with at least one option: a bare number answers it.
bool AskSupportsNumericShortcut(const std::vector<event::AskQuestion>& questions);
InteractiveCard AskCard(const std::string& ask_id, const std::vector<event::AskQuestion>& questions,
                        const std::string& text, const ChatType& chat_type, const std::string& user_id);

}  // namespace kestrune::bot
