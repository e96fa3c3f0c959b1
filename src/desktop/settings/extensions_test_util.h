// The fixture of the extensions pages' tests: the MCP page's fixture (a real App with
// the program's tab seams, the recording window, real controllers over a model
// service on loopback) with the installed packages handed to the configuration as the
// program's start-up does, and the few steps those tests share: answering the dialog,
// installing a package through its plan, making a tab busy.
#pragma once

#include <filesystem>
#include <string>

#include "config/plugin_packages.h"
#include "desktop/settings/mcp_servers_test_util.h"
#include "desktop/settings/plugin_packages.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_turns.h"

namespace kestrune::desktop::testing {

class ExtensionsTest : public McpServersTest {
 protected:
  ExtensionsTest() { InstallExtensionConfigSources(); }
  ~ExtensionsTest() override { config::SetPluginPackageSource(nullptr); }
  std::string Hooks(const std::string& root) const { return root + "/.kestrune/settings.json"; }
  std::string GlobalHooks() const { return home_.Join("config/settings.json"); }
  std::string TrustFile() const { return home_.Join("config/trust.json"); }
  static Json Row(const std::string& event, const std::string& command) {
    return Json{{"event", event}, {"command", command}};
  }
  void Answer(const std::string& button) {
    shell::RecordingWindow::Answers a;
    a.pressed_button = button;
    window_.SetAnswers(a);
  }

  // The install tool's answer to a plan of source with the page's options.
  Json Plan(const std::string& source, Json options = Json::object()) {
    auto r = Call("PlanPluginInstall", Json::array({source, std::move(options)}));
    EXPECT_TRUE(r) << r.error().Text();
    if (!r) return nullptr;
    auto parsed = ParseJson(r->get<std::string>());
    return parsed ? *parsed : Json(nullptr);
  }
  // Plans source, then installs that plan with the owner's yes; the install's error
  // text, "" when it went through.
  std::string Install(const std::string& source, Json options = Json::object()) {
    Json plan = Plan(source, options);
    if (!plan.is_object()) return "no plan";
    options["planId"] = plan.value("planId", "");
    Answer("Install");
    return CallError("InstallPlugin", Json::array({source, options}));
  }
  // Writes text at path, making its folders.
  static void Put(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    fileutil::testing::WriteFileOrDie(path, text);
  }
  // A package folder at dir with the given manifest members besides its name.
  void WritePackage(const std::string& dir, const std::string& name, const Json& members = Json::object()) {
    Json m = members;
    m["name"] = name;
    m["version"] = "1.0";
    Put(dir + "/kestrune-plugin.json", m.dump());
  }

  // Leaves the tab waiting for the answer to its plan: a running turn with a
  // pending prompt, which every change that would rebuild it must refuse.
  void MakeBusy(const std::shared_ptr<WorkspaceTab>& tab) {
    ASSERT_FALSE(app_->turns().modes().SetModeForTab(tab->id, "plan"));
    server_.Push(boot::testing::TextReply("the plan"));
    tab->ctrl->Submit("plan it");
    ASSERT_TRUE(
        sink_->WaitUntil([](const event::Event& e) { return e.kind == event::Kind::kApprovalRequest; }));
    ASSERT_TRUE(ControllerHasActiveRuntimeWork(tab->ctrl.get()));
  }
  void EndBusy(const std::shared_ptr<WorkspaceTab>& tab) {
    app_->turns().CancelTab(tab->id);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (ControllerHasActiveRuntimeWork(tab->ctrl.get()) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(ControllerHasActiveRuntimeWork(tab->ctrl.get()));
  }
  static std::string BusyText(const std::string& subject) {
    return "finish or cancel the current turn, answer pending prompts, and stop background jobs before "
           "changing " +
           subject;
  }
};

}  // namespace kestrune::desktop::testing
