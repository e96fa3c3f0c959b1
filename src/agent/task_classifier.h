// The rules behind the two task classifiers: whether a turn's input asks for work
// (a task) or is chat, so that a "thanks" or an "ok" costs no planning pass.
//
//   bool task = HeuristicIsTask(input);                            // offline, never fails
//   bool task = ModelIsTask(ctx, provider, cache, input);          // asks the model once
//
// HeuristicClassifier and ModelClassifier (classifier.h) answer with these.
#pragma once

#include <array>
#include <string_view>

#include "agent/classifier.h"
#include "base/context.h"
#include "provider/provider.h"

namespace kestrune::agent {

// Words that name work, in English and Chinese. The heuristic matches them (and a
// few colloquial ones) as whole words; the memory compiler's fallback rules match
// exactly these as substrings.
inline constexpr std::array<std::string_view, 49> kTaskKeywords = {
    "fix",       "debug",    "repair",        "resolve",      "reproduce",     "create", "add",
    "write",     "edit",     "update",        "change",       "delete",        "remove", "rename",
    "review",    "inspect",  "analyze",       "check",        "test",          "run",    "build",
    "implement", "refactor", "continue work", "continue the", "continue this", "修复",   "调试",
    "解决",      "复现",     "创建",          "新建",         "添加",          "编写",   "编辑",
    "修改",      "更新",     "删除",          "移除",         "重命名",        "评审",   "检查",
    "分析",      "测试",     "运行",          "构建",         "实现",          "重构",   "继续处理"};

// The system message of the model's classification request.
extern const std::string_view kTaskClassifierPrompt;

// The keyword heuristic over English and Chinese greetings, acknowledgements,
// trouble phrases and action words; long inputs without any count as tasks.
bool HeuristicIsTask(std::string_view input);

// A cached answer, else one tiny request to provider (2 seconds, 10 tokens) whose
// text names "task" or not. When the request cannot start, fails or times out the
// heuristic answers and nothing is cached.
bool ModelIsTask(const Context& ctx, provider::Provider& provider, ClassificationCache& cache, std::string_view input);

namespace detail {
// Whether word matches text: anywhere for non-ASCII or multi-word needles, else as
// a whole piece between characters other than [a-z0-9_].
bool containsTaskNeedle(std::string_view text, std::string_view word);
}  // namespace detail

}  // namespace kestrune::agent
