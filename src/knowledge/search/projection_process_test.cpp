// The projection across processes: two processes that find it stale both rebuild it,
// and a writer killed with SIGKILL mid-write leaves the old file or the new one, never
// a torn one; either way the next search uses it or rebuilds it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include "base/format.h"
#include "base/json.h"
#include "fileutil/test_children.h"
#include "knowledge/assembly/assembly.h"
#include "knowledge/capture/pipeline.h"
#include "knowledge/search/projection.h"
#include "knowledge/search/search.h"
#include "knowledge/search/search_test_world.h"

namespace kestrune::knowledge::search {
namespace {

using testing::Query;
using testing::SearchClassifier;
using testing::SearchWorld;

// A second service over the world's store, as another process of the program opens it.
std::unique_ptr<Service> OpenAgain(const std::string& state_dir) {
  auto store = OpenForStateDir(state_dir);
  if (!store) return nullptr;
  ServiceHooks hooks = assembly::Hooks();
  hooks.classify_sensitive_text = SearchClassifier();
  auto service = NewService(std::move(*store), std::move(hooks));
  return service ? std::move(*service) : nullptr;
}

// The answers, one line each, of a process that opens the store and searches each
// query in turn.
std::vector<std::string> AnswersOfAProcess(const std::string& dir, const std::vector<std::string>& queries) {
  auto outcomes = fileutil::testing::RunChildren(1, [&](int, int out) {
    auto service = OpenAgain(dir);
    if (!service) return 2;
    for (const std::string& q : queries) {
      auto got = Search(*service, Query(q));
      if (!got) return 3;
      fileutil::testing::Report(out, Json(*got).dump());
    }
    return 0;
  });
  EXPECT_TRUE(outcomes.at(0).exited_zero());
  return outcomes.at(0).lines;
}

std::string ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void Populate(SearchWorld& world, int items) {
  world.AddSource("s1");
  for (int i = 0; i < items; ++i) {
    world.Add("knowledge_item",
              SearchWorld::Item(Sprintf("i-%03d", i), "ocean", Sprintf("ocean notes number %d %s", i, std::string(200, 'w')), {"s1"}));
  }
  world.Commit();
}

TEST(SearchProjectionProcesses, TwoStaleSearchersBothRebuild) {
  SearchWorld world;
  Populate(world, 20);
  ASSERT_TRUE(world.Run(Query("ocean")));
  world.Add("knowledge_item", SearchWorld::Item("i-new", "ocean", "ocean new", {"s1"}));
  world.Commit();
  ASSERT_FALSE(ReadSearchIndexStatus(world.service()).current);
  const std::string dir = world.state_dir();
  auto outcomes = fileutil::testing::RunChildren(2, [&](int, int out) {
    auto service = OpenAgain(dir);
    if (!service) return 2;
    auto got = Search(*service, Query("ocean"));
    if (!got) return 3;
    fileutil::testing::Report(out, Sprintf("%d", static_cast<int>(got->plan.matched_count)));
    return 0;
  });
  for (const auto& o : outcomes) {
    ASSERT_TRUE(o.exited_zero());
    ASSERT_EQ(o.lines, std::vector<std::string>{"21"});
  }
  EXPECT_TRUE(ReadSearchIndexStatus(world.service()).current);
  EXPECT_TRUE(ParseJson(ReadFileBytes(world.ProjectionPath())));
}

TEST(SearchProjectionProcesses, AKilledWriterLeavesAWholeFile) {
  SearchWorld world;
  Populate(world, 200);
  const std::string dir = world.state_dir();
  const std::string path = world.ProjectionPath();
  std::mt19937 rng(158);
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    // Make the file stale so that the child's search rewrites it.
    world.Add("knowledge_item", SearchWorld::Item(Sprintf("i-round-%d", round), "ocean", "ocean", {"s1"}));
    world.Commit();
    const bool had_file = std::filesystem::exists(path);
    const std::string before = had_file ? ReadFileBytes(path) : "";
    fileutil::testing::ChildOutcome o = fileutil::testing::RunAndKillChild(
        [&](int, int out) {
          auto service = OpenAgain(dir);
          if (!service) return 2;
          fileutil::testing::Report(out, "searching");
          for (;;) {
            std::filesystem::remove(path);
            (void)Search(*service, Query("ocean"));
          }
        },
        20000, rng);
    ASSERT_TRUE(o.killed() || o.exited_zero());
    if (std::filesystem::exists(path)) {
      auto parsed = ParseJson(ReadFileBytes(path));
      ASSERT_TRUE(parsed) << "a torn projection file";
    }
    auto got = world.Run(Query("ocean"));
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->plan.matched_count, 201 + round);
    EXPECT_TRUE(ReadSearchIndexStatus(world.service()).current);
  }
}

// A searcher that follows its own commits (items added, files captured) by carrying
// its held projection on and writing the file again, killed at a random point: the
// file left is a whole one, current or outdated, and the next search answers as a full
// pass over the same state does.
TEST(SearchProjectionProcesses, AKilledFollowerLeavesAFileCurrentOrIgnored) {
  SearchWorld world;
  Populate(world, 200);
  const std::string dir = world.state_dir();
  const std::string path = world.ProjectionPath();
  std::mt19937 rng(236);
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    fileutil::testing::ChildOutcome o = fileutil::testing::RunAndKillChild(
        [&, round](int, int out) {
          auto service = OpenAgain(dir);
          if (!service || !Search(*service, Query("ocean"))) return 2;  // held from here
          fileutil::testing::Report(out, "following");
          for (int step = 0;; ++step) {
            std::vector<CommitValue> values;
            const std::string id = Sprintf("r%d-%d", round, step);
            if (step % 2 == 0) {
              values.push_back(*MakeCommitValue(
                  "knowledge_item", "i-" + id, SearchWorld::Item("i-" + id, "ocean", "ocean " + id, {"s1"})));
            } else {
              Source s = knowledge::testing::WorldSource("s-" + id, {"read", "index"}, "file");
              values.push_back(*MakeCommitValue("source", s.id, s));
            }
            if (!commitValues(Context::Background(), service->store(), "", "follower", values)) return 3;
            if (!Search(*service, Query("ocean"))) return 4;
          }
        },
        200000, rng);
    ASSERT_TRUE(o.killed() || o.exited_zero());
    if (std::filesystem::exists(path)) {
      auto parsed = ParseJson(ReadFileBytes(path));
      ASSERT_TRUE(parsed) << "a torn projection file";
    }
    // The world's own service holds an older projection: a fresh one reads the file.
    auto reader = OpenAgain(dir);
    ASSERT_NE(reader, nullptr);
    const bool current = ReadSearchIndexStatus(*reader).current;
    auto got = Search(*reader, Query("ocean"));
    ASSERT_TRUE(got) << got.error().Text();
    const std::string answer = Json(*got).dump();
    // The same state searched after a full pass that writes the file anew.
    ASSERT_FALSE(purgeManagedSearchProjection(*reader));
    auto again = OpenAgain(dir);
    ASSERT_NE(again, nullptr);
    ASSERT_TRUE(Search(*again, Query("warm up")));
    auto fresh = OpenAgain(dir);
    ASSERT_NE(fresh, nullptr);
    auto want = Search(*fresh, Query("ocean"));
    ASSERT_TRUE(want);
    if (current) {
      EXPECT_EQ(answer, Json(*want).dump());
    }
    EXPECT_EQ(got->plan.matched_count, want->plan.matched_count);
  }
}


// The counts of the query's tokens a search reads from the projection's token lists
// score as each text's own counts do. Each search runs in a process that opened the
// store anew, so that the texts it prepares are those of the projection it read:
// a full pass (counts from each text), then the file it wrote (counts from the
// lists), then a file whose tokens for one document leave out a word its text holds
// (that document found by its text alone, its counts its own). Every visible text
// holds "ocean" and "logbook", so every search has the same candidates and answers
// alike; the texts hold tokens many times, upper case, Han text and code points that
// lower into ASCII, and a search leaves out the texts holding a word.
TEST(SearchProjectionProcesses, CountsFromTheTokenListsScoreAsEachTextsOwn) {
  SearchWorld world;
  world.AddSource("s1");
  const std::vector<std::pair<std::string, std::string>> texts = {
      {"Ocean tides", "ocean OCEAN Ocean ocean waves and tide tables"},
      {"\u212Aelvin", "273 \u212Aelvin of ocean water, ocean"},
      {"\u0130stanbul", "\u0130stanbul ocean ocean ocean straits"},
      {"\u6d77\u6d0b", "\u6d77\u6d0b\u6d77\u6d0b ocean \u6d77\u6d0b tide"},
      {"\u00C9t\u00E9", "\u00C9T\u00C9 \u00E9t\u00E9 ocean tide tide"},
      {"Oceanic", "oceanic ocean ocean tide"},
  };
  for (size_t i = 0; i < texts.size(); ++i) {
    world.Add("knowledge_item", SearchWorld::Item(Sprintf("t-%d", static_cast<int>(i)), texts[i].first,
                                                  texts[i].second + " logbook", {"s1"}));
  }
  world.Commit();
  const std::string dir = world.state_dir();
  const std::vector<std::string> queries = {"ocean", "ocean \u6d77\u6d0b", "ocean kelvin tide", "tide ocean",
                                            "logbook \u4e0d\u8981tide"};
  // The answers of a process that opens the store and searches each query (after a
  // first search that reads the file, when there is one).
  auto answers = [&]() {
    return AnswersOfAProcess(dir, queries);
  };
  const std::vector<std::string> full_pass = answers();
  ASSERT_EQ(full_pass.size(), queries.size());
  ASSERT_TRUE(ReadSearchIndexStatus(world.service()).current);
  for (size_t i = 0; i < queries.size(); ++i) {
    // Every visible text is a candidate of both, and is scored.
    EXPECT_NE(full_pass[i].find("\"candidateCount\":6"), std::string::npos) << queries[i] << full_pass[i];
  }
  EXPECT_EQ(answers(), full_pass) << "read from the file";
  // Left out: every text holding "tide".
  auto left = ParseJson(full_pass.back());
  ASSERT_TRUE(left);
  std::set<std::string> kept;
  for (const auto& hit : (*left)["hits"]) kept.insert(hit["objectId"].get<std::string>());
  EXPECT_EQ(kept, (std::set<std::string>{"t-1", "t-2"})) << full_pass.back();
  // The file's tokens of "Oceanic" without "ocean": still its text holds the term.
  auto index = ParseJson(ReadFileBytes(world.ProjectionPath()));
  ASSERT_TRUE(index);
  bool edited = false;
  for (auto& doc : (*index)["documents"]) {
    if (doc["objectId"] != "t-5") continue;
    auto& tokens = doc["tokens"];
    tokens.erase(std::remove(tokens.begin(), tokens.end(), "ocean"), tokens.end());
    edited = true;
  }
  ASSERT_TRUE(edited);
  {
    std::ofstream out(world.ProjectionPath() + ".new", std::ios::binary);
    out << index->dump();
  }
  ASSERT_EQ(::rename((world.ProjectionPath() + ".new").c_str(), world.ProjectionPath().c_str()), 0);
  ASSERT_TRUE(ReadSearchIndexStatus(world.service()).current);
  EXPECT_EQ(answers(), full_pass) << "a file whose tokens leave out a word of a text";
}

// A word whose fold key is another word ("λόγος" folds to "λόγοσ", as "ΛΌΓΟΣ" lowers)
// is one the token lists cannot count: each candidate's own count is read instead,
// in a process whose texts are the held projection's own and whose searches had read
// every count from the lists until then. Each search runs first in a freshly opened
// process that reads the file, and answers as the full pass that wrote it: the word's
// counts in the scores, and an exclusion of it.
TEST(SearchProjectionProcesses, AWordTheListsCannotCountIsCountedInEachTextAsAFullPassDoes) {
  SearchWorld world;
  world.AddSource("s1");
  const std::vector<std::pair<std::string, std::string>> texts = {
      {"Logos", "\u03bb\u03cc\u03b3\u03bf\u03c2 ocean \u03bb\u03cc\u03b3\u03bf\u03c2 \u03bb\u03cc\u03b3\u03bf\u03c2"},
      {"Upper", "\u039b\u038c\u0393\u039f\u03a3 ocean ocean"},
      {"Both", "\u03bb\u03cc\u03b3\u03bf\u03c2 \u039b\u038c\u0393\u039f\u03a3 ocean tide"},
      {"Plain", "ocean ocean ocean tide"},
      {"Other", "ocean tide tide"},
  };
  for (size_t i = 0; i < texts.size(); ++i) {
    world.Add("knowledge_item", SearchWorld::Item(Sprintf("g-%d", static_cast<int>(i)), texts[i].first,
                                                  texts[i].second + " logbook", {"s1"}));
  }
  world.Commit();
  const std::string dir = world.state_dir();
  const std::string logos = "\u03bb\u03cc\u03b3\u03bf\u03c2";
  // Every text holds "ocean" and "logbook", so that every search has the same
  // candidates whether the file picks them or a full pass reads every text.
  // The last holds a word of that kind no text holds ("λέξις").
  const std::vector<std::string> queries = {"logbook " + logos, "ocean " + logos, "logbook \u4e0d\u8981" + logos,
                                            "ocean tide " + logos, "ocean \u03bb\u03ad\u03be\u03b9\u03c2"};
  // The answers of one process that searches each query in turn.
  auto in_one = [&]() {
    return AnswersOfAProcess(dir, queries);
  };
  const std::vector<std::string> full_pass = in_one();
  ASSERT_EQ(full_pass.size(), queries.size());
  ASSERT_TRUE(ReadSearchIndexStatus(world.service()).current);
  for (size_t i = 0; i < queries.size(); ++i) {
    EXPECT_NE(full_pass[i].find("\"candidateCount\":5"), std::string::npos) << queries[i] << full_pass[i];
  }
  // The exclusion leaves out the texts holding the word itself, not its upper-case form.
  auto left = ParseJson(full_pass[2]);
  ASSERT_TRUE(left);
  std::set<std::string> kept;
  for (const auto& hit : (*left)["hits"]) kept.insert(hit["objectId"].get<std::string>());
  EXPECT_EQ(kept, (std::set<std::string>{"g-1", "g-3", "g-4"})) << full_pass[2];
  for (size_t i = 0; i < queries.size(); ++i) {
    // A process that reads the file and searches this query first, then a query of
    // words the lists count, then this one again.
    auto outcomes = fileutil::testing::RunChildren(1, [&](int, int out) {
      auto service = OpenAgain(dir);
      if (!service) return 2;
      for (const std::string& q : {queries[i], std::string("ocean tide"), queries[i]}) {
        auto got = Search(*service, Query(q));
        if (!got) return 3;
        fileutil::testing::Report(out, Json(*got).dump());
      }
      return 0;
    });
    ASSERT_TRUE(outcomes.at(0).exited_zero());
    ASSERT_EQ(outcomes.at(0).lines.size(), 3u);
    EXPECT_EQ(outcomes.at(0).lines[0], full_pass[i]) << queries[i] << ", read from the file";
    EXPECT_EQ(outcomes.at(0).lines[2], full_pass[i]) << queries[i] << ", again";
    // After a first search of words the lists count, four threads at once, which all
    // need the same texts' own counts.
    auto together = fileutil::testing::RunChildren(1, [&](int, int out) {
      auto service = OpenAgain(dir);
      if (!service || !Search(*service, Query("ocean logbook"))) return 2;
      std::vector<std::string> got(4);
      std::vector<std::thread> searchers;
      for (std::string& answer : got) {
        searchers.emplace_back([&] {
          auto r = Search(*service, Query(queries[i]));
          answer = r ? Json(*r).dump() : r.error().Text();
        });
      }
      for (std::thread& s : searchers) s.join();
      for (const std::string& answer : got) fileutil::testing::Report(out, answer);
      return 0;
    });
    ASSERT_TRUE(together.at(0).exited_zero());
    ASSERT_EQ(together.at(0).lines.size(), 4u);
    for (const std::string& answer : together.at(0).lines) EXPECT_EQ(answer, full_pass[i]) << queries[i] << ", four at once";
  }
  EXPECT_EQ(in_one(), full_pass) << "in one process that read the file";
}

// A folder import through the capture entry point, by a process whose search follows
// each capture (so its held projection is carried on and its file written again),
// killed with SIGKILL at a random point: the store opens writable and takes the next
// capture, the file left is a whole one, and the next search answers as a full pass
// over the same state does whenever the file is current.
TEST(SearchProjectionProcesses, AnImportKilledAnywhereLeavesAStoreThatOpensAndAFileCurrentOrIgnored) {
  SearchWorld world;
  Populate(world, 100);
  const std::string dir = world.state_dir();
  const std::string path = world.ProjectionPath();
  auto import_one = [](Service& service, const std::string& location, int n) {
    capture::CaptureRequest r;
    r.source_type = "file";
    r.title = Sprintf("import-%d.md", n);
    r.location = location;
    r.content = Sprintf("Imported ocean log %d. The tide table %d. %s", n, n * 3, std::string(2000, 'v'));
    r.mime = "text/markdown";
    return capture::Capture(Context::Background(), service, std::move(r));
  };
  std::mt19937 rng(2360);
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    fileutil::testing::ChildOutcome o = fileutil::testing::RunAndKillChild(
        [&, round](int, int out) {
          auto service = OpenAgain(dir);
          if (!service || !Search(*service, Query("ocean"))) return 2;  // held from here
          fileutil::testing::Report(out, "importing");
          for (int n = 0;; ++n) {
            if (!import_one(*service, Sprintf("/import/%d/file-%d.md", round, n), n)) return 3;
            if (!Search(*service, Query("ocean"))) return 4;
          }
        },
        400000, rng);
    ASSERT_TRUE(o.killed()) << o.status;
    if (std::filesystem::exists(path)) {
      auto parsed = ParseJson(ReadFileBytes(path));
      ASSERT_TRUE(parsed) << "a torn projection file";
    }
    auto reader = OpenAgain(dir);
    ASSERT_NE(reader, nullptr);
    const StoreStatus st = reader->GetStoreStatus();
    ASSERT_FALSE(st.read_only) << st.issue;
    const bool current = ReadSearchIndexStatus(*reader).current;
    auto got = Search(*reader, Query("ocean"));
    ASSERT_TRUE(got) << got.error().Text();
    const std::string answer = Json(*got).dump();
    // The same state searched after a full pass that writes the file anew.
    ASSERT_FALSE(purgeManagedSearchProjection(*reader));
    auto again = OpenAgain(dir);
    ASSERT_NE(again, nullptr);
    ASSERT_TRUE(Search(*again, Query("warm up")));
    auto fresh = OpenAgain(dir);
    ASSERT_NE(fresh, nullptr);
    auto want = Search(*fresh, Query("ocean"));
    ASSERT_TRUE(want) << want.error().Text();
    if (current) {
      EXPECT_EQ(answer, Json(*want).dump());
    }
    EXPECT_EQ(got->plan.matched_count, want->plan.matched_count);
    // The store takes the next capture, and the search after it answers from a current
    // projection.
    auto next = import_one(*fresh, Sprintf("/after/%d.md", round), 1000 + round);
    ASSERT_TRUE(next) << next.error().Text();
    EXPECT_TRUE(fresh->store().Get("source", next->source_id).has_value());
    auto after = Search(*fresh, Query("ocean"));
    ASSERT_TRUE(after) << after.error().Text();
    EXPECT_EQ(after->plan.matched_count, want->plan.matched_count);
    EXPECT_TRUE(ReadSearchIndexStatus(*fresh).current);
  }
  // How many captures the killed importers landed varies with the machine.
  auto world_again = OpenAgain(dir);
  ASSERT_NE(world_again, nullptr);
  auto sources = world_again->store().List("source");
  ASSERT_TRUE(sources) << sources.error().Text();
  RecordProperty("sources_after_the_kills", static_cast<int>(sources->size()));
}

}  // namespace
}  // namespace kestrune::knowledge::search
