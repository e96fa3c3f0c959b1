/*
 * Tests the guard from its parts up to a whole client: the range check and the host reading
 * through tables of inputs and expected results, then a guarded client used by several threads
 * against a local server. That last test supplies its own resolver and counts dials through the
 * base transport's guard, so it depends on no outside name lookup.
 */
#include "netclient/fetch_guard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "netclient/testpeers_test.h"

namespace kestrune::netclient {
namespace {

TEST(BlockedFetchIP, Ranges) {
  struct Case {
    std::string_view ip;
    bool blocked;
  } cases[] = {
      {"10.1.2.3", true},
      {"172.16.0.1", true},
      {"172.31.255.255", true},
      {"172.32.0.1", false},
      {"192.168.1.10", true},
      {"169.254.169.254", true},
      {"224.0.0.251", true},
      {"224.0.1.1", false},
      {"0.0.0.0", true},
      {"100.64.0.1", true},
      {"100.127.255.255", true},
      {"100.128.0.1", false},
      {"127.0.0.1", false},
      {"8.8.8.8", false},
      {"::1", false},
      {"::", true},
      {"fc00::1", true},
      {"fdff::1", true},
      {"fe80::1%eth0", true},
      {"febf::1", true},
      {"fec0::1", false},
      {"ff02::1", true},
      {"ff12::1", true},
      {"ff05::1", false},
      {"::ffff:10.0.0.1", true},
      {"::ffff:127.0.0.1", false},
      {"64:ff9b::c0a8:10a", true},
      {"64:ff9b::808:808", false},
      {"2002:a9fe:a9fe::1", true},
      {"2002:808:808::1", false},
      {"2001:db8::1", false},
      {"not an ip", false},
      {"::10.0.0.1", true},
      {"::a9fe:a9fe", true},
      {"::8.8.8.8", false},
  };
  for (const auto& c : cases) EXPECT_EQ(blockedFetchIP(c.ip), c.blocked) << c.ip;
}

TEST(HostIP, ReadsEveryNumericSpelling) {
  struct Case {
    std::string_view host;
    std::optional<std::string> ip;
  } cases[] = {
      {"10.0.0.1", "10.0.0.1"},
      {"10.1", "10.0.0.1"},
      {"10.0.1", "10.0.0.1"},
      {"167772161", "10.0.0.1"},
      {"0xa.0.0.1", "10.0.0.1"},
      {"0XA.0X0.0.01", "10.0.0.1"},
      {"012.0.0.1", "10.0.0.1"},
      {"0", "0.0.0.0"},
      {"0x0.0", "0.0.0.0"},
      {"10.0.0.1.", "10.0.0.1"},
      {"0177.1", "127.0.0.1"},
      {"4294967295", "255.255.255.255"},
      {"::FFFF:10.0.0.1", "::ffff:10.0.0.1"},
      {"fe80::1%eth0", "fe80::1"},
      {"4294967296", std::nullopt},
      {"256.0.0.1", std::nullopt},
      {"10.1.256", "10.1.1.0"},
      {"10.0.0.256", std::nullopt},
      {"1.2.3.4.5", std::nullopt},
      {"08.0.0.1", std::nullopt},
      {"10..1", std::nullopt},
      {"example.com", std::nullopt},
      {"1e100", std::nullopt},
      {"", std::nullopt},
      {"10.0.0.1..", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(HostIP(c.host), c.ip) << c.host;
}

// One guarded client serves many fetches at once, as a tool's calls share it: each
// is judged on its own names, and no refused fetch ever dials.
TEST(GuardedClient, SharedByConcurrentFetches) {
  testpeers::HttpServer http;
  http.server.Get(
      "/page", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  http.Start();
  ASSERT_GT(http.port(), 0);
  // Atomic because the guard runs on whichever thread makes the fetch.
  std::atomic<int> internal_dials{0};
  auto base = std::make_shared<Transport>();
  // GuardedClient calls this only after its own dial check has passed, so a count above zero means
  // an address other than the server's got through.
  base->guard.dial = [&](const URL&, const std::optional<URL>&, const std::string& ip) -> Error {
    if (ip != "127.0.0.1") ++internal_dials;
    return {};
  };
  Client client =
      GuardedClient(Client(base), [](const std::string& host) -> Result<std::vector<std::string>> {
        if (host == "inside.example") return std::vector<std::string>{"10.0.0.5"};
        // Loopback is not a blocked range, which lets the allowed name reach the local server.
        return std::vector<std::string>{"127.0.0.1"};
      });
  std::atomic<int> fetched{0}, refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&, i] {
      for (int n = 0; n < 10; ++n) {
        Request req;
        // Neighbouring values of n alternate the two names, so each thread makes 5 fetches of
        // each: 6 threads give 30 and 30.
        req.url = http.URL("/page", (i + n) % 2 == 0 ? "outside.example" : "inside.example");
        auto resp = client.Do(Context::Background(), req);
        // The refusal is matched by its ending because Client::Do puts the method and URL before
        // it. Any other error raises neither counter and so fails the totals below.
        if (resp) {
          ++fetched;
          resp->Close();
        } else if (resp.error().Text().ends_with(
                       "refusing to fetch internal address inside.example (resolves to 10.0.0.5)")) {
          ++refused;
        }
      }
    });
  }
  // The threads hold references to the client and counters, so they must end before the totals are
  // read and these locals go away.
  for (auto& t : threads) t.join();
  EXPECT_EQ(fetched.load(), 30);
  EXPECT_EQ(refused.load(), 30);
  EXPECT_EQ(internal_dials.load(), 0);
}

}  // namespace
}  // namespace kestrune::netclient
