// The skills page in both skill modes through the App's bound methods: the student
// profile's own refusals, a busy tab's refusal in each mode, the reload of custom
// commands, and a skill change reaching the prompt of the next turn.
#include <filesystem>

#include "desktop/settings/extensions_pages.h"
#include "desktop/settings/extensions_test_util.h"
#include "desktop/settings/settings_area.h"
#include "desktop/settings/skill_profiles.h"
#include "desktop/tabs/tab.h"
#include "event/event.h"
#include "i18n/messages.h"
#include "i18n/testing.h"
#include "platform/shell/bridge.h"

namespace kestrune::desktop::testing {
namespace {

namespace fs = std::filesystem;
using fileutil::testing::ReadFileOrDie;

class SkillModesTest : public ExtensionsTest {
 protected:
  std::shared_ptr<WorkspaceTab> StudentTab(const std::string& id) {
    return OpenTab(id, "", [](WorkspaceTab& t) {
      t.settings.student_mode = true;
      t.settings.skill_profile = "student";
    });
  }
  std::string Profiles() const {
    return Read(DesktopSkillProfilesStateRoot() + "/desktop-skill-profiles.json");
  }
  void WriteSkill(const std::string& dir, const std::string& name, const std::string& description) {
    Put(dir + "/" + name + "/SKILL.md",
        "---\nname: " + name + "\ndescription: " + description + "\n---\nbody\n");
  }
};

// What the student profile refuses, each refusal leaving the profiles file as it was.
TEST_F(SkillModesTest, TheStudentProfileRefusesOverlapsManagedRootsAndBadNames) {
  const std::string standard_root = home_.Join("std-skills");
  fs::create_directories(standard_root);
  WriteUser("[skills]\npaths = [\"" + standard_root + "\"]\n");
  MakeApp();
  auto tab = StudentTab("s1");
  ASSERT_TRUE(tab->settings.student_mode);
  auto [global, project] = ManagedSkillProfileRoots(DesktopSkillProfilesStateRoot(), work_.path(), "student");
  ASSERT_FALSE(global.empty());
  ASSERT_FALSE(project.empty());
  const std::string inside = standard_root + "/inner";
  struct Case {
    const char* what;
    std::function<std::string()> call;
    std::string want;
  } cases[] = {
      {"a root inside a standard root", [&] { return CallError("AddSkillPath", Json::array({inside})); },
       Errorf("Skill root %q overlaps the %s profile root %q", inside, "standard", standard_root).Text()},
      {"the standard root itself", [&] { return CallError("AddSkillPath", Json::array({standard_root})); },
       Errorf("Skill root %q overlaps the %s profile root %q", standard_root, "standard", standard_root)
           .Text()},
      {"the managed global root", [&] { return CallError("RemoveSkillPath", Json::array({global})); },
       "managed student Skill roots cannot be removed"},
      {"inside the managed project root",
       [&] { return CallError("RemoveSkillPath", Json::array({project + "/x"})); },
       "managed student Skill roots cannot be removed"},
      {"a name with a blank",
       [&] {
         return CallError("SetSkillEnabled", Json::array({" bad name ", false}));
       },
       "invalid Skill name \"bad name\""},
      {"a name starting with a dot",
       [&] {
         return CallError("SetSkillEnabled", Json::array({".hidden", false}));
       },
       "invalid Skill name \".hidden\""},
  };
  const std::string before = Profiles();
  for (const auto& c : cases) {
    EXPECT_EQ(c.call(), c.want) << c.what;
    EXPECT_EQ(Profiles(), before) << c.what;
  }
  // A root of its own is taken, and a valid name is disabled, in the profile only.
  const std::string own = home_.Join("student-own");
  WriteSkill(own, "tutor", "teaches");
  ASSERT_EQ(CallError("AddSkillPath", Json::array({own})), "");
  ASSERT_EQ(CallError("SetSkillEnabled", Json::array({"tutor", false})), "");
  Json profiles = *ParseJson(Profiles());
  EXPECT_EQ(profiles["student"]["roots"].dump(), Json::array({own}).dump());
  EXPECT_EQ(profiles["student"]["disabledSkills"].dump(), R"(["tutor"])");
  EXPECT_EQ(Read(UserPath()).find("student-own"), std::string::npos);
  EXPECT_EQ(Read(UserPath()).find("tutor"), std::string::npos);
}

TEST_F(SkillModesTest, TheStandardModeNamesItsOwnNameRule) {
  WriteUser("");
  MakeApp();
  auto tab = OpenTab("t1");
  const std::string before = Read(UserPath());
  EXPECT_EQ(CallError("SetSkillEnabled", Json::array({"bad name", false})),
            "skill name \"bad name\": use letters, digits, '_', '-', '.', 1-64 chars, starting alphanumeric");
  EXPECT_EQ(Read(UserPath()), before);
}

// A tab with a pending prompt refuses every change of its skills, under the subject of
// its mode's store, and the stores stay as they were.
TEST_F(SkillModesTest, ABusyTabRefusesSkillChangesInEitherMode) {
  WriteUser("");
  MakeApp();
  const std::string dir = home_.Join("more");
  WriteSkill(dir, "extra", "more");
  struct Mode {
    bool student;
    std::string subject;
  } modes[] = {{true, "student Skill profile"}, {false, "settings"}};
  for (const auto& m : modes) {
    SCOPED_TRACE(m.subject);
    auto tab = OpenTab(m.student ? "busy-student" : "busy-standard", "", [&](WorkspaceTab& t) {
      t.settings.student_mode = m.student;
      t.settings.skill_profile = m.student ? "student" : "standard";
    });
    MakeBusy(tab);
    const std::string user = Read(UserPath()), profiles = Profiles();
    EXPECT_EQ(CallError("AddSkillPath", Json::array({dir})), BusyText(m.subject));
    EXPECT_EQ(CallError("RemoveSkillPath", Json::array({dir})), BusyText(m.subject));
    EXPECT_EQ(CallError("SetSkillEnabled", Json::array({"extra", false})), BusyText(m.subject));
    EXPECT_EQ(Read(UserPath()), user);
    EXPECT_EQ(Profiles(), profiles);
    EXPECT_EQ(CallError("ReloadCommands", Json::array()), "wait for the current turn to finish, then retry");
    EndBusy(tab);
  }
}

TEST_F(SkillModesTest, ReloadingCommandsNeedsASession) {
  WriteUser("");
  MakeApp();
  EXPECT_EQ(CallError("ReloadCommands", Json::array()), "no active session");
  // A command written after the tab was built is listed once the commands reload.
  auto tab = OpenTab("t1");
  Put(work_.Join(".kestrune/commands/deploy.md"),
      "---\ndescription: ship it\nargument-hint: <env>\n---\nDeploy $1\n");
  ASSERT_EQ(CallError("ReloadCommands", Json::array()), "");
  bool listed = false;
  Json cmds = *Call("Commands");
  for (const auto& c : cmds)
    if (c["name"] == "deploy") listed = c["kind"] == "custom" && c.value("hint", "") == "<env>";
  EXPECT_TRUE(listed) << cmds.dump();
  // Without a window there is nothing to reload and nothing refused.
  SettingsOwners headless;
  EXPECT_TRUE(headless.settings().extensions().ReloadCommands().ok());
}

// The skills page's refusals, a reload without a session or during a turn, a student
// root it may not drop and a bad skill name, are said in the interface's language.
TEST_F(SkillModesTest, TheSkillsPagesRefusalsAreSaidInTheInterfacesLanguage) {
  WriteUser("");
  MakeApp();
  struct Row {
    const i18n::Messages& language;
    std::string no_session, busy, managed, bad_name;
  };
  const Row rows[] = {
      {i18n::English(), "no active session", "wait for the current turn to finish, then retry",
       "managed student Skill roots cannot be removed", "invalid Skill name \"bad name\""},
      {i18n::SimplifiedChinese(), "没有活动的会话", "请等当前回合结束后再重试", "学生模式管理的 skill 目录不能移除",
       "skill 名称 \"bad name\" 无效"},
      {i18n::TraditionalChinese(), "沒有使用中的工作階段", "請等目前回合結束後再重試", "學生模式管理的 skill 目錄不能移除",
       "skill 名稱 \"bad name\" 無效"},
  };
  for (const Row& r : rows) {
    i18n::testing::ScopedInterface language(r.language);
    EXPECT_EQ(CallError("ReloadCommands", Json::array()), r.no_session);
  }
  auto tab = StudentTab("s1");
  auto [global, project] = ManagedSkillProfileRoots(DesktopSkillProfilesStateRoot(), work_.path(), "student");
  ASSERT_FALSE(global.empty());
  for (const Row& r : rows) {
    i18n::testing::ScopedInterface language(r.language);
    EXPECT_EQ(CallError("RemoveSkillPath", Json::array({global})), r.managed);
    EXPECT_EQ(CallError("SetSkillEnabled", Json::array({" bad name ", false})), r.bad_name);
  }
  MakeBusy(tab);
  for (const Row& r : rows) {
    i18n::testing::ScopedInterface language(r.language);
    EXPECT_EQ(CallError("ReloadCommands", Json::array()), r.busy);
  }
  EndBusy(tab);
}

// Links of an untrusted workspace's command folder that lead out of it, to a file or
// to a folder, leave their commands out of a reload, which names them and says how to
// trust the workspace in the interface's language; a command inside is listed all the
// same, and nothing outside is.
TEST_F(SkillModesTest, AReloadThatLeftCommandsOutSaysWhyInTheInterfacesLanguage) {
  Trust({});
  WriteUser("");
  MakeApp();
  auto tab = OpenTab("t1");
  const std::string commands = work_.Join(".kestrune/commands");
  Put(commands + "/deploy.md", "---\ndescription: ship it\n---\nDeploy $1\n");
  const std::string outside = home_.Join("outside");
  Put(outside + "/leak.md", "---\ndescription: leaks\n---\nsecret\n");
  Put(outside + "/more/also.md", "---\ndescription: leaks too\n---\nsecret\n");
  fs::create_symlink(outside + "/leak.md", commands + "/leak.md");
  fs::create_symlink(outside + "/more", commands + "/more");
  const std::string file = fs::canonical(outside + "/leak.md").string();
  const std::string folder = fs::canonical(outside + "/more").string();
  struct Row {
    const i18n::Messages& language;
    std::string says;
  };
  const Row rows[] = {
      {i18n::English(),
       "Some custom commands were not read, as links among them lead outside the workspace, which is not trusted: " +
           commands + "/leak.md leads to " + file + "; " + commands + "/more leads to " + folder +
           ". To read them, trust the workspace: run /hooks trust in it, or trust it on the hooks page of the "
           "settings."},
      {i18n::SimplifiedChinese(),
       "部分自定义命令未被读取，因为其中的链接指向工作区之外，而该工作区不受信任：" + commands + "/leak.md 指向 " +
           file + "；" + commands + "/more 指向 " + folder +
           "。如要读取它们，请信任该工作区：在其中运行 /hooks trust，或在设置的“hooks”页面中信任它。"},
      {i18n::TraditionalChinese(),
       "部分自訂命令未被讀取，因為其中的連結指向工作區之外，而該工作區不受信任：" + commands + "/leak.md 指向 " +
           file + "；" + commands + "/more 指向 " + folder +
           "。如要讀取它們，請信任該工作區：在其中執行 /hooks trust，或在設定的「hooks」頁面中信任它。"},
  };
  for (const Row& r : rows) {
    i18n::testing::ScopedInterface language(r.language);
    EXPECT_EQ(CallError("ReloadCommands", Json::array()), r.says);
  }
  std::vector<std::string> listed;
  const Json cmds = *Call("Commands");
  for (const auto& c : cmds)
    if (c["kind"] == "custom") listed.push_back(c["name"].get<std::string>());
  EXPECT_EQ(listed, std::vector<std::string>{"deploy"});
}

// Command files whose reads fail (as root no file mode denies a read; a link to a file
// whose reads fail does) leave their commands out of a reload in a trusted workspace:
// the page reads which files and why in the interface's language, with the words'
// three forms, so a notice of it turns with the language; the other command is listed.
TEST_F(SkillModesTest, AReloadThatCouldNotReadCommandFilesSaysWhyInEachLanguage) {
  Trust({work_.path()});
  WriteUser("");
  MakeApp();
  auto tab = OpenTab("t1");
  const std::string commands = work_.Join(".kestrune/commands");
  Put(commands + "/deploy.md", "---\ndescription: ship it\n---\nDeploy $1\n");
  const std::string bad = commands + "/bad.md";
  fs::create_symlink("/proc/self/mem", bad);
  const Json forms{{"en", "Some custom commands could not be read: " + bad + " (input/output error)"},
                   {"zh", "部分自定义命令无法读取：" + bad + "（输入/输出错误）"},
                   {"zh-TW", "部分自訂命令無法讀取：" + bad + "（輸入/輸出錯誤）"}};
  const std::pair<const char*, const i18n::Messages*> languages[] = {
      {"en", &i18n::English()}, {"zh", &i18n::SimplifiedChinese()}, {"zh-TW", &i18n::TraditionalChinese()}};
  for (const auto& [language, messages] : languages) {
    i18n::testing::ScopedInterface in(*messages);
    const Json reply = Json::parse(
        shell::Dispatch(methods_, Context::Background(), R"({"name":"ReloadCommands","args":[]})"));
    EXPECT_EQ(reply.value("error", ""), forms[language]) << language;
    EXPECT_EQ(reply.value("forms", Json()), forms) << language;
  }
  std::vector<std::string> listed;
  const Json cmds = *Call("Commands");
  for (const auto& c : cmds)
    if (c["kind"] == "custom") listed.push_back(c["name"].get<std::string>());
  EXPECT_EQ(listed, std::vector<std::string>{"deploy"});
}

// Adding a root, disabling and enabling a skill, each through the page, change what
// the model is told on the next turn of the active tab.
TEST_F(SkillModesTest, ASkillChangeReachesTheNextTurnsSystemPrompt) {
  WriteUser("");
  MakeApp();
  auto tab = OpenTab("t1");
  const std::string dir = home_.Join("turn-skills");
  WriteSkill(dir, "quokka-helper", "answers questions about quokkas");
  auto next_prompt = [&] {
    auto [t, ctrl] = app_->tab_registry().TabAndCtrlByID("");
    if (!ctrl) return std::string("<no controller>");
    server_.Push(boot::testing::TextReply("ok"));
    Error err = ctrl->RunTurn(Context::Background(), "hello");
    EXPECT_TRUE(err.ok()) << err.Text();
    auto got = server_.received();
    return got.empty() ? std::string() : got.back().body;
  };
  EXPECT_EQ(next_prompt().find("quokka-helper"), std::string::npos);
  ASSERT_EQ(CallError("AddSkillPath", Json::array({dir})), "");
  EXPECT_NE(next_prompt().find("quokka-helper"), std::string::npos);
  ASSERT_EQ(CallError("SetSkillEnabled", Json::array({"quokka-helper", false})), "");
  EXPECT_EQ(next_prompt().find("quokka-helper"), std::string::npos);
  ASSERT_EQ(CallError("SetSkillEnabled", Json::array({"quokka-helper", true})), "");
  EXPECT_NE(next_prompt().find("quokka-helper"), std::string::npos);
}

}  // namespace
}  // namespace kestrune::desktop::testing
