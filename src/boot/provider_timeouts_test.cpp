// The network limits a session sets reach both kinds of model client: a peer on
// loopback that never answers, answers headers and then goes silent, or never lets
// the connection in, is given up on after the configured time, not the defaults.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "boot/provider_client.h"
#include "provider/anthropic/client.h"
#include "provider/openai/client.h"
#include "provider/retry.h"

namespace kestrune::boot {
namespace {

using namespace std::chrono_literals;

int listenLoopback(int backlog, int* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd, backlog) != 0) return -1;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return fd;
}

// Reads each request and then either says nothing or sends a streamed reply's
// headers and nothing after; connections stay open until the server ends.
class StallingServer {
 public:
  explicit StallingServer(bool send_headers) : send_headers_(send_headers) {
    fd_ = listenLoopback(16, &port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~StallingServer() {
    stop_ = true;
    thread_.join();
    for (int c : conns_) close(c);
    close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      conns_.push_back(c);
      pollfd q{c, POLLIN, 0};
      char buf[8192];
      if (poll(&q, 1, 2000) > 0) (void)!recv(c, buf, sizeof buf, 0);
      if (send_headers_) {
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n";
        (void)!send(c, head.data(), head.size(), MSG_NOSIGNAL);
      }
    }
  }
  bool send_headers_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::vector<int> conns_;
  std::thread thread_;
};

// A listener whose accept queue is full and never drained: the kernel drops further
// connection attempts, so a dial hangs until the client's own limit.
class FullBacklog {
 public:
  FullBacklog() {
    fd_ = listenLoopback(0, &port_);
    for (int i = 0; i < 4; ++i) {
      int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<uint16_t>(port_));
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      (void)!connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      fillers_.push_back(c);
    }
  }
  ~FullBacklog() {
    for (int c : fillers_) close(c);
    close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

// The first error a stream gives, from the call or from its chunks.
std::string streamError(provider::Provider& p) {
  provider::Request req;
  provider::Message m;
  m.role = "user";
  m.content = "hi";
  req.messages.push_back(m);
  // Retries of a failed request follow at once: each try still waits its limit.
  provider::RetryPolicy quick;
  quick.wait = [](const Context& ctx, provider::Duration) { return ctx.Done(); };
  quick.jitter = [] { return provider::Duration::zero(); };
  const Context ctx = provider::WithRetryPolicy(Context::Background(), quick);
  auto stream = p.Stream(ctx, req);
  if (!stream) return stream.error().Text();
  std::string err;
  while (auto chunk = (*stream)->Recv(ctx)) {
    if (chunk->type == provider::ChunkType::kError && err.empty()) err = chunk->err.Text();
  }
  return err;
}

config::ProviderEntry entryFor(const std::string& kind, const std::string& url) {
  provider::openai::RegisterKind();
  provider::anthropic::RegisterKind();
  config::ProviderEntry e;
  e.name = "p";
  e.kind = kind;
  e.base_url = kind == "openai" ? url + "/v1" : url;
  e.model = "m";
  return e;
}

// Each limit cut short for both client kinds; each case ends within a few of those
// short limits, below the shortest default.
TEST(ProviderTimeoutsTest, ConfiguredLimitsEndStalledExchanges) {
  struct Case {
    const char* name;
    provider::Timeouts timeouts;
    bool headers;  // the server answers with headers before going silent
    bool refuse;   // connections never get in
    std::string want;
  };
  const std::vector<Case> cases = {
      {"idle",
       {.idle = 150ms},
       true,
       false,
       "p: stream stalled — no data for 150ms, connection likely dropped"},
      {"header", {.response_header = 150ms}, false, false, "timeout awaiting response headers"},
      {"connect", {.connect = 150ms}, false, true, "timeout"},
  };
  for (const char* kind : {"openai", "anthropic"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(kind) + " " + c.name);
      std::optional<StallingServer> server;
      std::optional<FullBacklog> full;
      if (c.refuse) {
        full.emplace();
      } else {
        server.emplace(c.headers);
      }
      const std::string url = c.refuse ? full->url() : server->url();
      auto p = NewProviderWithProxy(entryFor(kind, url), {}, c.timeouts);
      ASSERT_TRUE(p.has_value()) << p.error().Text();
      const auto start = std::chrono::steady_clock::now();
      const std::string err = streamError(**p);
      const auto took = std::chrono::steady_clock::now() - start;
      EXPECT_NE(strings::ToLower(err).find(c.want), std::string::npos) << err;
      // Every try of the request ends at the short limit: at the defaults (120 s of
      // silence or for the headers, 30 s for the dial, or none) a single try would
      // take longer than all of them together, also on a loaded two-core machine,
      // where the tries of one case took up to 14 s.
      EXPECT_LT(took, 30s);
    }
  }
}

}  // namespace
}  // namespace kestrune::boot
