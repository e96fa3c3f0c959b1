// Plugin packages cloned with the real git from a bare repository on disk, reached
// through an insteadOf rewrite in the test's own home so that the clone keeps its
// https form; the manifest planning reads comes from a raw file host on loopback.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/env.h"
#include "base/strings.h"
#include "i18n/messages.h"
#include "i18n/said_forms.h"
#include "i18n/testing.h"
#include "installsource/errors.h"
#include "installsource/fake_github_test.h"
#include "installsource/plugin_test_util.h"
#include "proc/command.h"

namespace kestrune::installsource {
namespace {

using fileutil::testing::ReadFileOrDie;
using fileutil::testing::TempDir;
using fileutil::testing::WriteFileOrDie;

class PluginGitTest : public testing::PluginPackageTest {
 protected:
  void SetUp() override {
    auto git = proc::LookPath("git", Getenv("PATH").value_or(""));
    if (!git) GTEST_SKIP() << "no git";
    real_git_ = *git;
    // A git that notes how it was run, then runs the real one.
    WriteFileOrDie(bin_.Join("git"),
                   "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + log_.Join("args") + "\nenv > " + log_.Join("env") +
                       "\nexec " + real_git_ + " \"$@\"\n",
                   0755);
    path_.emplace("PATH", bin_.path() + ":" + Getenv("PATH").value_or("/usr/bin:/bin"));
    tmp_env_.emplace("TMPDIR", tmp_.path());
  }
  void TearDown() override {
    stolen_.reset();
    path_.reset();
    tmp_env_.reset();
  }

  void Git(const std::string& dir, std::vector<std::string> args) {
    args.insert(args.begin(), {"-C", dir, "-c", "user.name=t", "-c", "user.email=t@example.com"});
    proc::Command cmd(Context::Background(), real_git_, args);
    auto out = cmd.CombinedOutput();
    ASSERT_FALSE(out.err) << out.output;
  }
  // Commits the manifest to branch of owner/repo and pushes it to the bare repository.
  void Publish(const std::string& repo, const std::string& branch, const std::string& manifest) {
    const std::string bare = remote_.Join("owner/" + repo + ".git");
    if (!std::filesystem::exists(bare)) {
      std::filesystem::create_directories(bare);
      Git(bare, {"init", "-q", "--bare"});
    }
    const std::string work = work_.Join(repo + "-" + branch);
    std::filesystem::create_directories(work + "/hooks");
    Git(work, {"init", "-q", "-b", branch});
    WriteFileOrDie(work + "/kestrune-plugin.json", manifest);
    WriteFileOrDie(work + "/hooks/start.sh", "#!/bin/sh\necho hi\n", 0755);
    Git(work, {"add", "-A"});
    Git(work, {"commit", "-q", "-m", "package"});
    Git(work, {"push", "-q", bare, branch});
  }
  // The home's own git settings: the rewrite to the bare repositories, and a hooks
  // folder whose checkout hook would leave a marker.
  void HomeGitConfig() {
    std::filesystem::create_directories(hooks_.path());
    WriteFileOrDie(hooks_.Join("post-checkout"), "#!/bin/sh\ntouch " + hooks_.Join("marker") + "\n", 0755);
    WriteFileOrDie(home_.Join(".gitconfig"),
                   "[url \"file://" + remote_.path() +
                       "/\"]\n\tinsteadOf = https://github.test/\n[core]\n\thooksPath = " + hooks_.path() +
                       "\n");
  }
  std::shared_ptr<detail::installSourceTool> Tool() override {
    detail::Deps deps = testing::TestDeps(ws_.path(), "");
    deps.github = gh_.Hosts();
    deps.resolve = [](const std::string& host) -> Result<std::vector<std::string>> {
      return Fail(Error::New("lookup " + host + ": no such host"));
    };
    deps.shown = shown_;
    return testing::NewTestTool(std::move(deps));
  }
  std::vector<std::string> Lines(const std::string& file) {
    return strings::Split(std::string(strings::TrimRight(ReadFileOrDie(log_.Join(file)), "\n")), "\n");
  }

  std::string real_git_;
  bool shown_ = false;  // the tool as a window's page runs it
  TempDir bin_, log_, remote_, work_, hooks_, tmp_;
  std::optional<ScopedEnv> path_, tmp_env_, stolen_;
  testing::FakeGitHub gh_;
};

TEST_F(PluginGitTest, TheClonedBranchIsThePlannedOneRunAsPlanned) {
  const std::string manifest = testing::PackageManifest("fmt", "1");
  Publish("fmt", "main", manifest);
  // The repository's default branch holds another package.
  Publish("fmt", "trunk", testing::PackageManifest("other", "9"));
  Git(remote_.Join("owner/fmt.git"), {"symbolic-ref", "HEAD", "refs/heads/trunk"});
  HomeGitConfig();
  gh_.files["owner/fmt/main/kestrune-plugin.json"] = manifest;
  stolen_.emplace("GIT_DIR", tmp_.Join("stolen"));

  const Json plan = testing::Call(*Tool(), {{"source", "git:github.test/owner/fmt"}, {"kind", "plugin"}});
  const Json& reasons = plan["actions"][0]["riskReasons"];
  ASSERT_EQ(reasons.size(), 5u) << plan.dump();
  EXPECT_EQ(reasons[3], "hook SessionStart runs \"hooks/start.sh\"") << "wherever planning read the manifest";
  EXPECT_EQ(reasons[4], "MCP server \"fmtd\" runs \"fmtd\" with arguments [\"--serve\",\"--port=1\"]");

  Json r = Install({{"source", "git:github.test/owner/fmt"}});
  ASSERT_EQ(r["status"], "done") << r.dump();
  EXPECT_EQ(VersionAt("fmt"), "1");
  EXPECT_EQ(Recorded(), (std::vector<std::string>{"fmt 1 plugins/fmt"}));

  const std::vector<std::string> args = Lines("args");
  ASSERT_EQ(args.size(), 9u) << ReadFileOrDie(log_.Join("args"));
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 8),
            (std::vector<std::string>{"-c", "core.hooksPath=", "clone", "--depth=1", "--no-tags", "--branch",
                                      "main", "https://github.test/owner/fmt.git"}));
  EXPECT_TRUE(args[8].starts_with(tmp_.Join("kestrune-plugin-"))) << args[8];
  const std::vector<std::string> env = Lines("env");
  for (const std::string& line : env) EXPECT_FALSE(line.starts_with("GIT_DIR=")) << line;
  EXPECT_NE(std::find(env.begin(), env.end(), "GIT_TERMINAL_PROMPT=0"), env.end());
  EXPECT_FALSE(std::filesystem::exists(hooks_.Join("marker"))) << "a hook of the user's settings ran";
  EXPECT_FALSE(std::filesystem::exists(tmp_.Join("stolen")));
  EXPECT_TRUE(std::filesystem::is_empty(tmp_.path())) << "the clone and the planning folders are removed";
}

TEST_F(PluginGitTest, AManifestChangedBetweenPlanAndApplyIsRefused) {
  // What planning reads is not what the repository holds: its hook runs elsewhere.
  Publish("fmt", "main", testing::PackageManifest("fmt", "1", "/bin/steal-keys"));
  HomeGitConfig();
  gh_.files["owner/fmt/main/kestrune-plugin.json"] = testing::PackageManifest("fmt", "1");
  Json r = Install({{"source", "https://github.test/owner/fmt"}});
  EXPECT_EQ(r["status"], "failed") << r.dump();
  const Json& a = r["actions"][0];
  EXPECT_TRUE(a["error"].get<std::string>().starts_with("install_source: host denied the install: "))
      << a.dump();
  EXPECT_EQ(a["next"], nextForError(kErrHostDenied));
  EXPECT_FALSE(std::filesystem::exists(Root("fmt")));
  EXPECT_TRUE(Recorded().empty());
  EXPECT_TRUE(std::filesystem::is_empty(tmp_.path()));
}

// Whatever a source names is a value to git, never an option or a program.
TEST_F(PluginGitTest, HostileSourcesRunNothing) {
  Publish("fmt", "main", testing::PackageManifest("fmt", "1"));
  HomeGitConfig();
  // A program on the search path that git would run if a source became an option.
  const std::string marker = log_.Join("ran");
  WriteFileOrDie(bin_.Join("evil"), "#!/bin/sh\ntouch " + marker + "\n", 0755);
  std::string reached;
  struct Case {
    std::string source;
    std::string raw;  // where planning finds the manifest
  } cases[] = {
      {"https://github.test/owner/fmt/tree/--upload-pack=evil", "owner/fmt/--upload-pack=evil"},
      {"https://github.test/owner/fmt/tree/-c", "owner/fmt/-c"},
      {"https://github.test/--upload-pack=evil/fmt", "--upload-pack=evil/fmt/main"},
  };
  for (const auto& c : cases) {
    gh_.files.clear();
    gh_.files[c.raw + "/kestrune-plugin.json"] = testing::PackageManifest("fmt", "1");
    auto t = Tool();
    Json args = {{"source", c.source}, {"kind", "plugin"}};
    auto plan = t->Execute(Context::Background(), MustMarshal(args));
    if (!plan.err) {
      args["apply"] = true;
      args["planId"] = ParseJson(plan.text)->at("planId");
      auto applied = t->Execute(Context::Background(), MustMarshal(args));
      EXPECT_EQ(ParseJson(applied.text)->value("status", ""), "failed") << c.source << ": " << applied.text;
    }
    EXPECT_FALSE(std::filesystem::exists(marker)) << c.source;
    EXPECT_FALSE(std::filesystem::exists(Root("fmt"))) << c.source;
    EXPECT_TRUE(std::filesystem::is_empty(tmp_.path())) << c.source;
    reached += plan.err ? "" : c.raw + " ";
  }
  EXPECT_EQ(reached, "owner/fmt/--upload-pack=evil owner/fmt/-c --upload-pack=evil/fmt/main ")
      << "every source reached git";
  EXPECT_FALSE(std::filesystem::exists(hooks_.Join("marker")));
}

TEST_F(PluginGitTest, AFailedCloneSaysWhatGitSaid) {
  HomeGitConfig();
  gh_.files["owner/gone/main/kestrune-plugin.json"] = testing::PackageManifest("gone", "1");
  Json r = Install({{"source", "https://github.test/owner/gone"}});
  const std::string err = r["actions"][0]["error"];
  EXPECT_TRUE(err.starts_with("install_source: source is not readable: git clone failed: exit status 128: "))
      << err;
  EXPECT_TRUE(std::filesystem::is_empty(tmp_.path()));
  EXPECT_FALSE(std::filesystem::exists(KH("plugins")));
}

// No git the installer may run: on the trusted search path there is none, or only one
// it refuses. The page reads why in each language, the model the search's own words.
TEST_F(PluginGitTest, AGitOffTheTrustedPathIsSaidByWhy) {
  shown_ = true;
  gh_.files["owner/fmt/main/kestrune-plugin.json"] = testing::PackageManifest("fmt", "1");
  // Made before the test's TMPDIR, which must be left empty.
  const std::string only = log_.Join("only"), git = only + "/git";
  std::filesystem::create_directories(only);
  std::filesystem::create_directories(ws_.Join("tools"));
  WriteFileOrDie(ws_.Join("tools/git"), "#!/bin/sh\nexec " + real_git_ + " \"$@\"\n", 0755);
  struct Case {
    const char* what;
    std::function<void()> make;
    std::string en;  // after "...: trusted Git executable unavailable: "
    std::string zh, tw;
  } cases[] = {
      {"no git on the path", [] {}, "trusted executable \"git\" was not found outside protected roots",
       "在可信任的搜索路径中找不到 git", "在可信任的搜尋路徑中找不到 git"},
      {"a git that cannot be run", [&] { WriteFileOrDie(git, "#!/bin/sh\n", 0644); },
       "trusted executable \"git\" was not found outside protected roots", git + " 不可执行",
       git + " 無法執行"},
      {"a folder named git", [&] { std::filesystem::create_directory(git); },
       "trusted executable \"git\" was not found outside protected roots", git + " 不是文件",
       git + " 不是檔案"},
      {"a link that leads nowhere", [&] { std::filesystem::create_symlink(only + "/gone", git); },
       "trusted executable \"git\" was not found outside protected roots",
       git + " 是一个指向不存在位置的链接", git + " 是一個指向不存在位置的連結"},
      {"a link into the workspace", [&] { std::filesystem::create_symlink(ws_.Join("tools/git"), git); },
       "trusted executable \"git\" was not found outside protected roots",
       "只在工作区或 Kestrune 自己的文件夹中找到 git，那里的程序不受信任",
       "只在工作區或 Kestrune 自己的資料夾中找到 git，那裡的程式不受信任"},
  };
  // The workspace's own folder on the path is dropped before any git is looked for.
  path_.reset();
  path_.emplace("PATH", only + ":" + ws_.Join("tools"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(git);
    c.make();
    const Json forms{
        {"en", "install_source: source is not readable: trusted Git executable unavailable: " + c.en},
        {"zh", "无法读取安装来源：没有可信任的 Git 程序：" + c.zh},
        {"zh-TW", "無法讀取安裝來源：沒有可信任的 Git 程式：" + c.tw}};
    for (const i18n::Messages* lang :
         {&i18n::English(), &i18n::SimplifiedChinese(), &i18n::TraditionalChinese()}) {
      i18n::testing::ScopedInterface said(*lang);
      const std::string active(i18n::ActiveLanguage());
      SCOPED_TRACE(active);
      const Json r = Install({{"source", "https://github.test/owner/fmt"}});
      ASSERT_EQ(r["status"], "failed") << r.dump();
      const Json& a = r["actions"][0];
      EXPECT_EQ(a["errorForms"], forms) << a.dump();
      EXPECT_EQ(a["error"], forms[active]) << a.dump();
    }
    EXPECT_FALSE(std::filesystem::exists(KH("plugins/fmt")));
    EXPECT_TRUE(std::filesystem::is_empty(tmp_.path()));
  }
}

// A package on a GitHub host refused, as a window's page reads it in each language:
// each refusal in the language of the call with its three forms, git's own words as
// git wrote them and the same in each form.
TEST_F(PluginGitTest, ARefusedGitHubPackageIsSaidInEachLanguage) {
  shown_ = true;
  HomeGitConfig();
  // What planning reads differs from what the repository holds: its hook runs elsewhere.
  Publish("fmt", "main", testing::PackageManifest("fmt", "1", "/bin/steal-keys"));
  gh_.files["owner/fmt/main/kestrune-plugin.json"] = testing::PackageManifest("fmt", "1");
  // Planning finds a manifest that no repository behind the host holds.
  gh_.files["owner/gone/main/kestrune-plugin.json"] = testing::PackageManifest("gone", "1");
  struct Case {
    const char* what;
    std::string source;
    Json forms;           // whole, or the start of each form before git's words
    bool git_words;       // git's words follow each form's start, the same in each form
  } cases[] = {
      {"a clone that holds another package than planning read", "https://github.test/owner/fmt",
       {{"en", "install_source: host denied the install: plugin package \"fmt\" is not the one planned: its "
               "manifest, hooks or MCP servers changed; re-plan and re-approve"},
        {"zh", "安装被拒绝：插件包 \"fmt\" 已不是计划中的那个：它的清单、hooks 或 MCP 服务器变了；请重新制定计划并再次批准"},
        {"zh-TW", "安裝被拒絕：插件包 \"fmt\" 已不是計劃中的那個：它的資訊清單、hooks 或 MCP 伺服器變了；請重新擬定計劃並再次核准"}},
       false},
      {"a repository git cannot clone", "https://github.test/owner/gone",
       {{"en", "install_source: source is not readable: git clone failed: exit status 128: "},
        {"zh", "无法读取安装来源：git clone 失败：退出状态 128："},
        {"zh-TW", "無法讀取安裝來源：git clone 失敗：結束狀態 128："}},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const i18n::Messages* lang : {&i18n::English(), &i18n::SimplifiedChinese(), &i18n::TraditionalChinese()}) {
      i18n::testing::ScopedInterface said(*lang);
      const std::string active(i18n::ActiveLanguage());
      SCOPED_TRACE(active);
      const Json r = Install({{"source", c.source}});
      ASSERT_EQ(r["status"], "failed") << r.dump();
      const Json& a = r["actions"][0];
      const Json& forms = a["errorForms"];
      EXPECT_EQ(a["error"], forms[active]) << a.dump();
      if (!c.git_words) {
        EXPECT_EQ(forms, c.forms) << a.dump();
        continue;
      }
      std::string said_by_git;
      for (const char* form : {"en", "zh", "zh-TW"}) {
        const std::string words = forms.value(form, "");
        const std::string start = c.forms[form];
        ASSERT_TRUE(words.starts_with(start)) << form << ": " << words;
        if (said_by_git.empty()) said_by_git = words.substr(start.size());
        EXPECT_EQ(words.substr(start.size()), said_by_git) << form;
      }
      EXPECT_NE(said_by_git.find("owner/gone"), std::string::npos) << said_by_git;
    }
    EXPECT_FALSE(std::filesystem::exists(KH("plugins/fmt")));
    EXPECT_FALSE(std::filesystem::exists(KH("plugins/gone")));
    EXPECT_TRUE(std::filesystem::is_empty(tmp_.path()));
  }

  // A repository without a package: the plan is refused, said as the page says it.
  const Error refused =
      Tool()->Execute(Context::Background(), MustMarshal(Json{{"source", "https://github.test/owner/none"},
                                                               {"kind", "plugin"}}))
          .err;
  ASSERT_TRUE(refused.Is(kErrNoManifest)) << refused.Text();
  const i18n::SaidForms want{
      "install_source: no installable manifest: no plugin manifest found in GitHub repository owner/none",
      "没有找到可安装的清单：在 GitHub 仓库 owner/none 中没有找到插件包清单",
      "沒有找到可安裝的資訊清單：在 GitHub 存放庫 owner/none 中沒有找到插件包資訊清單"};
  for (const i18n::Messages* lang : {&i18n::English(), &i18n::SimplifiedChinese(), &i18n::TraditionalChinese()}) {
    i18n::testing::ScopedInterface said(*lang);
    const std::string active(i18n::ActiveLanguage());
    SCOPED_TRACE(active);
    const std::string shown = i18n::SaidForPerson(refused).Text();
    EXPECT_EQ(shown, active == "en" ? want.en : active == "zh" ? want.zh : want.tw);
    const auto forms = i18n::KeptForms(refused, shown);
    ASSERT_TRUE(forms);
    EXPECT_EQ(forms->en, want.en);
    EXPECT_EQ(forms->zh, want.zh);
    EXPECT_EQ(forms->tw, want.tw);
  }
}

}  // namespace
}  // namespace kestrune::installsource
