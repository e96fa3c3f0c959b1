// The chat path of the OpenAI-compatible client: one streamed request, read as
// server-sent events into Chunks, with re-sends while nothing has been produced, an
// idle watchdog, tool calls assembled from fragments, usage normalised across
// vendors and inline <think> reasoning split from the answer.
#include <map>
#include <vector>

#include "base/json_table.h"
#include "base/strings.h"
#include "netclient/url.h"
#include "provider/errors.h"
#include "provider/excerpt.h"
#include "provider/foreign_answer.h"
#include "provider/openai/client.h"
#include "provider/openai/stream_internal.h"
#include "provider/openai/wire.h"
#include "provider/retry.h"

namespace kestrune::provider::openai {

namespace detail {

namespace {
// The opening marker counts only at the very start of the content, after optional blanks. A
// "<think>" later in the answer is ordinary text.
constexpr std::string_view kOpen = "<think>";
constexpr std::string_view kClose = "</think>";

// The result is a view into s, so a caller must copy it before changing or clearing the string
// behind it.
std::string_view TrimLeadingBlanks(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n')) ++i;
  return s.substr(i);
}

// The longest end of s (at most len(marker)-1 bytes) that begins the marker.
size_t markerSuffixLen(std::string_view s, std::string_view marker) {
  // One byte less than the marker is enough, because callers have already searched for the whole
  // marker. For "abc</th" and "</think>" the search starts at 7 and stops at n = 4, the length of
  // "</th". Going from long to short finds the longest match first.
  size_t max = std::min(s.size(), marker.size() - 1);
  for (size_t n = max; n > 0; --n) {
    if (s.substr(s.size() - n) == marker.substr(0, n)) return n;
  }
  return 0;
}
}  // namespace

// Moves one way, from undecided to inside or passthrough, and from inside to passthrough.
// Passthrough is final, so after the first decision against a marker, or after the closing one,
// text goes out without being held back.
ThinkSplitter::Parts ThinkSplitter::push(std::string_view text) {
  switch (state_) {
    case State::kPassthrough:
      return {"", std::string(text)};
    case State::kInside:
      return scanClose(text);
    case State::kUndecided:
      break;
  }
  // Pieces are collected until the start can be judged, since the marker may be split over several
  // events.
  pending_ += text;
  std::string_view head = TrimLeadingBlanks(pending_);
  // Too short to decide but still a possible beginning, such as "  <thi". Blanks alone also land
  // here, as an empty head is a prefix of any marker.
  if (head.size() < kOpen.size() && kOpen.substr(0, head.size()) == head) return {};
  if (head.substr(0, kOpen.size()) == kOpen) {
    // A copy, because head points into pending_, which is cleared on the next line and then
    // refilled by scanClose.
    std::string rest(head.substr(kOpen.size()));
    pending_.clear();
    state_ = State::kInside;
    return scanClose(rest);
  }
  state_ = State::kPassthrough;
  // The whole of pending_ goes out, not the trimmed head, so an answer without the marker keeps
  // its leading blanks.
  Parts out{"", std::move(pending_)};
  pending_.clear();
  return out;
}

ThinkSplitter::Parts ThinkSplitter::scanClose(std::string_view text) {
  pending_ += text;
  size_t at = pending_.find(kClose);
  if (at == std::string::npos) {
    // The tail could be the start of the closing marker, so it is held back: with "abc</th"
    // pending, "abc" goes out as reasoning and "</th" waits. If "ink>" follows, the marker is
    // complete; if not, the held bytes go out later as reasoning.
    size_t keep = markerSuffixLen(pending_, kClose);
    Parts out{pending_.substr(0, pending_.size() - keep), ""};
    pending_.erase(0, pending_.size() - keep);
    return out;
  }
  // The blanks after the closing marker are trimmed only as far as they have arrived in this
  // piece; those in a later one pass through unchanged. Both parts are copied before pending_ is
  // cleared.
  Parts out{pending_.substr(0, at),
            std::string(TrimLeadingBlanks(std::string_view(pending_).substr(at + kClose.size())))};
  pending_.clear();
  state_ = State::kPassthrough;
  return out;
}

// Gives up what was held back once no more text can come. An unfinished closing marker is
// reasoning; a start that was never decided is answer text. The state stays as it was, so this is
// meant for the end of a stream.
std::pair<std::string, bool> ThinkSplitter::flush() {
  std::pair<std::string, bool> out{std::move(pending_), state_ == State::kInside};
  pending_.clear();
  return out;
}

Error StreamErrorMessage(std::string_view client, const Json& error_object,
                         std::span<const std::string> secrets) {
  std::string message;
  if (Error e = GetString(error_object, "message", &message)) return Errorf("%s: decode stream: %w", client, e);
  // The service's text goes through ProviderExcerpt with the known secrets before it is shown. If
  // nothing is left, the error names only the client.
  std::string shown = ProviderExcerpt(message, secrets);
  if (shown.empty()) return Errorf("%s: stream error", client);
  return Errorf("%s: %s", client, shown);
}

}  // namespace detail

namespace {

constexpr size_t kChunkBuffer = 64;

// started records that the start chunk has gone out, so it is sent once however many fragments
// follow.
struct ToolCallState {
  ToolCall call;
  bool started = false;
};

// Stream sends the request again after a lost connection only while produced is false. Otherwise
// the reader would get the same output twice.
struct ReadResult {
  bool produced = false;
  Error err;
};

// Brings the vendors' differing cache counters to one form. The first failed read is reported
// through err; the others are still carried out.
Usage normaliseUsage(const Json& u, const std::string& finish_reason, Error* err) {
  Usage out;
  int64_t hit = 0, miss = 0;
  Json prompt_details, completion_details;
  for (Error e :
       {GetInt(u, "prompt_tokens", &out.prompt_tokens),
        GetInt(u, "completion_tokens", &out.completion_tokens), GetInt(u, "total_tokens", &out.total_tokens),
        GetInt(u, "prompt_cache_hit_tokens", &hit), GetInt(u, "prompt_cache_miss_tokens", &miss),
        GetValue(u, "prompt_tokens_details", &prompt_details),
        GetValue(u, "completion_tokens_details", &completion_details)}) {
    if (e && !*err) *err = e;
  }
  // The nested cached_tokens is a fallback, read only if the top-level hit count is absent or
  // zero, so a service that reports both keeps the top-level number.
  if (hit == 0 && prompt_details.is_object()) {
    if (Error e = GetInt(prompt_details, "cached_tokens", &hit); e && !*err) *err = e;
  }
  // With 100 prompt tokens and 30 of them cached, the miss count becomes 70. Without any hits it
  // stays 0, which leaves "no cache data" distinct from "everything missed".
  if (miss == 0 && hit > 0 && hit < out.prompt_tokens) miss = out.prompt_tokens - hit;
  if (completion_details.is_object()) {
    if (Error e = GetInt(completion_details, "reasoning_tokens", &out.reasoning_tokens); e && !*err) *err = e;
  }
  out.cache_hit_tokens = hit;
  out.cache_miss_tokens = miss;
  out.finish_reason = finish_reason;
  return out;
}

// A delta's content: a string, or a list of parts whose text parts are joined.
Error deltaContent(const Json& delta, std::string* out) {
  // Anything but an array is left to GetString. In a list, a part without a type counts as text,
  // parts of other types are skipped, and a part that isn't an object is an error.
  auto it = delta.find("content");
  if (it == delta.end() || !it->is_array()) return GetString(delta, "content", out);
  for (const Json& part : *it) {
    if (!part.is_object()) return ExpectType(part, Json::value_t::object, "content");
    std::string type, text;
    TRY(GetString(part, "type", &type));
    if (!type.empty() && type != "text") continue;
    TRY(GetString(part, "text", &text));
    *out += text;
  }
  return {};
}

// One response, read to its end. produced tells whether any chunk went out.
ReadResult readStream(const Context& ctx, netclient::Response& resp, Channel<Chunk>& ch,
                      const std::string& name, std::chrono::nanoseconds idle,
                      const std::vector<std::string>& secrets) {
  ReadResult res;
  // A zero or negative timeout means the default, not an immediate stall.
  if (idle <= std::chrono::nanoseconds::zero()) idle = kDefaultIdleTimeout;
  // The watchdog and the cancellation are both given the response's closer, so either can end a
  // read that is waiting. The checks after the loop find out which one it was.
  wire::Watchdog watchdog(idle, resp.Closer());
  DoneRegistration on_done = ctx.OnDone(resp.Closer());

  // Calls by stream index, then by arrival within that index: servers that leave the
  // index out send every call at 0, told apart only by their ids.
  std::map<std::pair<int64_t, int>, ToolCallState> calls;
  // The current generation per index, 0 at first use. It is raised when a fragment turns out to
  // belong to a new call under the same index.
  std::map<int64_t, int> generation;
  std::string finish_reason;
  bool done = false;
  detail::ThinkSplitter think;
  Error read_err;

  // produced is set before the chunk is handed over, so even a failed hand-over rules out a
  // re-send.
  auto send = [&](Chunk c) {
    res.produced = true;
    return wire::SendChunk(ctx, ch, std::move(c));
  };
  auto text_chunk = [](ChunkType t, std::string text) {
    Chunk c;
    c.type = t;
    c.text = std::move(text);
    return c;
  };
  // The way out for every result, including those after the loop, where the watchdog and the
  // response have already been stopped and closed once.
  auto finish = [&](Error err) {
    watchdog.Stop();
    resp.Close();
    res.err = std::move(err);
    return res;
  };

  ForeignAnswerWatch foreign(resp.headers().Get("Content-Type"));
  // An answer that was never the event stream (the address of a website, a proxy's
  // page) fails as that, so a person is not told the connection broke.
  auto foreign_or = [&](Error err) {
    if (!foreign.Foreign()) return err;
    return NotServiceAPIError(err, {NotServiceAPI::Step::kChat, name, resp.url(), foreign.WebPage()});
  };
  std::string line;
  for (;;) {
    auto more = resp.ReadLine(&line, netclient::Response::kMaxLine);
    if (!more) {
      read_err = more.error();
      break;
    }
    if (!*more) break;
    // Every line counts as activity, also blank ones and comments, so a service that only sends
    // keep-alives isn't taken for stalled.
    watchdog.Activity();
    std::string_view l = strings::TrimSpace(line);
    foreign.Line(l);
    // Each data line is parsed as a complete payload; event names and other fields are ignored.
    if (l.empty() || !strings::HasPrefix(l, "data:")) continue;
    std::string_view payload = strings::TrimSpace(l.substr(5));
    if (payload == "[DONE]") {
      done = true;
      break;
    }
    auto parsed = ParseJson(payload);
    Error decode_err;
    Json choices, usage, error_object;
    if (!parsed) {
      decode_err = wire::SafeJsonError(parsed.error());
    } else if (!parsed->is_object()) {
      decode_err =
          json::UnmarshalError(json::UnmarshalTypeError::Into::kGoValue, JsonTypeName(*parsed), "",
                               "openai.streamResponse", json::KindOf(*parsed), json::ValueKind::kObject);
    } else {
      for (Error e : {GetValue(*parsed, "choices", &choices), GetValue(*parsed, "usage", &usage),
                      GetValue(*parsed, "error", &error_object)}) {
        if (e && !decode_err) decode_err = e;
      }
      if (!decode_err && !choices.is_null() && !choices.is_array())
        decode_err = ExpectType(choices, Json::value_t::array, "choices");
      if (!decode_err && !error_object.is_null() && !error_object.is_object())
        decode_err = ExpectType(error_object, Json::value_t::object, "error");
      if (!decode_err && !usage.is_null() && !usage.is_object())
        decode_err = ExpectType(usage, Json::value_t::object, "usage");
    }
    // One undecodable event ends the response. Going on could lose part of an answer or of a
    // call's arguments without anyone noticing.
    if (decode_err) return finish(Errorf("%s: decode stream: %w", name, decode_err));
    // An error object can arrive inside a stream that began well. It is handled before the
    // choices, so nothing else in that event is used.
    if (error_object.is_object()) return finish(detail::StreamErrorMessage(name, error_object, secrets));

    Json delta;
    bool has_choice = choices.is_array() && !choices.empty();
    if (has_choice) {
      // Only the first choice is read.
      const Json& choice = choices[0];
      std::string reason;
      if (choice.is_object()) {
        if (Error e = GetString(choice, "finish_reason", &reason))
          return finish(Errorf("%s: decode stream: %w", name, e));
        if (Error e = GetValue(choice, "delta", &delta))
          return finish(Errorf("%s: decode stream: %w", name, e));
      }
      // An empty reason never erases an earlier one, because further events, such as one with the
      // usage, may follow the one that named it.
      if (!reason.empty()) finish_reason = reason;
    }
    // Handled before the test for a choice, since the usage may come in an event whose choices are
    // empty. The chunk carries the finish reason known so far, which can still be empty.
    if (usage.is_object()) {
      Error e;
      Usage u = normaliseUsage(usage, finish_reason, &e);
      if (e) return finish(Errorf("%s: decode stream: %w", name, e));
      Chunk c;
      c.type = ChunkType::kUsage;
      c.usage = u;
      if (!send(std::move(c))) return finish(ctx.Err());
    }
    if (!has_choice || !delta.is_object()) continue;

    std::string reasoning, reasoning_alt, content;
    Json tool_calls;
    for (Error e :
         {GetString(delta, "reasoning_content", &reasoning), GetString(delta, "reasoning", &reasoning_alt),
          deltaContent(delta, &content), GetValue(delta, "tool_calls", &tool_calls)}) {
      if (e) return finish(Errorf("%s: decode stream: %w", name, e));
    }
    // Some services name the field one way, some the other; one that sends both sends
    // the same text twice.
    if (reasoning.empty()) reasoning = std::move(reasoning_alt);
    if (!reasoning.empty() && !send(text_chunk(ChunkType::kReasoning, std::move(reasoning))))
      return finish(ctx.Err());
    if (!content.empty()) {
      // Only content goes through the splitter; the separate reasoning fields are already told
      // apart. One piece can yield both kinds, as "why</think>yes" does inside a block, and the
      // reasoning has to go out first.
      auto parts = think.push(content);
      if (!parts.reasoning.empty() && !send(text_chunk(ChunkType::kReasoning, std::move(parts.reasoning))))
        return finish(ctx.Err());
      if (!parts.text.empty() && !send(text_chunk(ChunkType::kText, std::move(parts.text))))
        return finish(ctx.Err());
    }
    if (!tool_calls.is_array()) continue;
    for (size_t position = 0; position < tool_calls.size(); ++position) {
      const Json& tc = tool_calls[position];
      int64_t index = 0;
      std::string id, fn_name, args;
      Json fn;
      for (Error e : {GetInt(tc, "index", &index), GetString(tc, "id", &id), GetValue(tc, "function", &fn)}) {
        if (e) return finish(Errorf("%s: decode stream: %w", name, e));
      }
      if (fn.is_object()) {
        for (Error e : {GetString(fn, "name", &fn_name), GetString(fn, "arguments", &args)}) {
          if (e) return finish(Errorf("%s: decode stream: %w", name, e));
        }
      }
      // A reference into the map, so raising it below also directs the later fragments of this
      // index to the new call.
      int& gen = generation[index];
      if (auto at = calls.find({index, gen}); at != calls.end()) {
        const ToolCall& open = at->second.call;
        // Without an index a call is told apart by its id; where the ids are empty
        // too, by its place in the delta (no delta carries two pieces of one call)
        // and by a second name (a call is named once).
        const bool unindexed = !tc.is_object() || !tc.contains("index");
        // Applies with or without an index: a different id under a known index starts another call
        // instead of adding to the open one's arguments.
        const bool other_id = !id.empty() && !open.id.empty() && open.id != id;
        const bool anonymous = unindexed && (id.empty() || open.id.empty());
        // Take two pieces in one delta with neither index nor id. The first is stored under {0,0};
        // the second, at position 1, finds that entry and moves on to {0,1}. A nameless piece
        // alone in a later delta then continues {0,1}.
        if (other_id || (anonymous && (position > 0 || (!fn_name.empty() && !open.name.empty())))) ++gen;
      }
      ToolCallState& st = calls[{index, gen}];
      // The id and name replace what was stored when present, while the arguments are appended,
      // since they come as pieces of one JSON text.
      if (!id.empty()) st.call.id = id;
      if (!fn_name.empty()) st.call.name = fn_name;
      st.call.arguments += args;
      // Sent as soon as the name is known, so the reader can show the call while its arguments
      // still arrive. The id may be empty at this point; the full call follows after the stream
      // ends.
      if (!st.call.name.empty() && !st.started) {
        st.started = true;
        Chunk c;
        c.type = ChunkType::kToolCallStart;
        c.tool_call.emplace();
        c.tool_call->id = st.call.id;
        c.tool_call->name = st.call.name;
        if (!send(std::move(c))) return finish(ctx.Err());
      }
    }
  }

  watchdog.Stop();
  resp.Close();
  // The order matters. Cancellation and a stall both close the response, which can also show up as
  // a read error, so these causes are checked first and read_err is believed only when neither
  // applies.
  if (Error err = ctx.Err()) return finish(err);
  if (watchdog.stalled()) return finish(wire::StallError(name, idle));
  if (read_err) return finish(foreign_or(Errorf("%s: read stream: %w", name, read_err)));
  // Either sign of completion is enough: a service may leave out [DONE] after giving a finish
  // reason, or send [DONE] without one. With neither, the body ended too early even if it closed
  // cleanly.
  if (!done && finish_reason.empty()) {
    return finish(
        foreign_or(Errorf("%s: stream ended before completion: %w", name, netclient::kErrUnexpectedEOF)));
  }
  // Text still held back by the splitter, such as an answer that consists only of "<thi", has to
  // go out before the calls and the final chunk.
  if (auto [pending, is_reasoning] = think.flush(); !pending.empty()) {
    if (!send(text_chunk(is_reasoning ? ChunkType::kReasoning : ChunkType::kText, std::move(pending))))
      return finish(ctx.Err());
  }
  const bool at_limit = finish_reason == "length";
  // Complete calls go out only now, ordered by index and then generation. One without an id gets a
  // name from its key: {2,0} becomes call_2 and {2,1} becomes call_2_1.
  for (auto& [key, st] : calls) {
    // Calls the service left without an id still need ids of their own, so their
    // results are not taken for one another's.
    if (st.call.id.empty())
      st.call.id =
          key.second == 0 ? Sprintf("call_%d", key.first) : Sprintf("call_%d_%d", key.first, key.second);
    // At the length limit the arguments may stop in mid-JSON. The call is still delivered, but
    // marked, so that it can be told from a complete one.
    if (at_limit && !WholeArguments(st.call.arguments)) st.call.cut = true;
    Chunk c;
    c.type = ChunkType::kToolCall;
    c.tool_call = st.call;
    if (!send(std::move(c))) return finish(ctx.Err());
  }
  // Sent only when everything before it succeeded, so a reader can take it as proof of a complete
  // answer.
  Chunk done_chunk;
  done_chunk.type = ChunkType::kDone;
  if (!send(std::move(done_chunk))) return finish(ctx.Err());
  return finish({});
}

}  // namespace

// The first request is sent before this returns, so a missing key, an encoding failure or a
// refused request comes back as the Result. Later failures reach the reader as a kError chunk on
// the stream.
Result<ChunkStream> Client::Stream(const Context& ctx, const Request& request) {
  if (key_required_ && currentAPIKey().empty()) return Fail(MissingKeyError(name_, key_env_, key_source_));
  if (image_generation_) return streamImageGeneration(ctx, request);
  auto body = EncodeRequest(request);
  if (!body) return Fail(body.error());

  // The shared pointer keeps the client alive while the builder and the producer use it, even if
  // the caller drops its own.
  auto self = std::static_pointer_cast<const Client>(shared_from_this());
  // The body is encoded once and copied into each request, so a re-send carries the same bytes.
  // The API key is read anew at every build, so a key that has changed meanwhile is used.
  RequestBuilder build = [self, body = std::move(*body)](const Context&) -> Result<netclient::Request> {
    // A malformed address fails here, at once, instead of as a transport failure
    // that would be retried.
    if (auto u = netclient::ParseURL(self->chat_url_); !u) return Fail(u.error());
    netclient::Request req;
    req.method = "POST";
    req.url = self->chat_url_;
    req.body = body;
    req.headers.Set("Content-Type", "application/json");
    applyAPIKeyHeader(req.headers, self->base_url_, self->currentAPIKey());
    req.headers.Set("Accept", "text/event-stream");
    // Custom headers come last; one named Accept doesn't replace the value set above.
    applyCustomHeaders(req.headers, self->headers_);
    return req;
  };
  auto send = [self, build](const Context& c) {
    return SendWithRetry(c, *self->http_, build, self->name_, self->key_env_, self->key_source_,
                         !self->currentAPIKey().empty(), self->authed_.load());
  };
  auto first = send(ctx);
  if (!first) return Fail(first.error());
  authed_.store(true);

  auto response = std::make_shared<netclient::Response>(std::move(*first));
  // A small buffer lets the reading of the next events overlap the reader's work;
  // handing over every chunk one by one costs a thread switch each.
  return wire::StartProducer(
      ctx,
      [self, send, response](const Context& c, Channel<Chunk>& ch) {
        // Moved out once; on a reconnect the variable takes over the new response.
        netclient::Response resp = std::move(*response);
        for (int reconnects = 0;; ++reconnects) {
          // Each response is read with fresh state. Nothing is lost by that, because a re-send
          // happens only if no chunk has gone out.
          ReadResult r = readStream(c, resp, ch, self->name_, self->idle_timeout_, self->knownSecrets());
          if (!r.err) return;
          Chunk fail;
          fail.type = ChunkType::kError;
          if (IsConnReset(r.err)) {
            // Part of the answer has already reached the reader, so sending the request again
            // would repeat it. The reset is reported as an interrupted stream instead.
            if (r.produced) {
              fail.err = StreamInterruptedError{r.err}.ToError();
              wire::SendChunk(c, ch, std::move(fail));
              return;
            }
            // Up to three re-sends, so at most four responses are read. After that the connection
            // error itself is reported below, as are errors that aren't a reset, which are never
            // re-sent here.
            if (reconnects < 3) {
              auto again = send(c);
              if (!again) {
                fail.err = again.error();
                wire::SendChunk(c, ch, std::move(fail));
                return;
              }
              self->authed_.store(true);
              resp = std::move(*again);
              continue;
            }
          }
          fail.err = r.err;
          wire::SendChunk(c, ch, std::move(fail));
          return;
        }
      },
      kChunkBuffer);
}

}  // namespace kestrune::provider::openai
