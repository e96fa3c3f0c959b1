/*
 * Turns the events of one agent turn into outbound chat messages, and builds the prompts,
 * keyboards and cards they carry. Emit takes the lock and hands the event to EmitLocked, which
 * gathers answer text in buf_, sends a note at once, or passes a prompt to OnApproval or OnAsk. A
 * turn start resets the buffer, the tool names and the progress count; a turn end drains the
 * buffer through Flush. Flush asks RenderFlushIndex for each cut and falls back to a plain length
 * cut when there is none. Outgoing text goes through Send, which addresses it to the target chat.
 */
#include "bot/render.h"

#include "base/format.h"
#include "base/strings.h"
#include "i18n/shown.h"
#include "i18n/shown_texts.h"

namespace kestrune::bot {

using namespace std::chrono_literals;
using namespace kestrune::strings;

namespace {

// Counted per turn, and forced failure notes use up the same allowance as running notes.
constexpr int kMaxProgress = 3;
constexpr auto kProgressSpacing = 2s;
// Both limits count characters, not bytes, so Chinese text gets the same room as ASCII.
constexpr size_t kChunkRunes = 1800;
// From this length on, the search for a cut covers 3500 characters instead of 1800, so a chunk may
// be longer than kChunkRunes.
constexpr size_t kLongRunes = 3500;

Json CardButton(const std::string& label, const std::string& type, const std::string& command,
                const ChatType& chat_type, const std::string& user_id) {
  return Json{{"tag", "button"},
              {"text", Json{{"tag", "plain_text"}, {"content", label}}},
              {"type", type},
              {"value", CardActionValue(command, chat_type, user_id)}};
}

InteractiveCardElement Markdown(std::string content) {
  InteractiveCardElement e;
  e.tag = "markdown";
  e.content = std::move(content);
  return e;
}

InteractiveCardElement Actions(Json buttons) {
  InteractiveCardElement e;
  e.tag = "action";
  e.extra = Json{{"actions", std::move(buttons)}};
  return e;
}

}  // namespace

// The clock is borrowed and must outlive the sink; a null one selects the system clock.
RenderSink::RenderSink(Context ctx, std::shared_ptr<Adapter> adapter, RenderTarget target,
                       ApprovalCallback on_approval, AskCallback on_ask, const Clock* clock, RenderSend send)
    : ctx_(std::move(ctx)),
      adapter_(std::move(adapter)),
      target_(std::move(target)),
      on_approval_(std::move(on_approval)),
      on_ask_(std::move(on_ask)),
      clock_(clock ? clock : &SystemClock()),
      send_(std::move(send)) {}

// The lock stays held while messages go out and while the approval and question callbacks run, so
// a callback must not call Emit on this same sink.
void RenderSink::Emit(const event::Event& e) {
  std::lock_guard lock(mu_);
  EmitLocked(e);
}

void RenderSink::EmitLocked(const event::Event& e) {
  using event::Kind;
  switch (e.kind) {
    case Kind::kTurnStarted:
      buf_.clear();
      tool_names_.clear();
      progress_count_ = 0;
      progress_sent_ = false;
      return;
    case Kind::kText:
      buf_ += e.text;
      return;
    case Kind::kToolDispatch: {
      const std::string name = RenderToolName(e.tool);
      // Remembered even when the note below is suppressed, because a later failure result looks
      // the name up by call id.
      tool_names_[e.tool.id] = name;
      SendProgress(i18n::SayF(i18n::text::kBotRunningToolFmt, name), false);
      return;
    }
    case Kind::kToolResult: {
      auto it = tool_names_.find(e.tool.id);
      const std::string name = it != tool_names_.end() && !it->second.empty() ? it->second : RenderToolName(e.tool);
      if (!e.tool.err.empty()) SendProgress(i18n::SayF(i18n::text::kBotToolFailedFmt, name), true);
      return;
    }
    case Kind::kNotice:
      if (e.level == event::Level::kWarn) Send(Sprintf("⚠️ %s", e.text));
      return;
    case Kind::kApprovalRequest:
      OnApproval(e.approval);
      return;
    case Kind::kAskRequest:
      OnAsk(e.ask);
      return;
    case Kind::kTurnDone:
      // The text gathered so far goes out before any failure note, so a turn that breaks off still
      // shows its partial answer first.
      Flush();
      // A stopped turn is no failure the chat needs to hear about.
      if (e.err && !Contains(e.err.Text(), "context canceled"))
        Send(i18n::SayF(i18n::text::kBotTurnFailedFmt, e.err));
      return;
    case Kind::kCompactionStarted:
      Send(std::string(i18n::Say(i18n::text::kBotCompacting)));
      return;
    default:
      return;
  }
}

void RenderSink::Send(const std::string& text, std::optional<InlineKeyboard> keyboard,
                      std::optional<InteractiveCard> card) {
  OutboundMessage msg;
  msg.connection_id = target_.connection_id;
  msg.domain = target_.domain;
  msg.chat_id = target_.chat_id;
  msg.chat_type = target_.chat_type;
  msg.reply_to_msg_id = target_.reply_to;
  msg.text = text;
  msg.keyboard = std::move(keyboard);
  msg.card = std::move(card);
  // A failed send costs that message only; the rest of the answer still goes out.
  if (send_) {
    (void)send_(ctx_, msg);
  } else if (adapter_) {
    (void)adapter_->Send(ctx_, msg);
  }
}

// Force skips the spacing but not the cap. With notes at 0s and 0.8s (the second forced), an
// ordinary one at 1s is dropped, one at 3.8s is sent as the third, and nothing more follows in
// that turn. Dropped notes are not queued.
void RenderSink::SendProgress(std::string_view text, bool force) {
  const std::string t = Trimmed(text);
  if (t.empty() || progress_count_ >= kMaxProgress) return;
  const Time now = clock_->Now();
  // progress_sent_ guards the first note of a turn, when last_progress_ is unset or belongs to an
  // earlier turn.
  if (!force && progress_sent_ && now.Sub(last_progress_) < kProgressSpacing) return;
  Send(t);
  ++progress_count_;
  last_progress_ = now;
  progress_sent_ = true;
}

// Each pass removes at least one byte, so the loop ends. A 4000-character answer without any line
// or sentence end goes out as 1800, 1800 and 400.
void RenderSink::Flush() {
  while (!IsBlank(buf_)) {
    size_t n = RenderFlushIndex(buf_);
    if (n == 0) n = ByteIndexForRuneLimit(buf_, kChunkRunes);
    FlushPrefix(n);
  }
}

// A length of 0 or past the end takes the whole buffer. The bytes are erased before sending, so a
// failed send is not tried again.
void RenderSink::FlushPrefix(size_t n) {
  if (n == 0 || n > buf_.size()) n = buf_.size();
  const std::string chunk = Trimmed(std::string_view(buf_).substr(0, n));
  buf_.erase(0, n);
  if (!chunk.empty()) Send(chunk);
}

// The callback runs before the prompt is sent, so its owner knows the id before anyone in the chat
// can answer. The id fills three places in the text: the id line and the two typed commands.
void RenderSink::OnApproval(const event::Approval& a) {
  if (on_approval_) on_approval_(a);
  const std::string text = i18n::SayF(i18n::text::kBotApprovalFmt, a.tool, a.subject, a.id, a.id, a.id);
  const Platform platform = adapter_ ? adapter_->GetPlatform() : Platform();
  if (platform == kPlatformQQ) {
    Send(text, ApprovalKeyboard(a.id));
  } else if (platform == kPlatformFeishu) {
    Send(text, std::nullopt, ApprovalCard(target_.chat_type, target_.user_id, a));
  } else {
    Send(text);
  }
}

// Only Feishu gets a card here; QQ receives plain text, although its approvals carry a keyboard.
void RenderSink::OnAsk(const event::Ask& ask) {
  if (on_ask_) on_ask_(ask.id, ask.questions);
  const std::string text = RenderAskText(ask.id, ask.questions);
  if (adapter_ && adapter_->GetPlatform() == kPlatformFeishu) {
    Send(text, std::nullopt, AskCard(ask.id, ask.questions, text, target_.chat_type, target_.user_id));
  } else {
    Send(text);
  }
}

std::string RenderToolName(const event::Tool& tool) {
  if (!IsBlank(tool.name)) return Trimmed(tool.name);
  if (!IsBlank(tool.id)) return Trimmed(tool.id);
  return "tool";
}

// Steps over whole characters, so a cut never splits one: for "héllo" and a limit of 2 the result
// is 3, as é takes two bytes.
size_t ByteIndexForRuneLimit(std::string_view text, size_t limit) {
  size_t pos = 0;
  for (size_t i = 0; i < limit && pos < text.size(); ++i) pos += DecodeRune(text, pos).size;
  return pos;
}

bool IsSemanticBoundaryRune(char32_t r) {
  switch (r) {
    case U'!': case U'.': case U';': case U'?': case U'\u2026': case U'\u3002': case U'\uFF01': case U'\uFF1B':
    case U'\uFF1F':
      return true;
    default:
      return false;
  }
}

// The anchor records that a line or sentence end was seen; from then on white space also moves the
// result, even inside a fence. In "OK. then more" the full stop gives 3, the space after it 4 and
// the one after "then" 9, so the cut leaves "more" for the next chunk.
size_t LastSemanticBoundary(std::string_view text, size_t limit) {
  if (limit < 1) return 0;
  bool fence = false;
  size_t anchor = 0, result = 0, count = 0;
  for (size_t p = 0; p < text.size();) {
    const auto d = DecodeRune(text, p);
    const size_t e = p + d.size;
    // The test matches only where three backticks start, so an ordinary fence marker toggles the
    // state once.
    if (text.substr(p, 3) == "```") fence = !fence;
    if (++count > limit) break;
    if (d.rune == U'\n' && !fence) {
      anchor = result = e;
    } else if (IsSpace(d.rune)) {
      if (anchor > 0) result = e;
    } else if (fence) {
      // Inside a code block only white space may end a chunk.
    } else if (IsSemanticBoundaryRune(d.rune)) {
      anchor = result = e;
    }
    p = e;
  }
  return result;
}

// Between 1800 and 3499 characters an end within the first 1800 is preferred; failing that, the
// last one in the whole text is taken. A 0 tells Flush to cut by length.
size_t RenderFlushIndex(std::string_view text) {
  if (IsBlank(text)) return 0;
  const size_t r = RuneCount(text);
  if (r >= kLongRunes) {
    if (size_t b = LastSemanticBoundary(text, kLongRunes); b > 0) return b;
    return ByteIndexForRuneLimit(text, kChunkRunes);
  }
  if (r >= kChunkRunes) {
    if (size_t b = LastSemanticBoundary(text, kChunkRunes); b > 0) return b;
  }
  return LastSemanticBoundary(text, r);
}

// The callbacks are the same commands a person could type, so a press and a typed reply carry the
// same text.
InlineKeyboard ApprovalKeyboard(const std::string& approval_id) {
  InlineKeyboardRow row;
  row.buttons.push_back(InlineKeyboardButton{"allow_once", std::string(i18n::Say(i18n::text::kBotAllowOnce)), 1, "/approve " + approval_id});
  row.buttons.push_back(InlineKeyboardButton{"deny", std::string(i18n::Say(i18n::text::kBotDeny)), 2, "/deny " + approval_id});
  return InlineKeyboard{{std::move(row)}};
}

// The command travels with its chat type because a press comes back without the original prompt's
// context; a blank user is left out rather than sent empty.
Json CardActionValue(const std::string& command, const ChatType& chat_type, const std::string& user_id) {
  Json v{{"command", command}, {"chat_type", chat_type}};
  if (!IsBlank(user_id)) v["user_id"] = Trimmed(user_id);
  return v;
}

InteractiveCard ApprovalCard(const ChatType& chat_type, const std::string& user_id, const event::Approval& a) {
  InteractiveCard card;
  card.header = std::string(i18n::Say(i18n::text::kBotApprovalHeader));
  card.elements.push_back(Markdown(i18n::SayF(i18n::text::kBotApprovalCardFmt, a.tool, a.subject, a.id)));
  card.elements.push_back(Actions(Json::array({
      CardButton(std::string(i18n::Say(i18n::text::kBotAllowOnce)), "primary", "/approve " + a.id, chat_type, user_id),
      CardButton(std::string(i18n::Say(i18n::text::kBotDeny)), "danger", "/deny " + a.id, chat_type, user_id),
  })));
  return card;
}

// The count is tested before the first question is touched, and AskCard relies on a true result to
// index it.
bool AskSupportsNumericShortcut(const std::vector<event::AskQuestion>& questions) {
  return questions.size() == 1 && !questions[0].options.empty();
}

// Numbers shown start at 1 and are the ones AskCard puts in its /answer commands, so the two must
// change together.
std::string RenderAskText(const std::string& ask_id, const std::vector<event::AskQuestion>& questions) {
  std::string out(i18n::Say(i18n::text::kBotAskHead));
  for (size_t i = 0; i < questions.size(); ++i) {
    const auto& q = questions[i];
    out += Sprintf("\n**%d. %s**\n", i + 1, q.prompt);
    for (size_t j = 0; j < q.options.size(); ++j) {
      out += Sprintf("  %d. %s", j + 1, q.options[j].label);
      if (!q.options[j].description.empty()) out += Sprintf(" — %s", q.options[j].description);
      out += "\n";
    }
    if (q.multi) out += i18n::Say(i18n::text::kBotAskMulti);
  }
  out += Sprintf("\nID: `%s`", ask_id);
  if (AskSupportsNumericShortcut(questions)) {
    out += i18n::SayF(i18n::text::kBotAskShortcutFmt, ask_id);
  } else {
    out += i18n::SayF(i18n::text::kBotAskAnswerFmt, ask_id);
  }
  return out;
}

InteractiveCard AskCard(const std::string& ask_id, const std::vector<event::AskQuestion>& questions,
                        const std::string& text, const ChatType& chat_type, const std::string& user_id) {
  InteractiveCard card;
  card.header = std::string(i18n::Say(i18n::text::kBotAskHeader));
  card.elements.push_back(Markdown(text));
  // Several questions, or one without options, cannot be answered by a single press, so the card
  // then holds only the text.
  if (!AskSupportsNumericShortcut(questions)) return card;
  Json buttons = Json::array();
  const auto& options = questions[0].options;
  for (size_t i = 0; i < options.size(); ++i) {
    std::string label = Trimmed(options[i].label);
    // A blank label would make an empty button, so the second option, for example, is named by its
    // number 2.
    if (label.empty()) label = i18n::SayF(i18n::text::kBotOptionFmt, i + 1);
    buttons.push_back(CardButton(label, "primary", Sprintf("/answer %s %d", ask_id, i + 1), chat_type, user_id));
  }
  if (!buttons.empty()) card.elements.push_back(Actions(std::move(buttons)));
  return card;
}

}  // namespace kestrune::bot
