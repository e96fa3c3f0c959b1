/*
 * Builds the scripted event turns and model replies, and serves the replies from an HTTP server on
 * loopback. The reply builders turn text into server-sent event strings laid out in a Reply; Push
 * queues it, and the next chat request takes it from the front and streams it. Server threads and
 * the test share the queues, the request logs and the release count, all guarded by one mutex. A
 * held reply sleeps on the condition variable until Release has been called often enough, a
 * stalled one until the destructor ends the service.
 */
#include "pagetest/scripted_turn.h"

#include <httplib.h>

#include "base/hash.h"
#include "eventwire/wire.h"
#include "netclient/serve_test.h"

namespace kestrune::frontend::testing {

Json AgentEvent(const event::Event& e) {
  // The three ids are set after the conversion, so they replace whatever ToWire may have put under
  // those keys.
  Json j = eventwire::ToWire(e);
  j["tabId"] = kTestTab;
  j["sessionId"] = "session_test";
  j["bindingId"] = "binding_test";
  return j;
}

event::Event Ev(event::Kind kind, std::string text) {
  event::Event e;
  e.kind = kind;
  e.text = std::move(text);
  return e;
}

std::vector<Json> ScriptedTurn() {
  std::vector<event::Event> turn;
  turn.push_back(Ev(event::Kind::kTurnStarted));
  event::Event think = Ev(event::Kind::kReasoning);
  think.reasoning = "Reading the file first.";
  turn.push_back(think);
  // The bold mark opens in the second piece and closes in the third, so Markdown rendered piece by
  // piece passes through an unclosed state.
  for (std::string piece : {"The file ", "is **fixed", "** now.\n\n- one\n- two"})
    turn.push_back(Ev(event::Kind::kText, piece));
  event::Event call = Ev(event::Kind::kToolDispatch);
  call.tool.id = "call_1";
  call.tool.name = "write_file";
  call.tool.args = R"({"path":"a.txt","content":"new\n"})";
  turn.push_back(call);
  event::Event result = Ev(event::Kind::kToolResult);
  // Copying the call's tool keeps the id "call_1" on the result, which is what ties the two events
  // together.
  result.tool = call.tool;
  result.tool.output = "wrote a.txt";
  result.tool.file_diff = {"--- a/a.txt\n+++ b/a.txt\n@@ -1 +1 @@\n-old\n+new\n", 1, 1};
  turn.push_back(result);
  turn.push_back(Ev(event::Kind::kNotice, "<b>not bold</b>"));
  event::Event done = Ev(event::Kind::kTurnDone);
  done.failure_code = "provider_error";
  done.err = Error::New("the model service went away");
  turn.push_back(done);
  std::vector<Json> out;
  for (const auto& e : turn) out.push_back(AgentEvent(e));
  return out;
}

namespace {

// One server-sent event holding one choice; the blank line at its end terminates the event.
// Callers pass a null finish while text is still coming, and "stop" or "tool_calls" with an empty
// delta to close the choice.
std::string Chunk(const Json& delta, const Json& finish) {
  return "data: " +
         MustMarshal(Json{{"choices", Json::array({Json{{"delta", delta}, {"finish_reason", finish}}})}}) +
         "\n\n";
}

}  // namespace

Reply Answer(const std::string& reasoning, const std::vector<std::string>& pieces, bool stall) {
  Reply r;
  if (!reasoning.empty()) r.pieces.push_back(Chunk(Json{{"reasoning_content", reasoning}}, nullptr));
  for (const auto& p : pieces) r.pieces.push_back(Chunk(Json{{"content", p}}, nullptr));
  // A stalled answer gets neither a finish reason nor the [DONE] event, so the client sees a
  // stream that is still open.
  if (stall) {
    r.stall = true;
    return r;
  }
  r.pieces.push_back(Chunk(Json::object(), "stop") + "data: [DONE]\n\n");
  return r;
}

Reply CutAnswer(const std::vector<std::string>& pieces) {
  Reply r;
  for (const auto& p : pieces) r.pieces.push_back(Chunk(Json{{"content", p}}, nullptr));
  r.cut = true;
  return r;
}

Reply HeldAnswer(const std::vector<std::string>& first, const std::vector<std::string>& rest) {
  Reply r;
  r.held = true;
  for (const auto& p : first) r.pieces.push_back(Chunk(Json{{"content", p}}, nullptr));
  for (const auto& p : rest) r.rest.push_back(Chunk(Json{{"content", p}}, nullptr));
  r.rest.push_back(Chunk(Json::object(), "stop") + "data: [DONE]\n\n");
  return r;
}

Reply StagedAnswer(const std::vector<std::vector<std::string>>& stages) {
  Reply r;
  r.held = true;
  for (size_t i = 0; i < stages.size(); ++i) {
    // Three stages fill pieces, rest and later[0]. The reference is bound anew in each round, so
    // growing later leaves none in use dangling.
    std::vector<std::string>& to = i == 0 ? r.pieces : i == 1 ? r.rest : r.later.emplace_back();
    for (const auto& p : stages[i]) to.push_back(Chunk(Json{{"content", p}}, nullptr));
  }
  // With one stage or none the ending still goes into rest, so even then the stream closes only
  // after a release.
  std::vector<std::string>& last = stages.size() <= 2 ? r.rest : r.later.back();
  last.push_back(Chunk(Json::object(), "stop") + "data: [DONE]\n\n");
  return r;
}

Reply ToolCall(const std::string& id, const std::string& name, const Json& args) {
  // The arguments are JSON text inside a JSON string, hence the inner MustMarshal: the client has
  // to parse them a second time.
  Json call{{"index", 0},
            {"id", id},
            {"type", "function"},
            {"function", Json{{"name", name}, {"arguments", MustMarshal(args)}}}};
  Reply r;
  r.pieces = {Chunk(Json{{"tool_calls", Json::array({call})}}, nullptr) +
              Chunk(Json::object(), "tool_calls") + "data: [DONE]\n\n"};
  return r;
}

Reply WithUsage(Reply reply, int prompt_tokens, int completion_tokens) {
  std::string usage = "data: " +
                      MustMarshal(Json{{"choices", Json::array()},
                                       {"usage", Json{{"prompt_tokens", prompt_tokens},
                                                      {"completion_tokens", completion_tokens},
                                                      {"total_tokens", prompt_tokens + completion_tokens}}}}) +
                      "\n\n";
  // Before the end of the stream, wherever the reply keeps it.
  std::vector<std::string>& last = reply.rest.empty() ? reply.pieces : reply.rest;
  const std::string done = "data: [DONE]\n\n";
  // The usage event must precede [DONE], where clients stop reading. That marker is 14 characters,
  // so in a last piece of 100 the event is inserted at 86, after the finish chunk. A cut or
  // stalled reply has no marker and gets usage as a further piece.
  if (!last.empty() && last.back().ends_with(done))
    last.back().insert(last.back().size() - done.size(), usage);
  else
    last.push_back(usage);
  return reply;
}

// State shared by the server's handlers and the test's calls. The server is declared before
// serving, which is constructed from a reference to it.
struct ScriptedModel::Impl {
  httplib::Server server;
  testpeers::ServeThread serving{server};
  int port = 0;
  mutable std::mutex mu;
  std::condition_variable cv;
  bool ending = false;
  // Counts up and is never reset: a held reply requested after an earlier release doesn't wait for
  // its first stage.
  int releases = 0;
  std::deque<Reply> replies;
  std::vector<std::string> requests;
  std::deque<std::string> images;  // the answers of the images endpoint
  std::vector<std::string> image_requests;

  void Image(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    // Logged before the queue is checked, so refused requests are recorded too.
    image_requests.push_back(req.body);
    if (images.empty()) {
      res.status = 400;
      res.set_content(R"({"error":{"message":"no image scripted"}})", "application/json");
      return;
    }
    res.set_content(images.front(), "application/json");
    images.pop_front();
  }

  void Chat(const httplib::Request& req, httplib::Response& res) {
    Reply reply;
    {
      std::lock_guard lock(mu);
      requests.push_back(req.body);
      if (replies.empty()) {
        // Refused rather than failed: a turn that asks more of the script than it
        // holds ends at once, so its test reports what went differently instead of
        // waiting out the client's retries of a server error.
        res.status = 400;
        res.set_content(R"({"error":{"message":"no reply scripted"}})", "application/json");
        return;
      }
      // Taken and removed under the same lock, so two requests at once can't get the same reply.
      reply = std::move(replies.front());
      replies.pop_front();
    }
    // The provider runs after Chat has returned, so it captures its own copy of the reply; a
    // reference to the local would dangle.
    res.set_chunked_content_provider("text/event-stream", [this, reply](size_t, httplib::DataSink& sink) {
      for (const auto& piece : reply.pieces)
        if (!sink.write(piece.data(), piece.size())) return false;
      if (reply.cut) return false;  // no last chunk: the body breaks off
      if (reply.stall) {
        std::unique_lock lock(mu);
        // Releases don't end this wait, only the destructor does; returning false then drops the
        // connection without a final chunk.
        cv.wait(lock, [this] { return ending; });
        return false;
      }
      if (reply.held) {
        for (size_t stage = 0; stage <= reply.later.size(); ++stage) {
          // With one entry in later the loop runs twice: rest waits for a count of 1, later[0] for
          // 2. Two releases made early let both go without a pause.
          const int wanted = static_cast<int>(stage) + 1;
          {
            std::unique_lock lock(mu);
            cv.wait(lock, [&] { return ending || releases >= wanted; });
            if (ending) return false;
          }
          // Written with the mutex free, so a slow client doesn't block Push, Release or other
          // requests.
          for (const auto& piece : stage == 0 ? reply.rest : reply.later[stage - 1])
            if (!sink.write(piece.data(), piece.size())) return false;
        }
      }
      sink.done();
      return true;
    });
  }
};

ScriptedModel::ScriptedModel() : impl_(std::make_unique<Impl>()) {
  // The leading wildcard accepts any base path, such as "/v1/chat/completions".
  impl_->server.Post(R"(.*/chat/completions)",
                     [this](const httplib::Request& req, httplib::Response& res) { impl_->Chat(req, res); });
  impl_->server.Post(R"(.*/images/generations)",
                     [this](const httplib::Request& req, httplib::Response& res) { impl_->Image(req, res); });
  impl_->server.Get("/release", [this](const httplib::Request&, httplib::Response& res) {
    Release();
    res.set_content("released", "text/plain");
  });
  impl_->server.Get(R"(.*/models)", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"object":"list","data":[{"id":"m","object":"model"}]})", "application/json");
  });
  // Started after the routes are registered, so the first request already finds its handler.
  impl_->port = impl_->serving.Start();
}

ScriptedModel::~ScriptedModel() {
  {
    std::lock_guard lock(impl_->mu);
    // Set under the mutex so that a provider between testing its condition and sleeping can't miss
    // the wake-up. It comes before Stop because waiting providers occupy server threads until they
    // see it.
    impl_->ending = true;
  }
  impl_->cv.notify_all();
  impl_->serving.Stop();
}

std::string ScriptedModel::url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port);
}

void ScriptedModel::Push(Reply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->replies.push_back(std::move(reply));
}

void ScriptedModel::Release() {
  {
    std::lock_guard lock(impl_->mu);
    ++impl_->releases;
  }
  impl_->cv.notify_all();
}

void ScriptedModel::PushImage(std::string bytes, std::string revised_prompt) {
  // The answer is encoded here, before the lock, and Image sends it as it stands; the token counts
  // are fixed, whatever the image.
  Json answer{
      {"data", Json::array({Json{{"b64_json", Base64StdEncode(bytes)}, {"revised_prompt", revised_prompt}}})},
      {"usage", Json{{"input_tokens", 5}, {"output_tokens", 7}, {"total_tokens", 12}}}};
  std::lock_guard lock(impl_->mu);
  impl_->images.push_back(MustMarshal(answer));
}

std::vector<std::string> ScriptedModel::ImageRequests() const {
  // Returns a copy made under the lock, since handlers may append while the test reads.
  std::lock_guard lock(impl_->mu);
  return impl_->image_requests;
}

std::string ScriptedModel::release_url() const {
  return url() + "/release";
}

std::vector<std::string> ScriptedModel::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

std::string ScriptedModel::Request(size_t n) const {
  std::lock_guard lock(impl_->mu);
  // Counts from 0 and includes refused requests: Request(1) is the body of the second chat
  // request.
  return n < impl_->requests.size() ? impl_->requests[n] : "";
}

}  // namespace kestrune::frontend::testing
