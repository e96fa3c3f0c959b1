#include "platform/shell/bridge.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <stdexcept>
#include <string>

#include "base/format.h"
#include "fileutil/file.h"
#include "fileutil/test_util.h"
#include "i18n/messages.h"
#include "i18n/said_forms.h"
#include "i18n/shown.h"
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
      // The bridge's own refusals are its entries, said in each language beside them.
      {R"({"name":"Nope","args":[]})",
       R"({"error":"unknown method: Nope","forms":{"en":"unknown method: Nope","zh":"未知的方法：Nope","zh-TW":"未知的方法：Nope"}})"},
      {R"({"name":"Echo","args":{}})",
       R"({"error":"call arguments must be a JSON array","forms":{"en":"call arguments must be a JSON array","zh":"调用的参数必须是 JSON 数组","zh-TW":"呼叫的引數必須是 JSON 陣列"}})"},
      {R"([1])",
       R"({"error":"call message must be a JSON object","forms":{"en":"call message must be a JSON object","zh":"调用消息必须是 JSON 对象","zh-TW":"呼叫訊息必須是 JSON 物件"}})"},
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
    EXPECT_EQ((*parsed)["error"], std::string(c.busy ? "keep: " : "") + "打开 " + c.path + "：" + c.zh) << c.name;
    EXPECT_EQ(parsed->value("kind", ""), c.busy ? "busy" : "") << c.name;
    EXPECT_EQ(reply.find("</script>"), std::string::npos) << c.name << ": " << reply;
  }
  // A path of a letter beyond ASCII and a noncharacter: the reply is still JSON, the cause said.
  const std::string reply = Dispatch(m, Context::Background(),
                                     R"({"name":"Open","args":[")" + dir.path() + R"(/\u00ff\ufffe"]})");
  Result<Json> parsed = ParseJson(reply);
  ASSERT_TRUE(parsed) << reply;
  EXPECT_TRUE((*parsed)["error"].get<std::string>().ends_with("：没有那个文件或目录")) << reply;
}

// The words of a refusal in each language go beside them only where they are an entry
// of the program's filled with its values (every error said from one, one kept in
// English for the log too, which the page reads in its own language, and the bridge's
// own refusals of a call); the page's values in it (a name it sent, a method it named)
// stay its own in every form, escaped as the words are, and an entry named among the
// values is said in each language; words a frame, git, a peer or the user put together,
// or an entry's words kept only as text, have no other forms. Saying the forms leaves
// the interface's language as it was.
TEST(Dispatch, AnEntrysRefusalCarriesItsFormsAndNoOtherDoes) {
  fileutil::testing::TempDir dir;
  const std::string gone = dir.Join("gone");
  Methods m;
  m["Refuse"] = [gone](const Context&, const Json& args) -> Result<Json> {
    const std::string how = args.at(0).get<std::string>();
    const std::string value = args.size() > 1 ? args.at(1).get<std::string>() : "";
    const Error kept = i18n::SayKeptError(i18n::text::kErrForkWhileTurnRuns);
    if (how == "kept") return Fail(kept);
    if (how == "kind") return Fail(i18n::SayKeptKind(i18n::text::kErrForkWhileTurnRuns, Error::New("running")));
    if (how == "marked") return Fail(WithReplyKind(kept, kBusyReply));
    if (how == "value") return Fail(i18n::SayKeptError(i18n::text::kRejectHunkNotInSnapshotFmt, value));
    if (how == "once") return Fail(i18n::SayError(i18n::text::kRejectHunkNotInSnapshotFmt, value));
    if (how == "caused")
      return Fail(i18n::SaidWithCause(i18n::SayError(i18n::text::kRejectHunkNotInSnapshotFmt, value),
                                      Errorf("%w: %s", Error::New("stale"), value)));
    if (how == "named")
      return Fail(i18n::SayError(i18n::text::kErrSaveSessionBeforeFmt, i18n::text::kSaveActionSwitchingTabs,
                                 Error::New("disk full")));
    if (how == "busy")
      return Fail(WithReplyKind(i18n::SayError(i18n::text::kWaitForTurnThenRetry), kBusyReply));
    if (how == "nested")
      return Fail(i18n::SayKeptError(i18n::text::kRejectWriteUncommittedFmt, false,
                                     i18n::SayKeptError(i18n::text::kRejectHunkNotInSnapshotFmt, value)));
    if (how == "errno") {
      auto f = fileutil::File::Open(gone, O_RDONLY);
      return Fail(i18n::SayKeptError(i18n::text::kRejectOpenApplyRootFmt, f.error()));
    }
    // Kept in English for the log and the model, the page reads it as any entry.
    const Error english = i18n::KeptEnglishError(i18n::text::kRejectHunkNotInSnapshotFmt, value);
    if (how == "english") return Fail(english);
    if (how == "english busy") return Fail(WithReplyKind(english, kBusyReply));
    if (how == "english errno") {
      auto f = fileutil::File::Open(gone, O_RDONLY);
      return Fail(i18n::KeptEnglishError(i18n::text::kRejectOpenApplyRootFmt, f.error()));
    }
    if (how == "english framed") return Fail(Errorf("fetch: %w", english));
    if (how == "framed") return Fail(Errorf("fork: %w", kept));
    if (how == "said") return Fail(Error::New(std::string(i18n::Say(i18n::text::kErrForkWhileTurnRuns))));
    if (how == "formatted") return Fail(Error::New(i18n::SayF(i18n::text::kRejectHunkNotInSnapshotFmt, value)));
    if (how == "words") return Fail(Error::New(value));
    return Fail(Error::New("fatal: not a git repository"));
  };
  const Json fork = {{"en", "cannot fork while a turn is running"},
                     {"zh", "回合进行中，无法分叉"},
                     {"zh-TW", "回合進行中，無法分叉"}};
  auto hunk = [](const i18n::Text& t, const std::string& v) {
    return Json{{"en", Sprintf(t.en, v)}, {"zh", Sprintf(t.zh, v)}, {"zh-TW", Sprintf(t.tw, v)}};
  };
  const std::string hostile = "</script>\"'\u2028%s%w%!d{\"forms\":1}\n" + std::string(4000, 'x');
  const Json hunks = hunk(i18n::text::kRejectHunkNotInSnapshotFmt, "h1");
  const Json hostiles = hunk(i18n::text::kRejectHunkNotInSnapshotFmt, hostile);
  const Json nested = {{"en", "selective reject rooted write committed=false: " + hunks["en"].get<std::string>()},
                       {"zh", "选择性拒绝的写入未提交（committed=false）：" + hunks["zh"].get<std::string>()},
                       {"zh-TW", "選擇性拒絕的寫入未提交（committed=false）：" + hunks["zh-TW"].get<std::string>()}};
  const Json named = {{"en", "save current session before switching tabs: disk full"},
                      {"zh", "在切换标签页之前保存当前会话：disk full"},
                      {"zh-TW", "在切換分頁之前儲存目前工作階段：disk full"}};
  const Json wait = {{"en", std::string(i18n::text::kWaitForTurnThenRetry.en)},
                     {"zh", std::string(i18n::text::kWaitForTurnThenRetry.zh)},
                     {"zh-TW", std::string(i18n::text::kWaitForTurnThenRetry.tw)}};
  const Json opened = {{"en", "open selective reject apply root: open " + gone + ": no such file or directory"},
                       {"zh", "打开拒绝要写入的工作区根目录：打开 " + gone + "：没有那个文件或目录"},
                       {"zh-TW", "開啟拒絕要寫入的工作區根目錄：開啟 " + gone + "：沒有此一檔案或目錄"}};
  struct Case {
    const char* name;
    Json args;
    Json forms;  // null: none
    std::string kind;
  } cases[] = {
      {"an entry", {"kept"}, fork, ""},
      {"an entry kept with its kind as its cause", {"kind"}, fork, ""},
      {"an entry marked busy", {"marked"}, fork, "busy"},
      {"an entry with the page's value", {"value", "h1"}, hunks, ""},
      {"an entry with a hostile value", {"value", hostile}, hostiles, ""},
      {"an entry with an entry in it", {"nested", "h1"}, nested, ""},
      {"an entry with the system's cause", {"errno"}, opened, ""},
      {"an entry said by any caller", {"once", "h1"}, hunks, ""},
      {"an entry said by any caller with a hostile value", {"once", hostile}, hostiles, ""},
      {"an entry naming another entry", {"named"}, named, ""},
      {"an entry over the error of its kind", {"caused", "h1"}, hunks, ""},
      {"an entry marked busy by any caller", {"busy"}, wait, "busy"},
      {"an entry kept in English", {"english", "h1"}, hunks, ""},
      {"an entry kept in English with a hostile value", {"english", hostile}, hostiles, ""},
      {"an entry kept in English marked busy", {"english busy", "h1"}, hunks, "busy"},
      {"an entry kept in English with the system's cause", {"english errno"}, opened, ""},
      {"an entry kept in English under a frame of other words", {"english framed", "h1"}, nullptr, ""},
      {"an entry under a frame of other words", {"framed"}, nullptr, ""},
      {"an entry's words kept only as text", {"said"}, nullptr, ""},
      {"an entry filled and kept only as text", {"formatted", "h1"}, nullptr, ""},
      {"the user's words that read as an entry", {"words", "回合进行中，无法分叉"}, nullptr, ""},
      {"git's words", {"git"}, nullptr, ""},
  };
  for (const i18n::Messages* language : {&i18n::English(), &i18n::SimplifiedChinese(), &i18n::TraditionalChinese()}) {
    i18n::testing::ScopedInterface said(*language);
    const std::string active(i18n::ActiveLanguage());
    for (const Case& c : cases) {
      const std::string reply = Dispatch(m, Context::Background(), Json{{"name", "Refuse"}, {"args", c.args}}.dump());
      Result<Json> parsed = ParseJson(reply);
      ASSERT_TRUE(parsed) << c.name << ": " << reply;
      EXPECT_EQ(reply.find("</script>"), std::string::npos) << c.name;
      EXPECT_EQ(parsed->value("kind", ""), c.kind) << c.name;
      EXPECT_EQ(i18n::ActiveLanguage(), active) << c.name;
      if (c.forms.is_null()) {
        EXPECT_FALSE(parsed->contains("forms")) << c.name << " in " << active << ": " << reply;
        continue;
      }
      EXPECT_EQ((*parsed)["forms"], c.forms) << c.name << " in " << active;
      EXPECT_EQ((*parsed)["error"], c.forms[active]) << c.name << " in " << active << ": the words as before";
    }
    // A method the page named that is not there: the name stays the page's in each form.
    const std::string reply = Dispatch(m, Context::Background(), Json{{"name", hostile}, {"args", Json::array()}}.dump());
    Result<Json> parsed = ParseJson(reply);
    ASSERT_TRUE(parsed) << reply;
    EXPECT_EQ(reply.find("</script>"), std::string::npos);
    EXPECT_EQ((*parsed)["forms"], hunk(i18n::text::kErrUnknownMethodFmt, hostile)) << active;
    EXPECT_EQ((*parsed)["error"], (*parsed)["forms"][active]);
  }
}

// An error kept in English for the log reads in the reader's language also where a
// frame of other words holds it (one frame, two, a join of several, a frame marked with
// a kind): it is said again where it stands, the frame's words stay as they are, and no
// forms go with them, as the frame's words have none. In English every reply reads byte
// for byte as the error.
TEST(Dispatch, AKeptEnglishErrorUnderAFrameReadsInTheReadersLanguageWhereItStands) {
  Methods m;
  m["Refuse"] = [](const Context&, const Json& args) -> Result<Json> {
    const std::string how = args.at(0).get<std::string>();
    const Error english = i18n::KeptEnglishError(i18n::text::kRejectHunkNotInSnapshotFmt, "h1");
    if (how == "framed") return Fail(Errorf("fetch: %w", english));
    if (how == "twice") return Fail(Errorf("sync: %w", Errorf("fetch: %w", english)));
    if (how == "joined") return Fail(Join({Error::New("fatal: not a git repository"), english}));
    return Fail(WithReplyKind(Errorf("fetch: %w", english), kBusyReply));
  };
  const i18n::Text& hunk = i18n::text::kRejectHunkNotInSnapshotFmt;
  struct Case {
    const char* how;
    std::string before;  // the frame's words before the kept error's
    std::string kind;
  } cases[] = {
      {"framed", "fetch: ", ""},
      {"twice", "sync: fetch: ", ""},
      {"joined", "fatal: not a git repository\n", ""},
      {"marked", "fetch: ", "busy"},
  };
  const std::pair<const i18n::Messages*, std::string_view> languages[] = {
      {&i18n::English(), hunk.en},
      {&i18n::SimplifiedChinese(), hunk.zh},
      {&i18n::TraditionalChinese(), hunk.tw}};
  for (const auto& [language, form] : languages) {
    i18n::testing::ScopedInterface said(*language);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.how) + " in " + std::string(i18n::ActiveLanguage()));
      const std::string reply =
          Dispatch(m, Context::Background(), Json{{"name", "Refuse"}, {"args", Json::array({c.how})}}.dump());
      Result<Json> parsed = ParseJson(reply);
      ASSERT_TRUE(parsed) << reply;
      EXPECT_EQ(parsed->value("error", ""), c.before + Sprintf(form, "h1")) << reply;
      EXPECT_EQ(parsed->value("kind", ""), c.kind) << reply;
      EXPECT_FALSE(parsed->contains("forms")) << reply;
    }
  }
}

// The setting a refusal is about goes beside its words as data, escaped as they are,
// beside its kind and its forms, found under a frame of other words too; a refusal of
// no setting names none.
TEST(Dispatch, ARefusalOfASettingNamesItBesideItsWords) {
  Methods m;
  m["Refuse"] = [](const Context&, const Json& args) -> Result<Json> {
    const std::string how = args.at(0).get<std::string>();
    const std::string field = args.at(1).get<std::string>();
    const Error kept = i18n::SayKeptError(i18n::text::kErrBotConnectionUnavailableFmt, field);
    if (how == "marked") return Fail(WithReplyField(kept, field));
    if (how == "busy") return Fail(WithReplyKind(WithReplyField(kept, field), kBusyReply));
    if (how == "framed") return Fail(Errorf("save: %w", WithReplyField(kept, field)));
    return Fail(kept);
  };
  const std::string hostile = "connection:</script>\"]\u2028{\"field\":1}";
  struct Case {
    const char* name;
    Json args;
    Json field;  // null: none
    std::string kind;
    bool forms;
  } cases[] = {
      {"a setting", {"marked", "max-steps"}, "max-steps", "", true},
      {"a setting named by the page's words", {"marked", hostile}, hostile, "", true},
      {"a setting of a busy refusal", {"busy", "model"}, "model", "busy", true},
      {"a setting under a frame", {"framed", "model"}, "model", "", false},
      {"no setting", {"plain", "model"}, nullptr, "", true},
  };
  i18n::testing::ScopedInterface said(i18n::SimplifiedChinese());
  for (const Case& c : cases) {
    const std::string reply =
        Dispatch(m, Context::Background(), Json{{"name", "Refuse"}, {"args", c.args}}.dump());
    Result<Json> parsed = ParseJson(reply);
    ASSERT_TRUE(parsed) << c.name << ": " << reply;
    EXPECT_EQ(reply.find("</script>"), std::string::npos) << c.name;
    EXPECT_EQ(parsed->value("field", Json()), c.field) << c.name << ": " << reply;
    EXPECT_EQ(parsed->value("kind", ""), c.kind) << c.name;
    EXPECT_EQ(parsed->contains("forms"), c.forms) << c.name << ": " << reply;
    EXPECT_NE((*parsed)["error"].get<std::string>().find("机器人连接"), std::string::npos)
        << c.name << ": " << reply;
  }
}

// The other side's own words of why go beside the refusal's words as data, escaped,
// found under a frame and beside a kind; they change neither the words nor the kind,
// however much they read like either.
TEST(Dispatch, TheOtherSidesReasonGoesBesideTheWordsAsData) {
  const Error refused = Error::New("the system would not check the password now");
  Methods m;
  m["Refuse"] = [&](const Context&, const Json& args) -> Result<Json> {
    const std::string how = args.at(0).get<std::string>();
    const std::string reason = args.at(1).get<std::string>();
    const Error kind = WithReplyKind(refused, "owner-check");
    if (how == "reason") return Fail(WithReplyReason(kind, reason));
    if (how == "framed") return Fail(Errorf("reveal: %w", WithReplyReason(kind, reason)));
    return Fail(kind);
  };
  const std::string hostile = "</script><b>\"x\"</b>\u2028{\"kind\":\"busy\",\"reason\":1}";
  struct Case {
    const char* name;
    Json args;
    std::string error;
    Json reason;  // null: none
  } cases[] = {
      {"words of the system", {"reason", "The account is locked."}, refused.Text(), "The account is locked."},
      {"words that read like markup and a reply", {"reason", hostile}, refused.Text(), hostile},
      {"empty words", {"reason", ""}, refused.Text(), ""},
      {"under a frame", {"framed", "locked"}, "reveal: " + refused.Text(), "locked"},
      {"none", {"plain", "locked"}, refused.Text(), nullptr},
  };
  for (const Case& c : cases) {
    const std::string reply = Dispatch(m, Context::Background(), Json{{"name", "Refuse"}, {"args", c.args}}.dump());
    Result<Json> parsed = ParseJson(reply);
    ASSERT_TRUE(parsed) << c.name << ": " << reply;
    EXPECT_EQ(reply.find("</script>"), std::string::npos) << c.name;
    EXPECT_EQ(reply.find("\u2028"), std::string::npos) << c.name;
    EXPECT_EQ(parsed->value("error", Json()), c.error) << c.name << ": " << reply;
    EXPECT_EQ(parsed->value("kind", Json()), "owner-check") << c.name << ": " << reply;
    EXPECT_EQ(parsed->value("reason", Json()), c.reason) << c.name << ": " << reply;
  }
  const Error kept = WithReplyReason(refused, "why");
  EXPECT_TRUE(kept.Is(refused));
  EXPECT_EQ(kept.Text(), refused.Text());
  EXPECT_FALSE(WithReplyReason(Error(), "why"));
}

// What a refusal names goes beside its words as data, each text escaped, found under a
// frame and beside a kind; the names and texts, however much they read like markup or
// like another member of the reply, stay texts of "values" and change nothing else.
TEST(Dispatch, WhatARefusalNamesGoesBesideTheWordsAsData) {
  const Error refused = Error::New("knowledge object p-1 changed since compilation; rollback requires review");
  const std::string hostile = "</script><b>\"x\"</b>\u2028{\"kind\":\"busy\"}";
  Methods m;
  m["Refuse"] = [&](const Context&, const Json& args) -> Result<Json> {
    const std::string how = args.at(0).get<std::string>();
    const Error kind = WithReplyKind(refused, "changed-since-compilation");
    if (how == "plain") return Fail(kind);
    std::map<std::string, std::string, std::less<>> values;
    for (const auto& [k, v] : args.at(1).items()) values[k] = v.get<std::string>();
    if (how == "framed") return Fail(Errorf("withdraw: %w", WithReplyValues(kind, values)));
    return Fail(WithReplyValues(kind, values));
  };
  struct Case {
    const char* name;
    Json args;
    std::string error;
    Json values;  // null: none
  } cases[] = {
      {"an id and a type", {"values", {{"id", "p-1"}, {"type", "wiki_page"}}}, refused.Text(),
       {{"id", "p-1"}, {"type", "wiki_page"}}},
      {"texts that read like markup and a reply", {"values", {{"id", hostile}, {"kind", "busy"}}}, refused.Text(),
       {{"id", hostile}, {"kind", "busy"}}},
      {"names the page's objects have", {"values", {{"__proto__", "x"}, {"constructor", "y"}}}, refused.Text(),
       Json::parse(R"({"__proto__":"x","constructor":"y"})")},
      {"none named", {"values", Json::object()}, refused.Text(), Json::object()},
      {"under a frame", {"framed", {{"id", "p-1"}}}, "withdraw: " + refused.Text(), {{"id", "p-1"}}},
      {"none", {"plain"}, refused.Text(), nullptr},
  };
  for (const Case& c : cases) {
    const std::string reply = Dispatch(m, Context::Background(), Json{{"name", "Refuse"}, {"args", c.args}}.dump());
    Result<Json> parsed = ParseJson(reply);
    ASSERT_TRUE(parsed) << c.name << ": " << reply;
    EXPECT_EQ(reply.find("</script>"), std::string::npos) << c.name;
    EXPECT_EQ(reply.find("\u2028"), std::string::npos) << c.name;
    EXPECT_EQ(parsed->value("error", Json()), c.error) << c.name << ": " << reply;
    EXPECT_EQ(parsed->value("kind", Json()), "changed-since-compilation") << c.name << ": " << reply;
    EXPECT_EQ(parsed->value("values", Json()), c.values) << c.name << ": " << reply;
  }
  const Error kept = WithReplyValues(refused, {{"id", "p-1"}});
  EXPECT_TRUE(kept.Is(refused));
  EXPECT_EQ(kept.Text(), refused.Text());
  EXPECT_FALSE(WithReplyValues(Error(), {{"id", "p-1"}}));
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
