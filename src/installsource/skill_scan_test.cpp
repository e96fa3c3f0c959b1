#include "installsource/skill_scan.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/filepath.h"
#include "base/strings.h"
#include "fileutil/test_util.h"
#include "installsource/errors.h"

namespace kestrune::installsource {
namespace {

using fileutil::testing::TempDir;
using fileutil::testing::WriteFileOrDie;

void Skill(const TempDir& root, const std::string& rel, const std::string& name) {
  std::string dir = root.path();
  for (const auto& part : strings::Split(filepath::Dir(rel), "/")) {
    if (part == ".") continue;
    dir += "/" + part;
    mkdir(dir.c_str(), 0700);
  }
  WriteFileOrDie(root.Join(rel), "---\nname: " + name + "\ndescription: d\n---\nbody\n");
}

TEST(ScanSkillRoot, WhatCountsAsASkill) {
  TempDir root, outside;
  Skill(root, "SKILL.md", "top");            // the scanned folder's own SKILL.md is none
  Skill(root, "zeta/SKILL.md", "zeta");      // a skill folder
  Skill(root, "notes.md", "notes");          // a flat markdown skill
  Skill(root, "a/b/c/SKILL.md", "deep3");    // three levels down is still walked
  Skill(root, "a/b/c/d/SKILL.md", "deep4");  // four is not
  Skill(root, ".GIT/x/SKILL.md", "ingit");
  Skill(outside, "linked/SKILL.md", "linked");
  ASSERT_EQ(symlink(outside.Join("linked").c_str(), root.Join("linked").c_str()), 0);
  WriteFileOrDie(root.Join("broken.md"), "---\nname: [a list\n---\n");
  auto found = scanSkillRoot(root.path(), false);
  ASSERT_TRUE(found.has_value()) << found.error().Text();
  std::vector<std::string> names;
  for (const auto& c : *found) names.push_back(c.name);
  EXPECT_EQ(names, (std::vector<std::string>{"deep3", "notes", "zeta"}));
  EXPECT_TRUE((*found)[2].is_dir);
  EXPECT_EQ((*found)[2].source_path, root.Join("zeta"));
  EXPECT_EQ((*found)[1].root_path, root.path());
}

TEST(ScanSkillRoot, LimitAndValidation) {
  TempDir root;
  for (int i = 0; i < 200; ++i)
    Skill(root, "s" + std::to_string(1000 + i) + ".md", "s" + std::to_string(1000 + i));
  ASSERT_TRUE(scanSkillRoot(root.path(), true).has_value());
  WriteFileOrDie(root.Join("z-extra.txt"), "not markdown, but a file met after the 200th skill");
  auto over = scanSkillRoot(root.path(), true);
  ASSERT_FALSE(over.has_value());
  EXPECT_TRUE(over.error().Is(kErrInvalidManifest));
  EXPECT_EQ(over.error().Text(), "install_source: manifest did not validate: too many skills under " +
                                     root.path() + "; limit is 200");

  auto crlf = parseSkillContent(
      "\xEF\xBB\xBF---\r\nname: x\r\ndescription: two\r\n  lines\r\n---\r\nbody\r\n", "f", "src", true);
  ASSERT_TRUE(crlf.has_value()) << crlf.error().Text();
  EXPECT_EQ(crlf->content, "---\nname: x\ndescription: two\n  lines\n---\nbody\n");
  EXPECT_EQ(crlf->description, "two lines");
  auto bare = parseSkillContent("just text", "fallback", "src", true);
  EXPECT_EQ(bare.error().Text(),
            "install_source: manifest did not validate: skill \"fallback\" at src is missing description "
            "frontmatter");
  EXPECT_TRUE(parseSkillContent("just text", "fallback", "src", false).has_value());
  EXPECT_FALSE(parseSkillContent("x", "-bad", "src", false).has_value());
}

}  // namespace
}  // namespace kestrune::installsource
