// Tools over private directories for the package's tests, with planning, applying
// and the resolver replaceable, and the response decoded.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/env.h"
#include "base/json.h"
#include "fileutil/test_util.h"
#include "installsource/install_tool.h"

namespace kestrune::installsource::testing {

inline std::shared_ptr<detail::installSourceTool> NewTestTool(detail::Deps deps) {
  return std::make_shared<detail::installSourceTool>(std::move(deps));
}

inline detail::Deps TestDeps(std::string root, std::string home) {
  detail::Deps d;
  d.root = std::move(root);
  d.home = std::move(home);
  return d;
}

// A tool over root and home with a skill runtime profile (or none).
inline std::shared_ptr<detail::installSourceTool> ProfiledTool(std::string root, std::string home,
                                                               std::optional<skill::RuntimeProfile> profile) {
  detail::Deps deps = TestDeps(std::move(root), std::move(home));
  deps.profile = std::move(profile);
  return NewTestTool(std::move(deps));
}

// A valid skill file named name.
inline std::string SkillText(const std::string& name) {
  return "---\nname: " + name + "\ndescription: does " + name + "\n---\nbody\n";
}

inline Action MakeAction(std::string kind, std::string action, std::string name, std::string scope) {
  Action a;
  a.kind = std::move(kind);
  a.action = std::move(action);
  a.risk_level = "low";
  a.name = std::move(name);
  a.scope = std::move(scope);
  return a;
}

// A workspace and a user home of their own: the product home (settings, credentials,
// plugin packages) is home/kh, so nothing reads or writes the real ones.
class InstallHomeTest : public ::testing::Test {
 protected:
  InstallHomeTest()
      : env_({{"HOME", home_.path()},
              {"KESTRUNE_HOME", home_.Join("kh")},
              {"KESTRUNE_STATE_HOME", home_.Join("kh")},
              {"KESTRUNE_CACHE_HOME", home_.Join("cache")},
              {"XDG_CONFIG_HOME", std::nullopt},
              {"XDG_CACHE_HOME", std::nullopt}}) {}

  std::string KH(const std::string& rel = "") const {
    return rel.empty() ? home_.Join("kh") : home_.Join("kh/" + rel);
  }
  std::string UserConfig() const { return KH("config.toml"); }

  fileutil::testing::TempDir home_;
  fileutil::testing::TempDir ws_;
  ScopedEnv env_;
};

// The response of one call that must not fail.
inline Json Call(const detail::installSourceTool& t, const Json& args) {
  auto r = t.Execute(Context::Background(), MustMarshal(args));
  EXPECT_FALSE(r.err) << r.err.Text();
  auto j = ParseJson(r.text);
  EXPECT_TRUE(j.has_value()) << r.text;
  return j ? *j : Json();
}

}  // namespace kestrune::installsource::testing
