/*
 * Checks identity search, typed details, joining and early return through TRY. The small helpers
 * at the top give TRY both of its forms, inside functions that return a Result and one that
 * returns an Error.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace kestrune {
namespace {

const Error kErrSentinel = Error::New("sentinel");

struct PathError {
  std::string path;
};

Result<int> Half(int v) {
  if (v % 2 != 0) return Fail(Error::New("odd"));
  return v / 2;
}

Result<int> Quarter(int v) {
  // Quarter(8) passes 4 on and yields 2; Quarter(6) gets 3 here and fails in the second call.
  int h = TRY(Half(v));
  return TRY(Half(h));
}

Error Check(int v) {
  // The value is dropped, while a failure turns from a Result<int> into a plain Error.
  TRY(Half(v));
  return {};
}

TEST(Error, IsAndAsThroughThreeLevelsAndJoin) {
  Error leaf = Error::WithDetail("open x: denied", PathError{"x"}, {kErrSentinel});
  // The detail and the sentinel sit below three wrappers, so finding them needs the full
  // recursion.
  Error wrapped = Error::Wrap("level3", {Error::Wrap("level2", {Error::Wrap("level1", {leaf})})});
  EXPECT_TRUE(wrapped.Is(kErrSentinel));
  EXPECT_TRUE(wrapped.Is(leaf));
  ASSERT_NE(wrapped.As<PathError>(), nullptr);
  EXPECT_EQ(wrapped.As<PathError>()->path, "x");
  EXPECT_EQ(wrapped.As<int>(), nullptr);
  EXPECT_FALSE(wrapped.Is(Error::New("sentinel"))) << "identity, not text";

  Error other = Error::New("other");
  Error joined = Join({Error{}, other, wrapped, Error{}});
  EXPECT_EQ(joined.Text(), "other\nlevel3");
  EXPECT_TRUE(joined.Is(kErrSentinel));
  EXPECT_TRUE(joined.Is(other));
  EXPECT_NE(joined.As<PathError>(), nullptr);
  EXPECT_TRUE(joined.Unwrap().ok()) << "a join has several causes, not one";
  EXPECT_TRUE(Join({Error{}, Error{}}).ok());
}

TEST(Error, SuccessIsEmpty) {
  Error ok;
  EXPECT_FALSE(ok);
  EXPECT_EQ(ok.Text(), "");
  EXPECT_TRUE(ok.Is(Error{}));
  EXPECT_FALSE(ok.Is(kErrSentinel));
  EXPECT_FALSE(kErrSentinel.Is(ok));
}

TEST(Error, TryPropagates) {
  EXPECT_EQ(Quarter(8).value(), 2);
  EXPECT_EQ(Quarter(6).error().Text(), "odd");
  EXPECT_TRUE(Check(4).ok());
  EXPECT_EQ(Check(3).Text(), "odd");
}

}  // namespace
}  // namespace kestrune
