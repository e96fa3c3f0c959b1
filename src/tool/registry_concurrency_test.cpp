// Adds, suspensions, removals and lookups from many threads at once. Under
// ThreadSanitizer a missing lock shows as a race; everywhere the invariants of the
// registry (Names holds exactly the tools, suspended prefixes stay out) are checked.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "tool/registry.h"
#include "tool/test_tool.h"

namespace kestrune::tool {
namespace {

TEST(RegistryConcurrency, AddSuspendAndLookupTogether) {
  Registry reg;
  constexpr int kRounds = 100;
  std::vector<std::thread> threads;

  for (int w = 0; w < 3; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kRounds; ++i) {
        reg.Add(testing::Fake("mcp__a__" + std::to_string(i % 17)));
        reg.Add(testing::Fake("mcp__ab__" + std::to_string((i + w) % 13)));
        reg.Add(testing::Fake("tool_" + std::to_string(w)));
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      reg.SuspendPrefix("mcp__a__");
      reg.ResumePrefix("mcp__a__");
      reg.RemovePrefix("mcp__ab__1");
    }
  });
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        std::this_thread::yield();
        for (const auto& name : reg.Names()) {
          if (auto t = reg.Get(name)) {
            EXPECT_EQ(t->Name(), name);
          }
        }
        auto schemas = reg.Schemas();
        for (size_t i = 1; i < schemas.size(); ++i) EXPECT_LT(schemas[i - 1].name, schemas[i].name);
        (void)reg.ContractEntries();
        (void)reg.Len();
      }
    });
  }
  for (auto& t : threads) t.join();

  auto names = reg.Names();
  EXPECT_EQ(names.size(), reg.Len());
  for (const auto& name : names) EXPECT_NE(reg.Get(name), nullptr) << name;

  reg.SuspendPrefix("mcp__a__");
  reg.Add(testing::Fake("mcp__a__late"));
  for (const auto& name : reg.Names()) EXPECT_FALSE(name.starts_with("mcp__a__")) << name;
  EXPECT_NE(reg.Get("tool_0"), nullptr);
}

}  // namespace
}  // namespace kestrune::tool
