/*
 * Looks a small hand-made table up from both sides, type to extensions and extension to type,
 * after adding text in mime.types form to it. Each test ends with one common type asked of the
 * system table.
 */
#include "fileref/mime_table.h"

#include <gtest/gtest.h>

namespace kestrune::fileref {
namespace {

TEST(MimeTable, ExtensionsByType) {
  MimeTable table({{"image/jpeg", {".jpg", ".jpeg"}}, {"Text/Plain", {".txt"}}});
  // The text mixes a comment line, a trailing comment, a type without extensions and one more
  // extension for a type already listed. So .jpe joins .jpg and .jpeg and sorts first.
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
    // A type that does not parse gives no value, an unknown one an empty list; only the latter is
    // compared.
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

TEST(MimeTable, TypeByExtension) {
  MimeTable table({{"text/plain", {".txt"}}, {"image/jpeg", {".jpg"}}});
  table.AddMimeTypesText("text/csv csv\ntext/x-later txt\n");
  struct Case {
    std::string ext, want;
  } cases[] = {
      {".csv", "text/csv"}, {".CSV", "text/csv"}, {".jpg", "image/jpeg"}, {".txt", "text/x-later"},  // the later file wins
      {".none", ""},        {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(table.TypeByExtension(c.ext), c.want) << c.ext;
  EXPECT_EQ(MimeTable::System().TypeByExtension(".pdf"), "application/pdf");
}

}  // namespace
}  // namespace kestrune::fileref
