// The skills and capabilities pages of the settings window in Chromium against the
// started App: folders added by a typed path and by the folder dialog, a skill switched
// off and what the next turn's request then holds, the custom commands reloaded, the
// combined view with the command list, and hostile names that stay text.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>

#include "desktop/settings/mcp_servers_page.h"
#include "desktop/settings/settings_area.h"
#include "desktop/tabs/tab_agent_settings.h"
#include "desktop/tabs/tab_meta.h"
#include "desktop/tabs/tab_turns.h"
#include "event/event.h"
#include "pagetest/layout_check.h"
#include "pagetest/own_words.h"
#include "pagetest/page_scenarios.h"
#include "pagetest/simplified_only.h"

namespace kestrune::frontend {
namespace {

using namespace testing;  // NOLINT: the rows read as steps

// A skill folder named name inside root, as a person writes one.
void SkillsWriteSkill(Scenarios& s, const std::string& root, const std::string& name, const std::string& description) {
  std::filesystem::create_directories(root + "/" + name);
  s.Write(root + "/" + name + "/SKILL.md", "---\nname: " + name + "\ndescription: " + description + "\n---\nDo it.\n");
}

// The skills page as a person reads it: each folder with its facts and each skill
// row with its switch.
constexpr const char* kSkillsPage = R"js(() => ({
  status: document.querySelector(".skills-settings .settings-status")?.textContent ?? "",
  roots: [...document.querySelectorAll(".skill-root:not(.skill-others)")].map((r) => ({
    dir: r.dataset.dir, facts: r.querySelector(".skill-root-facts").textContent,
    removable: !!r.querySelector("button[title^='Stop searching']"),
    skills: [...r.querySelectorAll(".skill-row")].map((row) =>
      [row.dataset.skill, row.querySelector("input[type=checkbox]").checked]),
  })),
}))js";

// The capabilities page: each section's rows by name, with their facts.
constexpr const char* kCapabilitiesPage = R"js(() => Object.fromEntries(
  ["servers", "skills", "roots", "plugins", "commands"].map((k) => [k,
    [...document.querySelectorAll(".capabilities-" + k + " .capability")].map((r) =>
      [r.dataset.name, r.querySelector(".capability-facts").textContent])])))js";

// The names of the active tab's commands, as the composer's menu reads them.
constexpr const char* kSkillsCommandNames = R"js(() => kestrune.call("Commands").then((l) => l.map((c) => c.name)))js";

// What a hostile name could have turned into anywhere in the window.
constexpr const char* kSkillsInert = R"js(() => {
  const all = [...document.querySelectorAll("#settings *, #composer *")];
  return {
    pwned: window.__pwned,
    handlers: all.flatMap((e) => [...e.attributes].filter((x) => x.name.startsWith("on")).map((x) => e.tagName + " " + x.name)),
    active: all.filter((e) => e.matches("script, img, iframe, object, embed, svg, style")).map((e) => e.tagName),
    text: document.querySelector("#settings").textContent,
  };
})js";

bool SkillsHas(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The row of name among a page's rows ([name, facts] pairs), or null.
Json SkillsRow(const Json& rows, const std::string& name) {
  for (const Json& r : rows)
    if (r[0] == name) return r;
  return nullptr;
}

// The window in a language, from the desktop's language setting.
void SkillsInLanguage(Scenarios& s, const std::string& code) {
  const std::string user = s.Dir("config") + "/config.toml";
  std::string text = s.Read(user);
  const auto at = text.find("[desktop]\n");
  ASSERT_NE(at, std::string::npos) << text;
  s.Write(user, text.insert(at + 10, "language = \"" + code + "\"\n"));
}
void SkillsInSimplifiedChinese(Scenarios& s) {
  SkillsInLanguage(s, "zh");
}
void SkillsInTraditionalChinese(Scenarios& s) {
  SkillsInLanguage(s, "zh-TW");
}

// The rows reach the window, whose dialogs answer from the row's script.
class SkillsPages : public Scenarios {
 public:
  using LiveApp::window_;
};

// The skills page picked from the window's page list, once its folders are shown.
const Json kOpenSkills = Json::array({WaitFor(".settings-nav-item[data-page=skills]"),
                                      Click(".settings-nav-item[data-page=skills]"),
                                      WaitFor(".settings-page[data-page=skills] .skill-roots")});

// The user settings' write lock, which every change of them takes first.
std::string SkillsSettingsLock(Scenarios& s) {
  return s.Dir("config") + "/config.toml.kestrune.lock";
}

// The status line after a typed folder was refused.
constexpr const char* kSkillsStatus =
    R"js(() => document.querySelector(".skills-settings .settings-status").textContent)js";

// A folder typed on a Chinese page while the settings cannot be written: the write is
// refused, the status line and the notice say the system's cause in the page's
// language (never its English words), and the settings file keeps no trace of it.
Scenario SkillsUnwritable(const char* name, void (*language)(Scenarios&), const char* add, const char* notice,
                          const char* frame, bool folder, const char* cause, const char* english) {
  return {name,
          [folder](Scenarios& s) {
            SkillsWriteSkill(s, s.Dir("refused"), "otter", "Swims.");
            const std::string lock = SkillsSettingsLock(s);
            std::filesystem::remove(lock);
            if (folder)
              std::filesystem::create_directory(lock);
            else
              std::filesystem::create_symlink(s.Dir("config") + "/elsewhere", lock);
            ASSERT_FALSE(s.page_.Emit("app:open-settings", Json::object()));
          },
          {Steps({kOpenSkills, Json{{"fill", {".skills-actions input", "$ROOT/refused"}}},
                  Click(std::string("button:text-is('") + add + "')"),
                  WaitText(".skills-settings .settings-status", cause),
                  WaitFor(".skills-settings[aria-busy=false]"), Eval(kSkillsStatus)})},
          [notice, frame, cause, english](Scenarios& s, const std::vector<BrowserRun>& runs) {
            // The program's frame, the call's verb and the path as the system named it, the cause.
            const std::string said = std::string(frame) + SkillsSettingsLock(s) + "：" + cause;
            EXPECT_EQ(runs[0].results[0], said);
            EXPECT_FALSE(SkillsHas(runs[0].results[0], english));
            EXPECT_EQ(runs[0].observed["notices"], Json::array({notice + said}));
            EXPECT_FALSE(SkillsHas(s.Read(s.Dir("config") + "/config.toml"), s.Dir("refused")));
            std::filesystem::remove(SkillsSettingsLock(s));
          },
          notice,
          language};
}

// Marks how many answers of a method the page has handled so far, and then waits
// until it handled one more: the answer let go in between was taken or dropped.
constexpr const char* kSkillsMarkHandled = R"js((m) => { window.__lateBefore = window.__handledAnswers.get(m) ?? 0; return true; })js";
constexpr const char* kSkillsLateHandled = R"js((m) => new Promise((done) => {
  const look = () => ((window.__handledAnswers.get(m) ?? 0) > window.__lateBefore ? done(true) : setTimeout(look, 10));
  look();
}))js";

const Scenario kSkillsRows[] = {
    {"ATypedFolderIsListedAndASwitchedOffSkillLeavesTheNextTurn",
     [](Scenarios& s) {
       const std::string root = s.Dir("myskills");
       SkillsWriteSkill(s, root, "zebra", "Stripes every answer zq1.");
       SkillsWriteSkill(s, root, "keeper", "Keeps the count kq2.");
       // A custom command written after the tab was built: it shows once reloaded.
       std::filesystem::create_directories(s.Root() + "/.kestrune/commands");
       s.Write(s.Root() + "/.kestrune/commands/greet.md",
               "---\ndescription: Greets someone\nargument-hint: <who>\n---\nSay hello to $ARGUMENTS.\n");
       s.model_.Push(Answer("", {"Done."}));
       ASSERT_FALSE(s.page_.Emit("app:open-settings", Json::object()));
     },
     {Steps({kOpenSkills, Json{{"fill", {"input[aria-label='Skill folder path']", "$ROOT/myskills"}}},
             Click("button:text-is('Add path')"), WaitFor(".skill-row[data-skill=zebra][data-enabled=true]"),
             WaitFor(".skills-settings[aria-busy=false]"), Eval(kSkillsPage),
             Click("input[aria-label=zebra]"), WaitFor(".skill-row[data-skill=zebra][data-enabled=false]"),
             WaitFor(".skills-settings[aria-busy=false]"), Eval(kSkillsPage),
             Click("button:text-is('Reload commands')"),
             WaitText(".skills-settings .settings-status", "Custom commands reloaded."),
             Click(".settings-nav-item[data-page=capabilities]"),
             WaitFor(".capability-command[data-name=greet]"), Eval(kCapabilitiesPage),
             Click(".settings-back"), Type("hello"), WaitCount(".turn-end", 1)})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       const Json& r = runs[0].results;
       ASSERT_EQ(r.size(), 3u) << r;
       const std::string root = s.Dir("myskills");
       // Added: the folder is listed, configured and removable, both skills on.
       Json added;
       for (const Json& root_view : r[0]["roots"])
         if (root_view["dir"] == root) added = root_view;
       ASSERT_TRUE(added.is_object()) << r[0];
       EXPECT_TRUE(SkillsHas(added["facts"], "configured")) << added;
       EXPECT_FALSE(SkillsHas(added["facts"], "not configured")) << added;
       EXPECT_TRUE(SkillsHas(added["facts"], "added folder · found")) << added;
       EXPECT_TRUE(SkillsHas(added["facts"], "2 skills")) << added;
       EXPECT_TRUE(added["removable"]) << added;
       EXPECT_EQ(added["skills"], Json::parse(R"([["keeper", true], ["zebra", true]])")) << added;
       EXPECT_EQ(r[0]["status"], "Added " + root + ".");
       // Switched off: shown off after the rebuild, still listed and counted.
       Json after;
       for (const Json& root_view : r[1]["roots"])
         if (root_view["dir"] == root) after = root_view;
       ASSERT_TRUE(after.is_object()) << r[1];
       EXPECT_EQ(after["skills"], Json::parse(R"([["keeper", true], ["zebra", false]])")) << after;
       EXPECT_TRUE(SkillsHas(after["facts"], "2 skills")) << after;
       const std::string user = s.Read(s.Dir("config") + "/config.toml");
       EXPECT_TRUE(SkillsHas(user, "disabled_skills") && SkillsHas(user, "zebra")) << user;
       // The combined view: the skill (off), its folder and the command list with
       // kinds and the reloaded command's hint.
       const Json& caps = r[2];
       const Json zebra = SkillsRow(caps["skills"], "zebra");
       ASSERT_FALSE(zebra.is_null()) << caps;
       EXPECT_TRUE(SkillsHas(zebra[1], "disabled")) << zebra;
       ASSERT_FALSE(SkillsRow(caps["roots"], root).is_null()) << caps;
       const Json model = SkillsRow(caps["commands"], "model");
       ASSERT_FALSE(model.is_null()) << caps;
       EXPECT_TRUE(model[1].get<std::string>().starts_with("built-in")) << model;
       const Json greet = SkillsRow(caps["commands"], "greet");
       ASSERT_FALSE(greet.is_null()) << caps;
       EXPECT_TRUE(greet[1].get<std::string>().starts_with("custom · ")) << greet;
       EXPECT_TRUE(SkillsHas(greet[1], "<who>")) << greet;
       EXPECT_TRUE(SkillsHas(greet[1], "Greets someone")) << greet;
       // Only enabled skills are commands.
       EXPECT_FALSE(SkillsRow(caps["commands"], "keeper").is_null()) << caps;
       for (const Json& c : caps["commands"]) EXPECT_NE(c[0], "zebra") << caps;
       // The next turn's request names the skill left on and not the one off.
       const std::string request = s.Request(0);
       EXPECT_TRUE(SkillsHas(request, "kq2")) << request.substr(0, 4000);
       EXPECT_FALSE(SkillsHas(request, "zq1"));
     }},
    {"TheFolderDialogsChoiceIsAddedAsItsRoot",
     [](Scenarios& s) {
       const std::string root = s.Dir("picked");
       SkillsWriteSkill(s, root, "otter", "Swims.");
       // The user picks the skill's own folder: its root is what is added.
       shell::RecordingWindow::Answers a;
       a.folder_path = root + "/otter";
       static_cast<SkillsPages&>(s).window_.SetAnswers(a);
       // The server connects beside the tab's start; the page is read once it did.
       ASSERT_TRUE(desktop::testing::WaitUntil([&] {
         for (const Json& v : s.app_.settings().mcp_servers().MCPServers())
           if (v["name"] == "fake" && v["status"] == "connected" && v["prompts"] == 1) return true;
         return false;
       })) << s.app_.settings().mcp_servers().MCPServers().dump();
       ASSERT_FALSE(s.page_.Emit("app:open-settings", Json::object()));
     },
     {Steps({kOpenSkills, Click("button:text-is('Add folder…')"),
             WaitFor(".skill-row[data-skill=otter][data-enabled=true]"),
             WaitFor(".skills-settings[aria-busy=false]"), Eval(kSkillsPage),
             Click(".settings-nav-item[data-page=capabilities]"),
             WaitFor(".capability-skill[data-name=otter]"), WaitFor(".capability-server[data-name=fake]"),
             Eval(kCapabilitiesPage)})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       const Json& r = runs[0].results;
       ASSERT_EQ(r.size(), 2u) << r;
       const std::string root = s.Dir("picked");
       EXPECT_EQ(r[0]["status"], "Added " + root + ".");
       bool listed = false;
       for (const Json& v : r[0]["roots"])
         listed = listed || (v["dir"] == root && v["skills"] == Json::parse(R"([["otter", true]])"));
       EXPECT_TRUE(listed) << r[0];
       EXPECT_TRUE(SkillsHas(s.Read(s.Dir("config") + "/config.toml"), root));
       EXPECT_TRUE(SkillsHas(SkillsRow(r[1]["skills"], "otter")[1], "enabled")) << r[1];
       EXPECT_FALSE(SkillsRow(r[1]["roots"], root).is_null()) << r[1];
       EXPECT_FALSE(SkillsRow(r[1]["commands"], "otter").is_null()) << r[1];
       // The server of the user's configuration, with its counts.
       const Json server = SkillsRow(r[1]["servers"], "fake");
       ASSERT_FALSE(server.is_null()) << r[1];
       EXPECT_TRUE(SkillsHas(server[1], "Connected · 11 tools · 1 prompt")) << server;
     },
     nullptr,
     [](Scenarios& s) {
       const std::string user = s.Dir("config") + "/config.toml";
       s.Write(user, s.Read(user) + "[[plugins]]\nname = \"fake\"\ncommand = \"python3\"\nargs = [\"" +
                         std::string(KESTRUNE_FRONTEND_DIR) + "/../src/plugin/testdata/fake_mcp_server.py\"]\n" +
                         "env = { FAKE_CAPS = '{\"tools\": {}, \"prompts\": {}}' }\n");
     }},
    {"RefreshSeesAFolderTheFileNamedAndRemovingItLeavesTheList",
     [](Scenarios& s) {
       const std::string root = s.Dir("gone");
       SkillsWriteSkill(s, root, "heron", "Waits.");
       // Named after the tab was built: its session knows the skill once refreshed.
       s.Write(s.Dir("config") + "/config.toml",
               s.Read(s.Dir("config") + "/config.toml") + "[skills]\npaths = [\"" + root + "\"]\n");
       ASSERT_FALSE(s.page_.Emit("app:open-settings", Json::object()));
     },
     {Steps({kOpenSkills, Eval(kSkillsCommandNames), Click("button:text-is('Refresh')"),
             WaitText(".skills-settings .settings-status", "Skills refreshed."), Eval(kSkillsCommandNames),
             // A cancelled folder dialog adds nothing.
             Click("button:text-is('Add folder…')"), WaitAnswered("PickSkillFolder", 1),
             WaitFor(".skill-row[data-skill=heron]"),
             Click(".skill-root:has(.skill-row[data-skill=heron]) button:text-is('Remove')"),
             WaitGone(".skill-row[data-skill=heron]"), WaitFor(".skills-settings[aria-busy=false]"),
             Eval(kSkillsPage), Eval(kSkillsCommandNames)})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       const Json& r = runs[0].results;
       ASSERT_EQ(r.size(), 4u) << r;
       auto has = [](const Json& names, const char* name) { return std::find(names.begin(), names.end(), Json(name)) != names.end(); };
       EXPECT_FALSE(has(r[0], "heron")) << r[0];
       EXPECT_TRUE(has(r[1], "heron")) << r[1];
       EXPECT_FALSE(has(r[3], "heron")) << r[3];
       for (const Json& v : r[2]["roots"]) EXPECT_NE(v["dir"], s.Dir("gone")) << r[2];
       EXPECT_EQ(r[2]["status"], "Removed " + s.Dir("gone") + ".");
       EXPECT_FALSE(SkillsHas(s.Read(s.Dir("config") + "/config.toml"), s.Dir("gone")));
       for (const Json& c : runs[0].calls) EXPECT_NE(c, "AddSkillPath");
     }},
    {"ReloadingTheCommandsIsRefusedWhileATurnRuns",
     [](Scenarios& s) {
       s.model_.Push(HeldAnswer({"Working. "}, {"Done."}));
       ASSERT_FALSE(s.app_.turns().Submit("keep going"));
       ASSERT_TRUE(desktop::testing::WaitUntil([&] { return s.Listed(s.GlobalID()).running; }))
           << "the turn did not start";
       ASSERT_FALSE(s.page_.Emit("app:open-settings", Json::object()));
     },
     {Steps({kOpenSkills, Click("button:text-is('Reload commands')"),
             WaitText(".skills-settings .settings-status", "wait for the current turn to finish, then retry"),
             Eval(kSkillsPage), Json{{"fetch", "$RELEASE"}}})},
     [](Scenarios&, const std::vector<BrowserRun>& runs) {
       const Json& r = runs[0].results;
       ASSERT_EQ(r.size(), 1u) << r;
       EXPECT_EQ(r[0]["status"], "wait for the current turn to finish, then retry");
     },
     "Reloading the commands failed: wait for the current turn to finish, then retry"},
    // In a Chinese window the refusal is said in Chinese, on the page and in its notice.
    {"ReloadingTheCommandsIsRefusedWhileATurnRunsInTheInterfacesLanguage",
     [](Scenarios& s) {
       s.model_.Push(HeldAnswer({"Working. "}, {"Done."}));
       ASSERT_FALSE(s.app_.turns().Submit("keep going"));
       ASSERT_TRUE(desktop::testing::WaitUntil([&] { return s.Listed(s.GlobalID()).running; }))
           << "the turn did not start";
       ASSERT_FALSE(s.page_.Emit("app:open-settings", Json::object()));
     },
     {Steps({kOpenSkills, Click("button:text-is('重新载入命令')"),
             WaitText(".skills-settings .settings-status", "请等当前回合结束后再重试"), Eval(kSkillsPage),
             Json{{"fetch", "$RELEASE"}}})},
     [](Scenarios&, const std::vector<BrowserRun>& runs) {
       const Json& r = runs[0].results;
       ASSERT_EQ(r.size(), 1u) << r;
       EXPECT_EQ(r[0]["status"], "请等当前回合结束后再重试");
     },
     "重新载入命令失败：请等当前回合结束后再重试",
     SkillsInSimplifiedChinese},
    // The system's causes of a refused settings write, by kind, in both Chinese forms.
    SkillsUnwritable("ASettingsLockThatIsAFolderIsSaidInSimplifiedChinese", SkillsInSimplifiedChinese,
                     "添加路径", "正在添加 skills 文件夹失败：", "打开设置的写入锁：打开 ", true, "是一个目录",
                     "is a directory"),
    SkillsUnwritable("ASettingsLockThatIsAFolderIsSaidInTraditionalChinese", SkillsInTraditionalChinese,
                     "新增路徑", "正在新增 skills 資料夾失敗：", "開啟設定的寫入鎖：開啟 ", true, "是一個目錄",
                     "is a directory"),
    SkillsUnwritable("ASettingsLockThatIsALinkIsSaidInSimplifiedChinese", SkillsInSimplifiedChinese,
                     "添加路径", "正在添加 skills 文件夹失败：", "打开设置的写入锁：打开 ", false,
                     "符号链接的层数过多", "symbolic links"),
    SkillsUnwritable("ASettingsLockThatIsALinkIsSaidInTraditionalChinese", SkillsInTraditionalChinese,
                     "新增路徑", "正在新增 skills 資料夾失敗：", "開啟設定的寫入鎖：開啟 ", false,
                     "符號連結的層數過多", "symbolic links"),
    {"AStudentTabWorksOnTheStudentProfileAndShowsItsRefusals",
     [](Scenarios& s) {
       SkillsWriteSkill(s, s.Dir("studentskills"), "owl", "Hoots.");
       const std::string user = s.Dir("config") + "/config.toml";
       s.Write(user, s.Read(user) + "[skills]\npaths = [\"" + s.Dir("stdskills") + "\"]\n");
       ASSERT_FALSE(s.app_.tab_agent_settings().SetStudentMode(true));
       ASSERT_FALSE(s.page_.Emit("app:open-settings", Json::object()));
     },
     {Steps({kOpenSkills, WaitFor(".skills-student"),
             Eval("() => [...document.querySelectorAll('.settings-nav-item')].map((b) => b.dataset.page)"),
             Json{{"fill", {"input[aria-label='Skill folder path']", "$ROOT/studentskills"}}},
             Click("button:text-is('Add path')"), WaitFor(".skill-row[data-skill=owl][data-enabled=true]"),
             WaitFor(".skills-settings[aria-busy=false]"), Click("input[aria-label=owl]"),
             WaitFor(".skill-row[data-skill=owl][data-enabled=false]"),
             WaitFor(".skills-settings[aria-busy=false]"), Eval(kSkillsPage), Eval(kSkillsCommandNames),
             Click("input[aria-label=owl]"), WaitFor(".skill-row[data-skill=owl][data-enabled=true]"),
             WaitFor(".skills-settings[aria-busy=false]"), Eval(kSkillsCommandNames),
             // A folder of the standard profile is refused here, with the reason.
             Json{{"fill", {"input[aria-label='Skill folder path']", "$ROOT/stdskills"}}},
             Click("button:text-is('Add path')"),
             WaitText(".skills-settings .settings-status", "overlaps the standard profile root"),
             WaitFor(".skills-settings[aria-busy=false]"), Eval(kSkillsPage)})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       const Json& r = runs[0].results;
       ASSERT_EQ(r.size(), 5u) << r;
       // Off, the rebuilt tab has no such command; on again, it has.
       EXPECT_TRUE(std::find(r[2].begin(), r[2].end(), Json("owl")) == r[2].end()) << r[2];
       EXPECT_TRUE(std::find(r[3].begin(), r[3].end(), Json("owl")) != r[3].end()) << r[3];
       // Only the pages a student tab offers.
       for (const Json& page : r[0]) EXPECT_NE(page, "capabilities") << r[0];
       EXPECT_TRUE(std::find(r[0].begin(), r[0].end(), Json("skills")) != r[0].end()) << r[0];
       bool off = false;
       for (const Json& v : r[1]["roots"]) off = off || v["skills"] == Json::parse(R"([["owl", false]])");
       EXPECT_TRUE(off) << r[1];
       EXPECT_EQ(r[4]["status"].get<std::string>().find("Skill root"), 0u) << r[4];
       // The user configuration is the standard profile's: none of this reached it.
       const std::string user = s.Read(s.Dir("config") + "/config.toml");
       EXPECT_FALSE(SkillsHas(user, "studentskills")) << user;
       EXPECT_FALSE(SkillsHas(user, "owl")) << user;
       EXPECT_TRUE(s.Listed(s.GlobalID()).student_mode);
     },
     "Adding the skills folder failed: Skill root"},
    {"HostileSkillAndFolderNamesStayText",
     [](Scenarios& s) {
       const std::string root = s.Dir("<img src=x onerror=window.__pwned.push(1)>");
       SkillsWriteSkill(s, root, "lynx", "<script>window.__pwned.push(2)</script><b onclick=x>bold</b>");
       // A name the store does not take as it stands, in a folder named as markup.
       SkillsWriteSkill(s, root, "<svg onload=window.__pwned.push(5)>", "<style>*{display:none}</style>");
       ASSERT_FALSE(s.page_.Emit("app:open-settings", Json::object()));
     },
     {Steps({kOpenSkills,
             Json{{"fill",
                   {"input[aria-label='Skill folder path']",
                    "$ROOT/<img src=x onerror=window.__pwned.push(1)>"}}},
             Click("button:text-is('Add path')"), WaitFor(".skill-row[data-skill=lynx]"),
             WaitFor(".skills-settings[aria-busy=false]"), Eval(kSkillsInert),
             Click(".settings-nav-item[data-page=capabilities]"),
             WaitFor(".capability-skill[data-name=lynx]"), Eval(kSkillsInert)})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       for (const Json& r : runs[0].results) {
         EXPECT_EQ(r["pwned"], Json::array()) << r;
         EXPECT_EQ(r["handlers"], Json::array()) << r;
         EXPECT_EQ(r["active"], Json::array()) << r;
         EXPECT_TRUE(SkillsHas(r["text"], "<script>window.__pwned.push(2)</script>")) << r["text"];
         EXPECT_TRUE(SkillsHas(r["text"], s.Dir("<img src=x onerror=window.__pwned.push(1)>"))) << r["text"];
       }
     }},
    // The page reads its folders again after each change, and the back end answers
    // those reads side by side: the first read, answered only after a folder typed
    // meanwhile was added and shown, leaves the folder on the page.
    {"AnEarlierReadAnsweredLateLeavesTheFolderAddedMeanwhile",
     [](Scenarios& s) {
       SkillsWriteSkill(s, s.Dir("quick"), "otter", "Swims.");
       s.page_.SetHeldAnswers({"SkillsSettings"});
       ASSERT_FALSE(s.page_.Emit("app:open-settings", Json::object()));
     },
     {Steps({Json{{"hold", "SkillsSettings"}}, kOpenSkills, WaitHeld("SkillsSettings", 1), Json{{"pass", "SkillsSettings"}},
             Json{{"fill", {"input[aria-label='Skill folder path']", "$ROOT/quick"}}}, Click("button:text-is('Add path')"),
             WaitFor(".skill-row[data-skill=otter]"), WaitFor(".skills-settings[aria-busy=false]"),
             Eval(kSkillsMarkHandled, "SkillsSettings"), Json{{"releaseFirst", "SkillsSettings"}},
             Eval(kSkillsLateHandled, "SkillsSettings"), Eval(kSkillsPage)})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       const Json& r = runs[0].results;
       ASSERT_EQ(r.size(), 3u) << r;
       const std::string root = s.Dir("quick");
       Json added;
       for (const Json& v : r[2]["roots"])
         if (v["dir"] == root) added = v;
       ASSERT_TRUE(added.is_object()) << r[2];
       EXPECT_EQ(added["skills"], Json::parse(R"([["otter", true]])")) << added;
       EXPECT_EQ(r[2]["status"], "Added " + root + ".");
       // The late answer was the first read's, from before the folder was added.
       bool before = false;
       for (const Json& call : runs[0].sent)
         if (call.value("name", "") == "SkillsSettings" && call.value("answer", "").find(root) == std::string::npos)
           before = true;
       EXPECT_TRUE(before) << "no read answered without the folder";
     }},
    // Refreshed twice, with a skill switched off between the two reads: the first
    // read's answer, come last, leaves the skill shown off.
    {"AnEarlierRefreshAnsweredLateLeavesTheCapabilitiesAsReadLast",
     [](Scenarios& s) {
       s.page_.SetHeldAnswers({"Capabilities"});
       ASSERT_FALSE(s.page_.Emit("app:open-settings", Json::object()));
     },
     {Steps({WaitFor(".settings-nav-item[data-page=capabilities]"), Click(".settings-nav-item[data-page=capabilities]"),
             WaitFor(".capability-skill[data-name=explore]"), Json{{"hold", "Capabilities"}},
             Click(".capabilities-actions button"), WaitHeld("Capabilities", 1), Json{{"pass", "Capabilities"}},
             Eval("() => kestrune.call('SetSkillEnabled', 'explore', false).then(() => true)"),
             Click(".capabilities-actions button"), WaitText(".capability-skill[data-name=explore] .capability-facts", "disabled"),
             Eval(kCapabilitiesPage), Eval(kSkillsMarkHandled, "Capabilities"), Json{{"releaseFirst", "Capabilities"}},
             Eval(kSkillsLateHandled, "Capabilities"), Eval(kCapabilitiesPage)})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       const Json& r = runs[0].results;
       ASSERT_EQ(r.size(), 5u) << r;
       for (const size_t i : {1u, 4u}) {
         const Json explore = SkillsRow(r[i]["skills"], "explore");
         ASSERT_FALSE(explore.is_null()) << r[i];
         EXPECT_TRUE(SkillsHas(explore[1], "disabled")) << i << " " << explore;
       }
       const std::string user = s.Read(s.Dir("config") + "/config.toml");
       EXPECT_TRUE(SkillsHas(user, "explore")) << user;
     }},
};

// The program's own skills in the composer's menu, on the skills page and on the
// capabilities page: their descriptions in the window's language, while the back end
// still sends the English the model reads. A user's skill that took a bundled one's
// name, and one that took a bundled one's words, are shown as their author wrote them.
constexpr const char* kBundledExplore =
    "Explore the codebase in an isolated subagent: a wide-net read-only investigation that returns one distilled "
    "answer. Best for 'find all places that X', 'how does Y work across the project' or surveying the code for "
    "something.";
constexpr const char* kBundledReview =
    "Review the pending changes (current branch diff by default) in an isolated subagent, flagging correctness, "
    "security, missing tests and hidden behaviour changes; reports a verdict and per-issue file:line. Read-only.";

// Each skill of the menu: what the back end sent and what the menu shows.
constexpr const char* kBundledMenu = R"js(async () => {
  const sent = Object.fromEntries((await kestrune.call("Commands")).filter((c) => c.kind === "skill").map((c) => [c.name, { sent: c.description, bundled: !!c.bundled }]));
  for (const li of document.querySelectorAll(".slash-menu:not([hidden]) .slash-item[data-kind=skill]")) {
    const name = li.dataset.label.slice(1);
    sent[name] = { ...sent[name], shown: li.querySelector(".slash-description")?.textContent ?? "", marked: li.dataset.bundled === "true" };
  }
  return sent;
})js";

// The skills page's rows and the capabilities page's skill rows, by name.
constexpr const char* kBundledSkillsPage = R"js(() => Object.fromEntries([...document.querySelectorAll(".skill-row")].map((r) =>
  [r.dataset.skill, r.querySelector(".skill-description")?.textContent ?? ""])))js";
constexpr const char* kBundledCapabilities = R"js(() => Object.fromEntries([...document.querySelectorAll(".capability-skill")].map((r) =>
  [r.dataset.name, r.querySelector(".capability-facts").textContent])))js";

struct BundledLanguage {
  const char* name;
  const char* code;  // the desktop's language setting, "" for none
  const char* explore;  // how the bundled "explore" description begins on the page
};
const BundledLanguage kBundledLanguages[] = {
    {"English", "", "Explore the codebase in an isolated subagent:"},
    {"SimplifiedChinese", "zh", "在独立的子代理中探索代码库"},
    {"TraditionalChinese", "zh-TW", "在獨立的子代理中探索程式碼庫"},
};

Scenario BundledRow(const BundledLanguage& lang) {
  const std::string code = lang.code;
  const std::string explore = lang.explore;
  return Scenario{
      lang.name,
      [](Scenarios&) {},
      {Steps({Json{{"fill", {"#composer textarea", "/"}}}, WaitFor(".slash-item[data-label='/explore']"), WaitFor(".slash-item[data-label='/probe']"),
              Eval(kBundledMenu)}),
       Steps({kOpenSkills, WaitFor(".skill-row[data-skill=explore]"), Eval(kBundledSkillsPage),
              Click(".settings-nav-item[data-page=capabilities]"), WaitFor(".capability-skill[data-name=explore]"),
              Eval(kBundledCapabilities)})},
      [code, explore](Scenarios&, const std::vector<BrowserRun>& runs) {
        ASSERT_EQ(runs.size(), 2u);
        const Json& menu = runs[0].results.at(0);
        // The seven that come with the program, "review" replaced by the user's own.
        for (const char* name : {"init", "explore", "research", "install-capability", "security-review", "test"}) {
          const Json& e = menu.value(name, Json());
          ASSERT_TRUE(e.is_object()) << name << " " << menu;
          EXPECT_TRUE(e["bundled"].get<bool>()) << name << " " << e;
          EXPECT_TRUE(e["marked"].get<bool>()) << name << " " << e;
          const std::string sent = e["sent"], shown = e["shown"];
          // The back end sends the English the model reads, whatever the language.
          EXPECT_TRUE(std::all_of(sent.begin(), sent.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) << name << " " << sent;
          if (code.empty()) {
            EXPECT_EQ(shown, sent) << name;
          } else {
            EXPECT_NE(shown, sent) << name;
          }
        }
        EXPECT_EQ(menu["explore"]["sent"], kBundledExplore);
        EXPECT_TRUE(menu["explore"]["shown"].get<std::string>().starts_with(explore)) << menu["explore"];
        // The user's skills, shown as written in every language.
        for (const auto& [name, words] : {std::pair{"probe", kBundledExplore}, std::pair{"review", kBundledReview}}) {
          const Json& e = menu.value(name, Json());
          ASSERT_TRUE(e.is_object()) << name << " " << menu;
          EXPECT_FALSE(e["bundled"].get<bool>()) << name << " " << e;
          EXPECT_FALSE(e["marked"].get<bool>()) << name << " " << e;
          EXPECT_EQ(e["sent"], words) << name;
          EXPECT_EQ(e["shown"], words) << name;
        }
        const Json& page = runs[1].results.at(0);
        const Json& caps = runs[1].results.at(1);
        for (const Json* view : {&page, &caps}) {
          EXPECT_TRUE(view->value("explore", "").find(explore) != std::string::npos) << *view;
          EXPECT_TRUE(view->value("probe", "").find(kBundledExplore) != std::string::npos) << *view;
          EXPECT_TRUE(view->value("review", "").find(kBundledReview) != std::string::npos) << *view;
          if (!code.empty()) {
            EXPECT_EQ(view->value("explore", "").find(kBundledExplore), std::string::npos) << *view;
          }
        }
      },
      nullptr,
      [code](Scenarios& s) {
        const std::string root = s.Dir("mine");
        std::filesystem::create_directories(root + "/probe");
        s.Write(root + "/probe/SKILL.md", std::string("---\nname: probe\ndescription: \"") + kBundledExplore + "\"\n---\nLook.\n");
        std::filesystem::create_directories(root + "/review");
        s.Write(root + "/review/SKILL.md", std::string("---\nname: review\ndescription: \"") + kBundledReview + "\"\n---\nRead it.\n");
        const std::string user = s.Dir("config") + "/config.toml";
        s.Write(user, s.Read(user) + "[skills]\npaths = [\"" + root + "\"]\n");
        if (!code.empty()) SkillsInLanguage(s, code);
      },
      [](Scenarios& s, size_t) { ASSERT_FALSE(s.page_.Emit("app:open-settings", Json::object())); },
  };
}

std::vector<Scenario> BundledRows() {
  std::vector<Scenario> rows;
  for (const BundledLanguage& lang : kBundledLanguages) rows.push_back(BundledRow(lang));
  return rows;
}

// The skill store's codes (where a skill or a folder comes from, how a skill runs,
// what was found at a folder's path) and the command list's kinds, said by what they
// are on the skills and capabilities pages, in each language; a scope the page has no
// words for (a plugin package's, say) would show as it came. The window is at its
// smallest with the largest text: the facts fit, hide nothing, and a Chinese page
// shows no Latin word of the program's own (a Traditional one no Simplified form).
// Then the language is changed on the general page and taken while the capabilities
// page is shown: its facts are said again where they stand; started again, the
// composer's "/skill show " hints say where each skill was found in that language.
struct CodeWords {
  const char* code;  // the desktop's language setting
  const char* heading;  // the settings window's heading in it
  const char* custom_scope;
  const char* inline_run;
  const char* project_scope;
  const char* subagent_run;
  const char* builtin_scope;
  const char* added_folder;
  const char* found;
  const char* not_a_folder;
  const char* builtin_kind;
  const char* skill_kind;
  const char* model_command;  // the back end's description of "/model"
};
const CodeWords kCodeEnglish{"en", "Settings", "skill from an added folder", "runs in the conversation",
                             "skill for this project", "runs as a sub-agent", "built-in skill", "added folder", "found",
                             "not a folder", "built-in", "skill", "switch model"};
const CodeWords kCodeSimplified{"zh", "设置", "来自添加的文件夹的 skill", "在对话中运行", "适用于此项目的 skill",
                                "作为子代理运行", "内置 skill", "添加的文件夹", "已找到", "不是文件夹", "内置", "skill", "切换模型"};
const CodeWords kCodeTraditional{"zh-TW", "設定", "來自新增的資料夾的 skill", "在對話中執行", "適用於此專案的 skill",
                                 "作為子代理執行", "內建 skill", "新增的資料夾", "已找到", "不是資料夾", "內建", "skill", "切換模型"};

// The facts of the rows that show each code, by row.
constexpr const char* kCodeFacts = R"js(() => {
  const facts = (sel) => document.querySelector(sel)?.textContent ?? null;
  return {
    otter: facts(".skill-row[data-skill=otter] .skill-facts"),
    heron: facts(".skill-row[data-skill=heron] .skill-facts"),
    explore: facts(".skill-row[data-skill=explore] .skill-facts"),
    added: facts(".skill-root[data-dir$='/coded'] .skill-root-facts"),
    file: facts(".skill-root[data-dir$='/not-a-folder.md'] .skill-root-facts"),
  };
})js";
constexpr const char* kCodeCapabilities = R"js(() => {
  const facts = (kind, name) => document.querySelector(`.capability-${kind}[data-name="${name}"] .capability-facts`)?.textContent ?? null;
  return {
    otter: facts("skill", "otter"), heron: facts("skill", "heron"), explore: facts("skill", "explore"),
    added: facts("root", document.querySelector(".capability-root[data-name$='/coded']")?.dataset.name ?? ""),
    file: facts("root", document.querySelector(".capability-root[data-name$='/not-a-folder.md']")?.dataset.name ?? ""),
    model: facts("command", "model"), otterCommand: facts("command", "otter"),
  };
})js";

// The composer's completions by label, with their hints.
constexpr const char* kCodeHints = R"js(() => Object.fromEntries([...document.querySelectorAll(".slash-menu:not([hidden]) .slash-item")].map((li) =>
  [li.dataset.label, li.querySelector(".slash-hint")?.textContent ?? ""])))js";

// The page's smallest window, read once its frames settled: the layout, the page's
// sides, (the script), the Latin words, a picture.
Json CodeFit(const std::string& view, const std::string& within, const CodeWords& w, const std::string& picture) {
  const std::string lang = w.code;
  // What the test's skills and folders are called, as their author wrote them; the
  // built-in skills' names, and the programs and tools their descriptions name.
  const Json mask = Json::array({"otter", "heron", "explore", "Swims through the code.", "Waits in the project.",
                                 "coded", "not-a-folder.md", "install-capability", "security-review", "research",
                                 "review", "init", "pytest", "test", "GitHub", "install_source", "uninstall",
                                 "install", "（op ", "file:line", "go、", "pnpm", "npm", "yarn", "cargo"});
  return Steps({Eval("() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))"),
                Eval(kLayoutFaults, view), Eval(kRunsPastItsSides, Json{{"view", view}, {"within", within}}),
                lang == "zh-TW" ? Eval(SimplifiedShown(), mask) : Eval("() => []"),
                lang == "en" ? Eval("() => []") : Eval(kLatinWordsShown, mask),
                Json{{"screenshot", OutputPath("skills-codes-" + picture + "-" + lang + ".png")}}});
}

void CodeExpect(const Json& f, const CodeWords& w, bool capabilities) {
  const std::string sep = " · ";
  EXPECT_TRUE(f["otter"].get<std::string>().starts_with(std::string(w.custom_scope) + sep + w.inline_run)) << f;
  EXPECT_TRUE(f["heron"].get<std::string>().starts_with(std::string(w.project_scope) + sep + w.subagent_run)) << f;
  EXPECT_TRUE(f["explore"].get<std::string>().starts_with(std::string(w.builtin_scope) + sep + w.subagent_run)) << f;
  EXPECT_TRUE(SkillsHas(f["added"], std::string(w.added_folder) + sep + w.found)) << f;
  EXPECT_TRUE(SkillsHas(f["file"], std::string(w.added_folder) + sep + w.not_a_folder)) << f;
  if (!capabilities) return;
  EXPECT_EQ(f["model"], std::string(w.builtin_kind) + sep + w.model_command) << f;
  EXPECT_TRUE(f["otterCommand"].get<std::string>().starts_with(std::string(w.skill_kind) + sep)) << f;
  // No fact of a skill or a folder is left a code.
  const std::set<std::string> codes = {"builtin", "custom", "project", "global", "inline",
                                       "subagent", "ok", "missing", "not-directory", "unreadable"};
  for (const auto& [key, facts] : f.items()) {
    if (key == "otterCommand" || key == "model") continue;
    const std::string line = facts;
    for (size_t at = 0, end; at <= line.size(); at = end + sep.size()) {
      end = std::min(line.find(sep, at), line.size());
      EXPECT_FALSE(codes.contains(line.substr(at, end - at))) << key << ": " << line;
    }
  }
}

Scenario CodeRow(const char* name, const CodeWords& w, const CodeWords& then) {
  Json steps = Steps({Json{{"viewport", {760, 480}}}, kOpenSkills, WaitFor(".skill-row[data-skill=otter]"),
                      Click(".skills-actions > button:nth-of-type(3)"), WaitFor(".skill-row[data-skill=heron]"),
                      WaitFor(".skills-settings[aria-busy=false]"), WaitFor(".skill-row[data-skill=explore]"),
                      Eval(kCodeFacts)});
  for (const Json& step : CodeFit("the skills page", "#settings .skills-settings", w, "skills")) steps.push_back(step);
  for (const Json& step :
       Steps({Click(".settings-nav-item[data-page=capabilities]"), WaitFor(".capability-command[data-name=otter]"),
              Eval(kCodeCapabilities)}))
    steps.push_back(step);
  for (const Json& step : CodeFit("the capabilities page", "#settings .capabilities", w, "capabilities")) steps.push_back(step);
  // The change of language is answered only once the capabilities page is on show.
  for (const Json& step :
       Steps({Click(".settings-nav-item[data-page=general]"), WaitFor("[data-field=general-language]"),
              WaitFor(".settings-status:not([data-pending])"),
              Json{{"select", {"[data-field=general-language]", then.code}}}, WaitHeld("MutateSettings", 1),
              Click(".settings-nav-item[data-page=capabilities]"), WaitFor(".capability-command[data-name=otter]"),
              Json{{"release", "MutateSettings"}}, WaitText("#settings .settings-header h1", then.heading),
              WaitAnswered("SetDesktopLanguage", 1),
              WaitText(".capability-command[data-name=model] .capability-facts", then.model_command),
              Eval(kCodeCapabilities)}))
    steps.push_back(step);
  // The next start, in the language taken: the composer's completion of "/skill show "
  // says where each skill was found.
  const Json composer = Steps({WaitFor("#workbench:not([hidden])"), Json{{"fill", {"#composer textarea", "/skill show "}}},
                               WaitFor(".slash-item[data-label=heron]"), Eval(kCodeHints)});
  return {name,
          [](Scenarios& s) {
            // A skill of the tab's own workspace, found once the skills are refreshed.
            std::filesystem::create_directories(s.Root() + "/.kestrune/skills/heron");
            s.Write(s.Root() + "/.kestrune/skills/heron/SKILL.md",
                    "---\nname: heron\ndescription: Waits in the project.\ncontext: fork\n---\nWait.\n");
            s.page_.SetHeldCalls({"MutateSettings"});
            ASSERT_FALSE(s.page_.Emit("app:open-settings", Json::object()));
          },
          {steps, composer},
          [w, then](Scenarios&, const std::vector<BrowserRun>& runs) {
            ASSERT_EQ(runs.size(), 2u);
            const Json& hints = runs[1].results.at(0);
            EXPECT_EQ(hints.value("otter", ""), then.custom_scope) << hints;
            EXPECT_EQ(hints.value("heron", ""), then.project_scope) << hints;
            EXPECT_EQ(hints.value("explore", ""), then.builtin_scope) << hints;
            const Json& r = runs[0].results;
            ASSERT_EQ(r.size(), 13u) << r.dump(1);
            CodeExpect(r[0], w, false);
            CodeExpect(r[6], w, true);
            // Past the frames: the layout, the sides, the script and the Latin words of each page.
            for (size_t i : {2u, 3u, 4u, 5u, 8u, 9u, 10u, 11u}) EXPECT_EQ(r[i], Json::array()) << "check " << i << ": " << r[i];
            // In the language taken while it was shown: the page's words said again, the
            // back end's read again.
            CodeExpect(r[12], then, true);
          },
          nullptr,
          [w](Scenarios& s) {
            const std::string root = s.Dir("coded");
            SkillsWriteSkill(s, root, "otter", "Swims through the code.");
            const std::string file = s.Dir("loose") + "/not-a-folder.md";
            s.Write(file, "Not a folder of skills.\n");
            const std::string user = s.Dir("config") + "/config.toml";
            s.Write(user, s.Read(user) + "[skills]\npaths = [\"" + root + "\", \"" + file + "\"]\n");
            std::string text = s.Read(user);
            const auto at = text.find("[desktop]\n");
            ASSERT_NE(at, std::string::npos) << text;
            s.Write(user, text.insert(at + 10, "language = \"" + std::string(w.code) + "\"\nscale = \"xxlarge\"\n"));
          }};
}

const Scenario kCodeRows[] = {
    CodeRow("English", kCodeEnglish, kCodeSimplified),
    CodeRow("SimplifiedChinese", kCodeSimplified, kCodeTraditional),
    CodeRow("TraditionalChinese", kCodeTraditional, kCodeEnglish),
};

class SkillCodeWords : public Scenarios {};

TEST_P(SkillCodeWords, Run) {
  REQUIRE_BROWSER();
  RunRow(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Settings, SkillCodeWords, ::testing::ValuesIn(kCodeRows), RowName);

// How each MCP server of the configuration is reached, on the capabilities page: in
// words of the window's language with the config file's type in brackets, in the
// smallest window at the largest text, and in the next language when it is taken
// while the page shows.
struct TransportWords {
  const char* code;
  const char* heading;
  const char* local;
  const char* remote;
  const char* events;
};
const TransportWords kTransportEnglish{"en", "Settings", "a program on this computer (stdio)",
                                       "a web address (streamable-http)", "a web address sending server events (sse)"};
const TransportWords kTransportSimplified{"zh", "设置", "本机上的程序（stdio）", "网络地址（streamable-http）",
                                          "以服务器推送事件通信的网络地址（sse）"};
const TransportWords kTransportTraditional{"zh-TW", "設定", "本機上的程式（stdio）", "網路位址（streamable-http）",
                                           "以伺服器推送事件通訊的網路位址（sse）"};

constexpr const char* kTransportFacts = R"js(() => Object.fromEntries(["local", "remote", "events"].map((name) =>
  [name, document.querySelector(`.capability-server[data-name="${name}"] .capability-facts`)?.textContent ?? null])))js";

Scenario TransportRow(const char* name, const TransportWords& w, const TransportWords& then) {
  const std::string lang = w.code;
  // The servers' names and types as the config file writes them, and what the
  // built-in skills' and commands' words name as their authors wrote it.
  const Json mask = Json::array({"local", "remote", "events", "stdio", "streamable-http", "sse", "explore", "install-capability",
                                 "security-review", "research", "review", "init", "pytest", "test", "GitHub",
                                 "install_source", "uninstall", "install", "（op ", "file:line", "go、", "pnpm", "npm",
                                 "yarn", "cargo"});
  Json steps = Steps({Json{{"viewport", {760, 480}}}, WaitFor(".settings-nav-item[data-page=capabilities]"),
                      Click(".settings-nav-item[data-page=capabilities]"), WaitFor(".capability-server[data-name=events]"),
                      Eval(kTransportFacts),
                      Eval("() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))"),
                      Eval(kLayoutFaults, "the capabilities page"),
                      Eval(kRunsPastItsSides, Json{{"view", "the capabilities page"}, {"within", "#settings .capabilities"}}),
                      lang == "en" ? Eval("() => []") : Eval(kLatinWordsShown, mask),
                      Json{{"screenshot", OutputPath("capabilities-transports-" + lang + ".png")}},
                      // The next language, answered once the capabilities page is on show again.
                      Click(".settings-nav-item[data-page=general]"), WaitFor("[data-field=general-language]"),
                      WaitFor(".settings-status:not([data-pending])"),
                      Json{{"select", {"[data-field=general-language]", then.code}}}, WaitHeld("MutateSettings", 1),
                      Click(".settings-nav-item[data-page=capabilities]"), WaitFor(".capability-server[data-name=events]"),
                      Json{{"release", "MutateSettings"}}, WaitText("#settings .settings-header h1", then.heading),
                      Eval(kTransportFacts)});
  return {name,
          [](Scenarios& s) {
            s.page_.SetHeldCalls({"MutateSettings"});
            ASSERT_FALSE(s.page_.Emit("app:open-settings", Json::object()));
          },
          {steps},
          [w, then](Scenarios&, const std::vector<BrowserRun>& runs) {
            const Json& r = runs[0].results;
            ASSERT_EQ(r.size(), 6u) << r.dump(1);
            auto expect = [](const Json& facts, const TransportWords& words) {
              for (const auto& [server, said] : {std::pair{"local", words.local}, std::pair{"remote", words.remote},
                                                 std::pair{"events", words.events}}) {
                ASSERT_TRUE(facts[server].is_string()) << server << ": " << facts;
                EXPECT_TRUE(facts[server].get<std::string>().starts_with(std::string(said) + " · "))
                    << words.code << " " << server << ": " << facts[server];
              }
            };
            expect(r[0], w);
            for (size_t i : {2u, 3u, 4u}) EXPECT_EQ(r[i], Json::array()) << "check " << i << ": " << r[i];
            expect(r[5], then);
          },
          nullptr,
          [w](Scenarios& s) {
            const std::string user = s.Dir("config") + "/config.toml";
            std::string text = s.Read(user);
            const auto at = text.find("[desktop]\n");
            ASSERT_NE(at, std::string::npos) << text;
            text.insert(at + 10, "language = \"" + std::string(w.code) + "\"\nscale = \"xxlarge\"\n");
            // None is started: the page names them by how they are reached all the same.
            text += "[[plugins]]\nname = \"local\"\ncommand = \"kestrune-absent-program\"\nauto_start = false\n"
                    "[[plugins]]\nname = \"remote\"\ntype = \"streamable-http\"\nurl = \"https://mcp.invalid/mcp\"\n"
                    "auto_start = false\n"
                    "[[plugins]]\nname = \"events\"\ntype = \"sse\"\nurl = \"https://mcp.invalid/sse\"\nauto_start = false\n";
            s.Write(user, text);
          }};
}

const Scenario kTransportRows[] = {
    TransportRow("English", kTransportEnglish, kTransportSimplified),
    TransportRow("SimplifiedChinese", kTransportSimplified, kTransportTraditional),
    TransportRow("TraditionalChinese", kTransportTraditional, kTransportEnglish),
};

class CapabilityTransportWords : public Scenarios {};

TEST_P(CapabilityTransportWords, Run) {
  REQUIRE_BROWSER();
  RunRow(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Settings, CapabilityTransportWords, ::testing::ValuesIn(kTransportRows), RowName);

class BundledSkillWords : public Scenarios {};

TEST_P(BundledSkillWords, Run) {
  REQUIRE_BROWSER();
  RunRow(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Settings, BundledSkillWords, ::testing::ValuesIn(BundledRows()), RowName);

TEST_P(SkillsPages, Run) {
  REQUIRE_BROWSER();
  RunRow(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Settings, SkillsPages, ::testing::ValuesIn(kSkillsRows), RowName);

}  // namespace
}  // namespace kestrune::frontend
