#include "hostexec/trusted_cache.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>

namespace kestrune::hostexec {
namespace {

namespace fs = std::filesystem;

// Whatever changes between two calls, the kept answer is what a fresh resolution
// gives, and never a program that now lies inside the workspace.
TEST(TrustedExecutableCache, EveryChangeOfWhatDecidesIsSeen) {
  std::string templ = (fs::temp_directory_path() / "kestrune-trusted-cache-XXXXXX").string();
  ASSERT_NE(::mkdtemp(templ.data()), nullptr);
  const std::string tmp = fs::canonical(templ).string();
  const std::string ws = tmp + "/ws", first = tmp + "/first", second = tmp + "/second", link = tmp + "/link";
  auto tool = [](const std::string& dir) {
    fs::create_directories(dir);
    std::ofstream(dir + "/kestrune-cached-tool") << "#!/bin/sh\n";
    fs::permissions(dir + "/kestrune-cached-tool", fs::perms::owner_all);
  };
  tool(ws + "/bin");
  tool(second);
  // A search directory one folder below the one that later moves.
  const std::string deep = tmp + "/deep";
  tool(deep + "/bin");
  fs::create_directories(first);
  fs::create_directory_symlink(first, link);
  const std::vector<std::string> env = {"HOME=/h", "PATH=" + link + ":" + second + ":" + deep + "/bin"};
  const std::vector<std::string> roots = {ws};

  struct Step {
    std::string what;
    std::function<void()> change;
  };
  const std::vector<Step> steps = {
      {"as set up", [] {}},
      {"a tool appears in an earlier directory", [&] { tool(first); }},
      {"the earlier tool goes", [&] { fs::remove(first + "/kestrune-cached-tool"); }},
      {"the link leads into the workspace",
       [&] {
         fs::remove(link);
         fs::create_directory_symlink(ws + "/bin", link);
       }},
      {"the link leads back out", [&] {
         fs::remove(link);
         fs::create_directory_symlink(first, link);
         tool(first);
       }},
      {"the tool becomes a link into the workspace",
       [&] {
         fs::remove(first + "/kestrune-cached-tool");
         fs::create_symlink(ws + "/bin/kestrune-cached-tool", first + "/kestrune-cached-tool");
       }},
      {"the later tool loses its execute bit",
       [&] { fs::permissions(second + "/kestrune-cached-tool", fs::perms::owner_read | fs::perms::owner_write); }},
      {"the later tool is executable again",
       [&] { fs::permissions(second + "/kestrune-cached-tool", fs::perms::owner_all); }},
      {"the later directory goes", [&] { fs::remove_all(second); }},
      // The search directory keeps its identity (its own times do not change when a
      // folder above it moves), but its place is now inside the workspace.
      {"the folder above a search directory moves into the workspace, a link left behind",
       [&] {
         // Into a folder of the workspace, not its top, whose own times would show it.
         fs::rename(deep, ws + "/bin/deep");
         fs::create_directory_symlink(ws + "/bin/deep", deep);
       }},
  };
  for (const Step& step : steps) {
    step.change();
    auto cached = ResolveTrustedExecutableCached("kestrune-cached-tool", env, roots);
    auto again = ResolveTrustedExecutableCached("kestrune-cached-tool", env, roots);
    auto fresh = ResolveTrustedExecutable("kestrune-cached-tool", env, roots);
    ASSERT_EQ(cached.has_value(), fresh.has_value()) << step.what;
    ASSERT_EQ(again.has_value(), fresh.has_value()) << step.what;
    if (!fresh) continue;
    EXPECT_EQ(cached->path, fresh->path) << step.what;
    EXPECT_EQ(cached->env, fresh->env) << step.what;
    EXPECT_EQ(again->path, fresh->path) << step.what;
    EXPECT_FALSE(cached->path.starts_with(ws + "/")) << step.what;
  }
  fs::remove_all(tmp);
}

}  // namespace
}  // namespace kestrune::hostexec
