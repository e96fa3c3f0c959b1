// Plugin package tests: packages written into folders, installs planned and applied
// through the tool, and what the product home then holds.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fileutil/mkdir.h"
#include "installsource/install_txn.h"
#include "installsource/plugin_stage.h"
#include "installsource/test_util.h"
#include "pluginpkg/installed.h"

namespace kestrune::installsource::testing {

// A package manifest with one hook and one MCP server.
inline std::string PackageManifest(const std::string& name, const std::string& version,
                                   const std::string& hook = "hooks/start.sh") {
  return R"({"name":")" + name + R"(","version":")" + version + R"(","hooks":{"SessionStart":[{"command":")" +
         hook + R"("}]},"mcpServers":{"fmtd":{"command":"fmtd","args":["--serve","--port=1"]}}})";
}

class PluginPackageTest : public InstallHomeTest {
 protected:
  ~PluginPackageTest() override { detail::setInstallStepHook(nullptr); }

  // The package at dir, made anew.
  static std::string WritePackage(const std::string& dir, const std::string& name,
                                  const std::string& version) {
    std::filesystem::remove_all(dir);
    fileutil::MkdirAllPath(dir + "/hooks", 0755);
    fileutil::testing::WriteFileOrDie(dir + "/kestrune-plugin.json", PackageManifest(name, version));
    fileutil::testing::WriteFileOrDie(dir + "/hooks/start.sh", "#!/bin/sh\necho " + version + "\n", 0755);
    return dir;
  }
  virtual std::shared_ptr<detail::installSourceTool> Tool() {
    detail::Deps deps = TestDeps(ws_.path(), "");
    deps.on_disconnect = [this](const std::string& name) {
      disconnected_.push_back(name);
      return true;
    };
    return NewTestTool(std::move(deps));
  }
  // Plans args, then applies that plan; the applied response.
  Json Install(Json args) {
    args["kind"] = "plugin";
    auto t = Tool();
    const Json plan = Call(*t, args);
    EXPECT_EQ(plan["status"], "planned") << plan.dump();
    args["apply"] = true;
    args["planId"] = plan["planId"];
    return Call(*t, args);
  }
  Json Uninstall(const std::string& name) {
    return Call(*Tool(), {{"op", "uninstall"}, {"kind", "plugin"}, {"name", name}, {"scope", "global"}});
  }
  std::string Root(const std::string& name) const { return KH("plugins/" + name); }
  // The installed package's version at its root, "" when none stands there.
  std::string VersionAt(const std::string& name) const {
    auto parsed = pluginpkg::ParseDir(Root(name));
    return parsed ? parsed->package.manifest.version : "";
  }
  // Everything in the plugins folder but the lock files.
  std::vector<std::string> PluginsFolder() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(KH("plugins"), ec)) {
      const std::string name = e.path().filename().string();
      if (!name.ends_with(".kestrune.lock")) out.push_back(name);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<std::string> Recorded() const {
    std::vector<std::string> out;
    auto state = pluginpkg::LoadState(KH());
    if (state) {
      for (const auto& p : state->plugins) out.push_back(p.name + " " + p.version + " " + p.root);
    }
    return out;
  }

  fileutil::testing::TempDir src_;
  std::vector<std::string> disconnected_;
};

}  // namespace kestrune::installsource::testing
