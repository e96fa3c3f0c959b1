// The bots page's words for a connection's stored failure, in the desktop languages;
// merged into the table of settings/words.ts, which t() reads.
import type { Catalogue } from "./settings/words";

export const L238F_WORDS: Catalogue = {
  // A connection's last failure of a shape the page has no sentence for, as it came
  // inside the page's own words.
  "The connection failed: {detail}": ["连接失败：{detail}", "連線失敗：{detail}"],
  // A plugin plan's action, mode and risks, as the installer writes them.
  install_plugin_package: ["安装插件包", "安裝插件包"],
  copy: ["复制", "複製"],
  link: ["链接", "連結"],
  "installs a plugin package that can add skills, hooks, and MCP servers": ["安装的插件包可以添加 skills、hooks 和 MCP 服务器", "安裝的插件包可以新增 skills、hooks 和 MCP 伺服器"],
  "links a plugin package from a mutable local directory": ["从一个仍可被更改的本地文件夹链接插件包", "從一個仍可被變更的本機資料夾連結插件包"],
  "registers shell hooks that execute during Kestrune sessions": ["注册会在 Kestrune 会话中运行的 shell hooks", "註冊會在 Kestrune 工作階段中執行的 shell hooks"],
  "adds MCP servers that can change provider-visible tool schemas": ["添加 MCP 服务器，它们可能改变模型服务看到的工具定义", "新增 MCP 伺服器，它們可能改變模型服務看到的工具定義"],
  "hook {event} runs {command}": ["hooks {event} 运行 {command}", "hooks {event} 執行 {command}"],
  "MCP server {name} runs {command} with arguments {args}": ["MCP 服务器 {name} 运行 {command}，参数 {args}", "MCP 伺服器 {name} 執行 {command}，引數 {args}"],
  "MCP server {name} connects to {address}": ["MCP 服务器 {name} 连接到 {address}", "MCP 伺服器 {name} 連線到 {address}"],
};
