// The plugin installer's answers as the plugin packages page shows them: its status
// codes, the sentence it says when it found nothing to install and the kinds of
// manifest it reads, in the desktop languages; merged into the table of words.ts.
import type { Catalogue } from "./words";

export const INSTALLER_WORDS: Catalogue = {
  // The format a package's manifest is written in, named by its program.
  "manifest kind\u0004kestrune": ["Kestrune", "Kestrune"],
  "manifest kind\u0004codex": ["Codex", "Codex"],
  "installer status\u0004planned": ["已制定计划", "已擬定計劃"],
  "installer status\u0004blocked": ["无法安装", "無法安裝"],
  "installer status\u0004denied": ["未获批准", "未獲核准"],
  "installer status\u0004done": ["已完成", "已完成"],
  "installer status\u0004failed": ["失败", "失敗"],
  "installer status\u0004partial": ["部分完成", "部分完成"],
  "installer status\u0004unknown": ["无法识别", "無法識別"],
  "No installable Kestrune skill, MCP server, or plugin package was detected. Ask the user for a direct SKILL.md, skill root, .mcp.json, plugin manifest, MCP endpoint, or package name.": [
    "没有检测到可安装的 Kestrune skill、MCP 服务器或插件包。请提供直接的 SKILL.md、skill 根目录、.mcp.json、插件包清单、MCP 端点或包名。",
    "沒有偵測到可安裝的 Kestrune skill、MCP 伺服器或插件包。請提供直接的 SKILL.md、skill 根目錄、.mcp.json、插件包資訊清單、MCP 端點或套件名稱。",
  ],
};
