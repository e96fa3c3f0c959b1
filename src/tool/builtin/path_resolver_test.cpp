/*
 * Checks path resolution on literal paths, without touching the disk. The tables cover joining to
 * a work directory and looking up tokens, and the later tests cover overlapping tokens,
 * translation back to the token, and registration from a second thread. Each test builds its own
 * resolver or ResolvedPath, so none depends on another.
 */
#include "tool/builtin/path_resolver.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/error.h"

namespace kestrune::tool::builtin {
namespace {

// The absolute case keeps its "..", while the joined ones are cleaned. With both arguments empty
// the result stays empty, because the missing work directory is tested before the empty path.
TEST(ResolveIn, Cases) {
  struct Case {
    std::string_view work_dir, path, want;
  } cases[] = {
      {"/w", "a/../b", "/w/b"},
      {"/w", "/x/../y", "/x/../y"},
      {"/w", "", "/w"},
      {"/w", ".", "/w"},
      {"", "a", "a"},
      {"", "", ""},
      {"/w", "./a//b/", "/w/a/b"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolveIn(c.work_dir, c.path), c.want) << c.work_dir << " " << c.path;
}

TEST(PathResolver, TokensNameExternalRoots) {
  const std::string t = "__kestrune_external_folder/docs";
  PathResolver paths;
  // Registered with stray spaces, an "@" and extra slashes, so every successful lookup below also
  // proves that the stored key and root were normalised.
  paths.RegisterReadRoot(" @" + t + "// ", " /Users/u/docs/ ");
  paths.RegisterReadRoot("", "/ignored");

  struct Case {
    std::string path;
    bool found;
    std::string want_path, want_display;
  } cases[] = {
      {t + "/a/b.md", true, "/Users/u/docs/a/b.md", t + "/a/b.md"},
      {"@" + t + "/a/b.md//", true, "/Users/u/docs/a/b.md", t + "/a/b.md"},
      {t, true, "/Users/u/docs", t},
      {t + "/", true, "/Users/u/docs", t},
      {t + "/x/../y", true, "/Users/u/docs/y", t + "/y"},
      {t + "/../x", false, "", ""},
      {t + "/a/../../x", false, "", ""},
      {t + "x/a", false, "", ""},
      {"docs/a", false, "", ""},
      {"   ", false, "", ""},
  };
  for (const auto& c : cases) {
    auto got = paths.Resolve(c.path);
    ASSERT_EQ(got.has_value(), c.found) << c.path;
    // A case that expects no match has nothing more to compare.
    if (!got) continue;
    EXPECT_EQ(got->path, c.want_path) << c.path;
    EXPECT_EQ(got->display_path, c.want_display) << c.path;
    EXPECT_EQ(got->root, "/Users/u/docs");
    EXPECT_EQ(got->display_root, t);
    EXPECT_TRUE(got->external);
  }

  // Not found by the resolver: an ordinary path against the work directory.
  auto ordinary = resolveReadablePath("/w", t + "/../x", &paths);
  // The ".." removes "docs" during the join, so the path lands below /w and is shown as it is, not
  // by token.
  EXPECT_EQ(ordinary,
            (ResolvedPath{"/w/__kestrune_external_folder/x", "/w/__kestrune_external_folder/x",
                          "/w/__kestrune_external_folder/x", "/w/__kestrune_external_folder/x", false}));
  EXPECT_EQ(resolveReadablePath("/w", t, nullptr).path, "/w/" + t);
}

// "tok/inner/x" matches both tokens, and the shorter one would give "/a/inner/x".
TEST(PathResolver, LongestTokenDecides) {
  PathResolver paths;
  paths.RegisterReadRoot("tok", "/a");
  paths.RegisterReadRoot("tok/inner", "/b");
  EXPECT_EQ(paths.Resolve("tok/inner/x")->path, "/b/x");
  EXPECT_EQ(paths.Resolve("tok/other")->path, "/a/other");
  paths.RegisterReadRoot("tok", "/c");  // replaces
  EXPECT_EQ(paths.Resolve("tok/other")->path, "/c/other");
}

TEST(ResolvedPath, DisplayAndErrorsHideTheRoot) {
  ResolvedPath r{"/Users/u/docs/a/b.md", "T/a/b.md", "/Users/u/docs", "T", true};
  EXPECT_EQ(r.DisplayFor("/Users/u/docs/a/c.md"), "T/a/c.md");
  EXPECT_EQ(r.DisplayFor("/Users/u/docs"), "T");
  EXPECT_EQ(r.DisplayFor("/Users/u/other/c.md"), "/Users/u/other/c.md");
  // "docsx" shares the root's leading characters but is a sibling folder, so a plain prefix
  // comparison would wrongly rewrite it.
  EXPECT_EQ(r.DisplayFor("/Users/u/docsx/c.md"), "/Users/u/docsx/c.md");
  EXPECT_EQ(r.ErrorText(Error::New("open /Users/u/docs/a/b.md: no such file; /Users/u/docs")),
            "open T/a/b.md: no such file; T");
  EXPECT_EQ(r.ErrorText({}), "");

  ResolvedPath ordinary{"/w/a", "/w/a", "/w/a", "/w/a", false};
  EXPECT_EQ(ordinary.DisplayFor("/w/a/b"), "/w/a/b");
  EXPECT_EQ(ordinary.ErrorText(Error::New("open /w/a: x")), "open /w/a: x");
}

// The lookup may run before t0 is stored, so a miss is accepted, but a hit must carry the complete
// root.
TEST(PathResolver, RegistersWhileResolving) {
  PathResolver paths;
  std::thread writer([&] {
    for (int i = 0; i < 200; ++i) paths.RegisterReadRoot("t" + std::to_string(i), "/r" + std::to_string(i));
  });
  for (int i = 0; i < 200; ++i) {
    if (auto r = paths.Resolve("t0/x")) {
      // EXPECT keeps the loop going to the join; an early return would destroy a joinable thread
      // and end the process.
      EXPECT_EQ(r->path, "/r0/x");
    }
  }
  // Joining first makes the last lookup certain to see t199.
  writer.join();
  EXPECT_EQ(paths.Resolve("t199")->path, "/r199");
}

}  // namespace
}  // namespace kestrune::tool::builtin
