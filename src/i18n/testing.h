// For tests: the library's and the desktop's texts read as a Simplified Chinese
// interface shows them, which are the bytes the product's Chinese texts must have.
//
//   const auto* kChinese = ::testing::AddGlobalTestEnvironment(new i18n::testing::ChineseInterface);
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "i18n/messages.h"

namespace kestrune::i18n::testing {

// Also the system's language, so that a program started in the case, which chooses
// its language again from the settings and then the system's, stays in Chinese.
class ChineseInterface : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* before = std::getenv("KESTRUNE_LANG");
    before_ = before ? std::optional<std::string>(before) : std::nullopt;
    ::setenv("KESTRUNE_LANG", "zh_CN.UTF-8", 1);
    SetCurrent(SimplifiedChinese());
  }
  void TearDown() override {
    if (before_) ::setenv("KESTRUNE_LANG", before_->c_str(), 1);
    else ::unsetenv("KESTRUNE_LANG");
    SetCurrent(English());
  }

 private:
  std::optional<std::string> before_;
};

// The interface in one language for a scope, the one before it after.
class ScopedInterface {
 public:
  explicit ScopedInterface(const Messages& m) : before_(&Current()) { SetCurrent(m); }
  ~ScopedInterface() { SetCurrent(*before_); }
  ScopedInterface(const ScopedInterface&) = delete;
  ScopedInterface& operator=(const ScopedInterface&) = delete;

 private:
  const Messages* before_;
};

}  // namespace kestrune::i18n::testing
