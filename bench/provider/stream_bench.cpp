// Streaming throughput of the chat client: a loopback server sends a 5 MB reply as
// server-sent events of small text deltas. The client's stream (SSE bytes to Chunks
// on the channel) runs beside a plain line-by-line read of the same bytes, so the
// difference is the cost of turning events into chunks.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <thread>

#include "base/json.h"
#include "netclient/http.h"
#include "provider/openai/client.h"

namespace {

using namespace kestrune;

constexpr size_t kReplyBytes = 5u << 20;

struct Fixture {
  std::string body;
  size_t events = 0;
  httplib::Server server;
  std::thread thread;
  int port = 0;

  Fixture() {
    const std::string delta = "word word word ";  // a typical small delta
    std::string event = "data: " +
                        MustMarshal(Json{{"choices", Json::array({Json{{"delta", Json{{"content", delta}}},
                                                                       {"finish_reason", nullptr}}})}}) +
                        "\n\n";
    while (body.size() < kReplyBytes) {
      body += event;
      ++events;
    }
    body += "data: " +
            MustMarshal(Json{
                {"choices", Json::array({Json{{"delta", Json::object()}, {"finish_reason", "stop"}}})}}) +
            "\n\n";
    body += "data: [DONE]\n\n";
    auto handler = [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/event-stream", [this](size_t, httplib::DataSink& sink) {
        constexpr size_t kPiece = 16 << 10;
        for (size_t off = 0; off < body.size(); off += kPiece) {
          if (!sink.write(body.data() + off, std::min(kPiece, body.size() - off))) return false;
        }
        sink.done();
        return true;
      });
    };
    server.Post(".*", handler);
    server.Get(".*", handler);
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Fixture() {
    server.stop();
    thread.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
};

Fixture& TheFixture() {
  static Fixture* f = new Fixture();
  return *f;
}

void BM_ClientStreamToChunks(benchmark::State& state) {
  Fixture& f = TheFixture();
  provider::Config config;
  config.name = "bench";
  config.base_url = f.url() + "/v1";
  config.model = "m";
  auto client = *provider::openai::NewClient(config);
  provider::Request req;
  provider::Message m;
  m.role = "user";
  m.content = "go";
  req.messages = {m};
  size_t chunks = 0;
  for (auto _ : state) {
    auto stream = client->Stream(Context::Background(), req);
    if (!stream) {
      state.SkipWithError(stream.error().Text().c_str());
      return;
    }
    while (auto c = (*stream)->Recv(Context::Background())) {
      benchmark::DoNotOptimize(c->text.data());
      ++chunks;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(chunks));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.body.size()));
  state.counters["chunks_per_reply"] = static_cast<double>(chunks) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ClientStreamToChunks)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RawLinesOnly(benchmark::State& state) {
  Fixture& f = TheFixture();
  netclient::Client http;
  netclient::Request req;
  req.url = f.url() + "/raw";
  size_t lines = 0;
  std::string line;
  for (auto _ : state) {
    auto resp = http.Do(Context::Background(), req);
    if (!resp) {
      state.SkipWithError(resp.error().Text().c_str());
      return;
    }
    for (;;) {
      auto more = resp->ReadLine(&line);
      if (!more || !*more) break;
      benchmark::DoNotOptimize(line.data());
      ++lines;
    }
  }
  // One event is a data line and a blank line: count events to compare per chunk.
  state.SetItemsProcessed(static_cast<int64_t>(lines / 2));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.body.size()));
}
BENCHMARK(BM_RawLinesOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
