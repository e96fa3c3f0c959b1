// The deletion's promise over generated small knowledge bases: sources with their
// snapshots and spans, items on some of them (user-authored ones among them), wiki
// pages over claims, sets with and without queries, grants, policy decisions,
// context receipts and health checks, all made through the real operations, and
// random targets of any type. StartDeletion either refuses and commits nothing, or
// the job resumes to "verified", none of its closure resolves, and the store still
// takes a commit afterwards. The seeds in testdata/deletion_property_seeds.txt (ones
// that once failed) run first, then a fixed range.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

#include "base/strings.h"
#include "knowledge/govern/deletion_jobs.h"
#include "knowledge/govern/sets_test_world.h"
#include "knowledge/helpers.h"
#include "knowledge/policy.h"
#include "knowledge/search/context_assembly.h"
#include "knowledge/search/lint.h"
#include "knowledge/types.h"

namespace kestrune::knowledge::govern {
namespace {

using search::testing::SearchWorld;
using testing::SetsWorld;
using Strings = std::vector<std::string>;

constexpr int kGeneratedSeeds = 24;

class PropertyDice {
 public:
  explicit PropertyDice(uint64_t seed) : rng_(seed) {}
  int Upto(int n) { return std::uniform_int_distribution<int>(0, n)(rng_); }
  bool Coin() { return Upto(1) == 1; }
  template <class T>
  const T& Pick(const std::vector<T>& v) {
    return v[Upto(static_cast<int>(v.size()) - 1)];
  }
  // A non-empty random subset of v, in v's order.
  Strings Some(const Strings& v) {
    Strings out;
    for (const std::string& s : v)
      if (Coin()) out.push_back(s);
    if (out.empty()) out.push_back(Pick(v));
    return out;
  }

 private:
  std::mt19937_64 rng_;
};

const char* const kPropertyWords[] = {"heron", "kestrel", "otter", "badger", "willow"};

// A base generated from dice: every record through a commit or operation of its own.
void generateBase(SetsWorld& w, PropertyDice& dice) {
  Strings sources;
  const int n_sources = 1 + dice.Upto(3);
  for (int i = 0; i < n_sources; ++i) {
    sources.push_back("src-" + std::to_string(i));
    w.AddSource(sources.back());
  }
  Strings items;
  for (int i = 0, n = dice.Upto(4); i < n; ++i) {
    const std::string word = kPropertyWords[dice.Upto(4)];
    KnowledgeItem item = SearchWorld::Item("item-" + std::to_string(i), word + " notes",
                                           "the " + word + " is seen", dice.Some(sources));
    if (dice.Upto(3) == 0) item.capture_mode = "user_authored";
    items.push_back(item.id);
    w.Add("knowledge_item", item);
  }
  Strings pages;
  for (int p = 0, n = dice.Upto(3); p < n; ++p) {
    const std::string id = "wiki-" + std::to_string(p);
    std::vector<Claim> claims;
    Strings page_sources;
    for (int c = 0, m = dice.Upto(3); c < m; ++c) {
      const std::string src = dice.Pick(sources);
      const std::string word = kPropertyWords[dice.Upto(4)];
      claims.push_back(
          SearchWorld::MakeClaim(id + "-claim-" + std::to_string(c), id, word, "lives", "by the river", src));
      page_sources.push_back(src);
    }
    if (page_sources.empty() || dice.Coin()) page_sources.push_back(dice.Pick(sources));
    w.AddPage(SearchWorld::Page(id, std::string(kPropertyWords[dice.Upto(4)]) + " page",
                                uniqueStrings(page_sources)),
              claims);
    pages.push_back(id);
  }
  w.Commit();
  for (int s = 0, n = dice.Upto(2); s < n; ++s) {
    KnowledgeSetRequest r{.name = "set " + std::to_string(s), .retrieval_scope = "all_knowledge"};
    if (dice.Coin()) r.query = kPropertyWords[dice.Upto(4)];
    if (!items.empty() && dice.Coin()) r.pinned_item_ids = {dice.Pick(items)};
    if (!pages.empty() && dice.Coin()) r.pinned_page_ids = {dice.Pick(pages)};
    if (r.query.empty() && r.pinned_item_ids.empty() && r.pinned_page_ids.empty())
      r.source_ids = {dice.Pick(sources)};
    (void)SaveKnowledgeSet(Context::Background(), w.service(), r);
  }
  for (int g = 0, n = dice.Upto(2); g < n; ++g) {
    (void)GrantPolicy(Context::Background(), w.service(),
                      {.source_ids = dice.Some(sources),
                       .operations = {"read"},
                       .provider = "openai",
                       .model = "gpt-5",
                       .purpose = "chat"});
  }
  for (int d = 0, n = dice.Upto(2); d < n; ++d) {
    (void)EvaluatePolicy(Context::Background(), w.service(),
                         {.source_ids = dice.Some(sources),
                          .operation = "read",
                          .provider = "openai",
                          .model = "gpt-5",
                          .purpose = "chat"});
  }
  if (dice.Coin()) {
    search::AssembleContextRequest r;
    r.search = {.query = kPropertyWords[dice.Upto(4)], .scope = "all_knowledge"};
    r.session_path = std::string(testing::kGovernSession);
    r.provider = "openai";
    r.model = "gpt-5";
    (void)search::AssembleContext(Context::Background(), w.service(), r);
  }
  if (dice.Coin()) (void)search::RunWikiLint(Context::Background(), w.service());
}

Strings allObjectIDs(Store& store) {
  Strings out;
  for (std::string_view type : kSupportedObjectTypes.values)
    for (const StoredObject& o : store.List(type).value_or(std::vector<StoredObject>{})) out.push_back(o.id);
  return out;
}

// One generated case; failures name the seed.
void checkSeed(uint64_t seed) {
  SCOPED_TRACE("seed " + std::to_string(seed) +
               " (keep a failing one in testdata/deletion_property_seeds.txt)");
  PropertyDice dice(seed);
  SetsWorld w;
  generateBase(w, dice);
  const Strings all = allObjectIDs(w.store());
  ASSERT_FALSE(all.empty());
  Strings targets;
  for (int i = 0, n = 1 + dice.Upto(2); i < n; ++i) targets.push_back(dice.Pick(all));

  const uint64_t before = w.store().Status().sequence;
  auto job = StartDeletion(Context::Background(), w.service(), targets);
  if (!job) {
    EXPECT_EQ(w.store().Status().sequence, before) << "a refused deletion committed: " << job.error().Text();
    return;
  }
  auto done = ResumeDeletion(Context::Background(), w.service(), job->id);
  ASSERT_TRUE(done) << "targets " << strings::Join(targets, ",") << ": " << done.error().Text();
  EXPECT_EQ(done->phase, "verified");
  for (const std::string& id : *done->object_ids)
    EXPECT_FALSE(resolveObject(w.store(), id))
        << id << " resolves after the deletion of " << strings::Join(targets, ",");
  // The store still takes a commit that passes its invariants.
  w.AddSource("src-after");
  w.Commit();
}

std::vector<uint64_t> corpusSeeds() {
  std::vector<uint64_t> out;
  std::ifstream in(KESTRUNE_TESTDATA "/deletion_property_seeds.txt");
  EXPECT_TRUE(in) << "the seed corpus is missing";
  for (std::string line; std::getline(in, line);) {
    line = line.substr(0, line.find('#'));
    std::istringstream words(line);
    for (uint64_t seed; words >> seed;) out.push_back(seed);
  }
  return out;
}

TEST(DeletionProperty, GeneratedBasesAreRefusedUntouchedOrDeletedCompletely) {
  for (uint64_t seed : corpusSeeds()) checkSeed(seed);
  for (uint64_t seed = 1; seed <= kGeneratedSeeds; ++seed) checkSeed(seed);
}

}  // namespace
}  // namespace kestrune::knowledge::govern
