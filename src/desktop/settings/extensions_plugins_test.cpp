// The plugin packages page through the App's bound methods with local package folders,
// the real installer and the test MCP server as a package's server: what the page's
// options send, updates of linked packages, the doctor, a busy tab, and a package's
// server reaching sessions and leaving with the package.
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>

#include "desktop/settings/extensions_pages.h"
#include "desktop/settings/extensions_test_util.h"
#include "desktop/settings/settings_area.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_opening.h"
#include "desktop/tabs/tab_runtimes.h"
#include "event/event.h"
#include "i18n/messages.h"
#include "i18n/testing.h"
#include "installsource/errors.h"
#include "installsource/install_source.h"
#include "platform/shell/bridge.h"
#include "plugin/host.h"

namespace kestrune::desktop::testing {
namespace {

namespace fs = std::filesystem;
using fileutil::testing::ReadFileOrDie;

class PluginPageTest : public ExtensionsTest {
 protected:
  // A package "fmt" with one skill at dir.
  std::string SkillPackage(const std::string& dir) {
    Put(dir + "/skills/fmt/SKILL.md", "---\nname: fmt\ndescription: formats\n---\nbody\n");
    WritePackage(dir, "fmt", Json{{"skills", Json::array({"skills"})}});
    return dir;
  }
  // A package whose MCP server is the test server, recording its starts.
  std::string ServerPackage(const std::string& dir, const std::string& server) {
    Json servers{{server, Json{{"command", "python3"},
                               {"args", Json::array({FakeServerPath()})},
                               {"env", Json{{"FAKE_DIR", FakeDir(server)}}}}}};
    WritePackage(dir, "srvpkg", Json{{"mcpServers", servers}});
    return dir;
  }
  std::shared_ptr<control::SessionAPI> ActiveCtrl() { return app_->tab_registry().TabAndCtrlByID("").second; }
  static bool Connected(const std::shared_ptr<control::SessionAPI>& ctrl, const std::string& server) {
    auto host = ctrl ? ctrl->Host() : nullptr;
    if (!host) return false;
    auto names = host->ServerNames();
    return std::find(names.begin(), names.end(), server) != names.end();
  }
  // Waits, within a generous bound, until the server's state in ctrl is want.
  static bool WaitConnected(const std::shared_ptr<control::SessionAPI>& ctrl, const std::string& server,
                            bool want) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (Connected(ctrl, server) != want && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return Connected(ctrl, server) == want;
  }
  // The install tool's answer to a call the page makes through the bridge.
  Json Answered(const std::string& method, const Json& args) {
    const std::string text =
        shell::Dispatch(methods_, Context::Background(), Json{{"name", method}, {"args", args}}.dump());
    auto reply = ParseJson(text);
    EXPECT_TRUE(reply && (*reply)["result"].is_string()) << text;
    if (!reply || !(*reply)["result"].is_string()) return Json(nullptr);
    auto parsed = ParseJson((*reply)["result"].get<std::string>());
    return parsed ? *parsed : Json(nullptr);
  }
  static Json FirstAction(const Json& answer) {
    return answer.is_object() && answer["actions"].is_array() && !answer["actions"].empty()
               ? answer["actions"][0]
               : Json(nullptr);
  }
};

// What the page's options turn into: "link" a linked install, a blank "name" nothing
// (the manifest's name stays), and "dryRun" a plan that still drops the cached skill
// roots and rebuilds the active tab.
TEST_F(PluginPageTest, TheOptionsOfThePageReachTheInstaller) {
  WriteUser("");
  MakeApp();
  auto tab = OpenTab("t1");
  const std::string pkg = SkillPackage(home_.Join("pkg"));

  struct Case {
    const char* what;
    Json options;
    std::string mode, name;
  } cases[] = {
      {"no options", Json::object(), "copy", "fmt"},
      {"link", Json{{"link", true}}, "link", "fmt"},
      {"link false", Json{{"link", false}}, "copy", "fmt"},
      {"a blank name", Json{{"name", "   "}}, "copy", "fmt"},
      {"a name", Json{{"name", "renamed"}}, "copy", "renamed"},
  };
  for (const auto& c : cases) {
    Json plan = Plan(pkg, c.options);
    ASSERT_TRUE(plan.is_object()) << c.what;
    EXPECT_EQ(plan["status"], "planned") << c.what << plan.dump();
    EXPECT_EQ(plan["mode"], c.mode) << c.what << plan.dump();
    EXPECT_EQ(FirstAction(plan).value("name", ""), c.name) << c.what << plan.dump();
  }

  // The roots view is cached with a clock that never moves: only a drop shows the
  // skill added on disk below.
  auto now = std::chrono::steady_clock::now();
  app_->settings().extensions().SetSkillRootsClock([&] { return now; });
  const std::string root = home_.Join("cached-root");
  fs::create_directories(root);
  ASSERT_EQ(CallError("AddSkillPath", Json::array({root})), "");
  auto count_under = [&] {
    Json view = *Call("SkillsSettings");
    for (const auto& r : view["skillRoots"])
      if (r["dir"] == root) return r["skills"].get<int>();
    return -1;
  };
  ASSERT_EQ(count_under(), 0);
  Put(root + "/late/SKILL.md", "---\nname: late\ndescription: d\n---\nbody\n");
  ASSERT_EQ(count_under(), 0);
  auto before = tab->ctrl;
  auto dry = Call("InstallPlugin", Json::array({pkg, Json{{"dryRun", true}, {"planId", "ignored"}}}));
  ASSERT_TRUE(dry) << dry.error().Text();
  EXPECT_EQ((*ParseJson(dry->get<std::string>()))["status"], "planned");
  EXPECT_EQ(Call("Plugins")->dump(), "[]");
  EXPECT_TRUE(window_.MessageDialogs().empty());
  EXPECT_NE(tab->ctrl, before) << "a dry run rebuilds the active tab";
  EXPECT_EQ(count_under(), 1) << "a dry run drops the cached roots";
}

// A linked package stays the user's folder; its update plans and then reinstalls it by
// copy over the installed one, after the owner's yes.
TEST_F(PluginPageTest, AnUpdateReinstallsALinkedPackageByCopy) {
  WriteUser("");
  MakeApp();
  auto tab = OpenTab("t1");
  const std::string pkg = SkillPackage(home_.Join("linked"));
  ASSERT_EQ(Install(pkg, Json{{"link", true}}), "");
  Json rows = *Call("Plugins");
  ASSERT_EQ(rows.size(), 1u) << rows.dump();
  EXPECT_EQ(rows[0]["root"], pkg) << "a link installs the folder itself";

  // A name that is not installed is refused in the interface's language of the call.
  for (const auto& [lang, words] : {std::pair{&i18n::English(), "plugin \"fmtx\" is not installed"},
                                    {&i18n::SimplifiedChinese(), "插件包 \"fmtx\" 未安装"},
                                    {&i18n::TraditionalChinese(), "插件包 \"fmtx\" 未安裝"}}) {
    i18n::testing::ScopedInterface said(*lang);
    EXPECT_EQ(CallError("UpdatePlugin", Json::array({"fmtx"})), words);
    EXPECT_EQ(CallError("SetPluginEnabled", Json::array({"fmtx", true})), words);
  }

  // Without a plan id the update only plans: by copy, over the existing package.
  auto planned = Call("UpdatePlugin", Json::array({"fmt"}));
  ASSERT_TRUE(planned) << planned.error().Text();
  Json plan = *ParseJson(planned->get<std::string>());
  EXPECT_EQ(plan["status"], "planned") << plan.dump();
  EXPECT_EQ(plan["mode"], "copy") << plan.dump();
  EXPECT_EQ((*Call("Plugins"))[0]["root"], pkg);
  // Applied with its plan id: a copy in the package store replaces the link, and the
  // user's folder is left where it was.
  Answer("Install");
  auto done = Call("UpdatePlugin", Json::array({"fmt", plan["planId"]}));
  ASSERT_TRUE(done) << done.error().Text();
  rows = *Call("Plugins");
  ASSERT_EQ(rows.size(), 1u) << rows.dump();
  const std::string copied = rows[0]["root"];
  EXPECT_NE(copied, pkg);
  EXPECT_TRUE(copied.starts_with(home_.Join("config"))) << copied;
  EXPECT_TRUE(fs::exists(copied + "/skills/fmt/SKILL.md"));
  EXPECT_TRUE(fs::exists(pkg + "/kestrune-plugin.json"));
  EXPECT_EQ(rows[0].value("error", ""), "");
  // A second update of the copy is again a replacement, not a refusal of a taken name.
  plan = *ParseJson(Call("UpdatePlugin", Json::array({"fmt"}))->get<std::string>());
  EXPECT_EQ(plan["status"], "planned") << plan.dump();
}

// The doctor reports through the row: a name not installed, and a package folder that
// went away.
TEST_F(PluginPageTest, TheDoctorReportsAMissingPackageFolder) {
  WriteUser("");
  MakeApp();
  auto tab = OpenTab("t1");
  const std::string pkg = SkillPackage(home_.Join("gone"));
  ASSERT_EQ(Install(pkg, Json{{"link", true}}), "");
  EXPECT_FALSE(Call("PluginDoctor", Json::array({"fmt"}))->contains("error"));
  // The finding carries its forms, so the page's line turns with the language.
  EXPECT_EQ(Call("PluginDoctor", Json::array({"  nope  "}))->dump(),
            R"({"name":"nope","error":"plugin is not installed",)"
            R"("errorForms":{"en":"plugin is not installed","zh":"插件包未安装","zh-TW":"插件包未安裝"}})");
  fs::remove_all(pkg);
  Json doctor = *Call("PluginDoctor", Json::array({" fmt "}));
  EXPECT_EQ(doctor["name"], "fmt");
  EXPECT_EQ(doctor["root"], pkg);
  const std::string err = doctor.value("error", "");
  // The listing reads the folder first, so its reader's words are the answer.
  EXPECT_EQ(err, "no kestrune-plugin.json or .codex-plugin/plugin.json found");
  // The list shows the same row.
  EXPECT_EQ((*Call("Plugins"))[0].value("error", ""), err);

  // Each read says the row's and the doctor's words in the interface's language of
  // that read, English last again as it was.
  struct Said {
    const i18n::Messages* lang;
    std::string folder, not_installed;
  };
  for (const Said& c : {Said{&i18n::SimplifiedChinese(),
                             "没有找到 kestrune-plugin.json 或 .codex-plugin/plugin.json", "插件包未安装"},
                        Said{&i18n::TraditionalChinese(),
                             "沒有找到 kestrune-plugin.json 或 .codex-plugin/plugin.json", "插件包未安裝"},
                        Said{&i18n::English(), err, "plugin is not installed"}}) {
    i18n::testing::ScopedInterface said(*c.lang);
    SCOPED_TRACE(i18n::ActiveLanguage());
    EXPECT_EQ((*Call("Plugins"))[0].value("error", ""), c.folder);
    EXPECT_EQ(Call("PluginDoctor", Json::array({"fmt"}))->value("error", ""), c.folder);
    const Json nope = *Call("PluginDoctor", Json::array({"nope"}));
    EXPECT_EQ(nope.value("error", ""), c.not_installed);
    EXPECT_EQ(nope["errorForms"].value(std::string(i18n::ActiveLanguage()), ""), c.not_installed);
  }
}

// An install the installer refuses, as the page hears it through the bridge: the
// refusal in the interface's language of the call with its three forms, the kind kept
// for the callers that test it; and an install whose action failed, its line said in
// the call's language with its forms beside it, while the model's tool keeps the
// English the installer always wrote.
TEST_F(PluginPageTest, AnInstallTheInstallerRefusesIsSaidInTheInterfacesLanguage) {
  WriteUser("");
  MakeApp();
  auto tab = OpenTab("t1");
  const std::string empty = home_.Join("empty");
  fs::create_directories(empty);
  const std::string nowhere = home_.Join("nowhere");
  const std::string notes = home_.Join("notes.txt");
  Put(notes, "not a package\n");
  const std::string pkg = SkillPackage(home_.Join("pkg"));
  const auto reply = [&](const std::string& method, const Json& args) {
    const std::string text =
        shell::Dispatch(methods_, Context::Background(), Json{{"name", method}, {"args", args}}.dump());
    auto parsed = ParseJson(text);
    EXPECT_TRUE(parsed) << text;
    return parsed ? *parsed : Json(nullptr);
  };
  struct Case {
    const char* what;
    std::string method;
    Json args;
    const Error* kind;
    std::string en, zh, tw;
  };
  const Case cases[] = {
      {"a folder without a manifest", "PlanPluginInstall", Json::array({empty, Json::object()}),
       &installsource::kErrNoManifest,
       "install_source: no installable manifest: no kestrune-plugin.json or .codex-plugin/plugin.json found",
       "没有找到可安装的清单：没有找到 kestrune-plugin.json 或 .codex-plugin/plugin.json",
       "沒有找到可安裝的資訊清單：沒有找到 kestrune-plugin.json 或 .codex-plugin/plugin.json"},
      {"a file, which is no package", "PlanPluginInstall", Json::array({notes, Json::object()}),
       &installsource::kErrNoManifest,
       "install_source: no installable manifest: no installable MCP server, skill, or plugin package found "
       "at " +
           notes,
       "没有找到可安装的清单：在 " + notes + " 没有找到可安装的 MCP 服务器、skill 或插件包",
       "沒有找到可安裝的資訊清單：在 " + notes + " 沒有找到可安裝的 MCP 伺服器、skill 或插件包"},
      {"a path that is not there", "PlanPluginInstall", Json::array({nowhere, Json::object()}),
       &installsource::kErrNotReadable,
       "install_source: source is not readable: source \"" + nowhere +
           "\" is not a readable local path, URL, or supported package name",
       "无法读取安装来源：来源 \"" + nowhere + "\" 不是可读取的本地路径、URL 或支持的包名",
       "無法讀取安裝來源：來源 \"" + nowhere + "\" 不是可讀取的本機路徑、URL 或支援的套件名稱"},
      {"an address that is no repository", "PlanPluginInstall",
       Json::array({"https://example.invalid/x", Json::object()}), &installsource::kErrKindMismatch,
       "install_source: kind does not match source: plugin URL \"https://example.invalid/x\" is not a GitHub "
       "repository",
       "安装类型与来源不符：插件包 URL \"https://example.invalid/x\" 不是 GitHub 仓库",
       "安裝類型與來源不符：插件包 URL \"https://example.invalid/x\" 不是 GitHub 存放庫"},
      {"a plan that is not the one shown", "InstallPlugin", Json::array({pkg, Json{{"planId", "stale"}}}),
       &installsource::kErrHostDenied, "", "", ""},
  };
  const std::string planned = Plan(pkg).value("planId", "");
  ASSERT_FALSE(planned.empty());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string en = c.en, zh = c.zh, tw = c.tw;
    if (en.empty()) {
      en = "install_source: host denied the install: planId mismatch (got stale, expected " + planned +
           "); re-plan and re-approve";
      zh = "安装被拒绝：计划标识不符（收到 stale，应为 " + planned + "）；请重新制定计划并再次批准";
      tw = "安裝被拒絕：計劃識別碼不符（收到 stale，應為 " + planned + "）；請重新擬定計劃並再次核准";
    }
    const Json forms{{"en", en}, {"zh", zh}, {"zh-TW", tw}};
    for (const i18n::Messages* lang :
         {&i18n::English(), &i18n::SimplifiedChinese(), &i18n::TraditionalChinese()}) {
      i18n::testing::ScopedInterface said(*lang);
      const std::string active(i18n::ActiveLanguage());
      SCOPED_TRACE(active);
      const Json r = reply(c.method, c.args);
      EXPECT_EQ(r.value("error", Json()), forms[active]) << r.dump();
      EXPECT_EQ(r.value("forms", Json()), forms) << r.dump();
      auto called = Call(c.method, c.args);
      ASSERT_FALSE(called);
      EXPECT_TRUE(called.error().Is(*c.kind)) << called.error().Text();
    }
  }
  EXPECT_TRUE(window_.MessageDialogs().empty()) << "nothing refused was put to the owner";
  EXPECT_EQ(Call("Plugins")->dump(), "[]");

  // The same name again without replacing: the plan holds, the action fails on the
  // package already there, in the language of the call.
  ASSERT_EQ(Install(pkg), "");
  const std::string root = (*Call("Plugins"))[0].value("root", "");
  ASSERT_FALSE(root.empty());
  const Json forms{
      {"en", "install_source: target already exists: plugin package already exists at " + root +
                 "; retry with replace=true to update it"},
      {"zh", "安装目标已存在：插件包已存在于 " + root + "；要更新它，请选择替换后重试"},
      {"zh-TW", "安裝目標已存在：插件包已存在於 " + root + "；要更新它，請選擇取代後重試"}};
  for (const i18n::Messages* lang :
       {&i18n::SimplifiedChinese(), &i18n::TraditionalChinese(), &i18n::English()}) {
    i18n::testing::ScopedInterface said(*lang);
    const std::string active(i18n::ActiveLanguage());
    SCOPED_TRACE(active);
    Json plan = Plan(pkg);
    ASSERT_EQ(plan.value("status", ""), "planned") << plan.dump();
    // The owner presses the dialog's button, in the dialog's language.
    Answer(std::string(i18n::Say(i18n::text::kPluginInstallConfirm)));
    auto applied = Call("InstallPlugin", Json::array({pkg, Json{{"planId", plan.value("planId", "")}}}));
    ASSERT_TRUE(applied) << applied.error().Text();
    const Json answer = *ParseJson(applied->get<std::string>());
    EXPECT_EQ(answer.value("status", ""), "failed") << answer.dump();
    EXPECT_EQ(FirstAction(answer).value("error", ""), forms[active]) << answer.dump();
    EXPECT_EQ(FirstAction(answer).value("errorForms", Json()), forms) << answer.dump();
  }
  // The model's tool says it in English, without forms, whatever the window speaks.
  i18n::testing::ScopedInterface said(i18n::SimplifiedChinese());
  tool::ToolPtr model =
      installsource::NewTool(work_.path(), "", std::nullopt, nullptr, nullptr, nullptr, std::nullopt);
  const Json args{{"kind", "plugin"}, {"source", pkg}};
  tool::ExecuteResult plan = model->Execute(Context::Background(), args.dump());
  ASSERT_FALSE(plan.err) << plan.err.Text();
  Json apply = args;
  apply["apply"] = true;
  apply["planId"] = ParseJson(plan.text)->value("planId", "");
  const Json answer = *ParseJson(model->Execute(Context::Background(), apply.dump()).text);
  EXPECT_EQ(FirstAction(answer).value("error", ""), forms["en"]) << answer.dump();
  EXPECT_FALSE(FirstAction(answer).contains("errorForms")) << answer.dump();
  const tool::ExecuteResult refused =
      model->Execute(Context::Background(), Json{{"kind", "plugin"}, {"source", empty}}.dump());
  EXPECT_EQ(refused.err.Text(), cases[0].en);
}

// A package folder the installer will not copy (a link inside it, something that is no
// file, folders nested past the bound, a file, a count or a sum of bytes past its
// bound, a link or a ".git" folder in place of the package folder), as the page reads
// the install's answer through the bridge: the action's refusal in the interface's
// language with its three forms, the entry named as it is in the package; nothing is
// installed.
TEST_F(PluginPageTest, APackageTheCopyRefusesIsSaidInEachLanguage) {
  WriteUser("");
  MakeApp();
  auto tab = OpenTab("t1");
  const auto sized = [](const std::string& path, int64_t size) {
    std::filesystem::resize_file((std::ofstream(path), path), static_cast<uintmax_t>(size));
  };
  struct Case {
    const char* what;
    std::function<void(const std::string&)> plant;
    std::string en, zh, tw;  // the refusal inside the installer's frame of its kind
    // The folder the page names for the package, when it is not the package's own.
    std::function<std::string(const std::string&)> source = nullptr;
  } cases[] = {
      {"a link inside",
       [](const std::string& dir) { fs::create_symlink("/etc/passwd", dir + "/skills/fmt/notes.md"); },
       "install source contains symlink or reparse point skills/fmt/notes.md",
       "安装来源包含符号链接或重解析点 skills/fmt/notes.md",
       "安裝來源包含符號連結或重新剖析點 skills/fmt/notes.md"},
      {"a pipe inside",
       [](const std::string& dir) {
         ASSERT_EQ(::mkfifo((dir + "/skills/fmt/pipe").c_str(), 0600), 0) << errno;
       },
       "install source contains non-regular entry skills/fmt/pipe", "安装来源包含非普通文件 skills/fmt/pipe",
       "安裝來源包含非一般檔案 skills/fmt/pipe"},
      {"folders nested past the bound",
       [](const std::string& dir) {
         std::string deep = dir + "/skills/fmt";
         for (int i = 0; i < 70; ++i) deep += "/d";
         fs::create_directories(deep);
       },
       "install source exceeds directory depth 64", "安装来源的目录深度超过了 64 层",
       "安裝來源的目錄深度超過了 64 層"},
      {"a file past the bound of one file",
       [&](const std::string& dir) { sized(dir + "/skills/fmt/model.bin", (8 << 20) + 1); },
       "install source file skills/fmt/model.bin exceeds 8388608 bytes",
       "安装来源的文件 skills/fmt/model.bin 超过了 8388608 字节",
       "安裝來源的檔案 skills/fmt/model.bin 超過了 8388608 位元組"},
      {"more entries than the bound",
       [](const std::string& dir) {
         fs::create_directories(dir + "/skills/fmt/many");
         for (int i = 0; i < 4096; ++i) std::ofstream(dir + "/skills/fmt/many/" + std::to_string(i));
       },
       "install source exceeds 4096 entries", "安装来源超过了 4096 个条目", "安裝來源超過了 4096 個項目"},
      {"more bytes in all than the bound",
       [&](const std::string& dir) {
         for (const char* name : {"a.bin", "b.bin", "c.bin"}) sized(dir + "/skills/fmt/" + name, 7 << 20);
       },
       "install source exceeds 20971520 bytes", "安装来源超过了 20971520 字节", "安裝來源超過了 20971520 位元組"},
      {"a link in place of the package folder", [](const std::string&) {},
       "install source root $SOURCE must be a real directory", "安装来源 $SOURCE 必须是真实的文件夹",
       "安裝來源 $SOURCE 必須是真實的資料夾",
       [](const std::string& pkg) {
         fs::create_directory_symlink(pkg, pkg + "-link");
         return pkg + "-link";
       }},
      {"a package folder that is a .git folder", [](const std::string&) {},
       "install source root $SOURCE is a .git directory", "安装来源 $SOURCE 是 .git 文件夹",
       "安裝來源 $SOURCE 是 .git 資料夾",
       [](const std::string& pkg) {
         fs::create_directories(pkg + "-repo");
         fs::rename(pkg, pkg + "-repo/.git");
         return pkg + "-repo/.git";
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string pkg = SkillPackage(home_.Join("pkg" + std::to_string(n++)));
    c.plant(pkg);
    if (c.source) pkg = c.source(pkg);
    const auto named = [&](std::string words) {
      if (size_t at = words.find("$SOURCE"); at != std::string::npos) words.replace(at, 7, pkg);
      return words;
    };
    const Json forms{{"en", "install_source: manifest did not validate: " + named(c.en)},
                     {"zh", "清单未通过校验：" + named(c.zh)},
                     {"zh-TW", "資訊清單未通過驗證：" + named(c.tw)}};
    for (const i18n::Messages* lang :
         {&i18n::English(), &i18n::SimplifiedChinese(), &i18n::TraditionalChinese()}) {
      i18n::testing::ScopedInterface said(*lang);
      const std::string active(i18n::ActiveLanguage());
      SCOPED_TRACE(active);
      const Json plan = Answered("PlanPluginInstall", Json::array({pkg, Json::object()}));
      ASSERT_EQ(plan.value("status", ""), "planned") << plan.dump();
      Answer(std::string(i18n::Say(i18n::text::kPluginInstallConfirm)));
      const Json applied =
          Answered("InstallPlugin", Json::array({pkg, Json{{"planId", plan.value("planId", "")}}}));
      EXPECT_EQ(applied.value("status", ""), "failed") << applied.dump();
      EXPECT_EQ(FirstAction(applied).value("error", ""), forms[active]) << applied.dump();
      EXPECT_EQ(FirstAction(applied).value("errorForms", Json()), forms) << applied.dump();
    }
  }
  EXPECT_EQ(Call("Plugins")->dump(), "[]");
  EXPECT_FALSE(fs::exists(home_.Join("config/plugins/fmt")));
}

// A linked install of a package that lies neither in the workspace nor in the home
// folder, beside the workspace under a name that starts with the workspace's, as the
// page reads the install's answer: refused, in the interface's language with its three
// forms, and nothing installed.
TEST_F(PluginPageTest, ALinkOutsideTheWorkspaceAndTheHomeIsRefusedInEachLanguage) {
  WriteUser("");
  MakeApp();
  auto tab = OpenTab("t1");
  const std::string elsewhere = work_.path() + "-elsewhere";
  struct Removed {
    std::string dir;
    ~Removed() { fs::remove_all(dir); }
  } removed{elsewhere};
  const std::string pkg = SkillPackage(elsewhere + "/pkg");
  const std::string home = home_.path(), root = work_.path();
  const Json forms{{"en", "install_source: link target escapes skill roots: plugin source " + pkg + " is outside " +
                              root + " and " + home},
                   {"zh", "链接目标超出了 skill 根目录：插件包来源 " + pkg + " 既不在 " + root + " 中，也不在 " + home + " 中"},
                   {"zh-TW", "連結目標超出了 skill 根目錄：插件包來源 " + pkg + " 既不在 " + root + " 中，也不在 " +
                                 home + " 中"}};
  for (const i18n::Messages* lang : {&i18n::English(), &i18n::SimplifiedChinese(), &i18n::TraditionalChinese()}) {
    i18n::testing::ScopedInterface said(*lang);
    const std::string active(i18n::ActiveLanguage());
    SCOPED_TRACE(active);
    const Json plan = Answered("PlanPluginInstall", Json::array({pkg, Json{{"link", true}}}));
    ASSERT_EQ(plan.value("status", ""), "planned") << plan.dump();
    Answer(std::string(i18n::Say(i18n::text::kPluginInstallConfirm)));
    const Json applied = Answered(
        "InstallPlugin", Json::array({pkg, Json{{"link", true}, {"planId", plan.value("planId", "")}}}));
    EXPECT_EQ(applied.value("status", ""), "failed") << applied.dump();
    EXPECT_EQ(FirstAction(applied).value("error", ""), forms[active]) << applied.dump();
    EXPECT_EQ(FirstAction(applied).value("errorForms", Json()), forms) << applied.dump();
  }
  EXPECT_EQ(Call("Plugins")->dump(), "[]");
}

// A package's warnings as the page reads its rows through the bridge in each language:
// the words stay in English, as the model reads them, and each warning of the program's
// own words comes with its forms; a decoder's cause inside one is its own English in
// the English form and where it stopped in the others.
TEST_F(PluginPageTest, APackagesWarningsComeWithTheirFormsInEachLanguage) {
  WriteUser("");
  MakeApp();
  auto tab = OpenTab("t1");
  struct Case {
    const char* name;
    std::string settings;
    std::vector<std::string> en, zh, tw;  // the forms; the English by its start for a decoder's cause
  } cases[] = {
      {"a hook type it skips", R"({"hooks":{"Stop":[{"hooks":[{"type":"prompt","command":"x"},{"type":"agent"}]}]}})",
       {R"(.claude/settings.json: skipped unsupported hook type "prompt" for Stop)",
        R"(.claude/settings.json: skipped unsupported hook type "agent" for Stop)"},
       {R"(.claude/settings.json：跳过了不支持的 hooks 类型 "prompt"（Stop）)",
        R"(.claude/settings.json：跳过了不支持的 hooks 类型 "agent"（Stop）)"},
       {R"(.claude/settings.json：略過了不支援的 hooks 類型 "prompt"（Stop）)",
        R"(.claude/settings.json：略過了不支援的 hooks 類型 "agent"（Stop）)"}},
      {"a file it cannot read", "{not json", {".claude/settings.json: "},
       {".claude/settings.json：内容不是有效的 JSON（第 1 行第 3 列）"},
       {".claude/settings.json：內容不是有效的 JSON（第 1 行第 3 欄）"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string pkg = home_.Join(std::string("warned-") + (c.en.size() == 2 ? "types" : "json"));
    Put(pkg + "/kestrune-plugin.json", R"({"name":"warned"})");
    Put(pkg + "/.claude/settings.json", c.settings);
    ASSERT_EQ(Install(pkg, Json{{"link", true}}), "");
    for (const i18n::Messages* language : {&i18n::English(), &i18n::SimplifiedChinese(), &i18n::TraditionalChinese()}) {
      i18n::testing::ScopedInterface said(*language);
      SCOPED_TRACE(std::string(i18n::ActiveLanguage()));
      auto reply = ParseJson(shell::Dispatch(methods_, Context::Background(), R"({"name":"Plugins","args":[]})"));
      ASSERT_TRUE(reply && reply->contains("result")) << (reply ? reply->dump() : "");
      const Json& row = (*reply)["result"][0];
      ASSERT_EQ(row["warnings"].size(), c.en.size()) << row;
      ASSERT_EQ(row["warningForms"].size(), c.en.size()) << row;
      for (size_t i = 0; i < c.en.size(); ++i) {
        const std::string words = row["warnings"][i];
        const Json& forms = row["warningForms"][i];
        EXPECT_EQ(forms["en"], words);
        EXPECT_TRUE(words.starts_with(c.en[i])) << words;
        EXPECT_TRUE(forms["zh"].get<std::string>().starts_with(c.zh[i])) << forms;
        EXPECT_TRUE(forms["zh-TW"].get<std::string>().starts_with(c.tw[i])) << forms;
        // The decoder's English follows the file's name in the English form alone.
        if (!c.en[i].ends_with(": ")) {
          EXPECT_EQ(words, c.en[i]);
        }
        EXPECT_EQ(forms["zh"], c.zh[i]);
        EXPECT_EQ(forms["zh-TW"], c.tw[i]);
      }
    }
    ASSERT_EQ(CallError("RemovePlugin", Json::array({"warned"})), "");
  }
}

// A package another window removed since this page listed it: the removal here is
// no success, and says so in the language of the call.
TEST_F(PluginPageTest, RemovingAPackageNoLongerInstalledSaysSo) {
  WriteUser("");
  MakeApp();
  auto tab = OpenTab("t1");
  ASSERT_EQ(Install(SkillPackage(home_.Join("pkg"))), "");
  const std::string name = (*Call("Plugins"))[0].value("name", "");
  ASSERT_FALSE(name.empty());
  ASSERT_EQ(CallError("RemovePlugin", Json::array({name})), "");
  const Json forms{{"en", "plugin \"" + name + "\" is not installed"},
                   {"zh", "插件包 \"" + name + "\" 未安装"},
                   {"zh-TW", "插件包 \"" + name + "\" 未安裝"}};
  for (const i18n::Messages* lang : {&i18n::English(), &i18n::SimplifiedChinese(), &i18n::TraditionalChinese()}) {
    i18n::testing::ScopedInterface said(*lang);
    const std::string active(i18n::ActiveLanguage());
    SCOPED_TRACE(active);
    const std::string text = shell::Dispatch(methods_, Context::Background(),
                                             Json{{"name", "RemovePlugin"}, {"args", Json::array({name})}}.dump());
    auto r = ParseJson(text);
    ASSERT_TRUE(r) << text;
    EXPECT_EQ(r->value("error", Json()), forms[active]) << text;
    EXPECT_EQ(r->value("forms", Json()), forms) << text;
  }
  EXPECT_EQ(Call("Plugins")->dump(), "[]");
}

// A removal the package's files refuse (the record of an interrupted step standing as
// a folder, which cannot be read as one): the refusal names the package and says the
// cause in the language of the call, with its three forms; the package stays.
TEST_F(PluginPageTest, ARemovalTheFilesRefuseSaysWhyInEachLanguage) {
  WriteUser("");
  MakeApp();
  auto tab = OpenTab("t1");
  ASSERT_EQ(Install(SkillPackage(home_.Join("pkg"))), "");
  const std::string root = (*Call("Plugins"))[0].value("root", "");
  ASSERT_FALSE(root.empty());
  const std::string journal = fs::path(root).parent_path().string() + "/.fmt.intent";
  Put(journal + "/held", "x");
  const Json forms{{"en", "plugin \"fmt\" was not removed: read " + journal + ": is a directory"},
                   {"zh", "插件包 \"fmt\" 没有移除：读取 " + journal + "：是一个目录"},
                   {"zh-TW", "插件包 \"fmt\" 沒有移除：讀取 " + journal + "：是一個目錄"}};
  for (const i18n::Messages* lang :
       {&i18n::SimplifiedChinese(), &i18n::TraditionalChinese(), &i18n::English()}) {
    i18n::testing::ScopedInterface said(*lang);
    const std::string active(i18n::ActiveLanguage());
    SCOPED_TRACE(active);
    const std::string text =
        shell::Dispatch(methods_, Context::Background(),
                        Json{{"name", "RemovePlugin"}, {"args", Json::array({"fmt"})}}.dump());
    auto r = ParseJson(text);
    ASSERT_TRUE(r) << text;
    EXPECT_EQ(r->value("error", Json()), forms[active]) << text;
    EXPECT_EQ(r->value("forms", Json()), forms) << text;
  }
  EXPECT_EQ(Call("Plugins")->size(), 1u);
}

// The same warnings in the plan the page shows before an install and in the installed
// answer after it, as the page hears them through the bridge in each language: the
// words in English as the model reads them, each with its three forms, so the plan's
// lines turn with the window's language as the row's do once it is installed.
TEST_F(PluginPageTest, APlansWarningsAndTheInstallsComeWithTheirFormsInEachLanguage) {
  WriteUser("");
  MakeApp();
  auto tab = OpenTab("t1");
  const std::string pkg = home_.Join("warned");
  Put(pkg + "/kestrune-plugin.json", R"({"name":"warned"})");
  Put(pkg + "/.claude/settings.json", R"({"hooks":{"Stop":[{"hooks":[{"type":"prompt","command":"x"}]}]}})");
  const std::string en = R"(.claude/settings.json: skipped unsupported hook type "prompt" for Stop)";
  const Json forms{{"en", en},
                   {"zh", R"(.claude/settings.json：跳过了不支持的 hooks 类型 "prompt"（Stop）)"},
                   {"zh-TW", R"(.claude/settings.json：略過了不支援的 hooks 類型 "prompt"（Stop）)"}};
  for (const i18n::Messages* language :
       {&i18n::SimplifiedChinese(), &i18n::TraditionalChinese(), &i18n::English()}) {
    i18n::testing::ScopedInterface said(*language);
    SCOPED_TRACE(std::string(i18n::ActiveLanguage()));
    const Json plan = Answered("PlanPluginInstall", Json::array({pkg, Json::object()}));
    ASSERT_EQ(plan.value("status", ""), "planned") << plan.dump();
    EXPECT_EQ(plan["warnings"], Json::array({en})) << plan.dump();
    EXPECT_EQ(plan["warningForms"], Json::array({forms})) << plan.dump();
    Answer(std::string(i18n::Say(i18n::text::kPluginInstallConfirm)));
    const Json installed =
        Answered("InstallPlugin", Json::array({pkg, Json{{"planId", plan.value("planId", "")}}}));
    ASSERT_EQ(installed.value("status", ""), "done") << installed.dump();
    // The package's warning as planned and again as the copy staged it.
    EXPECT_EQ(installed["warnings"], Json::array({en, en})) << installed.dump();
    EXPECT_EQ(installed["warningForms"], Json::array({forms, forms})) << installed.dump();
    ASSERT_EQ(CallError("RemovePlugin", Json::array({"warned"})), "");
  }
  // The model's tool reads the same English and no forms.
  tool::ToolPtr model =
      installsource::NewTool(work_.path(), "", std::nullopt, nullptr, nullptr, nullptr, std::nullopt);
  const tool::ExecuteResult plan =
      model->Execute(Context::Background(), Json{{"kind", "plugin"}, {"source", pkg}}.dump());
  ASSERT_FALSE(plan.err) << plan.err.Text();
  const Json planned = *ParseJson(plan.text);
  EXPECT_EQ(planned["warnings"], Json::array({en})) << plan.text;
  EXPECT_FALSE(planned.contains("warningForms")) << plan.text;
}

// The rows the page lists, byte for byte: a package with every part (its details in
// the manifest's order, its warnings), the same row once its folder went away (the
// reader's error last), and the doctor's row for a name not installed.
TEST_F(PluginPageTest, TheRowsThePageListsKeepTheirBytes) {
  WriteUser("");
  MakeApp();
  auto tab = OpenTab("t1");
  const std::string pkg = home_.Join("full");
  Put(pkg + "/skills/fmt/SKILL.md", "---\nname: fmt\ndescription: formats\n---\nbody\n");
  Put(pkg + "/kestrune-plugin.json",
      R"({"name":"full","version":"2.1","description":"all parts","skills":["skills"],)"
      R"("hooks":{"Stop":[{"command":"echo done","description":"says done"}]},)"
      R"("mcpServers":{"files":{"command":"mcp-files","args":["--root","."]}},"unknownPart":1})");
  Put(pkg + "/.claude/settings.json", R"({"hooks":{"Stop":[{"hooks":[{"type":"prompt","command":"x"}]}]}})");
  ASSERT_EQ(Install(pkg, Json{{"link", true}}), "");
  const std::string rows = Call("Plugins")->dump();
  EXPECT_EQ(rows, R"([{"name":"full","version":"2.1","description":"all parts","source":")" + pkg +
                      R"(","root":")" + pkg + R"(","manifestKind":"kestrune","enabled":true,"skills":1,"hooks":1,)"
                      R"("mcpServers":1,"skillDetails":[{"name":"fmt","description":"formats","path":")" + pkg +
                      R"(/skills/fmt/SKILL.md","invocation":"/fmt","runAs":"inline"}],)"
                      R"("hookDetails":[{"event":"Stop","command":"echo done","description":"says done"}],)"
                      R"("mcpServerDetails":[{"name":"files","transport":"stdio","command":"mcp-files"}],)"
                      R"("warnings":[".claude/settings.json: skipped unsupported hook type \"prompt\" for Stop"],)"
                      R"("warningForms":[{"en":".claude/settings.json: skipped unsupported hook type \"prompt\" for Stop",)"
                      R"("zh":".claude/settings.json：跳过了不支持的 hooks 类型 \"prompt\"（Stop）",)"
                      R"("zh-TW":".claude/settings.json：略過了不支援的 hooks 類型 \"prompt\"（Stop）"}]}])");
  fs::remove_all(pkg);
  EXPECT_EQ(Call("PluginDoctor", Json::array({"full"}))->dump(),
            R"({"name":"full","version":"2.1","description":"all parts","source":")" + pkg + R"(","root":")" + pkg +
                R"(","manifestKind":"kestrune","enabled":true,"skills":0,"hooks":0,"mcpServers":0,)"
                R"("error":"no kestrune-plugin.json or .codex-plugin/plugin.json found",)"
                R"("errorForms":{"en":"no kestrune-plugin.json or .codex-plugin/plugin.json found",)"
                R"("zh":"没有找到 kestrune-plugin.json 或 .codex-plugin/plugin.json",)"
                R"("zh-TW":"沒有找到 kestrune-plugin.json 或 .codex-plugin/plugin.json"}})");
  EXPECT_EQ(Call("PluginDoctor", Json::array({"nope"}))->dump(),
            R"({"name":"nope","error":"plugin is not installed",)"
            R"("errorForms":{"en":"plugin is not installed","zh":"插件包未安装","zh-TW":"插件包未安裝"}})");
}

// A tab waiting on its user refuses every package change before the installer runs:
// no dialog, no package, no record.
TEST_F(PluginPageTest, ABusyTabRefusesBeforeTheInstallerRuns) {
  WriteUser("");
  MakeApp();
  auto tab = OpenTab("t1");
  const std::string pkg = SkillPackage(home_.Join("pkg"));
  ASSERT_EQ(Install(pkg), "");
  const size_t asked = window_.MessageDialogs().size();
  const std::string other = home_.Join("other");
  Put(other + "/kestrune-plugin.json", R"({"name":"other","version":"1"})");
  Json plan = Plan(other);
  MakeBusy(tab);
  const std::string busy = BusyText("plugins");
  Answer("Install");
  EXPECT_EQ(CallError("InstallPlugin", Json::array({other, Json{{"planId", plan["planId"]}}})), busy);
  EXPECT_EQ(CallError("InstallPlugin", Json::array({other, Json{{"dryRun", true}}})), busy);
  EXPECT_EQ(CallError("UpdatePlugin", Json::array({"fmt"})), busy);
  EXPECT_EQ(CallError("RemovePlugin", Json::array({"fmt"})), busy);
  EXPECT_EQ(CallError("SetPluginEnabled", Json::array({"fmt", false})), busy);
  EXPECT_EQ(window_.MessageDialogs().size(), asked);
  Json rows = *Call("Plugins");
  ASSERT_EQ(rows.size(), 1u) << rows.dump();
  EXPECT_EQ(rows[0]["name"], "fmt");
  EXPECT_EQ(rows[0]["enabled"], true);
  EndBusy(tab);
}

// An installed package's MCP server starts in a newly built session; removing the
// package disconnects it there and leaves another project's server of the same name,
// and that project's file, alone.
TEST_F(PluginPageTest, APackagesServerComesAndGoesWithThePackage) {
  const std::string other_project = home_.Join("other-project");
  const std::string other_file = other_project + "/kestrune.toml";
  Put(other_file, FakePlugin("pkgsrv"));
  WriteUser("");
  MakeApp();
  auto tab = OpenTab("t1");
  EXPECT_FALSE(Connected(ActiveCtrl(), "pkgsrv"));
  const std::string pkg = ServerPackage(home_.Join("srvpkg"), "pkgsrv");
  ASSERT_EQ(Install(pkg), "");
  auto dialogs = window_.MessageDialogs();
  ASSERT_FALSE(dialogs.empty());
  EXPECT_NE(dialogs.back().message.find("python3"), std::string::npos) << dialogs.back().message;
  Json rows = *Call("Plugins");
  ASSERT_EQ(rows.size(), 1u) << rows.dump();
  EXPECT_EQ(rows[0]["mcpServers"], 1);

  // The rebuilt session and a tab built afresh both run it.
  auto ctrl = ActiveCtrl();
  EXPECT_TRUE(WaitConnected(ctrl, "pkgsrv", true));
  auto fresh = OpenTab("t2");
  EXPECT_TRUE(WaitConnected(fresh->ctrl, "pkgsrv", true));
  ASSERT_FALSE(app_->tab_runtimes().opening().SetActiveTab("t1"));
  ctrl = ActiveCtrl();
  ASSERT_TRUE(WaitConnected(ctrl, "pkgsrv", true));

  const std::string other_before = ReadFileOrDie(other_file);
  // The process sits in the other project, as start-up can leave it.
  const fs::path cwd = fs::current_path();
  fs::current_path(other_project);
  const std::string removed = CallError("RemovePlugin", Json::array({"srvpkg"}));
  fs::current_path(cwd);
  ASSERT_EQ(removed, "");
  EXPECT_TRUE(WaitConnected(ctrl, "pkgsrv", false))
      << "the active controller disconnects the package's server";
  EXPECT_FALSE(Connected(ActiveCtrl(), "pkgsrv"));
  EXPECT_EQ(ReadFileOrDie(other_file), other_before);
  EXPECT_EQ(Call("Plugins")->dump(), "[]");
}

// The tab's own trusted project defines a server of the package's name: removing the
// package takes nothing out of that file, and the project's server runs on.
TEST_F(PluginPageTest, RemovingAPackageLeavesTheProjectsOwnServerOfThatName) {
  const std::string project_file = work_.Join("kestrune.toml");
  Put(project_file, FakePlugin("pkgsrv"));
  Trust({work_.path()});
  WriteUser("");
  MakeApp();
  auto tab = OpenTab("t1");
  ASSERT_TRUE(WaitConnected(ActiveCtrl(), "pkgsrv", true));
  ASSERT_EQ(Install(ServerPackage(home_.Join("srvpkg"), "pkgsrv")), "");
  const std::string before = ReadFileOrDie(project_file);
  ASSERT_EQ(CallError("RemovePlugin", Json::array({"srvpkg"})), "");
  EXPECT_EQ(ReadFileOrDie(project_file), before);
  EXPECT_TRUE(WaitConnected(ActiveCtrl(), "pkgsrv", true));
  EXPECT_EQ(Call("Plugins")->dump(), "[]");
}

}  // namespace
}  // namespace kestrune::desktop::testing
