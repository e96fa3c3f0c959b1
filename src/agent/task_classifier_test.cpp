/*
 * Pins down the heuristic's tables and their order, the whole-word matching, and the model path
 * with its cache. The model tests use a scripted provider whose chunks, refusal or silence stand
 * for the reply, and they look at the cache afterwards to tell a model answer from a heuristic
 * one. That difference is the main rule here: a finished reply is stored, while a failed or
 * interrupted one leaves the cache empty.
 */
#include "agent/task_classifier.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "agent/test_util.h"
#include "base/strings.h"

namespace kestrune::agent {
namespace {

using testing::DoneChunk;
using testing::ErrorChunk;
using testing::ScriptedProvider;
using testing::TextChunk;

// Many rows come in pairs around one boundary, such as five words against six, "fix_it" against
// "fix-it", or "app.go" against "APP.GO". Several rows also depend on the order of the rules:
// "thanks for the fix, now update the docs" contains two action words but is chat, because
// acknowledgements are tried first.
TEST(TaskClassifier, HeuristicCases) {
  struct Case {
    std::string input;
    bool task;
  } cases[] = {
      {"", false},
      {"   \n\t", false},
      {"Thanks!", false},                                   // trimmed to a greeting
      {"  OK.  ", false},
      {"谢谢！", false},                                     // Chinese marks trimmed too
      {"好的。", false},
      {"thanks for the fix, now update the docs", false},   // acknowledgement before action
      {"辛苦了，继续处理", false},
      {"hello there", false},
      {"hello world how are you today friend", true},       // 7 words, no action word
      {"open app.go", true},                                // a file name
      {"ping @alice", true},
      {"open APP.GO", false},                               // file marks keep their case
      {"testing the new flow", false},                      // "testing" is not "test"
      {"run the test.", true},
      {"my address book", false},                           // "add" is not inside "address"
      {"the login isn't working", true},
      {"帮我看下这个", true},                                // Chinese words match anywhere
      {"修复这个问题", true},
      {"continue the refactor", true},
      {"continue", false},
      {"please fix_it", false},                             // "_" joins the piece
      {"fix-it", true},                                     // "-" splits it
      {"one two three four five", false},                   // 5 words: not more than 5
      {"one two three four five six", true},
  };
  for (const auto& c : cases) EXPECT_EQ(HeuristicIsTask(c.input), c.task) << "input: " << c.input;
}

// The tables are written out again here instead of being read from the code, so an edit to a
// phrase there has to be made here as well.
TEST(TaskClassifier, KeywordTables) {
  const std::vector<std::string> greetings = {
      "hello", "hi",   "hey", "你好", "您好", "nihao",  "thanks", "thank you", "谢谢", "谢了",     "ok",
      "okay",  "好的", "嗯",  "行",   "got it", "i see", "明白",   "了解",      "收到", "我知道了", "先不用"};
  for (const auto& g : greetings) {
    EXPECT_FALSE(HeuristicIsTask(g)) << g;
    // Uppercase plus an exclamation mark sends every greeting through both lowercasing and edge
    // trimming.
    EXPECT_FALSE(HeuristicIsTask(kestrune::strings::ToUpper(g) + "!")) << g;
  }
  // Acknowledgements win even over trouble phrases and action words.
  const std::vector<std::string> acknowledgements = {
      "thanks for", "thank you for", "i'll check later", "i will check later", "i'll test it later",
      "i will test it later", "that test was helpful", "the test was helpful", "谢谢你", "辛苦了"};
  // "fix" and "bug" would each make the input a task, so a false result must come from the
  // acknowledgement.
  for (const auto& a : acknowledgements) EXPECT_FALSE(HeuristicIsTask("fix bug " + a + " it")) << a;
  const std::vector<std::string> trouble = {
      "not working", "isn't working", "doesn't work", "dont work", "don't work", "can you help", "help with",
      "broken", "error", "bug", "issue", "failed", "failing", "crash", "cannot", "can't", "问题", "不工作", "无法",
      "不能", "报错", "错误", "失败", "崩溃", "异常", "卡住", "卡住了", "没反应", "不生效", "异常退出"};
  // These inputs, and the action ones below, stay at five words or fewer, so the rule for long
  // inputs cannot be what makes them tasks.
  for (const auto& t : trouble) EXPECT_TRUE(HeuristicIsTask("it " + t)) << t;
  const std::vector<std::string> actions = {
      "fix", "debug", "repair", "resolve", "reproduce", "create", "add", "write", "edit", "update", "change",
      "delete", "remove", "rename", "review", "inspect", "analyze", "check", "test", "run", "build",
      "implement", "refactor", "continue work", "continue the", "continue this", "修复", "调试", "解决", "复现",
      "创建", "新建", "添加", "编写", "编辑", "修改", "更新", "删除", "移除", "重命名", "评审", "检查", "分析",
      "测试", "运行", "构建", "实现", "重构", "继续处理", "看看", "看下", "帮我看", "帮我看下", "处理下",
      "处理一下", "排查", "定位"};
  // The 49 entries of kTaskKeywords plus the 8 colloquial ones.
  ASSERT_EQ(actions.size(), 57u);
  for (const auto& a : actions) EXPECT_TRUE(HeuristicIsTask("please " + a + " now")) << a;
}

// An ASCII word must fill a whole piece, while Chinese and multi-word needles match anywhere. The
// space inside a needle still counts, so "continuethe" does not contain "continue the". An empty
// needle matches nothing.
TEST(TaskClassifier, NeedleMatching) {
  struct Case {
    std::string text, word;
    bool match;
  } cases[] = {
      {"run the test.", "test", true}, {"testing", "test", false},  {"address", "add", false},
      {"add", "add", true},            {"x", "", false},            {"a2b test2", "test2", true},
      {"please continue the work", "continue the", true},           {"看看吧", "看看", true},
      {"continuethe", "continue the", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::containsTaskNeedle(c.text, c.word), c.match) << c.text << " / " << c.word;
  }
}

// The input is "thanks", which the heuristic calls chat, so a true result can come only from the
// model's text. For the false rows the cached value gives the proof, since the heuristic fallback
// stores nothing.
TEST(TaskClassifier, ModelRequestShapeAndAnswers) {
  struct Case {
    std::vector<provider::Chunk> chunks;
    bool task;
  } cases[] = {
      {{TextChunk("Task."), DoneChunk()}, true},
      {{TextChunk("  it's a TAS"), TextChunk("K "), DoneChunk()}, true},  // chunks are joined
      {{TextChunk("multitasking"), DoneChunk()}, true},
      {{TextChunk("chat"), DoneChunk()}, false},
      {{DoneChunk()}, false},  // nothing said is chat
      {{}, false},             // an early end without an error is cached as well
  };
  for (auto& c : cases) {
    // A new provider and cache for each row; a shared cache would answer from the second row on
    // and no request would be sent.
    auto prov = std::make_shared<ScriptedProvider>(c.chunks);
    ClassificationCache cache(100, std::chrono::minutes(5));
    EXPECT_EQ(ModelIsTask(Context::Background(), *prov, cache, "thanks"), c.task);
    // Get returns an optional, and an empty one equals neither true nor false, so this also checks
    // that an entry exists.
    EXPECT_EQ(cache.Get("thanks"), c.task);
    auto requests = prov->requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& r = requests[0];
    ASSERT_EQ(r.messages.size(), 2u);
    EXPECT_EQ(r.messages[0].role, "system");
    EXPECT_EQ(r.messages[0].content, kTaskClassifierPrompt);
    EXPECT_EQ(r.messages[1].role, "user");
    EXPECT_EQ(r.messages[1].content, "Classify: thanks");
    EXPECT_TRUE(r.tools.empty());
    EXPECT_EQ(r.temperature, 0.0);
    EXPECT_EQ(r.max_tokens, 10);
  }
  EXPECT_TRUE(kTaskClassifierPrompt.starts_with("You are a classifier that determines"));
  EXPECT_TRUE(kTaskClassifierPrompt.ends_with("\"thanks for fixing that\" → chat"));
}

// The two inputs differ in case and spacing but share one cache entry, so the second call sends no
// request. The heuristic would call this greeting chat, so both true results trace back to the
// model's single answer.
TEST(TaskClassifier, ModelAnswersAreCachedByNormalisedInput) {
  auto prov = std::make_shared<ScriptedProvider>(std::vector{TextChunk("task"), DoneChunk()});
  ClassificationCache cache(100, std::chrono::minutes(5));
  EXPECT_TRUE(ModelIsTask(Context::Background(), *prov, cache, "Hello  there"));
  EXPECT_TRUE(ModelIsTask(Context::Background(), *prov, cache, "  hello there "));
  EXPECT_EQ(prov->requests().size(), 1u);
}

TEST(TaskClassifier, ModelFailuresFallBackToTheHeuristicUncached) {
  auto refused = std::make_shared<ScriptedProvider>();
  refused->refuse_ = Error::New("connection refused");
  // The stream says "chat" before it fails. "fix the bug" must still come out as a task, which
  // shows that the partial text is ignored.
  auto streamed_error =
      std::make_shared<ScriptedProvider>(std::vector{TextChunk("chat"), ErrorChunk(Error::New("overloaded"))});
  for (auto* prov : {refused.get(), streamed_error.get()}) {
    ClassificationCache cache(100, std::chrono::minutes(5));
    EXPECT_TRUE(ModelIsTask(Context::Background(), *prov, cache, "fix the bug"));
    // The same failure gives the opposite answer for a greeting, so the fallback really judges the
    // input and does not return a fixed value.
    EXPECT_FALSE(ModelIsTask(Context::Background(), *prov, cache, "thanks"));
    EXPECT_EQ(cache.Size(), 0u);
  }

  // A reply that never ends: the caller's context ends the wait, and the heuristic answers.
  auto silent = std::make_shared<ScriptedProvider>();
  silent->keep_open_ = true;
  ClassificationCache cache(100, std::chrono::minutes(5));
  auto turn = WithCancel(Context::Background());
  // Cancels after 20 milliseconds, far below the request's own limit of 2 seconds, so the caller's
  // cancellation is what ends the wait. The thread uses turn by reference and must be joined
  // before turn goes out of scope.
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    turn.cancel();
  });
  EXPECT_TRUE(ModelIsTask(turn.ctx, *silent, cache, "fix the bug"));
  canceller.join();
  EXPECT_EQ(cache.Size(), 0u);
}

}  // namespace
}  // namespace kestrune::agent
