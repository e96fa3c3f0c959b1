#include "desktop/update/version.h"

#include <gtest/gtest.h>

#include "desktop/update/evaluate.h"

namespace kestrune::desktop::update {
namespace {

TEST(Version, Normalizes) {
  const std::pair<const char*, const char*> cases[] = {
      {"1.4", "v1.4.0"},
      {"v1.3.1", "v1.3.1"},
      {" 2 ", "v2.0.0"},
      {"v1.2.3-rc.1+b7", "v1.2.3-rc.1"},
      {"1.2.3+meta", "v1.2.3"},
      {"dev", nullptr},
      {"", nullptr},
      {"latest", nullptr},
      {"V1.2.3", nullptr},
      {"v1.2-rc.1", nullptr},
      {"v01.2.3", nullptr},
      {"v1.2.3-01", nullptr},
      {"v1.2.3.4", nullptr},
      {"v1..3", nullptr},
      {"v1.2.3-", nullptr},
  };
  for (const auto& [in, want] : cases) {
    const auto got = NormalizeVersion(in);
    if (want == nullptr) {
      EXPECT_FALSE(got.has_value()) << in << " -> " << got.value_or("");
    } else {
      EXPECT_EQ(got.value_or("<none>"), want) << in;
    }
  }
}

TEST(Version, NewerByPrecedence) {
  struct Case {
    const char* release;
    const char* current;
    bool newer;
  } cases[] = {
      {"1.4", "v1.3.1", true},
      {"v1.3.1-rc.1", "v1.3.1", false},
      {"v1.3.1", "v1.3.1-rc.1", true},
      {"v1.3.1", "v1.3.1", false},
      {"v1.3.0", "v1.3.1", false},
      {"v1.10.0", "v1.9.9", true},
      {"v1.3.1-rc.10", "v1.3.1-rc.9", true},
      {"v1.3.1-rc.1", "v1.3.1-beta", true},
      {"v1.3.1-alpha.1", "v1.3.1-alpha", true},
      {"v1.3.1-1", "v1.3.1-alpha", false},
      {"v2.0.0", "dev", false},
      {"dev", "v1.0.0", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(IsNewer(c.release, c.current), c.newer) << c.release << " vs " << c.current;
}

}  // namespace
}  // namespace kestrune::desktop::update
