#include "netclient/public_address.h"

#include <gtest/gtest.h>

namespace kestrune::netclient {
namespace {

TEST(IsPublicAddress, Ranges) {
  struct Case {
    std::string_view ip;
    bool is_public;
  } cases[] = {
      {"8.8.8.8", true},          {"1.1.1.1", true},           {"100.64.0.1", true},
      {"172.32.0.1", true},       {"2001:4860::8888", true},   {"::ffff:8.8.8.8", true},
      {"127.0.0.1", false},       {"127.255.0.9", false},      {"::1", false},
      {"::ffff:127.0.0.1", false}, {"10.0.0.5", false},        {"172.16.0.1", false},
      {"172.31.255.255", false},  {"192.168.1.10", false},     {"fc00::1", false},
      {"fdab::1", false},         {"169.254.169.254", false},  {"fe80::1%eth0", false},
      {"224.0.0.1", false},       {"239.1.2.3", false},        {"ff02::1", false},
      {"ff0e::1", false},         {"0.0.0.0", false},          {"::", false},
      {"::ffff:10.1.2.3", false}, {"", false},                 {"localhost", false},
      {"not an address", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsPublicAddress(c.ip), c.is_public) << c.ip;
}

TEST(PublicDialGuard, PinsTheFirstAllowedAddress) {
  const Error refusal = Error::New("only private");
  auto resolve = [](const std::string& host) -> Result<std::vector<std::string>> {
    if (host == "mixed.test") return std::vector<std::string>{"10.0.0.5", "203.0.113.7", "198.51.100.1"};
    if (host == "private.test") return std::vector<std::string>{"192.168.1.10", "::1"};
    return Fail(Error::New("no such host"));
  };
  auto guard = PublicDialGuard(resolve, IsPublicAddress, refusal);
  const auto pin = [&](const std::string& url, std::optional<URL> proxy = std::nullopt) {
    auto parsed = ParseURL(url);
    EXPECT_TRUE(parsed);
    auto got = guard.pin(*parsed, proxy);
    return got ? "pin " + *got : got.error().Text();
  };
  const auto proxy = ParseURL("http://127.0.0.1:3128");
  EXPECT_EQ(pin("http://mixed.test/x"), "pin 203.0.113.7");
  EXPECT_EQ(pin("http://private.test/x"), "only private");
  EXPECT_EQ(pin("http://unknown.test/x"), "no such host");
  EXPECT_EQ(pin("http://017700000001/x"), "only private");  // 127.0.0.1 in octal
  EXPECT_EQ(pin("http://[::ffff:7f00:1]/x"), "only private");
  EXPECT_EQ(pin("http://8.8.8.8/x"), "pin ");
  EXPECT_EQ(pin("http://private.test/x", *proxy), "pin ");  // the proxy resolves names
  EXPECT_EQ(pin("http://10.0.0.5/x", *proxy), "only private");
  auto target = ParseURL("http://mixed.test/x");
  EXPECT_EQ(guard.dial(*target, std::nullopt, "10.0.0.5").Text(), "only private");
  EXPECT_FALSE(guard.dial(*target, std::nullopt, "203.0.113.7"));
  EXPECT_FALSE(guard.dial(*target, *proxy, "127.0.0.1"));  // the proxy's own address
}

}  // namespace
}  // namespace kestrune::netclient
