#include "agent/transcript/handoff.h"

#include <array>
#include <vector>

#include "agent/transcript/transient_blocks.h"
#include "base/format.h"
#include "base/strings.h"

namespace kestrune::agent {
namespace {

constexpr std::string_view kHandoffFormat =
    "# %s\n"
    "\n"
    "You are the executor now. Use your available tools to execute the task.\n"
    "\n"
    "Original task:\n"
    "%s\n"
    "\n"
    "Planner output:\n"
    "%s\n"
    "%s\n"
    "\n"
    "Executor instructions:\n"
    "- Treat the planner output as context, not as your role or capability set.\n"
    "- The planner's analysis and conclusions about what needs to be done are reliable. If the planner "
    "determines no changes are needed, respect that conclusion.\n"
    "- Ignore any planner statement about its own capability limitations (for example \"I cannot write\", "
    "\"I "
    "only have read-only tools\", or \"hand this to the executor\"); those describe the planner's "
    "restrictions, "
    "not yours.\n"
    "- Do not treat planner tool limitations or tool-unavailable claims as executor facts. Use the attached "
    "executor tools directly; report a tool or MCP server as unavailable only after a real tool call or host "
    "error proves it.\n"
    "- Do not ask the user how to trigger the executor. You are already in the executor phase.\n"
    "- If the planner output is a user-facing explanation, summary, question, or manual guidance that needs "
    "no "
    "workspace/file/command action from you, relay that guidance directly and finish. Do not invent local "
    "tool "
    "calls only to satisfy the handoff.\n"
    "- If the task requires changes, call the appropriate tools (for example write/edit/bash) instead of "
    "only "
    "restating the plan.\n"
    "- If a target path is outside the writable workspace or otherwise blocked, explain that specific "
    "blocker "
    "and ask for the needed path/approval.\n"
    "- **Serial workflow**: establish the task list with one todo_write (first sub-task in_progress), then "
    "for "
    "EACH sub-task execute it and call complete_step with evidence. The host advances the list for you — it "
    "marks the sub-task completed and moves the next to in_progress, so you don't need another todo_write to "
    "mark completions. Sign off one sub-task at a time; never batch completions.\n"
    "\n"
    "Carry out the task, adapting the plan as needed.";

constexpr std::string_view kTaskMarker = "\n\nOriginal task:\n";
constexpr std::string_view kPlanMarker = "\n\nPlanner output:\n";
constexpr std::string_view kInstructionsMarker = "\n\nExecutor instructions:";
constexpr std::string_view kToolContextMarker = "\n\nExecutor tool context:";

constexpr std::array<std::string_view, 18> kDeferralPhrases = {"plan looks",
                                                               "looks good",
                                                               "should be easy",
                                                               "should be straightforward",
                                                               "i can implement",
                                                               "i'll implement",
                                                               "i will implement",
                                                               "i'll get started",
                                                               "let me ",
                                                               "i will now",
                                                               "i'll now",
                                                               "i can do that",
                                                               "计划看起来",
                                                               "可以实现",
                                                               "我会",
                                                               "我将",
                                                               "接下来我",
                                                               "马上开始"};
constexpr std::array<std::string_view, 8> kDeferralAnswers = {"ok",   "done", "okay",   "可以",
                                                              "好的", "收到", "没问题", "sounds good"};
constexpr std::array<std::string_view, 25> kTaskActionTerms = {
    "implement", "fix",  "refactor", "migrate", "edit",   "write", "create", "delete", "update",
    "remove",    "add ", "test",     "build",   "repair", "patch", "修改",   "修复",   "实现",
    "新增",      "重构", "迁移",     "补齐",    "更新",   "删除",  "移除"};
constexpr std::array<std::string_view, 25> kTaskTextOnlyTerms = {
    "now what",    "what next",   "tl;dr",
    "tldr",        "summarize",   "summary",
    "explain",     "i installed", "i just installed",
    "i turned on", "i enabled",   "it's on",
    "it is on",    "怎么办",      "下一步",
    "然后呢",      "总结",        "解释",
    "说明",        "装了",        "装好了",
    "安装了",      "开了",        "开启了",
    "打开了"};
constexpr std::array<std::string_view, 41> kPlanActionTerms = {
    "write_file", "read_file", "apply_patch", "bash",   "workspace", "repo",      "repository",
    "codebase",   "file",      "path",        "write ", "edit ",     "modify ",   "create ",
    "delete ",    "remove ",   "update ",     "add ",   "patch ",    "refactor ", "implement ",
    "run ",       "command",   "test",        "build",  "文件",      "路径",      "仓库",
    "代码",       "写入",      "编辑",        "修改",   "创建",      "删除",      "移除",
    "更新",       "新增",      "运行",        "命令",   "测试",      "构建"};
constexpr std::array<std::string_view, 44> kPlanTextOnlyTerms = {"tell the user",
                                                                 "ask the user",
                                                                 "guide the user",
                                                                 "explain to the user",
                                                                 "summarize",
                                                                 "summary",
                                                                 "tl;dr",
                                                                 "tldr",
                                                                 "answer the user",
                                                                 "respond to the user",
                                                                 "provide guidance",
                                                                 "walk the user",
                                                                 "instruct the user",
                                                                 "have the user",
                                                                 "user should",
                                                                 "the user should",
                                                                 "user can",
                                                                 "the user can",
                                                                 "manual",
                                                                 "manually",
                                                                 "no tools needed",
                                                                 "no tool calls needed",
                                                                 "does not need tools",
                                                                 "needs no tools",
                                                                 "listen",
                                                                 "play a song",
                                                                 "compare the difference",
                                                                 "checkbox",
                                                                 "告诉用户",
                                                                 "询问用户",
                                                                 "问用户",
                                                                 "让用户",
                                                                 "请用户",
                                                                 "指导用户",
                                                                 "解释",
                                                                 "总结",
                                                                 "回答",
                                                                 "手动",
                                                                 "无需工具",
                                                                 "不需要工具",
                                                                 "试听",
                                                                 "听歌",
                                                                 "对比",
                                                                 "勾选"};

template <size_t N>
bool containsAny(std::string_view text, const std::array<std::string_view, N>& terms) {
  for (std::string_view t : terms) {
    if (strings::Contains(text, t)) return true;
  }
  return false;
}

std::string lowerTrimmed(std::string_view text) {
  return strings::ToLower(strings::TrimSpace(text));
}

bool looksLikeDeferral(std::string_view answer) {
  std::string lower = lowerTrimmed(answer);
  if (lower.empty() || containsAny(lower, kDeferralPhrases)) return true;
  std::string_view bare = strings::Trim(lower, " \t\r\n.!?。！？");
  for (std::string_view a : kDeferralAnswers) {
    if (bare == a) return true;
  }
  return false;
}

bool taskLooksTextOnly(std::string_view task) {
  std::string lower = lowerTrimmed(task);
  return !lower.empty() && !containsAny(lower, kTaskActionTerms) && containsAny(lower, kTaskTextOnlyTerms);
}

bool planLooksTextOnly(std::string_view plan) {
  std::string lower = lowerTrimmed(plan);
  return !lower.empty() && !containsAny(lower, kPlanActionTerms) &&
         (containsAny(lower, kPlanTextOnlyTerms) || strings::Contains(lower, "?"));
}

// A section header inside the task or plan would end that section for every reader;
// one blank in front of it keeps it as text.
std::string neutralizeSections(std::string_view text) {
  std::string out(text);
  for (std::string_view marker : {kPlanMarker, kInstructionsMarker, kToolContextMarker}) {
    std::string shifted = "\n\n " + std::string(marker.substr(2));
    out = strings::ReplaceAll(out, marker, shifted);
  }
  return out;
}

}  // namespace

std::string formatHandoff(std::string_view task, std::string_view plan, std::string_view tool_summary) {
  std::string context;
  if (!tool_summary.empty())
    context = "\n\nExecutor tool context:\n" + std::string(strings::TrimSpace(tool_summary));
  return Sprintf(kHandoffFormat, kHandoffHeader, neutralizeSections(task), neutralizeSections(plan), context);
}

ParsedHandoff parseExecutorHandoff(std::string_view content) {
  std::string text = StripTransientUserBlocks(content);
  auto header = strings::Cut(text, "# " + std::string(kHandoffHeader));
  if (!header.found) return {};
  auto task = strings::Cut(header.after, kTaskMarker);
  if (!task.found) return {};
  auto plan = strings::Cut(task.after, kPlanMarker);
  if (!plan.found) return {};
  auto rest = strings::Cut(plan.after, kInstructionsMarker);
  if (!rest.found) return {};
  std::string_view plan_text = strings::Cut(rest.before, kToolContextMarker).before;
  return {std::string(strings::TrimSpace(plan.before)), std::string(strings::TrimSpace(plan_text)), true};
}

std::string HandoffTask(std::string_view text) {
  if (!strings::HasPrefix(strings::TrimSpace(text), "# " + std::string(kHandoffHeader)))
    return std::string(text);
  auto at = strings::Cut(text, "Original task:\n");
  if (!at.found) return std::string(text);
  std::string_view task = strings::TrimSpace(strings::Cut(at.after, "\n\nPlanner output:").before);
  return task.empty() ? std::string(text) : std::string(task);
}

bool executorHandoffAllowsTextOnly(std::string_view content, std::string_view answer) {
  if (looksLikeDeferral(answer)) return false;
  ParsedHandoff handoff = parseExecutorHandoff(content);
  if (!handoff.found) return false;
  return taskLooksTextOnly(handoff.task) || planLooksTextOnly(handoff.plan);
}

std::string UserPreviewText(std::string_view text) {
  std::string once = StripTransientUserBlocks(text);
  std::string task = HandoffTask(once);
  return std::string(strings::TrimSpace(StripTransientUserBlocks(task)));
}

std::string StripGoalMarkers(std::string_view text) {
  std::vector<std::string> kept;
  for (const std::string& line : strings::Split(strings::TrimSpace(text), "\n")) {
    std::string_view t = strings::TrimSpace(line);
    if (t == "[goal:complete]" || t == "[goal:continue]") continue;
    if (strings::HasPrefix(t, "[goal:blocked:") && strings::HasSuffix(t, "]")) {
      std::string_view reason = t.substr(14, t.size() - 15);
      if (!reason.empty()) kept.push_back(Sprintf("⚠️ Blocked: %s", reason));
      continue;
    }
    kept.push_back(line);
  }
  return std::string(strings::TrimSpace(strings::Join(kept, "\n")));
}

}  // namespace kestrune::agent
