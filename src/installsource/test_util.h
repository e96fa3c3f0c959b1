// Tools over private directories for the package's tests, with planning, applying
// and the resolver replaceable, and the response decoded.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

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

inline Action MakeAction(std::string kind, std::string action, std::string name, std::string scope) {
  Action a;
  a.kind = std::move(kind);
  a.action = std::move(action);
  a.risk_level = "low";
  a.name = std::move(name);
  a.scope = std::move(scope);
  return a;
}

// The response of one call that must not fail.
inline Json Call(const detail::installSourceTool& t, const Json& args) {
  auto r = t.Execute(Context::Background(), MustMarshal(args));
  EXPECT_FALSE(r.err) << r.err.Text();
  auto j = ParseJson(r.text);
  EXPECT_TRUE(j.has_value()) << r.text;
  return j ? *j : Json();
}

}  // namespace kestrune::installsource::testing
