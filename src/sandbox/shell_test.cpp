/*
 * Checks shell resolution, argument vectors and null-redirect rewriting. The resolution tests
 * build a fake file tree in a temporary folder and point the environment variables at parts of it,
 * so the shells installed on the host do not affect the outcome. The rewriting test compares text
 * and then runs each result under the real /bin/bash, which must therefore exist on the test
 * machine.
 */
#include "sandbox/shell.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/env.h"
#include "proc/command.h"
#include "proc/proc_test_util.h"
#include "sandbox/null_redirect.h"

namespace kestrune::sandbox {
namespace {

namespace fs = std::filesystem;

// The temporary stream is destroyed at the end of its statement, so the contents are written and
// the file closed before chmod runs.
void MakeFile(const fs::path& path, bool executable) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\n";
  ::chmod(path.c_str(), executable ? 0755 : 0644);
}

// Holds one fake installation tree per test: bin and pbin stand for PATH entries, pf for
// ProgramFiles and win for SystemRoot. Both bin and pbin hold executable files, as a PATH search
// expects.
class ResolveShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = proc::testing::MakeTempDir();
    MakeFile(base_ / "bin/bash", true);
    MakeFile(base_ / "pbin/pwsh", true);
    MakeFile(base_ / "pbin/powershell", true);
    // These files stay at 0644 on purpose: fixed locations and explicit paths are checked with
    // fileExists, which asks only for something that is not a directory.
    MakeFile(base_ / "pf/Git/bin/bash.exe", false);
    MakeFile(base_ / "pf/PowerShell/7/pwsh.exe", false);
    MakeFile(base_ / "win/System32/WindowsPowerShell/v1.0/powershell.exe", false);
    MakeFile(base_ / "explicit/my-shell", false);
    fs::create_directories(base_ / "empty");
    // An explicit path naming this directory must be passed over, although it exists.
    fs::create_directories(base_ / "dir");
  }
  void TearDown() override { fs::remove_all(base_); }
  std::string P(std::string_view rel) const { return (base_ / rel).string(); }

  fs::path base_;
};

// Each row combines an environment, a preference and an explicit path, and expects both the exact
// Shell and the exact warning text. Comparing the warning as a whole also proves that successful
// rows stay silent.
TEST_F(ResolveShellTest, Table) {
  // kOnPath offers shells through PATH only, kWindowsDirs through the install folders only, and
  // kNothing through neither, which forces the bare "bash".
  enum Env { kOnPath, kWindowsDirs, kNothing };
  struct Case {
    Env env;
    std::string prefer;
    std::string path;
    Shell want;
    std::string warning;
  };
  const std::string not_found_bash =
      "warning: [tools.shell] prefer=\"bash\" but that shell was not found; using auto-detection\n";
  const std::string not_found_pwsh =
      "warning: [tools.shell] prefer=\"pwsh\" but that shell was not found; using auto-detection\n";
  // The " Bash " and "PowerShell" rows cover blanks and letter case. The rows with P("dir") show
  // an unusable explicit path falling through to the search; under kNothing the same path ends in
  // bash with a warning.
  const Case cases[] = {
      {kOnPath, "", "", {ShellKind::kBash, P("bin/bash")}, ""},
      {kOnPath, "auto", "", {ShellKind::kBash, P("bin/bash")}, ""},
      {kOnPath, " Bash ", "", {ShellKind::kBash, P("bin/bash")}, ""},
      {kOnPath, "bash", P("explicit/my-shell"), {ShellKind::kBash, P("explicit/my-shell")}, ""},
      {kOnPath, "bash", P("dir"), {ShellKind::kBash, P("bin/bash")}, ""},
      {kOnPath, "pwsh", "", {ShellKind::kPowerShell, P("pbin/pwsh")}, ""},
      {kOnPath, "PowerShell", "", {ShellKind::kPowerShell, P("pbin/powershell")}, ""},
      {kOnPath, "powershell", P("explicit/my-shell"), {ShellKind::kPowerShell, P("explicit/my-shell")}, ""},
      {kOnPath, "powershell", P("dir"), {ShellKind::kPowerShell, P("pbin/powershell")}, ""},
      {kOnPath,
       "fish",
       "",
       {ShellKind::kBash, P("bin/bash")},
       "warning: [tools.shell] prefer=\"fish\" is not recognised (use auto/bash/powershell); using "
       "auto-detection\n"},
      {kWindowsDirs, "", "", {ShellKind::kBash, P("pf/Git/bin/bash.exe")}, ""},
      {kWindowsDirs, "pwsh", "", {ShellKind::kPowerShell, P("pf/PowerShell/7/pwsh.exe")}, ""},
      {kWindowsDirs,
       "powershell",
       "",
       {ShellKind::kPowerShell, P("win/System32/WindowsPowerShell/v1.0/powershell.exe")},
       ""},
      {kNothing, "", "", {ShellKind::kBash, "bash"}, ""},
      {kNothing, "bash", P("missing"), {ShellKind::kBash, "bash"}, not_found_bash},
      {kNothing, "pwsh", P("dir"), {ShellKind::kBash, "bash"}, not_found_pwsh},
  };
  for (const auto& c : cases) {
    std::optional<std::string> pf, root;
    std::string path = P("empty");
    // The shells come after an empty folder and a relative entry, so the search has to get past
    // both before it reaches bin and pbin.
    if (c.env == kOnPath) path = P("empty") + ":relative:" + P("bin") + ":" + P("pbin");
    if (c.env == kWindowsDirs) pf = P("pf"), root = P("win");
    // All seven variables the resolver reads are listed, since one left out would let the host's
    // own value add candidates.
    ScopedEnv env({{"PATH", path},
                   {"ProgramFiles", pf},
                   {"ProgramW6432", std::nullopt},
                   {"ProgramFiles(x86)", std::nullopt},
                   {"LOCALAPPDATA", std::nullopt},
                   {"SystemRoot", root},
                   {"windir", std::nullopt}});
    std::string warnings;
    Shell got = ResolveShell(c.prefer, c.path, &warnings);
    EXPECT_EQ(got, c.want) << c.env << " " << c.prefer;
    EXPECT_EQ(warnings, c.warning) << c.env << " " << c.prefer;
    // Leaving out the third argument passes a null warnings pointer, and the chosen shell must be
    // the same.
    EXPECT_EQ(ResolveShell(c.prefer, c.path), c.want) << "without an output";
  }
}

// The Argv checks cover both the empty path, which becomes a bare name, and an explicit one, which
// is kept as given.
TEST(Shell, ArgvAndChaining) {
  const std::string utf8 = "$OutputEncoding=[Console]::OutputEncoding=[System.Text.Encoding]::UTF8;";
  EXPECT_EQ((Shell{}.Argv("ls 2> nul")), (std::vector<std::string>{"bash", "-c", "ls 2>/dev/null"}));
  EXPECT_EQ((Shell{ShellKind::kBash, "/bin/bash"}.Argv("ls")),
            (std::vector<std::string>{"/bin/bash", "-c", "ls"}));
  EXPECT_EQ((Shell{ShellKind::kPowerShell, ""}.Argv("dir 2> nul")),
            (std::vector<std::string>{"powershell", "-NoProfile", "-NonInteractive", "-Command",
                                      utf8 + "dir 2>$null"}));
  // A sink of the other shell is translated too: /dev/null becomes $null for PowerShell.
  EXPECT_EQ((Shell{ShellKind::kPowerShell, "/opt/pwsh"}.Argv("ls >/dev/null")),
            (std::vector<std::string>{"/opt/pwsh", "-NoProfile", "-NonInteractive", "-Command",
                                      utf8 + "ls >$null"}));
  EXPECT_EQ(String(ShellKind::kPowerShell), "powershell");
  // The enum has a fixed underlying type, so 7 is a valid value without a name; String falls back
  // to "bash" for it.
  EXPECT_EQ(String(static_cast<ShellKind>(7)), "bash");

  // The same kind gives different answers depending on the file name. The last row has backslashes
  // and capitals, so it passes only if the base name is cut at "\" and lower-cased.
  struct Case {
    Shell shell;
    bool want;
  } cases[] = {
      {{ShellKind::kBash, ""}, true},
      {{ShellKind::kPowerShell, ""}, false},
      {{ShellKind::kPowerShell, "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe"}, false},
      {{ShellKind::kPowerShell, "/usr/local/bin/pwsh"}, true},
      {{ShellKind::kPowerShell, "C:\\Program Files\\PowerShell\\7\\PWSH.EXE"}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(c.shell.SupportsChaining(), c.want) << c.shell.path;
}

// Each rewritten command also runs under real bash in an empty folder: where the
// rewrite leaves a "nul" that bash reads as a file name, bash creates it.
TEST(NormalizeNullRedirects, TableAgainstBash) {
  struct Case {
    std::string_view in;
    std::string_view want;  // for bash
    // True in three rows, where the target is quoted, escaped or follows ">|": the text stays as
    // it was, and bash then really writes to a file called nul.
    bool creates_nul_file = false;
  } cases[] = {
      {"echo x 2> nul", "echo x 2>/dev/null"},
      {"echo x > NUL", "echo x >/dev/null"},
      {"echo x >>nul", "echo x >>/dev/null"},
      {"echo x &>> $null", "echo x &>>/dev/null"},
      {"echo x &> $NULL", "echo x &>/dev/null"},
      {"echo x 2> /dev/null", "echo x 2>/dev/null"},
      {"echo x 2>&1", "echo x 2>&1"},
      {"echo x >/dev/nullx; rm -f /dev/nullx 2>&1", "echo x >/dev/nullx; rm -f /dev/nullx 2>&1"},
      {"echo x > nul.txt; rm nul.txt", "echo x > nul.txt; rm nul.txt"},
      {"echo 'a > nul'", "echo 'a > nul'"},
      {"echo \"> nul\"", "echo \"> nul\""},
      {"echo x > \"nul\"", "echo x > \"nul\"", true},
      {"echo x > n\\ul", "echo x > n\\ul", true},
      {"echo x >| nul", "echo x >| nul", true},
      {"echo \\\"x > nul", "echo \\\"x >/dev/null"},
      {"echo '`' > nul", "echo '`' >/dev/null"},
      {"echo $'\\'' > nul", "echo $'\\'' >/dev/null"},
      {"echo x # it's > nul\necho y > nul", "echo x # it's > nul\necho y >/dev/null"},
      {"echo $(echo x 2> nul) > nul", "echo $(echo x 2>/dev/null) >/dev/null"},
      {"for i in 1; do echo $i > nul; done", "for i in 1; do echo $i >/dev/null; done"},
      {"cat <<EOF\n> nul\nEOF", "cat <<EOF\n> nul\nEOF"},
      {"echo 'unclosed > nul", "echo 'unclosed > nul"},
      {"a=1 > nul", "a=1 >/dev/null"},
  };
  const fs::path dir = proc::testing::MakeTempDir();
  for (const auto& c : cases) {
    std::string got = NormalizeNullRedirects(c.in, "/dev/null");
    EXPECT_EQ(got, c.want) << c.in;
    proc::Command cmd(Context::Background(), "/bin/bash", {"-c", got});
    // A relative "nul" lands in this folder, where the check below looks for it.
    cmd.dir = dir.string();
    cmd.env = Environ();
    (void)cmd.CombinedOutput();
    // The exit status is not checked, because some rows, such as the unclosed quote, are not valid
    // commands; only the file's presence counts.
    EXPECT_EQ(fs::exists(dir / "nul"), c.creates_nul_file) << c.in;
    // Without this, a file made by one row would still be there for the next and spoil its check.
    // Removing a missing file is not an error.
    fs::remove(dir / "nul");
  }
  fs::remove_all(dir);
  // With the PowerShell sink only the text is compared and nothing is run.
  EXPECT_EQ(NormalizeNullRedirects("cmd 2> nul", "$null"), "cmd 2>$null");
  EXPECT_EQ(NormalizeNullRedirects("cmd 1>nul 2>nul", "$null"), "cmd 1>$null 2>$null");
}

}  // namespace
}  // namespace kestrune::sandbox
