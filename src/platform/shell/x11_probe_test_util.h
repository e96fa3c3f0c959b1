// What the window tests read of a private X server from outside, as a person's own
// tools see it: a window found by its title (xwininfo), the viewable windows right
// under the root (a menu that pops up is one more), one pixel of the screen
// (ImageMagick's import), and any other tool's output. The tools run through proc,
// never a shell; one that fails or is missing reads as nothing found, and the tests
// poll until what they wait for shows.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "proc/command.h"

namespace kestrune::shell::shelltest {

// The tool's standard output; with_errors adds its standard error in the same stream.
inline std::string ToolOutput(const std::string& tool, std::vector<std::string> args, bool with_errors = false) {
  proc::Command cmd(Context::Background(), tool, std::move(args));
  return (with_errors ? cmd.CombinedOutput() : cmd.Output()).output;
}

// xdotool with the words of a literal command line ("mousemove 60 130 click 1"); its
// output and errors, so that an empty answer means it did what it was told.
inline std::string Xdotool(const std::string& words) {
  std::istringstream in(words);
  std::vector<std::string> args;
  for (std::string w; in >> w;) args.push_back(w);
  return ToolOutput("xdotool", std::move(args), true);
}

// Whether a directory of the search path holds the tool as an executable.
inline bool ToolInstalled(const std::string& tool) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');)
    if (!dir.empty() && access((dir + "/" + tool).c_str(), X_OK) == 0) return true;
  return false;
}

struct XWindowInfo {
  std::string id;
  bool viewable = false;
  int x = 0, y = 0, width = 0, height = 0, depth = 0;
};

// The window titled name, as xwininfo describes it; none while no window has it.
inline std::optional<XWindowInfo> XWindowNamed(const std::string& name) {
  const std::string out = ToolOutput("xwininfo", {"-name", name});
  const auto at = out.find("Window id: ");
  if (at == std::string::npos) return std::nullopt;
  auto number = [&](const std::string& key) {
    const auto k = out.find(key);
    return k == std::string::npos ? 0 : std::atoi(out.c_str() + k + key.size());
  };
  XWindowInfo info;
  info.id = out.substr(at + 11, out.find(' ', at + 11) - at - 11);
  info.viewable = out.find("IsViewable") != std::string::npos;
  info.x = number("Absolute upper-left X:");
  info.y = number("Absolute upper-left Y:");
  info.width = number("Width:");
  info.height = number("Height:");
  info.depth = number("Depth:");
  return info;
}

// The ids of the viewable windows directly under the root.
inline std::set<std::string> ViewableTopWindows() {
  std::set<std::string> ids;
  std::istringstream tree(ToolOutput("xwininfo", {"-root", "-children"}));
  bool children = false;  // the lines before name the root and its parent (0, which would ask for a click)
  for (std::string line; std::getline(tree, line);) {
    if (line.find("children:") != std::string::npos) children = true;
    const auto at = line.find("0x");
    if (!children || at == std::string::npos || line.find("children") != std::string::npos) continue;
    const std::string id = line.substr(at, line.find(' ', at) - at);
    if (ToolOutput("xwininfo", {"-id", id}).find("IsViewable") != std::string::npos) ids.insert(id);
  }
  return ids;
}

// The colour of one pixel of the screen as ImageMagick reads it ("#0080FF"), or what
// the tool said instead.
inline std::string ScreenPixel(int x, int y) {
  const std::string out = ToolOutput(
      "import", {"-window", "root", "-crop", "1x1+" + std::to_string(x) + "+" + std::to_string(y), "-depth", "8", "txt:-"},
      true);
  // The first line is a comment starting with '#'; the pixel's line carries "#RRGGBB".
  const auto hash = out.find('#', out.find('\n'));
  return hash == std::string::npos ? out : out.substr(hash, 7);
}

}  // namespace kestrune::shell::shelltest
