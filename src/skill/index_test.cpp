#include "skill/index.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "skill/builtins.h"
#include "textutil/graphemes.h"

namespace kestrune::skill {
namespace {

Skill named(std::string name, std::string description, bool subagent = false) {
  Skill s;
  s.name = std::move(name);
  s.description = std::move(description);
  s.run_as = std::string(subagent ? kRunSubagent : kRunInline);
  s.scope = "project";
  s.path = "/w/.kestrune/skills/" + s.name + "/SKILL.md";
  s.body = "Do the thing.";
  return s;
}

TEST(SkillIndex, LinesTagsCutsAndPlaceholder) {
  std::string long_desc(300, 'd');
  std::string line = detail::indexLine(named("deploys", long_desc, true));
  std::string prefix = "- deploys [\U0001F9EC subagent] — ";
  ASSERT_TRUE(strings::HasPrefix(line, prefix));
  std::string desc = line.substr(prefix.size());
  EXPECT_EQ(textutil::detail::countGraphemes(desc), 110);
  EXPECT_TRUE(strings::HasSuffix(desc, "…"));

  // Clusters, not bytes: a family emoji is one unit of the description.
  std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";
  std::string emoji_line = detail::indexLine(named("e", std::string(200, 'x').replace(0, 1, family)));
  EXPECT_EQ(textutil::detail::countGraphemes(emoji_line.substr(std::string("- e — ").size())), 129);

  EXPECT_EQ(detail::indexLine(named("a", "first\nsecond\n")), "- a — first second");
  EXPECT_EQ(
      detail::indexLine(named("a", " \n ")),
      "- a — (no description — frontmatter is missing a \"description:\" line; tell the user to add one)");
  EXPECT_EQ(detail::indexLine(named("fits", std::string(126, 'y'))), "- fits — " + std::string(126, 'y'));
}

TEST(SkillIndex, BuiltinLines) {
  std::vector<Skill> b = BuiltinSkills();
  std::string block = IndexBlock(b);
  EXPECT_NE(block.find("\n- explore [\U0001F9EC subagent] — Explore the codebase in an isolated subagent"),
            std::string::npos);
  EXPECT_NE(block.find("\n- init — Bootstrap or refresh this project's AGENTS.md"), std::string::npos);
  for (const Skill& s : b) EXPECT_TRUE(strings::HasSuffix(detail::indexLine(s), "…")) << s.name;
}

TEST(SkillIndex, BlockFenceAndTotalCut) {
  EXPECT_EQ(IndexBlock({}), "");
  EXPECT_EQ(ApplyIndex("prompt", {}), "prompt");

  std::string block = IndexBlock({named("a", "one"), named("b", "two", true)});
  EXPECT_TRUE(strings::HasPrefix(block, "# Skills — playbooks you can invoke\n\n"));
  EXPECT_TRUE(strings::HasSuffix(block, "\n\n```\n- a — one\n- b [\U0001F9EC subagent] — two\n```"));
  EXPECT_EQ(ApplyIndex("prompt", {named("a", "one")}), "prompt\n\n" + IndexBlock({named("a", "one")}));
  EXPECT_TRUE(strings::HasPrefix(ReadOnlyIndexBlock({named("a", "one")}),
                                 "# Skills — read-only playbooks you can invoke\n\n"));

  std::vector<Skill> many;
  std::vector<std::string> lines;
  for (int i = 0; i < 60; ++i) {
    many.push_back(named("skill-" + std::to_string(100 + i), std::string(200, 'x')));
    lines.push_back(detail::indexLine(many.back()));
  }
  std::string all = strings::Join(lines, "\n");
  size_t total = strings::RuneCount(all);
  ASSERT_GT(total, 4000u);
  std::string big = IndexBlock(many);
  std::string note = "\n… (truncated " + std::to_string(total - 4000) + " chars)\n```";
  ASSERT_TRUE(strings::HasSuffix(big, note));
  size_t start = big.find("```\n") + 4;
  std::string kept = big.substr(start, big.size() - note.size() - start);
  EXPECT_EQ(strings::RuneCount(kept), 4000u);
  EXPECT_TRUE(strings::HasPrefix(all, kept));
}

TEST(SkillRender, Goldens) {
  Skill s = named("deploy", "Ship it");
  EXPECT_EQ(
      Render("", s),
      "# Skill: deploy\n> Ship it\n(scope: project · /w/.kestrune/skills/deploy/SKILL.md)\n\nDo the thing.");
  EXPECT_EQ(
      Render("to staging", s),
      "# Skill: deploy\n> Ship it\n(scope: project · /w/.kestrune/skills/deploy/SKILL.md)\n\nDo the thing."
      "\n\nArguments: to staging");
  s.description.clear();
  EXPECT_EQ(RenderInline("x", s),
            "<skill-pin name=\"deploy\">\n# Skill: deploy\n(scope: project · "
            "/w/.kestrune/skills/deploy/SKILL.md)\n\n"
            "Do the thing.\n\nArguments: x\n</skill-pin>");
  Skill init = BuiltinSkills()[0];
  EXPECT_TRUE(strings::HasPrefix(
      Render("", init),
      "# Skill: init\n> " + init.description + "\n(scope: builtin · (builtin))\n\nThis skill is INLINED"));
}

}  // namespace
}  // namespace kestrune::skill
