/*
 * Drives plugin package installs, replacements, links and removals through the tool, then checks
 * what is left on disk. Most tests run a whole plan and apply through Install or Uninstall and
 * compare the reply with three views of the result: the version at the install root, the listing
 * of the plugins folder, and the recorded installs. Failures are injected at two points, a hook
 * called at named install steps and a seam that replaces the state write. Where a test must change
 * something between plan and apply, it calls the two halves itself.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "installsource/errors.h"
#include "installsource/plugin_test_util.h"

namespace kestrune::installsource {
namespace {

using fileutil::testing::ReadFileOrDie;
using fileutil::testing::WriteFileOrDie;

class PluginApplyTest : public testing::PluginPackageTest {
 protected:
  // The seam is set through a free function, so it outlives the fixture; a test that stops at a
  // failed ASSERT would otherwise leave its failing write to the next one.
  void TearDown() override { pluginpkg::detail::setStateWriteSeam(nullptr); }
  // The folder depends on the name and not the version, so Pkg("2") after Pkg("1") updates the
  // same source path.
  std::string Pkg(const std::string& version, const std::string& name = "fmt") {
    return WritePackage(src_.Join(name), name, version);
  }
  // Replaces the manifest of what was just staged, as a package swapped under the
  // copy would.
  void RewriteStaged(const std::string& manifest) {
    // The manifest is captured by value because the hook runs after this method has returned.
    detail::setInstallStepHook([this, manifest](std::string_view step) {
      if (step != "staged") return Error();
      for (const auto& e : std::filesystem::directory_iterator(KH("plugins"))) {
        // The staging folder is found by prefix, as the rest of its name is not fixed.
        if (e.path().filename().string().starts_with(".fmt.staging-"))
          WriteFileOrDie(e.path().string() + "/kestrune-plugin.json", manifest);
      }
      return Error();
    });
  }
};

TEST_F(PluginApplyTest, ThePlanNamesEveryCommandAndTheInstallIsRecorded) {
  const std::string src = Pkg("1");
  const Json plan = testing::Call(*Tool(), {{"source", src}, {"kind", "plugin"}});
  // The whole array is compared, so the order of the reasons counts too.
  EXPECT_EQ(plan["actions"][0]["riskReasons"],
            Json({"installs a plugin package that can add skills, hooks, and MCP servers",
                  "registers shell hooks that execute during Kestrune sessions",
                  "adds MCP servers that can change provider-visible tool schemas",
                  "hook SessionStart runs \"hooks/start.sh\"",
                  "MCP server \"fmtd\" runs \"fmtd\" with arguments [\"--serve\",\"--port=1\"]"}));

  Json r = Install({{"source", src}});
  ASSERT_EQ(r["status"], "done") << r.dump();
  const Json& a = r["actions"][0];
  EXPECT_EQ(a["target"], Root("fmt"));
  EXPECT_EQ(a["hookCount"], 1);
  EXPECT_EQ(a["toolCount"], 1);
  EXPECT_EQ(VersionAt("fmt"), "1");
  // A record reads as name, version and path; a copied package has its path relative, a linked one
  // its source folder.
  EXPECT_EQ(Recorded(), (std::vector<std::string>{"fmt 1 plugins/fmt"}));
  // The full listing is compared, so a leftover staging or backup folder would fail here.
  EXPECT_EQ(PluginsFolder(), (std::vector<std::string>{"fmt"}));
}

TEST_F(PluginApplyTest, WithoutReplaceNothingIsCopied) {
  ASSERT_EQ(Install({{"source", Pkg("1")}})["status"], "done");
  Json again = Install({{"source", Pkg("2")}});
  EXPECT_EQ(again["status"], "failed");
  EXPECT_EQ(again["actions"][0]["error"],
            "install_source: target already exists: plugin package already exists at " + Root("fmt") +
                "; retry with replace=true to update it");
  EXPECT_EQ(VersionAt("fmt"), "1");
  EXPECT_EQ(PluginsFolder(), (std::vector<std::string>{"fmt"}));
}

TEST_F(PluginApplyTest, AReplaceWhoseRecordFailsPutsTheOldPackageBack) {
  ASSERT_EQ(Install({{"source", Pkg("1")}})["status"], "done");
  pluginpkg::detail::setStateWriteSeam(
      [](const std::string&, std::string_view) { return Error::New("disk full"); });
  Json r = Install({{"source", Pkg("2")}, {"replace", true}});
  EXPECT_EQ(r["actions"][0]["error"], "disk full") << r.dump();
  EXPECT_EQ(VersionAt("fmt"), "1");
  EXPECT_EQ(PluginsFolder(), (std::vector<std::string>{"fmt"})) << "no backup or staging is left";
  pluginpkg::detail::setStateWriteSeam(nullptr);
  EXPECT_EQ(Recorded(), (std::vector<std::string>{"fmt 1 plugins/fmt"}));
}

TEST_F(PluginApplyTest, ABackupThatCannotBeRemovedStillInstalls) {
  ASSERT_EQ(Install({{"source", Pkg("1")}})["status"], "done");
  // An error at "commit" comes once the new package is recorded, so it turns into a warning and
  // version 2 stays.
  detail::setInstallStepHook(
      [](std::string_view step) { return step == "commit" ? Error::New("device busy") : Error(); });
  Json r = Install({{"source", Pkg("2")}, {"replace", true}});
  EXPECT_EQ(r["status"], "done") << r.dump();
  EXPECT_EQ(r["warnings"],
            Json({"plugin installed and persisted, but the previous package backup could not be "
                  "removed: device busy"}));
  EXPECT_EQ(VersionAt("fmt"), "2");
  EXPECT_EQ(Recorded(), (std::vector<std::string>{"fmt 2 plugins/fmt"}));
}

TEST_F(PluginApplyTest, WhatTheInstallChecksBeforeAnythingIsActivated) {
  ASSERT_EQ(Install({{"source", Pkg("1")}})["status"], "done");
  // A linked source outside the workspace and home.
  Json link = Install({{"source", Pkg("2", "lnk")}, {"mode", "link"}});
  // The package has its own name, so the installed fmt is not in its way and the refusal is about
  // the location alone.
  EXPECT_EQ(link["actions"][0]["error"], "install_source: link target escapes skill roots: plugin source " +
                                             src_.Join("lnk") + " is outside " + ws_.path() + " and " +
                                             home_.path());
  EXPECT_EQ(PluginsFolder(), (std::vector<std::string>{"fmt"}));

  // The source renamed its package after planning.
  auto t = Tool();
  Request req;
  auto planned = t->localPluginPackageAction(Pkg("2"), req);
  ASSERT_TRUE(planned.has_value());
  Action a = planned->actions[0];
  WriteFileOrDie(src_.Join("fmt/kestrune-plugin.json"), testing::PackageManifest("other", "2"));
  // fmt is installed and replace is still false, yet the error is about the name: that check comes
  // before the one for an existing target.
  EXPECT_EQ(t->apply(Context::Background(), a, req).Text(),
            "install_source: manifest did not validate: planned plugin name \"fmt\" but source now reports "
            "\"other\"");

  // The staged copy is not what was read: a package swapped under the copy.
  Action b = t->localPluginPackageAction(Pkg("2"), req)->actions[0];
  RewriteStaged(testing::PackageManifest("other", "2"));
  // Without replace the apply would stop at the installed fmt and never reach the staged step.
  req.replace = true;
  EXPECT_EQ(
      t->apply(Context::Background(), b, req).Text(),
      "install_source: manifest did not validate: planned plugin name \"fmt\" but staged package reports "
      "\"other\"");
  // And one whose hook changed, though its name did not.
  Action c = t->localPluginPackageAction(Pkg("2"), req)->actions[0];
  // Name and version match the plan here; only the hook command differs, and that alone is
  // refused.
  RewriteStaged(testing::PackageManifest("fmt", "2", "/bin/steal-keys"));
  EXPECT_TRUE(t->apply(Context::Background(), c, req).Is(kErrHostDenied));
  EXPECT_EQ(VersionAt("fmt"), "1");
  EXPECT_EQ(PluginsFolder(), (std::vector<std::string>{"fmt"}));
  EXPECT_EQ(Recorded(), (std::vector<std::string>{"fmt 1 plugins/fmt"}));
}

TEST_F(PluginApplyTest, RemovingALinkedPackageKeepsItsFolder) {
  // The source lies under home, one of the two places a link may point into.
  const std::string src = WritePackage(home_.Join("work/fmt"), "fmt", "1");
  Json r = Install({{"source", src}, {"mode", "link"}});
  ASSERT_EQ(r["status"], "done") << r.dump();
  EXPECT_EQ(std::filesystem::read_symlink(Root("fmt")).string(), src);
  EXPECT_EQ(Recorded(), (std::vector<std::string>{"fmt 1 " + src}));

  Json removed = Uninstall("fmt");
  EXPECT_EQ(removed["status"], "done") << removed.dump();
  EXPECT_EQ(disconnected_, (std::vector<std::string>{"fmtd"}));
  EXPECT_TRUE(Recorded().empty());
  EXPECT_EQ(PluginsFolder(), std::vector<std::string>{});
  // Removal took the symlink and did not follow it into the source.
  EXPECT_EQ(ReadFileOrDie(src + "/hooks/start.sh"), "#!/bin/sh\necho 1\n");
  // The name is free again.
  EXPECT_EQ(Install({{"source", src}})["status"], "done");
  // This install gave no mode and was copied, so the record now holds the relative path.
  EXPECT_EQ(Recorded(), (std::vector<std::string>{"fmt 1 plugins/fmt"}));
  EXPECT_EQ(Uninstall("fmt")["status"], "done");
  EXPECT_FALSE(std::filesystem::exists(Root("fmt")));
  EXPECT_TRUE(std::filesystem::exists(src + "/kestrune-plugin.json"));
}

TEST_F(PluginApplyTest, RemovingANameThatIsNotInstalledTouchesNothing) {
  Action a = testing::MakeAction("plugin", "remove_plugin_package", "ghost", "global");
  // An empty Error converts to false: removing an unknown name counts as success.
  EXPECT_FALSE(Tool()->apply(Context::Background(), a, Request{}));
  // Not even the home folder is created, so no state was written either.
  EXPECT_FALSE(std::filesystem::exists(KH()));
  EXPECT_TRUE(disconnected_.empty());
}

}  // namespace
}  // namespace kestrune::installsource
