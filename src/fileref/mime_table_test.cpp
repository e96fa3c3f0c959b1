#include "fileref/mime_table.h"

#include <gtest/gtest.h>

namespace kestrune::fileref {
namespace {

TEST(MimeTable, ExtensionsByType) {
  MimeTable table({{"image/jpeg", {".jpg", ".jpeg"}}, {"Text/Plain", {".txt"}}});
  table.AddMimeTypesText("# comment\napplication/x-demo\tdemo dmo # trailing\nimage/jpeg jpe\nbroken\n");
  struct Case {
    std::string type;
    std::vector<std::string> want;
    bool ok = true;
  } cases[] = {
      {"image/jpeg", {".jpe", ".jpeg", ".jpg"}},
      {"IMAGE/JPEG; charset=x", {".jpe", ".jpeg", ".jpg"}},
      {"text/plain", {".txt"}},
      {"application/x-demo", {".demo", ".dmo"}},
      {"application/unknown", {}},
      {"text", {}, false},
      {"", {}, false},
      {"a/b; c", {}, false},
  };
  for (const auto& c : cases) {
    auto got = table.ExtensionsByType(c.type);
    ASSERT_EQ(got.has_value(), c.ok) << c.type;
    if (c.ok) {
      EXPECT_EQ(*got, c.want) << c.type;
    }
  }
  // The system table knows the common types whatever the machine's files say.
  auto png = MimeTable::System().ExtensionsByType("image/png");
  ASSERT_TRUE(png);
  EXPECT_NE(std::find(png->begin(), png->end(), ".png"), png->end());
}

}  // namespace
}  // namespace kestrune::fileref
