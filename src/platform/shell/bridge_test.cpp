#include "platform/shell/bridge.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace kestrune::shell {
namespace {

Methods TestMethods() {
  Methods m;
  m["Echo"] = [](const Context&, const Json& args) -> Result<Json> { return args; };
  m["Fail"] = [](const Context&, const Json&) -> Result<Json> { return Fail(Error::New("it broke")); };
  m["Throw"] = [](const Context&, const Json&) -> Result<Json> { throw std::runtime_error("thrown"); };
  m["NaN"] = [](const Context&, const Json&) -> Result<Json> { return Json(std::nan("")); };
  return m;
}

TEST(Dispatch, RepliesForEveryKindOfCall) {
  struct Case {
    std::string message, reply;
  } cases[] = {
      {R"({"name":"Echo","args":[1,"a",{"b":[true,null]}]})", R"({"result":[1,"a",{"b":[true,null]}]})"},
      {R"({"name":"Echo"})", R"({"result":[]})"},
      {R"({"name":"Fail","args":[]})", R"({"error":"it broke"})"},
      {R"({"name":"Throw","args":[]})", R"({"error":"thrown"})"},
      {R"({"name":"NaN","args":[]})", R"({"error":"json: unsupported value: NaN"})"},
      {R"({"name":"Nope","args":[]})", R"({"error":"unknown method: Nope"})"},
      {R"({"name":"Echo","args":{}})", R"({"error":"call arguments must be a JSON array"})"},
      {R"([1])", R"({"error":"call message must be a JSON object"})"},
      // Text that could end a script or an HTML element is escaped on the way back.
      {"{\"name\":\"Echo\",\"args\":[\"</script>\u2028\"]}", R"({"result":["\u003c/script\u003e\u2028"]})"},
  };
  Methods m = TestMethods();
  for (const auto& c : cases) EXPECT_EQ(Dispatch(m, Context::Background(), c.message), c.reply) << c.message;
  EXPECT_NE(Dispatch(m, Context::Background(), "{").find("\"error\":\"json: parse error"), std::string::npos);
}

TEST(EventScript, EncodesEventsInOrder) {
  std::vector<EncodedEvent> events;
  for (auto [name, payload] : {std::pair<std::string, Json>{"a", Json{{"x", "</script>"}}}, {"b\"", Json(2)}})
    events.push_back(*EncodeEvent(name, payload));
  EXPECT_EQ(
      EventScript(events),
      R"(window.__kestruneDispatch?(window.__kestruneDispatch([["a",{"x":"\u003c/script\u003e"}],["b\"",2]]),true):false;)");
  EXPECT_FALSE(EncodeEvent("n", Json(std::nan(""))));
}

}  // namespace
}  // namespace kestrune::shell
