// The model-written summary of folded messages, and the session controller's
// commands that summarise the conversation from or up to a chosen message.
#include "agent/agent_steps.h"
#include "agent/compaction.h"
#include "agent/compaction_archive.h"
#include "agent/compaction_text.h"
#include "base/format.h"
#include "base/strings.h"

namespace kestrune::agent {
namespace {

// usage stays empty when the stream brought no usage piece, and summarize then emits no usage
// event.
struct SummaryReply {
  std::string text;
  std::optional<provider::Usage> usage;
};

// Reads the stream until it closes: text pieces are the summary, the last usage piece
// counts, an error piece or the end of ctx fails the request.
Result<SummaryReply> readSummary(const Context& ctx, provider::Provider& prov,
                                 const provider::Request& request) {
  provider::ChunkStream stream = TRY(prov.Stream(ctx, request));
  SummaryReply reply;
  for (;;) {
    auto chunk = stream->RecvResult(ctx);
    if (!chunk) {
      // Receiving also fails when ctx ends. Without this check, text cut off by a cancellation or
      // a time-out would be returned as a finished summary.
      if (Error err = ctx.Err()) return Fail(err);
      return reply;
    }
    if (chunk->type == provider::ChunkType::kText) {
      reply.text += chunk->text;
    } else if (chunk->type == provider::ChunkType::kUsage && chunk->usage) {
      reply.usage = chunk->usage;
    } else if (chunk->type == provider::ChunkType::kError) {
      // The text read so far is dropped with the reply.
      return Fail(chunk->err);
    }
  }
}

}  // namespace

// One attempt. The messages are rendered into the text of a single user message, so the model
// reads the history as data to summarise and not as its own conversation.
Result<std::string> TurnEngine::summarize(const Context& ctx, const Messages& messages, std::string_view focus) {
  if (!prov_) return Fail(Error::New("agent has no model provider"));
  provider::Request request;
  request.messages = {contentMessage(provider::kRoleSystem, summaryInstructions(focus)),
                      contentMessage(provider::kRoleUser, renderTranscript(messages))};
  request.temperature = provider::OptionalTemperature(settings_.temperature);
  // The time-out is set for each attempt, so a second one starts with its full time, though still
  // bound by ctx.
  CancelableContext timed = WithTimeout(ctx, compaction_.summary_timeout);
  auto reply = readSummary(timed.ctx, *prov_, request);
  timed.cancel();
  if (!reply) return Fail(reply.error());
  // Usage is reported before the text is checked, so a reply that turns out empty still has its
  // tokens counted.
  if (reply->usage && reply->usage->total_tokens > 0) {
    event::Event e;
    e.kind = event::Kind::kUsage;
    e.usage = reply->usage;
    if (settings_.pricing) e.pricing = *settings_.pricing;
    e.usage_source = std::string(kUsageSourceCompaction);
    sink_->Emit(e);
  }
  std::string_view trimmed = strings::TrimSpace(reply->text);
  if (trimmed.empty()) return Fail(Error::New("summarizer returned empty output"));
  // trimmed only points into the reply, so a string of its own is returned.
  return std::string(trimmed);
}

Result<std::string> TurnEngine::summarizeWithRetry(const Context& ctx, const Messages& messages,
                                              std::string_view focus) {
  auto first = summarize(ctx, messages, focus);
  // Success returns at once. A cancelled request would fail again, and a timed-out one could
  // double the wait, so neither is repeated; other errors, an empty reply among them, get one more
  // attempt, whose result is final.
  if (first || first.error().Is(kErrDeadlineExceeded) || first.error().Is(kErrCanceled)) return first;
  return summarize(ctx, messages, focus);
}

// An index outside the transcript, or no session, changes nothing and is no error. index itself is
// the first message summarised.
Error TurnEngine::SummarizeFrom(const Context& ctx, int64_t index) {
  SessionPtr session = Session();
  if (session == nullptr) return {};
  Messages messages = session->Snapshot();
  if (index < 0 || index >= static_cast<int64_t>(messages.size())) return {};
  auto from = messages.begin() + index;
  Messages later(from, messages.end());
  // Archiving is best effort: its error is dropped and the summary goes on.
  if (!settings_.archive_dir.empty()) (void)archiveMessages(settings_.archive_dir, later);
  // A failed summary returns here, before the session is touched. There is no second attempt,
  // unlike in summarizeWithRetry.
  std::string summary = TRY(summarize(ctx, later, ""));
  Messages out(messages.begin(), from);
  out.push_back(contentMessage(provider::kRoleUser,
                               "Summary of the later conversation (compacted from here on):\n" + summary));
  session->ReplaceRewrite(std::move(out));
  emitNotice(event::Level::kInfo, Sprintf("summarized %d later messages → summary", later.size()));
  return {};
}

// The messages before index are replaced, and the one at index is the first to stay. A leading
// system message is not summarised, so index must then be at least 2; index may equal the size,
// which summarises all the rest.
Error TurnEngine::SummarizeUpTo(const Context& ctx, int64_t index) {
  SessionPtr session = Session();
  if (session == nullptr) return {};
  Messages messages = session->Snapshot();
  int64_t first = !messages.empty() && messages[0].role == provider::kRoleSystem ? 1 : 0;
  if (index <= first || index > static_cast<int64_t>(messages.size())) return {};
  auto begin = messages.begin() + first;
  auto end = messages.begin() + index;
  Messages earlier(begin, end);
  if (!settings_.archive_dir.empty()) (void)archiveMessages(settings_.archive_dir, earlier);
  std::string summary = TRY(summarize(ctx, earlier, ""));
  Messages out(messages.begin(), begin);
  out.push_back(contentMessage(provider::kRoleUser,
                               "Summary of earlier conversation (compacted up to here):\n" + summary));
  // The messages from index on follow the summary unchanged, in their old order.
  out.insert(out.end(), end, messages.end());
  session->ReplaceRewrite(std::move(out));
  emitNotice(event::Level::kInfo, Sprintf("summarized %d earlier messages → summary", index - first));
  return {};
}

}  // namespace kestrune::agent
