#include "desktop/core/scrub.h"

#include <gtest/gtest.h>

namespace kestrune::desktop {
namespace {

TEST(Scrub, RulesInOrder) {
  std::string hex64(64, 'a');
  std::string b39 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklm";  // 39, not all hexadecimal
  struct Case {
    std::string in, want;
  };
  std::vector<Case> cases = {
      {"at /Users/someone/project/a.ts:10", "at /Users/_/project/a.ts:10"},
      {R"(c:\users\someone\x)", R"(c:\users\_\x)"},
      {"/home/ann bob/x", "/home/_ bob/x"},
      {"mail ann.lee+k@mail.example.org now", "mail [redacted-email] now"},
      {"Authorization: Bearer abcdefghijklmnopqrstuvwxyz", "Authorization=[redacted]"},
      {"header Bearer abcdefghijklmnop1234", "header Bearer [redacted]"},
      {R"(password = "correct horse battery")", "password=[redacted]"},
      {"api-key: 'two words'; next", "api-key=[redacted]; next"},
      {"refresh_token=abc,def", "refresh_token=[redacted],def"},
      {"TOKEN=x1", "TOKEN=[redacted]"},
      {"export OPENAI_API_KEY", "export [redacted-env]"},
      {"a lone TOKEN stays", "a lone TOKEN stays"},
      {"MY_SECRET_THING and My_SECRET", "[redacted-env] and My_SECRET"},
      {"jwt eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.sig_nature-x end", "jwt [redacted-jwt] end"},
      {"key sk-proj-abcdefghijklmnop1234 and rk-ABCDEFGHIJKLMNOP", "key [redacted-key] and [redacted-key]"},
      {"sha " + hex64, "sha [redacted-hex]"},
      {"b64 " + b39 + " end", "b64 " + b39 + " end"},
      {"b64 " + b39 + "n== end", "b64 [redacted-token] end"},
      {"id " + std::string(48, '_') + " end", "id [redacted-token] end"},
      {"plain text stays", "plain text stays"},
  };
  for (const Case& c : cases) EXPECT_EQ(ScrubSensitiveText(c.in), c.want) << c.in;
}

TEST(Scrub, FieldsLoseOnlyUserNamesAndAreCutInBytes) {
  EXPECT_EQ(SanitizeCrashField("  ann@mail.example.org /home/ann/x  ", 64), "ann@mail.example.org /home/_/x");
  EXPECT_EQ(SanitizeCrashField("abcdef", 3), "abc");
  EXPECT_EQ(SanitizeCrashText("  password: hunter2  ", 100), "password=[redacted]");
  EXPECT_EQ(ClipCrashField("ünï", 1), "\xC3");
}

}  // namespace
}  // namespace kestrune::desktop
