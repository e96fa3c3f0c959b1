// The three real servers the tests can run (clangd, the TypeScript server and
// pyright), on a small project with deliberate errors in a folder whose path holds
// characters the servers spell back escaped: each error is reported at the first
// ask, also of a server that has just started, and an error that a changed header
// (an imported module) makes in a file shows without that file being touched,
// whether or not the header was ever opened.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/strings.h"
#include "config/home_test_util.h"
#include "hostexec/trusted.h"
#include "lsp/lsp_test_util.h"
#include "lsp/manager.h"

namespace kestrune::lsp {
namespace {

using namespace std::chrono_literals;
using fileutil::testing::TempDir;
using fileutil::testing::WriteFileOrDie;

struct RealServerCase {
  std::string name, command;
  // lib declares add; main uses it and an undeclared name; renamed is lib without add.
  std::string lib_file, lib, main_file, main, renamed;
  std::string missing_name, lost_add;  // the two errors, as the server words them
};

class RealServerTest : public config::testing::PrivateHomeTest,
                       public ::testing::WithParamInterface<RealServerCase> {};

TEST_P(RealServerTest, ReportsTheErrorsAtTheFirstAskAndAfterTheHeaderChanged) {
  const RealServerCase& c = GetParam();
  const std::string bin = std::string(KESTRUNE_NPM_DIR) + "/node_modules/.bin";
  const std::vector<std::string> env = {"PATH=" + bin + ":/usr/local/bin:/usr/bin:/bin",
                                        "HOME=" + home_.path()};
  if (!hostexec::ResolveTrustedExecutable(c.command, env, {}) ||
      (c.name != "clangd" && !hostexec::ResolveTrustedExecutable("node", env, {})))
    GTEST_SKIP() << c.command << " is missing (scripts/install-deps.sh installs it)";
  // The header opened by a question before it changes, and a header never opened,
  // which the server hears of only as a changed file of its workspace.
  for (const bool header_asked : {true, false}) {
    SCOPED_TRACE(header_asked ? "header asked about" : "header never opened");
    TempDir outer;
    const std::string root = outer.Join("w a+b@c\xC3\xBC");
    ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
    WriteFileOrDie(root + "/compile_flags.txt", "-std=c++17\n");
    WriteFileOrDie(root + "/" + c.lib_file, c.lib);
    WriteFileOrDie(root + "/" + c.main_file, c.main);
    ManagerOptions options;
    options.env = env;
    options.diagnostics_wait = 60s;  // returns as soon as the file's diagnostics are in
    options.workspace_trusted = true;
    auto manager = NewManager(root, DefaultServers(), options);
    const Context bg;

    auto first = manager->Diagnostics(bg, c.main_file);
    ASSERT_TRUE(first) << first.error().Text();
    EXPECT_TRUE(strings::HasPrefix(*first, "1 diagnostic(s) in " + c.main_file + ":\n")) << *first;
    EXPECT_NE(first->find(c.missing_name), std::string::npos) << *first;

    if (header_asked) {
      ASSERT_TRUE(manager->Hover(bg, c.lib_file, 1, "add"));
    }
    WriteFileOrDie(root + "/" + c.lib_file, c.renamed);
    auto after = manager->Diagnostics(bg, c.main_file);
    ASSERT_TRUE(after) << after.error().Text();
    EXPECT_TRUE(strings::HasPrefix(*after, "2 diagnostic(s) in " + c.main_file + ":\n")) << *after;
    EXPECT_NE(after->find(c.missing_name), std::string::npos) << *after;
    EXPECT_NE(after->find(c.lost_add), std::string::npos) << *after;
    manager->Close();
  }
  EXPECT_TRUE(testing::Children().empty());
}

// A server asked at once after it starts, with the usual short wait: the first ask
// waits for its first report (the TypeScript server loads its project first) and
// gives the file's error, not "no diagnostics".
TEST_P(RealServerTest, AColdServersFirstAskGivesItsReport) {
  const RealServerCase& c = GetParam();
  const std::string bin = std::string(KESTRUNE_NPM_DIR) + "/node_modules/.bin";
  const std::vector<std::string> env = {"PATH=" + bin + ":/usr/local/bin:/usr/bin:/bin",
                                        "HOME=" + home_.path()};
  if (!hostexec::ResolveTrustedExecutable(c.command, env, {}) ||
      (c.name != "clangd" && !hostexec::ResolveTrustedExecutable("node", env, {})))
    GTEST_SKIP() << c.command << " is missing (scripts/install-deps.sh installs it)";
  TempDir outer;
  const std::string root = outer.Join("cold");
  ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
  WriteFileOrDie(root + "/compile_flags.txt", "-std=c++17\n");
  WriteFileOrDie(root + "/" + c.lib_file, c.lib);
  WriteFileOrDie(root + "/" + c.main_file, c.main);
  ManagerOptions options;
  options.env = env;
  options.workspace_trusted = true;
  options.first_report_wait = 300s;  // far above any machine's start; the answer comes when the report does
  ASSERT_EQ(options.diagnostics_wait, 2s);
  auto manager = NewManager(root, DefaultServers(), options);
  auto first = manager->Diagnostics(Context(), c.main_file);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_NE(first->find(c.missing_name), std::string::npos) << *first;
  manager->Close();
}

INSTANTIATE_TEST_SUITE_P(
    Servers, RealServerTest,
    ::testing::Values(
        RealServerCase{
            .name = "clangd",
            .command = "clangd",
            .lib_file = "lib.hpp",
            .lib = "int add(int a, int b);\n",
            .main_file = "main +@\xC3\xBC.cc",
            .main = "#include \"lib.hpp\"\nint main() { return add(1, 2) + missing_name; }\n",
            .renamed = "int plus(int a, int b);\n",
            .missing_name = "Use of undeclared identifier 'missing_name'",
            .lost_add = "Use of undeclared identifier 'add'",
        },
        RealServerCase{
            .name = "typescript",
            .command = "typescript-language-server",
            .lib_file = "lib.ts",
            .lib = "export function add(a: number, b: number): number { return a + b; }\n",
            .main_file = "main +@\xC3\xBC.ts",
            .main = "import { add } from \"./lib\";\nexport const x = add(1, 2) + missing_name;\n",
            .renamed = "export function plus(a: number, b: number): number { return a + b; }\n",
            .missing_name = "Cannot find name 'missing_name'",
            .lost_add = "has no exported member 'add'",
        },
        RealServerCase{
            .name = "pyright",
            .command = "pyright-langserver",
            .lib_file = "lib.py",
            .lib = "def add(a: int, b: int) -> int:\n    return a + b\n",
            .main_file = "main +@\xC3\xBC.py",
            .main = "from lib import add\nx = add(1, 2) + missing_name\n",
            .renamed = "def plus(a: int, b: int) -> int:\n    return a + b\n",
            .missing_name = "\"missing_name\" is not defined",
            .lost_add = "\"add\" is unknown import symbol",
        }),
    [](const ::testing::TestParamInfo<RealServerCase>& info) { return info.param.name; });

}  // namespace
}  // namespace kestrune::lsp
