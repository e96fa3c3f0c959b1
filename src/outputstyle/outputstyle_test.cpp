/*
 * Checks output styles through their public functions, on real files in a temporary workspace and
 * a private home. Tests write style files, look names up and compare the bodies found. Some of
 * them change state that the whole process shares, namely the workspace trust, the log output and
 * the current directory, and each such change has to be undone before the next test.
 */
#include "outputstyle/outputstyle.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "base/log.h"
#include "config/home_test_util.h"
#include "config/trust.h"
#include "fileutil/test_util.h"

namespace kestrune::outputstyle {
namespace {

using fileutil::testing::TempDir;

void Write(const std::string& path, const std::string& data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  fileutil::testing::WriteFileOrDie(path, data);
}

// The target is stored as given, so a relative one is resolved from the link's own folder. A
// failed ASSERT leaves only this helper; the calling test goes on.
void Link(const std::string& target, const std::string& at) {
  std::filesystem::create_directories(std::filesystem::path(at).parent_path());
  ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0) << at;
}

class OneTrusted : public config::WorkspaceTrust {
 public:
  explicit OneTrusted(std::string root) : root_(std::move(root)) {}
  // Compares plain strings, so the root must be spelt just as the code under test passes it.
  bool IsTrusted(const std::string& root) const override { return root == root_; }

 private:
  std::string root_;
};

class OutputStyles : public config::testing::PrivateHomeTest {
 protected:
  // The trust is shared by the process. Resetting it in the destructor also covers a test that an
  // ASSERT ended early.
  ~OutputStyles() override { config::SetWorkspaceTrust(nullptr); }
  std::string Ws(const std::string& rel) const { return ws_ + "/" + rel; }
  std::string Home(const std::string& rel) const { return home_.Join(rel); }
  std::string BodyOf(std::string_view name, std::string_view root) const {
    std::optional<OutputStyle> s = ResolveForRoot(name, root);
    return s ? s->body : "<none>";
  }

  // Declared before ws_, whose initializer uses it.
  TempDir tmp_;
  std::string ws_ = tmp_.Join("ws");
};

TEST_F(OutputStyles, BuiltinsAndApply) {
  // With no root and nothing written to the private home, only the built-ins remain.
  std::vector<OutputStyle> all = ListForRoot("");
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].name, "concise");  // sorted by name
  EXPECT_TRUE(all[0].builtin && all[0].keep_coding && all[0].path.empty());
  std::optional<OutputStyle> concise = ResolveForRoot(" Concise ", "");
  ASSERT_TRUE(concise.has_value());
  EXPECT_EQ(concise->name, "concise");
  EXPECT_TRUE(concise->body.starts_with("Communication style — Concise: keep replies terse."));
  for (std::string_view none : {"", "  ", "default", "DEFAULT", "unknown"}) {
    EXPECT_EQ(ResolveForRoot(none, ""), std::nullopt) << none;
  }

  OutputStyle keep;
  keep.body = "BODY";
  OutputStyle replace = keep;
  replace.keep_coding = false;
  OutputStyle blank = keep;
  // The body is blank though keep_coding is set: the prompt must come back unchanged, with no
  // blank line added.
  blank.body = " \n ";
  struct Case {
    std::string prompt;
    const OutputStyle* style;
    std::string want;
  } cases[] = {
      {"BASE", &keep, "BASE\n\nBODY"}, {" \n", &keep, "BODY"},  // a blank base prompt gives way
      {"BASE", &replace, "BODY"},      {"", &replace, "BODY"}, {"BASE", &blank, "BASE"},
  };
  for (const auto& c : cases) EXPECT_EQ(Apply(c.prompt, *c.style), c.want) << c.prompt;
}

TEST_F(OutputStyles, StyleFiles) {
  // All the files share one folder, so the count at the end also catches a style that should not
  // be there.
  const std::string dir = Ws(".claude/output-styles/");
  Write(dir + "explanatory.md", "Project explanations.");
  // The header's name wins over the file's, so this replaces the built-in "learning" and no style
  // "anything" appears.
  Write(dir + "anything.md", "---\nname: Learning\ndescription: Ours\n---\nProject learning.\n");
  Write(dir + "Style.MD", "never read");
  Write(dir + "header-only.md", "---\ndescription: no body\n---\n  \n");
  // The mark keeps the header from being recognised: the style is named after the file, and the
  // header text stays in its body.
  Write(dir + "bom.md", "\xEF\xBB\xBF---\nname: hidden\n---\nWith a mark.");
  Write(dir + "sub.md/inner.md", "a folder, not a style");
  ASSERT_EQ(::mkfifo((dir + "fifo.md").c_str(), 0644), 0);  // read without waiting for a writer
  struct Keep {
    std::string value;
    bool want;
  } keeps[] = {{"No", false},   {"off", false}, {"0", false}, {" FALSE ", false},
               {"maybe", true}, {"yes", true},  {"", true}};
  // These files give no name, so each style is called after its file, "keep0" to "keep6".
  for (size_t i = 0; i < std::size(keeps); ++i) {
    Write(dir + "keep" + std::to_string(i) + ".md",
          "---\nkeep-coding-instructions: " + keeps[i].value + "\n---\nkeep body\n");
  }
  Write(dir + "nokey.md", "no header at all");

  EXPECT_EQ(BodyOf("explanatory", ws_), "Project explanations.");
  std::optional<OutputStyle> learning = ResolveForRoot("LEARNING", ws_);
  ASSERT_TRUE(learning.has_value());
  EXPECT_EQ(learning->name, "Learning");
  EXPECT_EQ(learning->description, "Ours");
  EXPECT_EQ(learning->path, dir + "anything.md");
  EXPECT_FALSE(learning->builtin);
  // Neither spelling finds it, because the upper-case suffix keeps the file from being read at
  // all.
  EXPECT_EQ(BodyOf("style", ws_), "<none>");
  EXPECT_EQ(BodyOf("Style.MD", ws_), "<none>");
  EXPECT_EQ(BodyOf("header-only", ws_), "<none>");
  EXPECT_EQ(BodyOf("sub", ws_), "<none>");
  EXPECT_EQ(BodyOf("fifo", ws_), "<none>");
  EXPECT_EQ(BodyOf("hidden", ws_), "<none>");
  EXPECT_EQ(BodyOf("bom", ws_), "\xEF\xBB\xBF---\nname: hidden\n---\nWith a mark.");
  for (size_t i = 0; i < std::size(keeps); ++i) {
    std::optional<OutputStyle> s = ResolveForRoot("keep" + std::to_string(i), ws_);
    ASSERT_TRUE(s.has_value()) << keeps[i].value;
    EXPECT_EQ(s->keep_coding, keeps[i].want) << keeps[i].value;
  }
  EXPECT_TRUE(ResolveForRoot("nokey", ws_)->keep_coding);
  // Three built-in names, two of them now served by explanatory.md and anything.md, then bom, the
  // seven keep files and nokey: 3 + 1 + 7 + 1 = 12.
  EXPECT_EQ(ListForRoot(ws_).size(), 3u + 1 + std::size(keeps) + 1);  // two built-ins replaced
}

// The project's .kestrune outranks its .claude, which outranks the home's folders.
TEST_F(OutputStyles, PrecedenceOfFolders) {
  Write(Home(".claude/output-styles/house.md"), "home claude");
  Write(Home(".kestrune/output-styles/house.md"), "home kestrune");
  EXPECT_EQ(BodyOf("house", ws_), "home kestrune");
  Write(Ws(".claude/output-styles/house.md"), "project claude");
  EXPECT_EQ(BodyOf("house", ws_), "project claude");
  // File name and header differ from "house" only in letter case, so this is still the same style
  // and replaces the others.
  Write(Ws(".kestrune/output-styles/House.md"), "---\nname: HOUSE\n---\nproject kestrune");
  EXPECT_EQ(BodyOf("house", ws_), "project kestrune");
  // Folders that were never created are listed too: Dirs names the places to look, not what
  // exists.
  EXPECT_EQ(Dirs(ws_),
            (std::vector<std::string>{Home(".claude/output-styles"), Home(".agent/output-styles"),
                                      Home(".agents/output-styles"), Home(".kestrune/output-styles"),
                                      Ws(".claude/output-styles"), Ws(".agent/output-styles"),
                                      Ws(".agents/output-styles"), Ws(".kestrune/output-styles")}));
  EXPECT_EQ(Dirs("").size(), 4u);
}

// Two sessions of different workspaces in one process each get their own styles,
// wherever the process's current directory is; without a root only the home's count.
TEST_F(OutputStyles, SessionsOfDifferentWorkspaces) {
  const std::string other = tmp_.Join("other");
  Write(Ws(".kestrune/output-styles/house.md"), "first workspace");
  Write(other + "/.kestrune/output-styles/house.md", "second workspace");
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  // Standing inside the first workspace gives the lookups below a wrong answer to find, should
  // they ever use the current directory.
  ASSERT_EQ(::chdir(ws_.c_str()), 0);
  EXPECT_EQ(BodyOf("house", ws_), "first workspace");
  EXPECT_EQ(BodyOf("house", other), "second workspace");
  EXPECT_EQ(BodyOf("house", ""), "<none>");  // the current directory is no workspace
  // The checks above are EXPECTs, so a failing one still reaches this line and the directory is
  // restored for later tests.
  ASSERT_EQ(::chdir(cwd), 0);
}

// A cloned workspace's style folders may link inside it, not out of it, until the
// user trusts it; the home's folders follow their links anywhere.
TEST_F(OutputStyles, UntrustedWorkspaceLinksStayInside) {
  // Beside the workspace in the same temporary directory, hence outside it.
  const std::string out = tmp_.Join("outside");
  Write(out + "/secret.md", "outside file");
  Write(out + "/styles/folder.md", "outside folder");
  Write(Ws("docs/inner.md"), "inside");
  const std::string dir = Ws(".kestrune/output-styles/");
  // Two steps up from .kestrune/output-styles is the workspace itself, so this link stays inside.
  Link("../../docs/inner.md", dir + "inner.md");
  Link(out + "/secret.md", dir + "leak.md");
  // The same file by way of /proc/self/root, a link the kernel resolves itself; this detour must
  // be refused as well.
  Link("/proc/self/root" + out + "/secret.md", dir + "proc-leak.md");
  // Here the folder itself is the link, so listing it is refused and the warning names the folder,
  // not a file.
  Link(out + "/styles", Ws(".claude/output-styles"));
  Link(out + "/secret.md", Home(".claude/output-styles/mine.md"));
  std::vector<std::string> warnings;
  // The callback holds a reference to the local vector, so the output must be reset before the
  // vector goes away.
  log::SetOutput([&](std::string_view record) { warnings.emplace_back(record); });

  EXPECT_EQ(BodyOf("inner", ws_), "inside");
  EXPECT_EQ(BodyOf("mine", ws_), "outside file");
  // A lookup reads every folder, so the two above have already logged refusals; from here on only
  // those of the next three count.
  warnings.clear();
  EXPECT_EQ(BodyOf("leak", ws_), "<none>");
  EXPECT_EQ(BodyOf("proc-leak", ws_), "<none>");
  EXPECT_EQ(BodyOf("folder", ws_), "<none>");
  log::SetOutput(nullptr);
  std::string all;
  for (const auto& w : warnings) all += w;
  for (std::string_view refused : {"leak.md", "proc-leak.md", ".claude/output-styles"}) {
    EXPECT_NE(all.find(refused), std::string::npos) << refused << ": " << all;
  }
  EXPECT_NE(all.find("link leads outside the workspace"), std::string::npos) << all;

  // No file changes from here on: trust alone turns the refused links into styles.
  config::SetWorkspaceTrust(std::make_shared<OneTrusted>(ws_));
  EXPECT_EQ(BodyOf("leak", ws_), "outside file");
  EXPECT_EQ(BodyOf("folder", ws_), "outside folder");
}

}  // namespace
}  // namespace kestrune::outputstyle
