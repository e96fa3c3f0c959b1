// A knowledge base for the search tests on real files: the service of the program's
// assembly (with a classifier double in place of the vault's unless a test asks for
// none), the built-in schema stored, and helpers that commit sources with their
// snapshot and evidence, knowledge items, and wiki pages with their revision and
// claims through the store's real commit path.
#pragma once

#include <atomic>
#include <memory>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fileutil/test_util.h"
#include "knowledge/assembly/assembly.h"
#include "knowledge/capture/capture_test_world.h"
#include "knowledge/schema.h"
#include "knowledge/search/projection.h"
#include "knowledge/search/search.h"
#include "knowledge/service.h"
#include "knowledge/service_test_world.h"

namespace kestrune::knowledge::search::testing {

using knowledge::testing::WorldTime;

// Lower-case, since the classifier screens the lower-cased search text.
inline const std::string kSearchSecret = "sk-live-4f9qz7lm2xw8rt6yp3vb";
inline const std::string kSearchWeakSecret = "maybe-key-q1w2e3r4";  // found at 0.89

inline SensitiveTextClassifier SearchClassifier() {
  return capture::testing::TokenClassifier({{kSearchSecret}, {kSearchWeakSecret, 0.89}});
}

struct WorldOptions {
  bool classifier = true;
  bool schema = true;
  // When set, counts the texts the classifier screens.
  std::shared_ptr<std::atomic<int64_t>> screened;
};

class SearchWorld {
 public:
  explicit SearchWorld(WorldOptions options = {}) {
    auto store = OpenForStateDir(dir_.path());
    EXPECT_TRUE(store) << store.error().Text();
    ServiceHooks hooks = assembly::Hooks();
    hooks.classify_sensitive_text = options.classifier ? SearchClassifier() : nullptr;
    if (options.classifier && options.screened) {
      hooks.classify_sensitive_text = [inner = hooks.classify_sensitive_text,
                                       screened = options.screened](std::string_view text) {
        ++*screened;
        return inner(text);
      };
    }
    auto service = NewService(std::move(*store), std::move(hooks));
    EXPECT_TRUE(service) << service.error().Text();
    service_ = std::move(*service);
    if (options.schema) {
      auto schema = service_->EnsureKnowledgeSchema(Context::Background());
      EXPECT_TRUE(schema) << schema.error().Text();
    }
  }

  Service& service() { return *service_; }
  Store& store() { return service_->store(); }
  const std::string& state_dir() const { return dir_.path(); }
  // The file as the searches so far leave it, once the rewrites they handed off are done.
  std::string ProjectionPath() {
    search::awaitSearchProjectionWrites(service());
    return store().Root() + "/projections/search-index-v3.json";
  }

  template <class T>
  void Add(std::string_view type, const T& value) {
    auto v = MakeCommitValue(type, value.id, value);
    ASSERT_TRUE(v) << v.error().Text();
    pending_.push_back(std::move(*v));
  }
  void Commit() {
    auto r = commitValues(Context::Background(), store(), "", "search test world", pending_);
    ASSERT_TRUE(r) << r.error().Text();
    pending_.clear();
  }

  // A source with a snapshot "snap-<id>" and an evidence span "ev-<id>".
  void AddSource(const std::string& id, std::vector<std::string> ops = {"read", "index"}, std::string lineage = "",
                 std::string type = "file", std::string content = "hello world") {
    Source s = knowledge::testing::WorldSource(id, std::move(ops), std::move(type));
    s.lineage_id = lineage.empty() ? "lineage-" + id : lineage;
    s.title = "Source " + id;
    s.location = "/notes/" + id + ".md";
    Add("source", s);
    Snapshot snap = knowledge::testing::WorldSnapshot("snap-" + id, id, std::move(content));
    Add("snapshot", snap);
    Add("evidence_span", knowledge::testing::WorldSpan("ev-" + id, snap));
  }

  static KnowledgeItem Item(const std::string& id, std::string title, std::string body,
                            std::vector<std::string> sources, Time updated = WorldTime(2)) {
    std::vector<std::string> evidence;
    for (const std::string& s : sources) evidence.push_back("ev-" + s);
    KnowledgeItem v = knowledge::testing::WorldItem(id, std::move(sources), std::move(evidence), updated);
    v.title = std::move(title);
    v.body = std::move(body);
    v.kind = "note";
    return v;
  }

  static Claim MakeClaim(const std::string& id, const std::string& page, std::string subject, std::string predicate,
                         std::string value, const std::string& source) {
    Claim c = knowledge::testing::ValidClaim(id, page);
    c.subject = std::move(subject);
    c.predicate = std::move(predicate);
    c.value = std::move(value);
    c.source_ids = {source};
    c.evidence_ids = {"ev-" + source};
    c.qualifiers.clear();
    return c;
  }

  // A page over its claims (each claim's page set to it) with its current revision.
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
  static WikiPage Page(const std::string& id, std::string title, std::vector<std::string> sources,
                       Time updated = WorldTime(3)) {
    WikiPage p = knowledge::testing::ValidWikiPage(id);
    p.title = std::move(title);
    p.source_ids = std::move(sources);
    p.updated_at = updated;
    return p;
  }

  Result<SearchResponse> Run(SearchRequest request) { return Search(service(), request); }
  SearchResponse MustRun(SearchRequest request) {
    auto r = Search(service(), request);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : SearchResponse{};
  }

 private:
  fileutil::testing::TempDir dir_;
  std::unique_ptr<Service> service_;
  std::vector<CommitValue> pending_;
};

inline SearchRequest Query(std::string query, std::string scope = "all_knowledge") {
  SearchRequest r;
  r.query = std::move(query);
  r.scope = std::move(scope);
  return r;
}

inline std::vector<std::string> HitIDs(const SearchResponse& r) {
  std::vector<std::string> out;
  for (const SearchHit& h : r.hits) out.push_back(h.object_id);
  return out;
}

}  // namespace kestrune::knowledge::search::testing
