#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "base/format.h"
#include "config/trust.h"
#include "skill/skill.h"
#include "skill/test_util.h"

namespace kestrune::skill {
namespace {
namespace fs = std::filesystem;
using testing::Scratch;

std::vector<std::string> names(const std::vector<Skill>& skills, bool with_builtins = false) {
  std::vector<std::string> out;
  for (const auto& s : skills) {
    if (with_builtins || s.scope != kScopeBuiltin) out.push_back(s.name);
  }
  return out;
}

TEST(StoreRoots, OrderScopesStatusesAndPrecedence) {
  Scratch t;
  Scratch::Write(t.Work() + "/.kestrune/skills/deploy/SKILL.md", testing::Skill("workspace deploy"));
  Scratch::Write(t.Conf() + "/skills/deploy/SKILL.md", testing::Skill("global deploy"));
  Scratch::Write(t.Conf() + "/skills/lint.md", testing::Skill("global lint"));
  Scratch::Write(t.Root() + "/file", "x");
  Options o = t.Opts();
  o.explicit_project_paths = {"extra", "extra"};
  o.custom_paths = {t.Root() + "/file"};
  o.explicit_global_paths = {"~/g"};
  Store s = New(o);

  std::vector<Root> want = {
      {t.Work() + "/.kestrune/skills", "project", 0, "ok"},
      {t.Work() + "/.agents/skills", "project", 1, "missing"},
      {t.Work() + "/.agent/skills", "project", 2, "missing"},
      {t.Work() + "/.claude/skills", "project", 3, "missing"},
      {t.Work() + "/extra", "project", 4, "missing"},
      {t.Root() + "/file", "custom", 5, "not-directory"},
      {t.Home() + "/g", "global", 6, "missing"},
      {t.Conf() + "/skills", "global", 7, "ok"},
      {t.Home() + "/.agents/skills", "global", 8, "missing"},
      {t.Home() + "/.agent/skills", "global", 9, "missing"},
      {t.Home() + "/.claude/skills", "global", 10, "missing"},
  };
  EXPECT_EQ(s.Roots(), want);

  auto deploy = s.Read("deploy");
  ASSERT_TRUE(deploy);
  EXPECT_EQ(deploy->description, "workspace deploy");
  EXPECT_EQ(deploy->scope, "project");
  EXPECT_EQ(names(s.List()), (std::vector<std::string>{"deploy", "lint"}));
}

TEST(StoreRoots, ConfigurationHomeInsideHomeIsNotSearchedTwice) {
  Scratch t;
  Options o = t.Opts(false);
  o.kestrune_home_dir = t.Home() + "/.agents";
  std::vector<std::string> dirs;
  for (const Root& r : New(o).Roots()) dirs.push_back(r.dir);
  EXPECT_EQ(dirs, (std::vector<std::string>{t.Home() + "/.agents/skills", t.Home() + "/.agent/skills",
                                            t.Home() + "/.claude/skills"}));
}

TEST(StoreRoots, ExclusionsCompareCanonicalForms) {
  Scratch t;
  Options o = t.Opts(false);
  // The canonical form expands "~" from the environment.
  const char* old_home = getenv("HOME");
  std::string saved = old_home ? old_home : "";
  setenv("HOME", t.Home().c_str(), 1);
  o.excluded_paths = {"~/.claude/skills/", t.Conf() + "/./skills"};
  std::vector<std::string> dirs;
  for (const Root& r : New(o).Roots()) dirs.push_back(r.dir);
  if (old_home) {
    setenv("HOME", saved.c_str(), 1);
  } else {
    unsetenv("HOME");
  }
  EXPECT_EQ(dirs, (std::vector<std::string>{t.Home() + "/.agents/skills", t.Home() + "/.agent/skills"}));
}

TEST(StoreRoots, EmptyProjectRootMeansNoProjectScope) {
  Scratch t;
  fs::path old = fs::current_path();
  fs::current_path(t.Work());
  Options o = t.Opts(false);
  o.custom_paths = {"rel"};
  Store s = New(o);
  fs::current_path(old);
  EXPECT_FALSE(s.HasProjectScope());
  ASSERT_FALSE(s.Roots().empty());
  // Not the working folder, which is wherever the program started.
  EXPECT_EQ(s.Roots()[0].dir, t.Conf() + "/rel");
  EXPECT_EQ(s.Roots()[0].scope, "custom");
  auto made = s.CreateWithContent("x", "project", "c");
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().Text(),
            "project scope requires a workspace — run from a project directory, or use global scope");
}

TEST(StoreRoots, RuntimeProfileReplacesPathsAndKeepsTheRest) {
  Options base;
  base.project_root = "/w";
  base.custom_paths = {"/plugin/skills"};
  base.disabled_names = {"a"};
  base.max_depth = 4;
  RuntimeProfile p;
  p.key = "student";
  p.explicit_project_paths = {"/p"};
  p.project_install_root = "/pi";
  p.global_install_root = " ";
  p.disabled_names = {"b"};
  p.disable_global_conventions = true;
  Options got = p.StoreOptions(base);
  EXPECT_EQ(got.explicit_project_paths, (std::vector<std::string>{"/p", "/pi"}));
  EXPECT_TRUE(got.explicit_global_paths.empty());
  EXPECT_TRUE(got.custom_paths.empty());
  EXPECT_EQ(got.disabled_names, (std::vector<std::string>{"b"}));
  EXPECT_TRUE(got.disable_global_conventions);
  EXPECT_EQ(got.project_install_root, "/pi");
  EXPECT_EQ(got.project_root, "/w");
  EXPECT_EQ(got.max_depth, 4);
}

TEST(StoreScan, DepthIsClamped) {
  Scratch t;
  // One described skill at each level below the custom root: level 1 is the root's own.
  std::string dir = t.Root() + "/r";
  for (int level = 1; level <= 6; ++level) {
    Scratch::Write(dir + "/s" + std::to_string(level) + ".md",
                   testing::Skill("level " + std::to_string(level)));
    dir += "/g" + std::to_string(level);
  }
  for (auto [depth, want] : std::vector<std::pair<int, size_t>>{{0, 3}, {9, 5}, {-2, 1}, {2, 2}}) {
    Options o = t.Opts(false);
    o.disable_global_conventions = true;
    o.disable_builtins = true;
    o.custom_paths = {t.Root() + "/r"};
    o.max_depth = depth;
    EXPECT_EQ(New(o).List().size(), want) << "max_depth " << depth;
  }
}

TEST(StoreScan, ClaudeFoldersNeedASkillKeyInFlatFiles) {
  Scratch t;
  std::string claude = t.Work() + "/.claude/skills/";
  Scratch::Write(claude + "plain.md", "just notes\n");
  Scratch::Write(claude + "other.md", "---\ntitle: x\n---\nbody\n");
  Scratch::Write(claude + "empty.md", "---\ndescription:\n---\nbody\n");
  Scratch::Write(claude + "broken.md", "---\nmodel: [unclosed\n---\nbody\n");
  Scratch::Write(claude + "pkg/SKILL.md", "no frontmatter at all\n");
  Scratch::Write(t.Work() + "/.kestrune/skills/notes.md", "just notes\n");
  Options o = t.Opts();
  o.disable_builtins = true;
  Store s = New(o);
  EXPECT_EQ(names(s.List()), (std::vector<std::string>{"broken", "empty", "notes", "pkg"}));
  EXPECT_EQ(s.Read("empty")->description, "");
}

TEST(StoreScan, GroupFoldersLinksAndDeepSkills) {
  Scratch t;
  std::string r = t.Root() + "/r";
  Scratch::Write(r + "/group/deep.md", testing::Skill("found in a group"));
  Scratch::Write(r + "/group/bare.md", "no description\n");
  Scratch::Write(r + "/Assets/hidden.md", testing::Skill("never searched"));
  Scratch::Write(r + "/.dot/hidden2.md", testing::Skill("never searched"));
  Scratch::Write(r + "/scripts/SKILL.md", testing::Skill("a package named scripts"));
  Scratch::Write(r + "/outer/SKILL.md", testing::Skill("outer"));
  Scratch::Write(r + "/outer/inner/SKILL.md", testing::Skill("inside a package"));
  fs::create_directory_symlink(r, r + "/group/loop");  // a loop is read once
  Options o = t.Opts(false);
  o.disable_global_conventions = true;
  o.disable_builtins = true;
  o.custom_paths = {r};
  o.max_depth = 5;
  Store s = New(o);
  EXPECT_EQ(names(s.List()), (std::vector<std::string>{"deep", "outer", "scripts"}));
  EXPECT_NE(t.warn.str().find("warning: skill \"bare\" at " + r +
                              "/group/bare.md has no description: — it will load "
                              "but won't appear in the skills index\n"),
            std::string::npos);
}

// Each row: the header lines and what the skill then holds.
TEST(StoreParse, FrontmatterValueTable) {
  struct Row {
    std::string header;
    std::function<bool(const Skill&)> check;
  };
  std::vector<Row> rows = {
      {"runAs: Subagent", [](const Skill& s) { return s.run_as == "inline"; }},
      {"runas: subagent", [](const Skill& s) { return s.run_as == "subagent"; }},
      {"context: FORK", [](const Skill& s) { return s.run_as == "subagent"; }},
      {"agent: anything", [](const Skill& s) { return s.run_as == "subagent"; }},
      {"auto-use: Prefer", [](const Skill& s) { return s.auto_use == "prefer"; }},
      {"auto-use: always", [](const Skill& s) { return s.auto_use.empty(); }},
      {"cost: HIGH", [](const Skill& s) { return s.cost == "high"; }},
      {"cost: huge", [](const Skill& s) { return s.cost.empty(); }},
      {"needs-fresh-data: Yes", [](const Skill& s) { return s.needs_fresh_data; }},
      {"needs-fresh-data: nah", [](const Skill& s) { return !s.needs_fresh_data; }},
      {"name: Other", [](const Skill& s) { return s.name == "Other"; }},
      {"name: bad name!", [](const Skill& s) { return s.name == "x"; }},
      {"allowed-tools: read_file, , grep ",
       [](const Skill& s) {
         return s.allowed_tools == std::vector<std::string>{"read_file", "grep"};
       }},
      {"allowed-tools:\n  - read_file\n  - grep",
       [](const Skill& s) {
         return s.allowed_tools == std::vector<std::string>{"read_file", "grep"};
       }},
      {"triggers: a, b\nnegative-triggers: c",
       [](const Skill& s) {
         return s.triggers == std::vector<std::string>{"a", "b"} &&
                s.negative_triggers == std::vector<std::string>{"c"};
       }},
      {"Model: ' m1 '\nEFFORT: high", [](const Skill& s) { return s.model == "m1" && s.effort == "high"; }},
  };
  for (const Row& row : rows) {
    Scratch t;
    Scratch::Write(t.Root() + "/r/x/SKILL.md", "---\ndescription: d\n" + row.header + "\n---\nbody\n");
    Options o = t.Opts(false);
    o.custom_paths = {t.Root() + "/r"};
    o.disable_builtins = true;
    auto all = New(o).List();
    ASSERT_EQ(all.size(), 1u) << row.header;
    EXPECT_TRUE(row.check(all[0])) << row.header;
  }
}

TEST(StoreParse, BodyAssemblyAndLineEnds) {
  Scratch t;
  std::string pkg = t.Root() + "/r/x";
  Scratch::Write(pkg + "/SKILL.md", "\xEF\xBB\xBF---\r\ndescription: d\r\n---\r\n\r\nStep one.\r\n");
  Scratch::Write(pkg + "/references/b.md", "  B text \n");
  Scratch::Write(pkg + "/references/a.MD", "A text");
  Scratch::Write(pkg + "/references/c.md", " \n");
  Scratch::Write(pkg + "/references/notes.txt", "not markdown");
  fs::create_directories(pkg + "/references/d.md");
  for (std::string f : {"run.sh", "tool", "data.json", ".hidden.sh"})
    Scratch::Write(pkg + "/scripts/" + f, "x");
  Options o = t.Opts(false);
  o.custom_paths = {t.Root() + "/r"};
  auto s = New(o).Read("x");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->description, "d");
  EXPECT_EQ(s->body,
            "Step one.\n\n## Reference: a\n\nA text\n\n## Reference: b\n\nB text\n\n## Scripts\n\n"
            "Run a listed script with bash using the exact path shown below; quote the path if it contains "
            "spaces.\n\n- `" +
                pkg + "/scripts/run.sh`\n- `" + pkg + "/scripts/tool`\n");
}

TEST(StoreRead, DisabledNamesAndExactNames) {
  Scratch t;
  Scratch::Write(t.Work() + "/.kestrune/skills/review.md", testing::Skill("mine"));
  Options o = t.Opts();
  Store s = New(o);
  EXPECT_EQ(s.Read("review")->scope, "project");
  EXPECT_FALSE(s.Read(" review"));
  EXPECT_FALSE(s.Read("Review"));
  o.disabled_names = {" review ", "bad name"};
  Store hidden = New(o);
  EXPECT_FALSE(hidden.Read("review"));
  EXPECT_EQ(names(hidden.List(), true), (std::vector<std::string>{"explore", "init", "install-capability",
                                                                  "research", "security-review", "test"}));
}

class FixedTrust : public config::WorkspaceTrust {
 public:
  explicit FixedTrust(bool trusted) : trusted_(trusted) {}
  bool IsTrusted(const std::string&) const override { return trusted_; }

 private:
  bool trusted_;
};

TEST(StoreScan, WorkspaceLinksLeadingOutsideNeedTrust) {
  Scratch t;
  std::string outside = t.Root() + "/outside";
  Scratch::Write(outside + "/pkg/SKILL.md", testing::Skill("from outside"));
  Scratch::Write(outside + "/secret.md", testing::Skill("a file outside"));
  Scratch::Write(t.Work() + "/inside/SKILL.md", testing::Skill("inside"));
  std::string skills = t.Work() + "/.kestrune/skills";
  fs::create_directories(skills);
  fs::create_directory_symlink(outside + "/pkg", skills + "/linked");
  fs::create_symlink(outside + "/secret.md", skills + "/secret.md");
  fs::create_directory_symlink(t.Work() + "/inside", skills + "/near");
  fs::create_directory_symlink(outside, t.Work() + "/.agents");  // the whole folder leads outside
  Scratch::Write(outside + "/skills/via-dir.md", testing::Skill("outside folder"));
  Options o = t.Opts();
  o.disable_builtins = true;

  auto old = config::SetWorkspaceTrust(std::make_shared<FixedTrust>(false));
  EXPECT_EQ(names(New(o).List()), (std::vector<std::string>{"near"}));
  config::SetWorkspaceTrust(std::make_shared<FixedTrust>(true));
  EXPECT_EQ(names(New(o).List()), (std::vector<std::string>{"linked", "near", "secret", "via-dir"}));
  config::SetWorkspaceTrust(old);

  // A configured folder is the user's own choice and is followed either way.
  Options custom = t.Opts(false);
  custom.disable_builtins = true;
  custom.custom_paths = {skills};
  EXPECT_EQ(names(New(custom).List()), (std::vector<std::string>{"linked", "near", "secret"}));
}

TEST(StoreCreate, ConflictsScopesAndTemplate) {
  Scratch t;
  Store s = New(t.Opts());
  auto made = s.Create("deploy", "project");
  ASSERT_TRUE(made) << made.error().Text();
  EXPECT_EQ(*made, t.Work() + "/.kestrune/skills/deploy/SKILL.md");
  EXPECT_EQ(Scratch::ReadAll(*made), StarterTemplate("deploy"));
  EXPECT_EQ(s.Read("deploy")->description, "One-liner — what does this skill do?");

  auto again = s.CreateWithContent("deploy", "project", "x");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), Sprintf("skill \"deploy\" already exists at %s", *made));

  Scratch::Write(t.Conf() + "/skills/flat.md", "mine");
  auto flat = s.CreateWithContent("flat", "anything", "x");
  ASSERT_FALSE(flat);
  EXPECT_EQ(flat.error().Text(), Sprintf("skill \"flat\" already exists at %s/skills/flat.md", t.Conf()));
  EXPECT_FALSE(fs::exists(t.Conf() + "/skills/flat"));
  EXPECT_EQ(Scratch::ReadAll(t.Conf() + "/skills/flat.md"), "mine");

  auto bad = s.CreateWithContent("../x", "global", "x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "invalid skill name \"../x\" — use letters, digits, '_', '-', '.'");

  Options o2 = t.Opts(false);
  o2.global_install_root = "~/mine";
  auto custom_root = New(o2).CreateWithContent("g", "global", "x");
  ASSERT_TRUE(custom_root);
  EXPECT_EQ(*custom_root, t.Home() + "/mine/g/SKILL.md");
}

TEST(StoreCreate, FailedWriteLeavesNothing) {
  Scratch t;
  Options o = t.Opts();
  o.write_content = [](int fd, std::string_view content) {
    (void)!::write(fd, content.data(), content.size() / 2);
    return Error::New("disk full");
  };
  auto made = New(o).CreateWithContent("half", "project", "0123456789");
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().Text(), "disk full");
  EXPECT_TRUE(fs::is_empty(t.Work() + "/.kestrune/skills"));
  auto retry = New(t.Opts()).CreateWithContent("half", "project", "0123456789");
  ASSERT_TRUE(retry) << retry.error().Text();
  EXPECT_EQ(Scratch::ReadAll(*retry), "0123456789");
}

TEST(StoreCreate, TwoWritersOfOneNameExactlyOneWins) {
  for (int round = 0; round < 20; ++round) {
    Scratch t;
    Store s = New(t.Opts());
    std::atomic<int> wins{0};
    std::vector<std::string> errors(8);
    std::vector<std::thread> writers;
    for (int i = 0; i < 8; ++i) {
      writers.emplace_back([&, i] {
        auto r = s.CreateWithContent("same", "project", "writer " + std::to_string(i));
        if (r) {
          ++wins;
        } else {
          errors[i] = r.error().Text();
        }
      });
    }
    for (auto& w : writers) w.join();
    ASSERT_EQ(wins.load(), 1);
    std::string path = t.Work() + "/.kestrune/skills/same/SKILL.md";
    for (const std::string& e : errors) {
      if (!e.empty()) {
        EXPECT_EQ(e, Sprintf("skill \"same\" already exists at %s", path));
      }
    }
    EXPECT_EQ(Scratch::ReadAll(path).substr(0, 7), "writer ");
    size_t files = 0;
    for (auto it = fs::directory_iterator(t.Work() + "/.kestrune/skills/same");
         it != fs::directory_iterator(); ++it) {
      ++files;
    }
    EXPECT_EQ(files, 1u);  // no temporary file left behind
  }
}

}  // namespace
}  // namespace kestrune::skill
