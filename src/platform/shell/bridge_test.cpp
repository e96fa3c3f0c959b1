#include "platform/shell/bridge.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "base/format.h"

namespace kestrune::shell {
namespace {

Methods TestMethods() {
  Methods m;
  m["Echo"] = [](const Context&, const Json& args) -> Result<Json> { return args; };
  m["Fail"] = [](const Context&, const Json&) -> Result<Json> { return Fail(Error::New("it broke")); };
  m["Throw"] = [](const Context&, const Json&) -> Result<Json> { throw std::runtime_error("thrown"); };
  m["NaN"] = [](const Context&, const Json&) -> Result<Json> { return Json(std::nan("")); };
  // A busy refusal in the interface's words, wrapped by a caller: its kind goes with it.
  m["Busy"] = [](const Context&, const Json&) -> Result<Json> {
    return Fail(Errorf("保存: %w", WithReplyKind(Error::New("请先完成当前回合"), kBusyReply)));
  };
  return m;
}

TEST(Dispatch, RepliesForEveryKindOfCall) {
  struct Case {
    std::string message, reply;
  } cases[] = {
      {R"({"name":"Echo","args":[1,"a",{"b":[true,null]}]})", R"({"result":[1,"a",{"b":[true,null]}]})"},
      {R"({"name":"Echo"})", R"({"result":[]})"},
      {R"({"name":"Fail","args":[]})", R"({"error":"it broke"})"},
      {R"({"name":"Busy","args":[]})", R"({"error":"保存: 请先完成当前回合","kind":"busy"})"},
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

// A refusal marked with its kind keeps its text, its causes and their identity.
TEST(Dispatch, AKindLeavesTheRefusalAsItWas) {
  const Error cause = Error::New("in use");
  const Error marked = WithReplyKind(cause, kBusyReply);
  EXPECT_EQ(marked.Text(), "in use");
  EXPECT_TRUE(marked.Is(cause));
  ASSERT_NE(marked.As<ReplyKind>(), nullptr);
  EXPECT_EQ(marked.As<ReplyKind>()->kind, "busy");
  EXPECT_FALSE(WithReplyKind(Error(), kBusyReply));
  EXPECT_EQ(ErrorReply("a\"b"), R"({"error":"a\"b"})");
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
