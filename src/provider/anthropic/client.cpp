/*
 * Turns a conversation into one JSON body, posts it to a messages endpoint and translates the
 * server-sent events of the reply into Chunks on a channel. NewClient settles the configuration;
 * Stream encodes the body, sends it with retries and hands the open response to a producer that
 * runs readStream. Text and reasoning go out as they arrive, while finished tool calls and usage
 * wait in a StreamState until the body ends, because the stop reason decides how they are
 * reported. An overload reported before any chunk was sent makes the producer send the same body
 * again. Failures before the response are returned by Stream; later ones arrive as an error chunk.
 */
#include "provider/anthropic/client.h"

#include <mutex>
#include <optional>
#include <vector>

#include "base/json_table.h"
#include "base/strings.h"
#include "netclient/url.h"
#include "provider/errors.h"
#include "provider/foreign_answer.h"
#include "provider/history_repair.h"
#include "provider/openai/stream_internal.h"
#include "provider/openai/wire.h"
#include "provider/retry.h"

namespace kestrune::provider::anthropic {

namespace wire = openai::wire;

namespace {

// Room for the next events while the reader works, as in the OpenAI-compatible client.
constexpr size_t kChunkBuffer = 64;

// Text options may be filled with any of the usual string types.
std::string TextOption(const Config& c, std::string_view key) {
  // The first type that matches wins. An option that is absent gives an empty string, which
  // callers read as not set.
  if (const auto* v = ExtraValue<std::string>(c, key)) return *v;
  if (const auto* v = ExtraValue<std::string_view>(c, key)) return std::string(*v);
  // A null pointer counts as absent, since building a std::string from one is undefined.
  if (const auto* v = ExtraValue<const char*>(c, key); v && *v) return std::string(*v);
  return std::string();
}

// The two map types differ only in their comparator, yet neither converts to the other, so each
// needs its own lookup and the second is copied pair by pair.
std::map<std::string, std::string> HeadersOption(const Config& c) {
  if (const auto* h = ExtraValue<std::map<std::string, std::string>>(c, "headers")) return *h;
  if (const auto* h = ExtraValue<std::map<std::string, std::string, std::less<>>>(c, "headers"))
    return {h->begin(), h->end()};
  return {};
}

// Names are compared trimmed and in lower case, so " Anthropic-Version " is reserved too. These
// are headers the client sets itself or that carry its credentials.
bool reservedCustomHeader(std::string_view name) {
  std::string l = strings::ToLower(strings::TrimSpace(name));
  return l == "accept" || l == "x-api-key" || l == "content-type" || l == "authorization" ||
         l == "anthropic-version";
}

// Unlike the OpenAI-compatible client, a header with an empty value is kept.
std::map<std::string, std::string> cleanCustomHeaders(const std::map<std::string, std::string>& headers) {
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : headers) {
    std::string n(strings::TrimSpace(name));
    if (n.empty() || reservedCustomHeader(n)) continue;
    // Names that become equal once trimmed share one entry, and the later in map order wins: "
    // x-a" sorts before "x-a", so the value of "x-a" stays. Names that differ in case remain
    // separate here.
    out[n] = std::string(strings::TrimSpace(value));
  }
  return out;
}

// Cleaning is repeated here, so the reserved names are kept out whatever map is passed. On the map
// NewClient stored it changes nothing.
void applyCustomHeaders(netclient::Headers& headers, const std::map<std::string, std::string>& custom) {
  for (const auto& [name, value] : cleanCustomHeaders(custom))
    headers.Set(netclient::CanonicalHeaderKey(name), value);
}

std::string NormalizeBaseURL(std::string_view configured) {
  std::string_view u = configured.empty() ? kDefaultBaseURL : configured;
  while (!u.empty() && u.back() == '/') u.remove_suffix(1);
  if (u.ends_with("/v1")) u.remove_suffix(3);
  // Input such as "/v1" or "//" has nothing left by now and falls back to the default as well.
  if (u.empty()) return std::string(kDefaultBaseURL);
  return std::string(u);
}

// ---- request body ----

struct ImageSource {
  std::string media_type;
  std::string data;
};

// One struct serves text, thinking, image, tool_use and tool_result blocks. An empty string field
// means absent, so a field that must appear in the JSON has to be given a value before AppendBlock
// runs.
struct Block {
  std::string type, text, thinking, signature, id, name, input, tool_use_id, content;
  std::optional<ImageSource> source;
  bool cache = false;
};

Block TypedBlock(std::string type) {
  Block b;
  b.type = std::move(type);
  return b;
}
Block TextBlock(std::string text) {
  Block b = TypedBlock("text");
  b.text = std::move(text);
  return b;
}

// AppendTo keeps two rules for a list of these: neighbours have different roles, and no turn is
// without blocks.
struct Turn {
  std::string role;
  std::vector<Block> content;
};

// AppendKey uses first to decide whether a comma is due, so callers pass the flag of the object
// they are writing, not that of an enclosing one.
void AppendCache(std::string& out, bool& first) {
  wire::AppendKey(out, "cache_control", first);
  out += R"({"type":"ephemeral"})";
}

// Fields are written in a fixed order. On an error the text in out is left half written, so the
// caller must discard it, as EncodeRequest does.
Error AppendBlock(std::string& out, const Block& b) {
  bool first = true;
  out.push_back('{');
  wire::AppendKey(out, "type", first);
  wire::AppendString(out, b.type);
  auto text_field = [&](std::string_view key, const std::string& v) {
    if (v.empty()) return;
    wire::AppendKey(out, key, first);
    wire::AppendString(out, v);
  };
  text_field("text", b.text);
  text_field("thinking", b.thinking);
  text_field("signature", b.signature);
  text_field("id", b.id);
  text_field("name", b.name);
  // The input is JSON text already and goes in raw; quoted, it would reach the service as a
  // string. Tool arguments that are not JSON fail here.
  if (!b.input.empty()) {
    wire::AppendKey(out, "input", first);
    TRY(wire::AppendRaw(out, b.input));
  }
  text_field("tool_use_id", b.tool_use_id);
  text_field("content", b.content);
  if (b.source) {
    wire::AppendKey(out, "source", first);
    out += R"({"type":"base64","media_type":)";
    wire::AppendString(out, b.source->media_type);
    out += R"(,"data":)";
    wire::AppendString(out, b.source->data);
    out.push_back('}');
  }
  if (b.cache) AppendCache(out, first);
  out.push_back('}');
  return {};
}

// Merges a message into the last turn when the role is the same: two tool results followed by a
// user text make one user turn of three blocks. A message that yielded no blocks leaves no trace,
// so its neighbours can merge across it.
void AppendTo(std::vector<Turn>& turns, std::string_view role, std::vector<Block> blocks) {
  if (blocks.empty()) return;
  if (turns.empty() || turns.back().role != role) turns.push_back(Turn{std::string(role), {}});
  for (auto& b : blocks) turns.back().content.push_back(std::move(b));
}

// ---- stream ----

struct OpenCall {
  ToolCall call;
  bool closed = false;  // its "content_block_stop" arrived
};

// Belongs to one response; a resend starts with a fresh one. The map is ordered, so calls are
// delivered by block index.
struct StreamState {
  // Held to the end: only the stop reason, which comes after the blocks, tells
  // whether the last call was cut at the output limit.
  std::map<int64_t, OpenCall> calls;
  std::string stop_reason;
  int64_t input = 0, cache_creation = 0, cache_read = 0, output = 0;
  bool usage_seen = false;
  bool stopped = false;  // "message_stop" arrived
  // Set as soon as a chunk is about to be sent. From then on an overload can no longer be retried,
  // and an early end counts as an interrupted reply.
  bool produced = false;
};

Error ReadUsage(const Json& u, StreamState& st, bool start) {
  // The start's usage sets the input and cache figures (an absent one is 0). A delta's
  // sets the output and replaces those input and cache figures it gives above 0: some
  // services send them only there, others only at the start and zeros at the end.
  auto replace = [&](const char* key, int64_t* field) -> Error {
    int64_t v = 0;
    TRY(GetInt(u, key, &v));
    if (start || v > 0) *field = v;
    return {};
  };
  // The start's output figure is not read; without a later usage the completion count stays 0.
  if (start) {
    st.input = st.cache_creation = st.cache_read = 0;
  } else {
    // Output is replaced, not summed: deltas that report 5 and then 20 leave 20.
    st.output = 0;
    TRY(GetInt(u, "output_tokens", &st.output));
  }
  TRY(replace("input_tokens", &st.input));
  TRY(replace("cache_creation_input_tokens", &st.cache_creation));
  TRY(replace("cache_read_input_tokens", &st.cache_read));
  st.usage_seen = true;
  return {};
}

// A missing object or a type that is not a string counts as some other error, which is not
// retried.
bool OverloadEvent(const Json& error_object) {
  std::string type;
  return error_object.is_object() && !GetString(error_object, "type", &type) && type == "overloaded_error";
}

// How one response's reading ended.
enum class StreamEnd {
  kDone,        // the reply went out, or its failure did
  kOverloaded,  // the service reported an overload before any content: send again
};

// Reads one response to its end and sends what it holds. With kOverloaded no chunk has gone out,
// so the caller may start over; with kDone the caller must send nothing more.
StreamEnd readStream(const Context& ctx, netclient::Response& resp, Channel<Chunk>& ch,
                     const std::string& name, std::chrono::nanoseconds idle,
                     const std::vector<std::string>& secrets) {
  // A zero or negative limit would leave the watchdog without a usable span.
  if (idle <= std::chrono::nanoseconds::zero()) idle = std::chrono::seconds(120);
  // Watchdog and context both hold the response's closer, so long silence or cancellation can end
  // a ReadLine that is blocked.
  wire::Watchdog watchdog(idle, resp.Closer());
  DoneRegistration on_done = ctx.OnDone(resp.Closer());
  StreamState st;

  auto send = [&](Chunk c) {
    st.produced = true;
    return wire::SendChunk(ctx, ch, std::move(c));
  };
  // Ends the reply with one error chunk. It returns kDone so that each failing branch can leave
  // with a single statement.
  auto fail = [&](Error err) {
    watchdog.Stop();
    resp.Close();
    Chunk c;
    c.type = ChunkType::kError;
    c.err = std::move(err);
    wire::SendChunk(ctx, ch, std::move(c));
    return StreamEnd::kDone;
  };
  auto text_chunk = [](ChunkType t, std::string text) {
    Chunk c;
    c.type = t;
    c.text = std::move(text);
    return c;
  };

  Error read_err;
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
    // Pings and blank lines count as well, so the limit measures silence on the connection, not a
    // lack of content.
    watchdog.Activity();
    std::string_view l = strings::TrimSpace(line);
    foreign.Line(l);
    // Lines such as "event:" are passed over, because the payload names its own type.
    if (!strings::HasPrefix(l, "data:")) continue;
    std::string_view payload = strings::TrimSpace(l.substr(5));
    if (payload.empty()) continue;

    // Declared inside the loop so that a field missing from this event cannot keep the value of
    // the one before.
    std::string type, block_type, block_id, block_name, delta_type, text, thinking, signature, partial, stop;
    int64_t index = 0;
    Json message, block, delta, usage, error_object;
    Error decode_err;
    auto parsed = ParseJson(payload);
    if (!parsed) {
      decode_err = wire::SafeJsonError(parsed.error());
    } else if (!parsed->is_object()) {
      decode_err =
          json::UnmarshalError(json::UnmarshalTypeError::Into::kGoValue, JsonTypeName(*parsed), "",
                               "anthropic.streamEvent", json::KindOf(*parsed), json::ValueKind::kObject);
    } else {
      const Json& ev = *parsed;
      // The getters have all run before the loop looks at their results; the first error in list
      // order is the one reported.
      for (Error e :
           {GetString(ev, "type", &type), GetInt(ev, "index", &index), GetValue(ev, "message", &message),
            GetValue(ev, "content_block", &block), GetValue(ev, "delta", &delta),
            GetValue(ev, "usage", &usage), GetValue(ev, "error", &error_object)}) {
        if (e && !decode_err) decode_err = e;
      }
      if (!decode_err && block.is_object()) {
        for (Error e : {GetString(block, "type", &block_type), GetString(block, "id", &block_id),
                        GetString(block, "name", &block_name)}) {
          if (e && !decode_err) decode_err = e;
        }
      }
      if (!decode_err && delta.is_object()) {
        for (Error e : {GetString(delta, "type", &delta_type), GetString(delta, "text", &text),
                        GetString(delta, "thinking", &thinking), GetString(delta, "signature", &signature),
                        GetString(delta, "partial_json", &partial), GetString(delta, "stop_reason", &stop)}) {
          if (e && !decode_err) decode_err = e;
        }
      }
    }
    // One event that cannot be decoded ends the reply, even if its type would have been ignored
    // below.
    if (decode_err) return fail(Errorf("%s: decode stream: %w", name, decode_err));

    if (type == "message_start") {
      Json u;
      if (message.is_object()) {
        if (Error e = GetValue(message, "usage", &u)) return fail(Errorf("%s: decode stream: %w", name, e));
      }
      if (u.is_object()) {
        if (Error e = ReadUsage(u, st, true)) return fail(Errorf("%s: decode stream: %w", name, e));
      }
    } else if (type == "content_block_start") {
      if (block_type == "tool_use") {
        OpenCall& open = st.calls[index];
        // An index used twice would otherwise put the old call's arguments in front of the new
        // ones.
        open = OpenCall{};
        open.call.id = block_id;
        open.call.name = block_name;
        Chunk c;
        c.type = ChunkType::kToolCallStart;
        // Carries only id and name, so a consumer can announce the call early. The arguments
        // follow in the kToolCall chunk after the stream has ended.
        c.tool_call = open.call;
        if (!send(std::move(c))) return StreamEnd::kDone;
      }
    } else if (type == "content_block_delta") {
      if (delta_type == "text_delta" && !text.empty()) {
        if (!send(text_chunk(ChunkType::kText, std::move(text)))) return StreamEnd::kDone;
      } else if (delta_type == "thinking_delta" && !thinking.empty()) {
        if (!send(text_chunk(ChunkType::kReasoning, std::move(thinking)))) return StreamEnd::kDone;
      } else if (delta_type == "signature_delta" && !signature.empty()) {
        Chunk c;
        // The signature travels as a reasoning chunk without text. EncodeRequest needs it beside
        // the reasoning to replay that block in a later request.
        c.type = ChunkType::kReasoning;
        c.signature = std::move(signature);
        if (!send(std::move(c))) return StreamEnd::kDone;
      } else if (delta_type == "input_json_delta") {
        // Pieces need not be valid JSON by themselves: {"path": and "a.go"} become one object when
        // joined. A piece for an index with no open tool call is dropped.
        if (auto it = st.calls.find(index); it != st.calls.end()) it->second.call.arguments += partial;
      }
    } else if (type == "content_block_stop") {
      if (auto it = st.calls.find(index); it != st.calls.end()) it->second.closed = true;
    } else if (type == "message_delta") {
      // A later delta without a stop reason must not erase the one already known.
      if (!stop.empty()) st.stop_reason = stop;
      if (usage.is_object()) {
        if (Error e = ReadUsage(usage, st, false)) return fail(Errorf("%s: decode stream: %w", name, e));
      }
    } else if (type == "error") {
      // A message_start before the overload does not prevent the retry, since it sends no chunk; a
      // tool call start does.
      if (!st.produced && OverloadEvent(error_object)) {
        watchdog.Stop();
        resp.Close();
        return StreamEnd::kOverloaded;
      }
      return fail(openai::detail::StreamErrorMessage(
          name, error_object.is_object() ? error_object : Json::object(), secrets));
    } else if (type == "message_stop") {
      st.stopped = true;
    }
  }

  watchdog.Stop();
  resp.Close();
  // The order of these checks matters. Closing the response on cancellation or a stall can also
  // make ReadLine fail, so testing read_err first would report either as a broken read. A
  // cancelled reply ends without an error chunk.
  if (ctx.Done()) return StreamEnd::kDone;
  if (watchdog.stalled()) return fail(wire::StallError(name, idle));
  if (read_err) return fail(foreign_or(Errorf("%s: read stream: %w", name, read_err)));
  // Either sign is enough: "message_stop" without a stop reason, or a stop reason without
  // "message_stop".
  if (!st.stopped && st.stop_reason.empty()) {
    // A reply cut off before its end must not pass for a finished turn.
    Error cut = Errorf("%s: stream ended before completion: %w", name, netclient::kErrUnexpectedEOF);
    return fail(st.produced ? StreamInterruptedError{cut}.ToError() : foreign_or(cut));
  }
  const bool at_limit = st.stop_reason == "max_tokens";
  for (auto& [index, open] : st.calls) {
    // A block left open is kept only when the limit explains it, as a cut call.
    if (!open.closed && !at_limit) continue;
    // At the limit, a closed call with {"path":"x"} is whole, and so is a closed one without
    // input. An open one holding {"path":"ma is cut, and so is an open one without input, as its
    // arguments may still have been to come.
    bool whole = open.closed && (open.call.arguments.empty() || WholeArguments(open.call.arguments));
    open.call.cut = at_limit && !whole;
    Chunk c;
    c.type = ChunkType::kToolCall;
    c.tool_call = std::move(open.call);
    if (!send(std::move(c))) return StreamEnd::kDone;
  }
  // A service that reported no usage gets no usage chunk, rather than one full of zeros.
  if (st.usage_seen) {
    Chunk c;
    c.type = ChunkType::kUsage;
    c.usage.emplace();
    // The three input figures are added up: input 100, creation 20, read 300 and output 7 give
    // prompt 420 and total 427, with 300 hit and 120 missed.
    c.usage->prompt_tokens = st.input + st.cache_creation + st.cache_read;
    c.usage->completion_tokens = st.output;
    c.usage->total_tokens = c.usage->prompt_tokens + st.output;
    c.usage->cache_hit_tokens = st.cache_read;
    c.usage->cache_miss_tokens = st.input + st.cache_creation;
    c.usage->finish_reason = mapStopReason(st.stop_reason);
    if (!send(std::move(c))) return StreamEnd::kDone;
  }
  // Goes last, after calls and usage, as the sign that the reply is complete.
  Chunk done;
  done.type = ChunkType::kDone;
  send(std::move(done));
  return StreamEnd::kDone;
}

}  // namespace

std::string mapStopReason(std::string_view reason) {
  if (reason == "end_turn" || reason == "stop_sequence") return "stop";
  if (reason == "tool_use") return "tool_calls";
  if (reason == "max_tokens") return "length";
  // An empty reason, from a stream that ended with "message_stop" alone, stays empty.
  return std::string(reason);
}

// Works in three steps: gather blocks, mark two of them for caching, write the JSON. The marks
// belong on last elements, which are known only once the whole conversation has been read.
// Messages with a role other than the four handled here are left out.
Result<std::string> Client::EncodeRequest(const Request& request) const {
  // The returned reference may point into scratch, which therefore has to live as long as messages
  // is used.
  std::vector<Message> scratch;
  const std::vector<Message>& messages = SanitizeToolPairing(request.messages, &scratch);

  std::vector<Block> system;
  std::vector<Turn> turns;
  for (const Message& m : messages) {
    if (m.role == kRoleSystem) {
      // System messages are collected from anywhere in the conversation and do not split turns:
      // two user messages with one between them still merge.
      if (!m.content.empty()) system.push_back(TextBlock(m.content));
    } else if (m.role == kRoleUser) {
      std::vector<Block> blocks;
      if (!m.content.empty()) blocks.push_back(TextBlock(m.content));
      if (vision_) {
        for (const auto& image : m.images) {
          if (auto parsed = ParseImageDataURL(image)) {
            Block b = TypedBlock("image");
            b.source = ImageSource{parsed->media_type, parsed->payload};
            blocks.push_back(std::move(b));
          }
        }
      }
      AppendTo(turns, kRoleUser, std::move(blocks));
    } else if (m.role == kRoleTool) {
      Block b = TypedBlock("tool_result");
      b.tool_use_id = m.tool_call_id;
      // AppendBlock leaves out empty content, so a tool that printed nothing needs a text to be
      // reported with.
      b.content = m.content.empty() ? "(no output)" : m.content;
      AppendTo(turns, kRoleUser, {std::move(b)});
    } else if (m.role == kRoleAssistant) {
      std::vector<Block> blocks;
      // Any thinking option that is not empty allows the replay, not only "adaptive". The block
      // goes ahead of the message's text and calls, and reasoning without a signature is left out.
      if (!thinking_.empty() && !m.reasoning_content.empty() && !m.reasoning_signature.empty()) {
        Block b = TypedBlock("thinking");
        b.thinking = m.reasoning_content;
        b.signature = m.reasoning_signature;
        blocks.push_back(std::move(b));
      }
      if (!m.content.empty()) blocks.push_back(TextBlock(m.content));
      for (const ToolCall& c : m.tool_calls) {
        Block b = TypedBlock("tool_use");
        b.id = c.id;
        b.name = c.name;
        // A call without arguments still needs an input field, and AppendBlock would omit an empty
        // one.
        b.input = c.arguments.empty() ? "{}" : c.arguments;
        blocks.push_back(std::move(b));
      }
      AppendTo(turns, kRoleAssistant, std::move(blocks));
    }
  }

  // One marker covers the stable front of the request: the last system block, or the last tool if
  // there is no system text. The other goes on the last block of the last turn.
  bool cache_last_tool = system.empty() && !request.tools.empty();
  if (!system.empty()) system.back().cache = true;
  if (!turns.empty() && !turns.back().content.empty()) turns.back().content.back().cache = true;

  std::string out;
  out.reserve(4096);
  bool first = true;
  out.push_back('{');
  wire::AppendKey(out, "model", first);
  wire::AppendString(out, model_);
  wire::AppendKey(out, "max_tokens", first);
  // Zero or a negative value means not set and gives 32768; 1000 is sent as 1000.
  out += std::to_string(request.max_tokens > 0 ? request.max_tokens : kDefaultMaxTokens);
  auto marshal_error = [&](const Error& err) { return Fail(Errorf("%s: marshal request: %w", name_, err)); };
  if (!system.empty()) {
    wire::AppendKey(out, "system", first);
    out.push_back('[');
    for (size_t i = 0; i < system.size(); ++i) {
      if (i > 0) out.push_back(',');
      bool f = true;
      out.push_back('{');
      wire::AppendKey(out, "type", f);
      wire::AppendString(out, "text");
      wire::AppendKey(out, "text", f);
      wire::AppendString(out, system[i].text);
      if (system[i].cache) AppendCache(out, f);
      out.push_back('}');
    }
    out.push_back(']');
  }
  wire::AppendKey(out, "messages", first);
  out.push_back('[');
  for (size_t i = 0; i < turns.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += R"({"role":)";
    wire::AppendString(out, turns[i].role);
    out += R"(,"content":[)";
    for (size_t k = 0; k < turns[i].content.size(); ++k) {
      if (k > 0) out.push_back(',');
      if (Error err = AppendBlock(out, turns[i].content[k])) return marshal_error(err);
    }
    out += "]}";
  }
  out.push_back(']');
  if (!request.tools.empty()) {
    wire::AppendKey(out, "tools", first);
    out.push_back('[');
    for (size_t i = 0; i < request.tools.size(); ++i) {
      const ToolSchema& t = request.tools[i];
      if (i > 0) out.push_back(',');
      bool f = true;
      out.push_back('{');
      wire::AppendKey(out, "name", f);
      wire::AppendString(out, t.name);
      if (!t.description.empty()) {
        wire::AppendKey(out, "description", f);
        wire::AppendString(out, t.description);
      }
      wire::AppendKey(out, "input_schema", f);
      // The schema is raw JSON too, so an invalid one fails the whole request. A tool without
      // parameters is declared as an object with no properties.
      if (Error err = wire::AppendRaw(
              out, t.parameters.empty() ? R"({"type":"object","properties":{}})" : t.parameters))
        return marshal_error(err);
      if (cache_last_tool && i + 1 == request.tools.size()) AppendCache(out, f);
      out.push_back('}');
    }
    out.push_back(']');
  }
  // Other values of the option write nothing here, and the effort is then left out as well.
  if (thinking_ == "adaptive") {
    wire::AppendKey(out, "thinking", first);
    out += R"({"type":"adaptive","display":"summarized"})";
    if (!effort_.empty()) {
      wire::AppendKey(out, "output_config", first);
      out += R"({"effort":)";
      wire::AppendString(out, effort_);
      out.push_back('}');
    }
  }
  wire::AppendKey(out, "stream", first);
  out += "true}\n";
  return out;
}

Result<ChunkStream> Client::Stream(const Context& ctx, const Request& request) {
  auto body = EncodeRequest(request);
  if (!body) return Fail(body.error());
  // The producer can outlast the caller's handle, so it holds the client itself. This needs a
  // client owned by a shared_ptr, which NewClient and the private constructor ensure.
  auto self = std::static_pointer_cast<const Client>(shared_from_this());
  provider::RequestBuilder build = [self,
                                    body = std::move(*body)](const Context&) -> Result<netclient::Request> {
    netclient::Request req;
    req.method = "POST";
    req.url = self->base_url_ + "/v1/messages";
    // A malformed address fails at once instead of as a transport failure that
    // would be retried.
    if (auto u = netclient::ParseURL(req.url); !u) return Fail(u.error());
    // Copied for each request, so every attempt sends the same bytes.
    req.body = body;
    req.headers.Set("Content-Type", "application/json");
    req.headers.Set("Accept", "text/event-stream");
    if (self->auth_header_) {
      req.headers.Set("Authorization", "Bearer " + self->api_key_);
    } else {
      req.headers.Set("x-api-key", self->api_key_);
    }
    req.headers.Set("anthropic-version", kAPIVersion);
    applyCustomHeaders(req.headers, self->headers_);
    return req;
  };
  // Checked after encoding, so a request that cannot be encoded is reported first, but before
  // anything is sent.
  if (key_required_ && api_key_.empty()) return Fail(MissingKeyError(name_, key_env_, key_source_));
  auto send = [self, build](const Context& c) {
    // The authed flag is read at each call, so a resend knows that the key was accepted earlier.
    return SendWithRetry(c, *self->http_, build, self->name_, self->key_env_, self->key_source_,
                         !self->api_key_.empty(), self->authed_.load());
  };
  auto resp = send(ctx);
  if (!resp) return Fail(resp.error());
  authed_.store(true);
  // The lambda below keeps a pointer, so copying it does not copy the response. The response is
  // moved out when the producer starts, which must therefore run only once.
  auto response = std::make_shared<netclient::Response>(std::move(*resp));
  return wire::StartProducer(
      ctx,
      [self, send, response](const Context& c, Channel<Chunk>& ch) {
        netclient::Response r = std::move(*response);
        // An overload reported in the stream before any content is the overload a
        // 529 reports: paused, announced and sent again the same way.
        for (int overloads = 1;; ++overloads) {
          if (readStream(c, r, ch, self->name_, self->idle_timeout_, self->knownSecrets()) !=
              StreamEnd::kOverloaded)
            return;
          Chunk fail;
          fail.type = ChunkType::kError;
          // Built before the limit is tested because the same error serves as the retry notice and
          // as the final failure.
          fail.err = APIError{self->name_, 529, ""}.ToError();
          // The counter includes the overload just seen. With kMaxRetries at 10, the eleventh one
          // ends the reply after eleven requests.
          if (overloads > kMaxRetries) {
            wire::SendChunk(c, ch, std::move(fail));
            return;
          }
          // True means the wait was broken off, so the reply ends with the context's error, or
          // with kErrCanceled if it has none.
          if (PauseBeforeRetry(c, overloads, fail.err)) {
            fail.err = c.Err() ? c.Err() : kErrCanceled;
            wire::SendChunk(c, ch, std::move(fail));
            return;
          }
          // Stream has long returned by now, so a failed resend can only be reported as a chunk.
          auto again = send(c);
          if (!again) {
            fail.err = again.error();
            wire::SendChunk(c, ch, std::move(fail));
            return;
          }
          self->authed_.store(true);
          r = std::move(*again);
        }
      },
      kChunkBuffer);
}

std::vector<std::string> Client::knownSecrets() const {
  std::vector<std::string> secrets = http_->transport().secrets;
  // An empty key is left out, as there would be nothing to look for when texts are redacted.
  if (!api_key_.empty()) secrets.push_back(api_key_);
  return secrets;
}

// Makes no request. It fails for a missing model or when the HTTP client cannot be built, for
// example from bad proxy settings; the key is not checked until Stream.
Result<std::shared_ptr<Client>> NewClient(const Config& config) {
  if (config.model.empty()) return Fail(Errorf("anthropic: model is required for provider %q", config.name));
  std::shared_ptr<Client> c(new Client());
  c->name_ = config.name.empty() ? std::string(kKind) : config.name;
  c->api_key_ = config.api_key;
  c->key_env_ = TextOption(config, "api_key_env");
  c->key_source_ = TextOption(config, "api_key_source");
  if (const auto* required = ExtraValue<bool>(config, "key_required")) c->key_required_ = *required;
  c->thinking_ = TextOption(config, "thinking");
  c->effort_ = TextOption(config, "effort");
  if (const auto* b = ExtraValue<bool>(config, "vision")) c->vision_ = *b;
  if (const auto* b = ExtraValue<bool>(config, "auth_header")) c->auth_header_ = *b;
  netclient::ProxySettings proxy;
  if (const auto* p = ExtraValue<netclient::ProxySettings>(config, "proxy_spec")) proxy = *p;
  // Zero leaves the HTTP client's defaults, and no limit on the wait for headers.
  const Timeouts& t = config.timeouts;
  // Zero or a negative value keeps the default of 120 seconds set in the class.
  if (t.idle.count() > 0) c->idle_timeout_ = t.idle;
  auto http = netclient::NewHTTPClient(PositiveOr(t.connect, {}), {}, PositiveOr(t.connect, {}),
                                       PositiveOr(t.response_header, {}), false, proxy);
  if (!http) return Fail(Errorf("anthropic: network: %w", http.error()));
  c->http_ = std::make_shared<netclient::Client>(std::move(*http));
  c->base_url_ = NormalizeBaseURL(config.base_url);
  c->model_ = config.model;
  c->headers_ = cleanCustomHeaders(HeadersOption(config));
  return c;
}

Result<ProviderPtr> New(const Config& config) {
  auto c = TRY(NewClient(config));
  return ProviderPtr(std::move(c));
}

void RegisterKind() {
  static std::once_flag once;
  std::call_once(once, [] { Register(std::string(kKind), [](const Config& c) { return New(c); }); });
}

namespace {
// Runs during static initialization. A linker may drop an object file of a static library that
// nothing refers to, and then only an explicit RegisterKind call registers the kind.
const bool kRegistered = (RegisterKind(), true);
}  // namespace

}  // namespace kestrune::provider::anthropic
