/*
 * Checks the lexical path functions against tables of input and expected output, and the ones that
 * touch the disk against real directories, links and environment changes. The table tests are
 * pure: they loop over rows and print the inputs on a mismatch. The file-system tests share a
 * fixture that gives each test its own temporary root and deletes it afterwards. The working
 * directory and $PWD belong to the whole process, so a test that changes them saves the old values
 * first and puts them back before it ends. An ASSERT leaves the test at once and guards values
 * used later, while an EXPECT lets the remaining checks run.
 */
#include "base/filepath.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/env.h"

namespace kestrune::filepath {
namespace {

// Rows are grouped by the rule they exercise. In "abc/def/../../../ghi/jkl/../../../mno" two ".."
// cancel abc/def and the third has nothing to cancel, so it stays; ghi/jkl goes the same way and
// leaves a second one, giving "../../mno". With a leading slash the surplus ".." is dropped
// instead. Names such as "..." and "..a" are ordinary elements.
TEST(FilepathClean, GoTable) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      // Already clean
      {"abc", "abc"},
      {"abc/def", "abc/def"},
      {"a/b/c", "a/b/c"},
      {".", "."},
      {"..", ".."},
      {"../..", "../.."},
      {"../../abc", "../../abc"},
      {"/abc", "/abc"},
      {"/", "/"},
      // Empty is the current directory
      {"", "."},
      // Trailing slashes
      {"abc/", "abc"},
      {"abc/def/", "abc/def"},
      {"a/b/c/", "a/b/c"},
      {"./", "."},
      {"../", ".."},
      {"../../", "../.."},
      {"/abc/", "/abc"},
      // Doubled slashes
      {"abc//def//ghi", "abc/def/ghi"},
      {"//abc", "/abc"},
      {"///abc", "/abc"},
      {"//abc//", "/abc"},
      {"abc//", "abc"},
      {"//a//b/", "/a/b"},
      // . elements
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      // .. elements
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/..", "abc"},
      {"abc/def/../..", "."},
      {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"/../abc", "/abc"},
      {"/..", "/"},
      {"/../x", "/x"},
      {"a/../../b", "../b"},
      {"a/../b:/../../c", "../c"},
      // Combinations
      {"abc/./../def", "def"},
      {"abc//./../def", "def"},
      {"abc/../../././../def", "../../def"},
      {"...", "..."},
      {"a/.../b", "a/.../b"},
      {"..a/b", "..a/b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Clean(c.in), c.want) << c.in;
    // Cleaning a cleaned path must change nothing, so the expected column is fed back in as input.
    EXPECT_EQ(Clean(c.want), c.want) << "not idempotent: " << c.want;
  }
}

// Empty elements are skipped before joining, so they add neither a slash nor a "." to the result.
TEST(FilepathJoin, IgnoresEmptyAndCleans) {
  // With nothing to join the result is "", not the "." that Clean gives for an empty path.
  EXPECT_EQ(Join(), "");
  EXPECT_EQ(Join(""), "");
  EXPECT_EQ(Join("", ""), "");
  EXPECT_EQ(Join("a"), "a");
  EXPECT_EQ(Join("a", "b"), "a/b");
  EXPECT_EQ(Join("a", ""), "a");
  EXPECT_EQ(Join("", "b"), "b");
  EXPECT_EQ(Join("/", "a"), "/a");
  EXPECT_EQ(Join("/", ""), "/");
  EXPECT_EQ(Join("a/", "b"), "a/b");
  EXPECT_EQ(Join("a", "", "b"), "a/b");
  // Cleaning runs over the joined text, so a later element can climb out of an earlier one:
  // "a/../../x" becomes "../x".
  EXPECT_EQ(Join("a", "../../x"), "../x");
  // The variadic form takes any mix of types that convert to string_view; the vector below does
  // not convert and goes to the other overload.
  EXPECT_EQ(Join("/root", std::string("sub"), std::string_view("f.txt")), "/root/sub/f.txt");
  EXPECT_EQ(Join(std::vector<std::string>{"", "x", "y/"}), "x/y");
  EXPECT_EQ(path::Join("a", "b/../c"), "a/c");
}

// Shared leading elements are dropped, each base element left over becomes "..", and the rest of
// the target follows. From "a/b/c" to "a/c/d" only "a" is shared, so b and c give "../.." and the
// result is "../../c/d". Comparison is by whole element: "ab/cd" and "ab/cde" share "ab" only.
// From ".." to "a" there is no answer, since the way back down needs a directory name that the
// text does not contain.
TEST(FilepathRel, GoTable) {
  struct Case {
    std::string_view base, targ, want;  // want "err": an error
  } cases[] = {
      {"a/b", "a/b", "."},
      {"a/b/.", "a/b", "."},
      {"a/b", "a/b/.", "."},
      {"./a/b", "a/b", "."},
      {"a/b", "./a/b", "."},
      {"ab/cd", "ab/cde", "../cde"},
      {"ab/cd", "ab/c", "../c"},
      {"a/b", "a/b/c/d", "c/d"},
      {"a/b", "a/b/../c", "../c"},
      {"a/b/../c", "a/b", "../b"},
      {"a/b/c", "a/c/d", "../../c/d"},
      {"a/b", "c/d", "../../c/d"},
      {"a/b/c/d", "a/b", "../.."},
      {"a/b/c/d", "a/b/", "../.."},
      {"a/b/c/d/", "a/b", "../.."},
      {"a/b/c/d/", "a/b/", "../.."},
      {"../../a/b", "../../a/b/c/d", "c/d"},
      {"/a/b", "/a/b", "."},
      {"/a/b/.", "/a/b", "."},
      {"/a/b", "/a/b/.", "."},
      {"/ab/cd", "/ab/cde", "../cde"},
      {"/ab/cd", "/ab/c", "../c"},
      {"/a/b", "/a/b/c/d", "c/d"},
      {"/a/b", "/a/b/../c", "../c"},
      {"/a/b/../c", "/a/b", "../b"},
      {"/a/b/c", "/a/c/d", "../../c/d"},
      {"/a/b", "/c/d", "../../c/d"},
      {"/a/b/c/d", "/a/b", "../.."},
      {"/a/b/c/d", "/a/b/", "../.."},
      {"/a/b/c/d/", "/a/b", "../.."},
      {"/a/b/c/d/", "/a/b/", "../.."},
      {"/../../a/b", "/../../a/b/c/d", "c/d"},
      {".", "a/b", "a/b"},
      {".", "..", ".."},
      {"/a", "/a/b/c", "b/c"},
      {"/a", "/b/c", "../b/c"},
      {"/", "/a", "a"},
      {"/a", "/", ".."},
      // Not decidable lexically
      {"..", ".", "err"},
      {"..", "a", "err"},
      {"../..", "..", "err"},
      {"a", "/a", "err"},
      {"/a", "a", "err"},
      {"/a", "./b/c", "err"},
  };
  for (const auto& c : cases) {
    Result<std::string> got = Rel(c.base, c.targ);
    if (c.want == "err") {
      // The streamed operands are evaluated only when the assertion fails, which here means got
      // holds a value, so *got is valid in the message.
      ASSERT_FALSE(got.has_value()) << c.base << " -> " << c.targ << " gave " << *got;
      // The message quotes both paths as the caller wrote them, not cleaned: the last row expects
      // "./b/c" with its leading dot.
      EXPECT_EQ(got.error().Text(),
                "Rel: can't make " + std::string(c.targ) + " relative to " + std::string(c.base));
    } else {
      ASSERT_TRUE(got.has_value()) << c.base << " -> " << c.targ << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want) << c.base << " -> " << c.targ;
    }
  }
}

// Base ignores trailing slashes but Dir does not: "x/" has base "x", and its dir is also "x",
// because everything up to the last slash is kept and then cleaned.
TEST(FilepathParts, BaseDirExtSplit) {
  struct Case {
    std::string_view in, base, dir;
  } cases[] = {
      {"", ".", "."},          {".", ".", "."},         {"/.", ".", "/"},          {"/", "/", "/"},
      {"////", "/", "/"},      {"x/", "x", "x"},        {"abc", "abc", "."},       {"abc/def", "def", "abc"},
      {"a/b/.x", ".x", "a/b"}, {"a/b/c.", "c.", "a/b"}, {"a/b/c.x", "c.x", "a/b"}, {"/foo", "foo", "/"},
      {"a//b//", "b", "a/b"},  {"/a/../b", "b", "/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base(c.in), c.base) << c.in;
    EXPECT_EQ(Dir(c.in), c.dir) << c.in;
  }
  // Only the last element counts, so the dot in "a.dir/b" gives nothing, and only its last dot, so
  // "path.pb.go" gives ".go". A name that starts with its only dot is all extension.
  struct ExtCase {
    std::string_view in, want;
  } exts[] = {{"path.go", ".go"}, {"path.pb.go", ".go"},  {"a.dir/b", ""}, {"a.dir/b.go", ".go"},
              {"a.dir/", ""},     {".bashrc", ".bashrc"}, {"noext", ""}};
  for (const auto& c : exts) EXPECT_EQ(Ext(c.in), c.want) << c.in;

  // Split does no cleaning: "//x" keeps both slashes in dir, so that dir + file gives back the
  // input exactly.
  struct SplitCase {
    std::string_view in, dir, file;
  } splits[] = {{"a/b", "a/", "b"}, {"a/b/", "a/b/", ""}, {"a/", "a/", ""},  {"a", "", "a"},
                {"/", "/", ""},     {"", "", ""},         {"//x", "//", "x"}};
  for (const auto& c : splits) {
    SplitResult r = Split(c.in);
    EXPECT_EQ(r.dir, c.dir) << c.in;
    EXPECT_EQ(r.file, c.file) << c.in;
  }
  EXPECT_TRUE(IsAbs("/a"));
  EXPECT_FALSE(IsAbs("a/b"));
  EXPECT_FALSE(IsAbs(""));
  EXPECT_EQ(SplitList(""), std::vector<std::string>{});
  EXPECT_EQ(SplitList("/a:/b::/c"), (std::vector<std::string>{"/a", "/b", "", "/c"}));
  EXPECT_EQ(VolumeName("/a/b"), "");
  EXPECT_EQ(ToSlash("a/b"), "a/b");
}

TEST(FilepathMatch, GoTable) {
  struct Case {
    std::string_view pattern, name;
    bool match;
    bool bad;
  } cases[] = {
      {"abc", "abc", true, false},
      {"*", "abc", true, false},
      {"*c", "abc", true, false},
      {"a*", "a", true, false},
      {"a*", "abc", true, false},
      {"a*", "ab/c", false, false},
      {"a*/b", "abc/b", true, false},
      {"a*/b", "a/c/b", false, false},
      {"a*b*c*d*e*/f", "axbxcxdxe/f", true, false},
      {"a*b*c*d*e*/f", "axbxcxdxexxx/f", true, false},
      {"a*b*c*d*e*/f", "axbxcxdxe/xxx/f", false, false},
      {"a*b*c*d*e*/f", "axbxcxdxexxx/fff", false, false},
      {"a*b?c*x", "abxbbxdbxebxczzx", true, false},
      {"a*b?c*x", "abxbbxdbxebxczzy", false, false},
      {"ab[c]", "abc", true, false},
      {"ab[b-d]", "abc", true, false},
      {"ab[e-g]", "abc", false, false},
      {"ab[^c]", "abc", false, false},
      {"ab[^b-d]", "abc", false, false},
      {"ab[^e-g]", "abc", true, false},
      {"a\\*b", "a*b", true, false},
      {"a\\*b", "ab", false, false},
      {"a?b", "a\u263Ab", true, false},
      {"a[^a]b", "a\u263Ab", true, false},
      {"a???b", "a\u263Ab", false, false},
      {"a[^a][^a][^a]b", "a\u263Ab", false, false},
      {"[a-\u03B6]*", "\u03B1", true, false},
      {"*[a-\u03B6]", "A", false, false},
      {"a?b", "a/b", false, false},
      {"a*b", "a/b", false, false},
      {"[\\]a]", "]", true, false},
      {"[\\-]", "-", true, false},
      {"[x\\-]", "x", true, false},
      {"[x\\-]", "-", true, false},
      {"[x\\-]", "z", false, false},
      {"[\\-x]", "x", true, false},
      {"[\\-x]", "-", true, false},
      {"[\\-x]", "a", false, false},
      {"[]a]", "]", false, true},
      {"[-]", "-", false, true},
      {"[x-]", "x", false, true},
      {"[x-]", "-", false, true},
      {"[x-]", "z", false, true},
      {"[-x]", "x", false, true},
      {"[-x]", "-", false, true},
      {"[-x]", "a", false, true},
      {"\\", "a", false, true},
      {"[a-b-c]", "a", false, true},
      {"[", "a", false, true},
      {"[^", "a", false, true},
      {"[^bc", "a", false, true},
      {"a[", "a", false, true},
      {"a[", "ab", false, true},
      {"a[", "x", false, true},
      {"a/b[", "x", false, true},
      {"*x", "xxx", true, false},
      {"", "", true, false},
      {"", "a", false, false},
  };
  for (const auto& c : cases) {
    Result<bool> got = Match(c.pattern, c.name);
    if (c.bad) {
      ASSERT_FALSE(got.has_value()) << c.pattern << " ~ " << c.name;
      EXPECT_TRUE(got.error().Is(kErrBadPattern));
      // The exact text also pins down that nothing is added around the message for these patterns.
      EXPECT_EQ(got.error().Text(), "syntax error in pattern");
    } else {
      ASSERT_TRUE(got.has_value()) << c.pattern << " ~ " << c.name;
      EXPECT_EQ(*got, c.match) << c.pattern << " ~ " << c.name;
    }
  }
}

// GoogleTest builds a new fixture object for each test, so root_ is never shared between tests.
class FilepathFS : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X's in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/kestrune-filepath-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    // The temporary root itself may sit behind a link; compare against its real form.
    char* real = ::realpath(tmpl, nullptr);
    ASSERT_NE(real, nullptr);
    root_ = real;
    // realpath allocated the buffer with malloc; root_ already holds its own copy.
    std::free(real);
  }
  // remove_all deletes links themselves and does not follow them, so dangling and looping links
  // are cleared too.
  void TearDown() override { std::filesystem::remove_all(root_); }

  std::string root_;
};

// The "rel-link/../sub" row separates resolving from cleaning: rel-link leads to real/sub, ".."
// then gives real, and sub leads back to real/sub. Cleaning first would give root_/sub, which does
// not exist.
TEST_F(FilepathFS, EvalSymlinksResolvesChains) {
  namespace fs = std::filesystem;
  fs::create_directories(root_ + "/real/sub");
  // The temporary stream closes at the end of the statement, so the file is complete before it is
  // used.
  std::ofstream(root_ + "/real/sub/file.txt") << "x";
  fs::create_directory_symlink(root_ + "/real", root_ + "/abs-link");  // absolute target
  // A relative target is read from the directory that holds the link, not from the working
  // directory.
  fs::create_directory_symlink("real/sub", root_ + "/rel-link");       // relative target
  fs::create_symlink("rel-link/file.txt", root_ + "/chain");           // link to a link

  struct Case {
    std::string in, want;
  } cases[] = {
      {root_ + "/abs-link/sub/file.txt", root_ + "/real/sub/file.txt"},
      {root_ + "/rel-link/file.txt", root_ + "/real/sub/file.txt"},
      {root_ + "/chain", root_ + "/real/sub/file.txt"},
      {root_ + "/rel-link/../sub", root_ + "/real/sub"},  // ".." applies after resolving
      {root_ + "//real/./sub/", root_ + "/real/sub"},
  };
  for (const auto& c : cases) {
    Result<std::string> got = EvalSymlinks(c.in);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.in;
  }

  // A relative path stays relative.
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  // getcwd returns a path without links and root_ is already resolved, so the ".." steps that Rel
  // computes from text lead to the same place on disk.
  Result<std::string> rel = Rel(cwd, root_ + "/chain");
  ASSERT_TRUE(rel.has_value());
  Result<std::string> got = EvalSymlinks(*rel);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, Clean(*Rel(cwd, root_ + "/real/sub/file.txt")));
}

TEST_F(FilepathFS, EvalSymlinksErrors) {
  namespace fs = std::filesystem;
  std::ofstream(root_ + "/file") << "x";
  fs::create_symlink("missing", root_ + "/dangling");
  // A link that names itself, so following it never ends.
  fs::create_symlink("loop", root_ + "/loop");

  Result<std::string> missing = EvalSymlinks(root_ + "/nope/x");
  ASSERT_FALSE(missing.has_value());
  // The error names the first component that is missing, "/nope", not the whole path asked for.
  EXPECT_EQ(missing.error().Text(), "lstat " + root_ + "/nope: no such file or directory");
  ASSERT_NE(missing.error().As<FileError>(), nullptr);
  EXPECT_EQ(missing.error().As<FileError>()->errno_value, ENOENT);

  Result<std::string> dangling = EvalSymlinks(root_ + "/dangling");
  ASSERT_FALSE(dangling.has_value());
  // For a dangling link the error names the target it leads to, not the link.
  EXPECT_EQ(dangling.error().Text(), "lstat " + root_ + "/missing: no such file or directory");

  // Here a regular file stands where a directory is needed; this message carries no path.
  Result<std::string> notdir = EvalSymlinks(root_ + "/file/x");
  ASSERT_FALSE(notdir.has_value());
  EXPECT_EQ(notdir.error().Text(), "not a directory");

  Result<std::string> loop = EvalSymlinks(root_ + "/loop");
  ASSERT_FALSE(loop.has_value());
  EXPECT_EQ(loop.error().Text(), "EvalSymlinks: too many links");
}

TEST(FilepathAbs, JoinsWorkingDirectory) {
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  // Kept as an optional because an unset $PWD must be unset again afterwards, not set to an empty
  // value.
  std::optional<std::string> pwd = Getenv("PWD");
  ASSERT_FALSE(Setenv("PWD", "/definitely/not/here"));  // a stale $PWD is not trusted
  EXPECT_EQ(Abs("a/b/../c").value(), Join(cwd, "a/c"));
  // An empty path means the working directory itself, with no trailing slash.
  EXPECT_EQ(Abs("").value(), std::string(cwd));
  EXPECT_EQ(Abs("/x/../y/").value(), "/y");
  if (pwd) {
    ASSERT_FALSE(Setenv("PWD", *pwd));
  } else {
    ASSERT_FALSE(Unsetenv("PWD"));
  }
}

TEST_F(FilepathFS, AbsOrAsIsKeepsThePathWhenTheWorkingDirectoryIsGone) {
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(AbsOrAsIs("a/../b"), Join(cwd, "b"));
  std::filesystem::create_directory(root_ + "/gone");
  // The order matters: the process must be inside the directory before it is removed, so that its
  // working directory no longer has a path and getcwd fails.
  ASSERT_EQ(::chdir((root_ + "/gone").c_str()), 0);
  std::filesystem::remove(root_ + "/gone");
  std::optional<std::string> pwd = Getenv("PWD");
  // With $PWD unset as well, no other source for the working directory is left.
  ASSERT_FALSE(Unsetenv("PWD"));
  EXPECT_FALSE(Abs("a/../b").has_value());
  // The fallback returns the input untouched, so "a/../b" is not even cleaned.
  EXPECT_EQ(AbsOrAsIs("a/../b"), "a/../b");
  // An absolute path needs no working directory, so it is still cleaned as usual.
  EXPECT_EQ(AbsOrAsIs("/x/../y"), "/y");
  // Goes back before TearDown and later tests run, since they would inherit the removed directory.
  ASSERT_EQ(::chdir(cwd), 0);
  // No else branch is needed: if $PWD was unset at the start, it is unset now.
  if (pwd) {
    ASSERT_FALSE(Setenv("PWD", *pwd));
  }
}

TEST_F(FilepathFS, AbsKeepsLinkedWorkingDirectory) {
  std::filesystem::create_directory(root_ + "/real");
  std::filesystem::create_directory_symlink(root_ + "/real", root_ + "/link");
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  std::optional<std::string> pwd = Getenv("PWD");
  ASSERT_EQ(::chdir((root_ + "/link").c_str()), 0);
  // Both steps are needed: $PWD counts only while it names the actual working directory, and
  // getcwd alone would report root_/real.
  ASSERT_FALSE(Setenv("PWD", root_ + "/link"));
  // The result is stored now and checked at the end, after the directory and $PWD are restored, so
  // a wrong result cannot leave them changed.
  Result<std::string> got = Abs("x");
  ASSERT_EQ(::chdir(cwd), 0);
  if (pwd) {
    ASSERT_FALSE(Setenv("PWD", *pwd));
  } else {
    ASSERT_FALSE(Unsetenv("PWD"));
  }
  EXPECT_EQ(got.value(), root_ + "/link/x");
}

}  // namespace
}  // namespace kestrune::filepath
