// Process entry of the kestrune executable: the internal git runner, the owner's
// commands on the bots, the floating status window's child (handed to its own program, kestrune-island) or the main
// window, decided in that order; the main window under WebKitWebDriver's automation
// only when started with --automation.
#include <algorithm>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "desktop/app/main_window.h"
#include "desktop/bots/bot_pairing.h"
#include "desktop/core/build_settings.h"
#include "desktop/entry.h"
#include "desktop/workspace/workspace_changes_git.h"

int main(int argc, char** argv) {
  // The internal git runner role becomes git (or exits) here, before anything of the
  // window, the logs or the configuration starts.
  kestrune::desktop::WorkspaceGitHelperEntry(std::vector<std::string>(argv, argv + argc));
  std::vector<std::string> args(argv, argv + argc);
  kestrune::desktop::SetInternalGitRunner(kestrune::desktop::RunWorkspaceGitHelper);
  if (args.size() == 2 && args[1] == "--version") {
    std::printf("%s\n", std::string(kestrune::desktop::Version()).c_str());
    return 0;
  }
  // WebKitWebDriver starts the program with this switch, exactly, to drive its window
  // in tests: anything that can drive the window acts as the user, so nothing but the
  // command line turns it on (no setting, no environment variable, nothing a
  // workspace holds), and a start without it leaves the window's automation off.
  auto switch_at = std::find(args.begin(), args.end(), kestrune::desktop::kAutomationSwitch);
  const bool automation = switch_at != args.end();
  if (automation) args.erase(switch_at);
  // WebKit opens a remote inspector on the address these name, whoever set them, and a
  // driver reaches the window through it: without the switch, none listens. Unset
  // before any thread starts, so no other reader of the environment races it.
  if (!automation) {
    ::unsetenv("WEBKIT_INSPECTOR_SERVER");
    ::unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
  }
  // The owner's commands on the bots run and end here, opening no window.
  if (std::vector<std::string> words(args.size() > 1 ? args.begin() + 1 : args.end(), args.end());
      kestrune::desktop::BotCommandRequested(words))
    return kestrune::desktop::RunBotCommand(words, stdout, stderr);
  // The floating status window is a program of its own beside this one (kestrune-island),
  // which maps no web engine. A start of this executable with the island's switches,
  // as an earlier build's main process still running through an update starts its
  // island, becomes that program.
  kestrune::desktop::SetDynamicIslandSurface(
      [](const std::string&, const std::string&, int64_t parent_pid, bool preview) {
        return kestrune::desktop::ExecDynamicIslandProgram(parent_pid, preview);
      });
  return kestrune::desktop::RunProcess(
      args,
      [automation](const kestrune::desktop::RuntimePaths& paths) {
        return kestrune::desktop::RunMainWindowWithOptions(
            paths, [automation](kestrune::shell::Options& o) { o.automation = automation; });
      },
      stderr);
}

// The toolkit's own allocations that live until the process ends (font caches, the
// script engine's per-thread data) are not leaks of this program; only sanitizer
// builds read this.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libjavascriptcoregtk-4.1.so\nleak:libgtk-3.so\nleak:libgdk-3.so\n"
         "leak:libglib-2.0.so\nleak:libgobject-2.0.so\nleak:libwebkit2gtk-4.1.so\n";
}
