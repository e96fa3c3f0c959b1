// Scripted turns for the tests that stream into the page. ScriptedTurn is a turn of
// agent events as a tab's event sink sends them to the page: reasoning, Markdown text
// in pieces, a write_file call with its diff and result, a notice holding markup, and
// a failed end. ScriptedModel is a model service on loopback answering a real
// controller's requests with the replies pushed, in order.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "event/event.h"

namespace kestrune::frontend::testing {

inline constexpr const char* kTestTab = "tab_0123456789abcdef0123456789abcdef";

// The "agent:event" payload of e on the test tab.
Json AgentEvent(const event::Event& e);

event::Event Ev(event::Kind kind, std::string text = "");

std::vector<Json> ScriptedTurn();

// One streamed reply: its server-sent events, each written and flushed on its own.
// A stalled reply stops after them and waits until the service ends; a held one
// waits until the service is told to let it go, and then sends the rest.
struct Reply {
  std::vector<std::string> pieces;
  bool stall = false;
  bool held = false;
  std::vector<std::string> rest;
  // After rest, each stage waits for one more release than the one before it.
  std::vector<std::vector<std::string>> later;
  bool cut = false;  // the body breaks off after the pieces, with no last chunk
};

// A streamed answer: the reasoning (when given) and then the text in those pieces.
Reply Answer(const std::string& reasoning, const std::vector<std::string>& pieces, bool stall = false);
// A streamed answer whose first pieces go out at once and whose rest waits for
// ScriptedModel::Release.
Reply HeldAnswer(const std::vector<std::string>& first, const std::vector<std::string>& rest);
// A streamed answer in stages: the first goes out at once, the nth after the nth
// release (counted from the service's start), and the answer ends with the last.
Reply StagedAnswer(const std::vector<std::vector<std::string>>& stages);
// A streamed answer whose body breaks off after these pieces, as a connection that
// drops in the middle of an answer.
Reply CutAnswer(const std::vector<std::string>& pieces);
// One tool call of the model, with its arguments.
Reply ToolCall(const std::string& id, const std::string& name, const Json& args);
// The reply with the service's count of the request's tokens as its last piece, as a
// service that was asked to include usage sends it.
Reply WithUsage(Reply reply, int prompt_tokens, int completion_tokens);

// An OpenAI-style service with the chat model "m" and an image model: each chat
// request takes the next reply pushed (with none left it is refused with status
// 400), each request to the images endpoint the next image pushed (likewise); the
// model list names "m".
class ScriptedModel {
 public:
  ScriptedModel();
  ~ScriptedModel();
  std::string url() const;
  void Push(Reply reply);
  // Lets the held replies go on, each to its next stage. A GET of release_url() does
  // the same, for a page runner's "fetch" step.
  void Release();
  // The next answer of the images endpoint: bytes as the generated image.
  void PushImage(std::string bytes, std::string revised_prompt = "");
  // The bodies of the image requests received, in order.
  std::vector<std::string> ImageRequests() const;
  std::string release_url() const;
  // The bodies of the chat requests received, in order.
  std::vector<std::string> Requests() const;
  // The nth one, or "" when there were fewer.
  std::string Request(size_t n) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrune::frontend::testing
