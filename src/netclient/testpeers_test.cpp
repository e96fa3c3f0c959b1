// The loopback peers themselves: a test that starts one and stops it at once, or never
// reaches it, must not hang.
#include "netclient/testpeers_test.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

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

// A listening socket of this process's own on ip:port, bound as another test's server
// binds a number it picked (SO_REUSEADDR, as the proxies do); -1 when refused.
int TakePort(int port, bool reuse, const std::string& ip = "127.0.0.1") {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  if (reuse) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, ip.c_str(), &addr.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 4) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The proxies bind a number given to them, after the test chose it: meanwhile it must
// go to no one else, and should another listener hold it anyway, the proxy is not
// taken to be there because something answers on its port.
TEST(TestPeers, AProxysPortIsHeldForItAndOnlyItsOwnListenerMakesItReady) {
  // On loopback, and on the machine's other address where a test reaches it through a
  // proxy (whose servers bind that address alone).
  std::vector<std::string> addresses{"127.0.0.1"};
  if (auto host = FindProxiedHost(); host && host->ip != addresses[0]) addresses.push_back(host->ip);
  for (const std::string& ip : addresses) {
    SCOPED_TRACE(ip);
    ReservedPort reserved(ip);
    // Binds of port 0 to the address or to every address are never given a held port, a
    // plain bind of its number fails, and a connection to it is refused.
    for (const std::string& bind_ip : {ip, std::string("0.0.0.0")}) {
      std::vector<int> others;
      for (int i = 0; i < 64; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        ASSERT_EQ(inet_pton(AF_INET, bind_ip.c_str(), &addr.sin_addr), 1);
        socklen_t len = sizeof addr;
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
        EXPECT_NE(ntohs(addr.sin_port), reserved.port()) << bind_ip;
        others.push_back(fd);
      }
      for (int fd : others) close(fd);
    }
    EXPECT_EQ(TakePort(reserved.port(), false, ip), -1) << "a held port was bound again";
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(reserved.port()));
    inet_pton(AF_INET, ip.c_str(), &addr.sin_addr);
    EXPECT_NE(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(errno, ECONNREFUSED);
    close(fd);
  }
  for (const bool stranger : {false, true}) {
    SCOPED_TRACE(stranger ? "another listener took the port first" : "the port is the proxy's");
    auto dir = TempDir();
    auto reserved = std::make_unique<ReservedPort>();
    const int port = reserved->port();
    const int taken = stranger ? TakePort(port, true) : -1;
    if (stranger) {
      ASSERT_GE(taken, 0);
    }
    auto proxy = StartTinyproxy(dir, "", "", std::move(reserved));
    // A connect to the port reaches the stranger's listener either way.
    EXPECT_EQ(proxy->ready(), !stranger);
    EXPECT_EQ(proxy->port(), port);
    if (taken >= 0) close(taken);
    std::filesystem::remove_all(dir);
  }
}

// A held port is an address nothing answers at until the program it is held for binds
// it: a server of cpp-httplib's, which sets SO_REUSEPORT alone and binds every address
// (the bots' webhook does), binds it by number and is reached there.
TEST(TestPeers, AHeldPortRefusesUntilAnHttplibServerBindsIt) {
  ReservedPort reserved;
  httplib::Client client("127.0.0.1", reserved.port());
  auto refused = client.Get("/");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), httplib::Error::Connection);
  httplib::Server server;
  server.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("here", "text/plain"); });
  ASSERT_TRUE(server.bind_to_port("0.0.0.0", reserved.port()));
  std::jthread serving([&] { server.listen_after_bind(); });
  auto reached = client.Get("/");
  ASSERT_TRUE(reached) << httplib::to_string(reached.error());
  EXPECT_EQ(reached->body, "here");
  server.stop();
}

}  // namespace
}  // namespace kestrune::testpeers
