#include "retrieval/bm25.h"

#include <gtest/gtest.h>

#include <cmath>

namespace kestrune::retrieval {
namespace {

using Strings = std::vector<std::string>;

TEST(BM25Score, Figures) {
  TermCounts doc = {{"x", 1}};
  TermCounts df = {{"x", 1}};
  Strings x = {"x"};
  // N = 1, df = 1, tf = 1, length 1, average 1: 2.2 * ln(1 + 0.5/1.5) / 2.2.
  EXPECT_DOUBLE_EQ(BM25Score(doc, 1, x, df, 1, 1), std::log(4.0 / 3.0));
  EXPECT_NEAR(BM25Score(doc, 1, x, df, 1, 1), 0.2877, 1e-4);
  // An average of 0 or less counts as 1.
  EXPECT_DOUBLE_EQ(BM25Score(doc, 1, x, df, 1, 0), BM25Score(doc, 1, x, df, 1, 1));
  EXPECT_DOUBLE_EQ(BM25Score(doc, 1, x, df, 1, -3), BM25Score(doc, 1, x, df, 1, 1));
  // Empty document or collection.
  EXPECT_EQ(BM25Score(doc, 0, x, df, 1, 1), 0);
  EXPECT_EQ(BM25Score(doc, 1, x, df, 0, 1), 0);
  // Terms absent from the document or the frequencies add nothing.
  EXPECT_EQ(BM25Score(doc, 1, Strings{"y"}, df, 1, 1), 0);
  EXPECT_EQ(BM25Score(doc, 1, x, TermCounts{}, 1, 1), 0);
}

TEST(BM25Score, TwoTermsLongerDocument) {
  // tf 2 of "a" (df 1) and tf 1 of "b" (df 3) in a 6-token document, N 4, average 4.
  TermCounts doc = {{"a", 2}, {"b", 1}, {"c", 3}};
  TermCounts df = {{"a", 1}, {"b", 3}, {"c", 2}};
  Strings terms = {"a", "b"};
  double norm = (0.25 + 0.75 * 6 / 4.0) * 1.2;
  double want = (2.2 * 2) * std::log(1 + 3.5 / 1.5) / (norm + 2) + (2.2 * 1) * std::log(1 + 1.5 / 3.5) / (norm + 1);
  EXPECT_DOUBLE_EQ(BM25Score(doc, 6, terms, df, 4, 4), want);
  // A term in every document still scores above zero.
  TermCounts all = {{"a", 4}};
  EXPECT_GT(BM25Score(doc, 6, Strings{"a"}, all, 4, 4), 0);
  // A repeated term counts twice, which is why callers pass QueryTerms.
  EXPECT_DOUBLE_EQ(BM25Score(doc, 6, Strings{"a", "a"}, df, 4, 4), 2 * BM25Score(doc, 6, Strings{"a"}, df, 4, 4));
  // Counts aligned with the terms give the same score, to the bit.
  std::vector<int64_t> tf_aligned = {2, 1}, df_aligned = {1, 3};
  EXPECT_EQ(BM25ScoreCounts(tf_aligned, 6, df_aligned, 4, 4), BM25Score(doc, 6, terms, df, 4, 4));
  EXPECT_EQ(BM25ScoreCounts(tf_aligned, 0, df_aligned, 4, 4), 0);
}

TEST(KeepTopRelativeScore, Cut) {
  auto self = [](double s) { return s; };
  using V = std::vector<double>;
  EXPECT_EQ(KeepTopRelativeScore(V{10, 2, 1.5, 1.4}, self, 0.15), (V{10, 2, 1.5}));
  EXPECT_EQ(KeepTopRelativeScore(V{4.0, 0.6, 0.59, 3}, self, 0.15), (V{4.0, 0.6, 3}));
  EXPECT_EQ(KeepTopRelativeScore(V{}, self, 0.15), V{});
  EXPECT_EQ(KeepTopRelativeScore(V{0, 5, 1}, self, 0.15), (V{0, 5, 1}));
  EXPECT_EQ(KeepTopRelativeScore(V{-1, 5}, self, 0.15), (V{-1, 5}));
  EXPECT_EQ(KeepTopRelativeScore(V{10, 1}, self, 0), (V{10, 1}));
  EXPECT_EQ(KeepTopRelativeScore(V{10, 1}, self, -1), (V{10, 1}));
}

}  // namespace
}  // namespace kestrune::retrieval
