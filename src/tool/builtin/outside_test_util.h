// Test scaffolding for what the file tools must never reach: a workspace folder and
// a folder outside it side by side in one temporary directory (real paths), and a
// tool call with JSON arguments.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/json.h"
#include "fileutil/test_util.h"
#include "tool/builtin/confine.h"
#include "tool/tool.h"

namespace kestrune::tool::builtin::testing {

class WorkspaceAndOutside : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = *realPath(tmp_.path());
    ws_ = base_ + "/ws";
    outside_ = base_ + "/outside";
    std::filesystem::create_directories(ws_);
    std::filesystem::create_directories(outside_);
  }

  static ExecuteResult Call(const ToolPtr& t, const Json& args) {
    return t->Execute(Context::Background(), MustMarshal(args));
  }

  fileutil::testing::TempDir tmp_;
  std::string base_, ws_, outside_;
};

}  // namespace kestrune::tool::builtin::testing
