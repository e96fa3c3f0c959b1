// The language servers most users of TypeScript and Python run, from the npm cache
// scripts/install-deps.sh fills, started as the manager starts any server.
#include <gtest/gtest.h>

#include <filesystem>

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

struct ServerCase {
  std::string name, command;
  // lib declares add, main calls it twice, the second time after four two-byte
  // characters on its line; broken replaces main with a use of an undeclared name.
  std::string lib_file, lib, main_file, main, broken;
  std::string definition, references, hover, diagnostic;
  std::string warm_file, warm;  // a file of its own with the same error
};

class NpmLanguageServerTest : public config::testing::PrivateHomeTest,
                              public ::testing::WithParamInterface<ServerCase> {};

TEST_P(NpmLanguageServerTest, AnswersTheFourQuestionsOnASmallProject) {
  const ServerCase& c = GetParam();
  const std::string bin = std::string(KESTRUNE_NPM_DIR) + "/node_modules/.bin";
  const std::vector<std::string> env = {"PATH=" + bin + ":/usr/local/bin:/usr/bin:/bin",
                                        "HOME=" + home_.path()};
  if (!hostexec::ResolveTrustedExecutable(c.command, env, {}) ||
      !hostexec::ResolveTrustedExecutable("node", env, {}))
    GTEST_SKIP() << c.command << " or node is missing (scripts/install-deps.sh installs them)";
  TempDir root;
  WriteFileOrDie(root.Join(c.lib_file), c.lib);
  WriteFileOrDie(root.Join(c.main_file), c.main);
  ManagerOptions options;
  options.env = env;
  options.diagnostics_wait = 60s;  // returns as soon as the file's diagnostics are in
  const Context bg;
  {
    // A server that publishes no version (the TypeScript server) answers a file
    // without errors only when the wait ends, so this ask has a short one.
    ManagerOptions quick = options;
    quick.diagnostics_wait = 3s;
    auto clean = NewManager(root.path(), DefaultServers(), quick);
    EXPECT_EQ(clean->Diagnostics(bg, c.main_file).value_or("failed"), "no diagnostics for " + c.main_file);
    clean->Close();
  }
  auto manager = NewManager(root.path(), DefaultServers(), options);
  // The TypeScript server answers from a syntax-only server of its own until its
  // project has loaded; an ask that waits for an error lets it load first.
  WriteFileOrDie(root.Join(c.warm_file), c.warm);
  auto warm = manager->Diagnostics(bg, c.warm_file);
  ASSERT_TRUE(warm) << warm.error().Text();
  EXPECT_TRUE(strings::HasPrefix(*warm, "1 diagnostic(s) in " + c.warm_file + ":\n")) << *warm;
  EXPECT_NE(warm->find(c.diagnostic), std::string::npos) << *warm;
  EXPECT_EQ(manager->Definition(bg, c.main_file, 2, "add").value_or("failed"), c.definition);
  EXPECT_EQ(manager->References(bg, c.lib_file, 1, "add").value_or("failed"), c.references);
  // Past four two-byte characters the column is counted in UTF-16 units; counted in
  // bytes it would land past the name.
  auto hover = manager->Hover(bg, c.main_file, 3, "add");
  ASSERT_TRUE(hover) << hover.error().Text();
  EXPECT_NE(hover->find(c.hover), std::string::npos) << *hover;

  WriteFileOrDie(root.Join(c.main_file), c.broken);
  auto broken = manager->Diagnostics(bg, c.main_file);
  ASSERT_TRUE(broken) << broken.error().Text();
  EXPECT_TRUE(strings::HasPrefix(*broken, "1 diagnostic(s) in " + c.main_file + ":\n")) << *broken;
  EXPECT_NE(broken->find(c.diagnostic), std::string::npos) << *broken;
  manager->Close();
  EXPECT_TRUE(testing::Children().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Servers, NpmLanguageServerTest,
    ::testing::Values(
        ServerCase{
            .name = "typescript",
            .command = "typescript-language-server",
            .lib_file = "lib.ts",
            .lib = "export function add(a: number, b: number): number { return a + b; }\n",
            .main_file = "main.ts",
            .main =
                "import { add } from \"./lib\";\nexport const x = add(1, 2);\n"
                "export const s = \"h\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9llo \"; export const y = add(3, 4);\n",
            .broken = "import { add } from \"./lib\";\nexport const x = missing_name + add(1, 2);\n",
            .definition = "1 definition(s):\nlib.ts:1  export function add(a: number, b: number): number { "
                          "return a + b; }",
            .references =
                "4 reference(s):\nlib.ts:1  export function add(a: number, b: number): number { return a + "
                "b; }\n"
                "main.ts:1  import { add } from \"./lib\";\nmain.ts:2  export const x = add(1, 2);\n"
                "main.ts:3  export const s = \"h\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9llo \"; export const y = "
                "add(3, 4);",
            .hover = "add(a: number, b: number): number",
            .diagnostic = "missing_name",
            .warm_file = "warm.ts",
            .warm = "export const w = missing_name;\n",
        },
        ServerCase{
            .name = "python",
            .command = "pyright-langserver",
            .lib_file = "lib.py",
            .lib = "def add(a: int, b: int) -> int:\n    return a + b\n",
            .main_file = "main.py",
            .main = "from lib import add\nx = add(1, 2)\ns = \"h\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9llo \"; y = "
                    "add(3, 4)\n",
            .broken = "from lib import add\nx = missing_name + add(1, 2)\n",
            .definition = "1 definition(s):\nlib.py:1  def add(a: int, b: int) -> int:",
            .references =
                "4 reference(s):\nlib.py:1  def add(a: int, b: int) -> int:\nmain.py:1  from lib import add\n"
                "main.py:2  x = add(1, 2)\nmain.py:3  s = \"h\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9llo \"; y = "
                "add(3, 4)",
            .hover = "def add(",
            .diagnostic = "missing_name",
            .warm_file = "warm.py",
            .warm = "w = missing_name\n",
        }),
    [](const ::testing::TestParamInfo<ServerCase>& info) { return info.param.name; });

}  // namespace
}  // namespace kestrune::lsp
