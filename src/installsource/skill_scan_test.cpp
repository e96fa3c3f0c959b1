/*
 * Tests the folder walk and the parsing of skill texts. The scan tests lay out real folders, files
 * and a link in temporary directories and compare the sorted names that come back. The parse tests
 * feed texts directly, first for accepted values and refusals, then for how one refusal reads in
 * each interface language while the error's own text stays English.
 */
#include "installsource/skill_scan.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/filepath.h"
#include "base/strings.h"
#include "fileutil/test_util.h"
#include "i18n/messages.h"
#include "i18n/said_forms.h"
#include "i18n/testing.h"
#include "installsource/errors.h"

namespace kestrune::installsource {
namespace {

using fileutil::testing::TempDir;
using fileutil::testing::WriteFileOrDie;

// Writes a valid skill at rel, making its parent folders one level at a time, since mkdir creates
// only the last step of a path.
void Skill(const TempDir& root, const std::string& rel, const std::string& name) {
  std::string dir = root.path();
  for (const auto& part : strings::Split(filepath::Dir(rel), "/")) {
    // The parent of a bare file name like notes.md is ".", which needs no folder.
    if (part == ".") continue;
    dir += "/" + part;
    // The result is ignored because the folder may exist already, as a/b/c does when the fourth
    // level is added. A real failure shows when the file is written.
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
  // Upper case on purpose: the folder name is compared without regard to case.
  Skill(root, ".GIT/x/SKILL.md", "ingit");
  Skill(outside, "linked/SKILL.md", "linked");
  // The link's target holds a valid skill, so its absence from the result shows that links are not
  // followed.
  ASSERT_EQ(symlink(outside.Join("linked").c_str(), root.Join("linked").c_str()), 0);
  // A list where the name should be text does not validate; the scan must still succeed without
  // this file.
  WriteFileOrDie(root.Join("broken.md"), "---\nname: [a list\n---\n");
  auto found = scanSkillRoot(root.path(), false);
  ASSERT_TRUE(found.has_value()) << found.error().Text();
  std::vector<std::string> names;
  for (const auto& c : *found) names.push_back(c.name);
  EXPECT_EQ(names, (std::vector<std::string>{"deep3", "notes", "zeta"}));
  // The indexes rely on the sorted order checked above: 2 is zeta, a folder skill whose source is
  // the folder, and 1 is notes, a flat file whose root is the scanned folder.
  EXPECT_TRUE((*found)[2].is_dir);
  EXPECT_EQ((*found)[2].source_path, root.Join("zeta"));
  EXPECT_EQ((*found)[1].root_path, root.path());
}

TEST(ScanSkillRoot, LimitAndValidation) {
  TempDir root;
  // Starting at 1000 keeps all numbers at four digits, so s1000 to s1199 sort the same as text and
  // as numbers.
  for (int i = 0; i < 200; ++i)
    Skill(root, "s" + std::to_string(1000 + i) + ".md", "s" + std::to_string(1000 + i));
  // Exactly 200 skills are within the limit.
  ASSERT_TRUE(scanSkillRoot(root.path(), true).has_value());
  // The name sorts after s1199.md, so a sorted listing meets it last. Met earlier it would just be
  // skipped as not being markdown.
  WriteFileOrDie(root.Join("z-extra.txt"), "not markdown, but a file met after the 200th skill");
  auto over = scanSkillRoot(root.path(), true);
  ASSERT_FALSE(over.has_value());
  EXPECT_TRUE(over.error().Is(kErrInvalidManifest));
  EXPECT_EQ(over.error().Text(), "install_source: manifest did not validate: too many skills under " +
                                     root.path() + "; limit is 200");

  // The description runs over two lines: the content keeps its line break, with CRLF turned to LF,
  // while the description is joined to "two lines".
  auto crlf = parseSkillContent(
      "\xEF\xBB\xBF---\r\nname: x\r\ndescription: two\r\n  lines\r\n---\r\nbody\r\n", "f", "src", true);
  ASSERT_TRUE(crlf.has_value()) << crlf.error().Text();
  EXPECT_EQ(crlf->content, "---\nname: x\ndescription: two\n  lines\n---\nbody\n");
  EXPECT_EQ(crlf->description, "two lines");
  // Without frontmatter the fallback becomes the name, so the strict refusal is about the
  // description and already quotes that name.
  auto bare = parseSkillContent("just text", "fallback", "src", true);
  EXPECT_EQ(bare.error().Text(),
            "install_source: manifest did not validate: skill \"fallback\" at src is missing description "
            "frontmatter");
  EXPECT_TRUE(parseSkillContent("just text", "fallback", "src", false).has_value());
  // The fallback name has to pass the same check as one from the frontmatter.
  EXPECT_FALSE(parseSkillContent("x", "-bad", "src", false).has_value());
}

// A row with an err text must be refused, and its name and description columns are then not
// compared. An err of "*" stands for a YAML failure, checked only up to the reader's own detail.
// The other rows must parse to exactly the name and description given.
TEST(ParseSkillContent, WhatIsReadFromTheFrontmatter) {
  const std::string plain = "---\nname: x\ndescription: one\n---\nbody\n";
  struct Case {
    std::string what, text;
    bool strict;
    std::string name, description, err;  // err: the text after the kind's
  } cases[] = {
      {"plain", plain, true, "x", "one", ""},
      {"byte-order mark and CRLF", "\xEF\xBB\xBF---\r\nname: x\r\ndescription: one\r\n---\r\nbody\r\n", true,
       "x", "one", ""},
      {"nested description", "---\nname: x\nmetadata:\n  description: deep\n---\nbody\n", true, "x", "deep",
       ""},
      {"upper-case keys", "---\nNAME: y\nDescription: loud\n---\nbody\n", true, "y", "loud", ""},
      {"folded lines", "---\nname: x\ndescription: >\n  one\n  two\n\n  three\n---\nbody\n", true, "x",
       "one two three", ""},
      {"fallback name", "---\ndescription: d\n---\nbody\n", true, "fallback", "d", ""},
      {"no frontmatter, strict", "just text", true, "", "",
       "skill \"fallback\" at src is missing description frontmatter"},
      {"no frontmatter, not strict", "just text", false, "fallback", "", ""},
      {"empty body", "---\nname: x\ndescription: d\n---\n  \n", true, "", "",
       "skill \"x\" at src has an empty body"},
      {"bad name", "---\nname: -x\ndescription: d\n---\nbody\n", false, "", "",
       "skill \"-x\" at src has an invalid name"},
      {"a list for the name", "---\nname: [a, b]\n---\nbody\n", false, "", "", "*"},
  };
  for (const auto& c : cases) {
    auto got = parseSkillContent(c.text, "fallback", "src", c.strict);
    if (!c.err.empty()) {
      ASSERT_FALSE(got.has_value()) << c.what;
      EXPECT_TRUE(got.error().Is(kErrInvalidManifest)) << c.what;
      // Only the fixed start is compared here; the YAML reader's wording after it is covered by
      // the language test below.
      if (c.err == "*") {
        EXPECT_TRUE(got.error().Text().starts_with(
            "install_source: manifest did not validate: skill frontmatter at src is invalid YAML: "))
            << got.error().Text();
      } else {
        EXPECT_EQ(got.error().Text(), "install_source: manifest did not validate: " + c.err) << c.what;
      }
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.what << ": " << got.error().Text();
    EXPECT_EQ(got->name, c.name) << c.what;
    EXPECT_EQ(got->description, c.description) << c.what;
  }
  // Index 1 is the row with the byte-order mark and CRLF, so rows must not be put before it. Its
  // content has to equal the plain text byte for byte.
  auto marked = parseSkillContent(cases[1].text, "f", "src", true);
  ASSERT_TRUE(marked.has_value());
  EXPECT_EQ(marked->content, plain);
}

// A skill whose header a person got wrong, in an interface in Chinese: the refusal, the
// skill's file and what is wrong with its header are each said in that language (where
// the reader stopped, counted in the file; what a member should hold and what it held),
// the path as it was named; the model and the log keep the English byte for byte.
TEST(ParseSkillContent, ABrokenHeaderIsSaidInThePersonsLanguage) {
  struct Case {
    const char* what;
    std::string text, en_tail, zh_tail, tw_tail;
  } cases[] = {
      {"an open quote on the third line", "---\nname: x\ndescription: \"open\n---\nbody\n",
       "yaml: yaml-cpp: error at line 2, column 19: illegal EOF in scalar",
       "前置信息不是有效的 YAML（第 3 行第 19 列）", "前置資訊不是有效的 YAML（第 3 行第 19 欄）"},
      {"a key indented under a text", "---\nname: a\n  bad: b\n---\nbody\n",
       "yaml: yaml-cpp: error at line 2, column 6: illegal map value",
       "前置信息不是有效的 YAML（第 3 行第 6 列）", "前置資訊不是有效的 YAML（第 3 行第 6 欄）"},
      {"a list for the name", "---\nname: [a, b]\n---\nbody\n",
       R"(yaml: cannot unmarshal array into field "name" of type string)",
       R"(前置信息中 "name" 的值应为文本，实际是列表)", R"(前置資訊中 "name" 的值應為文字，實際是清單)"},
      {"a header that is a list", "---\n- a\n- b\n---\nbody\n", "yaml: cannot unmarshal array into a record",
       "前置信息应为“键: 值”的形式，实际是列表", "前置資訊應為「鍵: 值」的形式，實際是清單"},
  };
  // The space in the path shows that it is carried into each message unchanged, without quoting or
  // escaping.
  const std::string path = "/tmp/skills src/SKILL.md";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = parseSkillContent(c.text, "fallback", path, false);
    // Refused even though strict is false: a broken header is an error in both modes.
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Is(kErrInvalidManifest));
    EXPECT_EQ(got.error().Text(), "install_source: manifest did not validate: skill frontmatter at " + path +
                                      " is invalid YAML: " + c.en_tail);
    // For English the expected text is the error's own, so saying it for a person must change
    // nothing there.
    const std::pair<const i18n::Messages*, std::string> languages[] = {
        {&i18n::English(), got.error().Text()},
        {&i18n::SimplifiedChinese(),
         "清单未通过校验：skill 文件 " + path + " 的前置信息无法读取：" + c.zh_tail},
        {&i18n::TraditionalChinese(),
         "資訊清單未通過驗證：skill 檔案 " + path + " 的前置資訊無法讀取：" + c.tw_tail},
    };
    for (const auto& [lang, want] : languages) {
      // Scoped to one pass of the loop, so each language applies to its own check only. The same
      // error object is put into words each time, without parsing the text again.
      i18n::testing::ScopedInterface said(*lang);
      EXPECT_EQ(i18n::SaidForPerson(got.error()).Text(), want);
    }
  }
}

}  // namespace
}  // namespace kestrune::installsource
