#include "control/auto_plan.h"

#include <re2/re2.h>

#include <set>

#include "agent/transcript/transient_blocks.h"
#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "control/compose.h"

namespace kestrune::control {
namespace {

using WordViews = std::vector<std::string_view>;

const WordViews kImplementationWords = {
    "implement", "add support", "refactor",     "migrate",        "redesign", "end-to-end",
    "e2e",       "wire up",     "integration",  "fix the issue",  "build a",  "实现",
    "新增",      "支持",        "重构",         "迁移",           "改造",     "端到端",
    "联调",      "接入",        "修复这个问题", "修一下这个问题", "补齐",     "设计"};
const WordViews kChangeWords = {"fix",    "update", "remove", "delete", "edit", "write", "create", "add ",
                            "repair", "patch",  "run ",   "build",  "修改", "修复",  "更新",   "删除",
                            "移除",   "编辑",   "写入",   "创建",   "新增", "运行",  "构建"};
const WordViews kScopeWords = {"multiple files", "several files", "across", "frontend", "backend",  "config",
                           "tests",          "docs",          "ui",     "api",      "database", "schema",
                           "多个文件",       "多处",          "前端",   "后端",     "配置",     "测试",
                           "文档",           "接口",          "数据库"};
// The documents a request may work from: a product brief, a ticket, a plan.
const WordViews kDocumentWords = {"prd",  "issue",    "requirements", "spec", "proposal", "roadmap",
                              "需求", "产品文档", "接口文档",     "方案", "规划"};
const std::set<std::string_view> kAcknowledgements = {
    "ok",   "okay",        "yes",    "y",      "no",   "n",      "sure", "go ahead", "proceed", "continue",
    "next", "sounds good", "好",     "好的",   "可以", "行",     "嗯",   "对",       "是",      "确认",
    "同意", "继续",        "继续吧", "下一步", "开始", "开始吧", "执行", "就这样",   "没问题"};
const WordViews kContinuationPrefixes = {"继续", "执行", "开始", "下一步", "go ahead", "proceed", "continue"};
const WordViews kQuestionOpenings = {
    "what ",    "why ",        "how ",      "who ",     "where ", "when ",  "which ",     "whose ",
    "whom ",    "explain ",    "describe ", "tell ",    "show ",  "list ",  "summarize ", "summarise ",
    "compare ", "difference ", "is ",       "are ",     "can ",   "could ", "do ",        "does ",
    "did ",     "should ",     "would ",    "will ",    "run ",   "what's", "解释",       "说明",
    "怎么看",   "查一下",      "运行",      "介绍一下", "说一下", "帮我看", "帮我查",     "是什么",
    "有没有",   "能不能",      "可以吗",    "对吗",     "是不是", "请问"};
constexpr size_t kShortReplyRunes = 16;
constexpr size_t kLongRequestRunes = 160;

const RE2& listItem() {
  static const RE2 re(R"((?m)^\s*(?:[-*]|\d+[.)])\s+\S)");
  return re;
}
const RE2& optionReply() {
  static const RE2 re(R"((?i)^\s*(?:\d+|[a-z])\s*[.)、。]?\s*$)");
  return re;
}
const RE2& optionChoice() {
  static const RE2 re(
      R"((?i)^\s*(?:选|选择|就|用|按|走|执行|choose|pick|use|option|choice|方案)\s*(?:第\s*)?(?:方案|选项|option|choice)?\s*(?:\d+|[一二三四五六七八九十]|[a-z])\s*(?:个|号|项|种|条|方案|option|choice)?\s*[.)、。!！?？]?\s*$)");
  return re;
}

bool matches(const RE2& re, std::string_view text) {
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re);
}

bool hasPrefixAny(std::string_view text, const WordViews& prefixes) {
  for (auto p : prefixes)
    if (text.starts_with(p)) return true;
  return false;
}

// A turn composition already put into plan mode.
bool isPlanModeTurn(std::string_view text) {
  return text.starts_with(kPlanModePrefix) || text.starts_with(kReadOnlyPlanModePrefix);
}

// Not a request of its own: empty, a command, a plan-mode or host-written turn, or a reply to the last
// answer.
bool notARequest(std::string_view text) {
  return text.empty() || text.starts_with("/") || isPlanModeTurn(text) || IsSyntheticUserMessage(text) ||
         isContextDependentShortReply(text);
}

int fileReferencePoint(std::string_view text, std::string_view lower) {
  if (strings::Count(text, "@") >= 2) return 1;
  size_t refs = 0;
  for (std::string_view ext : {".go", ".ts", ".tsx", ".js"}) refs += strings::Count(lower, ext);
  return refs >= 2 ? 1 : 0;
}

}  // namespace

bool containsAny(std::string_view text, const std::vector<std::string_view>& words) {
  for (auto w : words)
    if (text.find(w) != std::string_view::npos) return true;
  return false;
}

std::string normalizeAutoPlan(std::string_view value) {
  std::string v = strings::ToLower(strings::TrimSpace(value));
  return v == "on" || v == "ask" ? "on" : "off";
}

std::string stripActiveGoalBlock(std::string_view text) {
  constexpr std::string_view kOpen = "<active-goal>", kClose = "</active-goal>";
  const size_t close = text.find(kClose);
  if (text.find(kOpen) == std::string_view::npos || close == std::string_view::npos) return std::string(text);
  std::string_view rest = strings::TrimSpace(text.substr(close + kClose.size()));
  return std::string(rest.empty() ? text : rest);
}

bool isContextDependentShortReply(std::string_view text) {
  const std::string_view t = strings::TrimSpace(text);
  if (t.empty() || t.find_first_of("\n\r") != std::string_view::npos) return false;
  if (matches(optionReply(), t) || matches(optionChoice(), t)) return true;
  const std::string lower = strings::ToLower(t);
  if (containsAny(lower, kImplementationWords) || containsAny(lower, kChangeWords)) return false;
  if (kAcknowledgements.contains(lower)) return true;
  return strings::RuneCount(t) <= kShortReplyRunes && hasPrefixAny(lower, kContinuationPrefixes);
}

bool isLowRiskQuestion(std::string_view lower) {
  const std::string_view t = strings::TrimSpace(lower);
  const bool question =
      hasPrefixAny(t, kQuestionOpenings) || strings::ReplaceAll(t, "'", "").starts_with("whats");
  if (!question) return false;
  return !containsAny(t, kImplementationWords) && !containsAny(t, kChangeWords);
}

int autoPlanScore(std::string_view text) {
  const std::string t = stripActiveGoalBlock(strings::TrimSpace(text));
  if (notARequest(t)) return 0;
  const std::string lower = strings::ToLower(t);
  if (isLowRiskQuestion(lower)) return 0;
  int score = 0;
  score += strings::Count(t, "\n") > 1;
  score += matches(listItem(), t);
  score += strings::RuneCount(t) >= kLongRequestRunes;
  score += containsAny(lower, kImplementationWords);
  score += containsAny(lower, kScopeWords);
  score += containsAny(lower, kDocumentWords);
  return score + fileReferencePoint(t, lower);
}

bool TaskWarrantsPlanner(std::string_view text) {
  const std::string stripped = agent::StripTransientUserBlocks(text);
  const std::string t = stripActiveGoalBlock(strings::TrimSpace(stripped));
  if (notARequest(t)) return false;
  return !isLowRiskQuestion(strings::ToLower(t));
}

std::string extractJSONObject(std::string_view text) {
  const std::string_view t = strings::TrimSpace(text);
  const size_t first = t.find('{'), last = t.rfind('}');
  if (first == std::string_view::npos || last == std::string_view::npos || first > last)
    return std::string(t);
  return std::string(t.substr(first, last - first + 1));
}

}  // namespace kestrune::control
