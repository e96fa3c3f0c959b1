// The tools run unasked, so what they read and what they start is attacked here
// as a cloned repository would: links out to forbidden files, and server programs
// planted where the search path or the configuration points into the workspace.
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/filepath.h"
#include "config/home_test_util.h"
#include "config/roots.h"
#include "lsp/lsp_test_util.h"
#include "lsp/manager.h"
#include "lsp/tools.h"
#include "tool/builtin/confine.h"
#include "tool/builtin/read_file.h"

namespace kestrune::lsp {
namespace {

using fileutil::testing::Exists;
using fileutil::testing::TempDir;
using fileutil::testing::WriteFileOrDie;

class HostileTest : public config::testing::PrivateHomeTest {
 protected:
  HostileTest() { forbidden_ = tool::builtin::realRoots({secrets_.path()}); }
  std::shared_ptr<Manager> Make(std::map<std::string, ServerDefinition> servers, std::vector<std::string> env) {
    ManagerOptions options;
    options.env = std::move(env);
    options.forbid_read_roots = forbidden_;
    options.timings = testing::FastTimings();
    // The fake server is no program an untrusted workspace may start; what these
    // tests show holds in any workspace.
    options.workspace_trusted = true;
    return NewManager(root_.path(), std::move(servers), options);
  }
  std::string Log() const { return home_.Join("server.log"); }
  static void MkdirAll(const std::string& dir) { ASSERT_EQ(::system(("mkdir -p '" + dir + "'").c_str()), 0); }

  TempDir root_;
  TempDir secrets_;
  std::vector<std::string> forbidden_;
};

TEST_F(HostileTest, ForbiddenFilesAreRefusedAsTheReadToolsRefuseThem) {
  WriteFileOrDie(secrets_.Join("secret.fk"), "TOKEN=hunter2\n");
  ASSERT_EQ(::symlink(secrets_.Join("secret.fk").c_str(), root_.Join("link.fk").c_str()), 0);
  ASSERT_EQ(::symlink(secrets_.path().c_str(), root_.Join("dir").c_str()), 0);
  auto tools = Tools(Make({{"fake", testing::FakeServerDefinition("", Log())}}, testing::TestEnv()));
  auto read_file = tool::builtin::NewReadFile(root_.path(), nullptr, forbidden_);

  for (const std::string& file : {secrets_.Join("secret.fk"), std::string("link.fk"),
                                  std::string("dir/secret.fk"), root_.Join("dir/../dir/secret.fk")}) {
    // Absolute paths are shown cleaned, which read_file leaves to its caller.
    const std::string shown = strings::HasPrefix(file, "/") ? filepath::Clean(file) : file;
    auto refused = read_file->Execute(Context::Background(), MustMarshal({{"path", shown}}));
    ASSERT_TRUE(refused.err) << file;
    for (const auto& t : tools) {
      Json args = {{"file", file}, {"line", 1}, {"symbol", "TOKEN"}};
      auto r = t->Execute(Context::Background(), MustMarshal(args));
      ASSERT_TRUE(r.err) << t->Name() << " " << file;
      EXPECT_EQ(r.err.Text(), refused.err.Text()) << t->Name() << " " << file;
    }
  }
  // No server was even started, so none saw the file.
  EXPECT_FALSE(Exists(Log()));
}

TEST_F(HostileTest, ALocationInAForbiddenFileIsListedWithoutItsLine) {
  WriteFileOrDie(secrets_.Join("secret.fk"), "TOKEN=hunter2\n");
  WriteFileOrDie(root_.Join("a.fk"), "TOKEN\n");
  ServerDefinition server = testing::FakeServerDefinition("", Log());
  server.env["FAKE_LSP_EXTRA_URI"] = pathToURI(secrets_.Join("secret.fk"));
  auto manager = Make({{"fake", server}}, testing::TestEnv());
  auto text = manager->References(Context::Background(), "a.fk", 1, "TOKEN");
  ASSERT_TRUE(text) << text.error().Text();
  std::vector<std::string> lines = {"2 reference(s):", "a.fk:1  TOKEN", secrets_.Join("secret.fk") + ":1"};
  if (pathToURI(secrets_.Join("secret.fk")) < pathToURI(root_.Join("a.fk"))) std::swap(lines[1], lines[2]);
  EXPECT_EQ(*text, strings::Join(lines, "\n"));
}

TEST_F(HostileTest, ServerProgramsInsideTheWorkspaceOrProductHomeNeverRun) {
  const std::string mark = home_.Join("planted-ran");
  const std::string home_bin = filepath::Join(config::ResolveUserRoots()->config_home, "bin");
  for (const std::string& dir : {root_.Join("bin"), root_.Join("node_modules/.bin"), home_bin}) {
    MkdirAll(dir);
    testing::WriteServerScript(filepath::Join(dir, "clangd"), mark);
  }
  TempDir trusted, linked;
  testing::WriteServerScript(trusted.Join("clangd"));
  ASSERT_EQ(::symlink(root_.Join("bin/clangd").c_str(), linked.Join("clangd").c_str()), 0);
  WriteFileOrDie(root_.Join("m.cc"), "int value;\n");
  const ServerDefinition cpp = DefaultServers().at("cpp");
  const std::string not_found =
      "language server \"clangd\" not found on PATH. Install it: " + cpp.install_hint;

  struct Case {
    std::string command;
    std::string path;
    std::string want;
  } cases[] = {
      {"clangd", root_.Join("bin"), not_found},
      {"clangd", root_.Join("node_modules/.bin") + ":bin:.", not_found},
      {"clangd", home_bin, not_found},
      {"clangd", linked.path(), not_found},  // a trusted folder's link into the workspace
      {root_.Join("bin/clangd"), "/usr/bin:/bin",
       "language server \"" + root_.Join("bin/clangd") +
           "\" not found on PATH. Install it: " + cpp.install_hint},
      {"bin/clangd", "/usr/bin:/bin",
       "language server \"bin/clangd\" not found on PATH. Install it: " + cpp.install_hint},
      {"clangd", root_.Join("bin") + ":" + trusted.path(), "value at 0:4"},  // the trusted one, not the first
  };
  for (const auto& c : cases) {
    ServerDefinition server = cpp;
    server.command = c.command;
    auto manager = Make({{"cpp", server}}, {"PATH=" + c.path});
    auto r = manager->Hover(Context::Background(), "m.cc", 1, "value");
    EXPECT_EQ(r ? *r : r.error().Text(), c.want) << c.command << " on " << c.path;
    manager->Close();
  }
  EXPECT_FALSE(Exists(mark));
}

// A file the server has open is read again when it changes; one swapped meanwhile
// for a link to a forbidden file (or one that became unreadable) is not sent, and
// the question asked goes on.
TEST_F(HostileTest, AnOpenFileSwappedForALinkOutIsNotSentAgain) {
  WriteFileOrDie(secrets_.Join("secret.fk"), "TOKEN=hunter2 helper\n");
  WriteFileOrDie(root_.Join("a.fk"), "use helper\n");
  WriteFileOrDie(root_.Join("b.fk"), "func helper\n");
  auto manager = Make({{"fake", testing::FakeServerDefinition("", Log())}}, testing::TestEnv());
  ASSERT_TRUE(manager->Hover(Context::Background(), "b.fk", 1, "helper"));
  ASSERT_EQ(::unlink(root_.Join("b.fk").c_str()), 0);
  ASSERT_EQ(::symlink(secrets_.Join("secret.fk").c_str(), root_.Join("b.fk").c_str()), 0);
  auto text = manager->References(Context::Background(), "a.fk", 1, "helper");
  ASSERT_TRUE(text) << text.error().Text();
  // The server still has the old text; the line shown is read through the checks.
  EXPECT_EQ(*text, "2 reference(s):\na.fk:1  use helper\nb.fk:1");
  EXPECT_EQ(fileutil::testing::ReadFileOrDie(Log()).find("hunter2"), std::string::npos);
  EXPECT_TRUE(testing::Logged(Log(), "textDocument/didChange").empty());
}

}  // namespace
}  // namespace kestrune::lsp
