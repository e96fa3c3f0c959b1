// The read of the projection file that the open begins: a close while it runs cancels
// it and returns, and a search that comes while it runs waits for it and answers as a
// search without it would (the file current, damaged or outdated, a commit meanwhile).
// Each store is a copy of one a search wrote the file for, opened afresh, so that
// nothing of it is held in this process when the open begins the read.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "fileutil/test_util.h"
#include "knowledge/assembly/assembly.h"
#include "knowledge/search/projection.h"
#include "knowledge/search/search.h"
#include "knowledge/search/search_test_world.h"

namespace kestrune::knowledge::search {
namespace {

using testing::Query;
using testing::SearchWorld;

std::string OpenDump(const Result<SearchResponse>& r) {
  if (!r) return "error: " + r.error().Text();
  return Json(*r).dump();
}

const std::vector<std::string>& OpenQueries() {
  static const std::vector<std::string> queries = {"ocean", "海洋", "river notes", "deploy", "zzz nothing"};
  return queries;
}

// Items of Latin and Han text and a page, the file written by a search, and the
// answers of each query: from the projection (read) and from a full pass (full).
struct Original {
  SearchWorld w;
  std::map<std::string, std::string> read, full;

  Original() {
    for (const char* s : {"s1", "s2", "s3", "s4"}) w.AddSource(s);
    w.Add("knowledge_item",
          SearchWorld::Item("k1", "Ocean currents", "The oceans move heat around.", {"s1"}));
    w.Add("knowledge_item",
          SearchWorld::Item("k2", "城市数据", "城市交通数据每天更新，海洋数据每周更新。", {"s2"}));
    w.Add("knowledge_item", SearchWorld::Item("k3", "Deploy notes", "Deploy with make release.", {"s3"}));
    for (int i = 0; i < 40; ++i) {
      w.Add("knowledge_item", SearchWorld::Item("n" + std::to_string(i), "Note " + std::to_string(i),
                                                "river notes ocean sample " + std::to_string(i), {"s3"}));
    }
    w.AddPage(SearchWorld::Page("p1", "River history", {"s4"}),
              {SearchWorld::MakeClaim("c1", "p1", "River", "flows to", "the ocean near the city", "s4")});
    w.Commit();
    for (const std::string& q : OpenQueries()) {
      EXPECT_FALSE(purgeManagedSearchProjection(w.service()));
      full[q] = OpenDump(w.Run(Query(q)));  // writes the file
      read[q] = OpenDump(w.Run(Query(q)));
    }
    EXPECT_TRUE(ReadSearchIndexStatus(w.service()).current);
    awaitSearchProjectionWrites(w.service());
  }
};

// A copy of the original's state, opened with the program's hooks (the read at open
// among them, unless early_read is false) and the test classifier.
struct Copy {
  fileutil::testing::TempDir dir;
  std::unique_ptr<Service> service;

  explicit Copy(Original& from) {
    std::filesystem::copy(
        from.w.state_dir(), dir.path(),
        std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
  }
  std::string ProjectionPath() const { return service->store().Root() + "/projections/search-index-v3.json"; }
  // The file of the copy, before it is opened.
  std::string FileBeforeOpen() const {
    auto store = OpenForStateDir(dir.path());
    EXPECT_TRUE(store) << store.error().Text();
    return (*store)->Root() + "/projections/search-index-v3.json";
  }
  void Open(bool early_read = true) {
    auto store = OpenForStateDir(dir.path());
    ASSERT_TRUE(store) << store.error().Text();
    ServiceHooks hooks = assembly::Hooks();
    hooks.classify_sensitive_text = testing::SearchClassifier();
    if (!early_read) hooks.begin_search_projection_read = nullptr;
    auto opened = NewService(std::move(*store), std::move(hooks));
    ASSERT_TRUE(opened) << opened.error().Text();
    service = std::move(*opened);
  }
  Result<SearchResponse> Run(const std::string& q) { return Search(*service, Query(q)); }
};

// Holds the read the open begins at the first piece it read, until released or until
// the service's tasks end; counts the pieces it was called for.
class ReadGate {
 public:
  ReadGate() {
    setSearchProjectionReadHookForTesting([this](const Context& ctx) {
      if (calls_.fetch_add(1) != 0) return;
      DoneRegistration ended = ctx.OnDone([this] { Release(); });
      reading_.set_value();
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return released_; });
    });
  }
  ~ReadGate() { setSearchProjectionReadHookForTesting(nullptr); }
  void AwaitReading() { reading_.get_future().wait(); }
  void Release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }
  int calls() const { return calls_.load(); }

 private:
  std::atomic<int> calls_{0};
  std::promise<void> reading_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
};

TEST(SearchProjectionOpenRead, AClosedServiceCancelsTheReadAndHoldsNothingOfIt) {
  Original original;
  Copy copy(original);
  {
    ReadGate gate;
    copy.Open();
    gate.AwaitReading();
    // Returns once the read has seen its end: a close that waited for the whole read
    // would wait here for good, as the gate holds it until the tasks end.
    copy.service.reset();
    EXPECT_EQ(gate.calls(), 1) << "the read went on after the close";
  }
  // Nothing of the cancelled read is held: a service opened without the read finds
  // no projection held, reads the file itself and answers from it.
  copy.Open(/*early_read=*/false);
  EXPECT_FALSE(heldTokenKeysHoldingForTesting(*copy.service, std::vector<std::string>{"ocean"}));
  for (const std::string& q : OpenQueries()) EXPECT_EQ(OpenDump(copy.Run(q)), original.read[q]) << q;
  // And a service opened with the read, closed at once, whatever it had come to.
  copy.service.reset();
  Copy again(original);
  again.Open();
  again.service.reset();
  again.Open();
  for (const std::string& q : OpenQueries()) EXPECT_EQ(OpenDump(again.Run(q)), original.read[q]) << q;
}

TEST(SearchProjectionOpenRead, ASearchDuringTheReadWaitsForItAndAnswersAsWithoutIt) {
  Original original;
  const std::string q = "ocean";
  struct Case {
    std::string name;
    // Done to the copy's file before it is opened.
    std::function<void(const std::string& path)> file;
    bool commit_while_reading = false;
  };
  const std::vector<Case> cases = {
      {.name = "current", .file = [](const std::string&) {}},
      {.name = "damaged",
       .file =
           [](const std::string& path) {
             const std::string bytes = fileutil::testing::ReadFileOrDie(path);
             fileutil::testing::WriteFileOrDie(path, bytes.substr(0, bytes.size() - 40));
           }},
      {.name = "a commit while it reads", .file = [](const std::string&) {}, .commit_while_reading = true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Copy copy(original);
    c.file(copy.FileBeforeOpen());
    ReadGate gate;
    copy.Open();
    gate.AwaitReading();
    std::promise<std::string> answer;
    std::thread search([&] { answer.set_value(OpenDump(copy.Run(q))); });
    awaitSearchProjectionWaiterForTesting(*copy.service);
    if (c.commit_while_reading) {
      auto item = MakeCommitValue("knowledge_item", "k9",
                                  SearchWorld::Item("k9", "Ocean nine", "A ninth ocean note.", {"s1"}));
      ASSERT_TRUE(item);
      ASSERT_TRUE(commitValues(Context::Background(), copy.service->store(), "", "open read test",
                               std::vector<CommitValue>{*item}));
    }
    std::future<std::string> got = answer.get_future();
    // Held by the read it waits for, which the gate holds: no answer before it opens.
    EXPECT_NE(got.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "the search did not wait";
    gate.Release();
    const std::string during = got.get();
    search.join();
    if (c.name == "current") {
      EXPECT_EQ(during, original.read[q]);
      for (const std::string& other : OpenQueries())
        EXPECT_EQ(OpenDump(copy.Run(other)), original.read[other]) << other;
    } else if (c.name == "damaged") {
      // A full pass, as a search that read the damaged file itself makes; it writes
      // the file again, which the next search answers from.
      EXPECT_EQ(during, original.full[q]);
      EXPECT_EQ(OpenDump(copy.Run(q)), original.read[q]);
    } else {
      // The search read the corpus of before the commit, which moved its watermark.
      EXPECT_EQ(during, "error: " + kErrSearchCorpusChanged.Text());
      // The next answers for the new state as a full pass over it does.
      const std::string next = OpenDump(copy.Run(q));
      EXPECT_NE(next.find("\"k9\""), std::string::npos) << next;
      ASSERT_FALSE(purgeManagedSearchProjection(*copy.service));
      EXPECT_EQ(OpenDump(copy.Run(q)), next);
    }
    EXPECT_TRUE(ReadSearchIndexStatus(*copy.service).current);
  }
}

// Without a file, or with one from an older state, the open reads nothing into use:
// the first search answers as it does in a store that never had the read.
TEST(SearchProjectionOpenRead, AMissingOrOutdatedFileIsLeftToTheFirstSearch) {
  Original original;
  const std::string q = "ocean";
  for (const bool outdated : {false, true}) {
    SCOPED_TRACE(outdated ? "outdated" : "missing");
    Copy with(original), without(original);
    for (Copy* c : {&with, &without}) {
      if (!outdated) {
        std::filesystem::remove(c->FileBeforeOpen());
        continue;
      }
      c->Open(/*early_read=*/false);
      auto item = MakeCommitValue("knowledge_item", "k9",
                                  SearchWorld::Item("k9", "Ocean nine", "A ninth ocean note.", {"s1"}));
      ASSERT_TRUE(item);
      ASSERT_TRUE(commitValues(Context::Background(), c->service->store(), "", "open read test",
                               std::vector<CommitValue>{*item}));
      c->service.reset();
    }
    with.Open();
    without.Open(/*early_read=*/false);
    const std::string expected = OpenDump(without.Run(q));
    EXPECT_EQ(OpenDump(with.Run(q)), expected);
    EXPECT_EQ(OpenDump(with.Run(q)), OpenDump(without.Run(q)));
  }
}

}  // namespace
}  // namespace kestrune::knowledge::search
