/*
 * Exercises how user turns, model replies and saved sessions become short topic titles. The first
 * group works on strings alone: tables of input and expected text fix which characters are
 * trimmed, where a text is cut and which of several turns wins. The second group writes a
 * transcript with its sidecar, runs the automatic titling on it and reads title, source and stage
 * back from the topic's side files. Those side files carry over between the steps of one test, so
 * the order of the steps is part of what is checked.
 */
#include "desktop/sessions/topic_titles.h"

#include <gtest/gtest.h>

#include "agent/transcript/handoff.h"
#include "base/filepath.h"
#include "base/strings.h"
#include "boot/test_util.h"
#include "desktop/sessions/session_side_files.h"
#include "desktop/sessions/topic_files.h"
#include "desktop/sessions/topic_titles_test_util.h"
#include "event/event.h"

namespace kestrune::desktop {
namespace {

using testing::TitleTestSession;
using testing::TitleTestUserTurns;
using testing::WriteTitleTestSession;

TEST(TopicTitleText, EveryCutCharacterIsTrimmedFromBothEndsAndOthersStay) {
  const std::vector<std::string> topic_cuts = {" ",  "\t", "\r", "\n", "，", "。", "！", "？", "；", "：", "、",
                                               ",",  ".",  "!",  "?",  ";",  ":",  "\"", "'",  "`",  "“",  "”",
                                               "‘",  "’",  "(",  ")",  "（", "）", "[",  "]",  "【", "】"};
  // The size check notices an entry lost or added by an edit of the list, which the loops below
  // would pass over silently.
  ASSERT_EQ(topic_cuts.size(), 32u);
  for (const std::string& c : topic_cuts) {
    std::string inner = strings::IsBlank(c) ? " " : c;  // white space inside becomes one space
    // With a comma the input is "x,登录,," and the result "x,登录": a cut character survives between
    // words, while a run of them at the end goes entirely.
    EXPECT_EQ(TopicTitleFromText("x" + c + "登录" + c + c), "x" + inner + "登录") << c;
  }
  for (const std::string& c : topic_cuts) EXPECT_EQ(TopicTitleFromText(c + "登录" + c), "登录") << c;
  const std::vector<std::string> summary_cuts = {
      " ", "\t", "`", "\"", "'", "“", "”", "‘", "’", "「", "」", "『", "』", "《", "》", "(", ")", "（",
      "）", "[", "]", "【", "】", ".", "。", "!", "！", "?", "？", ";", "；", ":", "：", ",", "，", "、"};
  ASSERT_EQ(summary_cuts.size(), 36u);
  for (const std::string& c : summary_cuts) EXPECT_EQ(CleanSummaryTitle(c + "Login fix" + c + c), "Login fix") << c;
  // Marks of one set only: the topic titles keep book quotes, the model's titles a dash.
  EXPECT_EQ(TopicTitleFromText("《登录》"), "《登录》");
  EXPECT_EQ(CleanSummaryTitle("—Login fix—"), "—Login fix—");
}

// The limit is 18 characters, not bytes. "exactly eighteen!!" has 18 with its marks, so it gets no
// ellipsis and merely loses them. The text 新的会话 gives no title even with blanks and a full stop
// around it, because trimming leaves the same four characters; inside 「」, which are not trimmed
// here, it stays a title.
TEST(TopicTitleText, TextsAsTitles) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"", ""},
      {"  \n ", ""},
      {"fix   the\n\tlogin page", "fix the login page"},
      // 30 characters: the first 18, the comma at the cut dropped, then the ellipsis.
      {"abcdefghijklmnopq, rstuvwxyz01", "abcdefghijklmnopq…"},
      {"请帮我把登录页面的按钮颜色改成蓝色，并且调整布局和间距", "请帮我把登录页面的按钮颜色改成蓝色…"},
      {"一二三四五六七八九十一二三四五六七。——后面", "一二三四五六七八九十一二三四五六七…"},
      {"exactly eighteen!!", "exactly eighteen"},
      {"新的会话", ""},
      {"「新的会话」", "「新的会话」"},
      {"  新的会话。 ", ""},
      {"？？？", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(TopicTitleFromText(c.text), c.want) << c.text;
}

TEST(TopicTitleText, LowSignalWords) {
  for (std::string_view word : {"ok", "okay", "yes", "yep", "go on", "continue", "thanks", "thank you", "嗯", "好",
                                "对", "好的", "好啊", "继续", "继续吧", "明白", "是的", "可以", "收到", "采用建议",
                                "采纳建议", "", "  OK! ", "Thank You.", "好的。", "（继续）"})
    EXPECT_TRUE(LowSignalTopicTitle(word)) << word;
  // The whole text has to match, after trimming and without regard to case: "  OK! " counts as
  // "ok", but a longer text that merely starts with such a word does not.
  for (std::string_view word : {"ok then", "好的吧", "continue the refactor", "谢谢"})
    EXPECT_FALSE(LowSignalTopicTitle(word)) << word;
}

// Low-signal turns are set aside before the others are compared, so "ok" can win only when nothing
// better is there. In the tie, "refactor login" and "rename modules" have 14 characters each.
TEST(TopicTitleText, ChoosingAmongTurns) {
  struct Case {
    std::vector<std::string> turns;
    std::string want;
  } cases[] = {
      // Skipped, 9, and 2 - 6 = -4.
      {{"好的", "请帮我重构登录模块", "谢谢"}, "请帮我重构登录模块"},
      // 3 + 3 - 6 = 0 against 14.
      {{"fix", "add login page"}, "add login page"},
      {{"ok", "refactor login", "rename modules"}, "refactor login"},  // equal: the earlier
      {{"ok", "好的"}, "ok"},                                        // none qualifies: the first
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(TopicTitleFromUserTurns(c.turns), c.want) << c.want;
}

TEST(TopicTitleText, UserContentLosesWhatTheUserDidNotType) {
  // The numbered steps of a handoff message must not leak into the title; what remains is the text
  // the handoff was built from.
  EXPECT_EQ(TopicTitleFromUserContent(agent::formatHandoff("rename the module", "1. read\n2. edit", "")),
            "rename the module");
  EXPECT_EQ(TopicTitleFromUserContent("  how do tides work  "), "how do tides work");
}

// The first line that is not blank supplies the title, and mixed marks at an end go as one run, as
// the full stop and closing quote after "page" show. The limit here is 24 characters without an
// ellipsis: "A title that goes on far" is exactly 24.
TEST(TopicTitleText, ModelRepliesAsTitles) {
  struct Case {
    std::string reply, want;
  } cases[] = {
      {"“Fixing the login page.”\nHere is why I chose it.\n", "Fixing the login page"},
      {"  \"Tide tables\"  ", "Tide tables"},
      {"《登录模块重构》。", "登录模块重构"},
      {"A title that goes on far longer than twenty four characters", "A title that goes on far"},
      {"...!!!", ""},
      {"\n\nfirst line\r\nsecond line", "first line"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanSummaryTitle(c.reply), c.want) << c.reply;
}

TEST(TopicTitleText, TheRequestsUserMessageIsCutByCharacters) {
  std::string user(500, 'u');
  std::string answer;
  for (int i = 0; i < 700; ++i) answer += "答";
  // The blanks are trimmed before the cut; otherwise two of the 400 places would go to spaces and
  // only 398 letters would remain. Each 答 takes three bytes in UTF-8, so a limit of 600 bytes
  // would keep 200 of them instead of 600.
  std::string msg = TitleSummaryUserMessage("  " + user + "  ", answer);
  std::string want_answer;
  for (int i = 0; i < 600; ++i) want_answer += "答";
  EXPECT_EQ(msg, "User: " + std::string(400, 'u') + "\nAssistant: " + want_answer);
}

// Stages over a real session file and the topic's real side files.
class TopicTitleStages : public boot::testing::BootTest {
 public:
  // Each test starts from the placeholder title with source "auto", a state that the automatic
  // titling may replace.
  TopicTitleStages() { EXPECT_FALSE(SetTopicTitleWithSource("", kTopic, kNewTopicPlaceholderTitle, "auto")); }
  // Rewrites the whole transcript, with an answer after each turn, and then runs the titling. The
  // given turns therefore replace those of an earlier call, while the topic's title, source and
  // stage stay as that call left them.
  AutoTopicTitleResult Save(const std::vector<std::string>& turns) {
    WriteTitleTestSession(path_, TitleTestUserTurns(turns), {.topic = std::string(kTopic)});
    return AutoTitleTopicFromSession("", kTopic, path_);
  }
  std::string Dir() { return home_.Join("sessions"); }
  static constexpr std::string_view kTopic = "topic_stages";
  std::string path_ = home_.Join("sessions/s.jsonl");
};

TEST_F(TopicTitleStages, StageOneThenStageThreeThenNothing) {
  struct Step {
    std::vector<std::string> turns;
    bool applied;
    std::string title;
    int stage;
  } steps[] = {
      {{"好的", "请帮我重构登录模块"}, true, "好的", 1},  // stage 1: the first turn alone
      {{"好的", "请帮我重构登录模块", "谢谢"}, true, "请帮我重构登录模块", 3},
      {{"好的", "请帮我重构登录模块", "谢谢", "再加上测试用例和文档说明吧"}, false, "请帮我重构登录模块", 3},
      {{"一个全新的话题"}, false, "请帮我重构登录模块", 3},  // stage 1 after stage 3
  };
  // Each step meets the title and stage its predecessor left. The last one has a single turn and
  // could only propose stage 1, which may not overwrite the recorded stage 3.
  for (const auto& s : steps) {
    SCOPED_TRACE(s.turns.back());
    AutoTopicTitleResult r = Save(s.turns);
    EXPECT_EQ(r.applied, s.applied);
    EXPECT_EQ(LoadTopicTitle("", kTopic), s.title);
    EXPECT_EQ(LoadTopicTitleSources("")[std::string(kTopic)], "auto");
    EXPECT_EQ(LoadTopicAutoTitleMeta("")[std::string(kTopic)].stage, s.stage);
  }
  // The last two steps had four turns and one, yet 3 is still recorded: a proposal that is not
  // applied leaves the record alone.
  EXPECT_EQ(LoadTopicAutoTitleMeta("")[std::string(kTopic)].user_turns, 3);
}

TEST_F(TopicTitleStages, AUserGivenTitleStopsTheRefinement) {
  struct Case {
    std::string name;
    std::function<void(TopicTitleStages&)> give;
  } cases[] = {
      {"manual topic title", [](TopicTitleStages&) { (void)SetTopicTitleWithSource("", kTopic, "Mine", "manual"); }},
      {"model title", [](TopicTitleStages&) { (void)SetTopicTitleWithSource("", kTopic, "Mine", "auto-summary"); }},
      {"session custom title",
       [](TopicTitleStages& t) {
         WriteTitleTestSession(t.path_, TitleTestUserTurns({"first words here"}),
                               {.topic = std::string(kTopic), .custom_title = "Mine"});
       }},
      {"titles side file", [](TopicTitleStages& t) { (void)SetSessionTitle(t.Dir(), t.path_, "Mine"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture, so title, side file and transcript are reset first. A "Mine"
    // left by the previous case would block the titling by itself, and the case would pass without
    // testing its own source.
    ASSERT_FALSE(SetTopicTitleWithSource("", kTopic, kNewTopicPlaceholderTitle, "auto"));
    (void)SetSessionTitle(home_.Join("sessions"), path_, "");
    WriteTitleTestSession(path_, TitleTestUserTurns({"first words here"}), {.topic = std::string(kTopic)});
    c.give(*this);
    EXPECT_FALSE(AutoTitleTopicFromSession("", kTopic, path_).applied);
    // The first two cases store "Mine" as the topic's title and the others store it with the
    // session, so the common check is just that the turn's text did not become the title.
    EXPECT_NE(LoadTopicTitle("", kTopic), "first words here");
  }
}

TEST_F(TopicTitleStages, AnUnreadableOrForeignFileProposesNothing) {
  EXPECT_EQ(AutoTopicTitleProposalFromSession(home_.Join("missing.jsonl")).title, "");
  testing::WriteTitleTestTranscript(path_, {{"user", "first question"}});
  // The temporary stream closes at the end of this statement, so the lines are on disk before they
  // are read. The broken line ends the reading: "first question" before it is kept, the valid
  // message after it is not.
  std::ofstream(path_, std::ios::app) << "not json\n" << R"({"role":"user","content":"after the break"})" << "\n";
  EXPECT_EQ(TopicTitleUserTurnsFromSession(path_), std::vector<std::string>{"first question"});
  // A first exchange needs an answer.
  EXPECT_EQ(FirstExchangeForTitle(path_).user, "");
  // The system message, the blank question and the empty answer are passed over without ending the
  // search, and the two texts found are trimmed.
  testing::WriteTitleTestTranscript(path_, {{"system", "rules"},
                                            {"user", "  "},
                                            {"user", "what is the tide"},
                                            {"assistant", ""},
                                            {"assistant", "  six o'clock  "}});
  TitleExchange x = FirstExchangeForTitle(path_);
  EXPECT_EQ(x.user, "what is the tide");
  EXPECT_EQ(x.answer, "six o'clock");
}

}  // namespace
}  // namespace kestrune::desktop
