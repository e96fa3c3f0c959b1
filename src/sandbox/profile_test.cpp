/*
 * Compares whole profiles as text, so the order of the rules, the quoting and the dropping of
 * duplicates are all checked at once. The fixture builds a folder tree with links in it, and each
 * profile test sets HOME and TMPDIR itself, since both shape the list of writable folders. A last
 * test covers the step before, from configuration to Confinement.
 */
#include "sandbox/profile.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/env.h"
#include "proc/proc_test_util.h"
#include "sandbox/from_config.h"

namespace kestrune::sandbox {
namespace {

namespace fs = std::filesystem;

class ProfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Canonical from the start, because the profile holds resolved paths: with a link in the
    // temporary folder's own path the expected text would not match.
    base_ = fs::canonical(proc::testing::MakeTempDir()).string();
    fs::create_directories(base_ + "/work");
    fs::create_directories(base_ + "/q\"u\\o");
    fs::create_directories(base_ + "/secret");
    // The only one of the home's caches that is created; the others check that a missing folder is
    // still listed.
    fs::create_directories(base_ + "/home/.cache");
    fs::create_symlink(base_ + "/work", base_ + "/worklink");
    // Used as TMPDIR: it resolves to "/tmp", which is listed already, so it must add no line.
    fs::create_symlink("/tmp", base_ + "/tmplink");
  }
  void TearDown() override { fs::remove_all(base_); }

  std::string base_;
};

TEST_F(ProfileTest, Golden) {
  ScopedEnv env({{"HOME", base_ + "/home"}, {"TMPDIR", base_ + "/tmplink"}});
  const std::string b = base_;
  // Five write roots leave two lines: the empty one is skipped, and "worklink" and "work/" both
  // come down to "work". Four forbidden roots leave two as well, with "missing" kept although it
  // does not exist.
  Confinement settings{.mode = "enforce",
            .write_roots = {b + "/work", "", b + "/q\"u\\o", b + "/worklink", b + "/work/"},
            .forbid_read_roots = {b + "/secret", "", b + "/secret/../secret", b + "/missing"},
            .network = false,
            .shell = {}};
  const std::string want =
      "(version 1)\n"
      "(allow default)\n"
      "(deny file-write*)\n"
      "(allow file-write*\n"
      "    (subpath \"" +
      b +
      "/work\")\n"
      "    (subpath \"" +
      b +
      "/q\\\"u\\\\o\")\n"
      "    (subpath \"/dev\")\n"
      "    (subpath \"/tmp\")\n"
      "    (subpath \"/private/tmp\")\n"
      "    (subpath \"/private/var/folders\")\n"
      "    (subpath \"" +
      b +
      "/home/Library/Caches\")\n"
      "    (subpath \"" +
      b +
      "/home/.cache\")\n"
      "    (subpath \"" +
      b +
      "/home/.npm/_cacache\")\n"
      "    (subpath \"" +
      b +
      "/home/.cargo/registry\")\n"
      "    (subpath \"" +
      b +
      "/home/.cargo/git\")\n"
      "    (subpath \"" +
      b +
      "/home/go/pkg/mod\")\n"
      ")\n"
      "(deny file-read* (subpath \"" +
      b +
      "/secret\"))\n"
      "(deny file-read* (subpath \"" +
      b +
      "/missing\"))\n"
      "(deny network*)\n";
  EXPECT_EQ(seatbeltProfile(settings), want);

  settings.network = true;
  std::string with_network = seatbeltProfile(settings);
  // Allowing the network must take away the last line and change nothing else.
  EXPECT_EQ(with_network, want.substr(0, want.size() - std::string("(deny network*)\n").size()));
  EXPECT_EQ(with_network.find("network"), std::string::npos);
}

TEST_F(ProfileTest, NoRootsStillListsTheFixedPlaces) {
  // Without HOME there are no cache lines, and an empty TMPDIR falls back to "/tmp", which is not
  // listed twice.
  ScopedEnv env({{"HOME", std::nullopt}, {"TMPDIR", ""}});
  EXPECT_EQ(seatbeltProfile(Confinement{}),
            "(version 1)\n(allow default)\n(deny file-write*)\n(allow file-write*\n"
            "    (subpath \"/dev\")\n    (subpath \"/tmp\")\n    (subpath \"/private/tmp\")\n"
            "    (subpath \"/private/var/folders\")\n)\n(deny network*)\n");
  EXPECT_EQ(QuoteProfilePath("a\"b\\c"), "\"a\\\"b\\\\c\"");
}

}  // namespace
}  // namespace kestrune::sandbox

namespace kestrune::sandbox {
namespace {

TEST(ConfinementForRoot, FromTheSandboxSection) {
  config::Config cfg;
  cfg.sandbox.bash = "enforce";
  cfg.sandbox.allow_write = {"build"};
  cfg.sandbox.forbid_read = {"/srv/secrets"};
  cfg.sandbox.network = true;
  cfg.tools.shell.prefer = "bash";
  cfg.tools.shell.path = "/bin/bash";
  Confinement settings = ConfinementForRoot(cfg, "/work/proj", ShellFromConfig(cfg, nullptr));
  EXPECT_TRUE(settings.Enforce());
  // The root itself comes first, and the relative "build" is placed under it.
  EXPECT_EQ(settings.write_roots, (std::vector<std::string>{"/work/proj", "/work/proj/build"}));
  EXPECT_EQ(settings.forbid_read_roots, (std::vector<std::string>{"/srv/secrets"}));
  EXPECT_TRUE(settings.network);
  EXPECT_EQ(settings.shell, (Shell{ShellKind::kBash, "/bin/bash"}));
  // The mode is matched by exact case: "Enforce" is expected to give "off", not enforcement.
  cfg.sandbox.bash = "Enforce";
  EXPECT_EQ(ConfinementForRoot(cfg, "/work/proj", {}).mode, "off");
}

}  // namespace
}  // namespace kestrune::sandbox
