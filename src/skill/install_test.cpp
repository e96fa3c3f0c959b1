#include <gtest/gtest.h>

#include <filesystem>

#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "skill/test_util.h"
#include "skill/tools.h"

namespace kestrune::skill {
namespace {
namespace fs = std::filesystem;
using testing::Scratch;

std::string installErrText(const tool::ExecuteResult& r) {
  return r.err ? r.err.Text() : "(no error) " + r.text;
}

struct Installed {
  std::string name, path, scope;
};

class InstallSkill : public ::testing::Test {
 protected:
  tool::ToolPtr Tool(bool with_project = true) {
    store_ = std::make_shared<const Store>(New(t.Opts(with_project)));
    return NewInstallSkillTool(store_, [this](std::string_view n, std::string_view p, std::string_view s) {
      hooked.push_back({std::string(n), std::string(p), std::string(s)});
    });
  }
  tool::ExecuteResult Install(tool::ToolPtr tool, const Json& args) {
    return tool->Execute(Context::Background(), MustMarshal(args));
  }

  Scratch t;
  std::shared_ptr<const Store> store_;
  std::vector<Installed> hooked;
};

TEST_F(InstallSkill, ChecksInOrder) {
  auto tool = Tool(false);
  std::vector<std::pair<Json, std::string>> rows = {
      {Json{{"name", " "}, {"description", ""}}, "install_skill requires a non-empty 'name'"},
      {Json{{"name", "x"}, {"description", " \n "}},
       "install_skill requires a non-empty 'description' — it is what appears in the Skills index"},
      {Json{{"name", "x"}, {"description", "d"}, {"body", " \n"}},
       "install_skill requires a non-empty 'body' — the playbook the skill executes"},
      {Json{{"name", "x"}, {"description", "d"}, {"body", "b"}, {"scope", "project"}},
       "install_skill: scope='project' requires a workspace — use scope='global'"},
      {Json{{"name", "bad name"}, {"description", "d"}, {"body", "b"}},
       "invalid skill name \"bad name\" — use letters, digits, '_', '-', '.'"},
  };
  for (const auto& [args, want] : rows) EXPECT_EQ(installErrText(Install(tool, args)), want) << args.dump();
  EXPECT_TRUE(
      strings::HasPrefix(installErrText(tool->Execute(Context::Background(), "nope")), "invalid args: "));
  EXPECT_TRUE(hooked.empty());
  EXPECT_TRUE(strings::Contains(tool->Description(), "'global' (only option — no project workspace)"));
}

TEST_F(InstallSkill, ScopeDefaultsAndAnswer) {
  auto in_workspace = Tool(true);
  auto r =
      Install(in_workspace, Json{{"name", "deploy"}, {"description", "Ship\n  it"}, {"body", "  Step.\n\n"}});
  ASSERT_FALSE(r.err) << r.err.Text();
  std::string path = t.Work() + "/.kestrune/skills/deploy/SKILL.md";
  EXPECT_EQ(r.text,
            Sprintf(R"({"name":"deploy","note":"Callable now via run_skill({name}) or /deploy. Appears in )"
                    R"(the pinned Skills index on the next launch.","ok":true,"path":%s,"runAs":"inline",)"
                    R"("scope":"project"})",
                    MustMarshal(Json(path))));
  EXPECT_EQ(Scratch::ReadAll(path), "---\nname: \"deploy\"\ndescription: \"Ship it\"\n---\n\n  Step.\n");
  ASSERT_EQ(hooked.size(), 1u);
  EXPECT_EQ(hooked[0].path, path);
  EXPECT_EQ(hooked[0].scope, "project");
  EXPECT_EQ(store_->Read("deploy")->body, "Step.");  // callable at once

  auto again = Install(in_workspace, Json{{"name", "deploy"}, {"description", "other"}, {"body", "other"}});
  EXPECT_EQ(installErrText(again), Sprintf("skill \"deploy\" already exists at %s", path));
  EXPECT_EQ(store_->Read("deploy")->description, "Ship it");

  auto global = Install(Tool(false), Json{{"name", "g"}, {"description", "d"}, {"body", "b"}});
  ASSERT_FALSE(global.err) << global.err.Text();
  EXPECT_TRUE(fs::exists(t.Conf() + "/skills/g/SKILL.md"));
  EXPECT_EQ(ParseJson(global.text)->at("scope"), "global");
}

TEST_F(InstallSkill, RunModesAndLimitsReadBackAsGiven) {
  auto tool = Tool();
  auto cap = Install(tool, Json{{"name", "a"},
                                {"description", "d"},
                                {"body", "b"},
                                {"runAs", "Subagent"},
                                {"model", "m"},
                                {"allowedTools", {"bash"}}});
  ASSERT_FALSE(cap.err);
  EXPECT_EQ(Scratch::ReadAll(t.Work() + "/.kestrune/skills/a/SKILL.md"),
            "---\nname: \"a\"\ndescription: \"d\"\n---\n\nb\n");

  // Punctuation that means something to YAML stays text, and the limits stay.
  std::vector<std::string> descriptions = {"Deploy: build & push #1", "\"quoted\" and \\ back",
                                           "- list? [x] {y}: z", "*alias &anchor !tag %dir @at `tick`",
                                           "tab\there"};
  for (size_t i = 0; i < descriptions.size(); ++i) {
    std::string name = "sub" + std::to_string(i);
    auto r = Install(tool, Json{{"name", name},
                                {"description", descriptions[i]},
                                {"body", "Persona."},
                                {"runAs", "subagent"},
                                {"model", "prov: m#2"},
                                {"effort", "high"},
                                {"allowedTools", {" read_file ", "", "grep"}}});
    ASSERT_FALSE(r.err) << descriptions[i] << ": " << r.err.Text();
    auto s = store_->Read(name);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->description, strings::Join(strings::Fields(descriptions[i]), " "));
    EXPECT_EQ(s->run_as, "subagent") << descriptions[i];
    EXPECT_EQ(s->model, "prov: m#2");
    EXPECT_EQ(s->effort, "high");
    EXPECT_EQ(s->allowed_tools, (std::vector<std::string>{"read_file", "grep"})) << descriptions[i];
  }
  EXPECT_EQ(
      Scratch::ReadAll(t.Work() + "/.kestrune/skills/sub0/SKILL.md"),
      "---\nname: \"sub0\"\ndescription: \"Deploy: build & push #1\"\nrunAs: \"subagent\"\nmodel: \"prov: "
      "m#2\"\neffort: \"high\"\nallowed-tools: \"read_file, grep\"\n---\n\nPersona.\n");
}

TEST_F(InstallSkill, WhatCannotReadBackIsRemoved) {
  auto tool = Tool();
  auto r = Install(tool, Json{{"name", "x"},
                              {"description", "d"},
                              {"body", "b"},
                              {"runAs", "subagent"},
                              {"allowedTools", {"read_file,bash"}}});
  EXPECT_EQ(installErrText(r),
            "install_skill: skill \"x\" does not read back as given (allowedTools differs); nothing was "
            "installed");
  EXPECT_FALSE(fs::exists(t.Work() + "/.kestrune/skills/x"));
  EXPECT_TRUE(hooked.empty());
}

}  // namespace
}  // namespace kestrune::skill
