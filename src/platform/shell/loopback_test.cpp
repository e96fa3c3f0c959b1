/*
 * Runs the bridge on a real loopback port and talks to it with an HTTP client, as a page in a
 * browser would. One test posts call messages and holds the replies against what Dispatch gives
 * for the same table; the other reads the event stream back record by record. Both start the
 * bridge first, since the port and the path prefix are known only from the URL that Start returns.
 */
#include "platform/shell/loopback.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include "base/test_wait.h"
#include "netclient/url.h"

namespace kestrune::shell {
namespace {

Methods TableMethods() {
  Methods m;
  m["Echo"] = [](const Context&, const Json& args) -> Result<Json> { return args.at(0); };
  m["Fail"] = [](const Context&, const Json&) -> Result<Json> { return Fail(Error::New("it broke")); };
  return m;
}

struct Base {
  std::string host;
  int port;
  std::string path;
};

Base Split(const std::string& url) {
  auto u = *netclient::ParseURL(url);
  return Base{u.Hostname(), std::stoi(u.Port()), u.rest};
}

TEST(LoopbackBridge, CallsAnswerAsTheWindowDoes) {
  LoopbackBridge bridge(TableMethods());
  auto url = bridge.Start();
  ASSERT_TRUE(url) << url.error().Text();
  Base base = Split(*url);
  httplib::Client client(base.host, base.port);
  // The 4 MiB echo is decoded and encoded under the sanitizers; on a loaded machine
  // that takes longer than the client's default five seconds.
  client.set_read_timeout(kTestEventWait);
  client.set_write_timeout(kTestEventWait);
  std::string big(4 << 20, 'x');
  std::string messages[] = {
      R"({"name":"Echo","args":["héllo ✓ 😀"]})",
      "{\"name\":\"Echo\",\"args\":[\"a\u2028b</script>\"]}",
      R"({"name":"Echo","args":[{"a":[1,{"b":null}],"c":""}]})",
      R"({"name":"Echo","args":[")" + big + R"("]})",
      R"({"name":"Fail","args":[]})",
      R"({"name":"Missing","args":[]})",
      "not json",
  };
  // A second table, equal to the bridge's own, gives the expected replies, so the failing, missing
  // and malformed calls are compared byte for byte as well.
  Methods same = TableMethods();
  for (const auto& m : messages) {
    auto res = client.Post(base.path + "/call", m, "application/json");
    ASSERT_TRUE(res) << m.substr(0, 60);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, Dispatch(same, Context::Background(), m)) << m.substr(0, 60);
  }
  // Without the token there is nothing to call.
  auto guessed = client.Post("/call", messages[0], "application/json");
  ASSERT_TRUE(guessed);
  EXPECT_EQ(guessed->status, 404);
}

TEST(LoopbackBridge, EventsStreamInOrderAndIntact) {
  LoopbackBridge bridge({});
  auto url = bridge.Start();
  ASSERT_TRUE(url) << url.error().Text();
  constexpr int kEvents = 1000;
  // These are emitted before a reader connects, so the test also shows that a stream begins with
  // the first event.
  for (int i = 0; i < kEvents; ++i)
    ASSERT_FALSE(bridge.Emit("tick", Json{{"n", i}, {"text", "<&>\u2028" + std::to_string(i)}}));
  Base base = Split(*url);
  httplib::Client client(base.host, base.port);
  client.set_read_timeout(kTestEventWait);
  std::string stream;
  std::vector<Json> got;
  auto res = client.Get(base.path + "/events", [&](const char* data, size_t n) {
    stream.append(data, n);
    // A chunk may end inside a record, so the rest stays in stream for the next one. For "data:
    // [1]\n\n" end is 9: three characters are parsed from offset 6, then 11 are erased.
    for (size_t end; (end = stream.find("\n\n")) != std::string::npos; stream.erase(0, end + 2)) {
      EXPECT_EQ(stream.substr(0, 6), "data: ");
      got.push_back(Json::parse(stream.substr(6, end - 6)));
    }
    // Returning false ends the request, as the stream stays open after the last event.
    return got.size() < size_t(kEvents);
  });
  ASSERT_EQ(got.size(), size_t(kEvents));
  for (int i = 0; i < kEvents; ++i)
    EXPECT_EQ(got[i], Json::parse(R"(["tick",{"n":)" + std::to_string(i) + R"(,"text":"<&>\u2028)" +
                                  std::to_string(i) + R"("}])"));
}

}  // namespace
}  // namespace kestrune::shell
