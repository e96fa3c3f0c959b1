// The active tab's MCP server list through the bound method, over the real host of a
// tab built by the program, the test MCP server as real processes and real
// configuration files.
#include "desktop/settings/mcp_servers_view.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <tuple>

#include "config/provider_entry.h"
#include "config/roots.h"
#include "control/service_records.h"
#include "desktop/settings/mcp_servers_test_util.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_opening.h"
#include "desktop/tabs/tab_runtimes.h"
#include "desktop/tabs/tab_steps.h"
#include "event/event.h"
#include "i18n/messages.h"
#include "i18n/testing.h"
#include "netclient/reserved_port_test.h"
#include "netclient/serve_test.h"
#include "platform/shell/bridge.h"
#include "plugin/host.h"

namespace kestrune::desktop {
namespace {

using testing::McpServersTest;

TEST(McpServersOrder, FollowsTheTabsOrderAndExtendsIt) {
  auto views = [](std::vector<std::string> names) {
    std::vector<ServerView> out;
    for (auto& n : names) {
      ServerView v;
      v.name = n;
      out.push_back(std::move(v));
    }
    return out;
  };
  auto names = [](const std::vector<ServerView>& vs) {
    std::vector<std::string> out;
    for (const auto& v : vs) out.push_back(v.name);
    return out;
  };
  struct Case {
    const char* name;
    std::vector<std::string> order, servers, want_list, want_order;
  };
  const Case cases[] = {
      {"the page's example", {"b", "a"}, {"a", "b", "c"}, {"b", "a", "c"}, {"b", "a", "c"}},
      {"no order keeps the host's", {}, {"c", "a"}, {"c", "a"}, {"c", "a"}},
      {"a repeated name keeps its last place", {"a", "b", "a"}, {"a", "b"}, {"b", "a"}, {"a", "b"}},
      {"gone names and blanks", {"", "gone", "b"}, {"a", "b"}, {"b", "a"}, {"gone", "b", "a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sorted = OrderServerViews(views(c.servers), c.order);
    EXPECT_EQ(names(sorted), c.want_list);
    EXPECT_EQ(MergeServerOrder(c.order, sorted), c.want_order);
  }
}

TEST_F(McpServersTest, TheListWithoutATabOrControllerIsAnEmptyArray) {
  WriteUser(FakePlugin("run"));
  MakeApp();
  auto empty = Call("MCPServers");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->dump(), "[]");
  // A tab whose controller is still being built.
  auto tab = std::make_shared<WorkspaceTab>();
  tab->id = "building";
  tab->place.scope = "project";
  tab->place.workspace_root = work_.path();
  app_->tab_steps().AddTab(tab);
  ASSERT_FALSE(app_->tab_runtimes().opening().SetActiveTab(tab->id));
  EXPECT_EQ(Rows().dump(), "[]");
  EXPECT_EQ(Starts("run"), "<missing>");
}

// A streamable-HTTP MCP server on loopback: "/mcp" serves one read-only tool,
// "/locked" answers every request with 401 as a server that wants a login does;
// "/down" answers 500 with a proxy's words, "/wordy" 500 with words that read like a
// refusal of sign-in (and no challenge), "/strange" a JSON list where an answer's
// object belongs, "/versionless" an initialize result without a protocol version;
// "/expiring" starts a session, answers its tool list as a server that forgot the
// session does (404, "Session not found"), and refuses the start made again;
// "/unnotified" starts, then refuses the notification that the start is done (400).
class McpServersHttpPeer {
 public:
  McpServersHttpPeer() {
    server_.Post("/mcp", [](const httplib::Request& req, httplib::Response& res) {
      Json m = Json::parse(req.body, nullptr, false);
      if (!m.is_object() || !m.contains("id")) {
        res.status = 202;
        return;
      }
      Json result = Json::object();
      if (m["method"] == "initialize")
        result = {{"protocolVersion", "2025-03-26"}, {"capabilities", {{"tools", Json::object()}}},
                  {"serverInfo", {{"name", "peer"}}}};
      if (m["method"] == "tools/list")
        result = {{"tools",
                   {{{"name", "lookup"}, {"description", "Looks up."}, {"annotations", {{"readOnlyHint", true}}},
                     {"inputSchema", {{"type", "object"}}}}}}};
      res.set_content(Json{{"jsonrpc", "2.0"}, {"id", m["id"]}, {"result", result}}.dump(), "application/json");
    });
    server_.Post("/locked", [](const httplib::Request&, httplib::Response& res) {
      res.status = 401;
      res.set_header("WWW-Authenticate", "Bearer");
    });
    server_.Post("/wordy", [](const httplib::Request&, httplib::Response& res) {
      res.status = 500;
      res.set_content("401 unauthorized: login required", "text/plain");
    });
    server_.Post("/down", [](const httplib::Request&, httplib::Response& res) {
      res.status = 500;
      res.set_content("upstream down", "text/plain");
    });
    server_.Post("/strange", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("[1]", "application/json");
    });
    // Answers that are no JSON: one cut short, one empty.
    server_.Post("/garbled", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("{\"jsonrpc\": \"2.0\", \"result\": {", "application/json");
    });
    server_.Post("/blank", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("", "application/json");
    });
    server_.Post("/expiring", [this](const httplib::Request& req, httplib::Response& res) {
      Json m = Json::parse(req.body, nullptr, false);
      if (!m.is_object() || !m.contains("id")) {
        res.status = 202;
        return;
      }
      if (m["method"] == "initialize" && expiring_starts_++ > 0) {
        res.status = 503;
        res.set_content("try later", "text/plain");
        return;
      }
      if (m["method"] == "initialize") {
        res.set_header("Mcp-Session-Id", "s-1");
        const Json result = {{"protocolVersion", "2025-06-18"},
                             {"capabilities", {{"tools", Json::object()}}}};
        res.set_content(Json{{"jsonrpc", "2.0"}, {"id", m["id"]}, {"result", result}}.dump(),
                        "application/json");
        return;
      }
      res.status = 404;
      res.set_content(R"({"jsonrpc":"2.0","error":{"code":-32001,"message":"Session not found"},"id":null})",
                      "application/json");
    });
    server_.Post("/unnotified", [](const httplib::Request& req, httplib::Response& res) {
      Json m = Json::parse(req.body, nullptr, false);
      if (!m.is_object() || !m.contains("id")) {
        res.status = 400;
        return;
      }
      const Json result = {{"protocolVersion", "2025-06-18"}, {"capabilities", Json::object()}};
      res.set_content(Json{{"jsonrpc", "2.0"}, {"id", m["id"]}, {"result", result}}.dump(),
                      "application/json");
    });
    server_.Post("/versionless", [](const httplib::Request& req, httplib::Response& res) {
      Json m = Json::parse(req.body, nullptr, false);
      const Json result = {{"capabilities", Json::object()}};
      res.set_content(Json{{"jsonrpc", "2.0"}, {"id", m.value("id", Json(1))}, {"result", result}}.dump(),
                      "application/json");
    });
    port_ = serving_.Start();
  }
  std::string URL(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  std::atomic<int> expiring_starts_{0};
  httplib::Server server_;
  testpeers::ServeThread serving_{server_};
  int port_ = -1;
};

// An MCP server of no tools at all: it answers the start and every list with nothing.
class McpServersViewTest : public McpServersTest {
 protected:
  std::string HttpPlugins() const {
    return "[[plugins]]\nname = \"remote\"\ntype = \"http\"\nurl = \"" + peer_.URL("/mcp") +
           "\"\n[[plugins]]\nname = \"locked\"\ntype = \"http\"\nurl = \"" + peer_.URL("/locked") + "\"\n";
  }
  McpServersHttpPeer peer_;
  // A server that answers the start only once Open() was called: until then the
  // host lists it as starting.
  std::string GatePath() const { return home_.Join("gate-open"); }
  void Open() const { boot::testing::WriteFile(GatePath(), "open"); }
  plugin::ServerLaunch GatedServer(const std::string& name) const {
    const std::string script = home_.Join("gated_mcp_server.py");
    boot::testing::WriteFile(script,
                             "import json, os, sys, time\n"
                             "for line in sys.stdin:\n"
                             "    req = json.loads(line)\n"
                             "    if 'id' not in req: continue\n"
                             "    m = req['method']\n"
                             "    while m == 'initialize' and not os.path.exists(sys.argv[1]): time.sleep(0.02)\n"
                             "    res = {'protocolVersion': '2024-11-05', 'capabilities': {'tools': {}},\n"
                             "           'serverInfo': {'name': 'gated'}} if m == 'initialize' else {'tools': []}\n"
                             "    sys.stdout.write(json.dumps({'jsonrpc': '2.0', 'id': req['id'], 'result': res}) + '\\n')\n"
                             "    sys.stdout.flush()\n");
    plugin::ServerLaunch launch;
    launch.name = name;
    launch.command = "python3";
    launch.args = {script, GatePath()};
    return launch;
  }
  // The servers scripts/install-deps.sh installs from npm, configured to start only
  // when asked; empty when they are not installed.
  std::string NpmPlugins() const {
    const std::string modules = std::string(KESTRUNE_NPM_DIR) + "/node_modules/@modelcontextprotocol/";
    const std::string everything = modules + "server-everything/dist/index.js";
    const std::string files = modules + "server-filesystem/dist/index.js";
    if (!std::filesystem::exists(everything) || !std::filesystem::exists(files)) return "";
    return "[[plugins]]\nname = \"everything\"\ncommand = \"node\"\nargs = [\"" + everything +
           "\", \"stdio\"]\nauto_start = false\n"
           "[[plugins]]\nname = \"files\"\ncommand = \"node\"\nargs = [\"" + files + "\", \"" + work_.path() +
           "\"]\nauto_start = false\n";
  }
  std::string BarePlugin() {
    const std::string script = home_.Join("bare_mcp_server.py");
    boot::testing::WriteFile(script,
                             "import json, sys\n"
                             "for line in sys.stdin:\n"
                             "    req = json.loads(line)\n"
                             "    if 'id' not in req: continue\n"
                             "    m = req['method']\n"
                             "    res = {'protocolVersion': '2024-11-05', 'capabilities': {'tools': {}},\n"
                             "           'serverInfo': {'name': 'bare'}} if m == 'initialize' else {'tools': []}\n"
                             "    sys.stdout.write(json.dumps({'jsonrpc': '2.0', 'id': req['id'], 'result': res}) + '\\n')\n"
                             "    sys.stdout.flush()\n");
    return "[[plugins]]\nname = \"bare\"\ncommand = \"python3\"\nargs = [\"" + script + "\"]\n";
  }
};

// A stdio server is started without the secrets' variables; when the credentials file
// that names some of them does not parse, nobody can tell which to keep back, so the
// server is not started, and its row says why whole in the reader's language: the
// file's path and the variable's name as they are, never the value.
TEST_F(McpServersTest, AServerWhoseSecretsCannotBeToldSaysWhyInTheReadersLanguage) {
  const std::string credentials = config::UserCredentialsPath();
  ASSERT_FALSE(credentials.empty());
  boot::testing::WriteFile(credentials, "OPENAI_API_KEY=\"sk-never-closed\nOTHER=1\n");
  WriteUser("[[plugins]]\nname = \"held\"\ncommand = \"/bin/true\"\n");
  MakeApp();
  auto tab = OpenTab("t1");
  WaitStatus("held", "failed");
  struct Case {
    const i18n::Messages* lang;
    std::string want;
  } cases[] = {
      {&i18n::English(), "stdio plugin \"held\": prepare credential environment: read stored credential inventory: " +
                             credentials + ": unterminated quoted value OPENAI_API_KEY"},
      {&i18n::SimplifiedChinese(), "无法为 stdio MCP 服务器 \"held\" 准备不含凭据的环境：无法读出已保存凭据的变量名：" +
                                       credentials + "：OPENAI_API_KEY 的值以引号开始，却没有结束的引号"},
      {&i18n::TraditionalChinese(), "無法為 stdio MCP 伺服器 \"held\" 準備不含憑證的環境：無法讀出已儲存憑證的變數名稱：" +
                                        credentials + "：OPENAI_API_KEY 的值以引號開始，卻沒有結束的引號"},
  };
  for (const Case& c : cases) {
    i18n::testing::ScopedInterface said(*c.lang);
    const std::string row = RowOf(Rows(), "held").value("error", "");
    EXPECT_EQ(row, c.want);
    EXPECT_EQ(row.find("sk-never-closed"), std::string::npos);
  }
}

// A server whose program cannot start: the row says that the program could not be
// run and the system's cause in the interface's language, found by the error's kind
// and its errno (or, for a name the search path lacks, by the error itself), names
// and paths as they were, the English row byte for byte as before; and it says what
// mends it: the server's command.
TEST_F(McpServersTest, AServerThatCannotStartSaysTheSystemsCauseInTheInterfacesLanguage) {
  const std::string plain = home_.Join("not-a-program");
  boot::testing::WriteFile(plain, "#!/bin/sh\n");
  ASSERT_EQ(::chmod(plain.c_str(), 0644), 0);
  const std::string missing = home_.Join("no-such-server");
  // A bare name no folder of the search path holds.
  const std::string bare = "kestrune-no-such-mcp-server";
  WriteUser("[[plugins]]\nname = \"missing\"\ncommand = \"" + missing + "\"\n" +
            "[[plugins]]\nname = \"plain\"\ncommand = \"" + plain + "\"\n" +
            "[[plugins]]\nname = \"bare\"\ncommand = \"" + bare + "\"\n");
  MakeApp();
  auto tab = OpenTab("t1");
  WaitStatus("missing", "failed");
  WaitStatus("plain", "failed");
  WaitStatus("bare", "failed");
  struct Case {
    const char* name;
    std::string program, en, zh, tw;
  };
  const Case cases[] = {
      {"missing", missing, "no such file or directory", "没有那个文件或目录", "沒有此一檔案或目錄"},
      {"plain", plain, "permission denied", "权限不够", "權限不足"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json english = RowOf(Rows(), c.name);
    const std::string en_cause = "fork/exec " + c.program + ": " + c.en;
    ASSERT_TRUE(english.value("error", "").ends_with(en_cause)) << english.dump();
    EXPECT_EQ(english.value("nextStep", ""), i18n::text::kMcpFixProgramStep.en) << english.dump();
    for (const auto& [lang, said, step] :
         {std::tuple{&i18n::SimplifiedChinese(), "无法运行程序 " + c.program + "：" + c.zh,
                     "请检查这个服务器的命令和参数（在设置的 MCP 服务器页面中点它的“编辑”），然后重新连接。"},
          std::tuple{
              &i18n::TraditionalChinese(), "無法執行程式 " + c.program + "：" + c.tw,
              "請檢查這個伺服器的命令和引數（在設定的 MCP 伺服器頁面中點它的「編輯」），然後重新連線。"}}) {
      i18n::testing::ScopedInterface in(*lang);
      const Json row = RowOf(Rows(), c.name);
      const std::string error = row.value("error", "");
      EXPECT_TRUE(error.ends_with(said)) << error;
      EXPECT_EQ(error.find("fork/exec"), std::string::npos) << error;
      EXPECT_EQ(row.value("nextStep", ""), step);
    }
    EXPECT_EQ(RowOf(Rows(), c.name), english);
  }

  // The bare name: the host's own sentence and its way out, the name and the PATH it
  // searched as they were, cut to the row's length in each language.
  const std::string english = RowOf(Rows(), "bare").value("error", "");
  const std::string head = "stdio plugin \"bare\": command \"" + bare + "\" not found on PATH; ";
  ASSERT_TRUE(english.starts_with(head)) << english;
  const size_t path_at = english.find(" PATH=\"");
  ASSERT_NE(path_at, std::string::npos) << english;
  const std::string path = english.substr(path_at + 6, 16);  // its start: the row may cut its end
  for (const auto& [lang, want] :
       {std::pair{
            &i18n::SimplifiedChinese(),
            "stdio MCP 服务器 \"bare\"：在 PATH 中找不到命令 \"" + bare +
                "\"；从图形界面或非交互会话启动的程序可能不会继承你的 shell 的 PATH。请使用命令的绝对路径，"
                "或在 MCP 服务器的 env 中设置 PATH。PATH="},
        {&i18n::TraditionalChinese(),
         "stdio MCP 伺服器 \"bare\"：在 PATH 中找不到命令 \"" + bare +
             "\"；從圖形介面或非互動工作階段啟動的程式可能不會繼承你的 shell 的 PATH。請使用命令的絕對路徑，"
             "或在 MCP 伺服器的 env 中設定 PATH。PATH="}}) {
    i18n::testing::ScopedInterface said(*lang);
    const std::string row = RowOf(Rows(), "bare").value("error", "");
    EXPECT_TRUE(row.starts_with(want + path)) << row;
  }
  EXPECT_EQ(RowOf(Rows(), "bare").value("error", ""), english);
}

// Servers that start but answer what cannot be used, over stdio and over HTTP: the
// row says each refusal in the language of each read, exactly, while what the host
// keeps for the model and the log stays in English. The tab starts them in a
// Simplified Chinese window, so a text fixed at that moment would show.
TEST_F(McpServersViewTest, AServerThatAnswersBadlyIsSaidInTheLanguageOfEachRead) {
  const auto script = [&](const std::string& name, const std::string& body) {
    const std::string path = home_.Join(name + "_mcp_server.py");
    boot::testing::WriteFile(path, "import json, sys\n" + body);
    return "[[plugins]]\nname = \"" + name + "\"\ncommand = \"python3\"\nargs = [\"" + path + "\"]\n";
  };
  const std::string answers =
      "for line in sys.stdin:\n"
      "    req = json.loads(line)\n"
      "    if 'id' not in req: continue\n"
      "    res = {'protocolVersion': VERSION, 'capabilities': {}} if req['method'] == 'initialize' else "
      "{'tools': 5}\n"
      "    sys.stdout.write(json.dumps({'jsonrpc': '2.0', 'id': req['id'], 'result': res}) + '\\n')\n"
      "    sys.stdout.flush()\n";
  const auto http = [&](const std::string& name, const std::string& path) {
    return "[[plugins]]\nname = \"" + name + "\"\ntype = \"http\"\nurl = \"" + peer_.URL(path) + "\"\n";
  };
  // Held and never listened on: the connection is refused.
  const testpeers::ReservedPort held;
  const std::string unreached = "http://127.0.0.1:" + std::to_string(held.port()) + "/mcp";
  // It answers the start with a JSON-RPC error.
  const std::string refuses =
      "req = json.loads(sys.stdin.readline())\n"
      "err = {'code': -32603, 'message': 'no workspace open'}\n"
      "sys.stdout.write(json.dumps({'jsonrpc': '2.0', 'id': req['id'], 'error': err}) + '\\n')\n"
      "sys.stdout.flush()\n"
      "sys.stdin.readline()\n";
  // It reads the request, then leaves without a word.
  WriteUser(script("gone", "sys.stdin.readline()\n") + script("old", "VERSION = '1999-01-01'\n" + answers) +
            script("notools", "VERSION = '2024-11-05'\n" + answers) + script("rpcerr", refuses) +
            http("down", "/down") + http("wordy", "/wordy") + http("strange", "/strange") + http("garbled", "/garbled") + http("blank", "/blank") +
            http("versionless", "/versionless") +
            http("locked", "/locked") + http("expiring", "/expiring") + http("unnotified", "/unnotified") +
            "[[plugins]]\nname = \"unreached\"\ntype = \"http\"\nurl = \"" + unreached + "\"\n");
  struct Case {
    const char* name;
    std::string en, zh, tw;
  };
  Case cases[] = {
      {"gone", R"(plugin "gone": read: EOF)",
       R"(无法读取 MCP 服务器 "gone" 的答复：服务器的程序已经结束，或关闭了它的输出)",
       R"(無法讀取 MCP 伺服器 "gone" 的答覆：伺服器的程式已經結束，或關閉了它的輸出)"},
      {"old",
       R"(plugin "old": the server answered MCP protocol version "1999-01-01" to the offered "2025-11-25"; this client speaks 2025-11-25, 2025-06-18, 2025-03-26 and 2024-11-05)",
       R"(MCP 服务器 "old" 答复的 MCP 协议版本是 "1999-01-01"，而提供的是 "2025-11-25"；本程序支持 2025-11-25、2025-06-18、2025-03-26 和 2024-11-05)",
       R"(MCP 伺服器 "old" 答覆的 MCP 協定版本是 "1999-01-01"，而提供的是 "2025-11-25"；本程式支援 2025-11-25、2025-06-18、2025-03-26 和 2024-11-05)"},
      {"notools", R"(list tools: plugin "notools": decode tools/list: tools is not an array)",
       R"(无法列出工具：无法读取 MCP 服务器 "notools" 的工具列表（tools/list）：tools 不是数组)",
       R"(無法列出工具：無法讀取 MCP 伺服器 "notools" 的工具清單（tools/list）：tools 不是陣列)"},
      {"down", R"(plugin "down": initialize: http 500: upstream down)",
       R"(MCP 服务器 "down" 拒绝了 initialize（HTTP 500）：upstream down)",
       R"(MCP 伺服器 "down" 拒絕了 initialize（HTTP 500）：upstream down)"},
      // Its words read like a server that wants a sign-in, but what it answered is
      // not: the card offers none, in any language.
      {"wordy", R"(plugin "wordy": initialize: http 500: 401 unauthorized: login required)",
       R"(MCP 服务器 "wordy" 拒绝了 initialize（HTTP 500）：401 unauthorized: login required)",
       R"(MCP 伺服器 "wordy" 拒絕了 initialize（HTTP 500）：401 unauthorized: login required)"},
      {"strange", R"(plugin "strange": decode response: response is not a JSON object)",
       R"(无法解读 MCP 服务器 "strange" 的答复：答复不是 JSON 对象)",
       R"(無法解讀 MCP 伺服器 "strange" 的答覆：答覆不是 JSON 物件)"},
      // The decoder's English sentence is the log's; a person reads where it stopped.
      {"garbled",
       R"(plugin "garbled": decode response: json: parse error at line 1, column 31: syntax error while parsing object key - unexpected end of input; expected string literal)",
       R"(无法解读 MCP 服务器 "garbled" 的答复：内容不是有效的 JSON（第 1 行第 31 列）)",
       R"(無法解讀 MCP 伺服器 "garbled" 的答覆：內容不是有效的 JSON（第 1 行第 31 欄）)"},
      {"blank",
       R"(plugin "blank": decode response: json: parse error at line 1, column 1: syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal)",
       R"(无法解读 MCP 服务器 "blank" 的答复：内容为空，不是 JSON)",
       R"(無法解讀 MCP 伺服器 "blank" 的答覆：內容為空，不是 JSON)"},
      {"versionless",
       R"(plugin "versionless": the server's answer to initialize names no MCP protocol version (offered "2025-11-25"))",
       R"(MCP 服务器 "versionless" 对初始化的答复中没有 MCP 协议版本（提供的是 "2025-11-25"）)",
       R"(MCP 伺服器 "versionless" 對初始化的答覆中沒有 MCP 協定版本（提供的是 "2025-11-25"）)"},
      {"unnotified", R"(plugin "unnotified": notifications/initialized: http 400)",
       R"(MCP 服务器 "unnotified" 拒绝了 notifications/initialized（HTTP 400）)",
       R"(MCP 伺服器 "unnotified" 拒絕了 notifications/initialized（HTTP 400）)"},
      // Its English is the library's, taken below.
      {"unreached", "", "", ""},
      {"rpcerr", R"(plugin "rpcerr": rpc error -32603: no workspace open)",
       R"(MCP 服务器 "rpcerr" 答复了错误：rpc error -32603: no workspace open)",
       R"(MCP 伺服器 "rpcerr" 答覆了錯誤：rpc error -32603: no workspace open)"},
      // A server that wants its user to sign in: the card offers the sign-in in every
      // language, its reason said in each.
      {"locked", R"(plugin "locked": initialize: http 401:)",
       R"(MCP 服务器 "locked" 拒绝了 initialize（HTTP 401）：)",
       R"(MCP 伺服器 "locked" 拒絕了 initialize（HTTP 401）：)"},
      {"expiring",
       R"(list tools: plugin "expiring": tools/list: http 404: {"jsonrpc":"2.0","error":{"code":-32001,"message":"Session not found"},"id":null}; reinitialize failed: plugin "expiring": initialize: http 503: try later)",
       R"(无法列出工具：MCP 服务器 "expiring" 拒绝了 tools/list：HTTP 404：MCP 会话已过期：{"jsonrpc":"2.0","error":{"code":-32001,"message":"Session not found"},"id":null}；重新初始化失败：MCP 服务器 "expiring" 拒绝了 initialize（HTTP 503）：try later)",
       R"(無法列出工具：MCP 伺服器 "expiring" 拒絕了 tools/list：HTTP 404：MCP 工作階段已過期：{"jsonrpc":"2.0","error":{"code":-32001,"message":"Session not found"},"id":null}；重新初始化失敗：MCP 伺服器 "expiring" 拒絕了 initialize（HTTP 503）：try later)"},
  };
  std::shared_ptr<WorkspaceTab> tab;
  {
    i18n::testing::ScopedInterface said(i18n::SimplifiedChinese());
    MakeApp();
    tab = OpenTab("t1");
    for (const Case& c : cases) WaitStatus(c.name, "failed");
  }
  auto host = tab->ctrl->ExtensionsGroup().Host();
  ASSERT_NE(host, nullptr);
  const std::vector<plugin::Failure> failures = host->Failures();
  // The library's words of the refused connection (how long it tried among them)
  // stand as they came in English; the cause said in their place in Chinese.
  for (Case& c : cases) {
    if (std::string(c.name) != "unreached") continue;
    auto kept =
        std::find_if(failures.begin(), failures.end(), [&](const plugin::Failure& f) { return f.name == c.name; });
    ASSERT_NE(kept, failures.end());
    const std::string lead = "plugin \"unreached\": initialize: Post \"" + unreached + "\": ";
    ASSERT_TRUE(kept->error.starts_with(lead)) << kept->error;
    const std::string library = kept->error.substr(lead.size());
    c.en = lead + library;
    c.zh = "无法向 MCP 服务器 \"unreached\" 发送 initialize：Post \"" + unreached + "\": 连接被拒绝";
    c.tw = "無法向 MCP 伺服器 \"unreached\" 傳送 initialize：Post \"" + unreached + "\": 連線遭到拒絕";
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto kept = std::find_if(failures.begin(), failures.end(),
                             [&](const plugin::Failure& f) { return f.name == c.name; });
    ASSERT_NE(kept, failures.end());
    EXPECT_EQ(kept->error, c.en);
    for (const auto& [lang, want] : {std::pair{&i18n::English(), c.en},
                                     {&i18n::SimplifiedChinese(), c.zh},
                                     {&i18n::TraditionalChinese(), c.tw},
                                     {&i18n::English(), c.en}}) {
      i18n::testing::ScopedInterface said(*lang);
      const Json row = RowOf(Rows(), c.name);
      EXPECT_EQ(row.value("error", ""), want);
      EXPECT_EQ(row.value("authStatus", ""), std::string(c.name) == "locked" ? "required" : "none")
          << row.dump();
      // Only the program that ended before it answered is mended in its command.
      EXPECT_EQ(row.value("nextStep", ""),
                std::string(c.name) == "gone" ? std::string(i18n::Say(i18n::text::kMcpFixProgramStep)) : "")
          << row.dump();
    }
  }
  // Asked again from the card (a reconnect, as after signing in), the refusal reaches
  // the page through the bridge in the language of the call, with its other forms.
  for (const Case& c : cases) {
    if (std::string(c.name) != "locked" && std::string(c.name) != "down") continue;
    SCOPED_TRACE(c.name);
    // The card folds the space an empty body leaves at the end of the English; the
    // reply keeps the host's words as they were.
    const std::string en = std::string(c.name) == "locked" ? c.en + " " : c.en;
    const Json forms{{"en", en}, {"zh", c.zh}, {"zh-TW", c.tw}};
    for (const i18n::Messages* lang :
         {&i18n::SimplifiedChinese(), &i18n::TraditionalChinese(), &i18n::English()}) {
      i18n::testing::ScopedInterface said(*lang);
      const std::string active(i18n::ActiveLanguage());
      SCOPED_TRACE(active);
      const std::string reply = shell::Dispatch(
          methods_, Context::Background(), Json{{"name", "ReconnectMCPServer"}, {"args", {c.name}}}.dump());
      auto parsed = ParseJson(reply);
      ASSERT_TRUE(parsed) << reply;
      EXPECT_EQ(parsed->value("error", Json()), forms[active]) << reply;
      EXPECT_EQ(parsed->value("forms", Json()), forms) << reply;
    }
  }
}

// A ".mcp.json" the person wrote with a value of the wrong type: the tab's start-up
// error says in the interface's language which file (and which server in it) and what
// was wanted and what came, at the key the file gave it, never the decoder's type
// names; the English byte for byte as before.
TEST_F(McpServersTest, AValueOfTheWrongTypeInTheProjectsMcpJsonIsSaidInTheInterfacesLanguage) {
  WriteUser("");
  MakeApp();
  struct Case {
    const char* name;
    std::string file, en, zh, tw;
  };
  const Case cases[] = {
      {"a list for the file", "[1]", "json: cannot unmarshal array into Go value of type config.mcpJSONFile",
       "JSON 中的值应为对象，实际是列表", "JSON 中的值應為物件，實際是清單"},
      {"a list for the servers", R"({"mcpServers": [{"command": "x"}]})",
       "json: cannot unmarshal array into Go struct field .mcpServers of type "
       "map[string]config.mcpServerSpec",
       R"(JSON 中 "mcpServers" 的值应为对象，实际是列表)",
       R"(JSON 中 "mcpServers" 的值應為物件，實際是清單)"},
      {"a text for a server", R"({"mcpServers": {"x": "npx"}})",
       "json: cannot unmarshal string into Go value of type config.mcpServerSpec",
       R"(JSON 中 "x" 的值应为对象，实际是文本)", R"(JSON 中 "x" 的值應為物件，實際是文字)"},
      {"a number for a command", R"({"mcpServers": {"x": {"command": 5}}})",
       "json: cannot unmarshal number into Go struct field mcpServerSpec.command of type string",
       R"(JSON 中 "command" 的值应为文本，实际是数字)", R"(JSON 中 "command" 的值應為文字，實際是數字)"},
      {"a fraction for a time-out", R"({"mcpServers": {"x": {"command": "c", "call_timeout_seconds": 1.5}}})",
       "json: cannot unmarshal number 1.5 into Go struct field mcpServerSpec.call_timeout_seconds of type "
       "int",
       R"(JSON 中 "call_timeout_seconds" 的数字应为范围内的整数)",
       R"(JSON 中 "call_timeout_seconds" 的數字應為範圍內的整數)"},
  };
  int n = 0;
  // Each language's tab is built while that language is the interface's.
  auto startup_err = [&](const i18n::Messages& lang) {
    i18n::testing::ScopedInterface said(lang);
    auto tab = std::make_shared<WorkspaceTab>();
    tab->id = "t" + std::to_string(++n);
    tab->place.scope = "project";
    tab->place.workspace_root = work_.path();
    tab->settings.model = "loop/m";
    app_->tab_steps().AddTab(tab);
    app_->controllers().builds().BuildTabController(tab);
    EXPECT_EQ(tab->ctrl, nullptr);
    auto tabs = Call("ListTabs");
    EXPECT_TRUE(tabs) << tabs.error().Text();
    if (tabs)
      for (const Json& t : *tabs)
        if (t.value("id", "") == tab->id) return t.value("startupErr", "");
    return std::string("<no tab>");
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    boot::testing::WriteFile(work_.Join(".mcp.json"), c.file);
    const std::string file = work_.Join(".mcp.json");
    // A value inside a server's entry is found under that server's name.
    const bool in_server = c.file.find(R"("x":)") != std::string::npos;
    const std::string english = startup_err(i18n::English());
    EXPECT_EQ(english, "mcp config " + file + ": " + (in_server ? "server \"x\": " : "") + c.en);
    for (const auto& [lang, frame, server, words] :
         {std::tuple{&i18n::SimplifiedChinese(), "MCP 服务器配置文件 ", "服务器 \"x\"：", c.zh},
          std::tuple{&i18n::TraditionalChinese(), "MCP 伺服器設定檔 ", "伺服器 \"x\"：", c.tw}}) {
      EXPECT_EQ(startup_err(*lang), frame + file + "：" + (in_server ? server : "") + words);
    }
    EXPECT_EQ(startup_err(i18n::English()), english);
  }
}

// The workspace's ".mcp.json" broken while the tab runs (its servers written as a
// list): the page's list and a removal of a server of the user's file are refused
// through the bridge in the language of each call, naming the file, with the other
// forms; the removal changes no file, the user's server included.
TEST_F(McpServersTest, ABrokenMcpJsonRefusesTheListAndARemovalInTheLanguageOfEachCallAndChangesNothing) {
  WriteUser(
      "[[plugins]]\nname = \"web\"\ntype = \"http\"\nurl = \"https://mcp.example.invalid/a\"\nauto_start = "
      "false\n");
  MakeApp();
  auto tab = OpenTab("t1");
  const std::string file = work_.Join(".mcp.json");
  const std::string bytes = R"({"mcpServers": [1]})";
  boot::testing::WriteFile(file, bytes);
  const std::string user = Read(UserPath());
  struct Case {
    const char* method;
    Json args;
    Json forms;
  };
  const Case cases[] = {
      {"MCPServers",
       Json::array(),
       {{"en", "mcp config " + file +
                   ": json: cannot unmarshal array into Go struct field .mcpServers of type "
                   "map[string]config.mcpServerSpec"},
        {"zh", "MCP 服务器配置文件 " + file + R"(：JSON 中 "mcpServers" 的值应为对象，实际是列表)"},
        {"zh-TW", "MCP 伺服器設定檔 " + file + R"(：JSON 中 "mcpServers" 的值應為物件，實際是清單)"}}},
      {"RemoveMCPServer",
       Json::array({"web"}),
       {{"en", "mcp config " + file + ": mcpServers must be an object"},
        {"zh", "MCP 服务器配置文件 " + file + "：mcpServers 的值应为 JSON 对象"},
        {"zh-TW", "MCP 伺服器設定檔 " + file + "：mcpServers 的值應為 JSON 物件"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    for (const i18n::Messages* lang :
         {&i18n::SimplifiedChinese(), &i18n::TraditionalChinese(), &i18n::English()}) {
      i18n::testing::ScopedInterface said(*lang);
      const std::string active(i18n::ActiveLanguage());
      const std::string reply =
          shell::Dispatch(methods_, Context::Background(), Json{{"name", c.method}, {"args", c.args}}.dump());
      auto parsed = ParseJson(reply);
      ASSERT_TRUE(parsed) << reply;
      EXPECT_EQ(parsed->value("error", Json()), c.forms[active]) << reply;
      EXPECT_EQ(parsed->value("forms", Json()), c.forms) << reply;
    }
  }
  EXPECT_EQ(Read(UserPath()), user);
  EXPECT_EQ(Read(file), bytes);
}

TEST_F(McpServersViewTest, TheListShowsEachServerOnceWithItsStateAndNamesOnly) {
  WriteUser(FakePlugin("run", "", "ZED = \"z-secret-value\", ALPHA = \"a-secret-value\"") +
            FakePlugin("off", "auto_start = false\n") +
            BarePlugin() +
            "[[plugins]]\nname = \"broken\"\ncommand = \"/nonexistent/kestrune-no-such-server\"\n"
            "[[plugins]]\nname = \"web\"\ntype = \"http\"\nurl = \"http://127.0.0.1:9/mcp\"\nauto_start = false\n"
            "headers = { X_B = \"b-secret-value\", X_A = \"a-header-value\" }\n" + HttpPlugins() + NpmPlugins());
  MakeApp();
  auto tab = OpenTab("t1", "", [](WorkspaceTab& t) {
    t.settings.mcp_order = {"off", "run"};
    McpServerView ghost;
    ghost.name = "ghost";
    ghost.command = "gone";
    t.settings.disabled_mcp_servers["ghost"] = ghost;
  });
  WaitStatus("run", "connected");
  WaitStatus("bare", "connected");
  WaitStatus("broken", "failed");
  WaitStatus("remote", "connected");
  WaitStatus("locked", "failed");
  // Configured after the tab started: known, not started.
  WriteUser(FakePlugin("run", "", "ZED = \"z-secret-value\", ALPHA = \"a-secret-value\"") +
            FakePlugin("off", "auto_start = false\n") + BarePlugin() +
            "[[plugins]]\nname = \"broken\"\ncommand = \"/nonexistent/kestrune-no-such-server\"\n"
            "[[plugins]]\nname = \"web\"\ntype = \"http\"\nurl = \"http://127.0.0.1:9/mcp\"\nauto_start = false\n"
            "headers = { X_B = \"b-secret-value\", X_A = \"a-header-value\" }\n" + HttpPlugins() + NpmPlugins() +
            FakePlugin("later"));
  // Running on the tab's host without any configuration naming it.
  config::PluginEntry loose;
  loose.name = "loose";
  loose.command = "python3";
  loose.args = {FakeServerPath()};
  loose.env = {{"FAKE_DIR", FakeDir("loose")}};
  ASSERT_FALSE(tab->ctrl->ConnectMCPServer(loose).err);
  // The real npm servers, started on request.
  const bool npm = !NpmPlugins().empty();
  if (npm) {
    for (const char* name : {"everything", "files"}) {
      SCOPED_TRACE(name);
      ASSERT_EQ(CallError("ReconnectMCPServer", {name}), "");
    }
  }
  // One the host is still starting.
  const plugin::ServerLaunch gated = GatedServer("pending");
  config::PluginEntry pending;
  pending.name = gated.name;
  pending.command = gated.command;
  pending.args = gated.args;
  std::thread starting([&] { EXPECT_FALSE(tab->ctrl->ConnectMCPServer(pending).err); });
  WaitStatus("pending", "initializing");

  const Json rows = Rows();
  const std::string text = rows.dump();
  for (const char* secret : {"z-secret-value", "a-secret-value", "b-secret-value", "a-header-value"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  struct Case {
    const char* name;
    std::string status, start_intent, runtime;
    bool configured, auto_start;
    bool has_tools;
  };
  const Case cases[] = {
      {"run", "connected", "automatic", "ready", true, true, true},
      {"off", "disabled", "off", "idle", true, false, false},
      {"bare", "connected", "automatic", "ready", true, true, false},
      {"broken", "failed", "automatic", "issue", true, true, false},
      {"web", "disabled", "off", "idle", true, false, false},
      {"later", "deferred", "automatic", "idle", true, true, false},
      {"loose", "connected", "", "ready", false, false, true},
      {"remote", "connected", "automatic", "ready", true, true, true},
      {"locked", "failed", "automatic", "issue", true, true, false},
      {"pending", "initializing", "", "connecting", false, false, false},
      {"everything", "connected", "off", "ready", true, false, true},
      {"files", "connected", "off", "ready", true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Like the plugin tests, a checkout without the npm servers goes on without them.
    if (!npm && (std::string(c.name) == "everything" || std::string(c.name) == "files")) continue;
    Json row = RowOf(rows, c.name);
    ASSERT_TRUE(row.is_object()) << text;
    EXPECT_EQ(row["status"], c.status);
    EXPECT_EQ(row.value("startIntent", ""), c.start_intent);
    EXPECT_EQ(row["runtimeState"], c.runtime);
    EXPECT_EQ(row.contains("configured"), c.configured);
    EXPECT_EQ(row["autoStart"], c.auto_start);
    EXPECT_EQ(row.contains("tier"), c.configured);
    EXPECT_EQ(row.contains("authStatus"), c.configured);
    EXPECT_EQ(row["tools"].get<int>() > 0, c.has_tools);
    EXPECT_EQ(row.contains("toolList"), c.has_tools);
    EXPECT_EQ(row.contains("error"), c.status == "failed");
  }
  EXPECT_EQ(RowOf(rows, "run")["envKeys"], Json({"ALPHA", "FAKE_DIR", "ZED"}));
  EXPECT_EQ(RowOf(rows, "web")["headerKeys"], Json({"X_A", "X_B"}));
  EXPECT_EQ(RowOf(rows, "loose")["transport"], "stdio");
  EXPECT_EQ(RowOf(rows, "remote")["transport"], "http");
  EXPECT_EQ(RowOf(rows, "remote")["toolList"], Json::parse(R"([{"name": "lookup", "description": "Looks up.",
                                                               "readOnlyHint": true}])"));
  EXPECT_EQ(RowOf(rows, "locked")["authStatus"], "required") << RowOf(rows, "locked").dump();
  EXPECT_EQ(Starts("off"), "<missing>");
  EXPECT_EQ(Starts("later"), "<missing>");
  // The tab's order first, then the rest as they came; the gone disabled entry is
  // out of the list and of the tab's record.
  EXPECT_EQ(rows[0]["name"], "off");
  EXPECT_EQ(rows[1]["name"], "run");
  EXPECT_TRUE(RowOf(rows, "ghost").is_null());
  std::vector<std::string> order;
  {
    auto again = app_->tab_registry().TabByID("t1");
    ASSERT_EQ(again, tab);
  }
  app_->tab_steps().WaitTabTasks();
  for (const auto& r : rows) order.push_back(r["name"]);
  EXPECT_EQ(tab->settings.mcp_order, order);
  EXPECT_FALSE(tab->settings.disabled_mcp_servers.contains("ghost"));

  // A running server that also failed shows twice.
  auto host = tab->ctrl->Host();
  ASSERT_NE(host, nullptr);
  plugin::ServerLaunch run_spec;
  run_spec.name = "run";
  host->RecordFailure(run_spec, Error::New("run crashed once"));
  // One still starting that already failed shows once, as failed.
  host->RecordFailure(gated, Error::New("pending failed once"));
  Json twice = Rows();
  int seen = 0, pending_seen = 0;
  for (const auto& r : twice) seen += r["name"] == "run";
  for (const auto& r : twice) pending_seen += r["name"] == "pending";
  EXPECT_EQ(seen, 2) << twice.dump();
  EXPECT_EQ(pending_seen, 1) << twice.dump();
  EXPECT_EQ(RowOf(twice, "pending")["status"], "failed");
  EXPECT_EQ(RowOf(twice, "pending")["error"], "pending failed once");
  host->ClearFailure("run");
  Open();
  starting.join();
  EXPECT_EQ(RowOf(Rows(), "pending")["status"], "connected");

  // Disabled in this tab while it runs: its counts, no error, switched off here.
  ASSERT_EQ(CallError("SetMCPServerEnabled", {"run", false}), "");
  Json off = RowOf(Rows(), "run");
  EXPECT_EQ(off["status"], "disabled");
  EXPECT_EQ(off["startIntent"], "off");
  EXPECT_EQ(off["runtimeState"], "idle");
  EXPECT_GT(off["tools"].get<int>(), 0);
  EXPECT_FALSE(off.contains("error"));
  EXPECT_TRUE(tab->settings.disabled_mcp_servers.contains("run"));
}

}  // namespace
}  // namespace kestrune::desktop
