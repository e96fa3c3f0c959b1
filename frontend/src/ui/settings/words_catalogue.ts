// Every text of the page with its Simplified and Traditional Chinese forms: the
// frame's and the first pages' texts here, the other catalogues imported beside them.
// The page never loads this table itself: the build makes one table per language
// from it (vite.config.ts), fetched when the interface first needs that language,
// so an English window holds none of the Chinese and a Chinese one only its script.
// The build's check of the catalogues reads it as it is, all three forms.
import type { Catalogue } from "./words";
import { MODELS_WORDS } from "./words_models";
import { PRESET_WORDS } from "./words_presets";
import { PAGES_WORDS } from "./words_pages";
import { EXTENSION_WORDS } from "./words_extensions";
import { BOTS_WORDS } from "./words_bots";
import { OVERVIEW_WORDS } from "../overview_words";
import { SCHEDULED_WORDS } from "../scheduled_prompts_words";
import { PROTECTED_SETTINGS_WORDS } from "../knowledge/protected_settings_words";
import { TURN_WORDS } from "../words_turn";
import { TRUTH_A_WORDS } from "../words_truthA";
import { DURABLE_WORDS } from "../words_durable";
import { S242_WORDS } from "../words_s242";
import { I242_WORDS } from "../words_i242";
import { D242X_WORDS } from "../words_d242x";
import { D242Y_WORDS } from "../words_d242y";
import { KUX_WORDS } from "../words_kux";
import { WORKBENCH_WORDS } from "../words_workbench";
import { CONVERSATION_WORDS } from "../words_conversation";
import { VIEWS_WORDS } from "../words_views";
import { VIEW_RELOADED_WORDS } from "../words_view_reloaded";
import { TRUTHB_WORDS } from "../words_truthB";
import { H238_WORDS } from "../words_h238";
import { H240_WORDS } from "../words_h240";
import { T238_WORDS } from "../words_t238";
import { INSTALLER_WORDS } from "./words_installer";
import { W238A_WORDS } from "../words_w238a";
import { W238B_WORDS } from "../words_w238b";
import { LIBRARY_UNOPENED_WORDS } from "../words_library_unopened";
import { F238_WORDS } from "../words_f238";
import { F243_WORDS } from "../words_f243";
import { N243_WORDS } from "../words_n243";
import { F243X_WORDS } from "../words_f243x";
import { F243Y_WORDS } from "../words_f243y";
import { L238B_WORDS } from "../words_l238b";
import { H243B_WORDS } from "../words_h243b";
import { D242W_WORDS } from "../words_d242w";
import { L238E_WORDS } from "../words_l238e";
import { TRANSPORT_WORDS } from "../words_transport";
import { L238F_WORDS } from "../words_l238f";
import { L238H_WORDS } from "../words_l238h";
import { L238G_WORDS } from "../words_l238g";
import { REWIND_WORDS } from "../words_rewind";
import { BUNDLED_WORDS } from "../words_bundled";
import { SKILL_CODE_WORDS } from "../words_skill_codes";
import { ACCOUNT_WORDS } from "../words_account";
import { WRITTEN_WORDS } from "../words_written";

const BASE: Catalogue = {
  // The frame and the page titles.
  Settings: ["设置", "設定"],
  "Back to the workbench": ["返回工作台", "返回工作臺"],
  "Settings pages": ["设置页面", "設定頁面"],
  "No settings pages are offered here.": ["这里没有可用的设置页面。", "這裡沒有可用的設定頁面。"],
  "The settings cannot be read now.": ["现在无法读取设置。", "現在無法讀取設定。"],
  Models: ["模型", "模型"],
  General: ["通用", "一般"],
  Permissions: ["权限", "權限"],
  Sandbox: ["沙箱", "沙箱"],
  Network: ["网络", "網路"],
  Updates: ["更新", "更新"],
  Appearance: ["外观", "外觀"],
  Snapshots: ["快照", "快照"],
  Diagnostics: ["诊断", "診斷"],
  Bots: ["机器人", "機器人"],
  Skills: ["skills", "skills"],
  "MCP servers": ["MCP 服务器", "MCP 伺服器"],
  Hooks: ["hooks", "hooks"],
  Plugins: ["插件包", "插件包"],
  Capabilities: ["能力", "能力"],
  // What a change's answer says.
  "Saved.": ["已保存。", "已儲存。"],
  "Restart the program for this change to take effect.": ["重新启动程序后此更改才会生效。", "重新啟動程式後此變更才會生效。"],
  "The change was saved, but the settings history could not record it.": [
    "更改已保存，但设置历史未能记录它。",
    "變更已儲存，但設定歷史未能記錄它。",
  ],
  "The settings were changed elsewhere; the page now shows them as they are. Make your change again.": [
    "设置已在别处被更改；页面现在显示当前的设置。请重新进行更改。",
    "設定已在別處被變更；頁面現在顯示目前的設定。請重新進行變更。",
  ],
  "This change was not made: the snapshot taken before it could not restore it, so it could not be undone later.": [
    "未进行此更改：更改前拍摄的快照无法恢复它，因此以后无法撤销。",
    "未進行此變更：變更前拍攝的快照無法還原它，因此日後無法復原。",
  ],
  // The general page.
  "Desktop language": ["桌面语言", "桌面語言"],
  "Follow the system": ["跟随系统", "跟隨系統"],
  "Reasoning language": ["推理语言", "推理語言"],
  "As the model chooses": ["由模型决定", "由模型決定"],
  Chinese: ["中文", "中文"],
  English: ["英语", "英語"],
  "Close behaviour": ["关闭行为", "關閉行為"],
  "Quit the program": ["退出程序", "結束程式"],
  "Keep running in the background": ["在后台继续运行", "在背景繼續執行"],
  "Display mode": ["显示模式", "顯示模式"],
  Standard: ["标准", "標準"],
  Compact: ["紧凑", "緊湊"],
  "Status bar style": ["状态栏样式", "狀態列樣式"],
  Icons: ["图标", "圖示"],
  Text: ["文字", "文字"],
  "Status bar items": ["状态栏项目", "狀態列項目"],
  "Names separated by commas; empty shows every default item.": [
    "以逗号分隔的名称；留空则显示所有默认项目。",
    "以逗號分隔的名稱；留空則顯示所有預設項目。",
  ],
  "Layout style": ["布局样式", "版面樣式"],
  Classic: ["经典", "經典"],
  "Workbench (one tab)": ["工作台（单个标签页）", "工作臺（單一分頁）"],
  Creation: ["创作", "創作"],
  "Expand thinking": ["展开思考过程", "展開思考過程"],
  "Prune old tool output on a cold resume": ["冷恢复时精简旧的工具输出", "冷恢復時精簡舊的工具輸出"],
  "Agent parameters": ["代理参数", "代理參數"],
  Temperature: ["温度", "溫度"],
  "Maximum steps": ["最大步数", "最大步數"],
  "Planner maximum steps": ["规划器最大步数", "規劃器最大步數"],
  "System prompt": ["系统提示词", "系統提示詞"],
  "Save agent parameters": ["保存代理参数", "儲存代理參數"],
  "Saving these rebuilds the active tab.": ["保存后将重建当前标签页。", "儲存後將重建目前分頁。"],
  "Temperature and steps must be numbers.": ["温度和步数必须是数字。", "溫度和步數必須是數字。"],
  "Kept running, closing the window only hides it and the tabs' work goes on; quitting ends the program and its work.": [
    "保持运行时，关闭窗口只会隐藏它，标签页中的工作会继续；退出则会结束程序及其工作。",
    "保持執行時，關閉視窗只會隱藏它，分頁中的工作會繼續；結束則會關閉程式及其工作。",
  ],
  "Restore the defaults": ["恢复默认设置", "還原預設設定"],
  "Close behaviour, display mode, status bar and thinking go back to how they come: keep running in the background, standard display, a text status bar with every default item, thinking folded. The language and layout stay.": [
    "关闭行为、显示模式、状态栏和思考过程恢复为初始设置：在后台继续运行、标准显示、文字状态栏并显示所有默认项目、思考过程折叠。语言和布局保持不变。",
    "關閉行為、顯示模式、狀態列和思考過程還原為初始設定：在背景繼續執行、標準顯示、文字狀態列並顯示所有預設項目、思考過程摺疊。語言和版面保持不變。",
  ],
  // The permissions page.
  Mode: ["模式", "模式"],
  Ask: ["询问", "詢問"],
  Allow: ["允许", "允許"],
  Deny: ["拒绝", "拒絕"],
  "Allow rules": ["允许规则", "允許規則"],
  "Ask rules": ["询问规则", "詢問規則"],
  "Deny rules": ["拒绝规则", "拒絕規則"],
  "No rules.": ["没有规则。", "沒有規則。"],
  Add: ["添加", "新增"],
  Remove: ["删除", "移除"],
  "New allow rule": ["新的允许规则", "新的允許規則"],
  "New ask rule": ["新的询问规则", "新的詢問規則"],
  "New deny rule": ["新的拒绝规则", "新的拒絕規則"],
  "Reload the settings into the active tab": ["将设置重新载入当前标签页", "將設定重新載入目前分頁"],
  "A change here is applied to the active tab at once; a tab busy with a turn takes it when it is next built, or now with this reload.": [
    "这里的更改会立即应用到当前标签页；正在运行的标签页会在下次构建时采用它，也可以用此按钮立即重新载入。",
    "這裡的變更會立即套用到目前分頁；正在執行的分頁會在下次建置時採用它，也可以用此按鈕立即重新載入。",
  ],
  "Saved. The active tab now runs on it.": ["已保存。当前标签页现在按此设置运行。", "已儲存。目前分頁現在依此設定執行。"],
  "Saved. The active tab does not use it yet: {reason}": ["已保存。当前标签页尚未使用它：{reason}", "已儲存。目前分頁尚未使用它：{reason}"],
  "The active tab now runs on the saved settings.": ["当前标签页现在使用已保存的设置。", "目前分頁現在使用已儲存的設定。"],
  // The sandbox page.
  "Bash sandbox": ["Bash 沙箱", "Bash 沙箱"],
  "enforce or off": ["enforce 或 off", "enforce 或 off"],
  "Network inside the sandbox": ["沙箱内允许网络", "沙箱內允許網路"],
  "Preferred shell": ["首选 shell", "偏好的 shell"],
  "auto, bash, powershell or pwsh": ["auto、bash、powershell 或 pwsh", "auto、bash、powershell 或 pwsh"],
  "Workspace root": ["工作区根目录", "工作區根目錄"],
  "Writable folders": ["可写文件夹", "可寫入資料夾"],
  "One folder per line.": ["每行一个文件夹。", "每行一個資料夾。"],
  "Save the folders": ["保存文件夹", "儲存資料夾"],
  "The folders are saved at once and the active tab is rebuilt; the settings snapshots do not hold paths.": [
    "文件夹会立即保存并重建当前标签页；设置快照不保存路径。",
    "資料夾會立即儲存並重建目前分頁；設定快照不儲存路徑。",
  ],
  // The updates page.
  "Check for updates": ["检查更新", "檢查更新"],
  "Restore the default": ["恢复默认", "還原預設"],
  "This is version {version}.": ["当前版本为 {version}。", "目前版本為 {version}。"],
  "Check now": ["立即检查", "立即檢查"],
  "Checking…": ["正在检查…", "正在檢查…"],
  "This build does not look for updates: {reason}": ["此版本不检查更新：{reason}", "此版本不檢查更新：{reason}"],
  "it was built here, not published on a release channel": ["它是在本机构建的，未在发布渠道上发布", "它是在本機建置的，未在發佈管道上發佈"],
  "no release has been published on its channel yet": ["其渠道尚未发布任何版本", "其管道尚未發佈任何版本"],
  "The check failed: {reason}": ["检查失败：{reason}", "檢查失敗：{reason}"],
  "Version {version} is the latest.": ["{version} 已是最新版本。", "{version} 已是最新版本。"],
  "Version {latest} is available (this is {current}).": ["有新版本 {latest}（当前为 {current}）。", "有新版本 {latest}（目前為 {current}）。"],
  "Download and install": ["下载并安装", "下載並安裝"],
  "Open the download page": ["打开下载页面", "開啟下載頁面"],
  "Downloading… {percent}%": ["正在下载… {percent}%", "正在下載… {percent}%"],
  "Downloading…": ["正在下载…", "正在下載…"],
  "Checking the download's signature…": ["正在校验下载的签名…", "正在驗證下載的簽章…"],
  "Downloaded.": ["已下载。", "已下載。"],
  "Installing; the program restarts…": ["正在安装，程序即将重启…", "正在安裝，程式即將重新啟動…"],
  "Installed.": ["已安装。", "已安裝。"],
  "The update failed: {reason}": ["更新失败：{reason}", "更新失敗：{reason}"],
  "By default the program looks for new versions.": ["默认情况下程序会检查新版本。", "預設情況下程式會檢查新版本。"],
  // The workbench.
  "Ask the knowledge base, e.g. find what it holds about deployment": [
    "向知识库提问，例如：帮我检索知识库里跟部署相关的资料",
    "向知識庫提問，例如：幫我檢索知識庫裡跟部署相關的資料",
  ],
};

// One table: the frame's and the first pages' texts here, the other pages' beside it.
export const CATALOGUE: Catalogue = {
  ...BASE,
  ...MODELS_WORDS,
  ...PRESET_WORDS,
  ...PAGES_WORDS,
  ...BOTS_WORDS,
  ...EXTENSION_WORDS,
  ...OVERVIEW_WORDS,
  ...SCHEDULED_WORDS,
  ...PROTECTED_SETTINGS_WORDS,
  ...TURN_WORDS,
  ...TRUTH_A_WORDS,
  ...DURABLE_WORDS,
  ...S242_WORDS,
  ...I242_WORDS,
  ...D242X_WORDS,
  ...D242Y_WORDS,
  ...KUX_WORDS,
  ...WORKBENCH_WORDS,
  ...CONVERSATION_WORDS,
  ...VIEWS_WORDS,
  ...TRUTHB_WORDS,
  ...H238_WORDS,
  ...H240_WORDS,
  ...T238_WORDS,
  ...INSTALLER_WORDS,
  ...W238A_WORDS,
  ...W238B_WORDS,
  ...LIBRARY_UNOPENED_WORDS,
  ...F238_WORDS,
  ...F243_WORDS,
  ...N243_WORDS,
  ...F243X_WORDS,
  ...F243Y_WORDS,
  ...L238B_WORDS,
  ...H243B_WORDS,
  ...D242W_WORDS,
  ...L238E_WORDS,
  ...TRANSPORT_WORDS,
  ...L238F_WORDS,
  ...L238H_WORDS,
  ...L238G_WORDS,
  ...REWIND_WORDS,
  ...BUNDLED_WORDS,
  ...SKILL_CODE_WORDS,
  ...VIEW_RELOADED_WORDS,
  ...ACCOUNT_WORDS,
  ...WRITTEN_WORDS,
};
