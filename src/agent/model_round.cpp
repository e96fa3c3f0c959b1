/*
 * Runs one request to the model and turns the chunks that come back into events for the sink and a
 * RoundResult for the caller. stream snapshots the session into a request, opens the provider's
 * stream and reads until the queue closes or something fails. Failures travel in the result's err
 * next to whatever had arrived, and the session itself is not changed here. The small lookups
 * before it read the session, the tool registry and the tool surface, and stream uses one of them
 * to label announced tool calls.
 */
#include "agent/model_round.h"

#include "agent/agent_steps.h"
#include "agent/context_values.h"
#include "agent/retry_reason.h"
#include "agent/transcript/handoff.h"
#include "base/strings.h"
#include "provider/errors.h"
#include "provider/history_repair.h"
#include "provider/retry.h"

namespace kestrune::agent {
namespace {

void emitText(event::Sink& sink, event::Kind kind, const std::string& text) {
  event::Event e;
  e.kind = kind;
  e.text = text;
  sink.Emit(e);
}

// The buffers of one round and the finalisation of its reasoning.
struct RoundState {
  RoundResult out;
  std::string reasoning_buffer;
  std::string displayed;  // what the user sees of the reasoning
  bool has_hook = false;
};

}  // namespace

std::string TurnEngine::systemPrompt() const {
  SessionPtr session = Session();
  if (session == nullptr) return "";
  std::vector<std::string> parts;
  for (const auto& m : session->Snapshot()) {
    if (m.role == provider::kRoleSystem) parts.push_back(m.content);
  }
  return strings::Join(parts, "\n");
}

// Without a session the shape is built from an empty system prompt and rewrite version 0.
PrefixShape TurnEngine::capturePrefixShape(const std::vector<provider::ToolSchema>& schemas) const {
  SessionPtr session = Session();
  return CaptureShape(systemPrompt(), schemas, session ? session->RewriteVersion() : 0);
}

// The registry wins over the surface, so the catalogue tool is built by the surface when no
// registered tool has that name. With no registry even the catalogue is not found.
tool::ToolPtr TurnEngine::lookupTool(std::string_view name) const {
  auto tools = Tools();
  if (tools == nullptr) return nullptr;
  if (auto t = tools->Get(name)) return t;
  if (name == kCatalogToolName && tool_surface_) return tool_surface_->catalogTool(tools.get());
  return nullptr;
}

// An unknown name counts as a writer, so a tool the model made up is not reported as read-only.
bool TurnEngine::toolReadOnly(std::string_view name) const {
  auto t = lookupTool(name);
  return t != nullptr && t->ReadOnly();
}

RoundResult TurnEngine::stream(const Context& ctx, int round, const std::vector<provider::ToolSchema>& schemas) {
  // The retry callback captures its own copy of the sink pointer, so it does not depend on this.
  event::SinkPtr sink = sink_;
  Context rctx = provider::WithRetryNotify(ctx, [sink](const provider::RetryInfo& info) {
    event::Event e;
    e.kind = event::Kind::kRetrying;
    e.retry_attempt = info.attempt;
    e.retry_max = info.max;
    e.text = RetryReason(info.err);
    sink->Emit(e);
  });

  std::shared_ptr<TurnImageRequest> image_request = imageGenerationRequestFromContext(ctx);
  provider::Request request;
  if (SessionPtr session = Session()) request.messages = session->Snapshot();
  request.tools = schemas;
  request.temperature = provider::OptionalTemperature(settings_.temperature);
  request.prompt = providerPrompt(ctx);
  // A copy, because image chunks later write the revised prompt into the shared turn request and
  // the request already sent must not change with it.
  if (image_request) request.image_generation = image_request->Copy();

  RoundResult refused;
  if (!prov_) {
    refused.err = Error::New("agent has no model provider");
    return refused;
  }
  auto chunks = prov_->Stream(rctx, request);
  // Opening failed, so there is nothing to finalise: no event is emitted and the hook does not
  // run.
  if (!chunks) {
    refused.err = chunks.error();
    return refused;
  }

  RoundState st;
  st.has_hook = hooks_ && hooks_->HasPostLLMCall();
  // With a hook the reasoning was held back while streaming, so this emits it once, as the hook
  // returned it; an empty answer hides it.
  auto finalize = [&] {
    st.displayed = st.reasoning_buffer;
    if (st.has_hook && !st.reasoning_buffer.empty()) {
      st.displayed = hooks_->PostLLMCall(ctx, st.reasoning_buffer, round);
      if (!st.displayed.empty()) emitText(*sink_, event::Kind::kReasoning, st.displayed);
    }
    // A signature belongs to the text it came with, so signed reasoning is stored raw. With "raw",
    // a signature and a hook answering "shown", the user sees "shown" and the result holds "raw".
    st.out.reasoning = st.out.signature.empty() ? st.displayed : st.reasoning_buffer;
  };
  bool tool_call_seen = false;
  // Partial results go back beside the error; the reasoning as received unless it
  // was finalised.
  auto fail = [&](Error err, bool finalized) {
    if (!finalized) st.out.reasoning = st.reasoning_buffer;
    st.out.tool_call_seen = tool_call_seen;
    st.out.err = std::move(err);
    // Moves the result out, so st.out must be complete before the call and the caller has to
    // return at once.
    return std::move(st.out);
  };

  for (;;) {
    auto next = (*chunks)->RecvResult(ctx);
    if (!next) {
      // A closed queue is the normal end unless the context was cancelled as well; cancellation
      // then takes precedence over the receive error.
      if (!next.error().Is(kErrChannelClosed) || ctx.Err()) {
        finalize();
        return fail(ctx.Err() ? ctx.Err() : next.error(), true);
      }
      finalize();
      // A round that brought tool calls alone emits no message event.
      if (!st.out.text.empty() || !st.displayed.empty() || !st.out.images.empty()) {
        event::Event e;
        e.kind = event::Kind::kMessage;
        e.text = StripGoalMarkers(st.out.text);
        e.reasoning = st.displayed;
        e.images = st.out.images;
        if (image_request) e.image_generation = image_request->Copy();
        if (compiler_turn_) e.memory_citations = compiler_turn_->MemoryCitations();
        sink_->Emit(e);
      }
      return std::move(st.out);
    }
    provider::Chunk& chunk = *next;
    switch (chunk.type) {
      case provider::ChunkType::kText:
        st.out.text += chunk.text;
        emitText(*sink_, event::Kind::kText, chunk.text);
        break;
      case provider::ChunkType::kReasoning:
        st.reasoning_buffer += chunk.text;
        // A later chunk without a signature must not erase the one already received.
        if (!chunk.signature.empty()) st.out.signature = chunk.signature;
        if (!chunk.text.empty() && !st.has_hook) emitText(*sink_, event::Kind::kReasoning, chunk.text);
        break;
      case provider::ChunkType::kToolCallStart:
        tool_call_seen = true;
        if (chunk.tool_call) {
          event::Event e;
          e.kind = event::Kind::kToolDispatch;
          e.tool.id = chunk.tool_call->id;
          e.tool.name = chunk.tool_call->name;
          e.tool.read_only = toolReadOnly(chunk.tool_call->name);
          e.tool.partial = true;
          sink_->Emit(e);
        }
        break;
      case provider::ChunkType::kToolCall:
        tool_call_seen = true;
        if (chunk.tool_call) {
          st.out.tool_calls.push_back(*chunk.tool_call);
          // Kept with a name no tool has: the call is answered with an error and the
          // transcript never sends a service an empty name, which strict ones refuse.
          if (st.out.tool_calls.back().name.empty())
            st.out.tool_calls.back().name = std::string(provider::kUnnamedToolCall);
        }
        break;
      case provider::ChunkType::kUsage:
        if (chunk.usage) {
          // Each usage chunk is recorded, while the result keeps just the latest.
          recordUsage(*chunk.usage);
          st.out.usage = *chunk.usage;
        }
        break;
      case provider::ChunkType::kDone:
        break;  // the round ends when the producer closes the queue
      case provider::ChunkType::kError: {
        if (provider::IsStreamInterrupted(chunk.err)) {
          finalize();
          st.out.interrupted = true;
          return fail(chunk.err, true);
        }
        return fail(chunk.err ? chunk.err : Error::New("model stream failed"), false);
      }
      case provider::ChunkType::kImage: {
        if (!chunk.image || chunk.image->data.empty())
          return fail(Error::New(std::string(kErrEmptyGeneratedImage)), false);
        GeneratedImageStore store = generatedImageStore(ctx);
        if (!store) return fail(Error::New(std::string(kErrNoImageStore)), false);
        auto ref = store(chunk.image->media_type, chunk.image->data);
        if (!ref) return fail(Errorf("store generated image: %w", ref.error()), false);
        st.out.images.push_back(std::move(*ref));
        std::string_view revised = strings::TrimSpace(chunk.image->revised_prompt);
        // The message event copies this request at the end of the round, which is how the revised
        // prompt reaches it. With several images the last non-blank prompt stays.
        if (image_request && !revised.empty()) image_request->SetRevisedPrompt(std::string(revised));
        break;
      }
    }
  }
}

}  // namespace kestrune::agent
