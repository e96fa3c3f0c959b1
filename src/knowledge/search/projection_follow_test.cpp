// A commit that changes many long documents at once (a file captured again, whose
// source many items draw on) is followed in the held projection with those documents
// made ready on several threads: the answers, the file and its document count are
// those a full pass over the same state makes, a protected span among them screened
// as a full pass screens it.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "fileutil/test_util.h"
#include "knowledge/search/projection.h"
#include "knowledge/search/search.h"
#include "knowledge/search/search_test_world.h"
#include "knowledge/service_test_world.h"

namespace kestrune::knowledge::search {
namespace {

using testing::Query;
using testing::SearchWorld;

std::string FollowedDump(const Result<SearchResponse>& r) {
  if (!r) return "error: " + r.error().Text();
  return Json(*r).dump();
}

// A long text of Latin and Han words that differs from item to item.
std::string FollowedText(int i) {
  static const std::vector<std::string> words = {"ocean", "river",  "harbor", "tide", "海洋",    "河流",
                                                 "城市",  "deploy", "notes",  "salt", "current", "数据"};
  std::string out;
  for (int w = 0; out.size() < 20000; ++w) {
    out += words[static_cast<size_t>((w * 7 + i * 3) % static_cast<int>(words.size()))];
    out += w % 11 == 0 ? ".\n" : " ";
    if (w % 97 == 0) out += "item" + std::to_string(i) + "-" + std::to_string(w) + " ";
  }
  return out;
}

TEST(FollowedProjection, ASourceOfManyLongItemsChangedIsFollowedAsAFullPassMakesIt) {
  auto screened = std::make_shared<std::atomic<int64_t>>(0);
  SearchWorld w({.screened = screened});
  w.AddSource("s1");
  w.AddSource("s2");
  for (int i = 0; i < 24; ++i) {
    std::string body = FollowedText(i);
    if (i == 5) body += " key " + testing::kSearchSecret;  // screened out of the file
    w.Add("knowledge_item", SearchWorld::Item("k" + std::to_string(100 + i), "Long " + std::to_string(i),
                                              std::move(body), {i % 6 == 0 ? "s2" : "s1"}));
  }
  w.Commit();
  const std::vector<std::string> queries = {"ocean",    "海洋 河流",    "tidal atlas",
                                            "item5-97", "salt current", "source"};
  auto answers = [&] {
    std::string out;
    for (const std::string& q : queries) out += FollowedDump(w.Run(Query(q))) + "\n";
    return out;
  };
  ASSERT_TRUE(w.Run(Query("warm up")));  // writes the file
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // The source's title, in the text of each of its items: every one made again.
    Source s = knowledge::testing::WorldSource("s1", {"read", "index"}, "file");
    s.lineage_id = "lineage-s1";
    s.title = "Tidal atlas " + std::to_string(round);
    s.location = "/notes/s1.md";
    w.Add("source", s);
    if (round == 1) {
      w.Add("knowledge_item", SearchWorld::Item("k105", "Long 5 again", FollowedText(50), {"s1"}));
    }
    w.Commit();
    const int64_t screened_before = *screened;
    ASSERT_TRUE(w.Run(Query("warm up")));  // the held projection followed
    EXPECT_EQ(*screened - screened_before, 20) << "the items of s1 alone are made again";
    const std::string followed = answers();
    EXPECT_EQ(followed.find("error"), std::string::npos) << followed;
    EXPECT_NE(followed.find("Tidal atlas " + std::to_string(round)), std::string::npos);
    const std::string followed_file = fileutil::testing::ReadFileOrDie(w.ProjectionPath());
    EXPECT_EQ(followed_file.find(testing::kSearchSecret), std::string::npos);
    const int64_t followed_count = ReadSearchIndexStatus(w.service()).document_count;
    ASSERT_FALSE(purgeManagedSearchProjection(w.service()));
    ASSERT_TRUE(w.Run(Query("warm up")));  // a full pass over the same state
    EXPECT_EQ(answers(), followed);
    EXPECT_EQ(fileutil::testing::ReadFileOrDie(w.ProjectionPath()), followed_file);
    EXPECT_EQ(ReadSearchIndexStatus(w.service()).document_count, followed_count);
  }
}

}  // namespace
}  // namespace kestrune::knowledge::search
