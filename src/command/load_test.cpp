#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "base/env.h"
#include "command/command.h"
#include "command/workspace_files.h"
#include "config/home_test_util.h"
#include "config/trust.h"
#include "fileutil/test_util.h"
#include "i18n/messages.h"
#include "i18n/said_forms.h"
#include "i18n/shown.h"
#include "i18n/testing.h"

namespace kestrune::command {
namespace {

using fileutil::testing::TempDir;

void MkdirAll(const std::string& path) {
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') ::mkdir(path.substr(0, i).c_str(), 0755);
  }
}

void Write(const std::string& path, const std::string& data) {
  MkdirAll(path.substr(0, path.rfind('/')));
  fileutil::testing::WriteFileOrDie(path, data);
}

void Link(const std::string& target, const std::string& at) {
  MkdirAll(at.substr(0, at.rfind('/')));
  ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0) << at;
}

std::vector<std::string> Names(const LoadResult& r) {
  std::vector<std::string> names;
  for (const Command& c : r.commands) names.push_back(c.name);
  return names;
}

const Command* Find(const LoadResult& r, std::string_view name) {
  for (const Command& c : r.commands) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

// The workspaces named trust_ are trusted, the rest are not.
class RootsTrust : public config::WorkspaceTrust {
 public:
  explicit RootsTrust(std::set<std::string> roots) : roots_(std::move(roots)) {}
  bool IsTrusted(const std::string& root) const override { return roots_.contains(root); }

 private:
  std::set<std::string> roots_;
};

class CommandLoad : public config::testing::PrivateHomeTest {
 protected:
  CommandLoad() : kh_("KESTRUNE_HOME", home_.Join("kh")) { ws_ = tmp_.Join("ws"); }
  ~CommandLoad() override { config::SetWorkspaceTrust(nullptr); }
  std::string Home(const std::string& rel) const { return home_.Join(rel); }
  std::string Ws(const std::string& rel) const { return ws_ + "/" + rel; }
  void Trust(const std::string& root) {
    config::SetWorkspaceTrust(std::make_shared<RootsTrust>(std::set{root}));
  }

  ScopedEnv kh_;
  TempDir tmp_;
  std::string ws_;
};

TEST_F(CommandLoad, FoldersNamesAndPrecedence) {
  Write(Home(".claude/commands/deploy.md"), "user deploy");
  Write(Home(".agents/commands/user-only.md"), "mine");
  Write(Home("kh/commands/from-config.md"), "config home");
  Write(Home(".kestrune/commands/not-searched.md"), "the home's own product folder is not a command folder");
  Write(Ws(".claude/commands/deploy.md"), "claude deploy");
  Write(Ws(".claude/commands/review.md"), "claude review");
  Write(Ws(".kestrune/commands/deploy.md"), "kestrune deploy");
  Write(Ws(".kestrune/commands/a/b.md"), "nested");
  Write(Ws(".kestrune/commands/Deploy.MD"), "upper");
  Write(Ws(".kestrune/commands/.md"), "nameless");
  Write(Ws(".kestrune/commands/notes.txt"), "not markdown");

  LoadResult r = LoadForRoot(ws_);
  EXPECT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(Names(r), (std::vector<std::string>{"", "Deploy.MD", "a:b", "deploy", "from-config", "review",
                                                "user-only"}));
  EXPECT_EQ(Find(r, "deploy")->body, "kestrune deploy");
  EXPECT_EQ(Find(r, "deploy")->source, Ws(".kestrune/commands/deploy.md"));
  EXPECT_EQ(Find(r, "review")->body, "claude review");
  EXPECT_EQ(Find(r, "a:b")->source, Ws(".kestrune/commands/a/b.md"));
  EXPECT_EQ(Find(r, "Deploy.MD")->body, "upper");

  // Without a workspace folder the user's command stands.
  ::unlink(Ws(".kestrune/commands/deploy.md").c_str());
  ::unlink(Ws(".claude/commands/deploy.md").c_str());
  EXPECT_EQ(Find(LoadForRoot(ws_), "deploy")->body, "user deploy");
}

TEST_F(CommandLoad, FileTexts) {
  const std::string dir = Ws(".kestrune/commands/");
  Write(
      dir + "crlf.md",
      "\xEF\xBB\xBF---\r\ndescription: Ship it\r\nargument-hint: <env>\r\n---\r\n\r\n  Deploy $1\r\nnow\r\n");
  Write(dir + "list-hint.md", "---\nargument-hint:\n  - env\n  - region\nname: other\n---\nbody\n");
  Write(dir + "only-header.md", "---\ndescription: nothing else\n---\n");
  Write(dir + "bad-yaml.md", "---\ndescription: [unclosed\n---\nstill here\n");
  Write(dir + "plain.md", "no header\n---\n");

  LoadResult r = LoadForRoot(ws_);
  ASSERT_EQ(Names(r), (std::vector<std::string>{"bad-yaml", "crlf", "list-hint", "only-header", "plain"}));
  const Command* crlf = Find(r, "crlf");
  EXPECT_EQ(crlf->description, "Ship it");
  EXPECT_EQ(crlf->arg_hint, "<env>");
  EXPECT_EQ(crlf->body, "Deploy $1\nnow");
  EXPECT_EQ(Find(r, "list-hint")->arg_hint, "[env, region]");  // and "name" renames nothing
  EXPECT_EQ(Find(r, "only-header")->body, "");
  EXPECT_EQ(Find(r, "only-header")->Render({"x"}), "");
  EXPECT_EQ(Find(r, "bad-yaml")->description, "");
  EXPECT_EQ(Find(r, "bad-yaml")->body, "still here");
  EXPECT_EQ(Find(r, "plain")->body, "no header\n---");
}

// A folder reached again through a link, or round a cycle of links, is walked once.
TEST_F(CommandLoad, LinkedFoldersWalkedOnce) {
  const std::string dir = Ws(".kestrune/commands");
  Write(dir + "/sub/x.md", "x");
  Link("../sub", dir + "/sub/loop");
  Link("sub", dir + "/zlink");
  Link(dir, dir + "/sub/up");  // back to the folder itself, absolutely

  LoadResult r = LoadForRoot(ws_);
  EXPECT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(Names(r), (std::vector<std::string>{"sub:x"}));
}

// Files that cannot be read are named in one error; the rest still load. As root no
// file mode denies a read, so the files are links to one whose reads fail.
TEST_F(CommandLoad, CombinedLoadError) {
  Write(Home(".claude/commands/good.md"), "fine");
  Link("/proc/self/mem", Home(".claude/commands/bad1.md"));
  Link("/proc/self/mem", Home(".claude/commands/bad2.md"));

  LoadResult r = LoadForRoot(ws_);
  EXPECT_EQ(Names(r), (std::vector<std::string>{"good"}));
  const std::string want = "command load: read " + Home(".claude/commands/bad1.md") +
                           ": input/output error; read " + Home(".claude/commands/bad2.md") +
                           ": input/output error";
  EXPECT_EQ(r.err.Text(), want);
}

// A cloned workspace's own folders may link anywhere inside it, but not out of it
// until the user trusts it; the user's own folders follow their links anywhere.
TEST_F(CommandLoad, UntrustedWorkspaceLinksStayInside) {
  const std::string out = tmp_.Join("outside");
  Write(out + "/secret.md", "outside file");
  Write(out + "/dir/inner.md", "outside folder");
  const std::string dir = Ws(".kestrune/commands/");
  Write(Ws("docs/shared.md"), "inside");
  Write(dir + "own.md", "own");
  Link("../../docs/shared.md", dir + "relative.md");
  Link(Ws("docs/shared.md"), dir + "absolute.md");
  Link(Ws("docs"), dir + "docs");
  Link(out + "/secret.md", dir + "leak.md");
  Link("/proc/self/root" + out + "/secret.md", dir + "proc-leak.md");
  Link(out + "/dir", dir + "outdir");
  Link(out, Ws(".claude"));  // the parent of a command folder
  Write(out + "/commands/via-parent.md", "outside parent");
  ASSERT_EQ(::mkfifo((dir + "fifo.md").c_str(), 0644), 0);
  Link(out + "/dir", Home(".claude/commands/mine"));

  const std::vector<std::string> inside = {"absolute", "docs:shared", "mine:inner", "own", "relative"};
  LoadResult r = LoadForRoot(ws_);
  EXPECT_EQ(Names(r), inside);
  for (std::string_view refused : {"leak.md", "proc-leak.md", "outdir", ".claude/commands"}) {
    EXPECT_NE(r.err.Text().find(refused), std::string::npos) << refused << ": " << r.err.Text();
  }
  EXPECT_NE(r.err.Text().find("link leads outside the workspace"), std::string::npos);
  EXPECT_NE(r.err.Text().find(config::kHowToTrustWorkspace), std::string::npos);
  EXPECT_EQ(r.err.Text().find("outside file"), std::string::npos);

  // Named through a linked spelling of its root, the workspace is the same place.
  const std::string alias = tmp_.Join("alias");
  Link(ws_, alias);
  EXPECT_EQ(Names(LoadForRoot(alias)), inside);

  Trust(ws_);
  r = LoadForRoot(ws_);
  EXPECT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(Names(r),
            (std::vector<std::string>{"absolute", "docs:shared", "leak", "mine:inner", "outdir:inner", "own",
                                      "proc-leak", "relative", "via-parent"}));
}

TEST_F(CommandLoad, LoadOfPlainFolders) {
  Write(tmp_.Join("a/x.md"), "from a");
  Write(tmp_.Join("b/x.md"), "from b");
  Link(tmp_.Join("outside.md"), tmp_.Join("b/dangling.md"));
  LoadResult r = Load({tmp_.Join("a"), tmp_.Join("missing"), tmp_.Join("b")});
  EXPECT_FALSE(r.err) << r.err.Text();
  ASSERT_EQ(Names(r), (std::vector<std::string>{"x"}));
  EXPECT_EQ(r.commands[0].body, "from b");
}

// The loader reads only what it found to be a regular file; one that turns into a
// FIFO or a folder meanwhile is refused by the read without waiting for a writer: the
// log keeps the English, a person reads the refusal in the interface's language.
TEST_F(CommandLoad, AFileThatIsNoRegularFileIsRefusedInTheInterfacesLanguage) {
  const std::string fifo = Ws(".kestrune/commands/fifo.md");
  const std::string folder = Ws(".kestrune/commands/folder.md");
  Write(folder + "/inner.md", "a folder, not a command");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  struct Case {
    const i18n::Messages* language;
    std::string before, after;
  };
  const Case cases[] = {
      {&i18n::English(), "read ", ": not a regular file"},
      {&i18n::SimplifiedChinese(), "读取 ", "：这不是普通文件"},
      {&i18n::TraditionalChinese(), "讀取 ", "：這不是一般檔案"},
  };
  for (const Case& c : cases) {
    i18n::testing::ScopedInterface in(*c.language);
    for (const std::string& path : {fifo, folder}) {
      Result<std::string> read = ReadFileWithin(path, ws_);
      ASSERT_FALSE(read) << path;
      EXPECT_EQ(read.error().Text(), cases[0].before + path + cases[0].after);
      EXPECT_EQ(i18n::SayAgain(read.error()), c.before + path + c.after);
    }
  }
}

// Command files whose reads fail (as root no file mode denies a read; a link to a file
// whose reads fail does) leave their commands out, and the load says each file after
// its frame: in English for the log, in the reader's language as a person reads it,
// with its forms for a page that says it again after a change of language.
TEST_F(CommandLoad, FilesThatCannotBeReadAreSaidInTheReadersLanguage) {
  Write(Ws(".kestrune/commands/deploy.md"), "ship it");
  const std::string a = Ws(".kestrune/commands/a.md");
  const std::string b = Ws(".kestrune/commands/b.md");
  Link("/proc/self/mem", a);
  Link("/proc/self/mem", b);
  Trust(ws_);
  const std::string en =
      "command load: read " + a + ": input/output error; read " + b + ": input/output error";
  const std::string zh = "读取自定义命令：读取 " + a + "：输入/输出错误；读取 " + b + "：输入/输出错误";
  const std::string tw = "讀取自訂命令：讀取 " + a + "：輸入/輸出錯誤；讀取 " + b + "：輸入/輸出錯誤";
  struct Case {
    const i18n::Messages* language;
    std::string said;
  };
  const Case cases[] = {{&i18n::English(), en}, {&i18n::SimplifiedChinese(), zh}, {&i18n::TraditionalChinese(), tw}};
  for (const Case& c : cases) {
    i18n::testing::ScopedInterface in(*c.language);
    LoadResult r = LoadForRoot(ws_);
    EXPECT_EQ(Names(r), std::vector<std::string>{"deploy"});
    EXPECT_EQ(r.err.Text(), en);
    EXPECT_EQ(i18n::SayAgain(r.err), c.said);
    std::optional<i18n::SaidForms> forms = i18n::KeptForms(r.err, i18n::SaidKeptOrCause(r.err));
    ASSERT_TRUE(forms) << r.err.Text();
    EXPECT_EQ(forms->en, en);
    EXPECT_EQ(forms->zh, zh);
    EXPECT_EQ(forms->tw, tw);
    ASSERT_EQ(r.err.Causes().size(), 2u);
  }
}

}  // namespace
}  // namespace kestrune::command
