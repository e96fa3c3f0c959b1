/*
 * Runs the install tool against a fake GitHub to pin down which repository files become actions,
 * which requests are made and how skipped branches are reported. Each test fills gh_.files with
 * keys of the form owner/repo/branch/path, plans through the tool and checks the returned JSON.
 * Where the saving of requests matters, it also reads the fake's log, taking the size beforehand
 * so that only later lines count.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "base/filepath.h"
#include "base/strings.h"
#include "i18n/messages.h"
#include "i18n/testing.h"
#include "installsource/errors.h"
#include "installsource/fake_github_test.h"
#include "installsource/github.h"
#include "installsource/test_util.h"
#include "netclient/testpeers_test.h"

namespace kestrune::installsource {
namespace {

using testing::FakeGitHub;

class PlanGitHubTest : public ::testing::Test {
 protected:
  // Builds a new tool for each call over the same temporary folder and fake server, so files added
  // between two plans are seen by the second.
  std::shared_ptr<detail::installSourceTool> Tool() {
    detail::Deps deps = testing::TestDeps(ws_.path(), ws_.path());
    deps.github = gh_.Hosts();
    // Names never reach the system's resolver: the web host is only ever parsed.
    deps.resolve = [](const std::string& host) -> Result<std::vector<std::string>> {
      // Every lookup fails, so a test that tried to reach a host by name would get an error and
      // not a real network answer.
      return Fail(Error::New("lookup " + host + ": no such host"));
    };
    return testing::NewTestTool(std::move(deps));
  }
  Json Plan(const Json& args) { return testing::Call(*Tool(), args); }
  // Goes through Execute itself, because these cases are about the error it returns.
  Error PlanErr(const Json& args) { return Tool()->Execute(Context::Background(), MustMarshal(args)).err; }
  static std::vector<std::string> Names(const Json& r) {
    std::vector<std::string> out;
    for (const Json& a : r["actions"]) out.push_back(a.value("name", ""));
    return out;
  }

  fileutil::testing::TempDir ws_;
  FakeGitHub gh_;
};

// The branches a plan skipped, as a window's page reads them: the words in English, as
// the model reads them, and beside each its forms, the same in each language the plan
// is made in; the model's tool sends no forms.
TEST_F(PlanGitHubTest, TheSkippedBranchesComeWithTheirFormsForAPerson) {
  // Only master has a file, so the plan has to give up main first and leave warnings about it.
  gh_.files["o/r/master/skills/a/SKILL.md"] = testing::SkillText("alpha");
  const Json args = {{"source", "git:github.test/o/r"}, {"kind", "auto"}};
  EXPECT_FALSE(Plan(args).contains("warningForms"));
  detail::Deps deps = testing::TestDeps(ws_.path(), ws_.path());
  deps.github = gh_.Hosts();
  deps.resolve = [](const std::string& host) -> Result<std::vector<std::string>> {
    return Fail(Error::New("lookup " + host + ": no such host"));
  };
  deps.shown = true;
  auto shown = testing::NewTestTool(std::move(deps));
  Json english;
  for (const i18n::Messages* language :
       {&i18n::English(), &i18n::SimplifiedChinese(), &i18n::TraditionalChinese()}) {
    i18n::testing::ScopedInterface said(*language);
    SCOPED_TRACE(std::string(i18n::ActiveLanguage()));
    const Json r = testing::Call(*shown, args);
    EXPECT_EQ(Names(r), (std::vector<std::string>{"alpha"}));
    ASSERT_TRUE(r.contains("warningForms")) << r.dump();
    // The two lists run in parallel: the loop below pairs each warning with the forms at the same
    // index.
    ASSERT_EQ(r["warningForms"].size(), r["warnings"].size()) << r.dump();
    // The flags prove that both kinds of warning were met; without them the loop would also pass
    // if neither prefix matched.
    bool branch = false, address = false;
    for (size_t i = 0; i < r["warnings"].size(); ++i) {
      const std::string w = r["warnings"][i];
      const Json& forms = r["warningForms"][i];
      if (w.starts_with("github repo o/r@main: ")) {
        branch = true;
        EXPECT_EQ(forms["en"], w);
        EXPECT_TRUE(forms["zh"].get<std::string>().starts_with("GitHub 仓库 o/r@main：")) << forms;
        EXPECT_TRUE(forms["zh-TW"].get<std::string>().starts_with("GitHub 存放庫 o/r@main：")) << forms;
      } else if (w.starts_with(gh_.Raw("o/r/main/.mcp.json") + ": ")) {
        address = true;
        EXPECT_EQ(forms["en"], w);
        EXPECT_TRUE(forms["zh"].get<std::string>().starts_with(gh_.Raw("o/r/main/.mcp.json") + "："))
            << forms;
      }
    }
    EXPECT_TRUE(branch) << r["warnings"].dump();
    EXPECT_TRUE(address) << r["warnings"].dump();
    // The first language's forms are kept and the later ones compared with them, so forms that
    // depended on the active language would fail here.
    if (english.is_null()) english = r["warningForms"];
    EXPECT_EQ(r["warningForms"], english);
  }
}

// A repository's native manifest too large to read, beside a usable alternative one:
// the plan takes the alternative, and its warning about the native manifest's address
// says why in each language, as a window's page reads it; the model reads the English.
TEST_F(PlanGitHubTest, APluginManifestTooLargeToReadIsSaidInEachLanguage) {
  // This is 2097153 bytes, one more than the limit of 2097152 named in the expected message.
  gh_.files["o/p/main/kestrune-plugin.json"] = std::string(2 * 1024 * 1024 + 1, ' ');
  gh_.files["o/p/main/.codex-plugin/plugin.json"] = R"({"name": "pack"})";
  const std::string url = gh_.Raw("o/p/main/kestrune-plugin.json");
  const Json want{
      {"en", url + ": install_source: source is not readable: " + url + ": response exceeds 2097152 bytes"},
      {"zh", url + "：无法读取安装来源：" + url + "：答复超过了 2097152 字节"},
      {"zh-TW", url + "：無法讀取安裝來源：" + url + "：回覆超過了 2097152 位元組"}};
  detail::Deps deps = testing::TestDeps(ws_.path(), ws_.path());
  deps.github = gh_.Hosts();
  deps.resolve = [](const std::string& host) -> Result<std::vector<std::string>> {
    return Fail(Error::New("lookup " + host + ": no such host"));
  };
  deps.shown = true;
  auto shown = testing::NewTestTool(std::move(deps));
  const Json args = {{"source", "https://github.test/o/p"}, {"kind", "plugin"}};
  for (const i18n::Messages* language :
       {&i18n::English(), &i18n::SimplifiedChinese(), &i18n::TraditionalChinese()}) {
    i18n::testing::ScopedInterface said(*language);
    SCOPED_TRACE(std::string(i18n::ActiveLanguage()));
    const Json r = testing::Call(*shown, args);
    EXPECT_EQ(Names(r), (std::vector<std::string>{"pack"})) << r.dump();
    // Comparing the whole array also shows that the oversized manifest is the only thing warned
    // about.
    ASSERT_EQ(r["warnings"], Json::array({want["en"]})) << r.dump();
    EXPECT_EQ(r["warningForms"], Json::array({want})) << r.dump();
  }
}

TEST_F(PlanGitHubTest, RewriteAndBranchFallback) {
  gh_.files["o/r/master/skills/a/SKILL.md"] = testing::SkillText("alpha");
  Json r = Plan({{"source", "git:github.test/o/r"}, {"kind", "skill"}});
  EXPECT_EQ(Names(r), (std::vector<std::string>{"alpha"}));
  // The source is the raw file on master, which shows that the "git:" form was rewritten and main
  // was passed over.
  EXPECT_EQ(r["actions"][0]["source"], gh_.Raw("o/r/master/skills/a/SKILL.md"));
  EXPECT_EQ(r["actions"][0]["riskLevel"], "low");
  EXPECT_TRUE(gh_.Logged("list o/r/main/"));
  ASSERT_FALSE(r["warnings"].empty());
  // The error that closes a branch is added after the warnings of its walk, so it is the last one.
  EXPECT_TRUE(r["warnings"].back().get<std::string>().starts_with(
      "github repo o/r@main: install_source: source is not readable: "))
      << r["warnings"].dump();

  // The prefix is matched by exact case. "GIT:" is therefore read as a local path, which does not
  // exist, and the kind "skill" rules out a package.
  EXPECT_TRUE(PlanErr({{"source", "GIT:github.test/o/r"}, {"kind", "skill"}}).Is(kErrNotReadable));
  // A branch that is named is the only one tried.
  gh_.files.erase("o/r/master/skills/a/SKILL.md");
  // A skill waits on master, so a wrong fallback from the named branch would make this plan
  // succeed.
  gh_.files["o/r/master/b.md"] = testing::SkillText("beta");
  const size_t before = gh_.Log().size();
  EXPECT_TRUE(
      PlanErr({{"source", "https://github.test/o/r/tree/main"}, {"kind", "skill"}}).Is(kErrKindMismatch));
  auto log = gh_.Log();
  for (size_t i = before; i < log.size(); ++i) EXPECT_FALSE(strings::Contains(log[i], "master")) << log[i];
}

TEST_F(PlanGitHubTest, ServersAtTheStartFolderWinForAuto) {
  // Both kinds are present on main, and the expected result depends on servers being looked for
  // before skills.
  gh_.files["o/r/main/.mcp.json"] = R"({"mcpServers":{"db":{"command":"db-server"}}})";
  gh_.files["o/r/main/s/SKILL.md"] = testing::SkillText("s");
  Json r = Plan({{"source", "https://github.test/o/r"}});
  EXPECT_EQ(r["kind"], "mcp");
  EXPECT_EQ(Names(r), (std::vector<std::string>{"db"}));
  EXPECT_EQ(r["actions"][0]["source"], gh_.Raw("o/r/main/.mcp.json"));
  // A URL never counts as the project's own .mcp.json, so installScope() answers "global" for it.
  EXPECT_EQ(r["scope"], "global");

  const size_t before = gh_.Log().size();
  Json skills = Plan({{"source", "https://github.test/o/r"}, {"kind", "skill"}});
  EXPECT_EQ(Names(skills), (std::vector<std::string>{"s"}));
  auto log = gh_.Log();
  // A request for skills must not even ask for the server file.
  for (size_t i = before; i < log.size(); ++i) EXPECT_FALSE(log[i].ends_with(".mcp.json")) << log[i];
}

TEST_F(PlanGitHubTest, WhatTheWalkTakes) {
  // There is no name in the frontmatter and no folder above the file, so the skill is called after
  // the repository: "tools", without the ".git" of the address.
  gh_.files["o/tools/main/SKILL.md"] = "---\ndescription: the repository itself\n---\nbody\n";
  gh_.files["o/tools/main/b.md"] = testing::SkillText("b");
  // Ordinary Markdown that is no skill must leave no warning, unlike the broken SKILL.md below.
  gh_.files["o/tools/main/README.md"] = "# no frontmatter\n";
  gh_.files["o/tools/main/broken/SKILL.md"] = "---\nname: -bad\ndescription: x\n---\nbody\n";
  gh_.files["o/tools/main/Assets/x/SKILL.md"] = testing::SkillText("in-assets");
  gh_.files["o/tools/main/ scripts /y/SKILL.md"] = testing::SkillText("in-scripts");
  // Folder 3 is at depth 3, the last one listed; folder 4 would be depth 4 and is left out.
  gh_.files["o/tools/main/1/2/3/SKILL.md"] = testing::SkillText("three-deep");
  gh_.files["o/tools/main/1/2/3/4/SKILL.md"] = testing::SkillText("four-deep");
  Json r = Plan({{"source", "https://github.test/o/tools.git"}, {"kind", "skill"}});
  // Actions come sorted by skill name, not in the order of the walk, which would put 1/2/3 first.
  EXPECT_EQ(Names(r), (std::vector<std::string>{"b", "three-deep", "tools"}));
  EXPECT_EQ(r["warnings"], Json::array({"install_source: manifest did not validate: skill \"-bad\" at " +
                                        gh_.Raw("o/tools/main/broken/SKILL.md") + " has an invalid name"}));
  // Leaving the skills out of the result is not enough: skipped and too-deep folders must not be
  // requested either.
  for (const std::string& line : gh_.Log()) {
    EXPECT_FALSE(strings::Contains(line, "Assets") || strings::Contains(line, "scripts") ||
                 strings::Contains(line, "/4"))
        << line;
  }

  // A file's address lists that file alone (its page itself is not fetched from the
  // web host); a blob page is its raw file.
  Json file = Plan({{"source", "https://github.test/o/tools/tree/main/b.md"}});
  // The contents address of a file answers with one object instead of an array, which
  // decodeListing() turns into a list of one.
  EXPECT_EQ(Names(file), (std::vector<std::string>{"b"}));
  Json blob = Plan({{"source", "https://github.test/o/tools/blob/main/b.md"}});
  EXPECT_EQ(blob["actions"][0]["source"], gh_.Raw("o/tools/main/b.md"));
}

TEST_F(PlanGitHubTest, TwoHundredSkillsAtMost) {
  // The names run from s100 to s300, all with three digits, so sorting by text matches the numeric
  // order. That makes 201 files, and the check before the last one finds 200 skills already taken.
  for (int i = 0; i < 201; ++i)
    gh_.files["o/big/main/all/s" + std::to_string(100 + i) + ".md"] =
        testing::SkillText("s" + std::to_string(100 + i));
  gh_.files["o/big/main/few/one.md"] = testing::SkillText("one");
  Request req;
  req.kind = "skill";
  detail::GitHubRepoSource repo{"o", "big", "", ""};
  // Called directly because through the tool this error would only appear as a warning about a
  // skipped branch.
  detail::Attempt at = Tool()->planGitHubSkillRepo(Context::Background(), "main", req, repo);
  EXPECT_EQ(at.err.Text(),
            "install_source: manifest did not validate: too many skills under GitHub repo; limit is 200");
  // The limit counts what lies under the start folder, so a narrower address works in the same
  // repository.
  Json few = Plan({{"source", "https://github.test/o/big/tree/main/few"}});
  EXPECT_EQ(Names(few), (std::vector<std::string>{"one"}));
}

TEST_F(PlanGitHubTest, KindsThatStopEarly) {
  gh_.files["o/r/main/b.md"] = testing::SkillText("b");
  // The Markdown is downloaded, but the kind "mcp" does not let it be read as a skill, which leads
  // to the mismatch at the end of planDownloadedURL().
  Error mcp = PlanErr({{"source", gh_.Raw("o/r/main/b.md")}, {"kind", "mcp"}});
  EXPECT_EQ(mcp.Text(),
            "install_source: kind does not match source: downloaded URL did not contain a requested mcp "
            "install source");
  const size_t before = gh_.Log().size();
  Error plugin = PlanErr({{"source", "https://github.test/o/r"}, {"kind", "plugin"}});
  EXPECT_EQ(plugin.Text(),
            "install_source: no installable manifest: no plugin manifest found in GitHub repository o/r");
  auto log = gh_.Log();
  for (size_t i = before; i < log.size(); ++i) {
    // A plugin request looks for manifests only; it lists no folders and reads no Markdown.
    EXPECT_FALSE(log[i].starts_with("list ") || log[i].ends_with(".md")) << log[i];
  }
  // The search went on to the second default branch before giving up.
  EXPECT_TRUE(gh_.Logged("raw o/r/master/.codex-plugin/plugin.json"));

  // A package at the repository is the plan, with nothing else looked at.
  gh_.files["o/pk/master/.codex-plugin/plugin.json"] = R"({"name":"pk","version":"1.2.0"})";
  // This skill would be found if planning went on after the package.
  gh_.files["o/pk/master/s/SKILL.md"] = testing::SkillText("s");
  Json pkg = Plan({{"source", "https://github.test/o/pk"}, {"mode", "link"}});
  ASSERT_EQ(pkg["actions"].size(), 1u) << pkg.dump();
  EXPECT_EQ(pkg["actions"][0]["action"], "install_plugin_package");
  EXPECT_EQ(pkg["actions"][0]["name"], "pk");
  EXPECT_EQ(pkg["actions"][0]["version"], "1.2.0");
  EXPECT_EQ(pkg["actions"][0]["manifestKind"], "codex");
  EXPECT_EQ(pkg["actions"][0]["riskReasons"],
            Json::array({"installs a plugin package that can add skills, hooks, and MCP servers",
                         "links a plugin package from a mutable local directory"}));
  EXPECT_FALSE(gh_.Logged("list o/pk/master/"));

  // With an owner alone there is no repository to parse, and the address does not look like an MCP
  // endpoint either, so "auto" has nothing left.
  Error not_repo = PlanErr({{"source", "https://github.test/only-owner"}});
  EXPECT_TRUE(not_repo.Is(kErrKindMismatch)) << not_repo.Text();
}

}  // namespace
}  // namespace kestrune::installsource
