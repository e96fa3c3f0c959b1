// Many tasks sending over one client at once, each also closing a response from
// another task: the kept connections are shared safely. Runs under ThreadSanitizer
// too (make tsan).
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "netclient/http.h"
#include "netclient/testpeers_test.h"

// The test server's library is not built for ThreadSanitizer, which then misreads
// its own thread hand-offs as races; what is checked here is the client.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libcpp-httplib.so\n";
}

namespace kestrune::netclient {
namespace {

TEST(ConnectionPool, ManyTasksOverOneClient) {
  testpeers::HttpServer s;  // first, so it stops after the client has closed its connections
  s.server.Get("/port", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(std::to_string(req.remote_port), "text/plain");
  });
  s.Start();
  ProxySettings off;
  off.mode = "off";
  const Client client = *NewHTTPClient({}, {}, {}, {}, false, off);

  // The server gives every open connection a thread of its own and has few, so the
  // tasks are fewer than its threads.
  constexpr int kTasks = 4, kEach = 10;
  std::vector<std::string> ports(kTasks * kEach);
  {
    std::vector<std::jthread> tasks;
    for (int t = 0; t < kTasks; ++t) {
      tasks.emplace_back([&, t] {
        Request req;
        req.url = s.URL("/port");
        for (int i = 0; i < kEach; ++i) {
          auto resp = client.Do(Context::Background(), req);
          std::string& out = ports[static_cast<size_t>(t * kEach + i)];
          if (!resp) {
            out = "error: " + resp.error().Text();
            continue;
          }
          if (i % 3 == 2) {  // given up from another task before it is read
            std::jthread([closer = resp->Closer()] { closer(); }).join();
            out = "closed";
            continue;
          }
          auto body = resp->ReadAll();
          out = body ? *body : "error: " + body.error().Text();
        }
      });
    }
  }
  std::set<std::string> distinct(ports.begin(), ports.end());
  distinct.erase("closed");
  for (const auto& p : distinct) EXPECT_FALSE(p.starts_with("error")) << p;
  // Connections were kept and shared out again: far fewer than one per request.
  EXPECT_LT(distinct.size(), static_cast<size_t>(kTasks * kEach) / 2);
}

}  // namespace
}  // namespace kestrune::netclient
