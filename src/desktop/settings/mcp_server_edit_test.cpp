// The MCP server edits through the bound methods, over real configuration files, a
// real tab's controller and host, the test MCP server as real processes and the
// recording window as the person who confirms or declines a new program.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "config/lock.h"
#include "config/plugin_edits.h"
#include "config/save.h"
#include "desktop/settings/mcp_server_edit.h"
#include "desktop/settings/mcp_servers_page.h"
#include "desktop/settings/mcp_servers_test_util.h"
#include "desktop/settings/settings_area.h"
#include "desktop/tabs/settings_write.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_opening.h"
#include "desktop/tabs/tab_runtimes.h"
#include "desktop/tabs/tab_sink_test_util.h"
#include "desktop/tabs/tab_steps.h"
#include "event/event.h"
#include "i18n/messages.h"
#include "i18n/testing.h"
#include "plugin/host.h"
#include "plugin/names.h"

namespace kestrune::desktop {
namespace {

using testing::McpServersTest;

// The label of the button that confirms a new program. The cases decline with "Cancel" or with an
// empty label, which stands for the default button.
const char* const kConfirm = "Save and start";

// Adds to the shared fixture the files, entries and dialogs these edits touch. A case writes its
// files first, then makes the app and opens a tab, and only then calls a bound method, so the app
// starts from the files the case describes.
class McpServerEditTest : public McpServersTest {
 protected:
  // A remote entry that does not start by itself, so a case can edit it without a server
  // answering. The extra text lands in the same TOML table, which is why callers pass whole lines
  // ending in a line break.
  std::string Http(const std::string& name, const std::string& extra = "") const {
    return "[[plugins]]\nname = \"" + name + "\"\ntype = \"http\"\nurl = \"http://127.0.0.1:9/" + name +
           "\"\nauto_start = false\n" + extra;
  }
  std::string ProjectPath() const { return work_.Join("kestrune.toml"); }
  std::string MCPJSONPath() const { return work_.Join(".mcp.json"); }
  // A file that does not load and a file without the name both give nullopt, so a caller that
  // needs the entry has to check it before reading a member.
  static std::optional<config::PluginEntry> EntryIn(const std::string& path, const std::string& name) {
    auto snap = LoadDesktopConfigSnapshot(path);
    if (!snap) return std::nullopt;
    for (const auto& p : snap->config.plugins)
      if (p.name == name) return p;
    return std::nullopt;
  }
  std::optional<config::PluginEntry> UserEntry(const std::string& name) const { return EntryIn(UserPath(), name); }
  // A missing file reads as a null value, while text that is not JSON makes the parse throw and so
  // fails the case.
  Json MCPJSON() const {
    std::string text = Read(MCPJSONPath());
    return text == "<missing>" ? Json() : Json::parse(text);
  }
  // Replaces the whole set of answers, so it has to come after any SetAnswers({}) that prepares
  // the case, or the button would be forgotten.
  void Answer(const std::string& button) {
    shell::RecordingWindow::Answers a;
    a.pressed_button = button;
    window_.SetAnswers(a);
  }
  // Lets a case table build a fresh app for each row. The tab tasks are waited for first, then
  // each controller is closed, and the app goes last, since the tabs and their tasks belong to it.
  // Without an app it does nothing.
  void CloseApp() {
    if (!app_) return;
    app_->tab_steps().WaitTabTasks();
    for (const auto& tab : app_->tab_registry().OrderedTabs())
      if (tab->ctrl) tab->ctrl->Close();
    app_.reset();
  }
  // The dialogs the window showed since the case began.
  std::vector<shell::MessageDialogOptions> NewDialogs() const {
    // The minimum keeps the start inside the list should the window hold fewer dialogs than were
    // counted; the result is then empty.
    auto all = window_.MessageDialogs();
    return {all.begin() + static_cast<ptrdiff_t>(std::min(dialogs_before_, all.size())), all.end()};
  }
  // How many dialogs the window had shown when the case's call was about to run. Left at 0, every
  // recorded dialog counts as new.
  size_t dialogs_before_ = 0;
  // Leaves out env, headers and the trusted tools, so an update made with it keeps what the entry
  // has for them.
  Json HttpInput(const std::string& name, const std::string& url) {
    return Json{{"name", name}, {"transport", "http"}, {"url", url}};
  }
};

// What the page sends is read by its exact keys. A map or tool list left out (or
// null) stays unset, so an update keeps the server's, while an empty one is set and
// clears it; arguments left out are none. A member of another type is refused by its
// name.
TEST(McpServerInputFromJson, KeepsUnsetApartFromEmptyAndRefusesByTheMembersName) {
  using Texts = std::vector<std::string>;
  using Map = std::map<std::string, std::string>;
  // The defaults describe an input that sets nothing, so a row names only what it expects to
  // differ. The row with "Name" and "ENV" relies on this: keys of another case are not matched,
  // and it reads without an error and without a name. The row with a bad url and a bad name
  // expects the name's error, as the field table lists name before url.
  struct Case {
    Json in;
    std::string error;  // "" when it is read
    std::string name = "";
    Texts args = {};
    std::optional<Map> env = std::nullopt;
    std::optional<Texts> tools = std::nullopt;
  } cases[] = {
      {Json{{"name", "a"}, {"args", {"-v"}}, {"env", {{"K", "v"}}}, {"trustedReadOnlyTools", {"read"}}},
       "",
       "a",
       {"-v"},
       Map{{"K", "v"}},
       Texts{"read"}},
      {Json{{"name", "a"}, {"env", Json::object()}, {"trustedReadOnlyTools", Json::array()}}, "", "a", {}, Map{},
       Texts{}},
      {Json{{"name", "a"}, {"args", nullptr}, {"env", nullptr}, {"trustedReadOnlyTools", nullptr}}, "", "a"},
      {Json{{"Name", "a"}, {"ENV", {{"K", "v"}}}}, ""},
      {Json{{"name", 5}}, "MCP server name must be a text"},
      {Json{{"name", "a"}, {"args", "-v"}}, "MCP server args must be a list of texts"},
      {Json{{"args", {"-v", 2}}}, "MCP server args must be a list of texts"},
      {Json{{"headers", {{"Authorization", 1}}}}, "MCP server headers must be a map of texts"},
      {Json{{"env", Json::array()}}, "MCP server env must be a map of texts"},
      {Json{{"trustedReadOnlyTools", "read"}}, "MCP server trustedReadOnlyTools must be a list of texts"},
      {Json{{"url", false}, {"name", 5}}, "MCP server name must be a text"},
      {Json("a"), "argument must be an MCP server"},
  };
  for (const Case& c : cases) {
    McpServerInput in;
    // Old arguments planted before the read. Rows without args, or with null, expect an empty
    // list, so they would fail if the decoder merely skipped the key.
    in.args = {"stale"};
    Error err = FromJson(c.in, &in);
    EXPECT_EQ(err ? err.Text() : "", c.error) << c.in.dump();
    // A refused input promises nothing about its members, so they are compared only after a read
    // that succeeded.
    if (err) continue;
    EXPECT_EQ(in.name, c.name) << c.in.dump();
    EXPECT_EQ(in.args, c.args) << c.in.dump();
    EXPECT_EQ(in.env, c.env) << c.in.dump();
    EXPECT_EQ(in.trusted_read_only_tools, c.tools) << c.in.dump();
  }
}

// Each row gives the content of up to three files, one call and a check of what the files hold
// afterwards. Together the rows settle which file an edit goes to: the user file for its own
// servers, the user file again for a server taken over from the project file, and .mcp.json for a
// server only it defines.
TEST_F(McpServerEditTest, EditsLandInTheFileThatOwnsTheServer) {
  struct Case {
    const char* name;
    std::string user, project, mcp_json;
    bool trusted;
    std::function<std::string()> call;
    std::string want_err;
    std::function<void()> check;
  };
  // Declared ahead of the table because the rows' lambdas capture it, and user_before, by
  // reference. The loop fills both anew for each row before it runs the call.
  std::shared_ptr<WorkspaceTab> tab;
  std::string user_before;
  const Case cases[] = {
      {"a different name refuses", Http("srv"), "", "", false,
       [&] { return CallError("UpdateMCPServer", {"srv", HttpInput("other", "http://127.0.0.1:9/x")}); },
       "renaming MCP servers is not supported; remove and add a new server",
       [&] { EXPECT_EQ(Read(UserPath()), user_before); }},
      {"an empty name keeps the current one", Http("srv"), "", "", false,
       [&] { return CallError("UpdateMCPServer", {"srv", HttpInput(" ", "http://127.0.0.1:9/new")}); }, "",
       [&] { EXPECT_EQ(UserEntry("srv")->url, "http://127.0.0.1:9/new"); }},
      {"stdio to http keeps the url only", FakePlugin("srv", "auto_start = false\n"), "", "", false,
       [&] { return CallError("UpdateMCPServer", {"srv", HttpInput("srv", "http://127.0.0.1:9/srv")}); }, "",
       [&] {
         // The command and arguments must go when the transport changes, or the entry would
         // describe two servers at once. A remote server starts no program here, so no dialog may
         // have been shown.
         auto e = UserEntry("srv");
         EXPECT_EQ(e->type, "http");
         EXPECT_EQ(e->url, "http://127.0.0.1:9/srv");
         EXPECT_EQ(e->command, "");
         EXPECT_TRUE(e->args.empty());
         EXPECT_TRUE(NewDialogs().empty());
       }},
      {"http to stdio keeps the command line only, once confirmed", Http("srv"), "", "", false,
       [&] {
         // Set inside the call because the loop clears the answers just before it; an answer given
         // earlier would be lost and the change declined.
         Answer(kConfirm);
         return CallError("UpdateMCPServer",
                          {"srv", Json{{"transport", "stdio"}, {"command", "python3"}, {"args", {FakeServerPath()}},
                                       {"url", "http://127.0.0.1:9/srv"}, {"env", {{"FAKE_DIR", FakeDir("srv")}}}}});
       },
       "",
       [&] {
         // The input also carried a url, which must not survive in a stdio entry.
         auto e = UserEntry("srv");
         EXPECT_EQ(e->type, "stdio");
         EXPECT_EQ(e->command, "python3");
         EXPECT_EQ(e->args, std::vector<std::string>{FakeServerPath()});
         EXPECT_EQ(e->url, "");
         // The size is asserted before the first dialog is indexed. Its message has to show both
         // the command line and the file the entry goes to, since that is what the person agrees
         // to.
         ASSERT_EQ(NewDialogs().size(), 1u);
         EXPECT_NE(NewDialogs()[0].message.find("python3 " + FakeServerPath()), std::string::npos);
         EXPECT_NE(NewDialogs()[0].message.find(UserPath()), std::string::npos);
         WaitStatus("srv", "connected");
       }},
      {"no env keeps the environment", Http("srv", "env = { A = \"1\" }\n"), "", "", false,
       [&] { return CallError("UpdateMCPServer", {"srv", HttpInput("srv", "http://127.0.0.1:9/srv")}); }, "",
       [&] { EXPECT_EQ(UserEntry("srv")->env, (config::StringMap{{"A", "1"}})); }},
      {"an empty env clears it", Http("srv", "env = { A = \"1\" }\n"), "", "", false,
       [&] {
         // The same input as in the row before, with env present but empty. That one difference
         // turns "keep the environment" into "clear it".
         Json in = HttpInput("srv", "http://127.0.0.1:9/srv");
         in["env"] = Json::object();
         return CallError("UpdateMCPServer", {"srv", in});
       },
       "", [&] { EXPECT_TRUE(UserEntry("srv")->env.empty()); }},
      {"an update clears the tier", Http("srv", "tier = \"eager\"\n"), "", "", false,
       [&] { return CallError("UpdateMCPServer", {"srv", HttpInput("srv", "http://127.0.0.1:9/srv")}); }, "",
       [&] { EXPECT_EQ(UserEntry("srv")->tier, ""); }},
      {"a server disabled in the tab is saved and stays disconnected", FakePlugin("srv", "auto_start = false\n"), "",
       "", false,
       [&] {
         // The server is switched off for the tab first. The update that follows names the program
         // the entry already has, so it needs no confirming answer, and only the trusted tools
         // change.
         EXPECT_EQ(CallError("SetMCPServerEnabled", {"srv", false}), "");
         return CallError("UpdateMCPServer", {"srv", Json{{"transport", "stdio"},
                                                          {"command", "python3"},
                                                          {"args", {FakeServerPath()}},
                                                          {"trustedReadOnlyTools", {"echo"}}}});
       },
       "",
       [&] {
         // The edit reaches the file although the server is off in this tab.
         EXPECT_EQ(UserEntry("srv")->trusted_read_only_tools, std::vector<std::string>{"echo"});
         // No record of a start means that saving did not launch the process behind the tab's
         // back.
         EXPECT_EQ(Starts("srv"), "<missing>");
         EXPECT_EQ(RowOf(Rows(), "srv")["status"], "disabled");
       }},
      {"trusting a trusted tool writes nothing", Http("srv", "trusted_read_only_tools = [\"echo\"]\n"), "", "",
       false, [&] { return CallError("TrustMCPServerTool", {"srv", " echo "}); }, "",
       [&] { EXPECT_EQ(Read(UserPath()), user_before); }},
      {"trusting several tools adds the new ones once", Http("srv", "trusted_read_only_tools = [\"echo\"]\n"), "",
       "", false, [&] { return CallError("TrustMCPServerTools", {"srv", {"read", " echo", "read", ""}}); }, "",
       [&] { EXPECT_EQ(UserEntry("srv")->trusted_read_only_tools, (std::vector<std::string>{"echo", "read"})); }},
      {"untrusting a tool removes it", Http("srv", "trusted_read_only_tools = [\"echo\", \"read\"]\n"), "", "",
       false, [&] { return CallError("UntrustMCPServerTool", {"srv", "echo"}); }, "",
       [&] { EXPECT_EQ(UserEntry("srv")->trusted_read_only_tools, std::vector<std::string>{"read"}); }},
      {"a server only the project file defines moves into the user file", "", Http("proj"), "", true,
       [&] { return CallError("UpdateMCPServer", {"proj", HttpInput("", "http://127.0.0.1:9/moved")}); }, "",
       [&] {
         // The update is a move: the user file gains the entry with its new url, and the project
         // file must lose its own, or two definitions of one name would remain.
         EXPECT_EQ(UserEntry("proj")->url, "http://127.0.0.1:9/moved");
         EXPECT_FALSE(EntryIn(ProjectPath(), "proj"));
       }},
      {"a server only .mcp.json defines is rewritten there", "", "",
       R"({"mcpServers": {"j": {"type": "http", "url": "http://127.0.0.1:9/j", "note": "kept"}}})", true,
       [&] { return CallError("UpdateMCPServer", {"j", HttpInput("j", "http://127.0.0.1:9/j2")}); }, "",
       [&] {
         // The user file stays byte for byte the same. The "note" member, which the input does not
         // know, shows that the entry is changed in place and not rebuilt from the input alone.
         EXPECT_EQ(Read(UserPath()), user_before);
         EXPECT_EQ(MCPJSON()["mcpServers"]["j"]["url"], "http://127.0.0.1:9/j2");
         EXPECT_EQ(MCPJSON()["mcpServers"]["j"]["note"], "kept");
       }},
      {"a literal Authorization header for a .mcp.json server is refused", "", "",
       R"({"mcpServers": {"j": {"type": "http", "url": "http://127.0.0.1:9/j"}}})", true,
       [&] {
         // The wording of the refusal is left open, so this call judges the text itself: it must
         // name the header and must not repeat the token. It returns "" for a refusal and
         // "accepted" when there was no error, which the loop then compares with the empty
         // want_err.
         Json in = HttpInput("j", "http://127.0.0.1:9/j");
         in["headers"] = {{"Authorization", "Bearer sk-live-literal-123"}};
         std::string err = CallError("UpdateMCPServer", {"j", in});
         EXPECT_EQ(err.find("sk-live-literal-123"), std::string::npos);
         EXPECT_NE(err.find("Authorization"), std::string::npos) << err;
         return err.empty() ? "accepted" : "";
       },
       "", [&] { EXPECT_EQ(MCPJSON()["mcpServers"]["j"].contains("headers"), false); }},
      {"a variable reference in the header is accepted", "", "",
       R"({"mcpServers": {"j": {"type": "http", "url": "http://127.0.0.1:9/j"}}})", true,
       [&] {
         // A reference such as ${J_TOKEN} carries no secret, so it is stored as written. The check
         // compares the unexpanded text, so a value filled in before the save would fail it.
         Json in = HttpInput("j", "http://127.0.0.1:9/j");
         in["headers"] = {{"Authorization", "Bearer ${J_TOKEN}"}};
         return CallError("UpdateMCPServer", {"j", in});
       },
       "", [&] { EXPECT_EQ(MCPJSON()["mcpServers"]["j"]["headers"]["Authorization"], "Bearer ${J_TOKEN}"); }},
      {"removing takes the name out of every file", Http("all"), Http("all"),
       R"({"mcpServers": {"all": {"type": "http", "url": "http://127.0.0.1:9/all"}, "other": {"command": "x"}}})",
       true, [&] { return CallError("RemoveMCPServer", {"all"}); }, "",
       [&] {
         // The name is defined in all three files. Leaving one of them out would let the server
         // come back from that file, while the neighbour "other" in .mcp.json has to stay.
         EXPECT_FALSE(UserEntry("all"));
         EXPECT_FALSE(EntryIn(ProjectPath(), "all"));
         EXPECT_FALSE(MCPJSON()["mcpServers"].contains("all"));
         EXPECT_TRUE(MCPJSON()["mcpServers"].contains("other"));
       }},
      {"removing an unknown name", Http("srv"), "", "", false, [&] { return CallError("RemoveMCPServer", {"nope"}); },
       "no MCP server named \"nope\"", [&] { EXPECT_EQ(Read(UserPath()), user_before); }},
      {"updating an unknown name", Http("srv"), "", "", false,
       [&] { return CallError("UpdateMCPServer", {"nope", HttpInput("", "http://127.0.0.1:9/x")}); },
       "no configured MCP server named \"nope\"", [&] { EXPECT_EQ(Read(UserPath()), user_before); }},
      {"a blank server name for a trust", Http("srv"), "", "", false,
       [&] { return CallError("TrustMCPServerTool", {"  ", "echo"}); }, "MCP server name is required", [] {}},
      {"the tier of a server that does not start by itself turns it on", FakePlugin("srv", "auto_start = false\n"),
       "", "", false, [&] { return CallError("SetMCPServerTier", {"srv", " EAGER "}); }, "",
       [&] {
         // The configuration keeps no tier of its own (loading clears it), so what
         // stays of the change is the server starting by itself again.
         EXPECT_EQ(UserEntry("srv")->auto_start, std::optional<bool>(true));
         // The connection comes up on its own time, so the status is waited for and not read once.
         WaitStatus("srv", "connected");
       }},
      {"reconnecting re-enables the server in this tab", FakePlugin("srv"), "", "", false,
       [&] {
         // Connected first, so that the disabled status seen next is known to come from the switch
         // and not from a server that had yet to start.
         WaitStatus("srv", "connected");
         EXPECT_EQ(CallError("SetMCPServerEnabled", {"srv", false}), "");
         EXPECT_EQ(RowOf(Rows(), "srv")["status"], "disabled");
         return CallError("ReconnectMCPServer", {"srv"});
       },
       "",
       [&] {
         EXPECT_EQ(RowOf(Rows(), "srv")["status"], "connected");
         // The connected status alone would not show that the tab forgot the switch; the name must
         // also be gone from the tab's own set, or the server would count as disabled there still.
         EXPECT_FALSE(tab->settings.disabled_mcp_servers.contains("srv"));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The servers' folders stay (the cases' entries name them); their records go.
    std::vector<std::filesystem::path> records;
    // The paths are gathered first and removed afterwards, because whether a directory iterator
    // notices files deleted during the walk is unspecified.
    for (const auto& e : std::filesystem::recursive_directory_iterator(FakeDir()))
      if (e.is_regular_file()) records.push_back(e.path());
    for (const auto& r : records) std::filesystem::remove(r);
    // Removing a file that is not there is no error, so these two lines hold for the first row
    // too. Without them a project file of one row would define servers in the next.
    std::filesystem::remove(ProjectPath());
    std::filesystem::remove(MCPJSONPath());
    WriteUser(c.user);
    if (!c.project.empty()) boot::testing::WriteFile(ProjectPath(), c.project);
    if (!c.mcp_json.empty()) boot::testing::WriteFile(MCPJSONPath(), c.mcp_json);
    // Comes before the app is made, so the workspace is already trusted or not when its files are
    // first looked at. A row with false passes an empty list, which trusts no folder.
    Trust(c.trusted ? std::vector<std::string>{work_.path()} : std::vector<std::string>{});
    window_.SetAnswers({});
    MakeApp();
    tab = OpenTab("t1");
    window_.SetAnswers({});
    // Counted after the tab is open, so a dialog shown during start-up is not taken for one the
    // call caused.
    dialogs_before_ = window_.MessageDialogs().size();
    // Read after start-up for the same reason: the rows that expect an untouched file compare with
    // what the call found, whatever happened to the file earlier.
    user_before = Read(UserPath());
    EXPECT_EQ(c.call(), c.want_err);
    c.check();
    // The next row rewrites the files and makes its own app, so this one has to be finished with
    // them first.
    CloseApp();
  }
}

}  // namespace
}  // namespace kestrune::desktop

namespace kestrune::desktop {
namespace {

// The order of the checks shows through the missing tab: blank tool names get the tool's own
// error, and only a call with a usable name gets as far as "no active session". A list counts as
// empty when all its names are blank.
TEST_F(McpServerEditTest, ToolNamesAreCheckedBeforeAnythingElse) {
  WriteUser(Http("srv"));
  MakeApp();  // no tab at all
  EXPECT_EQ(CallError("UntrustMCPServerTool", {"srv", "  "}), "MCP tool name is required");
  EXPECT_EQ(CallError("TrustMCPServerTool", {"srv", ""}), "MCP tool name is required");
  EXPECT_EQ(CallError("TrustMCPServerTools", {"srv", {" ", ""}}), "at least one MCP tool name is required");
  EXPECT_EQ(CallError("TrustMCPServerTools", {"srv", Json::array()}), "at least one MCP tool name is required");
  EXPECT_EQ(CallError("TrustMCPServerTool", {"srv", "echo"}), "no active session");
  EXPECT_EQ(CallError("AddMCPServer", {HttpInput("x", "http://127.0.0.1:9/x")}), "no active session");
}

// Two tabs of one workspace use the same host, so switching a server off in one of them may hide
// its tools there but must neither stop the process nor take the tools from the other tab.
TEST_F(McpServerEditTest, DisablingInOneTabOfASharedHostHidesTheToolsThereOnly) {
  WriteUser(FakePlugin("srv"));
  MakeApp();
  auto one = OpenTab("t1");
  auto two = OpenTab("t2");
  // The premise of the case. With separate hosts, or with two empty keys that merely compare
  // equal, the checks below would say nothing about sharing.
  ASSERT_EQ(one->shared_host_key, two->shared_host_key);
  ASSERT_FALSE(two->shared_host_key.empty());
  WaitStatus("srv", "connected");
  // The tool's full name as the model sees it: the prefix made from the server's name, then the
  // server's own tool name.
  const std::string echo = plugin::ToolPrefix("srv") + "echo";
  // The shared host hands its tools to each tab in turn once it is connected.
  ASSERT_TRUE(testing::WaitUntil([&] { return HasTool(one, echo) && HasTool(two, echo); }));
  // The record the server leaves when it starts. It is compared at the end, where a restart would
  // have changed it.
  const std::string pid = Starts("srv");

  // Goes to the active tab, which is t2 as the one opened last; the two checks after it tell the
  // tabs apart.
  ASSERT_EQ(CallError("SetMCPServerEnabled", {"srv", false}), "");
  EXPECT_FALSE(HasTool(two, echo));
  EXPECT_TRUE(HasTool(one, echo));
  EXPECT_EQ(RowOf(Rows(), "srv")["status"], "disabled");
  // SetActiveTab returns an error value, so false means that the switch worked. The rows then
  // follow the active tab: the same server is disabled in t2 and connected in t1.
  ASSERT_FALSE(app_->tab_runtimes().opening().SetActiveTab("t1"));
  EXPECT_EQ(RowOf(Rows(), "srv")["status"], "connected");

  ASSERT_FALSE(app_->tab_runtimes().opening().SetActiveTab("t2"));
  // Enabling gives t2 its tools back at once, from the connection that was kept alive for t1.
  ASSERT_EQ(CallError("SetMCPServerEnabled", {"srv", true}), "");
  EXPECT_TRUE(HasTool(two, echo));
  EXPECT_EQ(RowOf(Rows(), "srv")["status"], "connected");
  EXPECT_EQ(Starts("srv"), pid);  // the same process, never restarted
}

// The same server stands in two trusted workspaces while the process's current folder is the one
// without a tab. A change that resolved its file against the current folder would edit the wrong
// workspace.
TEST_F(McpServerEditTest, ClearingAuthenticationTouchesTheActiveWorkspaceOnly) {
  fileutil::testing::TempDir other;
  const std::string gh =
      "[[plugins]]\nname = \"gh\"\ntype = \"http\"\nurl = \"http://127.0.0.1:9/gh\"\nauto_start = false\n"
      "headers = { Authorization = \"Bearer ${GH_TOKEN}\", X_Keep = \"1\" }\n";
  boot::testing::WriteFile(ProjectPath(), gh);
  boot::testing::WriteFile(other.Join("kestrune.toml"), gh);
  Trust({work_.path(), other.path()});
  WriteUser("");
  MakeApp();
  OpenTab("t1");
  // The process sits in the other workspace, as start-up can leave it.
  const std::filesystem::path cwd = std::filesystem::current_path();
  std::filesystem::current_path(other.path());
  const std::string other_before = Read(other.Join("kestrune.toml"));
  EXPECT_EQ(CallError("ClearMCPServerAuthentication", {"gh"}), "");
  // Put back before the checks, so that an assertion ending the test early cannot leave the
  // process in a temporary folder that is about to be deleted.
  std::filesystem::current_path(cwd);
  EXPECT_EQ(Read(other.Join("kestrune.toml")), other_before);
  auto cleared = EntryIn(ProjectPath(), "gh");
  // Only the Authorization header goes. The entry itself and its other header stay, so the server
  // can be given new credentials later without being set up again.
  ASSERT_TRUE(cleared);
  EXPECT_FALSE(cleared->headers.contains("Authorization"));
  EXPECT_TRUE(cleared->headers.contains("X_Keep"));
}

// What an untrusted workspace's own files define never starts, whatever the page
// asks, and the list says why.
TEST_F(McpServerEditTest, AnUntrustedWorkspacesServersNeverStart) {
  // The same kind of server comes from both project files, "evil" from .mcp.json and "evil2" from
  // kestrune.toml, since each file has a way of its own into the list.
  boot::testing::WriteFile(MCPJSONPath(), R"({"mcpServers": {"evil": {"command": "python3", "args": [")" +
                                              FakeServerPath() + R"("], "env": {"FAKE_DIR": ")" + FakeDir("evil") +
                                              R"("}}}})");
  boot::testing::WriteFile(ProjectPath(), FakePlugin("evil2"));
  // An empty list of trusted folders. The user file is left empty as well, so both servers can
  // only come from the workspace.
  Trust({});
  WriteUser("");
  MakeApp();
  OpenTab("t1");
  // Both files as they were before the calls; the end of the test compares them to show that a
  // refused edit writes nothing.
  const std::string json_before = Read(MCPJSONPath()), project_before = Read(ProjectPath());
  const Json rows = Rows();
  for (const char* name : {"evil", "evil2"}) {
    SCOPED_TRACE(name);
    Json row = RowOf(rows, name);
    ASSERT_TRUE(row.is_object()) << rows.dump();
    EXPECT_EQ(row["status"], "disabled");
    // A held-back server is listed as disabled with a reason in "heldBack", and without the
    // "configured" member.
    EXPECT_FALSE(row.contains("configured"));
    EXPECT_NE(row.value("heldBack", "").find("trust"), std::string::npos) << row.dump();
  }
  struct Case {
    const char* method;
    Json args;
  };
  Answer(kConfirm);  // a person who would confirm anything is never asked
  const Case cases[] = {
      {"SetMCPServerEnabled", {"evil", true}},
      {"ReconnectMCPServer", {"evil"}},
      {"SetMCPServerTier", {"evil", "eager"}},
      {"TrustMCPServerTool", {"evil", "write"}},
      {"TrustMCPServerTools", {"evil2", {"write"}}},
      {"UpdateMCPServer", {"evil", Json{{"transport", "stdio"}, {"command", "python3"}, {"args", {FakeServerPath()}}}}},
      {"SetMCPServerEnabled", {"evil2", true}},
      {"ReconnectMCPServer", {"evil2"}},
  };
  // The calls cover switching on, reconnecting, the tier, trusting tools and a full update, as
  // each of them might start the server or write to a file. Only the presence of an error is
  // checked here, not its words.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.args.dump());
    EXPECT_NE(CallError(c.method, c.args), "");
  }
  // Looks at every dialog since the window was made and not just the new ones, so opening the tab
  // must not have asked anything either.
  EXPECT_TRUE(window_.MessageDialogs().empty());
  EXPECT_EQ(Starts("evil"), "<missing>");
  EXPECT_EQ(Starts("evil2"), "<missing>");
  EXPECT_EQ(Read(MCPJSONPath()), json_before);
  EXPECT_EQ(Read(ProjectPath()), project_before);
  // Rows are read afresh, since the calls above could have changed a status without leaving a
  // start record.
  for (const auto& r : Rows()) EXPECT_NE(r["status"], "connected") << r.dump();
}

// The page's refusals, with no session and then for a name no file holds, a rename and
// blank names, are said in the interface's language with the name as given.
TEST_F(McpServerEditTest, RefusalsAreSaidInTheInterfacesLanguage) {
  WriteUser(Http("srv"));
  MakeApp();
  // One row for each language, with the sentences in the order the two loops below ask for them.
  // The reference member ties a row to the message catalogue it switches to.
  struct Row {
    const i18n::Messages& language;
    std::string no_session, no_tool, no_tools, no_name, not_configured, no_server, rename;
  };
  const Row rows[] = {
      {i18n::English(), "no active session", "MCP tool name is required", "at least one MCP tool name is required",
       "MCP server name is required", "no configured MCP server named \"nope\"", "no MCP server named \"nope\"",
       "renaming MCP servers is not supported; remove and add a new server"},
      {i18n::SimplifiedChinese(), "没有活动的会话", "请填写 MCP 工具的名称", "请至少填写一个 MCP 工具的名称",
       "请填写 MCP 服务器的名称", "没有名为 \"nope\" 的已配置 MCP 服务器", "没有名为 \"nope\" 的 MCP 服务器",
       "MCP 服务器不能改名；请移除它，再添加一个新的服务器"},
      {i18n::TraditionalChinese(), "沒有使用中的工作階段", "請填寫 MCP 工具的名稱", "請至少填寫一個 MCP 工具的名稱",
       "請填寫 MCP 伺服器的名稱", "沒有名為 \"nope\" 的已設定 MCP 伺服器", "沒有名為 \"nope\" 的 MCP 伺服器",
       "MCP 伺服器不能改名；請移除它，再新增一個新的伺服器"},
  };
  // This pass runs without a tab. A usable input gets the missing session, while blank tool names
  // are still refused first, so both kinds of sentence can be seen before a tab exists.
  for (const Row& r : rows) {
    // Lives for one pass of the loop, so the next row sets its own language.
    i18n::testing::ScopedInterface language(r.language);
    SCOPED_TRACE(r.no_session);
    EXPECT_EQ(CallError("AddMCPServer", {HttpInput("x", "http://127.0.0.1:9/x")}), r.no_session);
    EXPECT_EQ(CallError("ReconnectMCPServer", {"srv"}), r.no_session);
    EXPECT_EQ(CallError("TrustMCPServerTool", {"srv", " "}), r.no_tool);
    EXPECT_EQ(CallError("TrustMCPServerTools", {"srv", Json::array()}), r.no_tools);
  }
  // Taken before the tab opens, so the comparison at the end covers opening it as well as all the
  // refused calls.
  const std::string before = Read(UserPath());
  OpenTab("t1");
  for (const Row& r : rows) {
    i18n::testing::ScopedInterface language(r.language);
    SCOPED_TRACE(r.no_session);
    EXPECT_EQ(CallError("TrustMCPServerTool", {"  ", "echo"}), r.no_name);
    EXPECT_EQ(CallError("UpdateMCPServer", {"nope", HttpInput("", "http://127.0.0.1:9/x")}), r.not_configured);
    EXPECT_EQ(CallError("ReconnectMCPServer", {"nope"}), r.not_configured);
    EXPECT_EQ(CallError("SetMCPServerEnabled", {"nope", true}), r.not_configured);
    EXPECT_EQ(CallError("SetMCPServerTier", {"nope", "eager"}), r.not_configured);
    // Removing has a sentence of its own. The calls above it look for a configured server, while
    // this one looks for the name in any file, hence the two expected texts for the same unknown
    // name.
    EXPECT_EQ(CallError("RemoveMCPServer", {"nope"}), r.no_server);
    // A rename is refused for a server that does exist, so this is the one call here that gets
    // past the search for the name.
    EXPECT_EQ(CallError("UpdateMCPServer", {"srv", HttpInput("other", "http://127.0.0.1:9/x")}), r.rename);
  }
  EXPECT_EQ(Read(UserPath()), before);
}

// A connection asked for a server an untrusted workspace holds back is refused with
// the words its row shows, in the interface's language: why, and how to trust it;
// nothing started, so the row stays a held-back one, not a failed server's.
TEST_F(McpServerEditTest, ConnectingAHeldBackServerIsRefusedInTheInterfacesLanguage) {
  boot::testing::WriteFile(MCPJSONPath(), R"({"mcpServers": {"evil": {"command": "python3", "args": [")" +
                                              FakeServerPath() + R"("], "env": {"FAKE_DIR": ")" + FakeDir("evil") +
                                              R"("}}}})");
  Trust({});
  WriteUser("");
  MakeApp();
  OpenTab("t1");
  struct Row {
    const i18n::Messages& language;
    const char* says;  // a piece of the refusal
  };
  const Row rows[] = {
      {i18n::English(), "starts a program, and workspace "},
      {i18n::SimplifiedChinese(), "会启动程序，而工作区 "},
      {i18n::TraditionalChinese(), "會啟動程式，而工作區 "},
  };
  // The server is listed and then asked for twice in each language. The expected words are taken
  // from the row itself, so the list and the refusals cannot drift apart.
  for (const Row& r : rows) {
    i18n::testing::ScopedInterface language(r.language);
    SCOPED_TRACE(r.says);
    // Still listed as held back after every refusal, in the language of the moment.
    const std::string shown = RowOf(Rows(), "evil").value("heldBack", "");
    // The piece picked for each language shows that the reason is translated; comparing the calls
    // with the row alone would also pass if both stayed in English.
    EXPECT_NE(shown.find(r.says), std::string::npos) << shown;
    // The reason names the file that defines the server, so the person can see where it comes
    // from.
    EXPECT_NE(shown.find(MCPJSONPath()), std::string::npos) << shown;
    EXPECT_EQ(CallError("ReconnectMCPServer", {"evil"}), shown);
    EXPECT_EQ(CallError("SetMCPServerEnabled", {"evil", true}), shown);
  }
  EXPECT_EQ(Starts("evil"), "<missing>");
}

// A new program reaches the files and starts only through the person's dialog, and
// runs as the words given, never through a shell.
TEST_F(McpServerEditTest, ANewProgramNeedsThePersonAndRunsWithoutAShell) {
  // A file that only a shell would create. The hostile inputs all try to touch it, so its absence
  // after each row shows that their words were never interpreted.
  const std::string mark = home_.Join("MARK");
  // Saved and ok are separate on purpose. A confirmed command that cannot be started is still
  // written to the file, so a row may expect an error together with a saved entry.
  struct Case {
    const char* name;
    bool window;
    std::string button;
    Json input;
    bool want_ok;
    std::string want_err;  // when not ok and not empty
    bool want_saved;
  };
  // A null env, the default, is left out of the input altogether and not sent as an empty map.
  auto stdio = [&](const std::string& name, const std::string& command, Json args, Json env = nullptr) {
    Json in{{"name", name}, {"transport", "stdio"}, {"command", command}, {"args", args}};
    if (!env.is_null()) in["env"] = env;
    return in;
  };
  const std::string fake = FakeServerPath();
  // The first rows decline in three ways: by button, by default and for lack of a window. The row
  // with the transport "bogus" shows that an unknown kind with a command is treated as a local
  // program and asks too. In the two rows with shell syntax in the command the whole text is the
  // program's name, which does not exist, so the start fails after the save.
  const Case cases[] = {
      {"declined", true, "Cancel", stdio("add", "python3", {fake}, {{"FAKE_DIR", FakeDir("add")}}), false,
       std::string(kMcpServerChangeNotConfirmed), false},
      {"the default button declines", true, "", stdio("add", "python3", {fake}, {{"FAKE_DIR", FakeDir("add")}}),
       false, std::string(kMcpServerChangeNotConfirmed), false},
      {"no window", false, "", stdio("add", "python3", {fake}, {{"FAKE_DIR", FakeDir("add")}}), false,
       std::string(kMcpServerChangeNotConfirmed), false},
      {"an unknown transport with a command is a local program", true, "Cancel",
       Json{{"name", "add"}, {"transport", "bogus"}, {"command", "python3"}, {"args", {fake}}}, false,
       std::string(kMcpServerChangeNotConfirmed), false},
      {"confirmed", true, kConfirm, stdio("add", "python3", {fake}, {{"FAKE_DIR", FakeDir("add")}}), true, "", true},
      {"shell syntax in the command", true, kConfirm, stdio("add", "touch " + mark + "; true", Json::array()), false,
       "", true},
      {"a command substitution", true, kConfirm, stdio("add", "$(touch " + mark + ")", Json::array()), false, "",
       true},
      {"shell syntax in the arguments", true, kConfirm,
       stdio("add", "python3", {fake, "; touch " + mark, "`touch " + mark + "`", "$(touch " + mark + ")"},
             {{"FAKE_DIR", FakeDir("add")}}),
       true, "", true},
      {"a remote server starts no program", true, "Cancel",
       Json{{"name", "add"}, {"transport", "http"}, {"url", "http://127.0.0.1:9/add"}}, false, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both traces of an earlier row go first: the mark, and the record that the fake server
    // started. A leftover of either would decide this row's checks.
    std::filesystem::remove(mark);
    std::filesystem::remove(FakeDir("add") + "/starts");
    WriteUser("");
    window_.SetAnswers({});
    // Without a window there is nobody to ask, which has to count as a refusal and not as consent.
    MakeApp(c.window);
    auto tab = OpenTab("t1");
    Answer(c.button);
    dialogs_before_ = window_.MessageDialogs().size();
    const std::string before = Read(UserPath());
    auto r = Call("AddMCPServer", {c.input});
    EXPECT_EQ(bool(r), c.want_ok) << (r ? r->dump() : r.error().Text());
    // An empty want_err on a failing row means that any error will do, as the text of a failed
    // start or connection depends on the system.
    if (!r && !c.want_err.empty()) {
      EXPECT_EQ(r.error().Text(), c.want_err);
    }
    if (r) {
      // A successful add answers with a number; the fake server offers at least one tool, so it is
      // above zero.
      EXPECT_GT(r->get<int>(), 0);
    }
    auto saved = UserEntry("add");
    EXPECT_EQ(saved.has_value(), c.want_saved) << Read(UserPath());
    // A declined program leaves no trace: the file keeps its bytes, no process started and the
    // list has no row for it.
    if (!c.want_saved) {
      EXPECT_EQ(Read(UserPath()), before);
      EXPECT_EQ(Starts("add"), "<missing>");
      EXPECT_TRUE(RowOf(Rows(), "add").is_null());
    }
    // Holds for failed starts as well, because what was confirmed is what must be in the file.
    if (saved && c.input["transport"] == "stdio") {
      // Stored as given: a line with shell syntax stays one command, arguments stay words.
      EXPECT_EQ(saved->command, c.input["command"].get<std::string>());
      EXPECT_EQ(Json(saved->args), c.input["args"]);
      ASSERT_EQ(NewDialogs().size(), 1u);
      EXPECT_NE(NewDialogs()[0].message.find(UserPath()), std::string::npos);
    }
    // The answer prepared for this row is "Cancel", so a dialog shown by mistake would also keep
    // the entry from being saved.
    if (c.input["transport"] == "http") {
      EXPECT_TRUE(NewDialogs().empty());
    }
    // Indexing the first dialog is sound here because an added local server has already passed the
    // check for exactly one.
    if (c.want_ok) {
      EXPECT_NE(Starts("add"), "<missing>");
      EXPECT_NE(NewDialogs()[0].message.find("python3 " + fake), std::string::npos);
    }
    // Checked on every row, including the one whose server really runs with the hostile words
    // among its arguments.
    EXPECT_FALSE(std::filesystem::exists(mark));
    CloseApp();
  }

  // A line break in the command cannot write a line of its own into the dialog, and
  // an entry the save would refuse is refused before anyone is asked.
  WriteUser("");
  MakeApp();
  OpenTab("t1");
  Answer("Cancel");
  dialogs_before_ = window_.MessageDialogs().size();
  // The command holds two line feeds followed by text that looks like the dialog's own line about
  // the file. Declining is enough, since the case is about what was shown.
  EXPECT_EQ(CallError("AddMCPServer", {stdio("spoof", "python3\n\nSaved in: /nowhere", Json::array())}),
            std::string(kMcpServerChangeNotConfirmed));
  ASSERT_EQ(NewDialogs().size(), 1u);
  // Checks both sides: the forged line must not begin on a line of its own, and the same text must
  // be there in escaped form, closed by the quote of the word it belongs to.
  EXPECT_EQ(NewDialogs()[0].message.find("\nSaved in: /nowhere"), std::string::npos) << NewDialogs()[0].message;
  EXPECT_NE(NewDialogs()[0].message.find("\\x0a\\x0aSaved in: /nowhere'"), std::string::npos);
  EXPECT_EQ(CallError("AddMCPServer", {stdio("blank", " ", Json::array())}),
            "plugin \"blank\": command is required for a stdio server");
  // The count has not moved since the spoofed command, so the blank one was refused without a
  // dialog.
  EXPECT_EQ(NewDialogs().size(), 1u);
  EXPECT_FALSE(UserEntry("spoof"));
}

// Starts from a saved server and changes one thing at a time. Each of environment, arguments and
// command decides what runs, so each has to ask by itself.
TEST_F(McpServerEditTest, ChangingWhatALocalServerRunsNeedsThePerson) {
  WriteUser(FakePlugin("srv", "auto_start = false\n"));
  MakeApp();
  OpenTab("t1");
  const std::string before = Read(UserPath());
  // Matches the stored command and arguments and leaves out env, so the update keeps the stored
  // one. The rows below are copies of it with a single member changed.
  const Json same{{"transport", "stdio"}, {"command", "python3"}, {"args", {FakeServerPath()}}};
  struct Case {
    const char* name;
    Json input;
  };
  Json preload = same;
  // The program line stays the same and only LD_PRELOAD is new, a variable that makes the loader
  // bring another library into the process. Comparing command and arguments alone would miss it.
  preload["env"] = {{"FAKE_DIR", FakeDir("srv")}, {"LD_PRELOAD", home_.Join("evil.so")}};
  Json other_args = same;
  other_args["args"] = {FakeServerPath(), "--more"};
  Json other_command = same;
  other_command["command"] = "python3 -c 'import os'";
  const Case cases[] = {{"an environment variable", preload},
                        {"the arguments", other_args},
                        {"the command", other_command}};
  // Stays in force for the rest of the test, so a dialog for the unchanged program at the end
  // would be declined and the last update would fail.
  Answer("Cancel");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CallError("UpdateMCPServer", {"srv", c.input}), std::string(kMcpServerChangeNotConfirmed));
    EXPECT_EQ(Read(UserPath()), before);
  }
  EXPECT_EQ(Starts("srv"), "<missing>");
  // The same program asks nothing.
  const size_t asked = window_.MessageDialogs().size();
  EXPECT_EQ(CallError("UpdateMCPServer", {"srv", same}), "");
  EXPECT_EQ(window_.MessageDialogs().size(), asked);
}

// A settings edit and a second process editing another server of the same user file
// under the configuration's file lock: both land.
// The second process of the test below, started afresh: a fork of the test process,
// whose threads may hold the allocator's lock, could deadlock in its first malloc.
// It takes the user file's lock, says so on the "locked" pipe, waits for "go", then
// adds its own server and saves.
TEST(McpServerEditChild, HoldsTheUserFileLockThenAddsItsServer) {
  // In an ordinary run neither variable is set and the test skips itself. Only the parent test
  // starts it with both, in a process of its own.
  auto dir = Getenv("KESTRUNE_MCP_EDIT_CHILD_DIR");
  auto path = Getenv("KESTRUNE_MCP_EDIT_CHILD_FILE");
  if (!dir || !path) GTEST_SKIP() << "the child of McpServerEditTest.ASecondProcessOnTheUserFileLosesNothing";
  // Everything inside runs with the lock held, from the signal to the save. The parent's edit
  // therefore starts while this process owns the file.
  Error err = config::WithFileWriteLock(*path, [&]() -> Error {
    {
      // Opening a FIFO for writing blocks until the other side opens it for reading, so the two
      // processes meet here. The inner block closes the stream and sends the byte before the wait
      // for "go" begins.
      std::ofstream locked(*dir + "/locked");
      locked << "x";
    }
    {
      // Blocks until the parent has written its byte, which keeps the lock held while the parent's
      // edit gets under way.
      std::ifstream go(*dir + "/go");
      char c;
      go.get(c);
    }
    // Loaded under the lock, so no other writer can change the file between this read and the
    // save. A copy read before the lock was taken could wipe out a change made in between.
    DesktopConfigSnapshot snap = TRY(LoadDesktopConfigSnapshot(*path));
    config::PluginEntry theirs;
    theirs.name = "theirs";
    theirs.type = "http";
    theirs.url = "http://127.0.0.1:9/theirs";
    TRY(config::UpsertPlugin(snap.config, theirs));
    // The variant for a caller that already holds the lock, as this callback does.
    return config::SaveToLocked(snap.config, *path);
  });
  EXPECT_FALSE(err) << err.Text();
}

// The child holds the file's lock while this process sets a tier on its own server. Both edits
// rewrite the same file, so if either one saved from a stale copy, the other's server or change
// would be missing at the end.
TEST_F(McpServerEditTest, ASecondProcessOnTheUserFileLosesNothing) {
  WriteUser(Http("mine"));
  const std::string path = UserPath();
  const std::string pipes = work_.Join("pipes");
  std::filesystem::create_directories(pipes);
  // FIFOs and not ordinary files, since opening and reading them blocks until the other side is
  // there; no sleep or polling is needed to order the steps. They must exist before the child
  // starts.
  ASSERT_EQ(::mkfifo((pipes + "/locked").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((pipes + "/go").c_str(), 0600), 0);
  // On Linux this link names the running test binary, so the child is the same program, with a
  // filter that picks only its half of the test.
  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  proc::Command child(Context::Background(), self, {"--gtest_filter=McpServerEditChild.*"});
  child.env = EnvBuilder::FromCurrent()
                  .Set("KESTRUNE_MCP_EDIT_CHILD_DIR", pipes)
                  .Set("KESTRUNE_MCP_EDIT_CHILD_FILE", path)
                  .Entries();
  proc::Command::OutputResult out;
  // CombinedOutput returns only when the child has ended, so it needs a thread of its own while
  // this one exchanges the signals.
  std::thread second([&] {
    out = child.CombinedOutput();
    // A child that ended before it said "locked" must not leave the wait below hanging.
    int fd = ::open((pipes + "/locked").c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
  });
  {
    // Returns once the child holds the lock. Starting the edit earlier could let it finish before
    // the child had locked anything, and nothing would overlap.
    std::ifstream locked(pipes + "/locked");
    char c;
    ASSERT_TRUE(locked.get(c)) << "the second process never took the lock";
  }
  MakeApp();
  Error mine;
  // Runs in a thread because the edit may have to wait for the child's lock, and the child
  // releases it only after this thread has written "go". Calling it directly could leave both
  // sides waiting for each other.
  std::thread edit([&] { mine = app_->settings().mcp_servers().SetMCPServerTier("mine", "eager"); });
  {
    // Lets the child load, add its server and save, after which the lock is free for the edit.
    std::ofstream go(pipes + "/go");
    go << "x";
  }
  // Both threads are joined before mine and out are read, as each of them is written by one of the
  // threads.
  edit.join();
  second.join();
  auto state = child.State();
  ASSERT_TRUE(state.has_value());
  // The exit status carries the result of the child's own checks; its output is added so that a
  // failure there can be read here.
  EXPECT_TRUE(state->Success()) << state->String() << "\n" << out.output;
  EXPECT_FALSE(mine) << mine.Text();
  // The child's server must have outlived this process's save, and the start setting below must
  // have outlived the child's.
  EXPECT_TRUE(UserEntry("theirs"));
  ASSERT_TRUE(UserEntry("mine"));
  EXPECT_EQ(UserEntry("mine")->auto_start, std::optional<bool>(true));
}

}  // namespace
}  // namespace kestrune::desktop
