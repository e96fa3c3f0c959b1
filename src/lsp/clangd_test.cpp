// One smoke test against a real server: clangd on a small C++ project, started as
// the manager starts any server.
#include <gtest/gtest.h>

#include "config/home_test_util.h"
#include "hostexec/trusted.h"
#include "lsp/lsp_test_util.h"
#include "lsp/manager.h"

namespace kestrune::lsp {
namespace {

using namespace std::chrono_literals;
using fileutil::testing::TempDir;
using fileutil::testing::WriteFileOrDie;

class ClangdTest : public config::testing::PrivateHomeTest {};

TEST_F(ClangdTest, AnswersTheFourQuestionsOnASmallProject) {
  const std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + home_.path()};
  if (!hostexec::ResolveTrustedExecutable("clangd", env, {}))
    GTEST_SKIP() << "clangd is not installed (apt install clangd)";
  TempDir root;
  WriteFileOrDie(root.Join("compile_flags.txt"), "-std=c++17\n");
  WriteFileOrDie(root.Join("lib.hpp"), "int add(int a, int b);\n");
  WriteFileOrDie(root.Join("main.cc"),
                 "#include \"lib.hpp\"\n"
                 "int add(int a, int b) { return a + b; }\n"
                 "int main() { return add(1, 2); }\n"
                 "int y = /*\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9*/ add(3, 4);\n");
  ManagerOptions options;
  options.env = env;
  options.diagnostics_wait = 60s;  // returns as soon as the file's diagnostics are in
  auto manager = NewManager(root.path(), DefaultServers(), options);
  const Context bg;

  EXPECT_EQ(manager->Diagnostics(bg, "main.cc").value_or("failed"), "no diagnostics for main.cc");
  // Opened too, so that its declaration is among the references.
  EXPECT_EQ(manager->Diagnostics(bg, "lib.hpp").value_or("failed"), "no diagnostics for lib.hpp");
  EXPECT_EQ(manager->Definition(bg, "main.cc", 3, "add").value_or("failed"),
            "1 definition(s):\nmain.cc:2  int add(int a, int b) { return a + b; }");
  EXPECT_EQ(manager->References(bg, "main.cc", 3, "add").value_or("failed"),
            "4 reference(s):\nlib.hpp:1  int add(int a, int b);\nmain.cc:2  int add(int a, int b) { return a "
            "+ b; }\n"
            "main.cc:3  int main() { return add(1, 2); }\nmain.cc:4  int y = "
            "/*\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9*/ add(3, 4);");
  // Past four two-byte characters the column is counted in UTF-16 units; counted
  // in bytes it would land inside "(3, 4)".
  auto hover = manager->Hover(bg, "main.cc", 4, "add");
  ASSERT_TRUE(hover) << hover.error().Text();
  EXPECT_NE(hover->find("int add(int a, int b)"), std::string::npos) << *hover;

  WriteFileOrDie(root.Join("main.cc"), "#include \"lib.hpp\"\nint main() { return missing_name; }\n");
  auto broken = manager->Diagnostics(bg, "main.cc");
  ASSERT_TRUE(broken) << broken.error().Text();
  EXPECT_TRUE(strings::HasPrefix(
      *broken, "1 diagnostic(s) in main.cc:\n2:21 error [clang] Use of undeclared identifier"))
      << *broken;
  manager->Close();
  EXPECT_TRUE(testing::Children().empty());
}

}  // namespace
}  // namespace kestrune::lsp
