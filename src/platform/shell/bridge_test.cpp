#include "platform/shell/bridge.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <stdexcept>
#include <string>

#include "base/format.h"
#include "fileutil/file.h"
#include "fileutil/test_util.h"
#include "i18n/messages.h"
#include "i18n/testing.h"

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

// The system's cause of a call that failed on a path the page named reaches the page
// in the interface's language, whatever the path holds: only the words the errno put
// at the end are said, the path comes back as the page sent it (escaped), and a kind
// marked on the refusal stays.
TEST(Dispatch, TheSystemsCauseIsSaidWhateverThePathTheCallNamed) {
  fileutil::testing::TempDir dir;
  fileutil::testing::WriteFileOrDie(dir.Join("plain"), "x");
  Methods m;
  m["Open"] = [](const Context&, const Json& args) -> Result<Json> {
    const std::string path = args.at(0).get<std::string>();
    auto f = fileutil::File::Open(path, O_RDONLY);
    if (!f) return Fail(args.size() > 1 ? WithReplyKind(Errorf("keep: %w", f.error()), kBusyReply) : f.error());
    return nullptr;
  };
  const std::string plain = dir.Join("plain");
  struct Case {
    std::string name, path, zh;
    bool busy = false;
  } cases[] = {
      {"missing", dir.Join("gone"), "没有那个文件或目录"},
      {"under a file", plain + "/x", "不是目录"},
      {"the system's words in the path", plain + "/: no such file or directory", "不是目录"},
      {"Chinese words in the path", dir.Join("没有那个文件或目录: not a directory"), "没有那个文件或目录"},
      {"format verbs in the path", dir.Join("%s%w%!d"), "没有那个文件或目录"},
      {"markup and quotes in the path", dir.Join("</script>\"'\u2028"), "没有那个文件或目录"},
      {"a name too long", dir.Join(std::string(300, 'n')), "文件名过长"},
      {"a marked refusal", dir.Join("gone"), "没有那个文件或目录", true},
  };
  i18n::testing::ScopedInterface said(i18n::SimplifiedChinese());
  for (const Case& c : cases) {
    Json call{{"name", "Open"}, {"args", c.busy ? Json::array({c.path, true}) : Json::array({c.path})}};
    const std::string reply = Dispatch(m, Context::Background(), call.dump());
    Result<Json> parsed = ParseJson(reply);
    ASSERT_TRUE(parsed) << c.name << ": " << reply;
    EXPECT_EQ((*parsed)["error"], std::string(c.busy ? "keep: " : "") + "open " + c.path + ": " + c.zh) << c.name;
    EXPECT_EQ(parsed->value("kind", ""), c.busy ? "busy" : "") << c.name;
    EXPECT_EQ(reply.find("</script>"), std::string::npos) << c.name << ": " << reply;
  }
  // A path of a letter beyond ASCII and a noncharacter: the reply is still JSON, the cause said.
  const std::string reply = Dispatch(m, Context::Background(),
                                     R"({"name":"Open","args":[")" + dir.path() + R"(/\u00ff\ufffe"]})");
  Result<Json> parsed = ParseJson(reply);
  ASSERT_TRUE(parsed) << reply;
  EXPECT_TRUE((*parsed)["error"].get<std::string>().ends_with(": 没有那个文件或目录")) << reply;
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
