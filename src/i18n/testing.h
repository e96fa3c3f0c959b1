// For tests: the library's and the desktop's texts read as a Simplified Chinese
// interface shows them, which are the bytes the product's Chinese texts must have.
//
//   const auto* kChinese = ::testing::AddGlobalTestEnvironment(new i18n::testing::ChineseInterface);
#pragma once

#include <gtest/gtest.h>

#include "i18n/messages.h"

namespace kestrune::i18n::testing {

class ChineseInterface : public ::testing::Environment {
 public:
  void SetUp() override { SetCurrent(SimplifiedChinese()); }
  void TearDown() override { SetCurrent(English()); }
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
