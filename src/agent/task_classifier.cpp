/*
 * Decides whether input asks for work, either by fixed phrase tables or by asking a model.
 * HeuristicIsTask trims and lowercases the input, then tries the tables in a fixed order where the
 * first match decides. ModelIsTask looks in the cache, then streams a short model reply, and falls
 * back to the heuristic when no complete reply arrives. Only complete replies are cached.
 */
#include "agent/task_classifier.h"

#include <array>
#include <chrono>

#include "base/strings.h"

namespace kestrune::agent {

const std::string_view kTaskClassifierPrompt =
    R"(You are a classifier that determines whether user input is a "task" (requires action/execution) or "chat" (conversational/greeting).

Task: Any input that asks the assistant to write code, fix bugs, run commands, analyze code, create files, or perform any action.
Chat: Greetings, acknowledgments, confirmations, questions about the assistant itself, or purely conversational inputs.

Respond with ONLY one word: "task" or "chat"

Examples:
- "fix the auth bug" → task
- "create a component" → task
- "run tests" → task
- "the login isn't working" → task
- "can you help with this error?" → task
- "继续处理" → task
- "修复这个问题" → task
- "hello" → chat
- "thanks" → chat
- "ok" → chat
- "I see" → chat
- "你好" → chat
- "谢谢" → chat
- "thanks for fixing that" → chat)";

namespace {

// Strings rather than characters, because the full-width marks take several bytes in UTF-8. The
// array size must equal the number of entries: a spare slot would be an empty mark, which matches
// everywhere and keeps TrimEdgeMarks looping forever.
constexpr std::array<std::string_view, 16> kEdgeMarks = {" ", "\t", "\r", "\n", ".", "!", "?", "。",
                                                         "！", "？", ",", "，", ";", "；", ":", "："};

// Compared with the whole lowercased input, so entries must be lowercase.
constexpr std::array<std::string_view, 22> kGreetings = {
    "hello", "hi",   "hey", "你好", "您好", "nihao",  "thanks", "thank you", "谢谢", "谢了",     "ok",
    "okay",  "好的", "嗯",  "行",   "got it", "i see", "明白",   "了解",      "收到", "我知道了", "先不用"};

constexpr std::array<std::string_view, 10> kAcknowledgements = {
    "thanks for",           "thank you for",         "i'll check later",      "i will check later",
    "i'll test it later",   "i will test it later",  "that test was helpful", "the test was helpful",
    "谢谢你",               "辛苦了"};

// Matched anywhere and with case kept, so ".js" also accepts "data.json" but not "APP.JS".
constexpr std::array<std::string_view, 5> kFileMarks = {"@", ".go", ".js", ".py", ".ts"};

// Matched as substrings, so "errors" counts through "error".
constexpr std::array<std::string_view, 30> kTroublePhrases = {
    "not working", "isn't working", "doesn't work", "dont work", "don't work", "can you help",
    "help with",   "broken",        "error",        "bug",       "issue",      "failed",
    "failing",     "crash",         "cannot",       "can't",     "问题",       "不工作",
    "无法",        "不能",          "报错",         "错误",      "失败",       "崩溃",
    "异常",        "卡住",          "卡住了",       "没反应",    "不生效",     "异常退出"};

// Colloquial Chinese asks for a look that kTaskKeywords leaves out.
constexpr std::array<std::string_view, 8> kColloquialActionWords = {"看看",   "看下",     "帮我看", "帮我看下",
                                                                    "处理下", "处理一下", "排查",   "定位"};

template <size_t N>
bool ContainsAny(std::string_view text, const std::array<std::string_view, N>& phrases) {
  for (auto p : phrases) {
    if (text.find(p) != std::string_view::npos) return true;
  }
  return false;
}

// Repeats until a full pass removes nothing, since one mark can hide another: "ok. !" loses "!" in
// the first pass, then the space and the dot in the second. The result is a view into s.
std::string_view TrimEdgeMarks(std::string_view s) {
  for (bool changed = true; changed;) {
    changed = false;
    for (auto m : kEdgeMarks) {
      if (s.starts_with(m)) s.remove_prefix(m.size()), changed = true;
      if (s.ends_with(m)) s.remove_suffix(m.size()), changed = true;
    }
  }
  return s;
}

// Uppercase letters act as separators here, so callers must lowercase the text first.
bool IsWordByte(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }

}  // namespace

namespace detail {
bool containsTaskNeedle(std::string_view text, std::string_view word) {
  if (word.empty()) return false;
  bool plain = true;
  // The unsigned type matters: with a signed char, UTF-8 bytes would be negative and pass as
  // ASCII.
  for (unsigned char c : word) plain = plain && c < 0x80 && c != ' ';
  if (!plain) return text.find(word) != std::string_view::npos;
  size_t start = 0;
  // Runs one step past the end so that the last piece is compared too. In "a2b test2" the pieces
  // are "a2b" and, at i = 9, "test2".
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && IsWordByte(text[i])) continue;
    if (text.substr(start, i - start) == word) return true;
    start = i + 1;
  }
  return false;
}
}  // namespace detail

bool HeuristicIsTask(std::string_view input) {
  std::string_view s = strings::TrimSpace(input);
  if (s.empty()) return false;
  std::string t = strings::ToLower(TrimEdgeMarks(s));
  size_t words = strings::Fields(t).size();
  if (words <= 3) {
    for (auto g : kGreetings) {
      if (t == g) return false;
    }
  }
  // Must come before the action tables, or "thanks for the fix" would count as a task.
  if (ContainsAny(t, kAcknowledgements)) return false;
  if (ContainsAny(s, kFileMarks)) return true;
  if (ContainsAny(t, kTroublePhrases)) return true;
  for (auto w : kTaskKeywords) {
    if (detail::containsTaskNeedle(t, w)) return true;
  }
  for (auto w : kColloquialActionWords) {
    if (detail::containsTaskNeedle(t, w)) return true;
  }
  // Text without spaces is one word, so a long Chinese sentence needs a table match.
  return words > 5;
}

bool ModelIsTask(const Context& ctx, provider::Provider& provider, ClassificationCache& cache,
                 std::string_view input) {
  if (auto cached = cache.Get(input)) return *cached;
  auto bounded = WithTimeout(ctx, std::chrono::seconds(2));
  // Cancels the timed context on every return path.
  struct CancelOnExit {
    CancelFunc& cancel;
    ~CancelOnExit() { cancel(); }
  } cancel_on_exit{bounded.cancel};

  provider::Request request;
  request.messages.resize(2);
  request.messages[0].role = provider::kRoleSystem;
  request.messages[0].content = kTaskClassifierPrompt;
  request.messages[1].role = provider::kRoleUser;
  request.messages[1].content = "Classify: " + std::string(input);
  request.temperature = 0;
  request.max_tokens = 10;
  auto stream = provider.Stream(bounded.ctx, request);
  if (!stream || *stream == nullptr) return HeuristicIsTask(input);
  std::string text;
  for (;;) {
    auto chunk = (*stream)->RecvResult(bounded.ctx);
    if (!chunk) {
      // A closed queue is the normal end; an ended context is a time-out or a
      // cancellation, which must not be cached as an answer.
      if (!chunk.error().Is(kErrChannelClosed)) return HeuristicIsTask(input);
      break;
    }
    // Text received before the error is dropped.
    if (chunk->err || chunk->type == provider::ChunkType::kError) return HeuristicIsTask(input);
    if (chunk->type == provider::ChunkType::kText) text += chunk->text;
  }
  // A substring test: "multitasking" means task, and an empty reply means chat.
  bool is_task = strings::ToLower(strings::TrimSpace(text)).find("task") != std::string::npos;
  cache.Set(input, is_task);
  return is_task;
}

}  // namespace kestrune::agent
