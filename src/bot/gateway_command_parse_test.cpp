// The words of the chat commands: approval and answer shortcuts, answers to an
// agent's questions, and the approval and queue mode words.
#include <gtest/gtest.h>

#include "bot/gateway_command.h"
#include "bot/gateway_texts.h"

namespace kestrune::bot {
namespace {

// A shortcut must be the whole message once outer whitespace and letter case are set aside, so " Y
// " matches while "yes please", "1." and "okay" do not. A typed "/approve" gives no shortcut
// either: it is already a command and needs no rewriting.
TEST(ChatCommandWordsTest, ApprovalAndDecisionShortcuts) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"1", "/approve"},     {" Y ", "/approve"}, {"YES", "/approve"},   {"ok", "/approve"},   {"允许", "/approve"},
      {"同意", "/approve"},  {"批准", "/approve"}, {"允许一次", "/approve"}, {"0", "/deny"},     {"2", "/deny"},
      {"\tN\n", "/deny"},    {"no", "/deny"},     {"Deny", "/deny"},     {"拒绝", "/deny"},     {"okay", std::nullopt},
      // What the buttons say in English and Traditional Chinese, typed where a chat has no buttons.
      {"Allow once", "/approve"}, {"approve", "/approve"}, {"允許一次", "/approve"}, {"核准", "/approve"},
      {"允許", "/approve"},  {"拒絕", "/deny"},
      {"yes please", std::nullopt}, {"1.", std::nullopt}, {"", std::nullopt}, {"/approve", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ApprovalShortcutCommand(text), want);
  }
  // Decisions take the approval words and, beyond them, a lone whole number with an optional sign:
  // "3" and " -4 " become "/answer". A "+" without digits or a list such as "1;2" is left as
  // ordinary text.
  const std::vector<std::pair<std::string, std::optional<std::string>>> decisions = {
      {"ok", "/approve"}, {"no", "/deny"},        {"3", "/answer"},        {" -4 ", "/answer"}, {"+12", "/answer"},
      {"1;2", std::nullopt}, {"1=2", std::nullopt}, {"1 2", std::nullopt}, {"x", std::nullopt}, {"+", std::nullopt},
  };
  for (const auto& [text, want] : decisions) {
    SCOPED_TRACE(text);
    EXPECT_EQ(DecisionShortcutCommand(text), want);
  }
  // The verb is the first word in lower case, so the commands match in any case and the argument
  // "yolo" is left out. Blank text gives an empty verb rather than an error.
  EXPECT_EQ(SlashCommandVerb("  /MODE  yolo "), "/mode");
  EXPECT_EQ(SlashCommandVerb("   "), "");
  // Entries are trimmed before they are compared: " a " and "a" fall together and the two blank
  // ones vanish, which leaves two of five.
  EXPECT_EQ(StringSet({" a ", "", "a", "  ", "b"}), (std::set<std::string>{"a", "b"}));
}

// Answers come back one per question and in the order of the questions, whatever order the text
// uses. A question the text does not address still gets an entry, with nothing selected. Only an
// unknown ask, with no questions at all, yields a single answer with an empty id.
TEST(ChatCommandWordsTest, ParseAskAnswers) {
  using event::AskQuestion;
  const AskQuestion one{"q1", "", "which?", {{"red", ""}, {"green", ""}, {"blue", ""}}, false};
  const AskQuestion two{"q2", "", "sure?", {{"yes", ""}, {"no", ""}}, false};
  const AskQuestion multi{"m", "", "pick", {{"red", ""}, {"green", ""}, {"blue", ""}}, true};
  struct Case {
    std::string name;
    std::vector<AskQuestion> questions;
    std::string text;
    // Each pair holds a question id and the labels selected for it, in the order the result must
    // have.
    std::vector<std::pair<std::string, std::vector<std::string>>> want;
  };
  // "1=2;2=yes" is split at ";" and each piece at its first "=". The left side names a question by
  // its position from 1 or by its id, the right side an option by number or text: question 1 takes
  // option 2, "green", and question 2 takes "yes". A number outside the options, such as "4" of
  // three or "0", is kept as free text. Only a multi-choice question splits its value at commas.
  const std::vector<Case> cases = {
      {"unknown ask: one answer, empty id", {}, "  anything at all ", {{"", {"anything at all"}}}},
      {"one question, a number picks the option", {one}, "2", {{"q1", {"green"}}}},
      {"one question, a number past the options stays", {one}, "4", {{"q1", {"4"}}}},
      {"one question, zero and negatives stay", {one}, "0", {{"q1", {"0"}}}},
      {"one question, free text", {one}, "  dark red ", {{"q1", {"dark red"}}}},
      {"positions over two questions", {one, two}, "1=2;2=yes", {{"q1", {"green"}}, {"q2", {"yes"}}}},
      {"ids over two questions", {one, two}, " q2 = 2 ; q1=blue", {{"q1", {"blue"}}, {"q2", {"no"}}}},
      {"no \"=\" with two questions: nothing selected", {one, two}, "2", {{"q1", {}}, {"q2", {}}}},
      {"no \"=\" with one question: the whole text", {one}, "a;b", {{"q1", {"a;b"}}}},
      {"pieces that address nothing are skipped", {one, two}, "9=1;x=2;2=1", {{"q1", {}}, {"q2", {"yes"}}}},
      {"a later piece replaces an earlier one", {one, two}, "1=1;1=3", {{"q1", {"blue"}}, {"q2", {}}}},
      {"a value cut at its first \"=\"", {one}, "1=a=b", {{"q1", {"a=b"}}}},
      {"multi-choice \"1,3\": labels of options 1 and 3", {multi}, "1,3", {{"m", {"red", "blue"}}}},
      {"multi-choice with empty and free pieces", {multi}, " 2, ,teal,", {{"m", {"green", "teal"}}}},
      {"single-choice \"1,3\": the text itself", {one}, "1,3", {{"q1", {"1,3"}}}},
      {"an empty value selects nothing", {one, two}, "1=;2=2", {{"q1", {}}, {"q2", {"no"}}}},
      {"a signed number names its option", {one}, "+3", {{"q1", {"blue"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = ParseAskAnswers(c.questions, c.text);
    // This has to stop the test on a mismatch, because the loop below indexes both lists by the
    // size of one.
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].question_id, c.want[i].first);
      EXPECT_EQ(got[i].selected, c.want[i].second);
    }
  }
}

TEST(ChatCommandWordsTest, ToolApprovalModeCommand) {
  struct Case {
    std::string text;
    std::string mode;
    bool status, valid;
  };
  // A bare "/yolo" switches the mode on, while a bare "/mode" only asks for the status. Words
  // after the first argument are ignored, as in "/yolo on now". An unknown argument or a different
  // verb leaves the result invalid with an empty mode.
  std::vector<Case> cases = {
      {"/yolo", "yolo", false, true},      {"/mode", "", true, true},        {"/MODE  status", "", true, true},
      {"/yolo off", "ask", false, true},   {"/mode 自动", "auto", false, true}, {"/mode bogus", "", false, false},
      {"/yolo on now", "yolo", false, true}, {"/queue", "", false, false},   {"", "", false, false},
  };
  // These words go with "/mode" and the ask words below with "/yolo", which shows that the
  // argument decides the mode and not the verb: "/yolo ask" ends in ask.
  for (const char* w : {"1", "on", "TRUE", "yolo", "full", "bypass", "enable", "enabled", "full-access", "开启", "打开", "開啟"}) {
    cases.push_back({std::string("/mode ") + w, "yolo", false, true});
  }
  for (const char* w : {"0", "ask", "off", "false", "disable", "Disabled", "关闭", "询问", "關閉", "詢問"}) {
    cases.push_back({std::string("/yolo ") + w, "ask", false, true});
  }
  for (const char* w : {"auto", "AUTO", "自动", "自動"}) cases.push_back({std::string("/mode ") + w, "auto", false, true});
  for (const char* w : {"show", "state", "status", "查看", "状态", "檢視", "狀態"}) {
    cases.push_back({std::string("/yolo ") + w, "", true, true});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const ModeCommand got = ParseToolApprovalModeCommand(c.text);
    EXPECT_EQ(got.valid, c.valid);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.mode, c.mode);
  }
  EXPECT_EQ(ToolApprovalModeLabel("ask"), "询问");
  // An empty or unknown mode is labelled as ask, so a value nobody recognises is never shown as
  // one that lets tools through.
  EXPECT_EQ(ToolApprovalModeLabel(""), "询问");
  EXPECT_EQ(ToolApprovalModeLabel("weird"), "询问");
  EXPECT_EQ(ToolApprovalModeLabel("auto"), "自动");
  EXPECT_EQ(ToolApprovalModeLabel("yolo"), "YOLO");
  EXPECT_EQ(ToolApprovalModeChangedText("auto"), "已切换为自动模式：策略允许的工具会自动放行，仍保留需要询问或拒绝的规则。");
  EXPECT_EQ(ToolApprovalModeChangedText("yolo"), "已开启 YOLO：普通工具审批将自动放行；Ask 问题和计划批准仍会等待确认。");
  EXPECT_EQ(ToolApprovalModeChangedText("ask"), "已切回询问模式：工具执行前会请求确认。");
  EXPECT_EQ(ToolApprovalModeChangedText(""), "已切回询问模式：工具执行前会请求确认。");
}

TEST(ChatCommandWordsTest, QueueCommand) {
  struct Case {
    std::string text;
    std::string mode;
    bool reset, status, valid;
  };
  // The mode is empty for a status request, a reset and a refused command alike, so a caller has
  // to look at the three flags before it uses the mode. As with the approval mode, words after the
  // argument are dropped: "/queue interrupt x" is valid.
  std::vector<Case> cases = {
      {"/queue", "", false, true, true},           {"/QUEUE steer", "steer", false, false, true},
      {"/queue followup", "followup", false, false, true}, {"/queue Collect", "collect", false, false, true},
      {"/queue interrupt x", "interrupt", false, false, true}, {"/queue later", "", false, false, false},
      {"/mode", "", false, false, false},
  };
  for (const char* w : {"show", "state", "status", "查看", "状态", "檢視", "狀態"}) cases.push_back({std::string("/queue ") + w, "", false, true, true});
  // The reset words set only the reset flag. They name no mode, since the one to return to comes
  // from the configuration and is not known to the parser.
  for (const char* w : {"reset", "default", "Inherit", "重置", "默认", "重設", "預設"}) {
    cases.push_back({std::string("/queue ") + w, "", true, false, true});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const QueueCommand got = ParseQueueCommand(c.text);
    EXPECT_EQ(got.valid, c.valid);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.reset, c.reset);
    EXPECT_EQ(got.mode, c.mode);
  }
  const std::vector<std::pair<std::string, std::string>> labels = {
      {"collect", "合并收集"}, {"followup", "逐条跟进"}, {"interrupt", "打断重跑"}, {"steer", "即时补充"}, {"x", "即时补充"}};
  // The last pair shows the fallback: an unknown mode "x" gets the label of steer.
  for (const auto& [mode, label] : labels) EXPECT_EQ(QueueModeLabel(mode), label);
  EXPECT_EQ(QueueDropLabel("new"), "拒绝新消息");
  EXPECT_EQ(QueueDropLabel("old"), "丢弃最早消息");
  EXPECT_EQ(QueueDropLabel("summarize"), "压缩摘要");
  // An empty drop policy reads as summarize.
  EXPECT_EQ(QueueDropLabel(""), "压缩摘要");
}

TEST(ChatCommandWordsTest, DefaultSelectors) {
  // The selector is trimmed and compared without regard to case, but as a whole.
  for (const char* w : {"none", "RESET", " global ", "Default", "inherit", "重置", "默认", "重設", "預設"}) {
    EXPECT_TRUE(IsDefaultBotSelector(w)) << w;
  }
  // An empty selector is no request for the default, and neither is a longer text that merely
  // begins with one of the words, such as "defaults" or "reset now".
  for (const char* w : {"", "p1", "defaults", "reset now"}) EXPECT_FALSE(IsDefaultBotSelector(w)) << w;
}

}  // namespace
}  // namespace kestrune::bot
