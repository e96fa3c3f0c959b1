// Searches beside commits: threads search while others commit items, claims and alias
// rules (so most searches find the projection stale and rewrite it); every answer is
// either whole at one watermark or the watermark error, and the file left behind
// always decodes with the signature of a state the store passed through.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "base/format.h"
#include "base/json.h"
#include "fileutil/test_util.h"
#include "knowledge/helpers.h"
#include "knowledge/search/terms.h"
#include "knowledge/search/projection.h"
#include "knowledge/search/search.h"
#include "knowledge/search/search_test_world.h"

namespace kestrune::knowledge::search {
namespace {

using testing::Query;
using testing::SearchWorld;

TEST(SearchStress, AnswersComeFromOneStateOrFail) {
  SearchWorld world;
  world.AddSource("s1");
  world.Add("knowledge_item", SearchWorld::Item("i-seed", "ocean", "ocean seed", {"s1"}));
  world.AddPage(SearchWorld::Page("p-1", "ocean page", {"s1"}),
                {SearchWorld::MakeClaim("c-0", "p-1", "ocean", "is", "deep", "s1")});
  world.Commit();

  std::mutex mu;
  std::set<std::string> signatures;  // of every state the store passed through
  auto note_signature = [&] {
    auto sig = searchProjectionSignature(world.service());
    ASSERT_TRUE(sig) << sig.error().Text();
    std::lock_guard lock(mu);
    signatures.insert(*sig);
  };
  note_signature();

  constexpr int kCommits = 12;
  std::atomic<bool> done{false};
  std::atomic<int> answered{0}, refused{0};
  std::thread writer([&] {
    for (int i = 0; i < kCommits; ++i) {
      Store& store = world.store();
      std::vector<CommitValue> values;
      if (i % 3 == 0) {
        KnowledgeItem item = SearchWorld::Item(Sprintf("i-%d", i), "ocean", "ocean notes", {"s1"});
        values.push_back(*MakeCommitValue("knowledge_item", item.id, item));
      } else if (i % 3 == 1) {
        AliasRule rule = knowledge::testing::ValidAliasRule(Sprintf("alias-%d", i));
        rule.canonical = Sprintf("term%d", i);
        rule.aliases = std::vector<std::string>{Sprintf("alias%d", i)};
        values.push_back(*MakeCommitValue("alias_rule", rule.id, rule));
      } else {
        Claim claim = SearchWorld::MakeClaim(Sprintf("c-x%d", i), "", "ocean", "is", "wide", "s1");
        WikiPage page = SearchWorld::Page(Sprintf("p-x%d", i), "ocean extra", {"s1"});
        page.current_revision_id = "rev-" + page.id;
        page.schema_id = std::string(kBuiltInKnowledgeSchemaID);
        claim.page_id = page.id;
        page.claim_ids = {claim.id};
        WikiRevision rev = knowledge::testing::ValidWikiRevision(page.current_revision_id, page.id);
        rev.schema_id = page.schema_id;
        values.push_back(*MakeCommitValue("claim", claim.id, claim));
        values.push_back(*MakeCommitValue("wiki_revision", rev.id, rev));
        values.push_back(*MakeCommitValue("wiki_page", page.id, page));
      }
      auto r = commitValues(Context::Background(), store, "", "stress", values);
      ASSERT_TRUE(r) << r.error().Text();
      note_signature();
    }
    done = true;
  });
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!done || answered == 0) {
        auto got = Search(world.service(), Query("ocean"));
        if (!got) {
          ASSERT_TRUE(got.error().Is(kErrSearchCorpusChanged)) << got.error().Text();
          ++refused;
          continue;
        }
        ++answered;
        // A whole answer: every hit of this page is counted by its plan.
        EXPECT_EQ(static_cast<int64_t>(got->hits.size()), got->plan.returned_count);
        EXPECT_LE(got->plan.returned_count, got->plan.matched_count);
        EXPECT_GT(got->plan.watermark_sequence, 0u);
      }
    });
  }
  writer.join();
  for (std::thread& r : readers) r.join();
  EXPECT_GT(answered.load(), 0);

  const SearchIndexStatus status = ReadSearchIndexStatus(world.service());
  EXPECT_EQ(status.version, kSearchProjectionVersion);
  EXPECT_TRUE(signatures.contains(status.signature)) << status.signature;
  auto final = Search(world.service(), Query("ocean"));
  ASSERT_TRUE(final) << final.error().Text();
  EXPECT_TRUE(ReadSearchIndexStatus(world.service()).current);
}

// In a store without pages, where the held projection follows item and source
// commits instead of being made again: searches beside the commits answer whole or
// with the watermark error, and what is held at the end answers as the projection a
// fresh full pass makes.
TEST(SearchStress, AFollowedProjectionBesideCommitsEndsAsAFullPassMakesIt) {
  SearchWorld world;
  world.AddSource("s1");
  world.Add("knowledge_item", SearchWorld::Item("i-seed", "ocean", "ocean seed", {"s1"}));
  world.Commit();
  ASSERT_TRUE(world.Run(Query("ocean")));
  constexpr int kCommits = 16;
  std::atomic<bool> done{false};
  std::atomic<int> answered{0};
  std::thread writer([&] {
    for (int i = 0; i < kCommits; ++i) {
      std::vector<CommitValue> values;
      if (i % 2 == 0) {
        KnowledgeItem item = SearchWorld::Item(Sprintf("i-%d", i % 6), "ocean", Sprintf("ocean notes %d", i), {"s1"});
        values.push_back(*MakeCommitValue("knowledge_item", item.id, item));
      } else {
        Source source = knowledge::testing::WorldSource(Sprintf("s-%d", i), {"read", "index"}, "file");
        values.push_back(*MakeCommitValue("source", source.id, source));
      }
      auto r = commitValues(Context::Background(), world.store(), "", "stress", values);
      ASSERT_TRUE(r) << r.error().Text();
    }
    done = true;
  });
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!done || answered == 0) {
        auto got = Search(world.service(), Query("ocean"));
        if (!got) {
          ASSERT_TRUE(got.error().Is(kErrSearchCorpusChanged)) << got.error().Text();
          continue;
        }
        ++answered;
        EXPECT_EQ(static_cast<int64_t>(got->hits.size()), got->plan.returned_count);
      }
    });
  }
  writer.join();
  for (std::thread& r : readers) r.join();
  EXPECT_GT(answered.load(), 0);
  auto followed = Search(world.service(), Query("ocean"));
  ASSERT_TRUE(followed) << followed.error().Text();
  ASSERT_TRUE(ReadSearchIndexStatus(world.service()).current);
  ASSERT_FALSE(purgeManagedSearchProjection(world.service()));
  ASSERT_TRUE(world.Run(Query("warm up")));  // a full pass, which writes the file again
  auto fresh = Search(world.service(), Query("ocean"));
  ASSERT_TRUE(fresh);
  EXPECT_EQ(Json(*followed).dump(), Json(*fresh).dump());
}

// Full passes over long texts in several stores at once: each long text (Han and
// Latin, of both cases) is lowered, tokenized, tallied and shingled in pieces on
// threads of its own, beside the other stores' passes, which share the token
// dictionary and the prepared texts. Every store's file lists each record's tokens as
// its whole text gives them, each long item is found by the word at its end, and a
// second full pass (its texts prepared already) answers as the first.
TEST(SearchStress, FullPassesOverLongTextsInSeveralStoresAtOnceAnswerAsTheirTexts) {
  constexpr int kStores = 3;
  std::vector<std::unique_ptr<SearchWorld>> worlds;
  const std::vector<std::string> words = {"Ocean", "tide", "海洋", "城市", "REEF", "storm,", "知识库。", "harbor"};
  for (int s = 0; s < kStores; ++s) {
    auto& w = *worlds.emplace_back(std::make_unique<SearchWorld>());
    w.AddSource("s1");
    std::mt19937 rng(258 + s);
    std::uniform_int_distribution<size_t> pick(0, words.size() - 1);
    for (int i = 0; i < 6; ++i) {
      std::string body;
      const size_t bytes = i % 2 == 0 ? (size_t{300} << 10) + static_cast<size_t>(i) * 7001 : 2000;
      while (body.size() < bytes) body += words[pick(rng)] + (body.size() % 11 == 0 ? "\n" : " ");
      body += Sprintf(" endmark%d%d", s, i);
      w.Add("knowledge_item", SearchWorld::Item(Sprintf("k%d", i), Sprintf("Note %d of store %d", i, s), body, {"s1"}));
    }
    w.Commit();
  }
  std::vector<std::string> first(kStores), again(kStores);
  std::vector<std::thread> threads;
  for (int s = 0; s < kStores; ++s) {
    threads.emplace_back([&, s] {
      SearchWorld& w = *worlds[static_cast<size_t>(s)];
      for (std::string* into : {&first[static_cast<size_t>(s)], &again[static_cast<size_t>(s)]}) {
        ASSERT_FALSE(purgeManagedSearchProjection(w.service()));
        auto got = w.Run(Query(Sprintf("endmark%d4 海洋", s)));
        ASSERT_TRUE(got) << got.error().Text();
        *into = Json(*got).dump();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (int s = 0; s < kStores; ++s) {
    SCOPED_TRACE(s);
    EXPECT_EQ(first[static_cast<size_t>(s)], again[static_cast<size_t>(s)]);
    const Json answer = Json::parse(first[static_cast<size_t>(s)]);
    ASSERT_FALSE(answer.at("hits").empty());
    EXPECT_EQ(answer.at("hits")[0].at("objectId").get<std::string>(), "k4");
    const Json file = Json::parse(fileutil::testing::ReadFileOrDie(worlds[static_cast<size_t>(s)]->ProjectionPath()));
    size_t long_records = 0;
    for (const Json& d : file.at("documents")) {
      const std::string text = d.at("searchText").get<std::string>();
      if (text.size() > (size_t{256} << 10)) ++long_records;
      EXPECT_EQ(d.at("tokens").get<std::vector<std::string>>(), uniqueStrings(tokenize(text)))
          << d.at("objectId").get<std::string>();
    }
    EXPECT_EQ(long_records, 3u);
  }
}

}  // namespace
}  // namespace kestrune::knowledge::search
