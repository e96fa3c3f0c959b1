// The fixture of the MCP server page's tests: the settings owners as the App composes
// them, with the program's tab seams, the recording window, a project tab whose
// controller comes from the real build over a model service on loopback, and the test
// MCP server as a real process. Every call goes through the owners' bound methods, as
// the page makes it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "boot/test_util.h"
#include "config/trust.h"
#include "control/controller.h"
#include "control/management_commands.h"
#include "control/mcp_manager.h"
#include "control/mcp_servers.h"
#include "desktop/settings/settings_owners_test_util.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_controller_builds.h"
#include "desktop/tabs/tab_controllers.h"
#include "desktop/tabs/tab_opening.h"
#include "desktop/tabs/tab_runtimes.h"
#include "desktop/tabs/tab_steps.h"
#include "fileutil/test_util.h"
#include "platform/shell/recording.h"

namespace kestrune::desktop::testing {

class McpServersTrust final : public config::WorkspaceTrust {
 public:
  explicit McpServersTrust(std::set<std::string> roots) : roots_(std::move(roots)) {}
  bool IsTrusted(const std::string& root) const override { return roots_.contains(root); }

 private:
  std::set<std::string> roots_;
};

class McpServersTest : public boot::testing::BootTest {
 protected:
  McpServersTest() { std::filesystem::create_directories(FakeDir()); }
  ~McpServersTest() override {
    if (app_) {
      app_->tab_steps().WaitTabTasks();
      for (const auto& tab : app_->tab_registry().OrderedTabs())
        if (tab->ctrl) tab->ctrl->Close();
      app_.reset();
    }
    config::SetWorkspaceTrust(nullptr);
  }

  static std::string FakeServerPath() { return std::string(KESTRUNE_PLUGIN_TESTDATA) + "/fake_mcp_server.py"; }
  std::string FakeDir() const { return home_.Join("fake"); }
  // Where the server of that name records its starts.
  std::string FakeDir(const std::string& name) const {
    std::filesystem::create_directories(FakeDir() + "/" + name);
    return FakeDir() + "/" + name;
  }
  std::string UserPath() const { return home_.Join("config/config.toml"); }
  std::string Read(const std::string& path) const {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return "<missing>";
    return fileutil::testing::ReadFileOrDie(path);
  }

  // A [[plugins]] table running the test server; extra lines follow its name, and
  // env holds inline-table members besides FAKE_DIR.
  std::string FakePlugin(const std::string& name, const std::string& extra = "", const std::string& env = "") const {
    return "[[plugins]]\nname = \"" + name + "\"\ncommand = \"python3\"\nargs = [\"" + FakeServerPath() +
           "\"]\nenv = { FAKE_DIR = \"" + FakeDir(name) + "\"" + (env.empty() ? "" : ", " + env) + " }\n" + extra;
  }
  // The user file: the loopback model and then plugins.
  void WriteUser(const std::string& plugins) { WriteUserConfig(plugins); }
  void Trust(const std::vector<std::string>& roots) {
    config::SetWorkspaceTrust(std::make_shared<McpServersTrust>(std::set<std::string>(roots.begin(), roots.end())));
  }

  // The owners, emitting into the recording window unless window is false.
  void MakeApp(bool window = true) {
    TabSeams seams;
    seams.controller_sink = [this](WorkspaceTab&) -> event::SinkPtr { return sink_; };
    app_ = std::make_unique<SettingsOwners>(
        SettingsOwners::Parts{.window = window ? &window_ : nullptr, .seams = std::move(seams)});
    methods_ = app_->Methods();
  }
  // A project tab on root, built, and made the active one.
  std::shared_ptr<WorkspaceTab> OpenTab(const std::string& id, const std::string& root = "",
                                        const std::function<void(WorkspaceTab&)>& prepare = nullptr) {
    auto tab = std::make_shared<WorkspaceTab>();
    if (prepare) prepare(*tab);
    tab->id = id;
    tab->place.scope = "project";
    tab->place.workspace_root = root.empty() ? work_.path() : root;
    tab->settings.model = "loop/m";
    app_->tab_steps().AddTab(tab);
    app_->controllers().builds().BuildTabController(tab);
    EXPECT_NE(tab->ctrl, nullptr) << tab->build.startup_err;
    EXPECT_FALSE(app_->tab_runtimes().opening().SetActiveTab(tab->id));
    return tab;
  }

  // A bound method called as the page calls it.
  Result<Json> Call(const std::string& method, Json args = Json::array()) {
    auto it = methods_.find(method);
    if (it == methods_.end()) return Fail(Errorf("no bound method %s", method));
    return it->second(Context::Background(), args);
  }
  // The error text of a call; "" when it succeeded.
  std::string CallError(const std::string& method, Json args) {
    auto r = Call(method, std::move(args));
    return r ? std::string() : r.error().Text();
  }
  Json Rows() {
    auto r = Call("MCPServers");
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : Json::array();
  }
  static Json RowOf(const Json& rows, const std::string& name) {
    for (const auto& r : rows)
      if (r["name"] == name) return r;
    return nullptr;
  }
  // Polls the list until pred holds of it, within a generous bound.
  Json WaitRows(const std::function<bool(const Json&)>& pred) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    Json rows = Rows();
    while (!pred(rows) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      rows = Rows();
    }
    return rows;
  }
  Json WaitStatus(const std::string& name, const std::string& status) {
    Json rows = WaitRows([&](const Json& rs) {
      Json r = RowOf(rs, name);
      return r.is_object() && r["status"] == status;
    });
    Json row = RowOf(rows, name);
    EXPECT_TRUE(row.is_object() && row["status"] == status) << name << " in " << rows.dump();
    return row;
  }
  // The tools a tab's controller offers the model.
  static std::vector<std::string> ToolNames(const std::shared_ptr<WorkspaceTab>& tab) {
    auto* ctrl = dynamic_cast<control::Controller*>(tab->ctrl.get());
    if (!ctrl || !ctrl->Management().Servers().Manager()->registry()) return {};
    return ctrl->Management().Servers().Manager()->registry()->Names();
  }
  static bool HasTool(const std::shared_ptr<WorkspaceTab>& tab, const std::string& name) {
    auto names = ToolNames(tab);
    return std::find(names.begin(), names.end(), name) != names.end();
  }
  // The pids the test server of that name recorded at its starts.
  std::string Starts(const std::string& name) const { return Read(FakeDir() + "/" + name + "/starts"); }

  // Declared before app_: the owners' tab tasks emit into it until they are gone.
  shell::RecordingWindow window_;
  std::unique_ptr<SettingsOwners> app_;
  shell::Methods methods_;
};

}  // namespace kestrune::desktop::testing
