// The island's texts in the desktop language: Chinese when the language is one of
// the Chinese ones, English otherwise. The island loads nothing of the workbench, so
// it keeps its own few words.
export type IslandLanguage = "en" | "zh";

export function islandLanguage(desktopLanguage: string | undefined): IslandLanguage {
  return (desktopLanguage ?? "").trim().toLowerCase().startsWith("zh") ? "zh" : "en";
}

// English → Chinese.
const ZH: Record<string, string> = {
  // The menu.
  "Open Kestrune": "打开 Kestrune",
  Wake: "唤醒",
  "Put to sleep": "休眠",
  "Snap to screen edges": "自动贴边",
  "Reset position": "重置位置",
  "Island settings…": "灵动岛设置…",
  "Turn the island off": "关闭灵动岛",
  // The buttons.
  Open: "打开",
  Stop: "停止",
  Resume: "继续",
  Details: "展开",
  // The forms without a task.
  Asleep: "休眠中",
  Ready: "就绪",
  "No running task": "没有正在运行的任务",
  "Waiting for you": "等你处理",
  "Needs your approval": "需要你的批准",
  "Has a question for you": "有问题要问你",
  // An action that did not reach the main process.
  "Kestrune did not get that:": "Kestrune 没有收到这个操作：",
  // Activities.
  Starting: "正在准备",
  Thinking: "正在思考",
  "Writing the answer": "正在撰写回答",
  Searching: "正在搜索",
  "Running a command": "正在运行命令",
  "Editing files": "正在编辑文件",
  "Working with helpers": "正在协作",
  Working: "正在执行",
  "Fixing a failed step": "正在调整",
  "Reading results": "正在读取结果",
  Retrying: "正在重试",
  Stopping: "正在停止",
  Stopped: "已停止",
  "The summary failed": "总结失败",
  Failed: "失败",
  Done: "完成",
  // Stages.
  "Gathering context": "收集上下文",
  Reasoning: "推理",
  Executing: "执行",
  Finishing: "收尾",
  Attention: "待处理",
  Settled: "已结束",
  // What a task left.
  "Open it to retry": "打开以重试",
  "Open it to continue the summary": "打开以继续总结",
  "Stage:": "阶段：",
};

export function word(lang: IslandLanguage, english: string): string {
  return lang === "zh" ? (ZH[english] ?? english) : english;
}

const ACTIVITY: Record<string, string> = {
  calibrating: "Starting",
  reasoning: "Thinking",
  finalizing: "Writing the answer",
  search: "Searching",
  command: "Running a command",
  files: "Editing files",
  collaboration: "Working with helpers",
  execution: "Working",
  adjusting: "Fixing a failed step",
  results: "Reading results",
  approval: "Needs your approval",
  choice: "Has a question for you",
  recovering: "Retrying",
  stopping: "Stopping",
  cancelled: "Stopped",
  summary_failed: "The summary failed",
  failed: "Failed",
  completed: "Done",
  idle: "No running task",
};

const STAGE: Record<string, string> = {
  context: "Gathering context",
  reasoning: "Reasoning",
  execution: "Executing",
  finalizing: "Finishing",
  attention: "Attention",
  settled: "Settled",
};

// An activity or stage the page has no words for shows as the main process named it.
export function activityWords(lang: IslandLanguage, activity: string): string {
  const english = ACTIVITY[activity];
  return english ? word(lang, english) : activity;
}

export function stageWords(lang: IslandLanguage, stage: string): string {
  const english = STAGE[stage];
  return english ? word(lang, english) : stage;
}
