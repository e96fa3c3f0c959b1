// A knowledge base for the knowledge-set tests on real files: the service of the
// program's assembly on a ticking clock, whose set searches pass a hook the test can
// set (to commit, cancel or save between pages), with helpers that commit sources,
// items and wiki pages through the store's real commit path.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fileutil/test_util.h"
#include "knowledge/assembly/assembly.h"
#include "knowledge/govern/govern_test_world.h"
#include "knowledge/govern/knowledge_sets.h"
#include "knowledge/govern/set_evaluation.h"
#include "knowledge/search/search_test_world.h"
#include "knowledge/service.h"

namespace kestrune::knowledge::govern::testing {

using search::testing::SearchWorld;

class SetsWorld {
 public:
  // schema: store the built-in schema first, as the program does.
  explicit SetsWorld(std::string dir = "", bool schema = true) : own_dir_(dir.empty()), dir_(dir) {
    if (own_dir_) dir_ = temp_.emplace().path();
    Reopen();
    if (!schema) return;
    auto schema_got = service_->EnsureKnowledgeSchema(Context::Background());
    EXPECT_TRUE(schema_got) << schema_got.error().Text();
  }

  // Opens the service again over the same store (the old one goes first).
  void Reopen(std::function<void(ServiceHooks&)> adjust = nullptr) {
    service_.reset();
    auto store = OpenForStateDir(dir_);
    ASSERT_TRUE(store) << store.error().Text();
    ServiceHooks hooks = assembly::Hooks();
    hooks.classify_sensitive_text = search::testing::SearchClassifier();
    auto inner = hooks.search;
    hooks.search = [this, inner](Service& s, const SetSearchRequest& r) -> Result<SetSearchPage> {
      pages.fetch_add(1);
      if (before_page) before_page(r);
      return inner(s, r);
    };
    if (adjust) adjust(hooks);
    auto service = NewService(std::move(*store), std::move(hooks));
    ASSERT_TRUE(service) << service.error().Text();
    service_ = std::move(*service);
    service_->setClock(clock_);
  }
  void Close() { service_.reset(); }

  Service& service() { return *service_; }
  Store& store() { return service_->store(); }
  const std::string& state_dir() const { return dir_; }
  TickingClock& clock() { return clock_; }

  template <class T>
  void Add(std::string_view type, const T& value) {
    auto v = MakeCommitValue(type, value.id, value);
    ASSERT_TRUE(v) << v.error().Text();
    pending_.push_back(std::move(*v));
  }
  void Commit() {
    auto r = commitValues(Context::Background(), store(), "", "sets test world", pending_);
    ASSERT_TRUE(r) << r.error().Text();
    pending_.clear();
  }
  // A source "id" with snapshot "snap-id" and evidence span "ev-id" said by role.
  void AddSource(const std::string& id, std::vector<std::string> ops = {"read", "index"},
                 std::string role = "user") {
    Source s = knowledge::testing::WorldSource(id, std::move(ops));
    s.lineage_id = "lineage-" + id;
    s.title = "Source " + id;
    s.location = "/notes/" + id + ".md";
    Add("source", s);
    Snapshot snap = knowledge::testing::WorldSnapshot("snap-" + id, id);
    Add("snapshot", snap);
    EvidenceSpan span = knowledge::testing::WorldSpan("ev-" + id, snap);
    span.speaker_role = std::move(role);
    Add("evidence_span", span);
  }
  void AddItem(const std::string& id, std::string title, std::string body, std::vector<std::string> sources) {
    Add("knowledge_item", SearchWorld::Item(id, std::move(title), std::move(body), std::move(sources)));
  }
  // A page over its claims with its current revision.
  void AddPage(WikiPage page, std::vector<Claim> claims) {
    page.current_revision_id = "rev-" + page.id;
    if (page.schema_id.empty()) page.schema_id = std::string(kBuiltInKnowledgeSchemaID);
    page.claim_ids.clear();
    for (Claim& c : claims) {
      c.page_id = page.id;
      page.claim_ids.push_back(c.id);
      Add("claim", c);
    }
    WikiRevision rev = knowledge::testing::ValidWikiRevision(page.current_revision_id, page.id);
    rev.schema_id = page.schema_id;
    Add("wiki_revision", rev);
    Add("wiki_page", page);
  }

  // Saves a set or fails the test.
  KnowledgeSet Save(KnowledgeSetRequest request) {
    auto set = SaveKnowledgeSet(Context::Background(), service(), request);
    EXPECT_TRUE(set) << set.error().Text();
    return set ? *set : KnowledgeSet{};
  }
  KnowledgeSet Stored(const std::string& id) {
    KnowledgeSet set;
    auto got = store().Get("knowledge_set", id, &set);
    EXPECT_TRUE(got) << got.error().Text();
    return set;
  }
  Result<KnowledgeSet> Evaluate(const std::string& id) {
    return EvaluateKnowledgeSet(Context::Background(), service(), id);
  }
  uint64_t Watermark() {
    auto w = service().hooks().search_projection_watermark(service());
    EXPECT_TRUE(w) << w.error().Text();
    return w ? *w : 0;
  }

  // Run before every page of a set's search, on the running thread.
  std::function<void(const SetSearchRequest&)> before_page;
  std::atomic<int> pages{0};

 private:
  bool own_dir_;
  std::optional<fileutil::testing::TempDir> temp_;
  std::string dir_;
  TickingClock clock_{kGovernStart};
  std::unique_ptr<Service> service_;
  std::vector<CommitValue> pending_;
};

// Two sources with a knowledge item each about kestrels and one about herons, and a
// wiki page behind the first whose claim is about kestrels too.
inline void AddBirds(SetsWorld& w) {
  w.AddSource("src-a");
  w.AddSource("src-b");
  w.AddItem("item-kestrel", "Kestrel notes", "the kestrel hovers over fields", {"src-a"});
  w.AddItem("item-heron", "Heron notes", "the heron waits in the reeds", {"src-b"});
  w.AddItem("item-kestrel-b", "More kestrel", "a kestrel nests in towers", {"src-b"});
  WikiPage page = SearchWorld::Page("wiki-birds", "Birds of prey", {"src-a"});
  w.AddPage(page, {SearchWorld::MakeClaim("claim-kestrel", "wiki-birds", "kestrel", "hunts", "voles", "src-a")});
  w.Commit();
}

}  // namespace kestrune::knowledge::govern::testing
