// The loopback peers themselves: a test that starts one and stops it at once, or never
// reaches it, must not hang.
#include "netclient/testpeers_test.h"

#include <gtest/gtest.h>

namespace kestrune::testpeers {
namespace {

TEST(TestPeers, ServerStartedAndStoppedAtOnceNeverHangs) {
  for (int i = 0; i < 2000; ++i) {
    HttpServer server;
    // The race is between the loop's start and the stop; the pool's workers, one per
    // core by default, serve no request here and only made each round start and join
    // a dozen threads.
    server.server.new_task_queue = [] { return new httplib::ThreadPool(1); };
    server.Start();
    ASSERT_GT(server.port(), 0) << "round " << i;
    server.Stop();
  }
}

TEST(TestPeers, ServerStoppedWithoutStartAndTwice) {
  HttpServer never_started;
  never_started.Stop();
  HttpServer twice;
  twice.Start();
  twice.Stop();
  twice.Stop();
}

TEST(TestPeers, RawServerUnreachedOrHeldBySilentClientEndsAtOnce) {
  { RawServer unreached({"HTTP/1.1 200 OK\r\n\r\n"}); }
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  {
    RawServer held({"HTTP/1.1 200 OK\r\n\r\n"});
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(held.port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (held.accepted.load() == 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_GT(held.accepted.load(), 0) << "the server never accepted the connection";
  }  // the client still sends nothing
  close(fd);
}

}  // namespace
}  // namespace kestrune::testpeers
