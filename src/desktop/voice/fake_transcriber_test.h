// A transcription service on loopback for the voice tests: it parses each request's
// multipart body as a real server would, keeps what arrived, and answers as told.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "netclient/serve_test.h"

namespace kestrune::desktop::voice::testing {

struct ReceivedPart {
  std::string content;
  std::string filename;
  std::string content_type;
};

struct Received {
  std::string path;
  httplib::Headers headers;
  std::multimap<std::string, ReceivedPart> parts;
  std::string body;  // as it came, before parsing
};

class FakeTranscriber {
 public:
  FakeTranscriber() {
    server_.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      {
        // A held answer waits for Release, or gives up after a while so no test hangs.
        std::unique_lock lock(mu_);
        released_.wait_for(lock, std::chrono::seconds(60), [this] { return !held_; });
      }
      Received got{req.path, req.headers, {}, req.body};
      for (const auto& [name, part] : req.files)
        got.parts.emplace(name, ReceivedPart{part.content, part.filename, part.content_type});
      std::lock_guard lock(mu_);
      received_.push_back(std::move(got));
      res.status = status_;
      res.set_content(answer_, "application/json");
    });
    port_ = serving_.Start();
  }
  ~FakeTranscriber() {
    Release();
    serving_.Stop();
  }

  // "http://127.0.0.1:<port>" + path.
  std::string URL(const std::string& path = "/v1") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  void Answer(int status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    answer_ = std::move(body);
  }

  // Answers wait until Release.
  void Hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      held_ = false;
    }
    released_.notify_all();
  }

  std::vector<Received> Requests() {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  httplib::Server server_;
  testpeers::ServeThread serving_{server_};
  int port_ = -1;
  std::mutex mu_;
  std::condition_variable released_;
  bool held_ = false;
  int status_ = 200;
  std::string answer_ = R"({"text":"  hello there  "})";
  std::vector<Received> received_;
};

// The value of the one part of that name, or "<absent>".
inline std::string PartValue(const Received& got, const std::string& name) {
  auto it = got.parts.find(name);
  return it == got.parts.end() ? "<absent>" : it->second.content;
}

}  // namespace kestrune::desktop::voice::testing
