// How an MCP server is reached, as the settings' pages name it, with the type the
// config file gives in brackets.
import type { Catalogue } from "./settings/words";

export const TRANSPORT_WORDS: Catalogue = {
  "a program on this computer ({type})": ["本机上的程序（{type}）", "本機上的程式（{type}）"],
  "a web address ({type})": ["网络地址（{type}）", "網路位址（{type}）"],
  "a web address sending server events ({type})": ["以服务器推送事件通信的网络地址（{type}）", "以伺服器推送事件通訊的網路位址（{type}）"],
};
