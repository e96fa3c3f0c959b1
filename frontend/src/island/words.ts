// The island's texts in the desktop language: Simplified or Traditional Chinese when
// the language names one of them, English otherwise; "auto" and an unset language
// follow the system's, as the workbench does. The island loads nothing of the
// workbench, so it keeps its own few words.
export type IslandLanguage = "en" | "zh" | "zh-TW";

export function islandLanguage(desktopLanguage: string | undefined, system = navigator.language): IslandLanguage {
  const stored = (desktopLanguage ?? "").trim();
  const word = (stored && stored.toLowerCase() !== "auto" ? stored : system ?? "").trim().toLowerCase().replace("_", "-");
  if (word === "zh-tw" || word === "zh-hk" || word === "zh-mo" || word.startsWith("zh-hant")) return "zh-TW";
  if (word === "zh" || word.startsWith("zh-")) return "zh";
  return "en";
}

// English → [Simplified, Traditional].
const ZH: Record<string, [string, string]> = {
  // The menu.
  "Open Kestrune": ["打开 Kestrune", "開啟 Kestrune"],
  Wake: ["唤醒", "喚醒"],
  "Put to sleep": ["休眠", "休眠"],
  "Snap to screen edges": ["自动贴边", "自動貼邊"],
  "Reset position": ["重置位置", "重設位置"],
  "Island settings…": ["灵动岛设置…", "靈動島設定…"],
  "Turn the island off": ["关闭灵动岛", "關閉靈動島"],
  // The buttons.
  Open: ["打开", "開啟"],
  Stop: ["停止", "停止"],
  Resume: ["继续", "繼續"],
  Details: ["展开", "展開"],
  // The forms without a task.
  Asleep: ["休眠中", "休眠中"],
  Ready: ["就绪", "就緒"],
  "No running task": ["没有正在运行的任务", "沒有正在執行的任務"],
  "Waiting for you": ["等你处理", "等你處理"],
  "Needs your approval": ["需要你的批准", "需要你的核准"],
  "Has a question for you": ["有问题要问你", "有問題要問你"],
  // An action that did not reach the main process.
  "Kestrune did not get that:": ["Kestrune 没有收到这个操作：", "Kestrune 沒有收到這個操作："],
  // Activities.
  Starting: ["正在准备", "正在準備"],
  Thinking: ["正在思考", "正在思考"],
  "Writing the answer": ["正在撰写回答", "正在撰寫回答"],
  Searching: ["正在搜索", "正在搜尋"],
  "Running a command": ["正在运行命令", "正在執行命令"],
  "Editing files": ["正在编辑文件", "正在編輯檔案"],
  "Working with helpers": ["正在协作", "正在協作"],
  Working: ["正在执行", "正在執行"],
  "Fixing a failed step": ["正在调整", "正在調整"],
  "Reading results": ["正在读取结果", "正在讀取結果"],
  Retrying: ["正在重试", "正在重試"],
  Stopping: ["正在停止", "正在停止"],
  Stopped: ["已停止", "已停止"],
  "The summary failed": ["总结失败", "總結失敗"],
  Failed: ["失败", "失敗"],
  Done: ["完成", "完成"],
  // Stages.
  "Gathering context": ["收集上下文", "收集上下文"],
  Reasoning: ["推理", "推理"],
  Executing: ["执行", "執行"],
  Finishing: ["收尾", "收尾"],
  Attention: ["待处理", "待處理"],
  Settled: ["已结束", "已結束"],
  // What a task left.
  "Open it to retry": ["打开以重试", "開啟以重試"],
  "Open it to continue the summary": ["打开以继续总结", "開啟以繼續總結"],
  "Stage:": ["阶段：", "階段："],
};

export function word(lang: IslandLanguage, english: string): string {
  if (lang === "en" || !Object.prototype.hasOwnProperty.call(ZH, english)) return english;
  return lang === "zh" ? ZH[english][0] : ZH[english][1];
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
