#include "platform/shell/loopback.h"

#include <httplib.h>

#include <cctype>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "base/random.h"
#include "netclient/serve_test.h"

namespace kestrune::shell {

struct LoopbackBridge::Impl {
  Methods methods;
  Handler assets;
  httplib::Server server;
  // Stopping before the accept loop began would otherwise leave the loop running and
  // the destructor waiting on it for ever.
  testpeers::ServeThread serving{server};
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> events;  // "data: ...\n\n" records
  bool stopping = false;

  // Streams records from the first; ends when the bridge stops or the reader leaves.
  bool StreamFrom(size_t& next, httplib::DataSink& sink) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return stopping || next < events.size(); });
    if (stopping) {
      sink.done();
      return false;
    }
    while (next < events.size()) {
      const std::string record = events[next++];
      lock.unlock();
      if (!sink.write(record.data(), record.size())) return false;
      lock.lock();
    }
    return true;
  }

  void Routes(const std::string& prefix) {
    // httplib compresses every text answer with brotli at its slowest setting when the
    // client accepts it, which costs more than a second of CPU for the page's script
    // and tens of milliseconds for each call's answer. The window's scheme hands the
    // page its bytes as they are, and so does this transport. The request a handler
    // gets is httplib's own object, not a constant, so its headers may change before
    // the answer is written.
    server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
      const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
      return httplib::Server::HandlerResponse::Unhandled;
    });
    auto cors = [](httplib::Response& res) { res.set_header("Access-Control-Allow-Origin", "*"); };
    server.Post(prefix + "/call", [this, cors](const httplib::Request& req, httplib::Response& res) {
      cors(res);
      res.set_content(Dispatch(methods, Context::Background(), req.body), "application/json");
    });
    server.Get(prefix + "/events", [this, cors](const httplib::Request&, httplib::Response& res) {
      cors(res);
      res.set_header("Cache-Control", "no-store");
      auto next = std::make_shared<size_t>(0);
      res.set_chunked_content_provider("text/event-stream", [this, next](size_t, httplib::DataSink& sink) {
        return StreamFrom(*next, sink);
      });
    });
    if (!assets) return;
    auto serve = [this](const httplib::Request& req, httplib::Response& res) {
      Request r{req.method, req.path, {}, {}};
      for (const auto& [name, value] : req.headers) r.headers.emplace_back(name, value);
      Response answer = assets(r);
      res.status = answer.status;
      std::string type = HeaderValue(answer.headers, "Content-Type");
      for (const auto& [name, value] : answer.headers)
        if (!EqualFoldASCII(name, "Content-Type") && !EqualFoldASCII(name, "Content-Length"))
          res.set_header(name, value);
      if (!answer.body.empty() || !type.empty()) res.set_content(answer.body, type);
    };
    server.Get("/.*", serve);
    server.Post("/.*", serve);
    server.Put("/.*", serve);
    server.Delete("/.*", serve);
    server.Patch("/.*", serve);
  }

  static bool EqualFoldASCII(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
        return false;
    return true;
  }
};

LoopbackBridge::LoopbackBridge(Methods methods) : impl_(std::make_unique<Impl>()) {
  impl_->methods = std::move(methods);
}

LoopbackBridge::~LoopbackBridge() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  impl_->serving.Stop();
}

void LoopbackBridge::ServeAssets(Handler assets) {
  impl_->assets = std::move(assets);
}

Result<std::string> LoopbackBridge::Start() {
  // The token keeps other local programs away from the bound methods.
  std::string prefix = "/" + RandomHex(16);
  impl_->Routes(prefix);
  const int port = impl_->serving.Start("127.0.0.1");
  if (port <= 0) return Fail(Error::New("loopback bridge: cannot listen on 127.0.0.1"));
  return "http://127.0.0.1:" + std::to_string(port) + prefix;
}

Error LoopbackBridge::Emit(std::string_view event, const Json& payload) {
  EncodedEvent encoded = TRY(EncodeEvent(event, payload));
  std::string record = "data: [";
  AppendJsonString(record, encoded.name);
  record += ',' + encoded.payload + "]\n\n";
  {
    std::lock_guard lock(impl_->mu);
    impl_->events.push_back(std::move(record));
  }
  impl_->cv.notify_all();
  return {};
}

}  // namespace kestrune::shell
