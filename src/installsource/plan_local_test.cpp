/*
 * Exercises planning for sources on the local disk: real files go into temporary folders, the tool
 * plans them, and the JSON reply or error text is compared. The fixture's helpers build the source
 * tree under src_, while ws_ and home_ stand for the workspace and home given to the tool. No
 * request here sets apply, so the checks concern the proposed actions, their order, their risk and
 * the warnings. Where an error is expected, Execute is called directly so that its err can be
 * read.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/filepath.h"
#include "base/strings.h"
#include "installsource/errors.h"
#include "installsource/test_util.h"

namespace kestrune::installsource {
namespace {

using fileutil::testing::TempDir;
using fileutil::testing::WriteFileOrDie;

// Three separate folders keep the source outside both workspace and home, which the link risk
// check in WhatAFileIs depends on. googletest builds a new fixture for each test, so files never
// carry over from one to the next.
class PlanLocalTest : public ::testing::Test {
 protected:
  std::shared_ptr<detail::installSourceTool> Tool(
      std::optional<skill::RuntimeProfile> profile = std::nullopt) {
    return testing::ProfiledTool(ws_.path(), home_.path(), std::move(profile));
  }
  // The path is relative to src_, and the skill's name is given apart from it, so the two may
  // differ: "b/SKILL.md" holds the skill "b-skill".
  void Skill(const std::string& rel, const std::string& name) {
    mkdirs(filepath::Dir(rel));
    WriteFileOrDie(src_.Join(rel), testing::SkillText(name));
  }
  // Makes one level at a time, since mkdir does not create parents: "group/a" gives src_/group,
  // then src_/group/a. The result of mkdir is ignored, so a folder that an earlier call made is
  // simply reused.
  void mkdirs(const std::string& rel) {
    std::string dir = src_.path();
    for (const auto& part : strings::Split(rel, "/")) {
      // A file at the top, such as "notes.md", has "." as its folder, and nothing needs making for
      // it.
      if (part == "." || part.empty()) continue;
      dir += "/" + part;
      mkdir(dir.c_str(), 0700);
    }
  }
  // An action without the key yields an empty string, so positions in the result still match
  // positions in the actions.
  static std::vector<std::string> Field(const Json& r, const std::string& key) {
    std::vector<std::string> out;
    for (const Json& a : r["actions"]) out.push_back(a.value(key, ""));
    return out;
  }

  TempDir ws_, home_, src_;
};

TEST_F(PlanLocalTest, SingleSkillFolderIsCopiedAfterThePluginAttempt) {
  Skill("deploy/SKILL.md", "deploy");
  Skill("deploy/nested/SKILL.md", "nested");  // below a skill folder: part of it
  Json r = testing::Call(*Tool(), {{"source", src_.Join("deploy")}});
  ASSERT_EQ(r["actions"].size(), 1u) << r.dump();
  const Json& a = r["actions"][0];
  EXPECT_EQ(a["action"], "copy_skill");
  EXPECT_EQ(a["name"], "deploy");
  EXPECT_EQ(a["riskLevel"], "medium");
  EXPECT_EQ(a["riskReasons"], Json::array({"copy of a directory"}));
  EXPECT_EQ(a["scope"], "project");
  EXPECT_EQ(a["canonicalPath"], ws_.Join(".kestrune/skills/deploy/SKILL.md"));
  EXPECT_EQ(a["layout"], "canonical_dir");
  ASSERT_FALSE(r["warnings"].empty());
  // No kind was given, so the plugin reading was tried first; its failure is kept as the first
  // warning and does not stop the skill from being planned.
  EXPECT_EQ(
      r["warnings"][0],
      "install_source: no installable manifest: no kestrune-plugin.json or .codex-plugin/plugin.json found");

  // The plan is bound to every file the copy would install, not only to SKILL.md.
  WriteFileOrDie(src_.Join("deploy/run.sh"), "echo one\n");
  // Both versions of run.sh are nine bytes long, so an id built from names and sizes alone would
  // not change between these two plans.
  const Json first = testing::Call(*Tool(), {{"source", src_.Join("deploy")}});
  WriteFileOrDie(src_.Join("deploy/run.sh"), "echo two\n");
  const Json second = testing::Call(*Tool(), {{"source", src_.Join("deploy")}});
  EXPECT_EQ(first["actions"], second["actions"]);
  EXPECT_NE(first["planId"], second["planId"]);

  Json named = testing::Call(
      *Tool(), {{"source", src_.Join("deploy/SKILL.md")}, {"name", "Ship It"}, {"mode", "register"}});
  // Registering takes the folder that contains the skill's folder: src_/deploy/SKILL.md belongs to
  // src_/deploy, so the root is src_. The requested name replaces "deploy" in the list.
  EXPECT_EQ(named["actions"][0]["action"], "register_skill_root");
  EXPECT_EQ(named["actions"][0]["target"], src_.path());
  EXPECT_EQ(named["actions"][0]["skills"], Json::array({"Ship It"}));
}

TEST_F(PlanLocalTest, ServersComeBeforeSkillRoots) {
  WriteFileOrDie(src_.Join(".mcp.json"), R"({"mcpServers":{"zz":{"command":"zz-server"}}})");
  Skill("b/SKILL.md", "b-skill");
  Skill("group/a/SKILL.md", "a-skill");
  Skill("notes.md", "notes");
  Json r = testing::Call(*Tool(), {{"source", src_.path()}});
  EXPECT_EQ(Field(r, "action"),
            (std::vector<std::string>{"install_mcp_server", "register_skill_root", "register_skill_root"}));
  EXPECT_EQ(Field(r, "target")[1], src_.path());
  // Three skills make two roots because they are grouped by containing folder: the folder b and
  // the file notes.md both lie directly in src_, while a lies in src_/group.
  EXPECT_EQ(r["actions"][1]["skills"], Json::array({"b-skill", "notes"}));
  EXPECT_EQ(r["actions"][2]["target"], src_.Join("group"));

  // A broken file leaves no trace for "auto", not even the notes made before it broke.
  WriteFileOrDie(src_.Join(".mcp.json"), R"({"mcpServers":{"a":{"command":"x","tier":"slow"},"b":{}}})");
  Json broken = testing::Call(*Tool(), {{"source", src_.path()}});
  EXPECT_EQ(Field(broken, "action"),
            (std::vector<std::string>{"register_skill_root", "register_skill_root"}));
  EXPECT_EQ(broken["warnings"].size(), 1u) << broken["warnings"].dump();  // the plugin attempt's
  // With kind "mcp" stated, the failure that "auto" passed over becomes the error of the call.
  // Server "a" has a command, yet the bad "b" rejects the file as a whole.
  auto strict_mcp =
      Tool()->Execute(Context::Background(), MustMarshal(Json{{"source", src_.path()}, {"kind", "mcp"}}));
  EXPECT_EQ(strict_mcp.err.Text(),
            "install_source: manifest did not validate: MCP server \"b\" is stdio but has no command");

  // The student profile copies every skill instead, and refuses links before reading.
  skill::RuntimeProfile student;
  // The spaces around the key check that it is trimmed before use: the action must report
  // "student".
  student.key = " student ";
  Json copied = testing::Call(*Tool(student), {{"source", src_.path()}, {"kind", "skill"}});
  EXPECT_EQ(Field(copied, "action"), (std::vector<std::string>{"copy_skill", "copy_skill", "copy_skill"}));
  EXPECT_EQ(copied["actions"][0]["profile"], "student");
  // The unclosed bracket would make reading the skill fail with an error of its own, so receiving
  // the profile's error proves that the mode was checked first.
  WriteFileOrDie(src_.Join("b/SKILL.md"), "---\nname: [unclosed\n---\n");
  auto link = Tool(student)->Execute(
      Context::Background(),
      MustMarshal(Json{{"source", src_.Join("b")}, {"mode", "link"}, {"kind", "skill"}}));
  EXPECT_EQ(link.err.Text(),
            "install_source: kind does not match source: student Skill profiles require copy mode; links and "
            "registered shared roots are not allowed");
}

TEST_F(PlanLocalTest, WhatAFileIs) {
  // Mode 0755 makes the Markdown file executable, so one file qualifies both as a server to run
  // and as a skill, with the server planned first.
  WriteFileOrDie(src_.Join("tool.md"), testing::SkillText("tool"), 0755);
  Json both = testing::Call(*Tool(), {{"source", src_.Join("tool.md")}});
  EXPECT_EQ(Field(both, "action"), (std::vector<std::string>{"install_mcp_server", "copy_skill"}));
  // Copying a lone file rates "low", where copying the folder in the first test rated "medium".
  EXPECT_EQ(both["actions"][1]["riskLevel"], "low");

  // Only the exact name is an MCP JSON file.
  WriteFileOrDie(src_.Join(".MCP.json"), R"({"mcpServers":{"x":{"command":"x"}}})");
  // The content has the same shape as the .mcp.json that plans a server in the test before, so the
  // refusal can only come from the letter case of the name.
  auto other_case =
      Tool()->Execute(Context::Background(), MustMarshal(Json{{"source", src_.Join(".MCP.json")}}));
  EXPECT_TRUE(other_case.err.Is(kErrNoManifest)) << other_case.err.Text() << other_case.text;

  auto plugin_file = Tool()->Execute(Context::Background(),
                                     MustMarshal(Json{{"source", src_.Join("tool.md")}, {"kind", "plugin"}}));
  EXPECT_EQ(plugin_file.err.Text(),
            "install_source: no installable manifest: no installable MCP server, skill, or "
            "plugin package found at " +
                src_.Join("tool.md"));
  // Stating kind "skill" for the same file changes the kind of error: a mismatch with the request
  // instead of no manifest.
  auto not_markdown = Tool()->Execute(
      Context::Background(), MustMarshal(Json{{"source", src_.Join(".MCP.json")}, {"kind", "skill"}}));
  EXPECT_EQ(
      not_markdown.err.Text(),
      "install_source: kind does not match source: not a markdown skill file: " + src_.Join(".MCP.json"));

  // A link into a foreign absolute path is the riskiest kind of skill install.
  Json linked =
      testing::Call(*Tool(), {{"source", src_.Join("tool.md")}, {"mode", "link"}, {"kind", "skill"}});
  // The same file was "low" as a copy. As a link it points into src_, which is outside both ws_
  // and home_, and that adds the second reason.
  EXPECT_EQ(linked["actions"][0]["riskLevel"], "high");
  EXPECT_EQ(linked["actions"][0]["riskReasons"],
            Json::array({"symlink to a foreign path",
                         "link target is an absolute path outside the project or home root"}));
}

TEST_F(PlanLocalTest, MissingSourcesAndPackages) {
  auto missing = Tool()->Execute(Context::Background(), MustMarshal(Json{{"source", "./nothing here"}}));
  EXPECT_EQ(missing.err.Text(),
            "install_source: source is not readable: source \"./nothing here\" is not a readable "
            "local path, URL, or supported package name");
  // An existing path wins over a package name spelled the same.
  mkdir(ws_.Join("some-pkg").c_str(), 0700);
  WriteFileOrDie(ws_.Join("some-pkg/SKILL.md"), testing::SkillText("some-pkg"));
  // A bare name is looked up in the workspace, which is why the folder was made in ws_ and not in
  // src_.
  Json local = testing::Call(*Tool(), {{"source", "some-pkg"}});
  EXPECT_EQ(Field(local, "action"), (std::vector<std::string>{"copy_skill"}));
  // Nothing on disk is called other-pkg, so the name is taken for a package and planned as an npx
  // command.
  Json pkg = testing::Call(*Tool(), {{"source", "other-pkg"}});
  EXPECT_EQ(pkg["actions"][0]["command"], "npx");
  // Asking for a skill rules out the package reading, and the same name then counts as an
  // unreadable source.
  auto skill_only =
      Tool()->Execute(Context::Background(), MustMarshal(Json{{"source", "other-pkg"}, {"kind", "skill"}}));
  EXPECT_TRUE(skill_only.err.Is(kErrNotReadable)) << skill_only.err.Text();
}

}  // namespace
}  // namespace kestrune::installsource
