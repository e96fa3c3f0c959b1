#include "netclient/public_address.h"

#include <gtest/gtest.h>

namespace kestrune::netclient {
namespace {

// One row per block, its first and last address where the edge matters, and each
// IPv6 form that carries an IPv4 address.
TEST(IsPublicAddress, EverySpecialPurposeBlockIsRefused) {
  struct Case {
    std::string_view ip;
    bool is_public;
  } cases[] = {
      // public, both families
      {"8.8.8.8", true}, {"1.1.1.1", true}, {"93.184.216.34", true}, {"223.255.255.255", true},
      {"100.63.255.255", true}, {"100.128.0.0", true}, {"172.15.255.255", true}, {"172.32.0.1", true},
      {"192.0.1.255", true}, {"198.17.255.255", true}, {"198.20.0.0", true}, {"11.0.0.0", true},
      {"2001:4860::8888", true}, {"2606:4700::1111", true}, {"2a00:1450:4001::1", true},
      {"::ffff:8.8.8.8", true}, {"64:ff9b::808:808", true}, {"2002:808:808::1", true},
      // loopback, private, link-local, unspecified, multicast
      {"127.0.0.1", false}, {"127.255.0.9", false}, {"::1", false}, {"10.0.0.5", false},
      {"172.16.0.1", false}, {"172.31.255.255", false}, {"192.168.1.10", false}, {"fc00::1", false},
      {"fdab::1", false}, {"169.254.169.254", false}, {"fe80::1%eth0", false}, {"febf::1", false},
      {"224.0.0.1", false}, {"239.1.2.3", false}, {"ff02::1", false}, {"ff0e::1", false},
      {"0.0.0.0", false}, {"::", false},
      // the rest of "this network", shared, protocol, documentation, benchmarking, reserved
      {"0.1.2.3", false}, {"0.255.255.255", false}, {"100.64.0.1", false}, {"100.127.255.255", false},
      {"192.0.0.8", false}, {"192.0.2.1", false}, {"192.88.99.1", false}, {"198.18.0.1", false},
      {"198.19.255.255", false}, {"198.51.100.7", false}, {"203.0.113.7", false}, {"240.0.0.1", false},
      {"250.1.2.3", false}, {"255.255.255.255", false},
      {"fec0::1", false}, {"100::1", false}, {"2001::1", false}, {"2001:db8::1", false}, {"3fff::1", false},
      {"5f00::1", false}, {"64:ff9b:1::1", false},
      // IPv4 inside IPv6: mapped, compatible, NAT64 and 6to4 forms of private addresses
      {"::ffff:127.0.0.1", false}, {"::ffff:10.1.2.3", false}, {"::ffff:169.254.169.254", false},
      {"::127.0.0.1", false}, {"::10.0.0.1", false}, {"::192.168.0.1", false},
      {"64:ff9b::7f00:1", false}, {"64:ff9b::a00:5", false}, {"64:ff9b::c0a8:10a", false},
      {"2002:7f00:1::", false}, {"2002:a00:5::1", false}, {"2002:c0a8:10a::", false}, {"2002:a9fe:a9fe::", false},
      // no address at all
      {"", false}, {"localhost", false}, {"not an address", false}, {"127.0.0.1:80", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsPublicAddress(c.ip), c.is_public) << c.ip;
}

TEST(PublicDialGuard, PinsTheFirstAllowedAddress) {
  const Error refusal = Error::New("only private");
  auto resolve = [](const std::string& host) -> Result<std::vector<std::string>> {
    if (host == "mixed.test") return std::vector<std::string>{"10.0.0.5", "93.184.216.34", "151.101.1.69"};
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
  EXPECT_EQ(pin("http://mixed.test/x"), "pin 93.184.216.34");
  EXPECT_EQ(pin("http://private.test/x"), "only private");
  EXPECT_EQ(pin("http://unknown.test/x"), "no such host");
  EXPECT_EQ(pin("http://017700000001/x"), "only private");  // 127.0.0.1 in octal
  EXPECT_EQ(pin("http://[::ffff:7f00:1]/x"), "only private");
  EXPECT_EQ(pin("http://8.8.8.8/x"), "pin ");
  EXPECT_EQ(pin("http://private.test/x", *proxy), "pin ");  // the proxy resolves names
  EXPECT_EQ(pin("http://10.0.0.5/x", *proxy), "only private");
  auto target = ParseURL("http://mixed.test/x");
  EXPECT_EQ(guard.dial(*target, std::nullopt, "10.0.0.5").Text(), "only private");
  EXPECT_FALSE(guard.dial(*target, std::nullopt, "93.184.216.34"));
  EXPECT_FALSE(guard.dial(*target, *proxy, "127.0.0.1"));  // the proxy's own address
}

}  // namespace
}  // namespace kestrune::netclient
