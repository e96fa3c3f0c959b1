// A model service on loopback for the sub-agent tests: a cpp-httplib server that
// speaks the OpenAI chat-completions stream to the real OpenAI client. Each request
// is answered by a function of its decoded body, so concurrent sub-agents each
// follow their own script. A reply may also hold the stream open until the client
// goes away (or the server stops), to test cancellation.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/json.h"
#include "netclient/serve_test.h"
#include "provider/openai/client.h"

namespace kestrune::agent::testing {

struct ModelReply {
  std::string text;
  std::vector<std::pair<std::string, std::string>> calls;  // tool name, JSON arguments
  bool hang = false;  // send nothing and keep the stream open
};

inline ModelReply Say(std::string text) { return ModelReply{std::move(text), {}, false}; }
inline ModelReply CallTool(std::string name, std::string args) { return ModelReply{"", {{std::move(name), std::move(args)}}, false}; }
inline ModelReply Hang() { return ModelReply{"", {}, true}; }

// The messages of a request body: role and content.
struct WireMessage {
  std::string role;
  std::string content;
};
inline std::vector<WireMessage> Messages(const Json& body) {
  std::vector<WireMessage> out;
  for (const Json& m : body.value("messages", Json::array())) {
    std::string content = m.contains("content") && m["content"].is_string() ? m["content"].get<std::string>() : "";
    out.push_back({m.value("role", ""), std::move(content)});
  }
  return out;
}
// The content of the first user message.
inline std::string FirstUser(const Json& body) {
  for (const auto& m : Messages(body)) {
    if (m.role == "user") return m.content;
  }
  return "";
}
inline std::string LastUser(const Json& body) {
  std::string last;
  for (const auto& m : Messages(body)) {
    if (m.role == "user") last = m.content;
  }
  return last;
}
// The tool names a request offers.
inline std::vector<std::string> OfferedTools(const Json& body) {
  std::vector<std::string> out;
  for (const Json& t : body.value("tools", Json::array())) out.push_back(t["function"].value("name", ""));
  return out;
}

class ModelServer {
 public:
  using Responder = std::function<ModelReply(const Json& body)>;

  explicit ModelServer(Responder responder) : responder_(std::move(responder)) {
    server_.Post(".*", [this](const httplib::Request& req, httplib::Response& res) { Handle(req, res); });
    // One request per connection: no idle keep-alive connection holds a server
    // thread (or the server's stop) after the client is done.
    server_.set_keep_alive_max_count(1);
    port_ = serving_.Start();
  }
  ~ModelServer() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    serving_.Stop();
  }

  provider::ProviderPtr Provider() const {
    provider::Config c;
    c.name = "loopback";
    c.base_url = "http://127.0.0.1:" + std::to_string(port_) + "/v1/";
    c.model = "m";
    c.api_key = "sk-test";
    return *provider::openai::New(c);
  }

  std::vector<Json> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Requests still held open by hanging replies.
  int Hanging() const { return hanging_.load(); }

 private:
  static std::string Data(const Json& payload) { return "data: " + MustMarshal(payload) + "\n\n"; }
  static std::string Stream(const ModelReply& r) {
    std::string out;
    if (!r.text.empty())
      out += Data({{"choices", Json::array({{{"delta", {{"content", r.text}}}, {"finish_reason", nullptr}}})}});
    for (size_t i = 0; i < r.calls.size(); ++i) {
      Json call = {{"index", i},
                   {"id", "call_" + std::to_string(i)},
                   {"type", "function"},
                   {"function", {{"name", r.calls[i].first}, {"arguments", r.calls[i].second}}}};
      out += Data({{"choices", Json::array({{{"delta", {{"tool_calls", Json::array({call})}}}}})}});
    }
    std::string finish = r.calls.empty() ? "stop" : "tool_calls";
    out += Data({{"choices", Json::array({{{"delta", Json::object()}, {"finish_reason", finish}}})},
                 {"usage", {{"prompt_tokens", 10}, {"completion_tokens", 2}, {"total_tokens", 12}}}});
    return out + "data: [DONE]\n\n";
  }

  void Handle(const httplib::Request& req, httplib::Response& res) {
    Json body = Json::parse(req.body, nullptr, false);
    {
      std::lock_guard lock(mu_);
      requests_.push_back(body);
    }
    ModelReply reply = responder_(body);
    if (!reply.hang) {
      res.set_content(Stream(reply), "text/event-stream");
      return;
    }
    res.set_chunked_content_provider("text/event-stream", [this](size_t, httplib::DataSink& sink) {
      hanging_.fetch_add(1);
      std::unique_lock lock(mu_);
      while (!stopping_ && sink.is_writable()) cv_.wait_for(lock, std::chrono::milliseconds(10));
      hanging_.fetch_sub(1);
      return false;
    });
  }

  Responder responder_;
  httplib::Server server_;
  int port_ = 0;
  testpeers::ServeThread serving_{server_};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<Json> requests_;
  std::atomic<int> hanging_{0};
};

}  // namespace kestrune::agent::testing
