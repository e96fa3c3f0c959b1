// A model service on loopback for the streaming clients' tests: a cpp-httplib server
// that answers each request with the next scripted reply (a status and a body, or a
// server-sent event stream written piece by piece that may end normally, break off
// without its last chunk, or go silent), and records what it was sent.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "netclient/serve_test.h"
#include "provider/provider.h"

namespace kestrune::provider::testing {

struct Reply {
  // kStall breaks the body off at Release or at the end of the server; kHold writes
  // its last piece only at Release, for a model that answers when the test says so.
  enum class End { kFinish, kCut, kStall, kHold };
  int status = 200;
  std::string content_type = "text/event-stream";
  std::string body;                 // the whole body, for non-stream replies
  std::vector<std::string> pieces;  // a stream, written and flushed one by one
  End end = End::kFinish;
  std::map<std::string, std::string> headers;
};

// One "data: <payload>" event.
inline std::string Data(std::string_view payload) {
  return "data: " + std::string(payload) + "\n\n";
}

// The exact bytes of a fixture file; empty when it cannot be read.
inline std::string FixtureBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The ways a replay writes a body: whole, split in two at every byte boundary, and
// one byte per write. Each write is flushed on its own, so the reader meets every
// cut a network could make, inside a line, a multi-byte character or an escape.
inline std::vector<std::vector<std::string>> EveryCut(std::string_view bytes) {
  std::vector<std::vector<std::string>> out;
  out.push_back({std::string(bytes)});
  for (size_t k = 1; k < bytes.size(); ++k)
    out.push_back({std::string(bytes.substr(0, k)), std::string(bytes.substr(k))});
  std::vector<std::string> single;
  for (char c : bytes) single.emplace_back(1, c);
  out.push_back(std::move(single));
  return out;
}

struct Received {
  std::string method;
  std::string path;
  std::string body;
  httplib::Headers headers;  // names compare case-insensitively
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

class SSEServer {
 public:
  SSEServer() {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) { Handle(req, res); };
    // Each piece goes out at once: a replay that splits a stream in small writes
    // would otherwise wait for the peer's delayed acknowledgement at every split.
    server_.set_tcp_nodelay(true);
    server_.Post(".*", handler);
    server_.Get(".*", handler);
    port_ = serving_.Start();
  }
  ~SSEServer() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
    serving_.Stop();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Lets every stalled or held reply go on (and every later one at once).
  void Release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }

  // Replies are used in order; the last one answers every further request.
  void Push(Reply r) {
    std::lock_guard lock(mu_);
    replies_.push_back(std::move(r));
  }
  void PushStream(std::vector<std::string> pieces, Reply::End end = Reply::End::kFinish) {
    Reply r;
    r.pieces = std::move(pieces);
    r.end = end;
    Push(std::move(r));
  }

  // Drops the replies not yet used (the repeating last one included) for these.
  void Script(std::vector<Reply> replies) {
    std::lock_guard lock(mu_);
    replies_.assign(replies.begin(), replies.end());
  }

  std::vector<Received> received() const {
    std::lock_guard lock(mu_);
    return received_;
  }
  size_t count() const {
    std::lock_guard lock(mu_);
    return received_.size();
  }
  // Waits until n requests have come in, for a test that acts once the model was asked;
  // false if they did not within a minute, far past any loaded machine's delay.
  bool AwaitCount(size_t n) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::minutes(1), [&] { return received_.size() >= n; });
  }

 private:
  void Handle(const httplib::Request& req, httplib::Response& res) {
    Reply reply;
    {
      std::lock_guard lock(mu_);
      Received r{req.method, req.path, req.body, {}};
      for (const auto& [k, v] : req.headers) r.headers.emplace(k, v);
      received_.push_back(std::move(r));
      cv_.notify_all();
      if (replies_.empty()) {
        res.status = 500;
        return;
      }
      reply = replies_.front();
      if (replies_.size() > 1) replies_.pop_front();
    }
    res.status = reply.status;
    for (const auto& [k, v] : reply.headers) res.set_header(k, v);
    if (reply.pieces.empty() && reply.end == Reply::End::kFinish) {
      res.set_content(reply.body, reply.content_type);
      return;
    }
    res.set_chunked_content_provider(reply.content_type, [this, reply](size_t, httplib::DataSink& sink) {
      auto wait_release = [this] {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return released_; });
      };
      for (size_t i = 0; i < reply.pieces.size(); ++i) {
        // A held reply keeps its last piece back until the test releases it.
        if (reply.end == Reply::End::kHold && i + 1 == reply.pieces.size()) wait_release();
        const auto& piece = reply.pieces[i];
        if (!sink.write(piece.data(), piece.size())) return false;
      }
      if (reply.end == Reply::End::kCut) return false;  // no last chunk: the body breaks off
      if (reply.end == Reply::End::kStall) {
        wait_release();
        return false;
      }
      sink.done();
      return true;
    });
  }

  httplib::Server server_;
  int port_ = 0;
  testpeers::ServeThread serving_{server_};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool released_ = false;
  std::deque<Reply> replies_;
  std::vector<Received> received_;
};

// A client configuration for provider "p" whose model is served by server.
inline Config ClientConfig(const SSEServer& server, std::string model = "m") {
  Config c;
  c.name = "p";
  c.base_url = server.url() + "/v1";
  c.model = std::move(model);
  c.api_key = "sk-1";
  return c;
}

}  // namespace kestrune::provider::testing
