// The page's word check (frontend/scripts/words-check.mjs), run by the real node over
// a copy of the page's sources with a file planted in it: a literal handed to a helper
// of the page's that passes it on to t(), tf(), reportFailure() or the knowledge pages'
// texts fails the check when it has no entry, however the helper is written and
// wherever it is imported, and passes when it has one; a key term said by another
// word than the program's fails it too, and so does a Chinese form left in English.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fileutil/test_util.h"
#include "proc/command.h"

namespace kestrune::frontend {
namespace {

namespace fs = std::filesystem;

class WordsCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path from(KESTRUNE_FRONTEND_DIR);
    const fs::path page = fs::path(dir_.path()) / "frontend";
    fs::create_directories(page);
    for (const char* part : {"scripts", "src", "index.html"})
      fs::copy(from / part, page / part, fs::copy_options::recursive);
    // The check reads the syntax trees with the page's own TypeScript.
    fs::create_directory_symlink(from / "node_modules", page / "node_modules");
    // It also reads the back end's texts, beside the page as in the repository.
    fs::create_directories(fs::path(dir_.path()) / "src");
    fs::copy(from / ".." / "src" / "i18n", fs::path(dir_.path()) / "src" / "i18n",
             fs::copy_options::recursive);
  }

  // A text planted in the copy, and what the check says of it: the fault it names, or
  // "" when it passes. The copy as it is passes first; each case is undone after.
  struct Planted {
    const char* name;
    const char* file;  // under the copy's root
    std::string from, to;
    std::string fault;
  };
  template <size_t N>
  void ExpectEach(const Planted (&cases)[N]) {
    {
      auto [passed, said] = Check();
      ASSERT_TRUE(passed) << "the page as it is: " << said;
    }
    for (const Planted& c : cases) {
      SCOPED_TRACE(c.name);
      const std::string path = dir_.Join(c.file);
      const std::string before = fileutil::testing::ReadFileOrDie(path);
      std::string planted = before;
      const size_t at = planted.find(c.from);
      ASSERT_NE(at, std::string::npos) << c.from;
      planted.replace(at, c.from.size(), c.to);
      fileutil::testing::WriteFileOrDie(path, planted);
      auto [passed, said] = Check();
      if (c.fault.empty()) {
        EXPECT_TRUE(passed) << said;
      } else {
        EXPECT_FALSE(passed) << said;
        EXPECT_NE(said.find(c.fault), std::string::npos) << said;
        EXPECT_NE(said.find("1 faults"), std::string::npos) << said;
      }
      fileutil::testing::WriteFileOrDie(path, before);
    }
  }
  // What the check said, and whether it passed.
  std::pair<bool, std::string> Check() {
    proc::Command node(Context::Background(), KESTRUNE_NODE, {"scripts/words-check.mjs"});
    node.dir = dir_.Join("frontend");
    auto r = node.CombinedOutput();
    return {!r.err, r.output};
  }

  void Plant(const std::string& rel, const std::string& text) {
    fileutil::testing::WriteFileOrDie(dir_.Join("frontend/src/" + rel), text);
  }

  // Rewrites the copy's file rel (from the copy's top) at the first place it holds was.
  void Edit(const std::string& rel, const std::string& was, const std::string& is) {
    std::string text = fileutil::testing::ReadFileOrDie(dir_.Join(rel));
    const size_t at = text.find(was);
    ASSERT_NE(at, std::string::npos) << rel << " holds no " << was;
    fileutil::testing::WriteFileOrDie(dir_.Join(rel), text.replace(at, was.size(), is));
  }

  fileutil::testing::TempDir dir_;
};

// A helper in each of the ways the page writes them, each given a text it says.
struct Helper {
  const char* name;
  // The planted file, with {text} where the helper is given its text.
  const char* source;
  // The helper as the check names it.
  const char* called;
};

const Helper kHelpers[] = {
    {"a const that reports a failure",
     "import { reportFailure } from \"./notices\";\n"
     "const failed = (what: string) => (err: unknown) => reportFailure(what, err);\n"
     "export function go(p: Promise<void>): void {\n  p.catch(failed(\"{text}\"));\n}\n",
     "failed"},
    {"a function that says its label through another helper",
     "import { t } from \"./settings/words\";\n"
     "function labelled(label: string): string {\n  return t(label);\n}\n"
     "function field(name: string, label: string): string {\n  return name + labelled(label);\n}\n"
     "export const shown = field(\"harbour\", \"{text}\");\n",
     "field"},
    {"a method called on this",
     "import { tf } from \"./settings/words\";\n"
     "export class Harbour {\n  private say(template: string): string {\n    return tf(template, {});\n  }\n"
     "  shown(): string {\n    return this.say(\"{text}\");\n  }\n}\n",
     "this.say"},
    {"a constructor called with new",
     "import { t } from \"./settings/words\";\n"
     "class Pier {\n  readonly title: string;\n  constructor(title: string) {\n    this.title = t(title);\n  }\n}\n"
     "export const pier = new Pier(\"{text}\");\n",
     "new Pier"},
    {"a knowledge page's helper, through kt()",
     "import { kt } from \"./words\";\n"
     "const heading = (title: string) => `# ${kt(title)}`;\n"
     "export const shown = heading(\"{text}\");\n",
     "heading"},
};

std::string Filled(std::string source, const std::string& text) {
  source.replace(source.find("{text}"), 6, text);
  return source;
}

TEST_F(WordsCheck, ALiteralAHelperPassesOnToTheCataloguesNeedsAnEntry) {
  {
    auto [passed, said] = Check();
    ASSERT_TRUE(passed) << "the page as it is: " << said;
  }
  for (const Helper& h : kHelpers) {
    SCOPED_TRACE(h.name);
    const std::string rel = std::string(h.name).find("knowledge") != std::string::npos ? "ui/knowledge/planted.ts"
                                                                                        : "ui/planted.ts";
    // Without an entry: named with its place and its helper.
    Plant(rel, Filled(h.source, "Mooring the harbour ferry"));
    auto [refused, why] = Check();
    EXPECT_FALSE(refused) << why;
    EXPECT_NE(why.find("src/" + rel + ":"), std::string::npos) << why;
    EXPECT_NE(why.find("no entry for \"Mooring the harbour ferry\" given to " + std::string(h.called) + "()"),
              std::string::npos)
        << why;
    // With one (the page's "Cancel", the knowledge pages' "Focus graph"), it passes.
    Plant(rel, Filled(h.source, std::string(h.name).find("knowledge") != std::string::npos ? "Focus graph" : "Cancel"));
    auto [passed, said] = Check();
    EXPECT_TRUE(passed) << said;
    fs::remove(dir_.Join("frontend/src/" + rel));
  }
}

// An exported helper counts in the file that imports it; a parameter that a nested
// function declares again is that function's own, and an empty text is no text.
TEST_F(WordsCheck, AnImportedHelperCountsAndAShadowedOrEmptyTextDoesNot) {
  Plant("ui/planted_helper.ts",
        "import { reportFailure } from \"./notices\";\n"
        "import { t } from \"./settings/words\";\n"
        "export function refused(what: string, err: unknown): void {\n  reportFailure(what, err);\n}\n"
        "export function own(what: string): (what: string) => string {\n  return (what: string) => t(what);\n}\n");
  Plant("ui/planted.ts",
        "import { refused as failedWith, own } from \"./planted_helper\";\n"
        "import { t } from \"./settings/words\";\n"
        "const put = (word: string) => (word ? t(word) : \"\");\n"
        "export function go(): void {\n  own(\"Not a text of the page\");\n  put(\"\");\n"
        "  failedWith(\"Anchoring the pier\", new Error(\"x\"));\n}\n");
  auto [passed, said] = Check();
  EXPECT_FALSE(passed);
  EXPECT_NE(said.find("src/ui/planted.ts:7: no entry for \"Anchoring the pier\" given to failedWith()"),
            std::string::npos)
      << said;
  EXPECT_EQ(said.find("Not a text of the page"), std::string::npos) << said;
  EXPECT_EQ(said.find("no entry for \"\""), std::string::npos) << said;
  EXPECT_NE(said.find("1 faults"), std::string::npos) << said;
}

// A literal text written straight into the window, past the catalogues, fails the
// check in each place the page writes one, and through a helper that writes what it is
// given; what goes through t(), a text of symbols alone, an address's start or a rule
// as they are typed, code, and a value a helper shows as it is, pass.
TEST_F(WordsCheck, ALiteralWrittenIntoTheWindowPastTheCataloguesFails) {
  {
    auto [passed, said] = Check();
    ASSERT_TRUE(passed) << "the page as it is: " << said;
  }
  struct Case {
    const char* name;
    const char* body;     // the planted function's body; el is an element
    const char* written;  // the fault's place, "" when it passes
  } cases[] = {
      {"a child of h()", "el.append(h(\"span\", {}, \"Harbour closed\"));", "as a child of h()"},
      {"one lone word, as a child of h()", "el.append(h(\"div\", {}, name ?? \"tool\"));",
       "as a child of h()"},
      {"the other side of a choice", "el.append(h(\"b\", {}, name ? t(\"Cancel\") : \"Harbour closed\"));",
       "as a child of h()"},
      {"a template's words", "el.append(h(\"b\", {}, `${name} harbours`));", "as a child of h()"},
      {"h()'s title", "el.append(h(\"b\", { title: \"Harbour closed\" }));", "as the title h() sets"},
      {"an aria-label h() sets", "el.append(h(\"input\", { attrs: { \"aria-label\": \"Harbour name\" } }));",
       "as the aria-label h() attrs sets"},
      {"a placeholder h() sets", "el.append(h(\"input\", { attrs: { placeholder: \"HH:MM\" } }));",
       "as the placeholder h() attrs sets"},
      {"a button's face", "el.append(button(\"Moor\", () => {}));", "as the face of button()"},
      {"a button's title", "el.append(button(t(\"Cancel\"), () => {}, { title: \"Moor the ferry\" }));",
       "as the title button() sets"},
      {"textContent", "el.textContent = \"Harbour closed\";", "as the textContent set"},
      {"a placeholder set", "(el as HTMLInputElement).placeholder = \"Harbour name\";",
       "as the placeholder set"},
      {"setAttribute", "el.setAttribute(\"aria-label\", \"Harbour name\");", "as the aria-label set"},
      {"what replaceChildren inserts", "el.replaceChildren(\"Harbour closed\");",
       "as what replaceChildren() inserts"},
      {"a helper's parameter, written as a child",
       "const row = (label: string) => h(\"li\", {}, label);\n  el.append(row(\"Harbour closed\"));",
       "as a child of h(), through row()"},
      {"a helper's parameter, through another helper",
       "const row = (label: string) => h(\"li\", {}, label);\n"
       "  const rows = (first: string) => row(first);\n  el.append(rows(\"Harbour closed\"));",
       "as a child of h(), through row(), through rows()"},
      {"a notice's words", "showNotice(\"Harbour closed\", \"warn\");",
       "as the textContent set, through sayInto(), through showNotice()"},
      {"a lasting line's words", "sayInto(el, name ? \"Harbour open\" : () => t(\"Cancel\"));",
       "as the textContent set, through sayInto()"},
      {"through t()", "el.append(h(\"span\", { title: t(\"Cancel\") }, t(\"Cancel\")));", ""},
      {"a notice said from the catalogue, and the back end's words as they came",
       "showNotice(() => t(\"Cancel\"));\n  showNotice(name ?? \"\");", ""},
      {"symbols alone", "el.append(h(\"span\", {}, \" · \"), button(\"×\", () => {}));", ""},
      {"an address's start and a rule, as typed",
       "el.append(h(\"input\", { attrs: { placeholder: \"https://…\" } }));\n"
       "  (el as HTMLInputElement).placeholder = \"Bash(git status)\";",
       ""},
      {"code", "el.append(h(\"code\", {}, \"git status\"));", ""},
      {"a value a helper shows as it is",
       "const pick = (value: string) => h(\"option\", {}, value);\n  el.append(pick(\"auto\"), "
       "pick(\"URL\"));",
       ""},
      {"a class and a data attribute",
       "el.append(h(\"span\", { class: \"harbour closed\", attrs: { \"data-id\": \"harbour one\" } }));", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Plant("ui/planted.ts",
          std::string("import { button, h } from \"./dom\";\n"
                      "import { showNotice } from \"./notices\";\n"
                      "import { sayInto, t } from \"./settings/words\";\n"
                      "export function planted(el: HTMLElement, name?: string): void {\n  ") +
              c.body + "\n}\n");
    auto [passed, said] = Check();
    if (!*c.written) {
      EXPECT_TRUE(passed) << said;
      continue;
    }
    EXPECT_FALSE(passed);
    EXPECT_NE(said.find("src/ui/planted.ts:"), std::string::npos) << said;
    EXPECT_NE(said.find(std::string("is written ") + c.written + ", past the catalogues"), std::string::npos)
        << said;
    EXPECT_NE(said.find("1 faults"), std::string::npos) << said;
  }
}

// Each Chinese form is in its own script, a Traditional one in Taiwan's: in the page's
// catalogue and the knowledge pages', and in the back end's message catalogue and shown
// texts. The words Taiwan keeps where the conversion writes another form pass, while
// the same character in another word is still a fault.
TEST_F(WordsCheck, EachChineseFormIsInItsOwnScript) {
  struct Case {
    const char* name;
    const char* file;  // from the copy's top
    const char* was;
    const char* is;
    const char* fault;  // what the check says, or nullptr when it passes
  } cases[] = {
      {"a Simplified character in a Traditional form of the page's", "frontend/src/ui/settings/words_catalogue.ts",
       "export const CATALOGUE: Catalogue = {\n",
       "export const CATALOGUE: Catalogue = {\n  \"Harbour ferry\": [\"港口渡轮\", \"港口渡轮\"],\n",
       "page catalogue \"Harbour ferry\": the Traditional form holds characters Taiwan writes otherwise (轮→輪)"},
      {"another region's variant in a Traditional form", "frontend/src/ui/settings/words_catalogue.ts",
       "export const CATALOGUE: Catalogue = {\n",
       "export const CATALOGUE: Catalogue = {\n  \"In the harbour\": [\"在港口里\", \"在港口裏\"],\n",
       "page catalogue \"In the harbour\": the Traditional form holds characters Taiwan writes otherwise (裏→裡)"},
      {"a Traditional character in a Simplified form of the knowledge pages'", "frontend/src/ui/knowledge/words.ts",
       "export const KNOWLEDGE_WORDS: Catalogue = {\n",
       "export const KNOWLEDGE_WORDS: Catalogue = {\n  \"Harbour ferry\": [\"港口渡輪\", \"港口渡輪\"],\n",
       "knowledge catalogue \"Harbour ferry\": the Simplified form holds Traditional characters (輪→轮)"},
      {"a Simplified character in the back end's Traditional message", "src/i18n/catalogue_tw.cpp",
       "m.CmdModel = \"切換模型\";", "m.CmdModel = \"切换模型\";",
       "src/i18n message CmdModel: the Traditional form holds characters Taiwan writes otherwise (换→換)"},
      {"a Traditional character in a Simplified shown text", "src/i18n/shown_texts.h", "\"深色 · 热橙色点缀\"",
       "\"深色 · 熱橙色点缀\"",
       "src/i18n/shown_texts.h kSlashThemeEmber: the Simplified form holds Traditional characters (熱→热)"},
      {"准 where it means standard", "frontend/src/ui/settings/words_catalogue.ts",
       "export const CATALOGUE: Catalogue = {\n",
       "export const CATALOGUE: Catalogue = {\n  \"Harbour standard\": [\"港口标准\", \"港口標准\"],\n",
       "page catalogue \"Harbour standard\": the Traditional form holds characters Taiwan writes otherwise (准→準)"},
      {"the words Taiwan keeps: 准 that permits, 台 in its phrases", "frontend/src/ui/settings/words_catalogue.ts",
       "export const CATALOGUE: Catalogue = {\n",
       "export const CATALOGUE: Catalogue = {\n  \"Awaiting the harbour's approval\": "
       "[\"等待港口平台的审批\", \"等待港口平台的核准，後台准許\"],\n",
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string original = fileutil::testing::ReadFileOrDie(dir_.Join(c.file));
    Edit(c.file, c.was, c.is);
    auto [passed, said] = Check();
    if (c.fault) {
      EXPECT_FALSE(passed) << said;
      EXPECT_NE(said.find(c.fault), std::string::npos) << said;
      EXPECT_NE(said.find("have 1 faults:"), std::string::npos) << said;
    } else {
      EXPECT_TRUE(passed) << said;
    }
    fileutil::testing::WriteFileOrDie(dir_.Join(c.file), original);
  }
}

// A Chinese text of the page's own outside the catalogues, in its code or its
// stylesheet, is in one script; a comment is no text.
TEST_F(WordsCheck, APageTextOutsideTheCataloguesIsInOneScript) {
  Plant("ui/planted.ts",
        "// \"简體\" in a comment is read by nobody.\n"
        "export const NAMES = [\"简体中文\", \"繁體中文\"];\n"
        "export const MIXED = `简體中文 ${NAMES.length}`;\n");
  Edit("frontend/src/style.css", "", ".planted::after {\n  content: \"港口渡輪转\";\n}\n");
  auto [passed, said] = Check();
  EXPECT_FALSE(passed);
  EXPECT_NE(said.find("src/ui/planted.ts:3: a text holds both scripts, Simplified (简→簡) and Traditional (體→体)"),
            std::string::npos)
      << said;
  EXPECT_NE(said.find("src/style.css:2: a text holds both scripts, Simplified (转→轉) and Traditional (輪→轮)"),
            std::string::npos)
      << said;
  EXPECT_NE(said.find("have 2 faults:"), std::string::npos) << said;
}

// The back end's own Chinese texts outside the catalogues (a prompt, the words a chat
// command is known by) are each in one script: as the compiler joins adjacent
// literals, raw ones too. Comments and tests, which hold a text's forms side by side,
// are left alone.
TEST_F(WordsCheck, ABackEndTextIsInOneScript) {
  const std::string check = dir_.Join("frontend/scripts/han-scripts-check.mjs");
  auto run = [&](const std::string& root) {
    proc::Command node(Context::Background(), KESTRUNE_NODE, {check, root});
    auto r = node.CombinedOutput();
    return std::pair<bool, std::string>{!r.err, r.output};
  };
  {
    auto [passed, said] = run(fs::path(KESTRUNE_FRONTEND_DIR).parent_path().string());
    ASSERT_TRUE(passed) << "the repository as it is: " << said;
  }
  fs::create_directories(dir_.Join("src/agent"));
  fileutil::testing::WriteFileOrDie(dir_.Join("src/agent/planted.cpp"),
                                    "// \"请使用繁體中文\" in a comment.\n"
                                    "constexpr char32_t kColon = U'：';\n"
                                    "constexpr const char* kPreference =\n"
                                    "    \"请使用\"\n"
                                    "    \"繁體中文\";\n"
                                    "const char* kRaw = R\"x(\"使用\" 简體中文)x\";\n"
                                    "const char* kWords[] = {\"允许\", \"允許\"};\n"
                                    "/* \"请使用繁體中文\" */\n");
  fileutil::testing::WriteFileOrDie(dir_.Join("src/agent/planted_test.cpp"),
                                    "const char* kForms = \"{\\\"zh\\\":\\\"请\\\",\\\"zh-TW\\\":\\\"請\\\"}\";\n");
  auto [passed, said] = run(dir_.path());
  EXPECT_FALSE(passed);
  EXPECT_NE(said.find("src/agent/planted.cpp:4: a text holds both scripts, Simplified (请→請) and Traditional (體→体)"),
            std::string::npos)
      << said;
  EXPECT_NE(said.find("src/agent/planted.cpp:6: a text holds both scripts, Simplified (简→簡) and Traditional (體→体)"),
            std::string::npos)
      << said;
  EXPECT_NE(said.find("have 2 faults:"), std::string::npos) << said;
}

// A command is 命令 in both scripts, in the page's entries and the back end's alike:
// an entry saying the word the others are told apart from fails, and so does one
// whose English names a command and whose Chinese says it with a word nobody listed;
// "command" inside what stays as written (a name in quotes, a slash command, a key)
// names none.
TEST_F(WordsCheck, ACommandIsOneWordInEachScriptWhicheverEntrySaysIt) {
  const Planted cases[] = {
      {"the listed other word, in a shown text", "src/i18n/shown_texts.h", R"("未知命令：%s", "未知命令：%s")",
       R"("未知命令：%s", "未知指令：%s")",
       R"(src/i18n/shown_texts.h kNoticeUnknownCommandFmt: the Traditional form says "指令" for command, which the program calls "命令")"},
      {"a word nobody listed, in a shown text", "src/i18n/shown_texts.h", R"("unknown command: %s", "未知命令：%s")",
       R"("unknown command: %s", "未知操作：%s")",
       R"(src/i18n/shown_texts.h kNoticeUnknownCommandFmt: "unknown command: %s" names command, which the Simplified form does not call "命令")"},
      {"a word nobody listed, in a message", "src/i18n/catalogue_tw.cpp", R"(m.ShellExecFailedFmt = "Shell 命令執行失敗：%v";)",
       R"(m.ShellExecFailedFmt = "Shell 程式執行失敗：%v";)",
       R"(src/i18n message ShellExecFailedFmt: "shell command failed: %v" names command, which the Traditional form does not call "命令")"},
      {"a word nobody listed, on the page", "frontend/src/ui/words_views.ts",
       R"("Run this command?": ["运行此命令？", "執行此命令？"])", R"("Run this command?": ["运行此命令？", "執行此操作？"])",
       R"(page catalogue "Run this command?": "Run this command?" names command, which the Traditional form does not call "命令")"},
      {"the word only where it stays as written", "frontend/src/ui/words_views.ts",
       R"("Run this command?": [)",
       R"("Open “commands”, /commands or plan_mode_read_only_commands for {command}": ["打开“commands”、/commands 或 plan_mode_read_only_commands：{command}", "打開「commands」、/commands 或 plan_mode_read_only_commands：{command}"],
  "Run this command?": [)",
       ""},
  };
  ExpectEach(cases);
}

// Skills, hooks and plugin packages are said as the message catalogue's descriptions
// of /skill, /hooks and /plugins say them, in both scripts: "skill", "skills" and
// "hooks" in Latin letters, "插件包". A form saying another word for one, any other
// Latin spelling of them, one written against the Chinese beside it, a form whose
// English names one without its word, and a form left as the English fail; the three
// Latin words pass wherever a text stands.
TEST_F(WordsCheck, SkillsHooksAndPluginPackagesAreTheCommandDescriptionsWords) {
  const Planted cases[] = {
      {"a translated word for skills, on the page", "frontend/src/ui/settings/words_catalogue.ts",
       R"(Skills: ["skills", "skills"])", R"(Skills: ["技能", "skills"])",
       R"(page catalogue "Skills": the Simplified form says "技能" for skill, which the program calls "skill": "技能")"},
      {"a translated word for hooks, in a shown text", "src/i18n/shown_texts.h",
       R"("信任项目的 hooks", "信任專案的 hooks")", R"("信任项目的 hooks", "信任專案的鉤子")",
       R"(src/i18n/shown_texts.h kHooksTrustTitle: the Traditional form says "鉤子" for hook, which the program calls "hooks": "信任專案的鉤子")"},
      {"another word for plugin packages, in a message", "src/i18n/catalogue_tw.cpp", R"(m.CmdPlugins = "管理插件包";)",
       R"(m.CmdPlugins = "管理外掛程式套件";)",
       R"(src/i18n message CmdPlugins: the Traditional form says "外掛" for plugin package, which the program calls "插件包")"},
      {"hooks named in English and not in Chinese", "frontend/src/ui/settings/words_extensions.ts",
       R"("Save hooks": ["保存 hooks", "儲存 hooks"])", R"("Save hooks": ["保存", "儲存 hooks"])",
       R"(page catalogue "Save hooks": "Save hooks" names hook, which the Simplified form does not call "hooks": "保存")"},
      {"a singular hook in Latin letters", "frontend/src/ui/settings/words_extensions.ts",
       R"("Add hook": ["添加 hooks", "新增 hooks"])", R"("Add hook": ["添加 hook", "新增 hooks"])",
       R"(page catalogue "Add hook": the Simplified form writes "hook", which a Chinese text writes only as "skill", "skills", "hooks": "添加 hook")"},
      {"a Latin word against the Chinese", "frontend/src/ui/settings/words_extensions.ts",
       R"("Add hook": ["添加 hooks", "新增 hooks"])", R"("Add hook": ["添加 hooks", "新增hooks"])",
       R"(page catalogue "Add hook": the Traditional form writes "增hooks" with no space between the Chinese and the Latin word: "新增hooks")"},
      {"a capitalised skill in Latin letters", "src/i18n/shown_texts.h", R"("skill 名称 %q 无效", "skill 名稱 %q 無效")",
       R"("skill 名称 %q 无效", "Skill 名稱 %q 無效")",
       R"(src/i18n/shown_texts.h kInvalidSkillNameFmt: the Traditional form writes "Skill", which a Chinese text writes only as "skill", "skills", "hooks": "Skill 名稱 %q 無效")"},
      {"plugins in Latin letters", "frontend/src/ui/settings/words_catalogue.ts", R"(Plugins: ["插件包", "插件包"])",
       R"(Plugins: ["插件包", "plugins"])",
       R"(page catalogue "Plugins": the Traditional form writes "plugins", which a Chinese text writes only as "skill", "skills", "hooks": "plugins")"},
      {"an entry left in English", "frontend/src/ui/settings/words_extensions.ts",
       R"(Refresh: ["刷新", "重新整理"])", R"(Refresh: ["刷新", "重新整理"], "Save the skills": ["Save the skills", "儲存 skills"])",
       R"(page catalogue "Save the skills": the Simplified form is the English one, untranslated: "Save the skills")"},
      {"the three Latin words anywhere, and a name left as it is", "frontend/src/ui/settings/words_extensions.ts",
       R"(Refresh: ["刷新", "重新整理"])",
       R"(Refresh: ["刷新", "重新整理"], "Skills, hooks and {n} skill of Kestrune": ["Kestrune 的 skills、hooks 和 {n} 个 skill", "Kestrune 的 skills、hooks 和 {n} 個 skill"], skills: ["skills", "skills"], Orvel: ["Orvel", "Orvel"])",
       ""},
  };
  ExpectEach(cases);
}

}  // namespace
}  // namespace kestrune::frontend
