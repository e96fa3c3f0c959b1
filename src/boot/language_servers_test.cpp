// The language-server tools as the program assembles them (Build with the lsp
// section on, the workspace trusted through the trust store), against the real
// clangd in a workspace whose path holds characters clangd spells back escaped.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "base/json.h"
#include "boot/build.h"
#include "boot/test_util.h"
#include "config/trust.h"
#include "control/controller.h"
#include "control/management_commands.h"
#include "control/mcp_manager.h"
#include "control/mcp_servers.h"
#include "event/event.h"
#include "hook/trust.h"
#include "hostexec/trusted.h"
#include "tool/tool.h"

namespace kestrune::boot {
namespace {

using namespace std::chrono_literals;
using namespace testing;

class LanguageServersTest : public BootTest {
 protected:
  LanguageServersTest() : previous_trust_(config::SetWorkspaceTrust(std::make_shared<hook::TrustStore>())) {}
  ~LanguageServersTest() override { config::SetWorkspaceTrust(previous_trust_); }

  static std::string Call(control::Controller& ctl, const std::string& tool, const Json& args) {
    tool::ToolPtr t = ctl.Management().Servers().Manager()->registry()->Get(tool);
    if (!t) return "no tool " + tool;
    auto r = t->Execute(Context::Background(), MustMarshal(args));
    return r.err ? "error: " + r.err.Text() : r.text;
  }
  // This process's child whose command name begins with comm, or 0 (clangd names
  // its main thread "clangd.main").
  static pid_t Child(const std::string& comm) {
    for (int pid : ChildProcesses()) {
      std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
      std::string name;
      std::getline(in, name);
      if (name.rfind(comm, 0) == 0) return pid;
    }
    return 0;
  }
  // Waits until pid has exited (all its threads), without reaping it.
  static bool Dead(pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          info.si_pid == pid)
        return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  std::shared_ptr<const config::WorkspaceTrust> previous_trust_;
};

TEST_F(LanguageServersTest, ClangdAnswersAtTheFirstAskAfterAHeaderChangeAndAfterItDied) {
  if (!hostexec::ResolveTrustedExecutable("clangd", {"PATH=/usr/bin:/bin"}, {}))
    GTEST_SKIP() << "clangd is not installed (apt install clangd)";
  const std::string root = work_.Join("w a+b@c\xC3\xBC");
  ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
  WriteFile(root + "/compile_flags.txt", "-std=c++17\n");
  WriteFile(root + "/lib.hpp", "int add(int a, int b);\n");
  const std::string main = "main +@\xC3\xBC.cc";
  WriteFile(root + "/" + main, "#include \"lib.hpp\"\nint main() { return add(1, 2) + missing_name; }\n");
  WriteUserConfig("[lsp]\nenabled = true\n");
  ASSERT_FALSE(hook::Trust(root, ""));
  Options opts = BaseOptions();
  opts.WorkspaceRoot = root;
  auto built = Build(Context::Background(), std::move(opts));
  ASSERT_TRUE(built.has_value()) << built.error().Text();
  auto ctl = *built;

  const std::string missing_name = "\n2:33 error [clang] Use of undeclared identifier 'missing_name'";
  EXPECT_EQ(Call(*ctl, "lsp_diagnostics", {{"file", main}}),
            "1 diagnostic(s) in " + main + ":" + missing_name);

  // The header, opened by a question about it, loses add on disk; the file asked
  // about is not touched.
  ASSERT_EQ(
      Call(*ctl, "lsp_hover", {{"file", "lib.hpp"}, {"line", 1}, {"symbol", "add"}}).rfind("error: ", 0),
      std::string::npos);
  WriteFile(root + "/lib.hpp", "int plus(int a, int b);\n");
  const std::string both = "2 diagnostic(s) in " + main +
                           ":\n2:21 error [clang] Use of undeclared identifier 'add'" + missing_name;
  EXPECT_EQ(Call(*ctl, "lsp_diagnostics", {{"file", main}}), both);

  // A server that died is started again by the next question.
  const pid_t clangd = Child("clangd");
  ASSERT_NE(clangd, 0);
  ASSERT_EQ(::kill(clangd, SIGKILL), 0);
  ASSERT_TRUE(Dead(clangd));
  EXPECT_EQ(Call(*ctl, "lsp_diagnostics", {{"file", main}}), both);
  EXPECT_NE(Child("clangd"), 0);
  EXPECT_NE(Child("clangd"), clangd);
  ctl->Close();
  EXPECT_EQ(ChildProcesses(), std::vector<int>{});
}

}  // namespace
}  // namespace kestrune::boot
